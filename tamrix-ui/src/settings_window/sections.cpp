/*
 * Draws the settings sections from audio devices to calibration. Each runs anew in every frame its
 * header is open, edits values of the shared ViewState or SettingsForm through ImGui controls and,
 * where a control with a command reports a change, routes that command with the value just stored.
 * Many controls are given the connected flag; the audio devices, sample rate, spectrum controls
 * and ADC gain do not depend on it here. Proxy, rigctld and theme edits send no command and stay
 * in the form or the view.
 */
#include <array>
#include <variant>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::ui::settings_window::detail {

namespace cmd = types::cmd;
using types::DspProfile;
using types::FilterSize;

namespace {

// A combo over a fixed list of choices; true when a choice was picked.
template <class T, std::size_t N, class Text>
bool choice_combo(std::string_view id, T& value, const std::array<T, N>& choices, Text&& text_of) {
  // Becomes true on any pick, even of the current entry; the callers below do not use the result.
  bool picked = false;
  if (begin_combo(id, text_of(value))) {
    for (const T& c : choices)
      if (selectable(text_of(c), c == value)) value = c, picked = true;
    end_combo();
  }
  return picked;
}

void device_row(std::string_view row_label, std::string_view id, const std::vector<AudioDevice>& devices,
                std::optional<std::string>& chosen) {
  label(row_label);
  ImGui::SetNextItemWidth(250.0f);
  // An empty optional stands for the system default. A chosen name is shown even when no device in
  // the list has it.
  const std::string_view shown = chosen ? std::string_view(*chosen) : std::string_view("System Default");
  if (!begin_combo(id, shown)) return;
  if (selectable("System Default", !chosen)) chosen.reset();
  ImGui::Separator();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const AudioDevice& d = devices[i];
    // The index after ## keeps the ids of devices with the same name apart; picking either stores
    // the same choice, as only the name is kept.
    const std::string text = d.is_default ? fmt::format("{} (default)##dev{}", d.name, i) : fmt::format("{}##dev{}", d.name, i);
    if (selectable(text, chosen == d.name)) chosen = d.name;
  }
  end_combo();
}

// The processing chooser's entries; the Lite back ends with taps are offered at 63 taps.
struct BackendEntry {
  std::string_view label;
  DspProfile value;
};
const std::array<BackendEntry, 4>& backend_entries() {
  static const std::array<BackendEntry, 4> entries{{
      {"Full (f64) - Best Quality", DspProfile::full()},
      {"Lite F32 - Low Power", DspProfile::lite_f32(63)},
      {"Lite Q15 - Embedded/Fixed", DspProfile::lite_q15(63)},
      {"Lite uSDX - SSB Learning Example", DspProfile::lite_usdx()},
  }};
  return entries;
}
// Goes by the base alternative alone, so the tap count plays no part in the closed text, and
// whatever is none of the three Lite kinds reads as full.
std::string_view backend_closed_text(const DspProfile& p) {
  if (std::holds_alternative<types::dsp_profile::LiteF32>(p.base())) return "Lite F32";
  if (std::holds_alternative<types::dsp_profile::LiteQ15>(p.base())) return "Lite Q15";
  if (std::holds_alternative<types::dsp_profile::LiteUsdx>(p.base())) return "Lite uSDX";
  return "Full (f64)";
}

constexpr std::array<FilterSize, 5> kFilterSizes{FilterSize::S1024, FilterSize::S2048, FilterSize::S4096,
                                                 FilterSize::S8192, FilterSize::S16384};
// Prints the enumerator's own number, so the values of FilterSize have to be the sizes to show.
std::string size_text(FilterSize s) { return fmt::format("{}", static_cast<unsigned>(s)); }

// Offered by dsp_pipeline_section while v.radio_sample_rates is empty.
constexpr std::uint32_t kDefaultRates[] = {48000, 96000, 192000, 384000};

