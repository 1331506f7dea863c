/*
 * Turns transceiver operations into short ASCII commands sent over a KenwoodTransport and decodes
 * the replies. YaesuNewcat holds the shared command set and is steered by the model's NewcatCaps,
 * which decide such things as the frequency field's digits, the width chart and the settable
 * levels. NewcatRadio uses a YaesuNewcat as its core, adds VFO selection and split, and keeps the
 * last known VFO under a mutex. Errors travel back up the coroutines as values, so a failed step
 * ends the sequence it belongs to. The make functions at the end pair a link with one model's
 * caps.
 */
#include "tamrix/cat/radios/yaesu_newcat.hpp"

#include <algorithm>
#include <array>

#include "ascii_common.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::cat {
namespace {

using radios::detail::after;
using radios::detail::digit_at;
using radios::detail::padded;
using radios::detail::scaled_level;

constexpr const char* kTarget = "tamrix_cat::radios::yaesu_newcat";

using radios::detail::ModeCode;

// B and D are the radios' FM-N and AM-N: read as FM and AM, never sent.
constexpr std::array<ModeCode, 10> kModeCodes{{
    {'1', CatMode::Lsb, false}, {'2', CatMode::Usb, false}, {'3', CatMode::Cw, false}, {'4', CatMode::Fm, false},
    {'5', CatMode::Am, false}, {'7', CatMode::CwR, false}, {'8', CatMode::Lsb, true}, {'B', CatMode::Fm, false},
    {'C', CatMode::Usb, true}, {'D', CatMode::Am, false}}};
static_assert(radios::detail::names_every_kind(kModeCodes));

// A reading above full scale is held at 1: 300 of 255 gives 1.0, not 1.18.
float fraction(std::uint32_t n, float full) { return std::min(static_cast<float>(n) / full, 1.0f); }

}  // namespace

YaesuNewcat YaesuNewcat::create(const runtime::RuntimeHandle& rt, KenwoodTransport transport, const NewcatCaps& caps,
                                const NewcatConstants& constants) {
  // Both subscriptions must be taken before the transport is moved into the returned object. The
  // listener feeds frequency reports into the channel, and end_with drops the channel's own sender
  // once until_closed finishes.
  CatEventChannel events;
  (void)rt.spawn(radios::detail::listen_frequency_reports(transport.subscribe(), events.sender(), kTarget,
                                                          std::string(caps.log_name)));
  events.end_with(rt, until_closed(transport.subscribe()));
  return YaesuNewcat(std::move(transport), std::move(events), caps, constants);
}

CatTask<std::string> YaesuNewcat::query(std::string command, std::string prefix) const {
  return transport_.request(std::move(command), std::move(prefix));
}

// Reads a reply that repeats the command and then gives the number: for SM0 the reply SM0128 is
// cut after three characters and yields 128.
CatTask<std::uint32_t> YaesuNewcat::query_number(std::string command, std::string prefix) const {
  // Measured before the move below, which leaves command with no dependable length.
  const std::size_t skip = command.size();
  auto r = co_await query(std::move(command), std::move(prefix));
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u32(after(*r, skip));
}

// The reply is RM, the meter digit, then a three-digit value: RM5128 yields 128. Characters after
// the sixth are ignored, so a longer reply still parses.
CatTask<std::uint32_t> YaesuNewcat::read_rm(char meter_digit) const {
  auto r = co_await query(std::string("RM") + meter_digit, "RM");
  if (!r) co_return Err{std::move(r).error()};
  if (r->size() < 6) co_return Err{CatError::malformed("yaesu: RM reply too short")};
  co_return kenwood::frame::parse_u32(std::string_view(*r).substr(3, 3));
}

CatTask<void> YaesuNewcat::send(std::string command) const { return transport_.send(std::move(command)); }

CatTask<void> YaesuNewcat::write_frequency(std::string letters, std::uint64_t hz) const {
  // 10^digits - 1, or no limit once the power leaves 64 bits.
  std::uint64_t limit = 1;
  bool bounded = true;
  const unsigned digits = caps_->freq_digits;
  for (unsigned i = 0; i < digits && bounded; ++i) {
    // Tested before multiplying so that limit cannot wrap. With 20 digits limit reaches 10^19, the
    // next step would overflow, and every 64-bit frequency is then accepted.
    if (limit > UINT64_MAX / 10) bounded = false;
    else limit *= 10;
  }
  // With 9 digits limit is 1000000000, so 999999999 Hz is the highest accepted. A larger value
  // would need an extra digit and break the fixed-width field.
  if (bounded && hz > limit - 1) co_return Err{CatError::out_of_range("frequency exceeds the model's Hz field")};
  co_return co_await send(letters + padded(hz, digits));
}

