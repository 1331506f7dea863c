#pragma once
// A remote radio link once both data channels are open: the three opening lines, the session's
// queues and its five tasks (dispatcher, CW sender, command task, microphone uplink, keepalive).
// Whatever ends the session, a far transmitter that this console keyed is released first.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/base/result.hpp"
#include "tamrix/proxy_client/cw_event.hpp"
#include "tamrix/proxy_client/mic_uplink.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/proxy_client/webrtc.hpp"
#include "tamrix/proxy_protocol/control.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/types/command_fwd.hpp"

namespace tamrix::proxy_client {

inline constexpr std::size_t kCommandCapacity = 64;

// What the caller names in the "connect:" line; passed through unchanged.
using ConnectTarget = std::string;

// The session's timing; tests shorten it and give the command task a clock of their own.
struct SessionOptions {
  std::chrono::milliseconds keepalive_period{5000};
  std::chrono::milliseconds pong_silence_limit{15000};
  std::chrono::milliseconds close_join_limit{500};
  // How long a close waits for the proxy to answer the ping that follows a release.
  std::chrono::milliseconds release_heard_limit{2000};
  std::function<std::chrono::steady_clock::time_point()> key_clock;  // empty: the steady clock
};

// The control lines that can key the far transmitter, and the release that ends them for good.
// The command task and the CW sender send through it; the release (session closed, dropped or
// link lost) sends "cw:reset" and then SetPtt(false) when anything was keyed, and nothing that
// can key goes out after it. Also the lane for the operator's releases: raised from any thread
// without waiting, served by the command task ahead of its queue.
class KeyingLink {
 public:
  using SendLine = std::function<Result<void, TransportError>(std::string_view)>;
  explicit KeyingLink(SendLine send);

  // One line of the command task; `ptt` and `tune` are the PTT and TUNE states the line sets,
  // if it sets one. After the release nothing is sent (success).
  Result<void, TransportError> send_command_line(std::string_view line, std::optional<bool> ptt,
                                                 std::optional<bool> tune = std::nullopt);
  // The CW sender's line for one event.
  Result<void, TransportError> send_cw(const CwEvent& event);
  // Once; true when the far side was keyed and the release lines went out.
  bool release(std::string_view why);
  bool released() const;
  bool keyed() const;

  // The lane: never waits, never fails.
  void request_ptt_off() noexcept;
  void request_cw_key_up() noexcept;
  struct Requests {
    bool ptt_off = false;
    bool cw_key_up = false;
  };
  Requests take_requests() noexcept;
  runtime::Receiver<std::uint8_t>& doorbell() noexcept { return doorbell_rx_; }

 private:
  void ring() noexcept;

