/*
 * Holds the code tables that CI-V drivers share and the common operations of CivRadio, each of
 * which sends a command over link_ and decodes the answer. The tables in subs_ adapt it to a
 * model: a sub-command of 0 marks a kind the model lacks, which is refused before anything is
 * sent. Levels and meters travel as BCD numbers with 255 as full scale and are read as fractions
 * from 0 to 1.
 */
#include <algorithm>
#include <cmath>

#include "tamrix/base/numeric.hpp"
#include "civ_common.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

// Request data is always built as a named local before a co_await: g++ 12 destroys a braced
// temporary inside a co_await expression twice.
namespace tamrix::cat {

namespace civ {

// The counterpart of mode_from_code. A code without a name, such as 0x04, is read as Other with
// that raw byte and goes back out as 0x04.
std::uint8_t mode_code(CatMode mode) noexcept {
  switch (mode.kind) {
    case CatMode::Lsb: return 0x00;
    case CatMode::Usb: return 0x01;
    case CatMode::Am: return 0x02;
    case CatMode::Cw: return 0x03;
    case CatMode::Fm: return 0x05;
    case CatMode::CwR: return 0x07;
    case CatMode::Other: return mode.raw;
  }
  return mode.raw;
}

CatMode mode_from_code(std::uint8_t code) noexcept {
  switch (code) {
    case 0x00: return CatMode::Lsb;
    case 0x01: return CatMode::Usb;
    case 0x02: return CatMode::Am;
    case 0x03: return CatMode::Cw;
    case 0x05: return CatMode::Fm;
    case 0x07: return CatMode::CwR;
    default: return CatMode::other(code);
  }
}

// SSB and CW run in 50 Hz steps from 50 to 500 for indexes 0 to 9, then in 100 Hz steps from 600,
// so 28 is 2400 Hz. AM runs in 200 Hz steps from 200. The index is not limited here, and FM has no
// width.
std::optional<std::uint32_t> icom_filter_width(CatMode mode, std::uint8_t i) noexcept {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb:
    case CatMode::Cw:
    case CatMode::CwR: return i <= 9 ? 50u + 50u * i : 600u + 100u * (i - 10u);
    case CatMode::Am: return 200u + 200u * i;
    default: return std::nullopt;
  }
}

// Picks the nearest index, with a tie going to the wider filter: 75 Hz gives 1, and 2400 Hz gives
// (2400 - 550) / 100 + 10 = 28. The early returns for small values keep the unsigned subtractions
// from wrapping. Widths above the table end at 40 for SSB and CW, and at 49 for AM.
std::optional<std::uint8_t> icom_filter_index(CatMode mode, std::uint32_t hz) noexcept {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb:
    case CatMode::Cw:
    case CatMode::CwR:
      if (hz <= 50) return 0;
      // From 525 to 549 Hz the division gives 10, yet 500 Hz is still nearer than 600, hence the
      // limit of 9.
      if (hz < 550) return static_cast<std::uint8_t>(std::min<std::uint32_t>((hz - 25) / 50, 9));
      if (hz <= 600) return 10;
      return static_cast<std::uint8_t>(std::min<std::uint32_t>((hz - 550) / 100, 30) + 10);
    case CatMode::Am:
      if (hz <= 200) return 0;
      return static_cast<std::uint8_t>(std::min<std::uint32_t>((hz - 100) / 200, 49));
    default: return std::nullopt;
  }
}

std::uint32_t x6100_filter_width(CatMode mode, std::uint8_t i) noexcept {
  if (mode.kind == CatMode::Am || mode.kind == CatMode::Fm) return 200u * i + 100u;
  return i < 5 ? 50u * i + 25u : 100u * i - 450u;
}

// Drops unsendable characters instead of failing, so the result can be shorter than the text or
// empty. No length limit is applied here.
std::string cw_text_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) continue;  // FD, FE and the rest could frame a command of their own
    out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : c);
  }
  return out;
}

}  // namespace civ

namespace {

// The frequency follows the head bytes as BCD with the lowest digits first: 14074000 Hz becomes 00
// 40 07 14 00.
std::vector<std::uint8_t> with_frequency(std::initializer_list<std::uint8_t> head, std::uint64_t hz) {
  std::vector<std::uint8_t> d(head);
  const auto bcd = civ::bcd_le_encode_freq(hz);
  d.insert(d.end(), bcd.begin(), bcd.end());
  return d;
}

// The reply field can carry more than 255, hence the cap; 51 gives 0.2.
float fraction(std::uint16_t v) { return std::min(static_cast<float>(v) / 255.0f, 1.0f); }

}  // namespace

CivRadio::CivRadio(const runtime::RuntimeHandle& rt, CivTransport link, const SubTables& subs,
                   std::span<const smeter::CurvePoint> curve, std::string name)
    : link_(std::move(link)), subs_(subs), curve_(curve) {
  // Uses the member, as the link parameter has been moved from by now.
  civ::spawn_civ_event_listener(rt, link_, events_.sender(), std::move(name));
  events_.end_with(rt, until_closed(link_.subscribe()));
}

