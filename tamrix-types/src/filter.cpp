/*
 * Turns a mode and a filter width into low and high passband edges, and into the radio commands
 * that apply them. change_mode() loads the mode's default preset into a copy of the receive and
 * transmit state, then apply_mode_filter_edges() corrects the edges, snaps them to a width the
 * radio offers and builds the commands. set_filter_width() is the shorter path for a width change
 * within a mode. Both get their edges from passband_for_mode(), and transmit edges follow receive
 * edges except in the modes named by mode_keeps_tx_edges().
 */
#include "tamrix/types/filter.hpp"

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::types {

namespace {

// labels[i] and widths[i] describe the same preset for i from 0 to 9. widths has one extra entry,
// shared by Var1 and Var2, and it need not equal the default preset's width: kAm defaults to F5,
// 10000, but starts Var1 and Var2 at 6000.
struct PresetRow {
  std::array<std::string_view, 10> labels;
  std::array<std::int32_t, 11> widths;  // F1..F10, then Var1/Var2
  FilterPreset default_preset;
};

// Widths of the "25" and "75" presets are 26 and 76 Hz, as they always were.
constexpr PresetRow kSideband{{"5.0k", "4.4k", "3.8k", "3.3k", "2.9k", "2.7k", "2.4k", "2.1k", "1.8k", "1.0k"},
                              {5000, 4400, 3800, 3300, 2900, 2700, 2400, 2100, 1800, 1000, 2700},
                              FilterPreset::F5};
constexpr PresetRow kDsb{{"16k", "12k", "10k", "8.0k", "6.6k", "5.2k", "4.0k", "3.1k", "2.9k", "2.4k"},
                         {16000, 12000, 10000, 8000, 6600, 5200, 4000, 3100, 2900, 2400, 6600},
                         FilterPreset::F5};
constexpr PresetRow kCw{{"1.0k", "800", "600", "500", "400", "250", "150", "100", "50", "25"},
                        {1000, 800, 600, 500, 400, 250, 150, 100, 50, 26, 500},
                        FilterPreset::F5};
constexpr PresetRow kFm{{"32k", "24k", "20k", "16k", "12k", "10k", "8.0k", "6.0k", "5.0k", "4.0k"},
                        {32000, 24000, 20000, 16000, 12000, 10000, 8000, 6000, 5000, 4000, 16000},
                        FilterPreset::F4};
constexpr PresetRow kAm{{"20k", "18k", "16k", "12k", "10k", "9.0k", "8.0k", "7.0k", "6.0k", "5.0k"},
                        {20000, 18000, 16000, 12000, 10000, 9000, 8000, 7000, 6000, 5000, 6000},
                        FilterPreset::F5};
constexpr PresetRow kDigital{{"3.0k", "2.5k", "2.0k", "1.5k", "1.0k", "800", "600", "300", "150", "75"},
                             {3000, 2500, 2000, 1500, 1000, 800, 600, 300, 150, 76, 800},
                             FilterPreset::F5};
constexpr PresetRow kDrm{{"20k", "18k", "15k", "12k", "10k", "9.0k", "5.0k", "4.5k", "3.0k", "1.5k"},
                         {20000, 18000, 15000, 12000, 10000, 9000, 5000, 4500, 3000, 1500, 10000},
                         FilterPreset::F5};
constexpr PresetRow kSpec{{"192k", "96k", "48k", "32k", "24k", "16k", "12k", "8.0k", "4.0k", "2.0k"},
                          {192000, 96000, 48000, 32000, 24000, 16000, 12000, 8000, 4000, 2000, 48000},
                          FilterPreset::F3};

// A null result means the mode has no preset table; callers must test for it.
const PresetRow* row_for(Mode mode) {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB: return &kSideband;
    case Mode::DSB: return &kDsb;
    case Mode::CWL:
    case Mode::CWU: return &kCw;
    case Mode::FM: return &kFm;
    case Mode::AM:
    case Mode::SAM:
    case Mode::TUNE: return &kAm;
    case Mode::DIGL:
    case Mode::DIGU: return &kDigital;
    case Mode::DRM: return &kDrm;
    case Mode::SPEC: return &kSpec;
    case Mode::WFM: return nullptr;
  }
  return nullptr;
}

std::int32_t to_i32(std::int64_t v) { return saturating_cast<std::int32_t>(v); }

int sign(std::int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

// Negative widths count as 0. LSB and USB start 100 away from zero, so width 2900 gives
// -3000..-100 or 100..3000. DIGL and DIGU centre on the click-tune offset: offset 1500 and width
// 800 give 1100..1900 for DIGU, mirrored for DIGL. Other modes centre on zero. The sums use 64
// bits and saturate on the way back. Halving truncates, so an odd centred width comes out one
// narrower.
FilterEdges passband_for_mode(Mode mode, std::int32_t width, std::uint32_t click_tune_offset) {
  const std::int64_t w = width < 0 ? 0 : width;
  const std::int64_t h = w / 2;
  const std::int64_t off = click_tune_offset;
  switch (mode) {
    case Mode::LSB: return {to_i32(-100 - w), -100};
    case Mode::USB: return {100, to_i32(100 + w)};
    case Mode::DIGL: return {to_i32(-off - h), to_i32(-off + h)};
    case Mode::DIGU: return {to_i32(off - h), to_i32(off + h)};
    default: return {to_i32(-h), to_i32(h)};
  }
}

std::optional<FilterPresetTable> filter_presets_for_mode(Mode mode, std::uint32_t click_tune_offset) {
  const PresetRow* row = row_for(mode);
  if (row == nullptr) return std::nullopt;
  FilterPresetTable t;
  t.default_preset = row->default_preset;
  for (std::size_t i = 0; i < 12; ++i) {
    // Indexes 10 and 11 are Var1 and Var2, and both read widths[10].
    std::int32_t w = row->widths[i < 10 ? i : 10];
    FilterEdges e = passband_for_mode(mode, w, click_tune_offset);
    std::string_view label = i < 10 ? row->labels[i] : (i == 10 ? std::string_view("Var 1") : std::string_view("Var 2"));
    t.entries[i] = FilterPresetEntry{label, e.low, e.high};
  }
  return t;
}

// Compares only signs with the mode's default edges. If either edge is on the wrong side, both are
// replaced and the result is true, so a pair is never half old and half default. Zero counts as a
// sign of its own.
bool conform_filter_edges(Mode mode, std::int32_t& low, std::int32_t& high) {
  FilterEdges d = default_filter_edges(mode);
  if (sign(low) == sign(d.low) && sign(high) == sign(d.high)) return false;
  low = d.low;
  high = d.high;
  return true;
}

// The first entry for the mode wins. The span views the caller's list, so it must not outlive it;
// it is empty when the mode is not listed.
std::span<const std::int32_t> widths_for_mode(std::span<const ModeWidths> radio_filter_widths, Mode mode) {
  for (const ModeWidths& m : radio_filter_widths)
    if (m.mode == mode) return m.widths;
  return {};
}

// Ties go to the smaller width whatever the list order: target 2500 with 2400 and 2600 gives 2400.
// A single offered width is returned whatever the target.
std::optional<std::int32_t> nearest_radio_width(std::span<const ModeWidths> radio_filter_widths, Mode mode,
                                                std::int32_t target) {
  std::span<const std::int32_t> widths = widths_for_mode(radio_filter_widths, mode);
  if (widths.empty()) return std::nullopt;
  if (widths.size() == 1) return widths[0];
  const std::uint64_t t = static_cast<std::uint32_t>(target < 0 ? 0 : target);
  std::optional<std::int32_t> best;
  std::uint64_t best_d = 0;
  for (std::int32_t w : widths) {
    const std::uint64_t u = static_cast<std::uint32_t>(w);
    const std::uint64_t d = u > t ? u - t : t - u;
    if (!best || d < best_d || (d == best_d && u < static_cast<std::uint32_t>(*best))) {
      best = w;
      best_d = d;
    }
  }
  return best;
}

// From 10000 up the thousands are truncated: 12500 gives "12k", 2700 gives "2.7k" and 800 gives
// "800".
std::string bandwidth_label(std::uint32_t width) {
  if (width >= 10000) return fmt::format("{}k", width / 1000);
  if (width >= 1000) return fmt::format("{:.1f}k", static_cast<float>(width) / 1000.0f);
  return fmt::format("{}", width);
}

bool mode_keeps_tx_edges(Mode mode) { return mode == Mode::DRM || mode == Mode::SPEC || mode == Mode::TUNE; }

namespace {

void tx_edges_follow_rx(Mode mode, const RxState& rx, TxState& tx) {
  if (mode_keeps_tx_edges(mode)) return;
  // FM receive edges are centred on zero, so the low transmit edge is fixed at 50 instead of
  // copying a negative one.
  tx.filter_low = mode == Mode::FM ? 50 : rx.filter_low;
  tx.filter_high = rx.filter_high;
}

}  // namespace

std::vector<RadioCommand> apply_mode_filter_edges(Mode mode, ModeChangeState& state,
                                                  std::span<const std::int32_t> widths) {
  RxState& rx = state.rx;
  TxState& tx = state.tx;
  rx.mode = mode;
  tx.mode = mode;
  // Must run before the target width is measured below, so that the width comes from edges on the
  // right side for the new mode.
  conform_filter_edges(mode, rx.filter_low, rx.filter_high);
  conform_filter_edges(mode, tx.filter_low, tx.filter_high);
  if (!widths.empty()) {
    const ModeWidths list[] = {ModeWidths{mode, std::vector<std::int32_t>(widths.begin(), widths.end())}};
    const std::int64_t target = std::max<std::int64_t>(std::int64_t{rx.filter_high} - rx.filter_low, 0);
    // The dereference relies on list holding exactly this mode with at least one width, which the
    // enclosing test ensures.
    const std::int32_t w = *nearest_radio_width(list, mode, saturating_cast<std::int32_t>(target));
    FilterEdges e = passband_for_mode(mode, w, rx.click_tune_offset);
    rx.filter_low = e.low;
    rx.filter_high = e.high;
    tx_edges_follow_rx(mode, rx, tx);
  }
  // Built last, because the commands must carry the final edges.
  std::vector<RadioCommand> out;
  out.reserve(6);
  out.emplace_back(cmd::SetRxMode{0, mode});
  out.emplace_back(cmd::SetTxMode{mode});
  out.emplace_back(cmd::SetRxFilterCustom{0, rx.filter_low, rx.filter_high});
  out.emplace_back(cmd::SetTxFilter{tx.filter_low, tx.filter_high});
  out.emplace_back(cmd::ApplyRxState{0, rx});
  out.emplace_back(cmd::ApplyTxState{tx});
  return out;
}

// Example: USB loads F5, 2900 wide. If the radio offers 2400 and 3000, the width snaps to 3000 and
// the edges become 100..3100. The selection is then cleared, since the edges no longer come from a
// preset. A mode without a table keeps the selection passed in.
ModeChange change_mode(Mode mode, const RxState& rx, const TxState& tx, std::optional<FilterPreset> selection,
                       std::span<const ModeWidths> radio_filter_widths) {
  ModeChange c{ModeChangeState{rx, tx}, selection, {}};
  std::span<const std::int32_t> widths = widths_for_mode(radio_filter_widths, mode);
  if (auto table = filter_presets_for_mode(mode, rx.click_tune_offset)) {
    const FilterPresetEntry& e = (*table)[table->default_preset];
    c.state.rx.filter_low = e.low;
    c.state.rx.filter_high = e.high;
    c.selection = widths.empty() ? std::optional(table->default_preset) : std::nullopt;
  }
  c.state.rx.filter = c.selection;
  tx_edges_follow_rx(mode, c.state.rx, c.state.tx);
  c.commands = apply_mode_filter_edges(mode, c.state, widths);
  return c;
}

// tx stays empty, and no transmit command is added, for modes that keep their transmit edges. FM
// at 10000 gives receive -5000..5000 and transmit 50..5000.
WidthChange set_filter_width(Mode mode, std::int32_t width, std::uint32_t click_tune_offset) {
  WidthChange c;
  c.rx = passband_for_mode(mode, width, click_tune_offset);
  c.commands.emplace_back(cmd::SetRxFilterCustom{0, c.rx.low, c.rx.high});
  if (!mode_keeps_tx_edges(mode)) {
    c.tx = FilterEdges{mode == Mode::FM ? 50 : c.rx.low, c.rx.high};
    c.commands.emplace_back(cmd::SetTxFilter{c.tx->low, c.tx->high});
  }
  return c;
}

}  // namespace tamrix::types
