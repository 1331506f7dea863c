/*
 * Runs one session with a radio attached to this computer, from opening it to letting go of the
 * shared records. The coroutine opens the radio, hands out its command sender, starts the sound,
 * then publishes the radio in the rigctl slot and the status record. It stays in the event
 * forwarder for as long as the radio's events last, and that wait is what keeps the session alive.
 * The generation number goes with its writes to the slot and the status, so that a session that
 * ends late can tell its own entry from a newer one.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/gui/configured_opener.hpp"
#include "tamrix/gui/sessions.hpp"

namespace tamrix::gui {

namespace {

// A missing flag becomes a fresh one set to false, so the taps and the CW forwarder have a flag to
// read instead of null.
AudioGate flag_or_clear(AudioGate flag) { return flag ? flag : std::make_shared<std::atomic<bool>>(false); }

void show_failure(LocalSessionInputs& in, std::uint64_t generation, std::string text) {
  in.status->update_if_current(generation, [&text](RadioStatus& s) {
    s.connected = false;
    s.error = std::move(text);
  });
  in.gui.request_repaint();
}

}  // namespace

std::shared_ptr<LocalRadioOpener> product_local_radio_opener() {
  return configured_radio_opener();
}

// The result points into control, so control has to stay in place for as long as the queues are
// used.
AudioDeviceQueues audio_device_queues(const LocalAudioControl& control) {
  return AudioDeviceQueues{&control.output_switch, &control.input_switch};
}

runtime::Task<void> run_local_device_session(LocalSessionInputs in) {
  TAMRIX_CHECK(in.status && in.runtime.valid(), "a session needs the status record and the runtime");
  // Zero means the caller chose no number. The counter starts at 1, so a drawn number isn't
  // mistaken for "none".
  const std::uint64_t generation = in.generation != 0 ? in.generation : next_session_generation();
  const std::shared_ptr<LocalRadioOpener> opener = in.opener ? in.opener : product_local_radio_opener();

  // The CW reader tap and the recorder tap; the recorder's gets nothing while transmitting.
  auto cw_tap = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  auto recorder_tap = runtime::Channel<AudioBlock>::bounded(kAudioTapQueue);
  const AudioGate cw_gate = flag_or_clear(in.cw_reader_gate);
  std::vector<devices::AudioTap> taps;
  // The sending ends leave with the opener, while the receiving ends stay in this frame until the
  // forwarders are spawned below.
  taps.push_back(devices::AudioTap{std::move(cw_tap.first), cw_gate, false});
  taps.push_back(devices::AudioTap{std::move(recorder_tap.first), flag_or_clear(in.recording_flag), true});

  auto opening = opener->open(in.kind, in.index, std::move(taps));
  Result<LocalRadioHandle, std::string> opened = co_await std::move(opening);
  if (!opened) {
    const std::string text = std::move(opened).error();
    TAMRIX_ERROR(kAppTarget, "{}: {}", in.display_name, text);
    // Neither the slot nor the status was claimed yet, so there is nothing to release. The senders
    // in.radio_tx and in.local_audio go unsent with the frame.
    show_failure(in, generation, text);
    co_return;
  }
  LocalRadioHandle radio = std::move(opened).value();
  // Sent before the audio host starts, so whoever waits for the sender doesn't also wait for the
  // sound devices.
  if (!in.radio_tx.is_closed()) (void)std::move(in.radio_tx).send(radio.radio_tx);

  // Stays empty both when the radio brings no local audio and when the host fails to start; only
  // the second case also fills no_sound.
  std::optional<LocalAudioControl> control;
  std::optional<std::string> no_sound;  // shown once the session has the status record
  if (radio.local_audio) {
    LocalRadioHandle::LocalAudio& local = *radio.local_audio;
    devices::LocalAudioHostConfig config;
    config.blocks = std::move(local.blocks);
    config.pool = std::move(local.pool);
    config.taps = std::move(local.taps);
    config.mic_buffer = std::move(local.mic);
    config.output_device = in.output_device;
    config.input_device = in.input_device;
    config.host = in.audio_host;
    // The microphone's absence is the host's warning. Without an output the radio still serves
    // for control (its own speaker plays): the session goes on without sound here.
    auto starting = devices::start_local_audio_host(std::move(config));
    Result<LocalAudioControl, devices::AudioHostError> started = co_await std::move(starting);
    if (started) {
      control = std::move(started).value();
    } else {
      const std::string text = started.error().message();
      TAMRIX_WARN(kAppTarget, "{}: can't open the audio output: {}; going on without sound here", in.display_name, text);
      no_sound = fmt::format("audio output: {} (the radio is connected without sound here)", text);
    }
  }
  // Sent even when empty, so the receiver learns that there is no sound control.
  if (!in.local_audio.is_closed()) (void)std::move(in.local_audio).send(control);

  // These two handles aren't kept, so the abort at the end doesn't reach the tap forwarders.
  in.runtime.spawn(forward_audio_tap(std::move(cw_tap.second), in.cw_audio_tx, cw_gate));
  in.runtime.spawn(forward_audio_tap(std::move(recorder_tap.second), in.recording_tx, nullptr));

  if (in.rigctl_radio) in.rigctl_radio->set(generation, radio.radio_tx);

  // An empty no_sound clears an error left from before, while a filled one shows the sound failure
  // on a radio that is otherwise connected.
  in.status->claim(generation, [&no_sound](RadioStatus& s) {
    s.device.reset();
    s.error = std::move(no_sound);
  });
  in.gui.request_repaint();

  runtime::TaskHandle<void> forwarders[] = {
      in.runtime.spawn(
          forward_spectrum_frames(std::move(radio.rx_spectrum), in.window.rx_spectrum, kRepaintDelay, in.gui)),
      in.runtime.spawn(
          forward_spectrum_frames(std::move(radio.tx_spectrum), in.window.tx_spectrum, kRepaintDelay, in.gui)),
      in.runtime.spawn(forward_spectrum_frames(std::move(radio.monitor_spectrum), in.window.monitor_spectrum,
                                               kRepaintDelay, in.gui)),
  };

  // Inline, so that the transmit flag follows Ptt before the window sees it.
  AudioGate transmitting = control ? control->ptt_flag : nullptr;
  auto draining = forward_radio_events(std::move(radio.events), in.window.events, kRepaintDelay, in.status, in.gui,
                                       generation, std::move(transmitting),
                                       radio::ev::RxOnlyBands{std::move(radio.rx_only_bands)});
  co_await std::move(draining);

  // The events have ended, so no more frames are wanted from the three spectrum forwarders.
  for (auto& f : forwarders) f.abort();
  if (radio.task.valid()) {
    // The radio's own failure was its to report; its end is all that counts here.
    auto joining = std::move(radio.task).join_async();
    (void)co_await std::move(joining);
  }
  // Cleared only if the slot still holds this generation: a newer session may have put its own
  // radio there while this one was ending.
  if (in.rigctl_radio) in.rigctl_radio->clear_if(generation);
  in.status->release(generation);
  in.gui.request_repaint();
}

}  // namespace tamrix::gui
