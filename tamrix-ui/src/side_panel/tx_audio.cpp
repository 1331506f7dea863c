/*
 * Draws the transmit audio tab: full-width rows for microphone tuning and gain, then two columns
 * for levels with compression and for voice shaping. Controls edit the view state, and a reported
 * change is sent at once as a radio command built from the new value. Helper templates take the
 * command type, so a slider can get its range from the same command it sends. Double-precision
 * values are edited through float copies and written back only on a change. The compressor, ALC,
 * EQ and leveler show their settings only while switched on.
 */
#include <imgui.h>

#include <variant>

#include "common.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/ui/tune_mic.hpp"

namespace tamrix::ui::side_panel {

using namespace detail;
using types::CompressorMode;
using types::SpectralPreset;
namespace cmd = types::cmd;

bool tune_mic_available(const tune_mic::TuneMicState* s, bool connected) noexcept {
  // The null test also covers the Tune mic button, whose click dereferences the pointer.
  if (s == nullptr || !connected) return false;
  // A failed run may be started again, so Error counts like Idle; any other state blocks the
  // button.
  return std::holds_alternative<tune_mic::Idle>(s->state) || std::holds_alternative<tune_mic::Error>(s->state);
}

std::string_view compressor_mode_label(CompressorMode m) noexcept {
  return m == CompressorMode::Spectral ? "Spectral (STFT)" : "Time-domain";
}

std::string_view spectral_preset_label(SpectralPreset p) noexcept {
  switch (p) {
    case SpectralPreset::MidEmphasis:
      return "Mid emphasis";
    case SpectralPreset::BroadVoice:
      return "Broad voice";
    case SpectralPreset::Flat:
    default:
      return "Flat";
  }
}

namespace {

// A checkbox on a live value whose command goes out only while connected.
template <typename Command>
void toggle(SettingsPanelContext& ctx, std::string_view label, bool& value) {
  // Works on the live value itself, so the command built below carries what the checkbox left in
  // it.
  if (direct_control(value, ctx.connected, [&](bool& on) { return checkbox(label, on); }))
    ctx.sink.route_radio_command(Command{value});
}

// A slider on a single-precision copy of a 64-bit value: kept, and sent, only while connected.
template <typename Command>
void copy_slider(SettingsPanelContext& ctx, std::string_view id, double& value, float min, float max,
                 const char* format) {
  // The double is left alone unless a change is reported; writing the copy back every frame would
  // round it to single precision.
  float copy = static_cast<float>(value);
  if (!direct_control(copy, ctx.connected, [&](float& c) { return slider_float(id, c, min, max, format); })) return;
  value = copy;
  ctx.sink.route_radio_command(Command{value});
}

// The same over the range the command carries.
template <typename Command>
  requires requires { Command::kMin, Command::kMax; }
// Callers name Command themselves, as no argument mentions it; a command without kMin and kMax has
// to use the form with explicit limits.
void copy_slider(SettingsPanelContext& ctx, std::string_view id, double& value, const char* format) {
  copy_slider<Command>(ctx, id, value, static_cast<float>(Command::kMin), static_cast<float>(Command::kMax), format);
}

template <typename Command>
void labelled_copy_slider(SettingsPanelContext& ctx, std::string_view label, std::string_view id, double& value,
                          const char* format) {
  // The row lives until the function returns, so label and slider share it.
  Row row;
  row.next();
  text(label);
  row.next();
  copy_slider<Command>(ctx, id, value, format);
}

// Edits the settings in place and returns nothing; the caller hands it to changed_control to learn
// whether anything changed.
void spectral_rows(types::SpectralCompressorSettings& s) {
  {
    Row row;
    row.next();
    text("    Profile:");
    row.next();
    item_width(160);
    if (begin_combo("##spectral_preset", spectral_preset_label(s.preset))) {
      // A choice goes through apply_spectral_preset with the whole settings, rather than setting
      // only the preset field.
      for (SpectralPreset p : {SpectralPreset::Flat, SpectralPreset::MidEmphasis, SpectralPreset::BroadVoice})
        if (selectable(spectral_preset_label(p), s.preset == p)) types::apply_spectral_preset(s, p);
      end_combo();
    }
    row.next();
    checkbox("EQ##side_spectral_eq", s.eq_enabled);
  }
  {
    Row row;
    row.next();
    text("Pre:");
    row.next();
    slider_float("##side_spectral_pre", s.pre_gain_db, -10.0f, 30.0f, "%.1f dB");
  }
  {
    Row row;
    row.next();
    text("Post:");
    row.next();
    slider_float("##side_spectral_post", s.post_gain_db, -20.0f, 10.0f, "%.1f dB");
  }
}

void level_and_peaks(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  strong_label(ctx, "Level & peaks");
  {
    // The uSDX transmitter has no envelope control; the settings window greys the same switch.
    EnabledScope profile(!std::holds_alternative<types::dsp_profile::LiteUsdx>(v.dsp_profile.base()));
    toggle<cmd::SetCessb>(ctx, "CESSB##side_cessb", v.cessb_enabled);
  }
  space(4);
  {
    Row row;
    row.next();
    toggle<cmd::SetAlcEnabled>(ctx, "ALC##side_alc", v.alc_enabled);
    // Read after the switch is drawn, so the slider follows the value the switch left in this
    // frame.
    if (v.alc_enabled) {
      row.next();
      text("Max:");
      row.next();
      copy_slider<cmd::SetAlcMaxLevel>(ctx, "##side_alc_max", v.alc_max_level_db, "%.1f dBFS");
    }
  }
  space(4);
  {
    Row row;
    row.next();
    toggle<cmd::SetCompressorEnabled>(ctx, "Compressor##side_compressor", v.compressor_enabled);
    row.next();
    text("Type:");
    row.next();
    item_width(120);
    if (changed_control(v.compressor_mode, ctx.connected, [](CompressorMode& mode) {
          // end_combo is due only when begin_combo opened the list, hence the early return.
          if (!begin_combo("##compressor_mode", compressor_mode_label(mode))) return;
          for (CompressorMode m : {CompressorMode::Legacy, CompressorMode::Spectral})
            if (selectable(compressor_mode_label(m), mode == m)) mode = m;
          end_combo();
        }))
      ctx.sink.route_radio_command(cmd::SetCompressorMode{v.compressor_mode});
  }
  if (!v.compressor_enabled) return;
  if (v.compressor_mode == CompressorMode::Spectral) {
    // Any edit sends the spectral settings as a whole; the threshold and ratio further down belong
    // to the time-domain type.
    if (changed_control(v.spectral_compressor, ctx.connected, spectral_rows))
      ctx.sink.route_radio_command(cmd::SetSpectralCompressorSettings{v.spectral_compressor});
    return;
  }
  labelled_copy_slider<cmd::SetCompressorThreshold>(ctx, "Thr:", "##side_comp_threshold", v.compressor_threshold_db,
                                                    "%.1f dB");
  labelled_copy_slider<cmd::SetCompressorRatio>(ctx, "Ratio:", "##side_comp_ratio", v.compressor_ratio, "%.1f:1");
}

void voice_shaping(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  strong_label(ctx, "Voice shaping");
  toggle<cmd::SetVoxEnabled>(ctx, "VOX##side_vox", v.vox_enabled);
  {
    // The VOX settings stay drawn while VOX is off and only the scope follows the switch, unlike
    // the EQ and leveler rows, which disappear.
    EnabledScope on(v.vox_enabled);
    copy_slider<cmd::SetVoxThreshold>(ctx, "Thr##side_vox_threshold", v.vox_threshold_db, "%.0f dB");
    using Hang = cmd::SetVoxHangMs;
    // Static, so the lambda can use them without a capture.
    static constexpr int kLo = static_cast<int>(Hang::kMin), kHi = static_cast<int>(Hang::kMax);
    int hang = static_cast<int>(v.vox_hang_ms);
    if (direct_control(hang, ctx.connected,
                       [](int& h) { return slider_int("Hang##side_vox_hang", h, kLo, kHi, "%d ms"); })) {
      // Clamped while still signed: a negative value cast first would become a huge unsigned one.
      v.vox_hang_ms = static_cast<std::uint32_t>(std::clamp(hang, kLo, kHi));
      ctx.sink.route_radio_command(cmd::SetVoxHangMs{v.vox_hang_ms});
    }
  }
  space(4);
  toggle<cmd::SetEqEnabled>(ctx, "EQ##side_eq", v.eq_enabled);
  if (v.eq_enabled) {
    using Gains = cmd::SetEqGains;
    // Pairs each label with a pointer to the view field it edits, so one loop draws the three
    // bands; the Low: row edits eq_low_db under the id ##side_eq_Low:.
    const std::pair<std::string_view, double ViewState::*> kBands[] = {
        {"Low:", &ViewState::eq_low_db}, {"Mid:", &ViewState::eq_mid_db}, {"High:", &ViewState::eq_high_db}};
    // One direct_control spans the three bands because a single command carries all three gains;
    // moving Mid sends Low and High again as they stand.
    const bool send = direct_control(v, ctx.connected, [&](ViewState& view) {
      bool changed = false;
      for (const auto& [label, field] : kBands) {
        Row row;
        row.next();
        text(label);
        row.next();
        float copy = static_cast<float>(view.*field);
        if (slider_float(std::string("##side_eq_") + std::string(label), copy, static_cast<float>(Gains::kMin),
                         static_cast<float>(Gains::kMax), "%.1f dB")) {
          view.*field = copy;
          // The loop goes on after a change, so the remaining bands are still drawn.
          changed = true;
        }
      }
      return changed;
    });
    if (send) ctx.sink.route_radio_command(Gains{v.eq_low_db, v.eq_mid_db, v.eq_high_db});
  }
  space(4);
  toggle<cmd::SetLevelerEnabled>(ctx, "Leveler##side_leveler", v.leveler_enabled);
  if (v.leveler_enabled) {
    labelled_copy_slider<cmd::SetLevelerTarget>(ctx, "Target:", "##side_leveler_target", v.leveler_target_db,
                                                "%.1f dB");
    labelled_copy_slider<cmd::SetLevelerMaxGain>(ctx, "Max gain:", "##side_leveler_max", v.leveler_max_gain_db,
                                                 "%.1f dB");
  }
}

}  // namespace

void draw_tx_audio_column(SettingsPanelContext& ctx, int column) {
  if (column == 0) {
    level_and_peaks(ctx);
  } else {
    voice_shaping(ctx);
  }
}

void draw_tx_audio_tab(SettingsPanelContext& ctx) {
  ViewState& v = ctx.view;
  {
    Row row;
    row.next();
    if (button("Tune mic", tune_mic_available(ctx.tune_mic, ctx.connected))) tune_mic::start_capture(*ctx.tune_mic, ctx.now);
    hover_text(
        "Record ~5 s of mic audio (without TXing) and propose optimal mic-gain / compressor / leveler settings.",
        true);
    row.next();
    weak_label("(records ~5 s without TXing, then proposes optimal settings)");
  }
  space(4);
  {
    Row row;
    row.next();
    text("Mic:");
    row.next();
    item_width(kRowSliderWidth);
    copy_slider<cmd::SetMicGain>(ctx, "##side_mic_gain", v.mic_gain_db, "%.1f dB");
    row.next();
    toggle<cmd::SetMicAutoGain>(ctx, "AUTO##side_mic_auto", v.mic_auto_gain);
  }
  space(4);
  // Radios without this gain get neither the row nor the gap after it.
  if (v.tx_audio_gain_supported) {
    Row row;
    row.next();
    text("TX audio:");
    // Follows the label and not the slider, so the tip belongs to the label's text.
    hover_text(
        "Makeup gain on the audio sent to this radio's USB-audio input. Raise it if the rig is under-driven at full "
        "RF drive (e.g. <1 W on an IC-7300); lower it (negative) if the rig is overdriven (e.g. a clipped QMX). "
        "While keyed, watch the MIC level bar and clip badge in the meter \u2014 set it so peaks sit just below full "
        "scale; the clip badge flags peaks within ~1 dB of clipping.");
    row.next();
    item_width(kRowSliderWidth);
    copy_slider<cmd::SetTxAudioGain>(ctx, "##side_tx_audio_gain", v.tx_audio_gain_db, "%.1f dB");
    space(4);
  }
}

}  // namespace tamrix::ui::side_panel
