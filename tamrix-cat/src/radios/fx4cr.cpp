/*
 * Drives the FX-4CR with Kenwood-style ASCII commands over a KenwoodTransport. Reads send a
 * command, wait for the frame with the expected prefix and parse what follows it; writes are only
 * queued, so their success does not mean that the radio obeyed. The receiving VFO is not cached:
 * operations that depend on it ask with FR first, which costs a round trip but follows changes
 * made at the radio. Levels and meters the radio lacks are refused without sending anything.
 */
#include "tamrix/cat/radios/fx4cr.hpp"

#include <algorithm>
#include <array>

#include "ascii_common.hpp"

namespace tamrix::cat {
namespace {

using radios::detail::after;
using radios::detail::padded;
using radios::detail::scaled_level;

// Pairs of raw SM reading and dBm: 9 is S9 at -73 and 30 is 60 dB above it. The points lie 6 dB
// per step apart up to 9 and about 2.9 dB per step beyond.
constexpr std::array<smeter::CurvePoint, 3> kCurve{{{0, -127}, {9, -73}, {30, -13}}};
constexpr std::uint64_t kFieldLimit = 100'000'000'000ull;  // 11 digits

// No data modes: the data flag is never sent. 6 reads as Other.
constexpr std::array<radios::detail::ModeCode, 6> kModeCodes{{
    {'1', CatMode::Lsb, false}, {'2', CatMode::Usb, false}, {'3', CatMode::Cw, false}, {'4', CatMode::Fm, false},
    {'5', CatMode::Am, false}, {'7', CatMode::CwR, false}}};
// encode_mode falls back to the first row for a kind it cannot find, so a missing row would be
// sent as LSB; this stops the build instead.
static_assert(radios::detail::names_every_kind(kModeCodes));

// False for a short reply too, so a bare "FR" counts as VFO A.
bool third_is(const std::string& reply, char c) { return reply.size() >= 3 && reply[2] == c; }

// How one level is read and written. The scale is both the divisor for reading and the highest
// number sent; min is the lowest number sent.
struct Fx4crLevel {
  const char* read_command;
  const char* prefix;
  std::size_t skip;  // characters before the number
  float scale;
  const char* write_command;
  std::uint32_t min;
};

// For "AG0128" the row skips three characters, the prefix and the fixed 0, and 128 / 255 gives
// about 0.5. Monitor yields null pointers, so callers must refuse it before they use a row.
Fx4crLevel level_row(CatLevel level) {
  switch (level) {
    case CatLevel::AfGain: return {"AG0", "AG", 3, 255.0f, "AG0", 0};
    case CatLevel::RfGain: return {"RG", "RG", 2, 100.0f, "RG", 0};
    case CatLevel::Squelch: return {"SQ0", "SQ", 3, 255.0f, "SQ0", 0};
    case CatLevel::TxPower: return {"PC", "PC", 2, 100.0f, "PC", 5};
    case CatLevel::Monitor: break;
  }
  return {nullptr, nullptr, 0, 0.0f, nullptr, 0};
}

}  // namespace

constinit const std::span<const smeter::CurvePoint> Fx4cr::kSmeterCurve{kCurve};

std::shared_ptr<Fx4cr> Fx4cr::create(const runtime::RuntimeHandle& rt, KenwoodTransport transport, bool custom_v2) {
  auto radio = std::make_shared<Fx4cr>(std::move(transport), custom_v2);
  // Subscribes through the member because the transport argument has been moved away.
  radio->events_.end_with(rt, until_closed(radio->transport_.subscribe()));
  return radio;
}

const ModelInfo& Fx4cr::model_info() const { return custom_v2_ ? models::fx4cr_v2 : models::fx4cr_stock; }

CatTask<std::string> Fx4cr::query(std::string command, std::string prefix) const {
  return transport_.request(std::move(command), std::move(prefix));
}

// The two letters serve both as the command and as the reply prefix for the VFO that receives now.
CatTask<std::string> Fx4cr::receive_prefix() const {
  auto fr = co_await query("FR", "FR");
  if (!fr) co_return Err{std::move(fr).error()};
  co_return std::string(third_is(*fr, '1') ? "FB" : "FA");
}

CatTask<std::uint64_t> Fx4cr::read_frequency() {
  auto prefix = co_await receive_prefix();
  if (!prefix) co_return Err{std::move(prefix).error()};
  auto r = co_await query(*prefix, *prefix);
  if (!r) co_return Err{std::move(r).error()};
  // "FA00014074000" without its first two characters parses to 14074000; a reply with no digits
  // ends as malformed.
  co_return kenwood::frame::parse_u64(after(*r, 2));
}

CatTask<void> Fx4cr::set_frequency(std::uint64_t hz) {
  // Padding only widens, so a longer number would overrun the field. The test comes before the FR
  // query, so nothing is sent for a bad value.
  if (hz >= kFieldLimit) co_return Err{CatError::out_of_range("frequency exceeds 11-digit field")};
  auto prefix = co_await receive_prefix();
  if (!prefix) co_return Err{std::move(prefix).error()};
  co_return co_await transport_.send(*prefix + padded(hz, 11));
}

CatTask<ModeAndData> Fx4cr::read_mode() {
  auto r = co_await query("MD", "MD");
  if (!r) co_return Err{std::move(r).error()};
  if (r->size() != 3) co_return Err{CatError::malformed("fx4cr: MD payload not 1 byte")};
  co_return radios::detail::decode_mode(kModeCodes, (*r)[2]);
}

// The data flag is ignored. Other sends its raw code as the mode character.
CatTask<void> Fx4cr::set_mode(CatMode mode, bool) {
  return transport_.send(std::string("MD") + radios::detail::encode_mode(kModeCodes, mode, false));
}

CatTask<Vfo> Fx4cr::read_vfo() {
  auto fr = co_await query("FR", "FR");
  if (!fr) co_return Err{std::move(fr).error()};
  co_return third_is(*fr, '1') ? Vfo::B : Vfo::A;
}

// Sets receive (FR) and transmit (FT) to the same VFO, which also ends split. FT is not sent if FR
// could not be queued.
CatTask<void> Fx4cr::set_vfo(Vfo vfo) {
  const char* digit = vfo == Vfo::A ? "0" : "1";
  auto fr = co_await transport_.send(std::string("FR") + digit);
  if (!fr) co_return fr;
  co_return co_await transport_.send(std::string("FT") + digit);
}

CatTask<bool> Fx4cr::read_split() {
  auto fr = co_await query("FR", "FR");
  if (!fr) co_return Err{std::move(fr).error()};
  auto ft = co_await query("FT", "FT");
  if (!ft) co_return Err{std::move(ft).error()};
  const bool fr_short = fr->size() < 3;
  const bool ft_short = ft->size() < 3;
  // With no digit to compare, one short reply counts as split and two short replies do not.
  if (fr_short || ft_short) co_return !(fr_short && ft_short);
  co_return (*fr)[2] != (*ft)[2];
}

CatTask<void> Fx4cr::set_split(bool on) {
  auto prefix = co_await receive_prefix();
  if (!prefix) co_return Err{std::move(prefix).error()};
  const bool rx_on_a = *prefix == "FA";
  // Split means that FT differs from FR. Receiving on A, on sends FT1 and off sends FT0; receiving
  // on B, it is the other way round.
  co_return co_await transport_.send((rx_on_a && on) || (!rx_on_a && !on) ? "FT1" : "FT0");
}

// Names the VFO directly, so unlike set_frequency it needs no FR query.
CatTask<void> Fx4cr::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (hz >= kFieldLimit) co_return Err{CatError::out_of_range("frequency exceeds 11-digit field")};
  co_return co_await transport_.send((vfo == Vfo::A ? "FA" : "FB") + padded(hz, 11));
}

