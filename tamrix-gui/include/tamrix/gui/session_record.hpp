#pragma once
// The window's side of the running radio session: which session runs, the queues it handed
// over, the shared status record, the remote session's reconnect record and the status texts
// the banners show. UI thread only; the shared records inside are the sessions' to write.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tamrix/gui/app_services.hpp"
#include "tamrix/gui/command_routing.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::gui {

inline constexpr double kReconnectStartDelayS = 2.0;
// How long the window waits for a radio session to end (the close, a stop of the emulator).
inline constexpr std::chrono::seconds kShutdownRadioWait{2};

// The remote session's reconnect record.
struct PendingSlot {
  bool pending = false;
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  std::optional<RemoteTarget> target;
  double delay_s = kReconnectStartDelayS;
  std::uint32_t attempts = 0;
  bool operator_disconnected = false;
  // Why the last attempt of this cycle failed: the countdown goes on showing it.
  std::optional<std::string> last_failure;

  // Arms it for `target`: nothing pending yet, the delay back at its start.
  void set(const RemoteTarget& target);
  // No reconnection: the operator ended the session.
  void clear();
};

// Which session runs.
struct NetworkConnection {};
struct LocalDeviceConnection {
  LocalRadioKind kind = LocalRadioKind::Cat;
  // A composite whose receive-audio member is a CAT transceiver.
  bool receives_on_cat = false;
};
struct RemoteConnection {
  std::shared_ptr<RemoteSession> session;
  std::array<runtime::TaskHandle<void>, 3> tasks;
};
using Connection = std::variant<std::monostate, NetworkConnection, LocalDeviceConnection, RemoteConnection>;

using RemoteAudioDevices = std::pair<runtime::Sender<AudioDeviceName>, runtime::Sender<AudioDeviceName>>;

// The sidetone pitch and the speed a remote session's keyer was given.
struct KeyerPitchAndSpeed {
  std::uint32_t pitch_hz = 0;
  std::uint8_t speed_wpm = 0;
  friend bool operator==(const KeyerPitchAndSpeed&, const KeyerPitchAndSpeed&) = default;
};

struct SessionRecord {
  Connection connection;
  std::optional<SessionReceivers> receivers;
  std::optional<runtime::OneShotReceiver<RadioTx>> radio_tx_handover;
  std::optional<runtime::OneShotReceiver<std::optional<LocalAudioControl>>> local_audio_handover;
  runtime::TaskHandle<void> task;
  std::optional<RadioTx> radio_tx;
  std::shared_ptr<const LocalKeyerHandle> local_keyer;
  std::optional<bool> keyer_cw_mode;  // what the remote session's keyer was last told: CW or not
  std::optional<KeyerPitchAndSpeed> keyer_pitch_and_speed;  // and the pitch and speed it was last given
  // Whether a remote session's microphone goes to the proxy: open while keyed or VOX is on.
  std::shared_ptr<std::atomic<bool>> mic_gate = std::make_shared<std::atomic<bool>>(false);
  std::optional<RemoteAudioDevices> remote_audio_devices;  // input, output
  std::optional<LocalAudioControl> local_audio_devices;
  std::shared_ptr<RemoteSession> remote_session;
  bool remote = false;  // the running session is a remote one
  std::uint64_t remote_generation = 0;  // the remote session's place in the rigctld slot
  std::uint64_t proxy_attempt = 0;      // the latest remote start's generation: older ones are left
  bool connecting = false;
  std::optional<std::chrono::steady_clock::time_point> last_event_at;
  // The radio lost its link and is being looked for again: what its loop still reports meanwhile
  // (each attempt, echoes of the operator's changes) says nothing of the radio.
  bool radio_lost = false;
  std::optional<std::chrono::steady_clock::time_point> link_up_at;
  std::shared_ptr<SessionPhase> phase = std::make_shared<SessionPhase>();
  PendingSlot pending_connect;
  std::shared_ptr<SharedRadioStatus> status = std::make_shared<SharedRadioStatus>();

  // What the status bar names the radio by when no discovered device does (a radio on this
  // computer, a remote one); empty: the remote target names it.
  std::string radio_name;

  std::optional<std::string> status_text;  // connection problems, radio messages
  // What the operator's own request led to ("Disconnected"): plain status, not an error.
  std::optional<std::string> status_notice;
  // App::disconnect ran and the session has not connected since: its Disconnected is expected.
  bool disconnect_requested = false;

  // Whether a session runs or is about to hand its radio over.
  bool running() const {
    return !std::holds_alternative<std::monostate>(connection) || radio_tx || radio_tx_handover;
  }
};

// Another radio is being connected: the countdown of a remote link being retried goes.
void leave_reconnect(SessionRecord& session);

}  // namespace tamrix::gui