// Asks for the named VFO directly, so the active VFO is not switched to read the other one. The
// two command letters also serve as the reply prefix, and the digits start right after them.
CatTask<std::uint64_t> YaesuNewcat::read_vfo_frequency(Vfo vfo) const {
  const char* letters = vfo == Vfo::A ? "FA" : "FB";
  auto r = co_await query(letters, letters);
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u64(after(*r, 2));
}

CatTask<ModeAndData> YaesuNewcat::read_mode() const {
  auto r = co_await query("MD0", "MD");
  if (!r) co_return Err{std::move(r).error()};
  // The exact length makes index 3 below valid. In MD0C the mode code is C, which the table lists
  // as USB with data on.
  if (r->size() != 4) co_return Err{CatError::malformed("yaesu: MD payload not 2 bytes")};
  co_return radios::detail::decode_mode(kModeCodes, (*r)[3]);
}

CatTask<void> YaesuNewcat::set_mode(CatMode mode, bool data) const {
  return send(std::string("MD0") + radios::detail::encode_mode(kModeCodes, mode, data));
}

CatTask<void> YaesuNewcat::vfo_swap() const { return send("SV"); }

CatTask<bool> YaesuNewcat::read_ptt() const {
  auto r = co_await query("TX", "TX");
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, 2);
  if (!d) co_return Err{std::move(d).error()};
  // Any digit other than 0 counts as transmitting, so TX2 reads as keyed just like the TX1 that
  // set_ptt sends.
  co_return *d != 0;
}

CatTask<void> YaesuNewcat::set_ptt(bool on) const { return send(on ? "TX1" : "TX0"); }

// All four meters share a full scale of 255, so a raw 51 comes back as 0.2. The signal meter has
// its own SM command, while the others go through read_rm with their meter digit.
CatTask<float> YaesuNewcat::read_meter(CatMeter meter) const {
  CatResult<std::uint32_t> n = std::uint32_t{0};
  switch (meter) {
    case CatMeter::Signal: n = co_await query_number("SM0", "SM"); break;
    case CatMeter::Power: n = co_await read_rm('5'); break;
    case CatMeter::Swr: n = co_await read_rm('6'); break;
    case CatMeter::Alc: n = co_await read_rm('4'); break;
  }
  if (!n) co_return Err{std::move(n).error()};
  co_return fraction(*n, 255.0f);
}

CatTask<float> YaesuNewcat::read_smeter() const {
  auto n = co_await query_number("SM0", "SM");
  if (!n) co_return Err{std::move(n).error()};
  // The model's curve gives a level that is then shifted by -73, so a curve level of 0 is reported
  // as -73 and 20 as -53. Unlike read_meter, this is not a 0 to 1 fraction.
  co_return smeter::interpolate(caps_->smeter_curve, static_cast<float>(*n)) + -73.0f;
}

namespace {
// scale works both ways: read_level divides by it, and set_level scales by it and caps the number
// at it.
struct LevelCommand {
  const char* command;  // read query and write prefix
  const char* prefix;
  float scale;
};
LevelCommand level_command(CatLevel level) {
  switch (level) {
    case CatLevel::AfGain: return {"AG0", "AG", 255.0f};
    case CatLevel::RfGain: return {"RG0", "RG", 255.0f};
    case CatLevel::Squelch: return {"SQ0", "SQ", 100.0f};
    case CatLevel::TxPower: return {"PC", "PC", 100.0f};
    case CatLevel::Monitor: return {"ML1", "ML", 100.0f};
  }
  // Reached only by a value outside the enum, which is treated as AF gain.
  return {"AG0", "AG", 255.0f};
}
}  // namespace

CatTask<float> YaesuNewcat::read_level(CatLevel level) const {
  const LevelCommand lc = level_command(level);
  auto n = co_await query_number(lc.command, lc.prefix);
  if (!n) co_return Err{std::move(n).error()};
  co_return fraction(*n, lc.scale);
}

CatTask<void> YaesuNewcat::set_level(CatLevel level, float value) const {
  const ModelInfo& model = caps_->descriptor;
  // The model's own list decides, before anything is sent: a level that read_level can query may
  // still be refused here.
  if (std::find(model.settable_levels.begin(), model.settable_levels.end(), level) == model.settable_levels.end()) {
    co_return Err{CatError::unsupported("set_level (this kind)")};
  }
  const LevelCommand lc = level_command(level);
  // The cap keeps the number inside the command's range, so an AF gain can go no higher than
  // AG0255 and a squelch no higher than SQ0100.
  std::uint32_t n = std::min(scaled_level(value, lc.scale), static_cast<std::uint32_t>(lc.scale));
  // TX power has a floor of 5: a scaled result of 0 goes out as PC005, so reading it back gives
  // 0.05 and not 0.
  if (level == CatLevel::TxPower) n = std::max<std::uint32_t>(n, 5);
  co_return co_await send(lc.command + padded(n, 3));
}

