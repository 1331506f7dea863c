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

constexpr std::array<smeter::CurvePoint, 16> kCurve1Points{{{0, -54},  {12, -48}, {27, -42}, {40, -36},
                                                             {55, -30}, {65, -24}, {80, -18}, {95, -12},
                                                             {112, -6}, {130, 0},  {150, 10}, {172, 20},
                                                             {190, 30}, {220, 40}, {240, 50}, {255, 60}}};
constexpr std::array<smeter::CurvePoint, 11> kCurve2Points{{{0, -54}, {26, -42}, {51, -30}, {81, -18}, {105, -9}, {130, 0},
                                                             {157, 12}, {186, 25}, {203, 35}, {237, 50}, {255, 60}}};

ModeAndData mode_from_code(char c) {
  switch (c) {
    case '1': return {CatMode::Lsb, false};
    case '2': return {CatMode::Usb, false};
    case '3': return {CatMode::Cw, false};
    case '4': return {CatMode::Fm, false};
    case '5': return {CatMode::Am, false};
    case '7': return {CatMode::CwR, false};
    case '8': return {CatMode::Lsb, true};
    case 'B': return {CatMode::Fm, false};
    case 'C': return {CatMode::Usb, true};
    case 'D': return {CatMode::Am, false};
    default: return {CatMode::other(static_cast<std::uint8_t>(c)), false};
  }
}

char code_of(CatMode mode, bool data) {
  switch (mode.kind) {
    case CatMode::Lsb: return data ? '8' : '1';
    case CatMode::Usb: return data ? 'C' : '2';
    case CatMode::Am: return '5';
    case CatMode::Fm: return '4';
    case CatMode::Cw: return '3';
    case CatMode::CwR: return '7';
    case CatMode::Other: return static_cast<char>(mode.raw);
  }
  return '2';
}

float fraction(std::uint32_t n, float full) { return std::min(static_cast<float>(n) / full, 1.0f); }

}  // namespace

YaesuNewcat YaesuNewcat::create(const runtime::RuntimeHandle& rt, KenwoodTransport transport,
                                std::span<const smeter::CurvePoint> smeter_curve, std::string name,
                                unsigned freq_digits, const NewcatFilterChart& chart, const NewcatConstants& constants) {
  auto events = runtime::Broadcast<CatEvent>::make(kCatEventCapacity).first;
  (void)rt.spawn(radios::detail::listen_frequency_reports(transport.subscribe(), events, kTarget, std::move(name)));
  return YaesuNewcat(std::move(transport), std::move(events), smeter_curve, freq_digits, chart, constants);
}

CatTask<std::string> YaesuNewcat::query(std::string command, std::string prefix) const {
  return transport_.request(std::move(command), std::move(prefix));
}

CatTask<std::uint32_t> YaesuNewcat::query_number(std::string command, std::string prefix) const {
  const std::size_t skip = command.size();
  auto r = co_await query(std::move(command), std::move(prefix));
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u32(after(*r, skip));
}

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
  for (unsigned i = 0; i < freq_digits_ && bounded; ++i) {
    if (limit > UINT64_MAX / 10) bounded = false;
    else limit *= 10;
  }
  if (bounded && hz > limit - 1) co_return Err{CatError::out_of_range("frequency exceeds the model's Hz field")};
  co_return co_await send(letters + padded(hz, freq_digits_));
}

CatTask<std::uint64_t> YaesuNewcat::read_vfo_frequency(Vfo vfo) const {
  const char* letters = vfo == Vfo::A ? "FA" : "FB";
  auto r = co_await query(letters, letters);
  if (!r) co_return Err{std::move(r).error()};
  co_return kenwood::frame::parse_u64(after(*r, 2));
}

CatTask<ModeAndData> YaesuNewcat::read_mode() const {
  auto r = co_await query("MD0", "MD");
  if (!r) co_return Err{std::move(r).error()};
  if (r->size() != 4) co_return Err{CatError::malformed("yaesu: MD payload not 2 bytes")};
  co_return mode_from_code((*r)[3]);
}

CatTask<void> YaesuNewcat::set_mode(CatMode mode, bool data) const {
  return send(std::string("MD0") + code_of(mode, data));
}

CatTask<void> YaesuNewcat::vfo_swap() const { return send("SV"); }

CatTask<bool> YaesuNewcat::read_ptt() const {
  auto r = co_await query("TX", "TX");
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, 2);
  if (!d) co_return Err{std::move(d).error()};
  co_return *d != 0;
}

CatTask<void> YaesuNewcat::set_ptt(bool on) const { return send(on ? "TX1" : "TX0"); }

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
  co_return smeter::interpolate(smeter_curve_, static_cast<float>(*n)) + -73.0f;
}

