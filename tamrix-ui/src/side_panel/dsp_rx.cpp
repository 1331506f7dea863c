/*
 * Draws the receiver's DSP controls in two columns, noise reduction with filters and AGC, plus the
 * RF gain and squelch rows. The controls are built each frame from the view state; an edit is
 * stored there and, for the settings that have a command here, sent to the sink. Earlier controls
 * decide what later ones show in the same frame, so the drawing order matters. The DSP profile and
 * the current modes grey out or hide what does not apply. The functions at the top hold the
 * arithmetic and the AGC mode change and draw nothing.
 */
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
using types::AgcMode;
using types::Deemphasis;
using types::Mode;
using types::NrMode;
namespace cmd = types::cmd;

// Spreads 0..100 % evenly over the range: 50 % of -10..50 dB is 0.5 * 60 - 10 = 20 dB. The int8
// bounds are subtracted as int, so a wide range does not overflow.
double rf_gain_db_of_pct(std::uint8_t pct, std::int8_t min_db, std::int8_t max_db) noexcept {
  return pct / 100.0 * (max_db - min_db) + min_db;
}

std::uint8_t rf_gain_pct_of_db(double db, std::int8_t min_db, std::int8_t max_db) noexcept {
  // An empty range would divide by zero, a reversed one would turn the scale round, and NaN has no
  // defined conversion to an integer, so all of these give 0.
  if (!(min_db < max_db) || std::isnan(db)) return 0;
  const double pct = std::round((db - min_db) / (max_db - min_db) * 100.0);
  // Clamped while still a double, because converting a value far outside the uint8 range is
  // undefined. With -10..50 dB, 20 dB gives 50, and 80 dB gives 150, which is held at 100.
  return static_cast<std::uint8_t>(std::clamp(pct, 0.0, 100.0));
}

std::uint8_t pct_of_slider(float value) noexcept {
  // The clamp would let NaN through to the integer conversion, so it is caught first. Other values
  // round to the nearest percent: 49.6 becomes 50.
  if (std::isnan(value)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 100.0f));
}

double fixed_gain_seed(double agc_gain_db) noexcept {
  if (std::isnan(agc_gain_db)) return 0.0;
  // Rounds to half a decibel by rounding the doubled value: 12.3 becomes 24.6, then 25, then 12.5.
  // The clamp keeps the result within the command's own limits.
  return std::clamp(std::round(agc_gain_db * 2.0) / 2.0, cmd::SetAgcFixedGain::kMin, cmd::SetAgcFixedGain::kMax);
}

void apply_agc_mode_change(ViewState& v, AgcMode before, double agc_gain_db, CommandSink& sink, bool connected) {
  // The caller has already stored the new mode in `v`, so it is only compared with `before` here.
  // Without a radio that mode stays in the view state, no command goes out and the fixed gain is
  // not touched.
  if (v.agc_mode == before || !connected) return;
  // Only a change into Fixed takes over the AGC gain passed in, so the fixed gain starts from
  // there and not from an older setting. Going from Slow to Fixed at 12.3 dB sends the mode first
  // and then a gain of 12.5, if the command's range allows it.
  const bool seed = before != AgcMode::Fixed && v.agc_mode == AgcMode::Fixed;
  if (seed) v.agc_fixed_gain_db = fixed_gain_seed(agc_gain_db);
  sink.route_radio_command(cmd::SetAgc{0, v.agc_mode});
  if (seed) sink.route_radio_command(cmd::SetAgcFixedGain{0, v.agc_fixed_gain_db});
}