bool edge_drag(std::string_view id, std::int32_t& edge) {
  // No limits at this point: edge_pair passes the value on to set_filter_edge, which decides what
  // is stored.
  int v = edge;
  ImGui::SetNextItemWidth(100.0f);
  const bool changed = drag_int(id, v, 10.0f, INT_MIN, INT_MAX, "%d Hz");
  if (changed) edge = v;
  return changed;
}

// "Low Cut:" and "High Cut:" on copies of one passband, kept in order when stored; true when
// the stored pair changed.
bool edge_pair(std::string_view low_id, std::string_view high_id, std::int32_t& low, std::int32_t& high,
               bool connected) {
  using side_panel::FilterEdge;
  // The fields edit copies, so the stored low and high stay as they are until both fields have
  // been drawn.
  std::int32_t typed_low = low, typed_high = high;
  label("Low Cut:");
  const bool low_typed = copy_control(typed_low, connected, [&](std::int32_t& e) { return edge_drag(low_id, e); });
  ImGui::SameLine();
  label("High Cut:");
  const bool high_typed = copy_control(typed_high, connected, [&](std::int32_t& e) { return edge_drag(high_id, e); });
  bool changed = false;
  // Low goes first: if both were edited in one frame, high is set against the low just stored. The
  // result comes from set_filter_edge, so an entry that leaves the pair as it was sends no
  // command.
  if (low_typed) changed |= side_panel::set_filter_edge(low, high, FilterEdge::Low, typed_low);
  if (high_typed) changed |= side_panel::set_filter_edge(low, high, FilterEdge::High, typed_high);
  return changed;
}

}  // namespace

// ---- Audio Devices, DSP Pipeline, Filter Settings ----

void audio_devices_section(const SettingsFrame& f) {
  SettingsForm& form = f.form;
  // The device commands go out connected or not: the audio engine opens the device itself.
  if (!form.audio_outputs.empty() && always_control(form.audio_output_device, [&](auto& chosen) {
        // device_row returns nothing, so a copy taken before it shows whether the choice changed.
        // The test for an empty list stands first in the condition, so with no outputs the row is
        // not drawn at all.
        const auto before = chosen;
        device_row("Output:", "##settings_audio_output", form.audio_outputs, chosen);
        return chosen != before;
      }))
    f.sink.route_radio_command(cmd::SetAudioOutputDevice{form.audio_output_device});
  if (!form.audio_inputs.empty() && always_control(form.audio_input_device, [&](auto& chosen) {
        const auto before = chosen;
        device_row("Input:", "##settings_audio_input", form.audio_inputs, chosen);
        return chosen != before;
      }))
    f.sink.route_radio_command(cmd::SetAudioInputDevice{form.audio_input_device});
}

void dsp_pipeline_section(const SettingsFrame& f) {
  viewmodel::ViewState& v = f.view;
  const bool connected = f.radio.connected;
  label("Backend Profile:");
  if (changed_control(v.dsp_profile, connected, [&](DspProfile& p) {
        if (!begin_combo("##settings_dsp_backend", backend_closed_text(p))) return;
        for (const BackendEntry& e : backend_entries())
          if (selectable(e.label, p == e.value)) p = e.value;
        end_combo();
      }))
    f.sink.route_radio_command(cmd::SetDspProfile{v.dsp_profile});

  // An empty list falls back to the four default rates, so rates has at least one entry and fixed
  // means exactly one: {192000} greys the combo, {48000, 96000} offers a choice.
  const std::vector<std::uint32_t> rates = v.radio_sample_rates.empty()
                                               ? std::vector<std::uint32_t>(std::begin(kDefaultRates), std::end(kDefaultRates))
                                               : v.radio_sample_rates;
  const bool fixed = rates.size() < 2;
  label("RX Bandwidth:");
  {
    DisabledScope grey(fixed);
    if (always_control(v.sample_rate, [&](std::uint32_t& rate) {
          const std::uint32_t before = rate;
          // A radio of one rate streams at that rate, whatever the window last chose elsewhere.
          const std::uint32_t shown = fixed && !rates.empty() ? rates.front() : rate;
          if (begin_combo("##settings_sample_rate", rate_text(shown))) {
            for (std::uint32_t r : rates)
              if (selectable(rate_text(r), r == rate)) rate = r;
            end_combo();
          }
          // With a single rate no change is reported, so no SetSampleRate goes out.
          return rate != before && !fixed;
        }))
      f.sink.route_radio_command(cmd::SetSampleRate{v.sample_rate});
  }
  note(f.fonts,
       fixed ? "This radio runs at one fixed rate, so the panadapter span is fixed too."
             : "Sets the I/Q rate the radio streams, and so the panadapter span. Audio is unaffected — the channel "
               "is down-converted back to 48 kHz. Higher rates cost proportionally more network bandwidth and CPU.",
       true);
}

