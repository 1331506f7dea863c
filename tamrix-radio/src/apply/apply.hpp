#pragma once
// The one applier: what a command does to the stored records every radio shares (receivers,
// transmitter, VFOs, the values only the pipelines or the link hold), held to the command's
// range, and what a whole state from the window leaves as the record has it. Each radio calls it
// first and then does only what is its own: link, CAT, events, log.
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/tx_pipeline.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio::apply {

namespace cmd = types::cmd;

// Receiver settings: the receive-settings table's command rows (types/rx_settings.hpp), indexed by
// receiver, stored in that receiver's record; receiver 0's value also drives the receive pipeline.
template <class C>
struct ReceiverSetting;

inline const char* on_off(bool on) { return on ? "enabled" : "disabled"; }
template <class T>
const T& shown(const T& v) {
  return v;
}
inline const char* shown(bool v) { return on_off(v); }

// The value as the radio stores it: held to the range for the Clamped rows, as sent otherwise.
template <class T>
struct Clamp {
  T lo, hi;
  T operator()(T v) const { return clamp_total(v, lo, hi); }
};
// Spelled out: clang 16 has no class template argument deduction for aggregates.
template <class T>
Clamp(T, T) -> Clamp<T>;
#define TAMRIX_RX_STORE_Unranged
#define TAMRIX_RX_STORE_Control(lo, hi)
#define TAMRIX_RX_STORE_Clamped(lo, hi) Clamp{lo, hi}

#define TAMRIX_RX_APPLIER(ctx, kind, type, member, key, stored, start, presence, command, payload, range, setter, log) \
  TAMRIX_ROW_IF_##kind(template <> struct ReceiverSetting<cmd::command> {                                           \
    static constexpr auto kField = &types::RxState::member;                                                        \
    static type value(const cmd::command& c) { return TAMRIX_RX_STORE_##range(c.payload); }                        \
    static void follow(RxPipeline& p, type v) { p.setter(v); }                                                     \
    static std::string text(type v) { return fmt::format(log, shown(v)); }                                         \
  };)
TAMRIX_RX_SETTINGS(TAMRIX_RX_APPLIER, _)
#undef TAMRIX_RX_APPLIER
#undef TAMRIX_RX_STORE_Unranged
#undef TAMRIX_RX_STORE_Control
#undef TAMRIX_RX_STORE_Clamped

template <class C>
concept ReceiverCommand = requires { ReceiverSetting<C>::kField; };

// Stores the setting on receiver c.rx; null for a receiver past the list.
template <ReceiverCommand C>
types::RxState* on(std::span<types::RxState> receivers, const C& c) {
  if (c.rx >= receivers.size()) return nullptr;
  types::RxState& r = receivers[c.rx];
  r.*ReceiverSetting<C>::kField = ReceiverSetting<C>::value(c);
  return &r;
}

// The receive pipeline takes receiver r's stored setting.
template <ReceiverCommand C>
void follow(RxPipeline& pipeline, const types::RxState& r, const C&) {
  ReceiverSetting<C>::follow(pipeline, r.*ReceiverSetting<C>::kField);
}

// What the setting now is, for the log: "NR knee set to 5.0 dB".
template <ReceiverCommand C>
std::string describe(const types::RxState& r, const C&) {
  return ReceiverSetting<C>::text(r.*ReceiverSetting<C>::kField);
}

// Stores, and drives `main` (when there is one) for receiver 0. False when nothing was stored.
template <ReceiverCommand C>
bool receiver_setting(std::span<types::RxState> receivers, RxPipeline* main, const C& c) {
  types::RxState* r = on(receivers, c);
  if (!r) return false;
  if (c.rx == 0 && main) follow(*main, *r, c);
  return true;
}

// Settings of every receiver at once. SetSquelch gives the percent it stored (at most 100).
void on(std::span<types::RxState> receivers, const cmd::SetCwPitch& c);
void on(std::span<types::RxState> receivers, const cmd::SetClickTuneOffset& c);
std::uint8_t on(std::span<types::RxState> receivers, const cmd::SetSquelch& c);

// Receiver c.rx's passband: the preset's edges for its mode, or the custom edges. Null when rx is
// past the list, or for a preset when the mode has no preset table.
types::RxState* on(std::span<types::RxState> receivers, const cmd::SetRxFilterPreset& c);
types::RxState* on(std::span<types::RxState> receivers, const cmd::SetRxFilterCustom& c);
// The receiver's preset edges for its mode and click-tune offset, when it has a preset and the
// mode has a table.
bool follow_preset(types::RxState& r);

