#pragma once
// RadioCommand: the one command set from the window, bindings, rigctld and remote sessions to
// a radio. 108 variants in code order; externally tagged JSON ("Stop", {"SetPtt": true},
// {"SetRxFrequency": {"rx": 0, "freq": 7074000}}).
// Keep the order: the variant index is the command code.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/variant.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/keyer.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::types {

namespace cmd {

// 0: replace the whole receive state of receiver rx.
struct ApplyRxState {
  static constexpr std::string_view kName = "ApplyRxState";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  RxState state{};
  static const json::RecordSpec& json_record();
  friend bool operator==(const ApplyRxState&, const ApplyRxState&) = default;
};
// 1: replace the whole transmit state.
struct ApplyTxState {
  static constexpr std::string_view kName = "ApplyTxState";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  TxState value{};
  friend bool operator==(const ApplyTxState&, const ApplyTxState&) = default;
};
// 2: tune receiver rx, Hz.
struct SetRxFrequency {
  static constexpr std::string_view kName = "SetRxFrequency";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  std::uint64_t freq = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxFrequency&, const SetRxFrequency&) = default;
};
// 3: receive mode of receiver rx.
struct SetRxMode {
  static constexpr std::string_view kName = "SetRxMode";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  Mode mode{};
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxMode&, const SetRxMode&) = default;
};
// 4: receive passband edges, Hz relative to the tuned frequency.
struct SetRxFilter {
  static constexpr std::string_view kName = "SetRxFilter";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  std::int32_t low = 0;
  std::int32_t high = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxFilter&, const SetRxFilter&) = default;
};
// 5: transmit on or off.
struct SetPtt {
  static constexpr std::string_view kName = "SetPtt";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetPtt&, const SetPtt&) = default;
};
// 6: CW key down or up.
struct SetCwKey {
  static constexpr std::string_view kName = "SetCwKey";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetCwKey&, const SetCwKey&) = default;
};
// 7: transmit mode.
struct SetTxMode {
  static constexpr std::string_view kName = "SetTxMode";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  Mode value{};
  friend bool operator==(const SetTxMode&, const SetTxMode&) = default;
};
// 8: drive level 0 .. 255.
struct SetTxDrive {
  static constexpr std::string_view kName = "SetTxDrive";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr std::uint8_t kMin = 0;
  static constexpr std::uint8_t kMax = 255;
  std::uint8_t value = 0;
  friend bool operator==(const SetTxDrive&, const SetTxDrive&) = default;
};
// The transmitter's values, one command each, made from the command rows of tx_settings.hpp:
// {"SetMicGain": 6.0}. A command's code is its place in RadioCommand below (a new row's command
// goes at the end). A ranged command's kDefault is the radio's start-up value; kMin and kMax the
// controls' range, which the radio holds to only for Clamped rows.
#define TAMRIX_TX_COMMAND(c, kind, type, member, where, key, stored, start, presence, command, range, ...) \
  TAMRIX_ROW_IF_##kind(struct command {                                                                  \
    static constexpr std::string_view kName = #command;                                                \
    static constexpr json::Shape kShape = json::Shape::Newtype;                                         \
    using Value = type;                                                                                 \
    TAMRIX_ROW_LIMITS_##range TAMRIX_TX_DEFAULT_##range(start) Value value{};                            \
    friend bool operator==(const command&, const command&) = default;                                   \
  };)