void filter_section(const SettingsFrame& f) {
  viewmodel::ViewState& v = f.view;
  const bool connected = f.radio.connected;
  // The FFT sizes can be changed under the Full profile only; under the others both combos are
  // still drawn with their stored values, but greyed.
  const bool full = std::holds_alternative<types::dsp_profile::Full>(v.dsp_profile.base());

  text("Receive (RX) Filter");
  // edge_pair has already stored the edges when it returns true, so the command carries the whole
  // pair even when one edge was edited.
  if (edge_pair("##rx_low", "##rx_high", v.filter_low, v.filter_high, connected))
    f.sink.route_radio_command(cmd::SetRxFilterCustom{0, v.filter_low, v.filter_high});
  {
    DisabledScope grey(!full);
    label("FFT Size:");
    if (changed_control(v.rx_filter_size, connected,
                        [](FilterSize& s) { choice_combo("##settings_rx_filt_size", s, kFilterSizes, size_text); }))
      f.sink.route_radio_command(cmd::SetRxFilterSize{v.rx_filter_size});
  }
  space(4.0f);
  text("Transmit (TX) Filter");
  if (edge_pair("##tx_low", "##tx_high", v.tx_filter_low, v.tx_filter_high, connected))
    f.sink.route_radio_command(cmd::SetTxFilter{v.tx_filter_low, v.tx_filter_high});
  {
    DisabledScope grey(!full);
    label("FFT Size:");
    if (changed_control(v.tx_filter_size, connected,
                        [](FilterSize& s) { choice_combo("##settings_tx_filt_size", s, kFilterSizes, size_text); }))
      f.sink.route_radio_command(cmd::SetTxFilterSize{v.tx_filter_size});
  }
}

// ---- TX Options ----

// These sliders span what is worth setting by hand; their commands take the wider ranges stored
// settings and rigctl clients may carry (tune power 0..100, SWR 1.5..99, dwell 10..5000 ms).
constexpr int kTunePowerSliderMin = 1;  // a 0 % carrier keys the transmitter with nothing to tune on
constexpr double kSwrThresholdSliderMax = 10.0;
constexpr int kSwrDwellSliderMaxMs = 2000;