// Transmitter values: the transmit table's command rows (types/tx_settings.hpp), stored in the
// transmitter's record. The rows no radio handles by hand also give the pipeline's setter (or
// none) and the log line (or none).
template <class C>
struct TransmitterSetting;

#define TAMRIX_TX_STORE_Unranged
#define TAMRIX_TX_STORE_Control(lo, hi)
#define TAMRIX_TX_STORE_Clamped(lo, hi) Clamp<Value>{lo, hi}
#define TAMRIX_TX_RADIO_Own(setter, line)
#define TAMRIX_TX_RADIO_Quiet(setter, line)                            \
  static void follow(TxPipeline&, const Value&) {}                     \
  static std::optional<std::string> text(const Value&) { return std::nullopt; }
#define TAMRIX_TX_RADIO_Logged(setter, line)                           \
  static void follow(TxPipeline&, const Value&) {}                     \
  static std::optional<std::string> text(const Value& v) { return fmt::format(line, shown(v)); }
#define TAMRIX_TX_RADIO_Driven(setter, line)                           \
  static void follow(TxPipeline& p, const Value& v) { p.setter(v); }   \
  static std::optional<std::string> text(const Value& v) { return fmt::format(line, shown(v)); }

#define TAMRIX_TX_APPLIER(ctx, kind, type, member, where, key, stored, start, presence, command, range, radio, setter, \
                          line)                                                                                    \
  TAMRIX_ROW_IF_##kind(template <> struct TransmitterSetting<cmd::command> {                                        \
    using Value = type;                                                                                            \
    static constexpr auto kField = &types::TxState::member;                                                        \
    static Value value(const cmd::command& c) { return TAMRIX_TX_STORE_##range(c.value); }                         \
    TAMRIX_TX_RADIO_##radio(setter, line)                                                                          \
  };)
TAMRIX_TX_SETTINGS(TAMRIX_TX_APPLIER, _)
#undef TAMRIX_TX_APPLIER
#undef TAMRIX_TX_STORE_Unranged
#undef TAMRIX_TX_STORE_Control
#undef TAMRIX_TX_STORE_Clamped
#undef TAMRIX_TX_RADIO_Own
#undef TAMRIX_TX_RADIO_Quiet
#undef TAMRIX_TX_RADIO_Logged
#undef TAMRIX_TX_RADIO_Driven

template <class C>
concept TransmitterValueCommand = requires { TransmitterSetting<C>::kField; };
// The rows the radios do nothing of their own with: stored, into the pipeline, logged.
template <class C>
concept PlainTransmitterCommand = TransmitterValueCommand<C> && requires { &TransmitterSetting<C>::follow; };

template <TransmitterValueCommand C>
void on(types::TxState& tx, const C& c) {
  tx.*TransmitterSetting<C>::kField = TransmitterSetting<C>::value(c);
}

// The transmit pipeline takes the stored value.
template <PlainTransmitterCommand C>
void follow(TxPipeline& pipeline, const types::TxState& tx, const C&) {
  TransmitterSetting<C>::follow(pipeline, tx.*TransmitterSetting<C>::kField);
}

// What the value now is, for the log ("[TX] CESSB enabled"); none for a row that logs nothing.
template <PlainTransmitterCommand C>
std::optional<std::string> describe(const types::TxState& tx, const C&) {
  return TransmitterSetting<C>::text(tx.*TransmitterSetting<C>::kField);
}

// Transmitter settings of other shapes.
void on(types::TxState& tx, const cmd::SetTxFilter& c);
void on(types::TxState& tx, const cmd::SetVoxThreshold& c);
void on(types::TxState& tx, const cmd::SetVoxHangMs& c);
void on(types::TxState& tx, const cmd::SetEqGains& c);

// Under TUNE the carrier stays at tune power. KeepForTuneEnd stores the drive as the one TUNE's
// end brings back; Replace sets it at once, whatever TUNE does.
enum class UnderTune : std::uint8_t { Replace, KeepForTuneEnd };
// True when the drive in force now changed.
bool on(types::TxState& tx, const cmd::SetTxDrive& c, UnderTune under_tune = UnderTune::Replace);

// Commands the transmitter's record stores.
template <class C>
concept TransmitterCommand = requires(types::TxState& t, const C& c) { on(t, c); };

