/*
 * Drives two Xiegu radios over CI-V, both built on CivRadio. The G90 sets the mode with 06 and the
 * data flag separately with 1A 06, and has three filter slots per mode; the X6100 carries mode and
 * data flag together in 1A 06 and selects filters by index. For both, read_vfo and read_split
 * answer from memory, without asking the radio. The setters update that memory only after the
 * radio accepts the command, with the VFO guarded by m_ and split held in an atomic.
 */
#include <algorithm>
#include <cmath>

#include "civ_common.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat {
namespace {

using Widths = std::vector<std::uint32_t>;

// Level subs AfGain RfGain Squelch TxPower Monitor; meters Signal Power Swr Alc; functions
// Preamp NoiseBlanker NoiseReduction Compressor Vox. 0: the model has none.
constexpr CivRadio::SubTables kG90Subs = {{0x01, 0, 0x03, 0x0A, 0}, {0x02, 0x11, 0x12, 0}, {0x02, 0x22, 0, 0x44, 0}};

// Raw meter reading against dB, rising in both columns. The foot is steep: the first five raw
// steps cover 25 dB.
constexpr smeter::CurvePoint kG90Curve[] = {{0, -54},  {5, -29},  {15, -27},  {43, -22},  {68, -17},
                                            {92, -12}, {120, -6}, {141, 2},   {162, 13},  {182, 25},
                                            {202, 38}, {222, 47}, {241, 57},  {255, 63}};
// The X6100 reads like the stock Icom meter.
constexpr std::span<const smeter::CurvePoint> kX6100Curve = kIcomSmeterCurve;

// X6100 level steps of the radio's own controls, by CatLevel.
constexpr std::uint32_t kX6100Steps[] = {55, 100, 100, 10, 100};

// G90 filter slots FIL1..FIL3 per mode kind; none for Other.
std::optional<std::array<std::uint32_t, 3>> g90_slots(CatMode mode) {
  // The position in the array is the slot number less one, so the order matters and is not by
  // width: for Usb, FIL1 is 2400, FIL2 1800 and FIL3 3000.
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return std::array<std::uint32_t, 3>{2400, 1800, 3000};
    case CatMode::Cw:
    case CatMode::CwR: return std::array<std::uint32_t, 3>{500, 250, 1200};
    case CatMode::Am: return std::array<std::uint32_t, 3>{6000, 3000, 9000};
    case CatMode::Fm: return std::array<std::uint32_t, 3>{10000, 15000, 7000};
    default: return std::nullopt;
  }
}

// Subtracts the smaller from the larger, because an unsigned difference would wrap below zero.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

bool listed(std::span<const CatLevel> list, CatLevel l) { return std::find(list.begin(), list.end(), l) != list.end(); }
bool listed(std::span<const CatFunction> list, CatFunction f) {
  return std::find(list.begin(), list.end(), f) != list.end();
}

}  // namespace

// ---- G90 ----

G90::G90(const runtime::RuntimeHandle& rt, CivTransport link) : CivRadio(rt, std::move(link), kG90Subs, kG90Curve, "G90") {}

std::shared_ptr<G90> G90::create(const runtime::RuntimeHandle& rt, CivTransport link) {
  return std::make_shared<G90>(rt, std::move(link));
}

const ModelInfo& G90::model_info() const { return models::xiegu_g90; }

void G90::set_support(DataModeSupport s) noexcept {
  // Unsupported is final for the life of the driver.
  DataModeSupport cur = support_.load();
  // A failed exchange reloads cur, so an Unsupported stored by another thread is noticed and ends
  // the loop. Supported can still become Unsupported.
  while (cur != DataModeSupport::Unsupported && !support_.compare_exchange_weak(cur, s)) {
  }
}

