#pragma once
// The choice of processing back end; two of its variants carry a filter tap count.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tamrix/base/json_record.hpp"

namespace tamrix::types {

namespace dsp_profile {
struct Full {
  static constexpr std::string_view kName = "Full";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const Full&, const Full&) = default;
};
struct LiteF32 {
  static constexpr std::string_view kName = "LiteF32";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t filter_taps = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const LiteF32&, const LiteF32&) = default;
};
struct LiteQ15 {
  static constexpr std::string_view kName = "LiteQ15";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t filter_taps = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const LiteQ15&, const LiteQ15&) = default;
};
struct LiteUsdx {
  static constexpr std::string_view kName = "LiteUsdx";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const LiteUsdx&, const LiteUsdx&) = default;
};
}  // namespace dsp_profile

// JSON: "Full", "LiteUsdx", {"LiteF32": {"filter_taps": n}}, {"LiteQ15": {"filter_taps": n}}.
// The tap count is kept as read; the processors check it where they build their filters.
struct DspProfile : json::TaggedVariant<dsp_profile::Full, dsp_profile::LiteF32, dsp_profile::LiteQ15,
                                        dsp_profile::LiteUsdx> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view kTypeName = "DspProfile";

  DspProfile() : TaggedVariant(dsp_profile::Full{}) {}
  static DspProfile full() { return dsp_profile::Full{}; }
  static DspProfile lite_f32(std::uint64_t taps) { return dsp_profile::LiteF32{taps}; }
  static DspProfile lite_q15(std::uint64_t taps) { return dsp_profile::LiteQ15{taps}; }
  static DspProfile lite_usdx() { return dsp_profile::LiteUsdx{}; }

  // Tap count of LiteF32 and LiteQ15; none for the others.
  std::optional<std::uint64_t> filter_taps() const;
  // Label of the processing chooser.
  std::string_view label() const;

  friend bool operator==(const DspProfile& a, const DspProfile& b) { return a.base() == b.base(); }
};

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::DspProfile);