// Values of the radio as a whole. A volume that is not a number leaves the volume as it was; a
// radio that lets the operator raise its audio above unity names its own ceiling.
void on(double& volume, const cmd::SetVolume& c, double ceiling = cmd::SetVolume::kMax);
void on(float& volume, const cmd::SetVolume& c, double ceiling = cmd::SetVolume::kMax);
void on(std::int32_t& qrg_offset_hz, const cmd::SetQrgOffset& c);
// The filter lengths, in taps.
void on(std::uint16_t& taps, const cmd::SetRxFilterSize& c);
void on(std::uint16_t& taps, const cmd::SetTxFilterSize& c);
// Only the full-precision profile has the second receiver.
void on(RadioState& state, const cmd::SetDualWatch& c);

// Values only the hardware holds, sent again after every connection.
std::uint8_t rf_gain_percent(const cmd::SetRfGain& c);  // at most the command's kMax
void on(LinkOnlySettings& s, const cmd::SetRxAttenuation& c);
// The LNA word stored (0 .. 60).
std::uint8_t on(LinkOnlySettings& s, const cmd::SetRfGain& c);

// Values only the pipelines hold: a row per command, its PipelineOnlySettings field, the
// pipeline that takes it and its setter. Stored so that a rebuild puts them back (restore).
// `takes` says whether this pipeline takes this command now: receive values are receiver 0's.
template <class C>
struct PipelineSetting;

struct ReceiverZero {
  using Pipeline = RxPipeline;
  template <class C>
  static bool takes(const C& c, const RxPipeline&) {
    return c.rx == 0;
  }
};
struct Transmitter {
  using Pipeline = TxPipeline;
  template <class C>
  static bool takes(const C&, const TxPipeline&) {
    return true;
  }
};

template <>
struct PipelineSetting<cmd::SetRxEqEnabled> : ReceiverZero {
  static constexpr auto kField = &PipelineOnlySettings::rx_eq_enabled;
  static bool value(const cmd::SetRxEqEnabled& c) { return c.enabled; }
  static void follow(RxPipeline& p, bool on) { p.set_eq_enabled(on); }
  static std::string text(bool on) { return fmt::format("RX EQ {}", on_off(on)); }
};
template <>
struct PipelineSetting<cmd::SetRxEqGains> : ReceiverZero {
  static constexpr auto kField = &PipelineOnlySettings::rx_eq_gains_db;
  static std::array<double, 3> value(const cmd::SetRxEqGains& c) { return {c.low_db, c.mid_db, c.high_db}; }
  static void follow(RxPipeline& p, const std::array<double, 3>& g) { p.set_eq_gains(g[0], g[1], g[2]); }
  static std::string text(const std::array<double, 3>& g) {
    return fmt::format("RX EQ gains: low={:.1f} mid={:.1f} high={:.1f} dB", g[0], g[1], g[2]);
  }
};
// The shift needs the full-precision chain's mixer.
template <>
struct PipelineSetting<cmd::SetRxFreqShift> : ReceiverZero {
  static constexpr auto kField = &PipelineOnlySettings::rx_freq_shift_hz;
  static bool takes(const cmd::SetRxFreqShift& c, const RxPipeline& p) { return c.rx == 0 && p.is_full(); }
  static double value(const cmd::SetRxFreqShift& c) { return c.offset_hz; }
  static void follow(RxPipeline& p, double hz) { p.set_freq_shift(hz); }
  static std::string text(double hz) { return fmt::format("RX frequency shift set to {:.1f} Hz", hz); }
};
// The transmit rows: the command's value, as sent, to the pipeline's setter.
#define TAMRIX_TX_PIPELINE_SETTING(command, field, setter, log)       \
  template <>                                                         \
  struct PipelineSetting<cmd::command> : Transmitter {                \
    static constexpr auto kField = &PipelineOnlySettings::field;      \
    static auto value(const cmd::command& c) { return c.value; }      \
    template <class V>                                                \
    static void follow(TxPipeline& p, V v) {                          \
      p.setter(v);                                                    \
    }                                                                 \
    template <class V>                                                \
    static std::string text(V v) {                                    \
      return fmt::format(log, shown(v));                              \
    }                                                                 \
  };