TAMRIX_TX_SETTINGS(TAMRIX_TX_COMMAND, _)
#undef TAMRIX_TX_COMMAND
// 12: receive audio volume.
struct SetVolume {
  static constexpr std::string_view kName = "SetVolume";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr double kMin = 0.0;
  static constexpr double kMax = 1.0;
  double value = 0.0;
  friend bool operator==(const SetVolume&, const SetVolume&) = default;
};
// 13: out-of-phase audio.
struct SetOutOfPhase {
  static constexpr std::string_view kName = "SetOutOfPhase";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetOutOfPhase&, const SetOutOfPhase&) = default;
};
// 14: receive audio of a CAT transceiver.
struct SetRxAudioSource {
  static constexpr std::string_view kName = "SetRxAudioSource";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  RxAudioSource value{};
  friend bool operator==(const SetRxAudioSource&, const SetRxAudioSource&) = default;
};
// 15: transmit processing in this program for a CAT transceiver.
struct SetClientTxDsp {
  static constexpr std::string_view kName = "SetClientTxDsp";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetClientTxDsp&, const SetClientTxDsp&) = default;
};
// 16: start IQ calibration.
struct StartIqCalibration {
  static constexpr std::string_view kName = "StartIqCalibration";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const StartIqCalibration&, const StartIqCalibration&) = default;
};
// 17: discard the IQ calibration.
struct ResetIqCalibration {
  static constexpr std::string_view kName = "ResetIqCalibration";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const ResetIqCalibration&, const ResetIqCalibration&) = default;
};
// 18: receive passband from a preset.
struct SetRxFilterPreset {
  static constexpr std::string_view kName = "SetRxFilterPreset";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  FilterPreset filter{};
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxFilterPreset&, const SetRxFilterPreset&) = default;
};
// 19: custom receive passband, Hz.
struct SetRxFilterCustom {
  static constexpr std::string_view kName = "SetRxFilterCustom";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  std::int32_t low = 0;
  std::int32_t high = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxFilterCustom&, const SetRxFilterCustom&) = default;
};
// 20: transmit passband edges, Hz.
struct SetTxFilter {
  static constexpr std::string_view kName = "SetTxFilter";
  static constexpr json::Shape kShape = json::Shape::Struct;
  // An edge beyond the 48 kHz audio chain's Nyquist frequency means nothing to the modulator.
  static constexpr std::int32_t kMinEdgeHz = -24'000;
  static constexpr std::int32_t kMaxEdgeHz = 24'000;
  std::int32_t low = 0;
  std::int32_t high = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetTxFilter&, const SetTxFilter&) = default;
};
// 21: receive filter length.
struct SetRxFilterSize {
  static constexpr std::string_view kName = "SetRxFilterSize";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  FilterSize value = FilterSize::S1024;
  friend bool operator==(const SetRxFilterSize&, const SetRxFilterSize&) = default;
};
// 22: transmit filter length.
struct SetTxFilterSize {
  static constexpr std::string_view kName = "SetTxFilterSize";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  FilterSize value = FilterSize::S1024;
  friend bool operator==(const SetTxFilterSize&, const SetTxFilterSize&) = default;
};
// 23: CW pitch, Hz.
struct SetCwPitch {
  static constexpr std::string_view kName = "SetCwPitch";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr std::uint32_t kMin = 100;  // the pitch controls' range
  static constexpr std::uint32_t kMax = 2000;
  std::uint32_t value = 0;
  friend bool operator==(const SetCwPitch&, const SetCwPitch&) = default;
};
// 24: keyer speed, words per minute.
struct SetKeyerSpeed {
  static constexpr std::string_view kName = "SetKeyerSpeed";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr std::uint8_t kMin = 5;
  static constexpr std::uint8_t kMax = 60;
  std::uint8_t value = 0;
  friend bool operator==(const SetKeyerSpeed&, const SetKeyerSpeed&) = default;
};
// 26: click-tune offset, Hz.
struct SetClickTuneOffset {
  static constexpr std::string_view kName = "SetClickTuneOffset";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range.
  static constexpr std::uint32_t kMin = 0;
  static constexpr std::uint32_t kMax = 5000;
  std::uint32_t value = 0;
  friend bool operator==(const SetClickTuneOffset&, const SetClickTuneOffset&) = default;
};
// 27: TUNE carrier on or off.
struct SetTune {
  static constexpr std::string_view kName = "SetTune";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetTune&, const SetTune&) = default;
};
// 30 .. 44: the receive settings of one receiver, one command each, made from the command rows
// of rx_settings.hpp: {"SetNrKneeDb": {"rx": 0, "db": 5.0}}. A command's code is its place in
// RadioCommand below (a new row's command goes at the end). kDefault is the radio's start-up
// value; kMin and kMax the controls' range, which the radio holds to only for Clamped rows.
#define TAMRIX_RX_COMMAND(c, kind, type, member, key, stored, start, presence, command, payload, range, ...) \
  TAMRIX_ROW_IF_##kind(struct command {                                                                  \
    static constexpr std::string_view kName = #command;                                                \
    static constexpr json::Shape kShape = json::Shape::Struct;                                          \
    using Value = type;                                                                                 \
    TAMRIX_ROW_LIMITS_##range static constexpr Value kDefault = start;                                  \
    std::uint64_t rx = 0;                                                                               \
    Value payload{};                                                                                    \
    static const json::RecordSpec& json_record();                                                       \
    friend bool operator==(const command&, const command&) = default;                                   \
  };)
