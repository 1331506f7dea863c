/*
 * Supplies the text side of the enums: the names that go into their JSON specs and, for some, a
 * second, more readable label. Each json_enum_spec() overload pairs a type name with a table from
 * the top of the file, and each label() overload indexes its own table with code(e). Label tables
 * must therefore follow the enumerator codes. Tables and specs have static storage, so the
 * references and string views handed out outlive the call.
 */
#include "tamrix/types/enums.hpp"

namespace tamrix::types {

namespace {

constexpr std::string_view kModeNames[] = {"LSB", "USB", "DSB", "CWL", "CWU", "FM", "AM", "SAM", "DIGL", "DIGU", "DRM", "SPEC", "TUNE", "WFM"};
constexpr std::string_view kNrModeNames[] = {"Off", "Nr1", "Nr2", "Nr3", "Nr4", "Nr5", "Nr6", "MultibandExpander", "OmLsa"};
// Lines up with kNrModeNames position by position: entry 8 is "OmLsa" there and "OM-LSA" here. A
// new enumerator needs an entry at the same position in both tables.
constexpr std::string_view kNrModeLabels[] = {"Off", "NR1 (spectral)", "NR2", "NR3 (ham)", "NR4 DFN3", "NR5 DFN3 (SSB)", "NR6 RNNoise SSB", "Multiband expander", "OM-LSA"};
constexpr std::string_view kAgcModeNames[] = {"Fixed", "Long", "Slow", "Medium", "Fast"};
constexpr std::string_view kFilterPresetNames[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "Var1", "Var2"};
constexpr std::string_view kWaterfallPaletteNames[] = {"Classic", "Sunrise", "CoolBlue", "Grayscale", "Viridis", "Volcano", "BlueOrange"};
// Labels can be reworded without touching the JSON spec, which is built from
// kWaterfallPaletteNames alone.
constexpr std::string_view kWaterfallPaletteLabels[] = {"Classic SDR", "Sunrise", "Cool Blue", "Grayscale", "Viridis", "Volcano", "Blue-Orange (universal)"};
constexpr std::string_view kUiThemeNames[] = {"Dark", "Light", "System"};
constexpr std::string_view kDeemphasisNames[] = {"Off", "Us50", "Us75"};
constexpr std::string_view kCompressorModeNames[] = {"Legacy", "Spectral"};
// Name and label may differ in more than spelling: entry 0 is "Legacy" in the spec but
// "Time-domain" as a label.
constexpr std::string_view kCompressorModeLabels[] = {"Time-domain", "Spectral (STFT)"};
constexpr std::string_view kSpectralPresetNames[] = {"Flat", "MidEmphasis", "BroadVoice"};
constexpr std::string_view kSpectralPresetLabels[] = {"Flat", "Mid emphasis", "Broad voice"};
constexpr std::string_view kKeyerModeNames[] = {"Straight", "IambicA", "IambicB", "Bug", "Ultimatic", "SinglePaddle"};
constexpr std::string_view kKeyerModeLabels[] = {"Straight", "Iambic A", "Iambic B", "Bug", "Ultimatic", "Single Paddle"};
constexpr std::string_view kKeyLineNames[] = {"CTS", "DSR", "DCD", "RI"};
constexpr std::string_view kPaddleMemoryNames[] = {"Latched", "ReleaseSampled"};
constexpr std::string_view kPaddleMemoryLabels[] = {"Latched (standard Mode B)", "Release Sampled"};
constexpr std::string_view kMidiMessageKindNames[] = {"NoteOn", "ControlChange"};
constexpr std::string_view kPaddleEventNames[] = {"DitDown", "DitUp", "DashDown", "DashUp"};
constexpr std::string_view kVfoNames[] = {"A", "B"};
constexpr std::string_view kRxAudioSourceNames[] = {"Radio", "IqDsp"};
constexpr std::string_view kFilterSizeNames[] = {"S1024", "S2048", "S4096", "S8192", "S16384"};
// Matches kFilterSizeNames by position: entry 2 is "S4096" there and 4096 here. Both arrays must
// keep the same length and order.
constexpr std::uint64_t kFilterSizeValues[] = {1024, 2048, 4096, 8192, 16384};

}  // namespace

// The parameter is unnamed because only its type matters: it selects the overload, and the value
// passed has no effect. The spec is a function-local static, initialised once, which is why a
// reference to it can be returned. The overloads below follow the same pattern.
const json::EnumSpec& json_enum_spec(Mode) {
  static const json::EnumSpec spec{"Mode", kModeNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(NrMode) {
  static const json::EnumSpec spec{"NrMode", kNrModeNames};
  return spec;
}
// Precondition for this and the other label() overloads: e holds a declared enumerator, because
// the index is not checked against the table length. Code 3 gives "NR3 (ham)".
std::string_view label(NrMode e) { return kNrModeLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(AgcMode) {
  static const json::EnumSpec spec{"AgcMode", kAgcModeNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(FilterPreset) {
  static const json::EnumSpec spec{"FilterPreset", kFilterPresetNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(WaterfallPalette) {
  static const json::EnumSpec spec{"WaterfallPalette", kWaterfallPaletteNames};
  return spec;
}
std::string_view label(WaterfallPalette e) { return kWaterfallPaletteLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(UiTheme) {
  static const json::EnumSpec spec{"UiTheme", kUiThemeNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(Deemphasis) {
  static const json::EnumSpec spec{"Deemphasis", kDeemphasisNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(CompressorMode) {
  static const json::EnumSpec spec{"CompressorMode", kCompressorModeNames};
  return spec;
}
std::string_view label(CompressorMode e) { return kCompressorModeLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(SpectralPreset) {
  static const json::EnumSpec spec{"SpectralPreset", kSpectralPresetNames};
  return spec;
}
std::string_view label(SpectralPreset e) { return kSpectralPresetLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(KeyerMode) {
  static const json::EnumSpec spec{"KeyerMode", kKeyerModeNames};
  return spec;
}
std::string_view label(KeyerMode e) { return kKeyerModeLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(KeyLine) {
  static const json::EnumSpec spec{"KeyLine", kKeyLineNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(PaddleMemory) {
  static const json::EnumSpec spec{"PaddleMemory", kPaddleMemoryNames};
  return spec;
}
std::string_view label(PaddleMemory e) { return kPaddleMemoryLabels[code(e)]; }
const json::EnumSpec& json_enum_spec(MidiMessageKind) {
  static const json::EnumSpec spec{"MidiMessageKind", kMidiMessageKindNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(PaddleEvent) {
  static const json::EnumSpec spec{"PaddleEvent", kPaddleEventNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(Vfo) {
  static const json::EnumSpec spec{"Vfo", kVfoNames};
  return spec;
}
const json::EnumSpec& json_enum_spec(RxAudioSource) {
  static const json::EnumSpec spec{"RxAudioSource", kRxAudioSourceNames};
  return spec;
}
// The one spec here that also receives a table of numbers, so each name is tied to a size as well
// as to a position.
const json::EnumSpec& json_enum_spec(FilterSize) {
  static const json::EnumSpec spec{"FilterSize", kFilterSizeNames, kFilterSizeValues};
  return spec;
}

// Forwards to label(), so SpectralPreset shows "Mid emphasis" rather than its JSON name
// "MidEmphasis".
std::string_view display_text(CompressorMode e) { return label(e); }
std::string_view display_text(SpectralPreset e) { return label(e); }

}  // namespace tamrix::types