namespace {

bool full_profile(const ViewState& v) { return std::holds_alternative<types::dsp_profile::Full>(v.dsp_profile.base()); }
bool lite_q15(const ViewState& v) { return std::holds_alternative<types::dsp_profile::LiteQ15>(v.dsp_profile.base()); }

struct NrChoice {
  std::string_view label;
  NrMode mode;
};
// The order here is the order on screen. Each entry carries its own mode, so the enum's codes play
// no part.
constexpr NrChoice kNrChoices[] = {{"Off", NrMode::Off},
                                   {"NR1", NrMode::Nr1},
                                   {"RNN Orig", NrMode::Nr2},
                                   {"RNN Ham", NrMode::Nr3},
                                   {"SSB RNN", NrMode::Nr6},
                                   {"Multiband", NrMode::MultibandExpander},
                                   {"OM-LSA", NrMode::OmLsa}};

// Multiband is in both this list and the next, so it has both sliders live; Off is in neither and
// greys out both.
bool reduction_applies(NrMode m) { return m == NrMode::Nr1 || m == NrMode::MultibandExpander; }
bool strength_applies(NrMode m) {
  return m == NrMode::Nr2 || m == NrMode::Nr3 || m == NrMode::Nr6 || m == NrMode::MultibandExpander ||
         m == NrMode::OmLsa;
}


// A selectable that goes to the next line rather than being cut when the row is full.
bool wrapping_selectable(std::string_view label, bool selected, bool first) {
  // Measures only the visible text: the last argument leaves out whatever follows `##`.
  const float w = ImGui::CalcTextSize(label.data(), label.data() + label.size(), true).x;
  // ImGui starts each item on a new line by itself, so `SameLine` is called only when the label
  // still fits to the right of the previous item. With `first` set, the item stays on its new
  // line.
  if (!first && ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w <= wrap_right()) ImGui::SameLine();
  return selectable(label, selected, true, {w, 0});
}

// A receiver-0 checkbox whose command goes out only while connected.
template <typename Command>
void rx_toggle(SettingsPanelContext& ctx, std::string_view label, bool& value) {
  if (direct_control(value, ctx.connected, [&](bool& on) { return checkbox(label, on); }))
    ctx.sink.route_radio_command(Command{0, value});
}

// The reduction slider spans the factors worth setting by hand; the command keeps its 0..20
// for what stored settings and peers may carry.
constexpr float kNrReductionMin = 0.5f;
constexpr float kNrReductionMax = 5.0f;

// An NR row: its command names the setting, carries the value and holds the range unless the
// row narrows it; `step` > 0 snaps the slider.
template <typename Command, typename Field>
void nr_row(SettingsPanelContext& ctx, std::string_view label, std::string_view id, const char* format, Field field,
            float step = 0.0f, float min = static_cast<float>(Command::kMin),
            float max = static_cast<float>(Command::kMax)) {
  Row row;
  row.next();
  text(label);
  row.next();
  // The slider works on a float copy whatever type the field has, and the view state changes only
  // when the edit is accepted.
  float value = static_cast<float>(ctx.view.*field);
  if (!direct_control(value, ctx.connected, [&](float& x) {
        return step > 0.0f ? slider_float_step(id, x, min, max, step, format) : slider_float(id, x, min, max, format);
      }))
    return;
  ctx.view.*field = value;
  // Sends the field after the store, so the command carries the same value as the view state,
  // conversion to the field's type included.
  ctx.sink.route_radio_command(Command{0, ctx.view.*field});
}

void nr_block(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  // Covers the whole block. ImGui's disabled scopes nest, so the inner ones below can disable more
  // but cannot bring a row back when the profile is not Full.
  EnabledScope profile(full_profile(v));
  text("NR:");
  if (changed_control(v.nr_mode, ctx.connected, [](NrMode& mode) {
        for (const NrChoice& c : kNrChoices) {
          // `first` is false even for Off, which therefore follows the "NR:" text on the same line
          // when it fits.
          if (wrapping_selectable(c.label, mode == c.mode, false)) mode = c.mode;
          // The tip belongs to the item drawn last, so it has to come straight after its own
          // entry.
          if (c.mode == NrMode::OmLsa)
            hover_text(
                "Classical suppressor (MCRA + log-MMSE). Far less musical noise than NR1, works at any sample rate, "
                "and unlike the neural modes is not speech-trained \u2014 so it suits CW and data as well as voice.");
        }
      }))
    ctx.sink.route_radio_command(cmd::SetNrMode{0, v.nr_mode});

  {
    // Reads the mode after the choice above, so a new mode greys or frees the slider in the same
    // frame. The braces end the scope before the next row, which has a different condition.
    EnabledScope on(reduction_applies(v.nr_mode));
    nr_row<cmd::SetNrReduction>(ctx, "Reduction:", "##side_nr_reduction", "%.2f", &ViewState::nr_reduction, 0.0f,
                                kNrReductionMin, kNrReductionMax);
  }
  {
    EnabledScope on(strength_applies(v.nr_mode));
    nr_row<cmd::SetNrStrength>(ctx, "Strength:", "##side_nr_strength", "%.2f", &ViewState::nr_strength, 0.05f);
  }
  // The settings below are hidden, not greyed, in the other modes.
  if (v.nr_mode != NrMode::MultibandExpander) return;
  nr_row<cmd::SetNrReleaseMs>(ctx, "Release:", "##side_nr_release", "%.0f ms", &ViewState::nr_release_ms);
  nr_row<cmd::SetNrThresholdDb>(ctx, "Threshold \u0394:", "##side_nr_threshold", "%.1f dB",
                                &ViewState::nr_threshold_db);
  nr_row<cmd::SetNrKneeDb>(ctx, "Knee:", "##side_nr_knee", "%.1f dB", &ViewState::nr_knee_db);
}

void nb_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  rx_toggle<cmd::SetNbEnabled>(ctx, "NB##side_nb", v.nb_enabled);
  row.next();
  // Opened after the checkbox, which has to stay usable to switch the setting back on.
  EnabledScope on(v.nb_enabled);
  float threshold = static_cast<float>(v.nb_threshold);
  if (direct_control(threshold, ctx.connected, [](float& t) {
        return slider_float("Thr##side_nb_threshold", t, static_cast<float>(cmd::SetNbThreshold::kMin),
                            static_cast<float>(cmd::SetNbThreshold::kMax), "%.2f");
      })) {
    v.nb_threshold = threshold;
    ctx.sink.route_radio_command(cmd::SetNbThreshold{0, v.nb_threshold});
  }
}