TAMRIX_RX_SETTINGS(TAMRIX_RX_COMMAND, _)
#undef TAMRIX_RX_COMMAND
// 45: receive equaliser on or off.
struct SetRxEqEnabled {
  static constexpr std::string_view kName = "SetRxEqEnabled";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  bool enabled = false;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxEqEnabled&, const SetRxEqEnabled&) = default;
};
// 46: receive equaliser band gains, dB.
struct SetRxEqGains {
  static constexpr std::string_view kName = "SetRxEqGains";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxEqGains&, const SetRxEqGains&) = default;
};
// 47: receive frequency shift, Hz.
struct SetRxFreqShift {
  static constexpr std::string_view kName = "SetRxFreqShift";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint64_t rx = 0;
  double offset_hz = 0.0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRxFreqShift&, const SetRxFreqShift&) = default;
};
// 50: FM deviation.
struct SetFmDeviation {
  static constexpr std::string_view kName = "SetFmDeviation";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  double value = 0.0;
  friend bool operator==(const SetFmDeviation&, const SetFmDeviation&) = default;
};
// 51: AM carrier level.
struct SetCarrierLevel {
  static constexpr std::string_view kName = "SetCarrierLevel";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  double value = 0.0;
  friend bool operator==(const SetCarrierLevel&, const SetCarrierLevel&) = default;
};
// 52: ALC on or off.
struct SetAlcEnabled {
  static constexpr std::string_view kName = "SetAlcEnabled";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetAlcEnabled&, const SetAlcEnabled&) = default;
};
// 53: ALC maximum level, dB.
struct SetAlcMaxLevel {
  static constexpr std::string_view kName = "SetAlcMaxLevel";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range.
  static constexpr double kMin = -12.0;
  static constexpr double kMax = 0.0;
  double value = 0.0;
  friend bool operator==(const SetAlcMaxLevel&, const SetAlcMaxLevel&) = default;
};
// 54: processing back end.
struct SetDspProfile {
  static constexpr std::string_view kName = "SetDspProfile";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  DspProfile value{};
  friend bool operator==(const SetDspProfile&, const SetDspProfile&) = default;
};
// 55: IQ sample rate, Hz.
struct SetSampleRate {
  static constexpr std::string_view kName = "SetSampleRate";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::uint32_t value = 0;
  friend bool operator==(const SetSampleRate&, const SetSampleRate&) = default;
};
// 56: receive attenuator, dB.
struct SetRxAttenuation {
  static constexpr std::string_view kName = "SetRxAttenuation";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::uint8_t value = 0;
  friend bool operator==(const SetRxAttenuation&, const SetRxAttenuation&) = default;
};
// 57: RF gain, percent.
struct SetRfGain {
  static constexpr std::string_view kName = "SetRfGain";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr std::uint8_t kMin = 0;
  static constexpr std::uint8_t kMax = 100;
  std::uint8_t value = 0;
  friend bool operator==(const SetRfGain&, const SetRfGain&) = default;
};
// 58: squelch of all receivers, percent.
struct SetSquelch {
  static constexpr std::string_view kName = "SetSquelch";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr std::uint8_t kMin = 0;
  static constexpr std::uint8_t kMax = 100;
  std::uint8_t value = 0;
  friend bool operator==(const SetSquelch&, const SetSquelch&) = default;
};
// 60: VOX threshold, dB.
struct SetVoxThreshold {
  static constexpr std::string_view kName = "SetVoxThreshold";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range; the radio takes any value.
  static constexpr double kMin = -60.0;
  static constexpr double kMax = -10.0;
  double value = 0.0;
  friend bool operator==(const SetVoxThreshold&, const SetVoxThreshold&) = default;
};
// 61: VOX hang time, ms.
struct SetVoxHangMs {
  static constexpr std::string_view kName = "SetVoxHangMs";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range.
  static constexpr std::uint32_t kMin = 100;
  static constexpr std::uint32_t kMax = 2000;
  std::uint32_t value = 0;
  friend bool operator==(const SetVoxHangMs&, const SetVoxHangMs&) = default;
};
// 63: transmit equaliser band gains, dB.
struct SetEqGains {
  static constexpr std::string_view kName = "SetEqGains";
  static constexpr json::Shape kShape = json::Shape::Struct;
  // Each band's control range.
  static constexpr double kMin = -12.0;
  static constexpr double kMax = 12.0;
  double low_db = 0.0;
  double mid_db = 0.0;
  double high_db = 0.0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetEqGains&, const SetEqGains&) = default;
};
// 75: frequency (QRG) offset, Hz.
struct SetQrgOffset {
  static constexpr std::string_view kName = "SetQrgOffset";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range.
  static constexpr std::int32_t kMin = -10000;
  static constexpr std::int32_t kMax = 10000;
  std::int32_t value = 0;
  friend bool operator==(const SetQrgOffset&, const SetQrgOffset&) = default;
};
// 76: active VFO.
struct SetActiveVfo {
  static constexpr std::string_view kName = "SetActiveVfo";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  Vfo value{};
  friend bool operator==(const SetActiveVfo&, const SetActiveVfo&) = default;
};
// 77: split on or off.
struct ToggleSplit {
  static constexpr std::string_view kName = "ToggleSplit";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const ToggleSplit&, const ToggleSplit&) = default;
};
// 78: make the VFOs equal.
struct VfoEqualize {
  static constexpr std::string_view kName = "VfoEqualize";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const VfoEqualize&, const VfoEqualize&) = default;
};
// 79: exchange VFO A and VFO B.
struct VfoSwap {
  static constexpr std::string_view kName = "VfoSwap";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const VfoSwap&, const VfoSwap&) = default;
};
// 80: reverse on or off.
struct VfoReverse {
  static constexpr std::string_view kName = "VfoReverse";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const VfoReverse&, const VfoReverse&) = default;
};
// 81: RIT (receive offset), Hz.
struct SetRit {
  static constexpr std::string_view kName = "SetRit";
  static constexpr json::Shape kShape = json::Shape::Struct;
  static constexpr std::int32_t kMaxOffsetHz = 10'000;  // either way
  bool enabled = false;
  std::int32_t offset_hz = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetRit&, const SetRit&) = default;
};
// 82: XIT (transmit offset), Hz.
struct SetXit {
  static constexpr std::string_view kName = "SetXit";
  static constexpr json::Shape kShape = json::Shape::Struct;
  static constexpr std::int32_t kMaxOffsetHz = 10'000;  // either way
  bool enabled = false;
  std::int32_t offset_hz = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const SetXit&, const SetXit&) = default;
};
// 83: VFO B frequency, Hz.
struct SetVfoBFrequency {
  static constexpr std::string_view kName = "SetVfoBFrequency";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::uint64_t value = 0;
  friend bool operator==(const SetVfoBFrequency&, const SetVfoBFrequency&) = default;
};
// 84: VFO A frequency, Hz.
struct SetVfoAFrequency {
  static constexpr std::string_view kName = "SetVfoAFrequency";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::uint64_t value = 0;
  friend bool operator==(const SetVfoAFrequency&, const SetVfoAFrequency&) = default;
};
// 85: dual watch on or off.
struct SetDualWatch {
  static constexpr std::string_view kName = "SetDualWatch";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetDualWatch&, const SetDualWatch&) = default;
};
// 86: audio output device by name; none for the default.
struct SetAudioOutputDevice {
  static constexpr std::string_view kName = "SetAudioOutputDevice";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::optional<std::string> value{};
  friend bool operator==(const SetAudioOutputDevice&, const SetAudioOutputDevice&) = default;
};
// 87: audio input device by name; none for the default.
struct SetAudioInputDevice {
  static constexpr std::string_view kName = "SetAudioInputDevice";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::optional<std::string> value{};
  friend bool operator==(const SetAudioInputDevice&, const SetAudioInputDevice&) = default;
};
// 88: CW keyer on or off.
struct SetKeyerEnabled {
  static constexpr std::string_view kName = "SetKeyerEnabled";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetKeyerEnabled&, const SetKeyerEnabled&) = default;
};
// 89: keyer practice mode on or off.
struct SetKeyerPractice {
  static constexpr std::string_view kName = "SetKeyerPractice";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetKeyerPractice&, const SetKeyerPractice&) = default;
};
// 90: replace the keyer settings (never written as JSON).
struct SetKeyerConfig {
  static constexpr std::string_view kName = "SetKeyerConfig";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  KeyerConfig value{};
  friend bool operator==(const SetKeyerConfig&, const SetKeyerConfig&) = default;
};
// 91: send keyer macro n, counted from 0.
struct SendCwMacro {
  static constexpr std::string_view kName = "SendCwMacro";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::uint64_t value = 0;
  friend bool operator==(const SendCwMacro&, const SendCwMacro&) = default;
};
// 92: send the text as CW.
struct SendCwText {
  static constexpr std::string_view kName = "SendCwText";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  std::string value{};
  friend bool operator==(const SendCwText&, const SendCwText&) = default;
};
// 93: stop sending CW text or a macro.
struct AbortCwMacro {
  static constexpr std::string_view kName = "AbortCwMacro";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const AbortCwMacro&, const AbortCwMacro&) = default;
};
// 94: one paddle edge.
struct KeyerPaddleEvent {
  static constexpr std::string_view kName = "KeyerPaddleEvent";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  PaddleEvent value{};
  friend bool operator==(const KeyerPaddleEvent&, const KeyerPaddleEvent&) = default;
};
// 95: compact IQ on or off.
struct SetCompactIq {
  static constexpr std::string_view kName = "SetCompactIq";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  bool value = false;
  friend bool operator==(const SetCompactIq&, const SetCompactIq&) = default;
};
// 96: reset the settings.
struct ResetSettings {
  static constexpr std::string_view kName = "ResetSettings";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const ResetSettings&, const ResetSettings&) = default;
};
// 97: stop the radio.
struct Stop {
  static constexpr std::string_view kName = "Stop";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const Stop&, const Stop&) = default;
};
// 98: waterfall palette.
struct SetWaterfallPalette {
  static constexpr std::string_view kName = "SetWaterfallPalette";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  WaterfallPalette value{};
  friend bool operator==(const SetWaterfallPalette&, const SetWaterfallPalette&) = default;
};
// 99: spectrum smoothing.
struct SetSpectrumSmoothing {
  static constexpr std::string_view kName = "SetSpectrumSmoothing";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  float value = 0.0f;
  friend bool operator==(const SetSpectrumSmoothing&, const SetSpectrumSmoothing&) = default;
};
// 100: spectrum gamma.
struct SetSpectrumGamma {
  static constexpr std::string_view kName = "SetSpectrumGamma";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  static constexpr float kMin = 0.1f;
  static constexpr float kMax = 3.0f;
  float value = 0.0f;
  friend bool operator==(const SetSpectrumGamma&, const SetSpectrumGamma&) = default;
};
// 101: ADC gain calibration, dB.
struct SetAdcGainCalibration {
  static constexpr std::string_view kName = "SetAdcGainCalibration";
  static constexpr json::Shape kShape = json::Shape::Newtype;
  // The control's range.
  static constexpr double kMin = -20.0;
  static constexpr double kMax = 20.0;
  double value = 0.0;
  friend bool operator==(const SetAdcGainCalibration&, const SetAdcGainCalibration&) = default;
};
// 102: capture a microphone clip of that length without keying.
struct CaptureMicInput {
  static constexpr std::string_view kName = "CaptureMicInput";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::uint32_t duration_ms = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const CaptureMicInput&, const CaptureMicInput&) = default;
};
// 103: start recording the transmit loop buffer, at most that long.
struct TxLoopRecordStart {
  static constexpr std::string_view kName = "TxLoopRecordStart";
  static constexpr json::Shape kShape = json::Shape::Struct;
  float max_seconds = 0.0f;
  static const json::RecordSpec& json_record();
  friend bool operator==(const TxLoopRecordStart&, const TxLoopRecordStart&) = default;
};
// 104: stop recording the transmit loop buffer.
struct TxLoopRecordStop {
  static constexpr std::string_view kName = "TxLoopRecordStop";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const TxLoopRecordStop&, const TxLoopRecordStop&) = default;
};
// 105: load audio into the transmit loop buffer.
struct LoadTxLoopBuffer {
  static constexpr std::string_view kName = "LoadTxLoopBuffer";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::vector<float> samples{};
  std::uint32_t sample_rate = 0;
  static const json::RecordSpec& json_record();
  friend bool operator==(const LoadTxLoopBuffer&, const LoadTxLoopBuffer&) = default;
};
// 106: play the transmit loop buffer.
struct TxLoopPlayStart {
  static constexpr std::string_view kName = "TxLoopPlayStart";
  static constexpr json::Shape kShape = json::Shape::Struct;
  bool transmit = false;
  bool repeat = false;
  static const json::RecordSpec& json_record();
  friend bool operator==(const TxLoopPlayStart&, const TxLoopPlayStart&) = default;
};
// 107: stop playing the transmit loop buffer.
struct TxLoopPlayStop {
  static constexpr std::string_view kName = "TxLoopPlayStop";
  static constexpr json::Shape kShape = json::Shape::Unit;
  friend bool operator==(const TxLoopPlayStop&, const TxLoopPlayStop&) = default;
};
}  // namespace cmd