void tx_options_section(const SettingsFrame& f) {
  viewmodel::ViewState& v = f.view;
  const bool connected = f.radio.connected;
  label("Tune Power:");
  if (direct_control(v.tune_power, connected, [](std::uint8_t& p) {
        // The slider works on an int copy that is written back only on a change, so a stored 0,
        // below the slider's minimum of 1, stays until the slider reports a move.
        int value = p;
        const bool changed = slider_int("##tune_power", value, kTunePowerSliderMin, cmd::SetTunePower::kMax, "%d%%");
        if (changed) p = static_cast<std::uint8_t>(value);
        return changed;
      }))
    f.sink.route_radio_command(cmd::SetTunePower{v.tune_power});
  space(4.0f);

  // Under the uSDX profile the CESSB box is drawn disabled; the stored flag keeps its value.
  const bool usdx = std::holds_alternative<types::dsp_profile::LiteUsdx>(v.dsp_profile.base());
  if (changed_control(v.cessb_enabled, connected,
                      [&](bool& on) { checkbox("CESSB (Controlled Envelope SSB)", on, !usdx); }))
    f.sink.route_radio_command(cmd::SetCessb{v.cessb_enabled});

  space(8.0f);
  ImGui::Separator();
  space(4.0f);
  if (changed_control(v.swr_protect_enabled, connected,
                      [&](bool& on) { checkbox("SWR protection (auto TX cutoff)", on, f.radio.reverse_power); }))
    f.sink.route_radio_command(cmd::SetSwrProtectionEnabled{v.swr_protect_enabled});
  if (!f.radio.reverse_power)
    hover_text("This radio has no reverse-power measurement, so there is no SWR to protect against.", true);

  // Lasts to the end of the function: threshold, dwell and the note are greyed while protection is
  // off.
  DisabledScope grey(!v.swr_protect_enabled);
  label("Threshold (SWR):");
  if (direct_control(v.swr_protect_threshold, connected, [](double& t) {
        // Steps of 0.1 from 1.5 up.
        const double before = t;
        // Rounded to tenths before the comparison, so a small drag that lands on the same tenth
        // sends nothing: from 2.3, a slider value of 2.34 becomes 23.4, then 23, then 2.3 again,
        // while 2.37 becomes 2.4. Rounding only after a move leaves a finer stored value alone.
        if (slider_double("##swr_threshold", t, cmd::SetSwrProtectionThreshold::kMin, kSwrThresholdSliderMax, "%.1f"))
          t = std::round(t * 10.0) / 10.0;
        return t != before;
      }))
    f.sink.route_radio_command(cmd::SetSwrProtectionThreshold{v.swr_protect_threshold});
  label("Dwell:");
  if (direct_control(v.swr_protect_dwell_ms, connected, [](std::uint32_t& ms) {
        int value = static_cast<int>(ms);
        const bool changed = slider_int("##swr_dwell", value, static_cast<int>(cmd::SetSwrProtectionDwellMs::kMin),
                                        kSwrDwellSliderMaxMs, "%d ms");
        // Written back only on a change, so a stored dwell above the slider's 2000 ms, such as
        // 5000, is kept until the slider reports a move.
        if (changed) ms = static_cast<std::uint32_t>(value);
        return changed;
      }))
    f.sink.route_radio_command(cmd::SetSwrProtectionDwellMs{v.swr_protect_dwell_ms});
  note(f.fonts, "TX is dropped if SWR stays above the threshold for at least the dwell time.", true);
}

// ---- Remote proxy, rigctld, Appearance, Spectrum, Calibration ----