void notch_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  {
    // This scope ends before the out-of-phase box, which does not depend on the profile.
    EnabledScope profile(full_profile(v));
    rx_toggle<cmd::SetAnfEnabled>(ctx, "ANF##side_anf", v.anf_enabled);
  }
  row.next();
  row_separator();
  row.next();
  // The host carries the change to the radio.
  checkbox("OoP##side_oop", v.out_of_phase);
  hover_text("Out-of-phase audio (right channel inverted) for headphones");
}

void superhet_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  EnabledScope profile(full_profile(v));
  Row row;
  row.next();
  rx_toggle<cmd::SetSuperhetEnabled>(ctx, "Superhet##side_superhet", v.superhet_enabled);
  // The strength slider is hidden while the setting is off. The disabled scope still ends
  // properly, since its destructor runs on this way out too.
  if (!v.superhet_enabled) return;
  row.next();
  float strength = v.superhet_strength;
  if (direct_control(strength, ctx.connected, [](float& s) {
        return slider_float_step("Strength##side_superhet_strength", s, cmd::SetSuperhetStrength::kMin,
                                 cmd::SetSuperhetStrength::kMax, 0.05f, "");
      })) {
    v.superhet_strength = strength;
    ctx.sink.route_radio_command(cmd::SetSuperhetStrength{0, v.superhet_strength});
  }
}

// The position is the AgcMode code: `agc_mode_row` indexes with the code and casts the position
// back, so the labels have to keep the enum's order.
constexpr std::string_view kAgcLabels[] = {"Fixed", "Long", "Slow", "Medium", "Fast"};

void agc_mode_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  // Taken before the list is drawn, because a click in it overwrites `v.agc_mode` at once.
  const AgcMode before = v.agc_mode;
  Row row;
  row.next();
  text("Mode:");
  row.next();
  item_width(110);
  if (begin_combo("##agc_mode", kAgcLabels[types::code(v.agc_mode)])) {
    for (std::uint8_t i = 0; i < std::size(kAgcLabels); ++i)
      if (selectable(kAgcLabels[i], types::code(v.agc_mode) == i)) v.agc_mode = static_cast<AgcMode>(i);
    end_combo();
  }
  apply_agc_mode_change(v, before, ctx.agc_gain_db, ctx.sink, ctx.connected);
}