CatTask<std::uint8_t> YaesuNewcat::read_function(CatFunction function) const {
  const char* command = "PA0";
  const char* prefix = "PA";
  // Index of the answer digit, which follows the command. It is 3 after PA0 and 2 after VX, so a
  // new case with a different command length must set it too.
  std::size_t pos = 3;
  switch (function) {
    case CatFunction::Preamp: break;
    case CatFunction::NoiseBlanker: command = "NB0", prefix = "NB"; break;
    case CatFunction::NoiseReduction: command = "NR0", prefix = "NR"; break;
    case CatFunction::Compressor: command = "PR0", prefix = "PR"; break;
    case CatFunction::Vox: command = "VX", prefix = "VX", pos = 2; break;
  }
  auto r = co_await query(command, prefix);
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, pos);
  if (!d) co_return Err{std::move(d).error()};
  // The compressor answers 2 for on, matching the PR02 that set_function sends. Every other digit
  // is reported as 0.
  if (function == CatFunction::Compressor) co_return static_cast<std::uint8_t>(*d == 2 ? 1 : 0);
  co_return *d;
}

// Only the preamp takes a graded value, held to 0 through 2, so 7 is sent as PA02. The other
// functions treat any nonzero value as on.
CatTask<void> YaesuNewcat::set_function(CatFunction function, std::uint8_t value) const {
  switch (function) {
    case CatFunction::Preamp: return send(fmt::format("PA0{}", std::min<int>(value, 2)));
    case CatFunction::NoiseBlanker: return send(value == 0 ? "NB00" : "NB01");
    case CatFunction::NoiseReduction: return send(value == 0 ? "NR00" : "NR01");
    // Off is 1 and on is 2 here, unlike the 0 and 1 of the neighbouring commands.
    case CatFunction::Compressor: return send(value == 0 ? "PR01" : "PR02");
    case CatFunction::Vox: return send(value == 0 ? "VX0" : "VX1");
  }
  return send(value == 0 ? "VX0" : "VX1");
}

// Works in two steps: KM5 stores the text, then KY5 plays what was stored.
CatTask<void> YaesuNewcat::send_cw_text(std::string text) const {
  const std::string cleaned = radios::detail::clean_cw_text(text, true, 50);
  // Text with nothing left after cleaning succeeds without touching the radio, so the stored
  // message is neither replaced nor played.
  if (cleaned.empty()) co_return CatResult<void>{};
  auto loaded = co_await send("KM5" + cleaned);
  // Stopping here keeps KY5 from playing an earlier message when the new one was not loaded.
  if (!loaded) co_return loaded;
  co_await runtime::sleep_for(constants_.cw_play_delay);
  co_return co_await send("KY5");
}

std::vector<std::uint32_t> YaesuNewcat::filter_bw_table(CatMode mode, bool data) const {
  const auto& offered = caps_->chart.row(mode, data).offered;
  return {offered.begin(), offered.end()};
}

CatTask<void> YaesuNewcat::set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) const {
  const NewcatWidthRow& row = caps_->chart.row(mode, data);
  const auto choice = nearest_newcat_width(row, hz);
  // No choice means the chart has no width to offer for this mode, and nothing has been sent yet.
  if (!choice) co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
  if (caps_->chart.uses_na) {
    // NA goes first because a width number is read against either the narrow or the wide list. If
    // it fails, SH is not sent, since the number could then select a different width.
    auto na = co_await send(choice->narrow ? "NA01" : "NA00");
    if (!na) co_return na;
  }
  // The index always takes two digits: with sh_param 0 and index 7 the command is SH007.
  co_return co_await send(fmt::format("SH{}{:02}", caps_->chart.sh_param, choice->entry.index));
}