void remote_proxy_section(const SettingsFrame& f) {
  // Edits go straight into the form's proxy fields; no command is sent from here.
  ProxyFields& p = f.form.proxy;
  label("Proxy URL:");
  input_text("##proxy_url", p.url);
  note(f.fonts,
       "Empty = direct UDP only. Set e.g. https://proxy.local:8080 to also query a proxy at discovery time and "
       "connect via WebRTC.");
  ImGui::Separator();
  text("Server-DSP stream (only effective via proxy):");
  constexpr std::array<std::uint8_t, 5> kCodecs{0, 1, 2, 3, 4};
  // Has to come before the labels are indexed below: a stored codec of 9 becomes 4, the last
  // entry.
  if (p.codec >= kCodecs.size()) p.codec = 4;
  // The choices are long: the drop-down is as wide as the chosen one, on its own line where
  // the label's row has no room for it.
  {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float needed = ImGui::CalcTextSize(std::string(kProxyCodecLabels[p.codec]).c_str()).x +
                         ImGui::GetFrameHeight() + style.FramePadding.x * 2.0f + 2.0f;
    const float width = std::max(needed, ImGui::CalcItemWidth());
    const float label_w = ImGui::CalcTextSize("Audio codec:").x + style.ItemSpacing.x;
    // With a label of 90, a width of 300 and 380 available, the sum of 390 does not fit, so text()
    // leaves the combo to start a new line; with 400 available, label() keeps both on one row.
    if (label_w + width <= ImGui::GetContentRegionAvail().x)
      label("Audio codec:");
    else
      text("Audio codec:");
    // Set after the label, because it applies to the next item. The room is measured anew, since a
    // label on the same row has used part of it.
    ImGui::SetNextItemWidth(std::min(width, ImGui::GetContentRegionAvail().x));
  }
  choice_combo("##proxy_codec", p.codec, kCodecs, [](std::uint8_t c) { return kProxyCodecLabels[c]; });
  checkbox("Waterfall stream (0xA1 frames)", p.waterfall);
  label("Waterfall bins:");
  // A stored value outside the list still shows as the closed text, with no entry marked.
  choice_combo("##proxy_bins", p.bins, std::array<std::uint32_t, 4>{4096, 2048, 1024, 512},
               [](std::uint32_t b) { return fmt::format("{}", b); });
  label("Waterfall rate:");
  choice_combo("##proxy_rate", p.rate_hz, std::array<std::uint32_t, 3>{12, 6, 3},
               [](std::uint32_t r) { return fmt::format("{} Hz", r); });
  note(f.fonts, f.radio.via_proxy ? "Live — changes take effect immediately."
                                  : "Connect via a proxy-discovered device to apply.");
}