// Whether `draw` moved `value` by more than `step`: a drag sends once it has gone that far.
template <typename T, typename Draw>
bool moved_beyond(T& value, double step, Draw&& draw) {
  // Taken before `draw` runs, since `draw` edits `value` through its own capture. The test is
  // strict: a move of exactly `step` gives false.
  const T before = value;
  draw();
  return std::abs(value - before) > step;
}

// A slider (value hidden) and a number field over one direct value.
bool slider_and_field(std::string_view id, float& value, float min, float max, float speed, const char* format,
                      bool log = false, bool show_slider_value = false) {
  bool changed = false;
  // The suffixes give the slider and the field separate ImGui ids although both come from one
  // `id`.
  const std::string sid = std::string("##") + std::string(id) + "_slider";
  item_width(110);
  // Both controls have to be drawn every frame, so the results are gathered with `|=`, which does
  // not skip the second one as `||` would. The field starts from what the slider left in `value`.
  changed |= log ? slider_float_log(sid, value, min, max, show_slider_value ? format : "")
                 : slider_float(sid, value, min, max, show_slider_value ? format : "");
  ImGui::SameLine();
  item_width(90);
  changed |= drag_float(std::string("##") + std::string(id) + "_field", value, speed, min, max, format);
  return changed;
}

void deemphasis_row(ViewState& v) {
  const bool wfm = v.mode == Mode::WFM;
  // The fixed-point receiver has no de-emphasis filter.
  EnabledScope on((v.mode == Mode::FM || wfm) && !lite_q15(v));
  // WFM and FM keep separate choices, and this reference picks the one the row shows and edits. In
  // other modes it is the FM choice, greyed out.
  Deemphasis& target = wfm ? v.wfm_deemphasis : v.fm_deemphasis;
  // Makes the row a single item, so the tip below answers to all of it and not just to the last
  // choice.
  ImGui::BeginGroup();
  Row row;
  row.next();
  text("De-emphasis:");
  constexpr std::pair<std::string_view, Deemphasis> kChoices[] = {
      {"Off##side_deemph", Deemphasis::Off}, {"50 \u00b5s", Deemphasis::Us50}, {"75 \u00b5s", Deemphasis::Us75}};
  for (const auto& [label, value] : kChoices) {
    row.next();
    // Sized to the visible label, so the choices can stand side by side.
    const float w = ImGui::CalcTextSize(std::string(label).c_str(), nullptr, true).x;
    if (selectable(label, target == value, true, {w, 0})) target = value;
  }
  ImGui::EndGroup();
  hover_text(wfm ? "Broadcast FM is always transmitted pre-emphasised: 50 \u00b5s in ITU Region 1, 75 \u00b5s in the "
                   "Americas. \"Off\" is only useful for measurement."
                 : "Amateur narrowband FM is usually pre-emphasised, but data modes over FM want the flat path.",
             true);
}

