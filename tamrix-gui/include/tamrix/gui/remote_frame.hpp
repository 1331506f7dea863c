#pragma once
// The window's side of remote sessions: starting one, taking a completed start, the lost link
// and the reconnect countdown.
#include <chrono>
#include <functional>
#include <string>

#include "tamrix/gui/app_services.hpp"

namespace tamrix::gui {

class App;
struct PendingSlot;
struct ProxySessionInputs;
struct RigctlRecord;
struct SessionRecord;

// Remote sessions of this build: proxies on the LAN and through the broker, and the broker's
// account calls, which trust the certificates of the PEM file `root_certificates` (empty: the
// system's store).
std::shared_ptr<RemoteService> proxy_remote_service(std::string root_certificates = {});

// Fresh window queues installed at once, then the session task on the runtime.
void start_proxy_session(App& app, const RemoteTarget& target);
// Every frame: a completed start becomes the connection (or is discarded after the operator's
// disconnect), and a due reconnect attempt starts.
void remote_session_frame(App& app);
// After the frame's input: opens the remote microphone uplink while the console transmits or
// VOX is on, and shuts it otherwise.
void publish_mic_gate(App& app);
// After the frame's input: a remote session's keyer sounds the window's CW pitch and keys at
// its speed. The pitch fields, the speed keys and rigctld change them with commands for the
// radio alone, and the radio's reports move the pitch: the keyer is given each change once.
void publish_keyer_pitch_and_speed(App& app);
// A changed codec, waterfall, bin count or rate goes to the running remote session; the
// settings window's write-back and every frame call it, a repeat sends nothing.
void resend_proxy_config(App& app);
// A status text of the session: while a reconnect cycle runs, the failure of its attempt, which
// the countdown goes on showing.
void note_remote_status_text(SessionRecord& session, const std::string& text);
// The radio's Disconnected: with a target to return to, the next attempt is scheduled and a
// remote connection ends here. The operator's own connect that failed before its link was up
// has nothing to return to: it ends, and true says so (the session has shown why).
bool remote_link_lost(SessionRecord& session, RigctlRecord& rigctl, const runtime::RuntimeHandle& runtime,
                      std::chrono::steady_clock::time_point now, const ui::RepaintHandle& repaint);
// A frame when the shown countdown second changes and when the next attempt is due, so both run
// on time with no input.
void ask_for_reconnect_frames(const PendingSlot& slot, std::chrono::steady_clock::time_point now,
                              const ui::RepaintHandle& repaint);

}  // namespace tamrix::gui
