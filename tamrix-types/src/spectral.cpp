/*
 * Holds the JSON layout of the spectral compressor settings and the built-in anchor presets. A
 * preset is first built as a separate set of anchors and then copied into the settings, leaving
 * the gains and the equaliser switch alone.
 */
#include "tamrix/types/spectral.hpp"

namespace tamrix::types {

const json::RecordSpec& SpectralAnchor::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&SpectralAnchor::frequency_hz>("frequency_hz"),
      json::field<&SpectralAnchor::comp_gain_db>("comp_gain_db"),
      json::field<&SpectralAnchor::eq_gain_db>("eq_gain_db"),
  };
  static const json::RecordSpec spec{"SpectralAnchor", "struct SpectralAnchor", fields};
  return spec;
}

const json::RecordSpec& SpectralCompressorSettings::json_record() {
  using S = SpectralCompressorSettings;
  static const json::FieldSpec fields[] = {
      json::field<&S::anchors>("anchors"),           json::field<&S::anchor_count>("anchor_count"),
      json::field<&S::pre_gain_db>("pre_gain_db"),   json::field<&S::post_gain_db>("post_gain_db"),
      json::field<&S::eq_enabled>("eq_enabled"),     json::field<&S::preset>("preset"),
  };
  // The defaults come from default_settings rather than from an empty object.
  static const json::RecordSpec spec{"SpectralCompressorSettings", "struct SpectralCompressorSettings", fields,
                                     &json::defaults_of<S, &S::default_settings>};
  return spec;
}

// Anchors are given as frequency, compressor gain and equaliser gain, in rising frequency. Only
// the first anchor_count entries count, so the two must be changed together.
SpectralPresetAnchors spectral_preset_anchors(SpectralPreset preset) {
  SpectralPresetAnchors p{};
  switch (preset) {
    case SpectralPreset::Flat:
      p.anchors[0] = {1500, 0, 0};
      p.anchor_count = 1;
      break;
    case SpectralPreset::MidEmphasis:
      // The compressor gain peaks at 9 dB at 1500 Hz and returns to 0 at both ends.
      p.anchors[0] = {280, 0, 0};
      p.anchors[1] = {900, 4, 0};
      p.anchors[2] = {1500, 9, 0};
      p.anchors[3] = {2200, 4, 0};
      p.anchors[4] = {2800, 0, 0};
      p.anchor_count = 5;
      break;
    case SpectralPreset::BroadVoice:
      // Compression is nearly even here, while the equaliser tilts from -2 dB at 280 Hz to 3 dB at
      // 2400 Hz.
      p.anchors[0] = {280, 6, -2};
      p.anchors[1] = {1200, 6, 0};
      p.anchors[2] = {2400, 6, 3};
      p.anchors[3] = {2800, 3, 2};
      p.anchor_count = 4;
      break;
  }
  return p;
}

void apply_spectral_preset(SpectralCompressorSettings& settings, SpectralPreset preset) {
  // Choosing the preset already in force changes nothing, so anchors edited since then are kept.
  if (settings.preset == preset) return;
  SpectralPresetAnchors p = spectral_preset_anchors(preset);
  settings.anchors = p.anchors;
  settings.anchor_count = p.anchor_count;
  settings.preset = preset;
}

}  // namespace tamrix::types
