#pragma once
// The one applier: what a command does to the stored records every radio shares (receivers,
// transmitter, VFOs), held to the command's range. Each radio calls it first and then does only
// what is its own: pipeline, link, CAT, events, log.
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio::apply {

namespace cmd = types::cmd;

// Receiver settings: one row each, indexed by receiver, stored in that receiver's record;
// receiver 0's value also drives the receive pipeline. A new receive setting is one row here.
template <class C>
struct ReceiverSetting;

inline const char* on_off(bool on) { return on ? "enabled" : "disabled"; }

template <>
struct ReceiverSetting<cmd::SetNrMode> {
  static constexpr auto kField = &types::RxState::nr_mode;
  static types::NrMode value(const cmd::SetNrMode& c) { return c.mode; }
  static void follow(RxPipeline& p, types::NrMode v) { p.set_nr_mode(v); }
  static std::string text(types::NrMode v) { return fmt::format("NR mode set to {}", v); }
};
template <>
struct ReceiverSetting<cmd::SetNrReduction> {
  static constexpr auto kField = &types::RxState::nr_reduction;
  static double value(const cmd::SetNrReduction& c) { return c.factor; }
  static void follow(RxPipeline& p, double v) { p.set_nr_reduction(v); }
  static std::string text(double v) { return fmt::format("NR reduction set to {:.1f}", v); }
};
template <>
struct ReceiverSetting<cmd::SetNrStrength> {
  static constexpr auto kField = &types::RxState::nr_strength;
  static float value(const cmd::SetNrStrength& c) { return c.strength; }
  static void follow(RxPipeline& p, float v) { p.set_nr_strength(v); }
  static std::string text(float v) { return fmt::format("NR strength set to {:.2f}", v); }
};
template <>
struct ReceiverSetting<cmd::SetNrReleaseMs> {
  static constexpr auto kField = &types::RxState::nr_release_ms;
  static float value(const cmd::SetNrReleaseMs& c) { return c.ms; }
  static void follow(RxPipeline& p, float v) { p.set_nr_release_ms(v); }
  static std::string text(float v) { return fmt::format("NR release set to {} ms", v); }
};
template <>
struct ReceiverSetting<cmd::SetNrThresholdDb> {
  static constexpr auto kField = &types::RxState::nr_threshold_db;
  static float value(const cmd::SetNrThresholdDb& c) { return c.db; }
  static void follow(RxPipeline& p, float v) { p.set_nr_threshold_db(v); }
  static std::string text(float v) { return fmt::format("NR threshold set to {:.1f} dB", v); }
};
template <>
struct ReceiverSetting<cmd::SetNrKneeDb> {
  static constexpr auto kField = &types::RxState::nr_knee_db;
  static float value(const cmd::SetNrKneeDb& c) { return c.db; }
  static void follow(RxPipeline& p, float v) { p.set_nr_knee_db(v); }
  static std::string text(float v) { return fmt::format("NR knee set to {:.1f} dB", v); }
};
template <>
struct ReceiverSetting<cmd::SetNbEnabled> {
  static constexpr auto kField = &types::RxState::nb_enabled;
  static bool value(const cmd::SetNbEnabled& c) { return c.enabled; }
  static void follow(RxPipeline& p, bool v) { p.set_nb_enabled(v); }
  static std::string text(bool v) { return fmt::format("NB {}", on_off(v)); }
};
template <>
struct ReceiverSetting<cmd::SetNbThreshold> {
  static constexpr auto kField = &types::RxState::nb_threshold;
  static double value(const cmd::SetNbThreshold& c) { return c.threshold; }
  static void follow(RxPipeline& p, double v) { p.set_nb_threshold(v); }
  static std::string text(double v) { return fmt::format("NB threshold set to {:.2f}", v); }
};
template <>
struct ReceiverSetting<cmd::SetAnfEnabled> {
  static constexpr auto kField = &types::RxState::anf_enabled;
  static bool value(const cmd::SetAnfEnabled& c) { return c.enabled; }
  static void follow(RxPipeline& p, bool v) { p.set_anf_enabled(v); }
  static std::string text(bool v) { return fmt::format("ANF {}", on_off(v)); }
};
template <>
struct ReceiverSetting<cmd::SetAgc> {
  static constexpr auto kField = &types::RxState::agc_mode;
  static types::AgcMode value(const cmd::SetAgc& c) { return c.mode; }
  static void follow(RxPipeline& p, types::AgcMode v) { p.set_agc_mode(v); }
  static std::string text(types::AgcMode v) { return fmt::format("AGC mode set to {}", v); }
};
template <>
struct ReceiverSetting<cmd::SetAgcDecay> {
  static constexpr auto kField = &types::RxState::agc_decay_ms;
  static float value(const cmd::SetAgcDecay& c) { return c.decay_ms; }
  static void follow(RxPipeline& p, float v) { p.set_agc_decay_ms(v); }
  static std::string text(float v) { return fmt::format("AGC decay set to {} ms", v); }
};
template <>
struct ReceiverSetting<cmd::SetAgcTarget> {
  static constexpr auto kField = &types::RxState::agc_target_db;
  static float value(const cmd::SetAgcTarget& c) { return c.target_db; }
  static void follow(RxPipeline& p, float v) { p.set_agc_target(v); }
  static std::string text(float v) { return fmt::format("AGC target set to {} dBFS", v); }
};
template <>
struct ReceiverSetting<cmd::SetAgcFixedGain> {
  static constexpr auto kField = &types::RxState::gain_db;
  static double value(const cmd::SetAgcFixedGain& c) { return c.gain_db; }
  static void follow(RxPipeline& p, double v) { p.set_agc_fixed_gain(v); }
  static std::string text(double v) { return fmt::format("AGC fixed gain set to {:.1f} dB", v); }
};
template <>
struct ReceiverSetting<cmd::SetSuperhetEnabled> {
  static constexpr auto kField = &types::RxState::superhet_enabled;
  static bool value(const cmd::SetSuperhetEnabled& c) { return c.enabled; }
  static void follow(RxPipeline& p, bool v) { p.set_superhet_enabled(v); }
  static std::string text(bool v) { return fmt::format("Superhet emulator {}", on_off(v)); }
};
template <>
struct ReceiverSetting<cmd::SetSuperhetStrength> {
  using C = cmd::SetSuperhetStrength;
  static constexpr auto kField = &types::RxState::superhet_strength;
  static float value(const C& c) { return clamp_total(c.strength, C::kMin, C::kMax); }
  static void follow(RxPipeline& p, float v) { p.set_superhet_strength(v); }
  static std::string text(float v) { return fmt::format("Superhet strength set to {:.2f}", v); }
};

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

// Transmitter settings.
void on(types::TxState& tx, const cmd::SetTxAudioGain& c);
void on(types::TxState& tx, const cmd::SetMicGain& c);
void on(types::TxState& tx, const cmd::SetMicAutoGain& c);
void on(types::TxState& tx, const cmd::SetTxFilter& c);
void on(types::TxState& tx, const cmd::SetCwRiseTimeMs& c);
void on(types::TxState& tx, const cmd::SetTunePower& c);
void on(types::TxState& tx, const cmd::SetCessb& c);
void on(types::TxState& tx, const cmd::SetCompressorThreshold& c);
void on(types::TxState& tx, const cmd::SetCompressorRatio& c);
void on(types::TxState& tx, const cmd::SetVoxEnabled& c);
void on(types::TxState& tx, const cmd::SetVoxThreshold& c);
void on(types::TxState& tx, const cmd::SetVoxHangMs& c);
void on(types::TxState& tx, const cmd::SetEqEnabled& c);
void on(types::TxState& tx, const cmd::SetEqGains& c);
void on(types::TxState& tx, const cmd::SetLevelerEnabled& c);
void on(types::TxState& tx, const cmd::SetLevelerTarget& c);
void on(types::TxState& tx, const cmd::SetLevelerMaxGain& c);
void on(types::TxState& tx, const cmd::SetCompressorEnabled& c);
void on(types::TxState& tx, const cmd::SetCompressorMode& c);
void on(types::TxState& tx, const cmd::SetSpectralCompressorSettings& c);
void on(types::TxState& tx, const cmd::SetSwrProtectionEnabled& c);
void on(types::TxState& tx, const cmd::SetSwrProtectionThreshold& c);
void on(types::TxState& tx, const cmd::SetSwrProtectionDwellMs& c);
void on(types::TxState& tx, const cmd::SetMonitorEnabled& c);
void on(types::TxState& tx, const cmd::SetMonitorVolume& c);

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