namespace {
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
  return {"AG0", "AG", 255.0f};
}
}  // namespace

CatTask<float> YaesuNewcat::read_level(CatLevel level) const {
  const LevelCommand lc = level_command(level);
  auto n = co_await query_number(lc.command, lc.prefix);
  if (!n) co_return Err{std::move(n).error()};
  co_return fraction(*n, lc.scale);
}

CatTask<void> YaesuNewcat::set_level(const ModelInfo& model, CatLevel level, float value) const {
  if (std::find(model.settable_levels.begin(), model.settable_levels.end(), level) == model.settable_levels.end()) {
    co_return Err{CatError::unsupported("set_level (this kind)")};
  }
  const LevelCommand lc = level_command(level);
  std::uint32_t n = std::min(scaled_level(value, lc.scale), static_cast<std::uint32_t>(lc.scale));
  if (level == CatLevel::TxPower) n = std::max<std::uint32_t>(n, 5);
  co_return co_await send(lc.command + padded(n, 3));
}

CatTask<std::uint8_t> YaesuNewcat::read_function(CatFunction function) const {
  const char* command = "PA0";
  const char* prefix = "PA";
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
  if (function == CatFunction::Compressor) co_return static_cast<std::uint8_t>(*d == 2 ? 1 : 0);
  co_return *d;
}

CatTask<void> YaesuNewcat::set_function(CatFunction function, std::uint8_t value) const {
  switch (function) {
    case CatFunction::Preamp: return send(fmt::format("PA0{}", std::min<int>(value, 2)));
    case CatFunction::NoiseBlanker: return send(value == 0 ? "NB00" : "NB01");
    case CatFunction::NoiseReduction: return send(value == 0 ? "NR00" : "NR01");
    case CatFunction::Compressor: return send(value == 0 ? "PR01" : "PR02");
    case CatFunction::Vox: return send(value == 0 ? "VX0" : "VX1");
  }
  return send(value == 0 ? "VX0" : "VX1");
}

CatTask<void> YaesuNewcat::send_cw_text(std::string text) const {
  const std::string cleaned = radios::detail::clean_cw_text(text, true, 50);
  if (cleaned.empty()) co_return CatResult<void>{};
  auto loaded = co_await send("KM5" + cleaned);
  if (!loaded) co_return loaded;
  co_await runtime::sleep_for(constants_.cw_play_delay);
  co_return co_await send("KY5");
}

std::vector<std::uint32_t> YaesuNewcat::filter_bw_table(CatMode mode, bool data) const {
  const auto& offered = chart_->row(mode, data).offered;
  return {offered.begin(), offered.end()};
}

CatTask<void> YaesuNewcat::set_filter_bw_hz(CatMode mode, bool data, std::uint32_t hz) const {
  const NewcatWidthRow& row = chart_->row(mode, data);
  const auto choice = nearest_newcat_width(row, hz);
  if (!choice) co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
  if (chart_->uses_na) {
    auto na = co_await send(choice->narrow ? "NA01" : "NA00");
    if (!na) co_return na;
  }
  co_return co_await send(fmt::format("SH{}{:02}", chart_->sh_param, choice->entry.index));
}

CatTask<std::uint32_t> YaesuNewcat::read_filter_bw_hz() const {
  auto mode = co_await read_mode();
  if (!mode) co_return Err{std::move(mode).error()};
  const NewcatWidthRow& row = chart_->row(mode->mode, mode->data);
  if (row.empty()) co_return Err{CatError::unsupported("read_filter_bw_hz (mode)")};
  bool narrow = false;
  if (chart_->uses_na) {
    auto na = co_await query("NA0", "NA");
    if (!na) co_return Err{std::move(na).error()};
    auto d = digit_at(*na, 3);
    if (!d) co_return Err{std::move(d).error()};
    narrow = *d != 0;
  }
  auto sh = co_await query("SH0", "SH");
  if (!sh) co_return Err{std::move(sh).error()};
  auto n = kenwood::frame::parse_u32(after(*sh, 2 + chart_->sh_param.size()));
  if (!n) co_return Err{std::move(n).error()};
  // Width numbers are one byte: a larger number is a miss, not its low byte.
  const auto& list = narrow ? row.narrow : row.wide;
  for (const NewcatWidthEntry& e : list) {
    if (e.index == *n) co_return e.width_hz;
  }
  co_return Err{CatError::malformed("yaesu: SH index not in this mode's chart")};
}

// ---- model types ----