// Reads the mode with 04 and then the data flag with 1A 06, unless the radio is known to lack it.
// Only a failure of the first query fails the read.
CatTask<ModeAndData> G90::read_mode() {
  auto r = co_await link_.query(0x04);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x04 || r->data.empty()) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  const CatMode mode = civ::mode_from_code(r->data[0]);
  if (support_.load() == DataModeSupport::Unsupported) co_return ModeAndData{mode, false};
  auto d = co_await link_.query_sub(0x1A, 0x06);
  if (!d.ok()) {
    set_support(DataModeSupport::Unsupported);
    co_return ModeAndData{mode, false};
  }
  // The first byte echoes the sub-command and the second is the flag, so 06 01 means data on. A
  // reply that starts otherwise leaves the support state alone and reads as data off.
  if (!d->data.empty() && d->data[0] == 0x06) {
    set_support(DataModeSupport::Supported);
    co_return ModeAndData{mode, d->data.size() >= 2 && d->data[1] != 0};
  }
  co_return ModeAndData{mode, false};
}

CatTask<void> G90::set_mode(CatMode mode, bool data) {
  auto r = co_await link_.command_sub(0x06, civ::mode_code(mode));
  if (!r.ok()) co_return r;
  if (support_.load() == DataModeSupport::Unsupported) co_return CatResult<void>{};
  // Data on is sent with filter 1; data off carries no filter byte.
  std::vector<std::uint8_t> d = data ? std::vector<std::uint8_t>{0x06, 0x01, 0x01} : std::vector<std::uint8_t>{0x06, 0x00};
  auto dm = co_await link_.command_data(0x1A, std::move(d));
  // The data-mode step never fails the mode change.
  if (dm.ok()) {
    set_support(DataModeSupport::Supported);
  } else if (dm.error().kind() == CatError::Kind::Nak) {
    // Only a refusal settles this. Other failures leave the state as it was, so the next call
    // tries the data-mode command again.
    set_support(DataModeSupport::Unsupported);
  }
  co_return CatResult<void>{};
}

CatTask<Vfo> G90::read_vfo() {
  std::lock_guard lock(m_);
  co_return active_vfo_;
}

// The new VFO is stored only once the radio has accepted it. The lock comes after the await, so m_
// is not held while suspended.
CatTask<void> G90::set_vfo(Vfo vfo) {
  auto r = co_await link_.command_sub(0x07, vfo == Vfo::A ? 0x00 : 0x01);
  if (r.ok()) {
    std::lock_guard lock(m_);
    active_vfo_ = vfo;
  }
  co_return r;
}

CatTask<bool> G90::read_split() { co_return split_.load(); }

// The base class sends the command; this override adds the remembered value that read_split
// returns.
CatTask<void> G90::set_split(bool on) {
  auto r = co_await CivRadio::set_split(on);
  if (r.ok()) split_.store(on);
  co_return r;
}

CatTask<void> G90::set_level(CatLevel level, float value) {
  return write_level(level, civ::detail::round_fraction(value, 255.0));
}

CatTask<void> G90::set_function(CatFunction function, std::uint8_t value) { return write_function(function, value); }

// The reply to 04 carries mode and filter slot together, so one query is enough. A Cw reply with
// slot 2 gives 250 Hz.
CatTask<std::uint32_t> G90::read_filter_bw_hz() {
  auto r = co_await link_.query(0x04);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x04 || r->data.empty()) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  if (r->data.size() < 2) co_return Err{CatError::malformed("g90: mode reply has no filter byte")};
  auto slots = g90_slots(civ::mode_from_code(r->data[0]));
  if (!slots) co_return Err{CatError::unsupported("read_filter_bw_hz (mode)")};
  const std::uint8_t slot = r->data[1];
  // The slot indexes an array of three below, and a slot of 0 would wrap around when 1 is
  // subtracted.
  if (slot < 1 || slot > 3) co_return Err{CatError::malformed("g90: filter slot outside FIL1..FIL3")};
  co_return (*slots)[slot - 1];
}