void rigctl_section(const SettingsFrame& f) {
  SettingsForm& form = f.form;
  checkbox("Enable rigctld server", form.rigctl_enabled);
  label("Port:");
  ImGui::SetNextItemWidth(80.0f);
  // Typing edits a draft; the port takes effect when the field is left or Enter is pressed, so
  // typing 4533 does not restart the server on 4, 45 and 453 and drop its clients each time.
  std::string draft = form.rigctl_port_draft.value_or(form.rigctl_port_text);
  input_text("##rigctl_port", draft);
  // Three states follow: leaving the field commits the draft and drops it, editing keeps it for
  // the next frame while rigctl_port_text stays unchanged, and otherwise none is held. While 4533
  // is typed into an empty field, the draft passes through 4, 45 and 453, and the port text
  // changes once.
  if (ImGui::IsItemDeactivated()) {
    form.rigctl_port_text = draft;
    form.rigctl_port_draft.reset();
  } else if (ImGui::IsItemActive()) {
    form.rigctl_port_draft = draft;
  } else {
    form.rigctl_port_draft.reset();  // left without ImGui saying so (the window closed)
  }
  const theme::Color c = theme::theme_palette().alert_red;
  // Colour bytes are scaled to the 0 to 1 range ImVec4 colours use: 255 becomes 1.0 and 51 becomes
  // 0.2.
  const ImVec4 red{c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
  // Checks the draft rather than the committed port, so the message follows the typing.
  if (const std::optional<std::string> problem = rigctl_port_problem(draft)) {
    ImGui::PushStyleColor(ImGuiCol_Text, red);
    text(*problem);
    ImGui::PopStyleColor();
  }
  if (form.rigctl_enabled && !form.rigctl_status.empty()) {
    if (!form.rigctl_listening) ImGui::PushStyleColor(ImGuiCol_Text, red);
    text(form.rigctl_status);
    if (!form.rigctl_listening) ImGui::PopStyleColor();
  }
}

void appearance_section(const SettingsFrame& f) {
  label("Theme:");
  theme::theme_selector(f.view.ui_theme);
  note(f.fonts, "System follows your OS light/dark setting. The waterfall colour map is set separately below.");
}

void spectrum_section(const SettingsFrame& f) {
  viewmodel::ViewState& v = f.view;
  label("Colour palette:");
  // The true stands where other sections pass connected: the palette is not tied to a radio.
  if (changed_control(v.waterfall_palette, true, [](types::WaterfallPalette& p) {
        if (!begin_combo("##spectrum_palette", types::label(p))) return;
        for (types::WaterfallPalette c : types::all_variants<types::WaterfallPalette>())
          if (selectable(types::label(c), c == p)) p = c;
        end_combo();
      }))
    f.sink.route_radio_command(cmd::SetWaterfallPalette{v.waterfall_palette});
  label("Spectrum smoothing:");
  if (always_control(v.spectrum_smoothing,
                     [](float& a) { return slider_float("##spectrum_smoothing", a, 0.05f, 0.9f, "α (higher = faster) %.2f"); }))
    f.sink.route_radio_command(cmd::SetSpectrumSmoothing{v.spectrum_smoothing});
  label("Spectrum gamma:");
  if (always_control(v.spectrum_gamma, [](float& g) { return slider_float("##spectrum_gamma", g, cmd::SetSpectrumGamma::kMin, cmd::SetSpectrumGamma::kMax, "%.2f"); }))
    f.sink.route_radio_command(cmd::SetSpectrumGamma{v.spectrum_gamma});
  label("Slow swipe gain:");
  // Logarithmic, which gives the small gains more of the slider's length. It writes the view
  // directly and no command follows.
  slider_double_log("##swipe_slow_gain", v.spectrum_swipe_slow_gain, viewmodel::kSwipeSlowGainMin,
                    viewmodel::kSwipeSlowGainMax, "%.3f");
  hover_text(
      "Spectrum drag-the-band sensitivity in Slow mode. Lower = finer pixel-precision (harder to overshoot a weak "
      "signal).");
}

void calibration_section(const SettingsFrame& f) {
  viewmodel::ViewState& v = f.view;
  const bool connected = f.radio.connected;
  text("Frequency calibration (QRG):");
  if (copy_control(v.qrg_offset_hz, connected, [](std::int32_t& hz) {
        int value = hz;
        const bool changed =
            slider_int("##qrg_offset", value, cmd::SetQrgOffset::kMin, cmd::SetQrgOffset::kMax, "Offset %d Hz");
        if (changed) hz = value;
        return changed;
      }))
    f.sink.route_radio_command(cmd::SetQrgOffset{v.qrg_offset_hz});

  space(4.0f);
  text("ADC gain calibration (S-meter & spectrum):");
  note(f.fonts, "Adjust until a known -73 dBm signal reads S9 on the S-meter.");
  if (always_control(v.adc_gain_calibration_db, [](double& db) {
        const double before = db;
        // Whole decibels: a drag from -3 to -3.4 rounds back to -3, compares equal and sends
        // nothing.
        if (slider_double("##adc_gain_cal", db, cmd::SetAdcGainCalibration::kMin, cmd::SetAdcGainCalibration::kMax,
                          "%.0f dB"))
          db = round_db(db);
        return db != before;
      }))
    f.sink.route_radio_command(cmd::SetAdcGainCalibration{v.adc_gain_calibration_db});

  // Ends the section for a radio without this gain, so a control that must show for every radio
  // belongs above this line.
  if (!v.tx_audio_gain_supported) return;
  space(4.0f);
  text("TX audio gain (drive into the rig):");
  note(f.fonts,
       "Raise until the rig reaches full output at full RF drive (e.g. an IC-7300 stuck at <1 W), or go negative to "
       "pull back an overdriven rig (e.g. a clipped QMX). While keyed, watch the MIC level bar / clip badge in the "
       "meter.");
  // Rounded and compared like the ADC gain, but given the connected flag.
  if (copy_control(v.tx_audio_gain_db, connected, [](double& db) {
        const double before = db;
        if (slider_double("##tx_audio_gain", db, cmd::SetTxAudioGain::kMin, cmd::SetTxAudioGain::kMax, "%.0f dB")) db = round_db(db);
        return db != before;
      }))
    f.sink.route_radio_command(cmd::SetTxAudioGain{v.tx_audio_gain_db});
}

}  // namespace tamrix::ui::settings_window::detail