template <NewcatModel M>
const ModelInfo& NewcatRadio<M>::model_info() const {
  if constexpr (M == NewcatModel::Ft991a) return models::ft991a;
  else if constexpr (M == NewcatModel::Ftdx10) return models::ftdx10;
  else return models::ftdx3000;
}

template <NewcatModel M>
Vfo NewcatRadio<M>::active_vfo() const {
  if constexpr (M == NewcatModel::Ft991a) {
    return Vfo::A;
  } else {
    std::lock_guard lock(vfo_.m);
    return vfo_.active;
  }
}

template <NewcatModel M>
void NewcatRadio<M>::store_active_vfo(Vfo v) {
  if constexpr (M != NewcatModel::Ft991a) {
    std::lock_guard lock(vfo_.m);
    vfo_.active = v;
  } else {
    (void)v;
  }
}

template <NewcatModel M>
CatTask<std::uint64_t> NewcatRadio<M>::read_frequency() {
  if constexpr (M == NewcatModel::Ft991a) return core_.read_vfo_frequency(Vfo::A);
  else return core_.read_vfo_frequency(active_vfo());
}

template <NewcatModel M>
CatTask<void> NewcatRadio<M>::set_frequency(std::uint64_t hz) {
  if constexpr (M == NewcatModel::Ft991a) return core_.write_frequency("FA", hz);
  else return core_.write_frequency(active_vfo() == Vfo::A ? "FA" : "FB", hz);
}

template <NewcatModel M>
CatTask<Vfo> NewcatRadio<M>::read_vfo() {
  if constexpr (M == NewcatModel::Ft991a) {
    co_return Vfo::A;
  } else {
    auto r = co_await core_.query("VS", "VS");
    if (!r) co_return Err{std::move(r).error()};
    auto d = digit_at(*r, 2);
    if (!d) co_return Err{std::move(d).error()};
    const Vfo v = *d == 1 ? Vfo::B : Vfo::A;
    store_active_vfo(v);
    co_return v;
  }
}

template <NewcatModel M>
CatTask<void> NewcatRadio<M>::set_vfo(Vfo vfo) {
  if constexpr (M == NewcatModel::Ft991a) {
    // No CAT command selects the active VFO: refuse B rather than let the caller believe it.
    if (vfo == Vfo::B) co_return Err{CatError::unsupported("set_vfo (B)")};
    co_return CatResult<void>{};
  } else {
    auto r = co_await core_.send(vfo == Vfo::A ? "VS0" : "VS1");
    if (r) store_active_vfo(vfo);
    co_return r;
  }
}

template <NewcatModel M>
CatTask<bool> NewcatRadio<M>::read_split() {
  const bool st = M == NewcatModel::Ftdx10;
  auto r = co_await core_.query(st ? "ST" : "FT", st ? "ST" : "FT");
  if (!r) co_return Err{std::move(r).error()};
  auto d = digit_at(*r, 2);
  if (!d) co_return Err{std::move(d).error()};
  co_return st ? *d != 0 : (*d % 2) == 1;
}

template <NewcatModel M>
CatTask<void> NewcatRadio<M>::set_split(bool on) {
  if constexpr (M == NewcatModel::Ftdx10) return core_.send(on ? "ST1" : "ST0");
  else return core_.send(on ? "FT3" : "FT2");
}

template class NewcatRadio<NewcatModel::Ft991a>;
template class NewcatRadio<NewcatModel::Ftdx10>;
template class NewcatRadio<NewcatModel::Ftdx3000>;

namespace yaesu_newcat {

constinit const std::span<const smeter::CurvePoint> kCurve1{kCurve1Points};
constinit const std::span<const smeter::CurvePoint> kCurve2{kCurve2Points};

CatTask<void> auto_info_off(const YaesuNewcat& core) { return core.send("AI0"); }

std::shared_ptr<Ft991a> make_ft991a(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c) {
  return std::make_shared<Ft991a>(YaesuNewcat::create(rt, std::move(link), kCurve1, "FT-991A", 9, newcat_charts::ft991a, c));
}
std::shared_ptr<Ftdx10> make_ftdx10(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c) {
  return std::make_shared<Ftdx10>(YaesuNewcat::create(rt, std::move(link), kCurve2, "FTDX10", 9, newcat_charts::ftdx10, c));
}
std::shared_ptr<Ftdx3000> make_ftdx3000(const runtime::RuntimeHandle& rt, KenwoodTransport link, const NewcatConstants& c) {
  return std::make_shared<Ftdx3000>(
      YaesuNewcat::create(rt, std::move(link), kCurve1, "FTDX3000", 8, newcat_charts::ftdx3000, c));
}

}  // namespace yaesu_newcat
}  // namespace tamrix::cat