CatTask<std::uint64_t> Fx4cr::read_vfo_frequency(Vfo vfo) {
  const char* letters = vfo == Vfo::A ? "FA" : "FB";
  auto r = co_await query(letters, letters);
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u64(after(*r, 2));
}

CatTask<void> Fx4cr::set_ptt(bool on) { return transport_.send(on ? "TX0" : "RX"); }

// The reply repeats the 0 after SM, so three characters are skipped: "SM00015" gives 15.
CatTask<std::uint32_t> Fx4cr::read_sm0() const {
  auto r = co_await query("SM0", "SM");
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u32(after(*r, 3));
}

CatTask<float> Fx4cr::read_meter(CatMeter meter) {
  if (meter != CatMeter::Signal) co_return Err{CatError::unsupported("read_meter (this kind)")};
  auto n = co_await read_sm0();
  if (!n) co_return Err{std::move(n).error()};
  // 30 is the top of the curve and full scale here, so 15 gives 0.5.
  co_return std::min(static_cast<float>(*n) / 30.0f, 1.0f);
}

CatTask<float> Fx4cr::read_smeter() {
  auto n = co_await read_sm0();
  if (!n) co_return Err{std::move(n).error()};
  // The curve is already in dBm, so no S9 offset is applied.
  co_return smeter::interpolate(kCurve, static_cast<float>(*n));
}

CatTask<float> Fx4cr::read_level(CatLevel level) {
  // Must come before level_row, whose Monitor row has null commands.
  if (level == CatLevel::Monitor) co_return Err{CatError::unsupported("read_level (monitor)")};
  const Fx4crLevel row = level_row(level);
  auto r = co_await query(row.read_command, row.prefix);
  if (!r) co_return Err{std::move(r).error()};
  auto n = kenwood::frame::parse_u32(after(*r, row.skip));
  if (!n) co_return Err{std::move(n).error()};
  co_return std::min(static_cast<float>(*n) / row.scale, 1.0f);
}

CatTask<void> Fx4cr::set_level(CatLevel level, float value) {
  if (level == CatLevel::Monitor) return radios::detail::fail<void>(CatError::unsupported("set_level (monitor)"));
  const Fx4crLevel row = level_row(level);
  const auto cap = static_cast<std::uint32_t>(row.scale);
  // The lower bound is applied last: TxPower 0.02 gives 2, is raised to 5 and goes out as "PC005".
  // AfGain 0.5 gives 128 and goes out as "AG0128".
  const std::uint32_t n = std::max(std::min(scaled_level(value, row.scale), cap), row.min);
  return transport_.send(row.write_command + padded(n, 3));
}

}  // namespace tamrix::cat
