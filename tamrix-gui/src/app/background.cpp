/*
 * Ends a radio session and lets the slow part of the goodbye finish on the runtime. end_session
 * empties the session record at once, then spawns one of the small tasks: a remote session is
 * closed, while a radio driven from here gets a Stop. Each task owns what it needs, so the record
 * can be reset or reused before the task has run. The remaining methods pass a keyer to rigctl and
 * refresh the proxy and device lists.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"

namespace tamrix::gui {

namespace {

std::vector<std::string> names_of(const std::vector<audio::AudioDeviceInfo>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const audio::AudioDeviceInfo& d : devices) out.push_back(d.name);
  return out;
}

}  // namespace

runtime::Task<void> send_stop_task(RadioTx radio_tx) {
  const types::RadioCommand stop = types::cmd::Stop{};
  // The lane is raised before the send because the send may wait for room in a full queue.
  raise_safety_lane(radio_tx, stop);
  auto sent = co_await radio_tx.commands.send(stop);
  (void)sent;
}

runtime::Task<void> stop_when_handed_over_task(runtime::OneShotReceiver<RadioTx> radio_tx) {
  // Yields nothing when the session ended without ever handing over a radio; there is then nobody
  // to stop.
  std::optional<RadioTx> tx = co_await radio_tx.recv();
  if (tx) co_await send_stop_task(std::move(*tx));
}

runtime::Task<void> close_remote_session_task(std::shared_ptr<RemoteSession> session) {
  if (session) co_await session->close();
}

void end_session(SessionRecord& session, RigctlRecord& rigctl, const runtime::RuntimeHandle& runtime) {
  session.pending_connect.clear();
  session.disconnect_requested = true;
  {
    std::lock_guard lock(session.phase->lock);
    session.phase->value = kSessionPhaseIdle;
  }
  // The record reads as unconnected from here on, while the local copy keeps a remote session's
  // handles alive for the abort and close below.
  Connection taken = std::exchange(session.connection, std::monostate{});
  session.remote_session.reset();
  session.last_event_at.reset();
  session.radio_lost = false;
  session.link_up_at.reset();
  session.local_keyer.reset();
  session.connecting = false;
  App::set_rigctl_keyer(nullptr, rigctl.keyer);
  session.remote_audio_devices.reset();
  std::optional<LocalAudioControl> local_audio = std::move(session.local_audio_devices);
  // A moved-from optional still counts as holding a value, so the reset is what really empties it.
  session.local_audio_devices.reset();
  session.local_audio_handover.reset();

  if (auto* remote = std::get_if<RemoteConnection>(&taken)) {
    // Cleared by generation, so a radio that a newer session has placed in the slot stays there.
    if (rigctl.radio) rigctl.radio->clear_if(session.remote_generation);
    for (runtime::TaskHandle<void>& t : remote->tasks) t.abort();
    if (runtime.valid()) runtime.spawn(close_remote_session_task(std::move(remote->session)));
  } else {
    // Every radio session kind gets a Stop that waits for room, so a busy queue cannot lose it.
    take_handovers(session);
    if (runtime.valid()) {
      if (session.radio_tx) {
        // Raised here as well as in the task, so the radio need not wait for the task to be
        // scheduled. The task gets its own copy of the sender, which outlives the reset below.
        raise_safety_lane(*session.radio_tx, types::RadioCommand(types::cmd::Stop{}));
        runtime.spawn(send_stop_task(*session.radio_tx));
      } else if (session.radio_tx_handover) {
        // Disconnected while still opening: the task waits for the handover and stops the radio as
        // soon as it arrives.
        runtime.spawn(stop_when_handed_over_task(std::move(*session.radio_tx_handover)));
      }
    }
  }
  session.radio_tx_handover.reset();
  local_audio.reset();
  session.radio_tx.reset();
  session.status->update([](RadioStatus& s) { s.connected = false; });
}

void App::disconnect() { end_session(session, rigctl, runtime); }

void App::set_rigctl_keyer(std::shared_ptr<const LocalKeyerHandle> keyer, const std::shared_ptr<RigctlKeyerSlot>& slot) {
  if (slot) slot->set(std::move(keyer));
}

void App::refresh_proxy_list() { gui::refresh_proxy_list(broker_records()); }

void App::refresh_device_lists() {
  device_lists.serial_ports = services.serial_ports();
  device_lists.capture_devices = names_of(services.input_devices());
  device_lists.playback_devices = names_of(services.output_devices());
}

}  // namespace tamrix::gui