TAMRIX_TX_PIPELINE_SETTING(SetFmDeviation, fm_deviation_hz, set_fm_deviation, "FM deviation set to {:.0f} Hz")
TAMRIX_TX_PIPELINE_SETTING(SetCarrierLevel, carrier_level, set_carrier_level, "Carrier level set to {:.2f}")
TAMRIX_TX_PIPELINE_SETTING(SetAlcEnabled, alc_enabled, set_alc_enabled, "ALC {}")
TAMRIX_TX_PIPELINE_SETTING(SetAlcMaxLevel, alc_max_level_db, set_alc_max_level, "ALC max level set to {:.1f} dB")
TAMRIX_TX_PIPELINE_SETTING(SetVoxThreshold, vox_threshold_db, set_vox_threshold_db, "VOX threshold set to {:.1f} dB")
TAMRIX_TX_PIPELINE_SETTING(SetVoxHangMs, vox_hang_ms, set_vox_hang_ms, "VOX hang time set to {} ms")
#undef TAMRIX_TX_PIPELINE_SETTING

template <class C>
concept PipelineCommand = requires { PipelineSetting<C>::kField; };
template <class C>
concept ReceivePipelineCommand =
    PipelineCommand<C> && std::same_as<typename PipelineSetting<C>::Pipeline, RxPipeline>;
template <class C>
concept TransmitPipelineCommand =
    PipelineCommand<C> && std::same_as<typename PipelineSetting<C>::Pipeline, TxPipeline>;

// Drives the pipeline, for a radio that rebuilds nothing. False when it does not take the value.
template <PipelineCommand C>
bool follow(typename PipelineSetting<C>::Pipeline& p, const C& c) {
  if (!PipelineSetting<C>::takes(c, p)) return false;
  PipelineSetting<C>::follow(p, PipelineSetting<C>::value(c));
  return true;
}

// Drives the pipeline and stores the value for the next rebuild. False when it does not take it.
template <PipelineCommand C>
bool pipeline_setting(PipelineOnlySettings& s, typename PipelineSetting<C>::Pipeline& p, const C& c) {
  if (!follow(p, c)) return false;
  s.*PipelineSetting<C>::kField = PipelineSetting<C>::value(c);
  return true;
}

// What the stored value now is, for the log.
template <PipelineCommand C>
std::string describe(const PipelineOnlySettings& s, const C&) {
  const auto& v = s.*PipelineSetting<C>::kField;
  return v ? PipelineSetting<C>::text(*v) : std::string("not set");
}

// Every stored value of the pipeline's kind back into a new or reset pipeline.
template <class P>
void restore(P& p, const PipelineOnlySettings& s) {
  const auto one = [&]<class C>(const C*) {
    if constexpr (PipelineCommand<C>) {
      if constexpr (std::same_as<typename PipelineSetting<C>::Pipeline, P>) {
        if (const auto& v = s.*PipelineSetting<C>::kField) PipelineSetting<C>::follow(p, *v);
      }
    }
  };
  [&]<class... Cs>(const std::variant<Cs...>*) { (one(static_cast<const Cs*>(nullptr)), ...); }(
      static_cast<const types::RadioCommandBase::Base*>(nullptr));
}

// A whole receive or transmit state from the window. What the operator tunes, listens to and
// keys is the record's own: frequency, mode (a pipeline rebuild, by its own command) and squelch
// always stay as the record has them. The rest a radio keeps apart says so here.
struct RxKeep {
  bool clear_origin = true;  // false: the record takes the state's origin (a radio that reports it)
};
struct TxKeep {
  bool keying = true;             // PTT, TUNE and what TUNE's end brings back (mode, drive)
  bool drive_under_tune = false;  // under TUNE the state's drive waits for TUNE's end
  bool audio_gain = false;        // the TX audio gain, for a radio that derives its own gain from it
  bool clear_origin = true;
};
types::RxState merge(types::RxState incoming, const types::RxState& current, RxKeep keep);
types::TxState merge(types::TxState incoming, const types::TxState& current, TxKeep keep);

// VFO settings of the radios that tune by themselves (the CAT transceiver asks its radio).
void on(VfoState& vfo, const cmd::SetActiveVfo& c);
void on(VfoState& vfo, const cmd::ToggleSplit& c);
void on(VfoState& vfo, const cmd::VfoReverse& c);
void on(VfoState& vfo, const cmd::VfoEqualize& c);
void on(VfoState& vfo, const cmd::VfoSwap& c);
void on(VfoState& vfo, const cmd::SetRit& c);
void on(VfoState& vfo, const cmd::SetXit& c);
void on(VfoState& vfo, const cmd::SetVfoAFrequency& c);
void on(VfoState& vfo, const cmd::SetVfoBFrequency& c);

}  // namespace tamrix::radio::apply