  SendLine send_;
  mutable std::mutex m_;  // one keying line at a time; the release waits for a line in flight
  bool released_ = false;
  bool ptt_ = false;      // a PTT-on went out and no PTT-off after it
  bool cw_down_ = false;  // a key-down went out and no key-up or reset after it
  bool tune_ = false;     // a TUNE-on went out and no TUNE-off after it
  std::atomic<bool> ptt_off_requested_{false};
  std::atomic<bool> cw_up_requested_{false};
  runtime::Sender<std::uint8_t> doorbell_tx_;
  runtime::Receiver<std::uint8_t> doorbell_rx_;
};

// The keepalive: "ping:{ms since start}" every period, the first at once, while the link is open.
runtime::Task<void> keepalive_task(Transport transport, std::chrono::steady_clock::time_point started_at,
                                   std::chrono::milliseconds period);
// "cw:{ms}:down|up" or "cw:reset" per event; ends with its queue or after the first failed send.
runtime::Task<void> cw_event_sender(std::shared_ptr<KeyingLink> link, runtime::Receiver<CwEvent> events);
// Each command as a "cmd:" line or "cmdc:" pieces; key commands become CW events. The lane of
// `link` is served first; a key-on already queued when a release came through it is stale and
// dropped.
runtime::Task<void> command_task(std::shared_ptr<KeyingLink> link, runtime::Receiver<types::RadioCommand> commands,
                                 runtime::Sender<CwEvent> cw_tx,
                                 std::function<std::chrono::steady_clock::time_point()> key_clock = {});
// Commands that concern only this console and never go to the proxy.
bool local_only(const types::RadioCommand& command) noexcept;

class Session {
 public:
  // Sends "mode:dsp", the "proxy:config:" line and "connect:{target}", then starts the tasks.
  // Must run on the runtime.
  static runtime::Task<Result<std::shared_ptr<Session>, SessionError>> connect(ConnectTarget target, Transport transport,
                                                                              proxy_protocol::ProxyConfig config,
                                                                              SessionOptions options = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The last holder gone without close: the release still goes out and the tasks are aborted.
  ~Session();

  // Each receiver the first time, nothing afterwards.
  std::optional<runtime::Receiver<ProxyEvent>> events();
  std::optional<runtime::Receiver<spectrum::SpectrumFrame>> spectrum();
  std::optional<runtime::Receiver<AudioBlock>> audio();
  std::optional<runtime::Receiver<AudioBlock>> audio_secondary();

  // The command sink's queue (try_send); the CW queue's second writer; the microphone thread's.
  const runtime::Sender<types::RadioCommand>& command_tx() const noexcept { return command_tx_; }
  const runtime::Sender<CwEvent>& cw_tx() const noexcept { return cw_tx_; }
  const runtime::Sender<AudioBlock>& mic_tx() const noexcept { return mic_tx_; }
  // Written by the window, read by the microphone uplink for every block.
  const std::shared_ptr<SharedMicPassband>& mic_passband() const noexcept { return mic_passband_; }
  std::uint32_t rtt_ms() const noexcept { return rtt_ms_->load(std::memory_order_relaxed); }
  const Transport& transport() const noexcept { return transport_; }

  // The releases a full command queue cannot hold up: PTT off (with "cw:reset" first after a
  // keying run) and the CW key up.
  void release_ptt() noexcept { link_->request_ptt_off(); }
  void release_cw_key() noexcept { link_->request_cw_key_up(); }

  // Releases the far transmitter if keyed, closes the transport, waits a while for the
  // dispatcher, then aborts every task. Any number of times; the caller's handle keeps the
  // session alive until the await ends.
  runtime::Task<void> close();

 private:
  Session() = default;
  void abort_tasks();
  runtime::Task<void> wait_release_heard();

  Transport transport_;
  std::shared_ptr<KeyingLink> link_;
  runtime::Sender<types::RadioCommand> command_tx_;
  runtime::Sender<CwEvent> cw_tx_;
  runtime::Sender<AudioBlock> mic_tx_;
  std::shared_ptr<SharedMicPassband> mic_passband_;
  std::shared_ptr<std::atomic<std::uint32_t>> rtt_ms_;
  std::chrono::milliseconds close_join_limit_{500};
  std::chrono::milliseconds release_heard_limit_{2000};
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<PongsSeen> pongs_;

  std::mutex slots_m_;  // never held across an await
  std::optional<runtime::Receiver<ProxyEvent>> events_;
  std::optional<runtime::Receiver<spectrum::SpectrumFrame>> spectrum_;
  std::optional<runtime::Receiver<AudioBlock>> audio_;
  std::optional<runtime::Receiver<AudioBlock>> audio_secondary_;
  // Closes (without a value) when the dispatcher has ended, aborted or not.
  std::optional<runtime::OneShotReceiver<bool>> session_done_;
  std::optional<runtime::Receiver<std::uint8_t>> pong_bell_;
  runtime::TaskHandle<void> session_task_abort_;
  std::optional<runtime::TaskHandle<void>> session_task_, command_task_, mic_task_, cw_task_, keepalive_task_;
};

}  // namespace tamrix::proxy_client
