// The CAT mode tables and the small CAT operations the traditional radio's run shares.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "detail.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::radio {
namespace {

using cat::CatMode;
using types::Mode;

// Both mode-indexed tables below have this many rows, and an id at or past it falls back to Usb
// without data. The rows are found by the enum's number alone, so a mode added or moved in the
// enum needs the same change in both tables.
constexpr std::size_t kModeCount = 14;

// Indexed by Mode.
constexpr std::array<cat::ModeAndData, kModeCount> kCatModeOfMode = {{
    {CatMode::Lsb, false},  // LSB
    {CatMode::Usb, false},  // USB
    {CatMode::Am, false},   // DSB
    {CatMode::CwR, false},  // CWL
    {CatMode::Cw, false},   // CWU
    {CatMode::Fm, false},   // FM
    {CatMode::Am, false},   // AM
    {CatMode::Am, false},   // SAM
    {CatMode::Lsb, true},   // DIGL
    {CatMode::Usb, true},   // DIGU
    {CatMode::Am, true},    // DRM
    {CatMode::Usb, false},  // SPEC
    {CatMode::Usb, false},  // TUNE
    {CatMode::Fm, false},   // WFM
}};

// Indexed by CAT base code (Other is 6): without and with the data flag.
constexpr std::array<std::array<Mode, 2>, 7> kModeOfCatMode = {{
    {Mode::LSB, Mode::DIGL},
    {Mode::USB, Mode::DIGU},
    {Mode::AM, Mode::AM},
    {Mode::FM, Mode::FM},
    {Mode::CWU, Mode::CWU},
    {Mode::CWL, Mode::CWL},
    {Mode::USB, Mode::USB},
}};

// The key of the model's filter table for each mode id; ids past the table use Usb.
constexpr std::array<cat::ModeAndData, kModeCount> kWidthKeyOfMode = {{
    {CatMode::Lsb, false},  // 0 LSB
    {CatMode::Usb, false},  // 1 USB
    {CatMode::Am, false},   // 2 DSB
    {CatMode::CwR, false},  // 3 CWL
    {CatMode::Cw, false},   // 4 CWU
    {CatMode::Fm, false},   // 5 FM
    {CatMode::Am, false},   // 6 AM
    {CatMode::Am, false},   // 7 SAM
    {CatMode::Lsb, true},   // 8 DIGL
    {CatMode::Usb, true},   // 9 DIGU
    {CatMode::Am, true},    // 10 DRM
    {CatMode::Usb, false},  // 11 SPEC
    {CatMode::Usb, false},  // 12 TUNE
    {CatMode::Fm, false},   // 13 WFM
}};

// CW in both directions, SPEC and TUNE keep the data flag off even when the setting forces data
// mode.
bool never_forced_data(Mode m) noexcept {
  return m == Mode::CWL || m == Mode::CWU || m == Mode::SPEC || m == Mode::TUNE;
}

// T is deduced from both arguments, so the list must already be a span: a vector would not convert
// during deduction.
template <class T>
bool contains(std::span<const T> list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The mapping loses detail: DSB, AM and SAM all become Am without data. With force_data, USB gives
// Usb with the data flag, while CWU stays plain Cw.
cat::ModeAndData cat_mode_for(types::Mode mode, bool force_data) noexcept {
  const auto i = static_cast<std::size_t>(mode);
  cat::ModeAndData m = i < kModeCount ? kCatModeOfMode[i] : cat::ModeAndData{CatMode::Usb, false};
  if (!m.data && force_data && !never_forced_data(mode)) m.data = true;
  return m;
}

// The way back from CAT, which cannot restore what cat_mode_for merged: SAM goes out as Am and
// comes back as AM, and DRM goes out as Am with data and also comes back as AM. Base codes above 6
// are clamped to the last row and read as USB.
types::Mode mode_from_cat(cat::CatMode mode, bool data) noexcept {
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(mode.kind), kModeOfCatMode.size() - 1);
  return kModeOfCatMode[i][data ? 1 : 0];
}

// The result of try_send is thrown away, so a caller is not told when the queue did not take its
// event.
void TraditionalRadio::send_event(RadioEvent event) { (void)events_tx.try_send(std::move(event)); }

// The time is stamped first, even for edges that are then rejected. The width is recorded before
// the source check, so radio_filter_width follows the edges also while rx_audio_source keeps the
// CAT command from being sent.
runtime::Task<void> push_rx_filter(TraditionalRadio& radio, types::Mode mode, std::int32_t low, std::int32_t high) {
  radio.filter_set_at = std::chrono::steady_clock::now();
  if (low >= high) co_return;
  // The subtraction is done in 64 bits because two extreme 32-bit edges would overflow. Edges of
  // 100 and 2800 give a width of 2700; anything above the largest int32 is capped there.
  const std::int64_t span = static_cast<std::int64_t>(high) - low;
  const auto width = static_cast<std::uint32_t>(std::min<std::int64_t>(span, std::numeric_limits<std::int32_t>::max()));
  radio.radio_filter_width = width;
  if (radio.rx_audio_source) co_return;
  const cat::ModeAndData cm = cat_mode_for(mode);
  // The local copy of the pointer keeps this transceiver alive while the coroutine is suspended,
  // even if radio.transceiver is replaced meanwhile. The other CAT operations do the same.
  std::shared_ptr<cat::Transceiver> t = radio.transceiver;
  auto call = t->set_filter_bw_hz(cm.mode, cm.data, width);
  cat::CatResult<void> r = co_await std::move(call);
  if (r.ok()) {
    TAMRIX_DEBUG(kTraditionalTarget, "CAT push_rx_filter({}, {} Hz)", mode, width);
  } else if (r.error().kind() != cat::CatError::Kind::Unsupported) {
    TAMRIX_WARN(kTraditionalTarget, "CAT push_rx_filter({}, {} Hz): {}", mode, width, r.error().message());
  }
}

// Returns the mode the caller should store and show. That is the requested one, unless the radio
// answered Nak and a read-back gave a different mode.
runtime::Task<types::Mode> push_mode(TraditionalRadio& radio, types::Mode mode) {
  // What gets remembered below is the CAT mode mapped back, which is the form a report from the
  // radio takes: SAM is remembered as AM, and USB with forced data as DIGU.
  const cat::ModeAndData cm = cat_mode_for(mode, radio.settings.force_data_mode);
  // Set before the call: a mode report racing the reply must already see what was asked for.
  radio.last_commanded_mode = static_cast<std::uint8_t>(mode_from_cat(cm.mode, cm.data));
  std::shared_ptr<cat::Transceiver> t = radio.transceiver;
  auto call = t->set_mode(cm.mode, cm.data);
  cat::CatResult<void> r = co_await std::move(call);
  if (r.ok()) co_return mode;
  TAMRIX_WARN(kTraditionalTarget, "CAT set_mode({}): {}", mode, r.error().message());
  // Only a Nak leads to the read-back. After any other error the requested mode stands, as it does
  // when the read-back itself fails.
  if (r.error().kind() != cat::CatError::Kind::Nak) co_return mode;
  // A refused mode must not show as set: ask the radio which it stayed in.
  auto read = t->read_mode();
  cat::CatResult<cat::ModeAndData> stayed = co_await std::move(read);
  if (!stayed.ok()) co_return mode;
  const types::Mode now = mode_from_cat(stayed.value().mode, stayed.value().data);
  if (now == mode) co_return mode;
  // The refused mode was stored before the call, so it is replaced here by the one the radio
  // stayed in.
  radio.last_commanded_mode = static_cast<std::uint8_t>(now);
  radio.send_event(ev::StatusText{fmt::format("The radio refused {}; it stays in {}", mode, now)});
  co_return now;
}

// Models that do not list TxPower as settable get no command. A failure is only logged, and the
// drive in the record is left to the caller.
runtime::Task<void> push_tx_power(TraditionalRadio& radio, std::uint8_t drive) {
  std::shared_ptr<cat::Transceiver> t = radio.transceiver;
  if (!contains(t->model_info().settable_levels, cat::CatLevel::TxPower)) co_return;
  // Scales the 0 to 255 drive to 0 to 1: 255 gives 1.0 and 128 gives about 0.502.
  const float fraction = static_cast<float>(drive) / 255.0f;
  auto call = t->set_level(cat::CatLevel::TxPower, fraction);
  cat::CatResult<void> r = co_await std::move(call);
  if (!r.ok()) TAMRIX_WARN(kTraditionalTarget, "CAT set_level(TxPower, {}): {}", fraction, r.error().message());
}

// The active VFO is tuned with the plain frequency command and the other one by name. False means
// the radio refused, so a caller can tell that case from an error that leaves the outcome open.
runtime::Task<bool> push_vfo_frequency(TraditionalRadio& radio, cat::Vfo target, cat::Vfo active, std::uint64_t hz) {
  std::shared_ptr<cat::Transceiver> t = radio.transceiver;
  auto call = target == active ? t->set_frequency(hz) : t->set_vfo_frequency(target, hz);
  cat::CatResult<void> r = co_await std::move(call);
  if (r.ok()) co_return true;
  TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set VFO {} freq {}: {}", cat::to_string(target), hz,
              r.error().message());
  co_return !detail::is_refusal(r.error());
}

