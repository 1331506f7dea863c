#pragma once
// The small closed enumerations every part shares. A variant's code is its position in the
// declaration order; its name is its JSON form and diagnostic text; a label, where one is
// given, is what a chooser shows and is never stored or sent.
// Light on purpose (no JSON layer, no fmt): the signal-processing code includes it everywhere.
// The JSON codec and the fmt formatters are in enums_codec.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tamrix/base/enum_spec.hpp"

namespace tamrix::types {

// The operating mode.
enum class Mode : std::uint8_t { LSB, USB, DSB, CWL, CWU, FM, AM, SAM, DIGL, DIGU, DRM, SPEC, TUNE, WFM };
// Noise-reduction engine of one receiver.
enum class NrMode : std::uint8_t { Off, Nr1, Nr2, Nr3, Nr4, Nr5, Nr6, MultibandExpander, OmLsa };
// AGC mode of one receiver.
enum class AgcMode : std::uint8_t { Fixed, Long, Slow, Medium, Fast };
// Receive-filter preset slot.
enum class FilterPreset : std::uint8_t { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, Var1, Var2 };
// Colour palette of the waterfall.
enum class WaterfallPalette : std::uint8_t { Classic, Sunrise, CoolBlue, Grayscale, Viridis, Volcano, BlueOrange };
// Window theme.
enum class UiTheme : std::uint8_t { Dark, Light, System };
// FM de-emphasis.
enum class Deemphasis : std::uint8_t { Off, Us50, Us75 };
// Transmit compressor kind.
enum class CompressorMode : std::uint8_t { Legacy, Spectral };
// Preset of the spectral compressor.
enum class SpectralPreset : std::uint8_t { Flat, MidEmphasis, BroadVoice };
// CW keyer mode.
enum class KeyerMode : std::uint8_t { Straight, IambicA, IambicB, Bug, Ultimatic, SinglePaddle };
// Modem-status line of a serial port that carries a paddle contact.
enum class KeyLine : std::uint8_t { CTS, DSR, DCD, RI };
// How a squeeze completes when the paddles are released.
enum class PaddleMemory : std::uint8_t { Latched, ReleaseSampled };
// Kind of MIDI message a binding listens to.
enum class MidiMessageKind : std::uint8_t { NoteOn, ControlChange };
// One edge of a paddle contact.
enum class PaddleEvent : std::uint8_t { DitDown, DitUp, DashDown, DashUp };
// VFO selector.
enum class Vfo : std::uint8_t { A, B };
// Where a radio's receive audio comes from.
enum class RxAudioSource : std::uint8_t { Radio, IqDsp };
// Length of a filter in taps; the held value is the length itself.
enum class FilterSize : std::uint16_t { S1024 = 1024, S2048 = 2048, S4096 = 4096, S8192 = 8192, S16384 = 16384 };

const json::EnumSpec& json_enum_spec(Mode);
const json::EnumSpec& json_enum_spec(NrMode);
const json::EnumSpec& json_enum_spec(AgcMode);
const json::EnumSpec& json_enum_spec(FilterPreset);
const json::EnumSpec& json_enum_spec(WaterfallPalette);
const json::EnumSpec& json_enum_spec(UiTheme);
const json::EnumSpec& json_enum_spec(Deemphasis);
const json::EnumSpec& json_enum_spec(CompressorMode);
const json::EnumSpec& json_enum_spec(SpectralPreset);
const json::EnumSpec& json_enum_spec(KeyerMode);
const json::EnumSpec& json_enum_spec(KeyLine);
const json::EnumSpec& json_enum_spec(PaddleMemory);
const json::EnumSpec& json_enum_spec(MidiMessageKind);
const json::EnumSpec& json_enum_spec(PaddleEvent);
const json::EnumSpec& json_enum_spec(Vfo);
const json::EnumSpec& json_enum_spec(RxAudioSource);
const json::EnumSpec& json_enum_spec(FilterSize);

// Code: the position in the declaration order.
template <json::Enumeration E>
std::uint8_t code(E e) {
  return static_cast<std::uint8_t>(json::enum_index(json_enum_spec(e), static_cast<std::uint64_t>(e)).value_or(0));
}
// The variant of a code; none for a code outside the table.
template <json::Enumeration E>
std::optional<E> from_code(std::uint64_t c) {
  const json::EnumSpec& s = json_enum_spec(E{});
  if (c >= s.names.size()) return std::nullopt;
  return static_cast<E>(s.values.empty() ? c : s.values[c]);
}
template <json::Enumeration E>
std::string_view name(E e) {
  return json::name_of(e);
}
// Exact, case-sensitive match.
template <json::Enumeration E>
std::optional<E> from_name(std::string_view n) {
  return json::enum_from_name<E>(n);
}
// Number of variants.
template <json::Enumeration E>
std::size_t variant_count() {
  return json_enum_spec(E{}).names.size();
}
// Every variant in declaration order.
template <json::Enumeration E>
auto all_variants() {
  std::array<E, 32> buf{};
  const std::size_t n = variant_count<E>();
  for (std::size_t i = 0; i < n; ++i) buf[i] = *from_code<E>(i);
  struct Range {
    std::array<E, 32> items;
    std::size_t n;
    const E* begin() const { return items.data(); }
    const E* end() const { return items.data() + n; }
    std::size_t size() const { return n; }
  };
  return Range{buf, n};
}

// Chooser label: the label where one is given, else the name.
template <json::Enumeration E>
std::string_view label(E e) {
  return name(e);
}

// The keyer settings chooser's order of the modes.
inline constexpr KeyerMode kKeyerModeChooserOrder[] = {KeyerMode::IambicA, KeyerMode::IambicB, KeyerMode::Straight,
                                                      KeyerMode::Bug,     KeyerMode::Ultimatic, KeyerMode::SinglePaddle};

std::string_view label(NrMode e);
std::string_view label(WaterfallPalette e);
std::string_view label(CompressorMode e);
std::string_view label(SpectralPreset e);
std::string_view label(KeyerMode e);
std::string_view label(PaddleMemory e);

// Display text: the name, except for the two enumerations that always display their label.
template <json::Enumeration E>
std::string_view display_text(E e) {
  return name(e);
}
std::string_view display_text(CompressorMode e);
std::string_view display_text(SpectralPreset e);

// The filter length as a number.
constexpr std::uint32_t length(FilterSize s) { return static_cast<std::uint32_t>(s); }

}  // namespace tamrix::types