CatTask<std::uint64_t> CivRadio::read_frequency() {
  auto r = co_await link_.query(0x03);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x03) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  // The span below has a fixed extent of five, so the size must be checked first.
  if (r->data.size() != 5) co_return Err{CatError::malformed("freq reply not 5 bytes")};
  co_return civ::bcd_le_decode(std::span<const std::uint8_t, 5>(r->data.data(), 5));
}

CatTask<void> CivRadio::set_frequency(std::uint64_t hz) {
  // A frequency that does not fit the BCD field is refused before anything is sent.
  if (auto ok = civ::check_bcd_frequency(hz); !ok.ok()) co_return ok;
  std::vector<std::uint8_t> d = with_frequency({}, hz);
  co_return co_await link_.command_data(0x05, std::move(d));
}

CatTask<bool> CivRadio::read_split() {
  auto r = co_await link_.query(0x0F);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x0F) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  if (r->data.empty()) co_return Err{CatError::malformed("split reply empty")};
  // Any non-zero byte counts as split.
  co_return r->data[0] != 0;
}

CatTask<void> CivRadio::set_split(bool on) { return link_.command_sub(0x0F, on ? 0x01 : 0x00); }
CatTask<void> CivRadio::vfo_swap() { return link_.command_sub(0x07, 0xB0); }

CatTask<bool> CivRadio::read_ptt() {
  auto r = co_await link_.read_sub_byte(0x1C, 0x00);
  if (!r.ok()) co_return Err{r.error()};
  co_return *r != 0;
}

CatTask<void> CivRadio::set_ptt(bool transmit) { return link_.command_sub2(0x1C, 0x00, transmit ? 0x01 : 0x00); }

CatTask<float> CivRadio::read_meter(CatMeter meter) {
  // The enum value is the index, so the table must keep the order of CatMeter; levels and
  // functions work the same way.
  const std::uint8_t sub = subs_.meter[static_cast<std::size_t>(meter)];
  if (sub == 0) co_return Err{CatError::unsupported("read_meter (this kind)")};
  auto r = co_await link_.read_pair_bcd(0x15, sub);
  if (!r.ok()) co_return Err{r.error()};
  co_return fraction(*r);
}

CatTask<float> CivRadio::read_smeter() {
  auto r = co_await link_.read_pair_bcd(0x15, 0x02);
  if (!r.ok()) co_return Err{r.error()};
  // Takes the raw reading, not the fraction. The curve is relative to S9, and S9 is -73 dBm, so a
  // curve value of 0 returns -73.
  co_return smeter::interpolate(curve_, static_cast<float>(*r)) - 73.0f;
}

CatTask<float> CivRadio::read_level(CatLevel level) {
  const std::uint8_t sub = subs_.level[static_cast<std::size_t>(level)];
  if (sub == 0) co_return Err{CatError::unsupported("read_level (this kind)")};
  auto r = co_await link_.read_pair_bcd(0x14, sub);
  if (!r.ok()) co_return Err{r.error()};
  co_return fraction(*r);
}

CatTask<std::uint8_t> CivRadio::read_function(CatFunction function) {
  const std::uint8_t sub = subs_.function[static_cast<std::size_t>(function)];
  if (sub == 0) co_return Err{CatError::unsupported("read_function (this kind)")};
  co_return co_await link_.read_sub_byte(0x16, sub);
}

CatTask<void> CivRadio::write_level(CatLevel level, std::uint32_t raw) {
  const std::uint8_t sub = subs_.level[static_cast<std::size_t>(level)];
  if (sub == 0) co_return Err{CatError::unsupported("set_level (this kind)")};
  std::vector<std::uint8_t> d{sub};
  // Two BCD bytes, highest digits first: 128 goes out as 01 28 after the sub-command. Larger
  // values are sent as 255.
  const auto bcd = civ::bcd_be_encode(std::min<std::uint32_t>(raw, 255), 2);
  d.insert(d.end(), bcd.begin(), bcd.end());
  co_return co_await link_.command_data(0x14, std::move(d));
}

// The value is sent as given; its range is up to the caller.
CatTask<void> CivRadio::write_function(CatFunction function, std::uint8_t value) {
  const std::uint8_t sub = subs_.function[static_cast<std::size_t>(function)];
  if (sub == 0) co_return Err{CatError::unsupported("set_function (this kind)")};
  co_return co_await link_.command_sub2(0x16, sub, value);
}

namespace civ::detail {
// With scale 255, 0.5 gives 127.5 and is rounded to 128.
std::uint32_t round_fraction(float v, double scale) {
  const double x = std::round(clamp_total<double>(v, 0.0, 1.0) * scale);
  return saturating_cast<std::uint32_t>(x);
}
}  // namespace civ::detail

}  // namespace tamrix::cat
