/*
 * Builds the starting state of a radio and the object that owns it together with its link and
 * queues. Radio::create sizes the receiver list, opens five bounded channels, stores both ends of
 * each and returns the object by value. The receiving ends sit in optionals: a take method moves
 * its receiver out once, and a second call gets an error, so two consumers cannot claim the same
 * queue this way.
 */
#include "tamrix/radio/radio.hpp"

#include <algorithm>

#include "tamrix/base/log.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::radio {

using types::Mode;

types::RxState default_rx_state() {
  types::RxState s;
  s.frequency = 7'074'000;
  s.mode = Mode::USB;
  s.filter = types::FilterPreset::F5;
  s.filter_low = 100;
  s.filter_high = 3000;
// Each entry of the settings list expands to one assignment, so a setting added there gets its
// start value without a change to this function.
#define TAMRIX_RX_START(c, kind, type, member, key, stored, start, ...) s.member = start;
  TAMRIX_RX_SETTINGS(TAMRIX_RX_START, _)
#undef TAMRIX_RX_START
  s.squelch_enabled = false;
  s.squelch_level = 0.0;
  s.cw_pitch = 600;
  s.click_tune_offset = 1500;
  return s;
}

types::TxState default_tx_state() {
  types::TxState s;
  s.frequency = 7'074'000;
  s.mode = Mode::USB;
  s.ptt = false;
  s.vox_threshold = 0.3;
  s.tune_enabled = false;
#define TAMRIX_TX_START(c, kind, type, member, where, key, stored, start, ...) s.member = start;
  TAMRIX_TX_SETTINGS(TAMRIX_TX_START, _)
#undef TAMRIX_TX_START
  return s;
}

RadioState RadioState::create(protocol::HpsdrBoard board, protocol::HpsdrProtocol protocol,
                              std::uint32_t reported_count) {
  RadioState s;
  s.board = board;
  s.protocol = protocol;
  // The smaller of what the board has and what was reported, the latter raised to at least 1. On a
  // board with 4 receivers a report of 0 gives 1 and a report of 8 gives 4.
  const std::size_t n = std::min<std::size_t>(protocol::receiver_count(board), std::max<std::uint32_t>(reported_count, 1));
  s.receivers.assign(n, default_rx_state());
  return s;
}

std::string RadioError::message() const {
  switch (kind_) {
    case Kind::Protocol: return "protocol: " + protocol_.message();
    case Kind::Audio: return "audio: " + text_;
    case Kind::Other: return text_;
  }
  // Keeps a return on the path past the switch, for a kind_ that matches no case.
  return text_;
}

Radio::Radio(Radio&&) noexcept = default;
Radio& Radio::operator=(Radio&&) noexcept = default;
// Destroying the owned link needs its complete type, which link.hpp provides here.
Radio::~Radio() = default;

Result<Radio, RadioError> Radio::create(protocol::DiscoveredDevice device) {
  const std::uint32_t reported = std::max<std::uint32_t>(device.receivers, 1);
  Radio r;
  r.state = RadioState::create(device.board, device.protocol, reported);

  auto [event_tx, event_rx] = runtime::Channel<RadioEvent>::bounded(kEventQueue);
  auto [rx_spec_tx, rx_spec_rx] = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  auto [tx_spec_tx, tx_spec_rx] = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  auto [mon_spec_tx, mon_spec_rx] = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  auto [command_tx, command_rx] = runtime::Channel<types::RadioCommand>::bounded(kCommandQueue);
  r.event_tx = std::move(event_tx);
  r.event_rx = std::move(event_rx);
  r.rx_spectrum_tx = std::move(rx_spec_tx);
  r.rx_spectrum_rx = std::move(rx_spec_rx);
  r.tx_spectrum_tx = std::move(tx_spec_tx);
  r.tx_spectrum_rx = std::move(tx_spec_rx);
  r.monitor_spectrum_tx = std::move(mon_spec_tx);
  r.monitor_spectrum_rx = std::move(mon_spec_rx);
  r.command_tx = std::move(command_tx);
  r.command_rx = std::move(command_rx);

  TAMRIX_DEBUG(kRadioTarget, "Radio created for {} ({}, {} RX)", device.board, device.protocol, reported);
  r.created_at = std::chrono::steady_clock::now();
  r.link = std::make_unique<Protocol1Link>();
  // The move comes last because the state and the log line above still read device.
  r.device = std::move(device);
  return r;
}

namespace {

// Moves the receiver out and empties the slot. A moved-from optional still counts as engaged, so
// without the reset a second call would return a hollow receiver instead of the error.
template <class T>
Result<runtime::Receiver<T>, RadioError> take_once(std::optional<runtime::Receiver<T>>& slot, const char* error) {
  if (!slot) return Err{RadioError::other(error)};
  runtime::Receiver<T> r = std::move(*slot);
  slot.reset();
  return r;
}

}  // namespace

Result<runtime::Receiver<RadioEvent>, RadioError> Radio::take_event_rx() {
  return take_once(event_rx, "event_receiver already taken");
}
Result<runtime::Receiver<SpectrumFrame>, RadioError> Radio::take_rx_spectrum_rx() {
  return take_once(rx_spectrum_rx, "rx_spectrum_receiver already taken");
}
Result<runtime::Receiver<SpectrumFrame>, RadioError> Radio::take_tx_spectrum_rx() {
  return take_once(tx_spectrum_rx, "tx_spectrum_receiver already taken");
}
Result<runtime::Receiver<SpectrumFrame>, RadioError> Radio::take_monitor_spectrum_rx() {
  return take_once(monitor_spectrum_rx, "monitor_spectrum_receiver already taken");
}
Result<runtime::Receiver<types::RadioCommand>, RadioError> Radio::take_command_rx() {
  return take_once(command_rx, "command_receiver already taken — run() can only be called once");
}

}  // namespace tamrix::radio
