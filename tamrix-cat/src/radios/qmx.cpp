/*
 * Controls a QMX with Kenwood-style text commands, a two-character code followed by its payload.
 * Reads go through query and its number and flag variants, which turn the reply text into a value
 * or an error; writes go through qmx::send_command, and a few settings are written as menu items
 * instead. The receive VFO is not remembered: methods that depend on it ask the radio with FR
 * first. A radio is made by create, which also wires up its events, and start then sends two
 * set-up commands before handing it out.
 */
#include "tamrix/cat/radios/qmx.hpp"

#include <algorithm>
#include <array>

#include "ascii_common.hpp"
#include "tamrix/base/utf8.hpp"
#include "tamrix/cat/filters.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::cat {
namespace {

using radios::detail::after;
using radios::detail::padded;
using radios::detail::scaled_level;

constexpr const char* kTarget = "tamrix_cat::radios::qmx";
// Width of the frequency field: 14074000 is sent as 00014074000.
constexpr unsigned kFreqDigits = 11;

// 8 is not a mode of this radio: it reads as Other.
constexpr std::array<radios::detail::ModeCode, 8> kModeCodes{{
    {'1', CatMode::Lsb, false}, {'2', CatMode::Usb, false}, {'3', CatMode::Cw, false}, {'4', CatMode::Fm, false},
    {'5', CatMode::Am, false}, {'6', CatMode::Usb, true}, {'7', CatMode::CwR, false}, {'9', CatMode::Lsb, true}}};
static_assert(radios::detail::names_every_kind(kModeCodes));

}  // namespace