void agc_column(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  strong_label(ctx, "AGC");
  agc_mode_row(ctx);
  {
    Row row;
    row.next();
    text("Target:");
    row.next();
    if (direct_control(v.agc_target_db, ctx.connected, [](float& t) {
          return moved_beyond(t, kAgcTargetSendStep, [&] {
            slider_and_field("side_agc_target", t, cmd::SetAgcTarget::kMin, cmd::SetAgcTarget::kMax, 0.5f, "%.1f dBFS");
          });
        }))
      ctx.sink.route_radio_command(cmd::SetAgcTarget{0, v.agc_target_db});
  }
  {
    // Only the full chain's AGC looks ahead.
    EnabledScope profile(full_profile(v));
    Row row;
    row.next();
    text("Lookahead:");
    row.next();
    item_width(110);
    // Slider and field edit the view state directly, outside `direct_control`, and no command is
    // sent from here.
    slider_float("##side_lookahead_slider", v.agc_lookahead_ms, 0.0f, 50.0f, "");
    ImGui::SameLine();
    item_width(90);
    drag_float("##side_lookahead_field", v.agc_lookahead_ms, 1.0f, 0.0f, 50.0f, "%.0f ms");
    hover_text(
        "Holds the audio while the AGC looks ahead, so a strong signal keying up cannot punch through before the "
        "gain reacts. Costs exactly this much RX latency; CW modes drop it to zero automatically for full "
        "break-in.");
  }
  deemphasis_row(v);
  {
    Row row;
    row.next();
    text("Decay:");
    row.next();
    // The decay slider is logarithmic, which gives short times more of its travel; the target's
    // slider above is linear.
    if (direct_control(v.agc_decay_ms, ctx.connected, [](float& d) {
          return moved_beyond(d, kAgcDecaySendStep, [&] {
            slider_and_field("side_agc_decay", d, cmd::SetAgcDecay::kMin, cmd::SetAgcDecay::kMax, 10.0f, "%.0f ms",
                             true);
          });
        }))
      ctx.sink.route_radio_command(cmd::SetAgcDecay{0, v.agc_decay_ms});
  }
  // Tested after `agc_mode_row`, so when a connected user switches to Fixed the row appears in the
  // same frame, already holding the seeded gain.
  if (v.agc_mode == AgcMode::Fixed && !lite_q15(v)) {
    Row row;
    row.next();
    text("Fixed gain:");
    row.next();
    using Gain = cmd::SetAgcFixedGain;
    if (direct_control(v.agc_fixed_gain_db, ctx.connected, [](double& g) {
          return moved_beyond(g, kAgcFixedGainSendStep, [&] {
            item_width(110);
            slider_double("##side_fixed_gain_slider", g, Gain::kMin, Gain::kMax, "%.1f dB");
            ImGui::SameLine();
            item_width(90);
            drag_double("##side_fixed_gain_field", g, 0.5f, Gain::kMin, Gain::kMax, "%.1f dB");
          });
        }))
      ctx.sink.route_radio_command(Gain{0, v.agc_fixed_gain_db});
  }
}

}  // namespace

namespace detail {

void draw_rf_gain_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  text("RF Gain:");
  row.next();
  const std::int8_t lo = v.rf_gain_min_db, hi = v.rf_gain_max_db;
  item_width(kRowSliderWidth);
  // With a usable range the slider is in decibels, but the view state and the command keep whole
  // percent. For -12..60 dB one percent is 0.72 dB: 20 dB is stored as 44 % and comes back as
  // 19.68 dB, still shown as 20.
  if (lo < hi) {
    float db = static_cast<float>(rf_gain_db_of_pct(v.rf_gain_pct, lo, hi));
    if (direct_control(db, ctx.connected, [&](float& d) { return slider_float("##side_rf_gain", d, lo, hi, "%.0f dB"); })) {
      v.rf_gain_pct = rf_gain_pct_of_db(db, lo, hi);
      ctx.sink.route_radio_command(cmd::SetRfGain{v.rf_gain_pct});
    }
  } else {
    // Without a usable range, for example when both bounds are 0, the slider works in percent
    // directly.
    float pct = v.rf_gain_pct;
    if (direct_control(pct, ctx.connected, [](float& p) {
          return slider_float("##side_rf_gain_pct", p, cmd::SetRfGain::kMin, cmd::SetRfGain::kMax, "%.0f %%");
        })) {
      v.rf_gain_pct = pct_of_slider(pct);
      ctx.sink.route_radio_command(cmd::SetRfGain{v.rf_gain_pct});
    }
  }
}

void draw_squelch_row(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  Row row;
  row.next();
  text("Squelch:");
  row.next();
  // The drag runs on a float copy; `pct_of_slider` rounds it to the whole percent that is stored
  // and sent.
  float pct = v.squelch_pct;
  item_width(kRowSliderWidth);
  if (direct_control(pct, ctx.connected, [](float& p) {
        return slider_float("##side_squelch", p, cmd::SetSquelch::kMin, cmd::SetSquelch::kMax, "%.0f %%");
      })) {
    v.squelch_pct = pct_of_slider(pct);
    ctx.sink.route_radio_command(cmd::SetSquelch{v.squelch_pct});
  }
}

}  // namespace detail

void draw_dsp_rx_column(SettingsPanelContext& ctx, int column) {
  // Column 1 is the AGC; any other index draws the noise reduction column.
  if (column == 1) {
    agc_column(ctx);
    return;
  }
  strong_label(ctx, "Noise reduction & filters");
  nr_block(ctx);
  separator();
  nb_row(ctx);
  notch_row(ctx);
  superhet_row(ctx);
}

}  // namespace tamrix::ui::side_panel