// Sorted for presentation, since the slots are in radio order: Usb gives 1800, 2400, 3000. The
// positions here are therefore not slot numbers.
std::vector<std::uint32_t> G90::filter_bw_table(CatMode mode, bool) const {
  auto slots = g90_slots(mode);
  if (!slots) return {};
  Widths w(slots->begin(), slots->end());
  std::sort(w.begin(), w.end());
  return w;
}

CatTask<void> G90::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  auto slots = g90_slots(mode);
  if (!slots) co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
  std::size_t best = 0;
  // Only a strictly nearer slot replaces the current best, so a tie goes to the lower slot: for
  // Usb, 2100 Hz is 300 away from both 2400 and 1800 and picks slot 1, which is 2400.
  for (std::size_t i = 1; i < slots->size(); ++i)
    if (distance((*slots)[i], hz) < distance((*slots)[best], hz)) best = i;
  // The slot travels with the mode in command 06, so this also puts the radio into the given mode.
  co_return co_await link_.command_sub2(0x06, civ::mode_code(mode), static_cast<std::uint8_t>(best + 1));
}

// ---- X6100 ----

X6100::X6100(const runtime::RuntimeHandle& rt, CivTransport link)
    : CivRadio(rt, std::move(link), civ::detail::kIcomSubs, kX6100Curve, "X6100") {}

std::shared_ptr<X6100> X6100::create(const runtime::RuntimeHandle& rt, CivTransport link) {
  return std::make_shared<X6100>(rt, std::move(link));
}

const ModelInfo& X6100::model_info() const { return models::xiegu_x6100; }

CatTask<ModeAndData> X6100::read_mode() {
  auto r = co_await link_.query_sub(0x1A, 0x06);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x1A || r->data.empty() || r->data[0] != 0x06) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  // Needs the echoed sub-command, the mode and the data flag, in that order; further bytes are
  // ignored.
  if (r->data.size() < 3) co_return Err{CatError::malformed("mode reply too short")};
  co_return ModeAndData{civ::mode_from_code(r->data[1]), r->data[2] != 0};
}

// Mode and data flag go out in one command, so there is no separate data-mode step that could fail
// after the mode has changed.
CatTask<void> X6100::set_mode(CatMode mode, bool data) {
  std::vector<std::uint8_t> d{0x06, civ::mode_code(mode), static_cast<std::uint8_t>(data ? 1 : 0)};
  co_return co_await link_.command_data(0x1A, std::move(d));
}

Vfo X6100::selected() const {
  std::lock_guard lock(m_);
  return active_vfo_;
}

CatTask<Vfo> X6100::read_vfo() { co_return selected(); }

// Stores the VFO after the radio accepts it, so a failed command leaves selected() on the previous
// one.
CatTask<void> X6100::set_vfo(Vfo vfo) {
  auto r = co_await link_.command_sub(0x07, vfo == Vfo::A ? 0x00 : 0x01);
  if (r.ok()) {
    std::lock_guard lock(m_);
    active_vfo_ = vfo;
  }
  co_return r;
}

CatTask<bool> X6100::read_split() { co_return split_.load(); }

CatTask<void> X6100::set_split(bool on) {
  auto r = co_await CivRadio::set_split(on);
  if (r.ok()) split_.store(on);
  co_return r;
}

// Sends the VFO selector and then five BCD bytes, lowest digits first: 7074000 Hz becomes 00 40 07
// 07 00. The range check comes before encoding.
CatTask<void> X6100::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  if (auto ok = civ::check_bcd_frequency(hz); !ok.ok()) co_return ok;
  std::vector<std::uint8_t> d{vfo_sub(vfo)};
  const auto bcd = civ::bcd_le_encode_freq(hz);
  d.insert(d.end(), bcd.begin(), bcd.end());
  co_return co_await link_.command_data(0x25, std::move(d));
}