namespace qmx {

// Joins code and payload as they are, without checking them, so a payload must not contain the ';'
// that ends a command.
CatTask<void> send_command(const KenwoodTransport& link, std::string_view command, std::string_view payload) {
  std::string text(command);
  text.append(payload);
  return link.send(std::move(text));
}

// Reads the number after the last '=', or the whole text when there is none. Blanks are trimmed
// first and then one leading '+' is dropped, so "x= +700 " gives 700. Invalid UTF-8 or text that
// is no number gives nullopt.
std::optional<std::uint32_t> parse_menu_value(std::string_view reply) {
  if (!valid_utf8(reply)) return std::nullopt;
  if (const auto eq = reply.rfind('='); eq != std::string_view::npos) reply.remove_prefix(eq + 1);
  reply = trim_ascii(reply);
  if (!reply.empty() && reply.front() == '+') reply.remove_prefix(1);
  auto n = kenwood::frame::parse_u32(reply);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace qmx

// Both subscriptions are taken before the transport is moved into the Qmx. The first feeds
// frequency events from incoming frames; the second ends the event stream when the transport's
// frames end.
std::shared_ptr<Qmx> Qmx::create(const runtime::RuntimeHandle& rt, KenwoodTransport transport) {
  CatEventChannel events;
  (void)rt.spawn(radios::detail::listen_frequency_reports(transport.subscribe(), events.sender(), kTarget, "QMX"));
  events.end_with(rt, until_closed(transport.subscribe()));
  return std::make_shared<Qmx>(std::move(transport), std::move(events));
}

CatTask<std::shared_ptr<Qmx>> Qmx::start(runtime::RuntimeHandle rt, KenwoodTransport transport) {
  // create gets its own copy of the transport, so this one can still send the commands below.
  // Frames arriving meanwhile already have a subscriber.
  std::shared_ptr<Qmx> radio = create(rt, transport);
  auto qb = co_await qmx::send_command(transport, "QB", "0");
  if (!qb) co_return Err{std::move(qb).error()};
  auto ss = co_await qmx::send_command(transport, "SS", "0");
  if (!ss) co_return Err{std::move(ss).error()};
  co_return radio;
}

CatTask<std::shared_ptr<Transceiver>> Qmx::open(runtime::RuntimeHandle rt, std::string path, std::uint32_t baud) {
  auto link = KenwoodTransport::open(rt, path, baud);
  if (!link) co_return Err{std::move(link).error()};
  auto radio = co_await start(rt, std::move(link).value());
  if (!radio) co_return Err{std::move(radio).error()};
  co_return std::shared_ptr<Transceiver>(std::move(radio).value());
}

// The command doubles as the expected start of the reply. It is copied first because the command
// itself is moved into the request.
CatTask<std::string> Qmx::query(std::string command) const {
  std::string prefix = command;
  return transport_.request(std::move(command), std::move(prefix));
}

// Cuts two characters off the reply before parsing, so it suits only two-character commands:
// AG0512 gives 512.
CatTask<std::uint32_t> Qmx::query_u32(std::string command) const {
  auto r = co_await query(std::move(command));
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u32(after(*r, 2));
}

// Compares the whole reply, so SP1 is true but SP01 is malformed. The command is passed on as a
// copy because it is needed again for the comparison.
CatTask<bool> Qmx::query_flag(std::string command, std::string_view error) const {
  auto r = co_await query(command);
  if (!r) co_return Err{std::move(r).error()};
  if (*r == command + "0") co_return false;
  if (*r == command + "1") co_return true;
  co_return Err{CatError::malformed(error)};
}

const ModelInfo& Qmx::model_info() const { return models::qmx; }

// Asks FR for the receive VFO, then reads that VFO. An answer other than FR1 counts as A, where
// read_vfo reports an unknown payload as an error.
CatTask<std::uint64_t> Qmx::read_frequency() {
  auto fr = co_await query("FR");
  if (!fr) co_return Err{std::move(fr).error()};
  co_return co_await read_vfo_frequency(*fr == "FR1" ? Vfo::B : Vfo::A);
}

CatTask<void> Qmx::set_frequency(std::uint64_t hz) {
  // The smallest number with twelve digits, which would no longer fit the field. Checking first
  // means a bad value costs no exchange with the radio.
  if (hz >= 100'000'000'000ull) co_return Err{CatError::out_of_range("frequency exceeds 11-digit field")};
  auto fr = co_await query("FR");
  if (!fr) co_return Err{std::move(fr).error()};
  co_return co_await qmx::send_command(transport_, *fr == "FR1" ? "FB" : "FA", padded(hz, kFreqDigits));
}

CatTask<ModeAndData> Qmx::read_mode() {
  auto r = co_await query("MD");
  if (!r) co_return Err{std::move(r).error()};
  // Two command letters and one mode character; the index 2 below relies on this length.
  if (r->size() != 3) co_return Err{CatError::malformed("qmx: MD payload not 1 byte")};
  co_return radios::detail::decode_mode(kModeCodes, (*r)[2]);
}

CatTask<void> Qmx::set_mode(CatMode mode, bool data) {
  return qmx::send_command(transport_, "MD", std::string(1, radios::detail::encode_mode(kModeCodes, mode, data)));
}

CatTask<Vfo> Qmx::read_vfo() {
  auto r = co_await query("FR");
  if (!r) co_return Err{std::move(r).error()};
  if (*r == "FR0" || *r == "FR2") co_return Vfo::A;
  if (*r == "FR1") co_return Vfo::B;
  co_return Err{CatError::malformed("qmx: FR payload not 0/1/2")};
}

// Moves the receive VFO with FR and then the transmit VFO with FT, so both end up on the same one.
// If FT fails, FR has already taken effect.
CatTask<void> Qmx::set_vfo(Vfo vfo) {
  const char* digit = vfo == Vfo::A ? "0" : "1";
  auto fr = co_await qmx::send_command(transport_, "FR", digit);
  if (!fr) co_return fr;
  co_return co_await qmx::send_command(transport_, "FT", digit);
}

CatTask<bool> Qmx::read_split() { return query_flag("SP", "qmx: SP payload not 0/1"); }
CatTask<void> Qmx::set_split(bool on) { return qmx::send_command(transport_, "SP", on ? "1" : "0"); }

CatTask<void> Qmx::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  return qmx::send_command(transport_, vfo == Vfo::A ? "FA" : "FB", padded(hz, kFreqDigits));
}

CatTask<std::uint64_t> Qmx::read_vfo_frequency(Vfo vfo) {
  auto r = co_await query(vfo == Vfo::A ? "FA" : "FB");
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u64(after(*r, 2));
}

CatTask<bool> Qmx::read_ptt() { return query_flag("TQ", "qmx: TQ payload not 0/1"); }
CatTask<void> Qmx::set_ptt(bool on) { return qmx::send_command(transport_, "TQ", on ? "1" : "0"); }

// Each meter is scaled to 0..1, with readings beyond full scale held at 1.
CatTask<float> Qmx::read_meter(CatMeter meter) {
  switch (meter) {
    case CatMeter::Signal: {
      auto dbm = co_await read_smeter();
      if (!dbm) co_return dbm;
      // Maps -127 dBm to 0 and -13 dBm to 1. A raw SM of 49 is -73 dBm and gives 54 / 114, about
      // 0.47.
      co_return clamp_total((*dbm + 127.0f) / 114.0f, 0.0f, 1.0f);
    }
    case CatMeter::Power: {
      auto n = co_await query_u32("PC");
      if (!n) co_return Err{std::move(n).error()};
      // The reply counts tenths, and 5 is full scale: 35 means 3.5 and gives 0.7.
      co_return std::min(static_cast<float>(*n) / 10.0f / 5.0f, 1.0f);
    }
    case CatMeter::Swr: {
      auto r = co_await query("SW");
      if (!r) co_return Err{std::move(r).error()};
      // A reply with no digits after SW reads as 0 instead of failing the parse.
      if (r->size() < 3) co_return 0.0f;
      auto n = kenwood::frame::parse_u32(after(*r, 2));
      if (!n) co_return Err{std::move(n).error()};
      // The reply is the ratio times 100. 1.00 maps to 0 and 3.00 to 1, so 150 gives 0.25.
      co_return clamp_total((static_cast<float>(*n) / 100.0f - 1.0f) * 0.5f, 0.0f, 1.0f);
    }
    case CatMeter::Alc: {
      auto n = co_await query_u32("SA");
      if (!n) co_return Err{std::move(n).error()};
      co_return std::min(static_cast<float>(*n) / 60.0f, 1.0f);
    }
  }
  co_return Err{CatError::unsupported("read_meter (this kind)")};
}

CatTask<float> Qmx::read_smeter() {
  auto n = co_await query_u32("SM");
  if (!n) co_return Err{std::move(n).error()};
  // The raw number is offset by 122 to give dBm.
  co_return static_cast<float>(*n) - 122.0f;
}

CatTask<float> Qmx::read_level(CatLevel level) {
  if (level != CatLevel::AfGain && level != CatLevel::RfGain) {
    co_return Err{CatError::unsupported("read_level (this kind)")};
  }
  const bool af = level == CatLevel::AfGain;
  auto n = co_await query_u32(af ? "AG" : "RG");
  if (!n) co_return Err{std::move(n).error()};
  // The two gains have different full scales: AG 1023, RG 100.
  co_return std::min(static_cast<float>(*n) / (af ? 1023.0f : 100.0f), 1.0f);
}

CatTask<void> Qmx::set_level(CatLevel level, float value) {
  if (level == CatLevel::AfGain) {
    // The cap keeps the number within its four digits, as 999 does for the three of RG; a longer
    // number would change the command's layout. Half RF gain goes out as RG050.
    return qmx::send_command(transport_, "AG", padded(std::min<std::uint32_t>(scaled_level(value, 1023.0f), 9999), 4));
  }
  if (level == CatLevel::RfGain) {
    return qmx::send_command(transport_, "RG", padded(std::min<std::uint32_t>(scaled_level(value, 100.0f), 999), 3));
  }
  return radios::detail::fail<void>(CatError::unsupported("set_level (this kind)"));
}

CatTask<std::uint8_t> Qmx::read_function(CatFunction function) {
  if (function != CatFunction::Vox) co_return Err{CatError::unsupported("read_function (this kind)")};
  auto on = co_await query_flag("Q3", "qmx: Q3 payload not 0/1");
  if (!on) co_return Err{std::move(on).error()};
  co_return static_cast<std::uint8_t>(*on ? 1 : 0);
}

CatTask<void> Qmx::set_function(CatFunction function, std::uint8_t value) {
  if (function != CatFunction::Vox) co_return Err{CatError::unsupported("set_function (this kind)")};
  co_return co_await qmx::send_command(transport_, "Q3", value != 0 ? "1" : "0");
}

CatTask<std::uint32_t> Qmx::read_filter_bw_hz() { return query_u32("FW"); }

CatTask<void> Qmx::send_cw_text(std::string text) {
  // ';' would end KY and start another command; control and non-ASCII bytes are no keyer text.
  return qmx::send_command(transport_, "KY ", radios::detail::clean_cw_text(text, false, std::string::npos));
}

CatTask<void> Qmx::set_iq_mode(bool on) { return qmx::send_command(transport_, "Q9", on ? "1" : "0"); }

CatTask<void> Qmx::set_cw_pitch_hz(std::uint32_t hz) { return menu_write(std::string(qmx::kCwOffsetPath), hz); }

// The mode conditions here have to match those in set_filter_bw_hz, so that the widths offered are
// ones it can write.
std::vector<std::uint32_t> Qmx::filter_bw_table(CatMode mode, bool data) const {
  if ((mode == CatMode::Lsb || mode == CatMode::Usb) && !data) return {std::begin(qmx::kSsbLadder), std::end(qmx::kSsbLadder)};
  if (mode == CatMode::Cw || mode == CatMode::CwR) return {std::begin(qmx::kCwLadder), std::end(qmx::kCwLadder)};
  return {};
}

// Picks ladder and menu path by mode, then writes the ladder width nearest to the request.
// Sideband with data set has no ladder and is refused; for CW the data flag makes no difference.
CatTask<void> Qmx::set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) {
  std::span<const std::uint32_t> ladder;
  std::string_view path;
  if ((mode == CatMode::Lsb || mode == CatMode::Usb) && !data) {
    ladder = qmx::kSsbLadder;
    path = qmx::kSsbFilterPath;
  } else if (mode == CatMode::Cw || mode == CatMode::CwR) {
    ladder = qmx::kCwLadder;
    path = qmx::kCwPassbandPath;
  } else {
    co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
  }
  const auto width = filters::nearest_width(ladder, hz);
  if (!width) co_return Err{CatError::unsupported("set_filter_bw_hz (empty ladder)")};
  co_return co_await menu_write(std::string(path), *width);
}

CatTask<bool> Qmx::read_iq_mode() { return query_flag("Q9", "qmx: Q9 payload not 0/1"); }

// Reads the item first and writes only when the value differs. A reply that holds no number
// compares unequal, so the write goes ahead; a failed read stops before writing.
CatTask<void> Qmx::menu_write(std::string path, std::uint32_t value) const {
  auto current = co_await transport_.request("MM" + path, "MM");
  if (!current) co_return Err{std::move(current).error()};
  if (qmx::parse_menu_value(after(*current, 2)) == value) co_return CatResult<void>{};
  co_return co_await transport_.send(fmt::format("MM{}={}", path, value));
}

}  // namespace tamrix::cat
