#pragma once
// Settings of the transmit chain's spectral compressor: up to eight anchors plus gains.
#include <array>
#include <cstdint>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::types {

struct SpectralAnchor {
  float frequency_hz = 0.0f;  // audio frequency, Hz
  float comp_gain_db = 0.0f;  // compression gain, dB
  float eq_gain_db = 0.0f;    // equaliser gain, dB

  static const json::RecordSpec& json_record();
  friend bool operator==(const SpectralAnchor&, const SpectralAnchor&) = default;
};

struct SpectralCompressorSettings {
  static constexpr std::size_t kMaxAnchors = 8;

  // Slots beyond anchor_count are carried and stored but not used.
  std::array<SpectralAnchor, kMaxAnchors> anchors{SpectralAnchor{1500.0f, 0.0f, 0.0f}};
  // Kept as read (up to 255): consumers take at most kMaxAnchors.
  std::uint8_t anchor_count = 1;
  float pre_gain_db = 0.0f;
  float post_gain_db = 0.0f;
  bool eq_enabled = false;
  SpectralPreset preset = SpectralPreset::Flat;

  // The anchors a consumer uses: the first min(anchor_count, 8).
  std::size_t used_anchor_count() const noexcept {
    return anchor_count < kMaxAnchors ? anchor_count : kMaxAnchors;
  }

  static SpectralCompressorSettings default_settings() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const SpectralCompressorSettings&, const SpectralCompressorSettings&) = default;
};

struct SpectralPresetAnchors {
  std::array<SpectralAnchor, SpectralCompressorSettings::kMaxAnchors> anchors;
  std::uint8_t anchor_count;
};
// The anchors of a preset, zero slots after its last anchor.
SpectralPresetAnchors spectral_preset_anchors(SpectralPreset preset);

// Loads the preset's anchors unless it is already the current preset; gains and the
// equaliser switch stay.
void apply_spectral_preset(SpectralCompressorSettings& settings, SpectralPreset preset);

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::SpectralAnchor);
TAMRIX_DEBUG_FORMATTER(tamrix::types::SpectralCompressorSettings);