CatTask<std::uint64_t> X6100::read_vfo_frequency(Vfo vfo) {
  const std::uint8_t sel = vfo_sub(vfo);
  auto r = co_await link_.query_sub(0x25, sel);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x25) co_return Err{CatError::unexpected_reply(r->cmd, sel)};
  // Exactly the echoed selector and five BCD bytes; the fixed-size span below depends on that
  // length.
  if (r->data.size() != 6 || r->data[0] != sel) co_return Err{CatError::malformed("cmd 0x25 freq reply layout")};
  co_return civ::bcd_le_decode(std::span<const std::uint8_t, 5>(r->data.data() + 1, 5));
}

CatTask<void> X6100::set_level(CatLevel level, float value) {
  // Also has to come before the step lookup, which uses the level as an index into a table of five
  // entries.
  if (!listed(model_info().settable_levels, level)) co_return Err{CatError::unsupported("set_level (this kind)")};
  // The radio's control moves in steps: send the value of the nearest step.
  const std::uint32_t steps = kX6100Steps[static_cast<std::size_t>(level)];
  // Rounds to a whole step and then scales that step to 0..255. With 55 steps, 0.4 becomes step 22
  // and raw 102; with 10 steps, 0.33 becomes step 3 and raw 77, from 76.5.
  const std::uint32_t n = civ::detail::round_fraction(value, steps);
  const std::uint32_t raw = static_cast<std::uint32_t>(std::round(static_cast<double>(n) * 255.0 / steps));
  co_return co_await write_level(level, raw);
}

CatTask<void> X6100::set_function(CatFunction function, std::uint8_t value) {
  if (!listed(model_info().settable_functions, function))
    co_return Err{CatError::unsupported("set_function (this kind)")};
  co_return co_await write_function(function, value);
}

// The index is taken as a plain byte, not as BCD like in the stock Icom driver. Its width depends
// on the mode, so the mode is read too.
CatTask<std::uint32_t> X6100::read_filter_bw_hz() {
  auto r = co_await link_.query_sub(0x1A, 0x03);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != 0x1A || r->data.empty() || r->data[0] != 0x03) co_return Err{CatError::unexpected_reply(r->cmd, 0)};
  if (r->data.size() < 2) co_return Err{CatError::malformed("filter reply too short")};
  const std::uint8_t index = r->data[1];
  auto mode = co_await read_mode();
  if (!mode.ok()) co_return Err{mode.error()};
  co_return civ::x6100_filter_width(mode->mode, index);
}

std::vector<std::uint32_t> X6100::filter_bw_table(CatMode mode, bool) const {
  switch (mode.kind) {
    case CatMode::Lsb:
    case CatMode::Usb: return {1450, 1950, 2450, 2750, 2950};
    case CatMode::Am:
    case CatMode::Fm: return {2900, 4900, 6900};
    case CatMode::Cw:
    case CatMode::CwR: return {50, 150, 250, 550, 1050, 2450};
    default: return {};
  }
}

CatTask<void> X6100::set_filter_bw_hz(CatMode mode, bool, std::uint32_t hz) {
  // Index 0 is also the first candidate of the search below. Only a strictly nearer width replaces
  // it, so ties keep the lowest index.
  std::uint8_t index = 0;
  switch (mode.kind) {
    case CatMode::Am:
    // One index per 200 Hz, rounded down and capped at 34. The widths offered by filter_bw_table
    // map to 14 for 2900, 24 for 4900 and 34 for 6900.
    case CatMode::Fm: index = hz < 101 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(hz / 200, 34)); break;
    case CatMode::Other: co_return Err{CatError::unsupported("set_filter_bw_hz (mode)")};
    default:
      // The index curve is not monotonic (index 4 is 225 Hz, index 5 is 50 Hz): search them all.
      for (std::uint8_t i = 1; i <= 34; ++i)
        if (distance(civ::x6100_filter_width(mode, i), hz) < distance(civ::x6100_filter_width(mode, index), hz)) index = i;
  }
  // Only the index is sent, not the mode, so the mode argument has to be the one the radio is in.
  co_return co_await link_.command_sub2(0x1A, 0x03, index);
}

}  // namespace tamrix::cat
