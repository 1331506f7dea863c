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
  TAMRIX_RX_IF_##kind(template <> struct ReceiverSetting<cmd::command> {                                           \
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
