/*
 * Runs one session with a radio reached over the network. Everything is wired before the radio's
 * run loop starts: the audio taps are placed in the radio, its receivers are taken out, and the
 * slot and the status are claimed. The coroutine then awaits the run loop itself, so the events
 * are forwarded by a spawned task beside it. A failed creation leaves directly, while the refused
 * protocol and the normal end both go through end_session.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/gui/sessions.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kProtocol2Refused = "Protocol 2 streaming not yet implemented";

AudioGate gate_or_closed(AudioGate gate) { return gate ? gate : std::make_shared<std::atomic<bool>>(false); }

// Unwraps a receiver taken from the radio. A missing one counts as a programming error and trips
// the check, so it isn't reported as a failed session.
template <class T>
runtime::Receiver<T> take_receiver(Result<runtime::Receiver<T>, radio::RadioError> taken) {
  TAMRIX_CHECK(taken.ok(), "a freshly constructed radio holds all of its receivers");
  return std::move(taken).value();
}

// The end every way out of a session shares once it may have touched the slot and the status.
void end_session(NetworkSessionInputs& in, std::uint64_t generation) {
  if (in.rigctl_radio) in.rigctl_radio->clear_if(generation);
  in.status->release(generation);
  in.gui.request_repaint();
}

}  // namespace

runtime::Task<void> run_network_radio_session(NetworkSessionInputs in) {
  TAMRIX_CHECK(in.status && in.runtime.valid(), "a session needs the status record and the runtime");
  const std::uint64_t generation = in.generation != 0 ? in.generation : next_session_generation();

  // A create_radio given by the caller takes the place of the real constructor.
  auto made = in.create_radio ? in.create_radio(in.device) : radio::Radio::create(in.device);
  if (!made) {
    const std::string text = made.error().message();
    TAMRIX_ERROR(kAppTarget, "Failed to create radio: {}", text);
    // Only the error text changes. This session has published nothing yet, so end_session isn't
    // called here.
    in.status->update([&text](RadioStatus& s) { s.error = text; });
    in.gui.request_repaint();
    co_return;
  }
  // The run loop works on the record in place: it stays in this frame until the end.
  auto radio = std::make_unique<radio::Radio>(std::move(made).value());
  // Holds its own copies of the sender and the safety lane, since it is handed out here and stored
  // in the rigctl slot further down.
  const RadioTx radio_tx{radio->command_tx, radio->safety};
  if (!in.radio_tx.is_closed()) (void)std::move(in.radio_tx).send(radio_tx);

  // Refused before anything shows it connected.
  if (in.device.protocol == protocol::HpsdrProtocol::Protocol2) {
    TAMRIX_ERROR(kAppTarget, "Radio run error: {}", kProtocol2Refused);
    in.status->update_if_current(generation, [](RadioStatus& s) {
      s.connected = false;
      s.error = kProtocol2Refused;
    });
    // The slot isn't set yet on this path, so clear_if finds another generation there and leaves
    // that radio alone.
    end_session(in, generation);
    co_return;
  }

  auto cw_tap = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  const AudioGate cw_gate = gate_or_closed(in.cw_reader_gate);
  // The sender moves into the radio and so lives as long as it does; the receiver goes to the
  // forwarder, which watches the same gate.
  radio->rx_audio_taps[0] = radio::RxAudioTap{std::move(cw_tap.first), cw_gate};
  in.runtime.spawn(forward_audio_tap(std::move(cw_tap.second), in.cw_audio_tx, cw_gate));

  auto recorder_tap = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  radio->rx_audio_taps[1] = radio::RxAudioTap{std::move(recorder_tap.first), gate_or_closed(in.recording_flag)};
  in.runtime.spawn(forward_audio_tap(std::move(recorder_tap.second), in.recording_tx, nullptr));

  if (in.rigctl_radio) in.rigctl_radio->set(generation, radio_tx);

  // The four receivers come out before run starts, so the forwarders are already listening when
  // the first frames and events arrive.
  auto rx_spectrum = take_receiver(radio->take_rx_spectrum_rx());
  auto events = take_receiver(radio->take_event_rx());
  auto tx_spectrum = take_receiver(radio->take_tx_spectrum_rx());
  auto monitor = take_receiver(radio->take_monitor_spectrum_rx());

  const protocol::DiscoveredDevice device = in.device;
  in.status->claim(generation, [&device](RadioStatus& s) { s.device = device; });
  in.gui.request_repaint();

  runtime::TaskHandle<void> forwarders[] = {
      in.runtime.spawn(forward_spectrum_frames(std::move(rx_spectrum), in.window.rx_spectrum, kRepaintDelay, in.gui)),
      in.runtime.spawn(forward_spectrum_frames(std::move(tx_spectrum), in.window.tx_spectrum, kRepaintDelay, in.gui)),
      in.runtime.spawn(
          forward_spectrum_frames(std::move(monitor), in.window.monitor_spectrum, kRepaintDelay, in.gui)),
      // A network radio has no receive-only bands: none left from an earlier radio either.
      in.runtime.spawn(forward_radio_events(std::move(events), in.window.events, kRepaintDelay, in.status, in.gui,
                                            generation, nullptr, radio::ev::RxOnlyBands{})),
  };

  auto running = radio->run(std::move(in.run_options));
  Result<void, radio::RadioError> result = co_await std::move(running);
  if (!result) {
    const std::string text = result.error().message();
    TAMRIX_ERROR(kAppTarget, "Radio run error: {}", text);
    // Written before end_session releases the record, while this generation still holds it. A run
    // that ends without an error leaves the text alone.
    in.status->update_if_current(generation, [&text](RadioStatus& s) {
      s.connected = false;
      s.error = text;
    });
  }

  // Includes the events forwarder, which here is a task of its own and not part of this coroutine.
  for (auto& f : forwarders) f.abort();
  end_session(in, generation);
  // The radio goes with the frame, and with it the tap senders: the tap forwarders end.
}

}  // namespace tamrix::gui