// A width number has no meaning alone, so the mode is read first to pick the chart row, then the
// narrow flag to pick the list, and last the number to look up in it.
CatTask<std::uint32_t> YaesuNewcat::read_filter_bw_hz() const {
  auto mode = co_await read_mode();
  if (!mode) co_return Err{std::move(mode).error()};
  const NewcatWidthRow& row = caps_->chart.row(mode->mode, mode->data);
  if (row.empty()) co_return Err{CatError::unsupported("read_filter_bw_hz (mode)")};
  // Stays false on models without NA, whose widths are then looked up in the wide list.
  bool narrow = false;
  if (caps_->chart.uses_na) {
    auto na = co_await query("NA0", "NA");
    if (!na) co_return Err{std::move(na).error()};
    auto d = digit_at(*na, 3);
    if (!d) co_return Err{std::move(d).error()};
    narrow = *d != 0;
  }
  auto sh = co_await query("SH0", "SH");
  if (!sh) co_return Err{std::move(sh).error()};
  // Skips SH and the parameter: with sh_param 0, SH016 leaves 16.
  auto n = kenwood::frame::parse_u32(after(*sh, 2 + caps_->chart.sh_param.size()));
  if (!n) co_return Err{std::move(n).error()};
  // Width numbers are one byte: a larger number is a miss, not its low byte.
  const auto& list = narrow ? row.narrow : row.wide;
  for (const NewcatWidthEntry& e : list) {
    if (e.index == *n) co_return e.width_hz;
  }
  co_return Err{CatError::malformed("yaesu: SH index not in this mode's chart")};
}

// ---- the driver ----

Vfo NewcatRadio::active_vfo() const {
  std::lock_guard lock(vfo_m_);
  return active_vfo_;
}

// Called after the radio has reported a VFO or a selection has been sent without error, so a
// failed exchange leaves the earlier value in place.
void NewcatRadio::store_active_vfo(Vfo v) {
  std::lock_guard lock(vfo_m_);
  active_vfo_ = v;
}

CatTask<Vfo> NewcatRadio::read_vfo() {
  // Without a select command the answer is A and no query is sent, in step with set_vfo, which
  // accepts only A on such models.
  if (!core_.caps().selects_vfo) co_return Vfo::A;
  auto r = co_await core_.query("VS", "VS");
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, 2);
  if (!d) co_return Err{std::move(d).error()};
  // Only 1 means B; any other digit is taken as A.
  const Vfo v = *d == 1 ? Vfo::B : Vfo::A;
  store_active_vfo(v);
  co_return v;
}

CatTask<void> NewcatRadio::set_vfo(Vfo vfo) {
  if (!core_.caps().selects_vfo) {
    // No CAT command selects the active VFO: refuse B rather than let the caller believe it.
    if (vfo == Vfo::B) co_return Err{CatError::unsupported("set_vfo (B)")};
    co_return CatResult<void>{};
  }
  auto r = co_await core_.send(vfo == Vfo::A ? "VS0" : "VS1");
  if (r) store_active_vfo(vfo);
  co_return r;
}

CatTask<bool> NewcatRadio::read_split() {
  const bool st = core_.caps().split == NewcatSplit::St;
  auto r = co_await core_.query(st ? "ST" : "FT", st ? "ST" : "FT");
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, 2);
  if (!d) co_return Err{std::move(d).error()};
  // With ST any nonzero digit means split. With FT the digit's parity decides: FT1 and FT3 are
  // split, FT0 and FT2 are not, which agrees with the FT3 and FT2 that set_split sends.
  co_return st ? *d != 0 : (*d % 2) == 1;
}

CatTask<void> NewcatRadio::set_split(bool on) {
  if (core_.caps().split == NewcatSplit::St) return core_.send(on ? "ST1" : "ST0");
  return core_.send(on ? "FT3" : "FT2");
}

namespace yaesu_newcat {

// make does not send this, so a caller that wants it must await it.
CatTask<void> auto_info_off(const YaesuNewcat& core) { return core.send("AI0"); }

// No query checks which model is attached; the caller must pick the caps that fit the radio on the
// link.
std::shared_ptr<NewcatRadio> make(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatCaps& caps,
                                  const NewcatConstants& c) {
  return std::make_shared<NewcatRadio>(YaesuNewcat::create(rt, std::move(link), caps, c));
}
std::shared_ptr<NewcatRadio> make_ft991a(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c) {
  return make(rt, std::move(link), newcat_models::ft991a, c);
}
std::shared_ptr<NewcatRadio> make_ftdx10(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c) {
  return make(rt, std::move(link), newcat_models::ftdx10, c);
}
std::shared_ptr<NewcatRadio> make_ftdx3000(const runtime::RuntimeHandle& rt, KenwoodTransport link,
                                           const NewcatConstants& c) {
  return make(rt, std::move(link), newcat_models::ftdx3000, c);
}

}  // namespace yaesu_newcat
}  // namespace tamrix::cat