using RadioCommandBase = json::TaggedVariant<
    cmd::ApplyRxState,
    cmd::ApplyTxState,
    cmd::SetRxFrequency,
    cmd::SetRxMode,
    cmd::SetRxFilter,
    cmd::SetPtt,
    cmd::SetCwKey,
    cmd::SetTxMode,
    cmd::SetTxDrive,
    cmd::SetTxAudioGain,
    cmd::SetMicGain,
    cmd::SetMicAutoGain,
    cmd::SetVolume,
    cmd::SetOutOfPhase,
    cmd::SetRxAudioSource,
    cmd::SetClientTxDsp,
    cmd::StartIqCalibration,
    cmd::ResetIqCalibration,
    cmd::SetRxFilterPreset,
    cmd::SetRxFilterCustom,
    cmd::SetTxFilter,
    cmd::SetRxFilterSize,
    cmd::SetTxFilterSize,
    cmd::SetCwPitch,
    cmd::SetKeyerSpeed,
    cmd::SetCwRiseTimeMs,
    cmd::SetClickTuneOffset,
    cmd::SetTune,
    cmd::SetTunePower,
    cmd::SetCessb,
    cmd::SetNrMode,
    cmd::SetNrReduction,
    cmd::SetNrStrength,
    cmd::SetNrReleaseMs,
    cmd::SetNrThresholdDb,
    cmd::SetNrKneeDb,
    cmd::SetNbEnabled,
    cmd::SetNbThreshold,
    cmd::SetAnfEnabled,
    cmd::SetAgc,
    cmd::SetAgcDecay,
    cmd::SetAgcTarget,
    cmd::SetAgcFixedGain,
    cmd::SetSuperhetEnabled,
    cmd::SetSuperhetStrength,
    cmd::SetRxEqEnabled,
    cmd::SetRxEqGains,
    cmd::SetRxFreqShift,
    cmd::SetCompressorThreshold,
    cmd::SetCompressorRatio,
    cmd::SetFmDeviation,
    cmd::SetCarrierLevel,
    cmd::SetAlcEnabled,
    cmd::SetAlcMaxLevel,
    cmd::SetDspProfile,
    cmd::SetSampleRate,
    cmd::SetRxAttenuation,
    cmd::SetRfGain,
    cmd::SetSquelch,
    cmd::SetVoxEnabled,
    cmd::SetVoxThreshold,
    cmd::SetVoxHangMs,
    cmd::SetEqEnabled,
    cmd::SetEqGains,
    cmd::SetLevelerEnabled,
    cmd::SetLevelerTarget,
    cmd::SetLevelerMaxGain,
    cmd::SetCompressorEnabled,
    cmd::SetCompressorMode,
    cmd::SetSpectralCompressorSettings,
    cmd::SetSwrProtectionEnabled,
    cmd::SetSwrProtectionThreshold,
    cmd::SetSwrProtectionDwellMs,
    cmd::SetMonitorEnabled,
    cmd::SetMonitorVolume,
    cmd::SetQrgOffset,
    cmd::SetActiveVfo,
    cmd::ToggleSplit,
    cmd::VfoEqualize,
    cmd::VfoSwap,
    cmd::VfoReverse,
    cmd::SetRit,
    cmd::SetXit,
    cmd::SetVfoBFrequency,
    cmd::SetVfoAFrequency,
    cmd::SetDualWatch,
    cmd::SetAudioOutputDevice,
    cmd::SetAudioInputDevice,
    cmd::SetKeyerEnabled,
    cmd::SetKeyerPractice,
    cmd::SetKeyerConfig,
    cmd::SendCwMacro,
    cmd::SendCwText,
    cmd::AbortCwMacro,
    cmd::KeyerPaddleEvent,
    cmd::SetCompactIq,
    cmd::ResetSettings,
    cmd::Stop,
    cmd::SetWaterfallPalette,
    cmd::SetSpectrumSmoothing,
    cmd::SetSpectrumGamma,
    cmd::SetAdcGainCalibration,
    cmd::CaptureMicInput,
    cmd::TxLoopRecordStart,
    cmd::TxLoopRecordStop,
    cmd::LoadTxLoopBuffer,
    cmd::TxLoopPlayStart,
    cmd::TxLoopPlayStop>;

