/*
 * Runs the control strip for one frame: the display record is copied into the view state, a change
 * of band is noticed, and then the control bar and, if there are contents, the tabs and their
 * scrolling body are drawn. The copy comes first so that the widgets show the current capabilities
 * and values. The band tracker compares the frequency with a mark left by its previous run, so a
 * retune made by this frame's widgets is picked up on the next call.
 */
#include <imgui.h>

#include <algorithm>

#include "tamrix/types/band.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/ui/controls/control_bar.hpp"
#include "tamrix/ui/controls/control_strip_body.hpp"
#include "tamrix/ui/panels/panels.hpp"
#include "tamrix/ui/spectrum/panel.hpp"
#include "tamrix/ui/spectrum/view.hpp"

namespace tamrix::ui::panels {

namespace {

constexpr float kBodyMargin = 6.0f;

bool flag(const CapabilityBlock& b, std::size_t byte) { return b[byte] != 0; }

}  // namespace

std::uint16_t supported_modes(const CapabilityBlock& b) noexcept {
  // Low byte first: 0x05 followed by 0x02 gives 0x0205.
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// Both ends of a range belong to it: 200 is inside 100 to 200, 201 is not. Without ranges the
// answer is false, so transmitting counts as allowed.
bool in_rx_only_band(std::uint64_t hz, std::span<const FrequencyRange> ranges) noexcept {
  return std::any_of(ranges.begin(), ranges.end(), [hz](const FrequencyRange& r) { return r.first <= hz && hz <= r.second; });
}

void copy_display_record(const DisplayRecordView& r, ViewState& v, meters::MeterState& meter, LastCopiedBytes& last) {
  const CapabilityBlock& c = r.capabilities;
  v.supported_modes = supported_modes(c);
  v.split_supported = flag(c, cap_byte::kSplit);
  v.vfo_select_supported = flag(c, cap_byte::kVfoB);
  v.rit_supported = flag(c, cap_byte::kRit);
  v.xit_supported = flag(c, cap_byte::kXit);
  v.dual_watch_supported = flag(c, cap_byte::kDualWatch);
  v.attenuator_supported = flag(c, cap_byte::kAttenuator);
  // The byte carries a signed number, so 0xF4 is −12 and not 244.
  v.rf_gain_min_db = static_cast<std::int8_t>(c[cap_byte::kRfGainMinDb]);
  v.rf_gain_max_db = static_cast<std::int8_t>(c[cap_byte::kRfGainMaxDb]);
  v.tx_audio_gain_supported = flag(c, cap_byte::kTxAudioGain);
  v.rf_gain_supported = flag(c, cap_byte::kRfGain);
  // Only the value 1 counts here, unlike the flags, where any non-zero byte does.
  v.squelch_supported = c[cap_byte::kSquelch] == 1;
  v.squelch_in_data_modes = flag(c, cap_byte::kSquelchInDataModes);
  meter.has_coupler = flag(c, cap_byte::kCoupler);
  meter.has_reflected = flag(c, cap_byte::kReflected);

  if (!std::equal(r.filter_widths.begin(), r.filter_widths.end(), v.radio_filter_widths.begin(),
                  v.radio_filter_widths.end()))
    v.radio_filter_widths.assign(r.filter_widths.begin(), r.filter_widths.end());
  v.radio_sample_rates.assign(r.sample_rates.begin(), r.sample_rates.end());

  // Copied only when the record itself changed since the last copy, so that a value just set by
  // the user is not overwritten by an older record. With 40 in both record and `last`, a slider
  // moved to 55 stays at 55 until the record brings something other than 40.
  if (r.rf_gain_pct != last.rf_gain_pct) {
    v.rf_gain_pct = last.rf_gain_pct = r.rf_gain_pct;
  }
  if (r.squelch_pct != last.squelch_pct) {
    v.squelch_pct = last.squelch_pct = r.squelch_pct;
  }
  v.band_tx_allowed = !in_rx_only_band(r.rx_frequency, r.rx_only_bands);
}

void track_band(ViewState& v) {
  if (v.frequency == v.band_frequency_mark) return;
  const auto& bands = v.band_table.bands;
  const auto found =
      std::find_if(bands.begin(), bands.end(), [f = v.frequency](const types::BandDef& b) { return b.contains(f); });
  const types::BandDef* band = found == bands.end() ? nullptr : &*found;
  // False when the frequency lies in no band, so leaving all bands also counts as a change. The
  // next test skips the case of no band before and none now.
  const bool same = band != nullptr && v.current_band_id && *v.current_band_id == band->id;
  if (!same && (v.current_band_id || band != nullptr)) {
    // The memory is given the mark, the frequency before the move, since `v.frequency` already
    // holds the new one.
    types::BandTable::band_for_frequency(
        types::BandMemory{v.band_frequency_mark, v.vfo_b_frequency, v.split, v.mode}, bands, v.band_memories_v2);
    if (band != nullptr) {
      v.current_band_id = band->id;
    } else {
      v.current_band_id.reset();
    }
  }
  // Moved on also within a band, so that it holds the last frequency used there: after 14100000,
  // 14200000 and then a jump to another band, the memory above gets 14200000.
  v.band_frequency_mark = v.frequency;
}

void control_strip(const ControlStripArgs& a) {
  ViewState& v = a.view;
  const std::uint64_t entry_frequency = v.frequency;

  copy_display_record(a.record, v, a.meter, a.last_copied);
  track_band(v);

  const float top = ImGui::GetCursorPosY();
  float body = 0.0f;
  const bool narrow = controls::is_narrow(ImGui::GetContentRegionAvail().x);
  controls::control_bar(v, a.fonts, a.sink, a.connected);

  // An index above 4 is kept only in a CW mode. It is reset before the tab bar and the body are
  // drawn, so neither sees it in another mode.
  if (!types::is_cw(v.mode) && v.settings_tab > 4) v.settings_tab = 0;
  // Tabs without contents would be a row that does nothing: tabs and body come together.
  if (a.tab_contents) {
    ImGui::Dummy({0, 4});
    controls::settings_tab_bar(v.settings_tab, types::is_cw(v.mode), controls::layout_for(a.fonts, narrow));
    ImGui::Dummy({0, 2});

    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::Indent(kBodyMargin);
    // ImGui adds its item spacing after the dummy, so that part is taken off: with a spacing of 4,
    // 2 + 4 make the margin of 6.
    ImGui::Dummy({0, kBodyMargin - style.ItemSpacing.y});
    // The body takes what the window has left below the tabs and scrolls its contents there,
    // whatever the tab: a tall tab used to push the spectrum to a sliver and move the bar.
    body = std::max(ImGui::GetContentRegionAvail().y - kBodyMargin, kMinBodyHeight);
    control_strip_body_fixed(a.tab_contents, body);
    ImGui::Dummy({0, kBodyMargin - style.ItemSpacing.y});
    ImGui::Unindent(kBodyMargin);
  }
  // `body` is still 0 when no tabs were drawn. If the cursor moved by 400 and the body took 300,
  // the caller gets 100.
  if (a.height_without_body) *a.height_without_body = ImGui::GetCursorPosY() - top - body;

  // The strip's widgets retuned VFO A: what the spectrum panel was doing with the pointer ends.
  if (v.frequency != entry_frequency && a.spectrum != nullptr) spectrum::end_gestures(*a.spectrum);
}

}  // namespace tamrix::ui::panels