runtime::Task<bool> push_ptt(TraditionalRadio& radio, bool on) {
  std::shared_ptr<cat::Transceiver> t = radio.transceiver;
  // Keying may start again: only a later orderly teardown releases the owner.
  if (on && radio.transmit_owner) radio.transmit_owner->set_released(false);
  auto call = t->set_ptt(on);
  cat::CatResult<void> r = co_await std::move(call);
  if (r.ok()) co_return true;
  TAMRIX_WARN(kTraditionalTarget, "CAT set_ptt({}): {}", on, r.error().message());
  // As with the VFO frequency, only a refusal counts as false; after another error the radio may
  // have keyed or unkeyed all the same.
  co_return !detail::is_refusal(r.error());
}

// The origin is cleared on a copy, so the event names no sender while the origin in radio.tx stays
// as it was.
void emit_tx_state(TraditionalRadio& radio) {
  types::TxState state = radio.tx;
  state.origin.reset();
  radio.send_event(ev::TxState{std::move(state)});
}

void emit_vfo_state(TraditionalRadio& radio) { radio.send_event(ev::VfoChanged{radio.vfo}); }

// Copies the active VFO's frequency to receiver 0 and the transmitter. Call it after active_vfo
// and the stored VFO frequencies are up to date, or the old frequency is spread instead. An empty
// receiver list is allowed.
void follow_active_vfo(TraditionalRadio& radio) {
  const std::uint64_t hz = radio.vfo.active_vfo == types::Vfo::B ? radio.vfo.vfo_b_hz : radio.vfo.vfo_a_hz;
  if (!radio.rx.empty()) radio.rx[0].frequency = hz;
  radio.tx.frequency = hz;
}