struct RadioCommand : RadioCommandBase {
  // g++ instantiates a copy or move of a 108-way variant in every unit that does one (about a
  // second and 10 MB an alternative): they are defined once, in command.cpp.
  RadioCommand();
  RadioCommand(const RadioCommand&);
  RadioCommand(RadioCommand&&) noexcept;
  RadioCommand& operator=(const RadioCommand&);
  RadioCommand& operator=(RadioCommand&&) noexcept;
  ~RadioCommand();
  // A command from one of its alternatives, by exact type: the variant's own converting
  // constructor would weigh all 108 alternatives in every unit that makes a command.
  template <class Alt, class A = std::remove_cvref_t<Alt>>
    requires is_alternative_v<A, RadioCommandBase::Base>
  RadioCommand(Alt&& alt) noexcept(std::is_nothrow_constructible_v<A, Alt&&>)
      : RadioCommandBase(std::in_place_type<A>, std::forward<Alt>(alt)) {}
  template <std::size_t I, class... Args>
  explicit RadioCommand(std::in_place_index_t<I> i, Args&&... args) : RadioCommandBase(i, std::forward<Args>(args)...) {}
  template <class A, class... Args>
  explicit RadioCommand(std::in_place_type_t<A> t, Args&&... args) : RadioCommandBase(t, std::forward<Args>(args)...) {}
  static constexpr std::string_view kTypeName = "RadioCommand";
  static constexpr std::size_t kVariantCount = 108;

