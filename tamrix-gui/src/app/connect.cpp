/*
 * Turns a device picked in the list into a running session. connect_selected_device switches the
 * settings to the radio's key, then starts a proxy, network or local session by the device's
 * source. The network and local starters end the running session, reset the shared records, create
 * the queues and one-shot handovers, and spawn a task holding the sending ends while the App keeps
 * the receiving ones. The helpers at the top manage the pending connection and derive the keys
 * under which a radio's settings are kept.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/remote_frame.hpp"
#include "tamrix/gui/local_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include "tamrix/base/text.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kTarget = "tamrix_gui::app";

}  // namespace

// Removes the status text a reconnect left behind, recognised by attempts having been made without
// an operator disconnect. It has to run before set() or clear(), since both zero the attempts it
// looks at.
void leave_reconnect(SessionRecord& session) {
  if (session.pending_connect.attempts != 0 && !session.pending_connect.operator_disconnected)
    session.status_text.reset();
}

// Aims the slot at a new target with a fresh history, so the delay starts again at its initial
// value instead of one grown by an earlier target's failures.
void PendingSlot::set(const RemoteTarget& t) {
  target = t;
  pending = false;
  attempts = 0;
  operator_disconnected = false;
  delay_s = kReconnectStartDelayS;
  last_failure.reset();
}

// Besides forgetting the target, this marks the slot as disconnected by the operator. The next
// set() lifts the mark.
void PendingSlot::clear() {
  operator_disconnected = true;
  target.reset();
  pending = false;
  attempts = 0;
  delay_s = kReconnectStartDelayS;
  last_failure.reset();
}

// The returned closure shares ownership of the phase, so it stays usable even after the session
// record has let go of it.
std::function<void(std::uint8_t)> spawn_proxy_session_closure(std::shared_ptr<SessionPhase> phase, ui::RepaintHandle gui) {
  return [phase = std::move(phase), gui = std::move(gui)](std::uint8_t value) {
    {
      // The scope ends the lock before the repaint request, so a window that reads the phase in
      // response does not meet a lock still held here.
      std::lock_guard lock(phase->lock);
      phase->value = value;
    }
    gui.request_repaint();
  };
}

std::string settings_key(const protocol::GenericDevice& device) {
  using Source = protocol::GenericDevice::Source;
  // The proxy address is part of the key only for a radio reached through a proxy. The view points
  // into the device, which outlives the call.
  const std::optional<std::string_view> proxy =
      device.source == Source::Proxy ? std::optional<std::string_view>(device.proxy_url) : std::nullopt;
  return radio_key(device.mac, device.addr, proxy);
}

std::optional<AttachedReference> parse_attached_reference(std::string_view address) {
  std::string_view host = trim_ascii(address);
  host = host.substr(0, host.find(':'));
  const auto octets = parse_dotted_ipv4(host);
  if (!octets || (*octets)[0] != 0 || (*octets)[1] != 0 || (*octets)[2] > 3) return std::nullopt;
  return AttachedReference{static_cast<LocalRadioKind>((*octets)[2]), (*octets)[3]};
}

// Builds the key from the entry's own id, so it stays the same when the entry moves to another
// place in the list. An index with no entry behind it gives nothing, and connect_selected_device
// then falls back to settings_key.
std::optional<std::string> local_radio_settings_key(const devices::DeviceRegistry& registry, AttachedReference ref) {
  switch (ref.kind) {
    case LocalRadioKind::Cat:
      if (auto e = registry.cat_entry(ref.index)) return "local|cat:" + e->id;
      break;
    case LocalRadioKind::Composite:
      if (auto e = registry.composite_entry(ref.index)) return "local|composite:" + e->control_id;
      break;
    case LocalRadioKind::Rtl:
      if (auto e = registry.rtl_entry(ref.index)) return "local|rtl:" + e->id;
      break;
    case LocalRadioKind::Flex:
      if (auto e = registry.flex1500_entry(ref.index)) return "local|flex:" + e->id;
      break;
  }
  return std::nullopt;
}

// Pairs each local radio's key by list position with its stable key, so settings stored under the
// first can be found again under the second.
std::vector<std::pair<std::string, std::string>> positional_radio_keys(const devices::DeviceRegistry& registry) {
  const std::pair<LocalRadioKind, std::size_t> lists[] = {
      {LocalRadioKind::Cat, registry.cat_entries().size()},
      {LocalRadioKind::Composite, registry.composite_entries().size()},
      {LocalRadioKind::Rtl, registry.rtl_entries().size()},
      {LocalRadioKind::Flex, registry.flex1500_entries().size()},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [kind, count] : lists) {
    const auto code = static_cast<std::uint8_t>(kind);
    // The cap bounds the index before it is narrowed to a single byte below.
    for (std::size_t i = 0; i < std::min(count, kLocalRecordsPerKind); ++i) {
      const auto at = static_cast<std::uint8_t>(i);
      const std::string positional =
          radio_key(format_mac({0, 0, code, 0, 0, at}), fmt::format("0.0.{}.{}:0", code, at), std::nullopt);
      if (auto stable = local_radio_settings_key(registry, AttachedReference{kind, i}))
        out.emplace_back(positional, std::move(*stable));
    }
  }
  return out;
}

const devices::DeviceRegistry& App::local_registry() const {
  return connpanel.registry ? *connpanel.registry : devices::DeviceRegistry::global();
}

void App::connect_selected_device(protocol::GenericDevice device) {
  using Source = protocol::GenericDevice::Source;
  // Step A: the outgoing radio's state is saved and the incoming one's applied (nothing when the
  // key is already the active one). A radio on this computer is known by its stable id.
  std::optional<std::string> key;
  if (device.source == Source::Attached)
    if (const auto ref = parse_attached_reference(device.addr)) key = local_radio_settings_key(local_registry(), *ref);
  settings.connect(key ? *key : settings_key(device));

  switch (device.source) {
    case Source::Proxy: {
      // Like the other refusals in this switch, this returns before end_running_session, so a
      // running session survives a connection that cannot be started.
      if (!services.remote->available()) {
        TAMRIX_ERROR(kTarget, "{}", kRemoteUnavailable);
        return;
      }
      const RemoteTarget target = types::remote_target::Direct{device.proxy_url, device.addr};
      // Ending the old session comes first, because disconnecting clears the pending slot and
      // would wipe the target set below.
      end_running_session();
      leave_reconnect(session);
      session.radio_name = device.hw_type;
      session.pending_connect.set(target);
      start_proxy_session(*this, target);
      return;
    }
    case Source::Local:
      // start_network_session dereferences the discovered device without a test and relies on this
      // one.
      if (!device.discovered) {
        TAMRIX_ERROR(kTarget, "GenericDevice marked Local but has no DiscoveredDevice");
        return;
      }
      start_network_session(std::move(device));
      return;
    case Source::Attached: {
      const auto ref = parse_attached_reference(device.addr);
      if (!ref) {
        TAMRIX_ERROR(kTarget, "attached device {} has no valid reference", device.addr);
        return;
      }
      start_local_session(device, *ref);
      return;
    }
  }
}

void App::end_running_session() {
  if (session.running()) disconnect();
}

// Brings the records shared by network and local sessions back to their starting state. Call it
// after end_running_session and before filling in the new connection.
void App::begin_session_records() {
  frame::forget_radio_reports(frame_state.display);
  // The axis is the last radio's until this one sends a frame, if it ever does.
  if (panadapter.spectrum) panadapter.spectrum->axis_known = false;
  leave_reconnect(session);
  // Neither kind of session retries through this slot, so it is emptied. That also sets
  // operator_disconnected, although here nobody disconnected.
  session.pending_connect.clear();
  session.connecting = true;
  session.remote = false;
  session.last_event_at.reset();
  session.radio_lost = false;
  session.link_up_at.reset();
}

void App::start_network_session(protocol::GenericDevice device) {
  if (!runtime.valid()) return;
  end_running_session();
  begin_session_records();
  session.radio_name.clear();  // the discovered device names it
  session.connection = NetworkConnection{};

  auto [senders, receivers] = make_session_queues();
  session.receivers = std::move(receivers);
  // The radio's command sender exists only once the session task has opened the radio, so it comes
  // back through a one-shot. end_session uses the same receiver to stop a radio that was still
  // opening.
  auto [radio_once_tx, radio_once_rx] = runtime::oneshot<RadioTx>();
  session.radio_tx_handover = std::move(radio_once_rx);

  NetworkSessionInputs in;
  in.runtime = runtime;
  in.device = std::move(*device.discovered);
  in.radio_tx = std::move(radio_once_tx);
  in.cw_audio_tx = cw_tap.tx;
  in.cw_reader_gate = cw_tap.gate;
  in.recording_tx = recorder.recording_tx;
  in.recording_flag = recorder.recording_flag;
  in.window = std::move(senders);
  in.status = session.status;
  in.gui = repaint;
  in.rigctl_radio = rigctl.radio;
  // A new number for each session lets status and rigctl changes from an older task that is still
  // winding down be told apart from this one's.
  in.generation = next_session_generation();
  in.create_radio = services.create_radio;
  in.run_options = services.run_options;
  session.task = runtime.spawn(run_network_radio_session(std::move(in)));
}

void App::start_local_session(const protocol::GenericDevice& device, AttachedReference ref) {
  if (!runtime.valid()) {
    TAMRIX_ERROR(kTarget, "no asynchronous runtime is available to open {}", device.hw_type);
    return;
  }
  end_running_session();
  begin_session_records();
  session.radio_name = device.hw_type;
  // True for a composite radio whose receive audio comes from a CAT radio entry. It is worked out
  // now because the connection record carries it from the start.
  bool receives_on_cat = false;
  if (ref.kind == LocalRadioKind::Composite)
    if (auto e = local_registry().composite_entry(ref.index))
      receives_on_cat = std::holds_alternative<devices::CatRadioEntry>(e->rx_audio.radio);
  session.connection = LocalDeviceConnection{ref.kind, receives_on_cat};

  auto [senders, receivers] = make_session_queues();
  session.receivers = std::move(receivers);
  auto [radio_once_tx, radio_once_rx] = runtime::oneshot<RadioTx>();
  session.radio_tx_handover = std::move(radio_once_rx);
  // The optional inside the one-shot lets the session answer that the radio has no local audio
  // control, which differs from not having answered yet.
  auto [audio_once_tx, audio_once_rx] = runtime::oneshot<std::optional<LocalAudioControl>>();
  session.local_audio_handover = std::move(audio_once_rx);

  LocalSessionInputs in;
  in.runtime = runtime;
  in.kind = ref.kind;
  in.index = ref.index;
  in.display_name = device.hw_type;
  in.opener = services.local_opener;
  in.radio_tx = std::move(radio_once_tx);
  in.local_audio = std::move(audio_once_tx);
  in.cw_audio_tx = cw_tap.tx;
  in.cw_reader_gate = cw_tap.gate;
  in.recording_tx = recorder.recording_tx;
  in.recording_flag = recorder.recording_flag;
  in.window = std::move(senders);
  // The chosen audio devices are passed as the settings stand now, after settings.connect has
  // applied this radio's own.
  in.output_device = settings.audio_output_device;
  in.input_device = settings.audio_input_device;
  in.status = session.status;
  in.gui = repaint;
  in.rigctl_radio = rigctl.radio;
  in.generation = next_session_generation();
  in.audio_host = services.audio_host;
  session.task = runtime.spawn(run_local_device_session(std::move(in)));
}

}  // namespace tamrix::gui