Capabilities radio_capabilities(const TraditionalRadio& radio) {
  const cat::ModelInfo& m = radio.model();
  Capabilities c;
  std::uint32_t bits = 0;
  // One bit per mode id: LSB (0) and USB (1) together give 3. The ids 0 to 13 in the tables above
  // fit the 16 bits that are kept.
  for (types::Mode id : m.modes) bits |= 1u << (static_cast<unsigned>(id) % 32u);
  c.mode_mask = static_cast<std::uint16_t>(bits);
  c.lna_gain_min_db = 0;
  c.lna_gain_max_db = 0;
  c.selects_vfo_b = m.has_vfo_b && m.selects_vfo_b;
  CapabilityFlags& f = c.flags;
  f.has_split = m.can_transmit;
  f.has_vfo_b = m.has_vfo_b;
  f.has_rit = m.has_rit;
  f.has_xit = m.has_xit;
  f.has_dual_watch = false;
  f.has_tx_audio_gain = true;
  f.has_rf_gain = contains(m.settable_levels, cat::CatLevel::RfGain);
  f.has_attenuator = false;
  f.has_coupler = true;
  f.has_reflected = true;
  // Both squelch flags depend on rx_audio_source, so the capabilities have to be sent again
  // whenever that source changes.
  f.has_squelch = radio.rx_audio_source || contains(m.settable_levels, cat::CatLevel::Squelch);
  f.squelch_in_data_modes = !radio.rx_audio_source;
  return c;
}

// Empty while rx_audio_source is set, because push_rx_filter then sends no widths to the radio.
std::vector<ModeWidthTable> filter_width_tables(const TraditionalRadio& radio) {
  std::vector<ModeWidthTable> out;
  if (radio.rx_audio_source) return out;
  const cat::ModelInfo& m = radio.model();
  for (types::Mode id : m.modes) {
    const auto i = static_cast<std::size_t>(id);
    const cat::ModeAndData key = i < kModeCount ? kWidthKeyOfMode[i] : cat::ModeAndData{CatMode::Usb, false};
    std::vector<std::uint32_t> widths = radio.transceiver->filter_bw_table(key.mode, key.data);
    // Modes without widths are left out. The flat records made from these tables hold one width
    // each and could not express an empty list anyway.
    if (widths.empty()) continue;
    out.push_back(ModeWidthTable{static_cast<std::uint8_t>(id), std::move(widths)});
  }
  return out;
}

}  // namespace tamrix::radio

namespace tamrix::radio {

// Each width becomes one record of five bytes: the mode, then the width with its lowest byte
// first. A width of 2700 (0x0A8C) for mode 1 gives 01 8C 0A 00 00.
std::vector<std::vector<std::uint8_t>> width_table_records(const std::vector<ModeWidthTable>& tables) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const ModeWidthTable& t : tables) {
    for (std::uint32_t w : t.widths) {
      out.push_back({t.mode, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
    }
  }
  return out;
}

std::vector<ModeWidthTable> width_tables_from_records(const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<ModeWidthTable> out;
  for (const auto& rec : records) {
    // A record of another length is skipped, and the rest are still used.
    if (rec.size() != kWidthRecordSize) continue;
    const std::uint32_t w = static_cast<std::uint32_t>(rec[1]) | (static_cast<std::uint32_t>(rec[2]) << 8) |
                            (static_cast<std::uint32_t>(rec[3]) << 16) | (static_cast<std::uint32_t>(rec[4]) << 24);
    // Records of one mode are gathered into one table even when other modes come between them.
    // Tables keep the order in which their modes first appear, and widths keep the order of their
    // records.
    auto it = std::find_if(out.begin(), out.end(), [&](const ModeWidthTable& t) { return t.mode == rec[0]; });
    if (it == out.end()) {
      out.push_back(ModeWidthTable{rec[0], {w}});
    } else {
      it->widths.push_back(w);
    }
  }
  return out;
}

}  // namespace tamrix::radio