  template <class Alt>
  const Alt* get_if() const noexcept {
    return std::get_if<Alt>(&base());
  }
  template <class Alt>
  bool is() const noexcept {
    return std::holds_alternative<Alt>(base());
  }
  // Defined once in command.cpp: comparing the variant instantiates every alternative's.
  friend bool operator==(const RadioCommand& a, const RadioCommand& b);
};

// The JSON text of a command as the remote link sends it (compact by default). Fails only for
// SetKeyerConfig, which has no JSON form.
Result<std::string, std::string> radio_command_to_json(const RadioCommand& command,
                                                       json::Writer::Style style = json::Writer::Style::Compact);
Result<RadioCommand, json::Error> radio_command_from_json(std::string_view text);

// The rule at every command boundary (each radio's queue, a remote session's command task, the
// window's sink): a command carrying a floating-point value that is not finite is refused whole,
// with one warning, and changes nothing. No clamp turns it into a number nobody chose. The values
// are found through the command's own field tables (json::Floats), so a new command or field
// cannot be missed.
struct NonFiniteValue {
  std::string field;  // path inside the command ("state.nr_knee_db"); empty for a one-value command
  double value = 0.0;
};
std::optional<NonFiniteValue> first_non_finite(const RadioCommand& command);
// Logs "{command} refused: {field} is {value}, not a finite number" on log_target and gives true
// when the command carries such a value.
bool refuse_non_finite(const RadioCommand& command, std::string_view log_target);

}  // namespace tamrix::types

namespace tamrix::json {
// The tagged codec of every command, instantiated once in command.cpp.
template <>
struct Codec<types::RadioCommand> {
  static Result<void, Error> read(const Node& n, types::RadioCommand& out);
  static void write(Writer& w, const types::RadioCommand& v, const types::RadioCommand* fallback);
  static void debug(DebugWriter& d, const types::RadioCommand& v);
};
// Every floating-point value of the command (its own name is not a step of the path). Defined
// once in command.cpp; it does not compile for an alternative whose values have no walk.
template <>
struct Floats<types::RadioCommand> {
  static bool walk(FloatWalk& w, types::RadioCommand& command);
};
// Commands are written only through radio_command_to_json, which refuses SetKeyerConfig.
template <>
std::string to_json<types::RadioCommand>(const types::RadioCommand&, Writer::Style, std::string_view) = delete;
}  // namespace tamrix::json

TAMRIX_DEBUG_FORMATTER(tamrix::types::RadioCommand);
