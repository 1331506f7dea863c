/*
 * Runs one connection to the proxy and tries to let go of a transmitter keyed from here when that
 * connection ends. Commands pass through command_task and CW edges through cw_event_sender; both
 * write through one shared KeyingLink, which remembers under its lock what is keyed. Incoming
 * messages go to the dispatcher, which also releases the link once reading stops. Session::close
 * releases first, waits for a pong as proof, then closes the transport and aborts the tasks, while
 * the destructor releases and aborts without waiting.
 */
#include "tamrix/proxy_client/session.hpp"

#include <array>

#include "tamrix/base/log.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/proxy_protocol/link_json.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/types/command.hpp"

namespace tamrix::proxy_client {

namespace cmd = types::cmd;
using Clock = std::chrono::steady_clock;

namespace {

// Negative spans become 0 and fractions are cut off, so 1999 us gives 1 ms.
std::uint64_t whole_ms(Clock::duration d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string cw_line(const CwEvent& e) {
  return std::visit(Overload{[](const cw_event::Edge& x) { return proxy_protocol::cw_edge_line(x.ms, x.down); },
                             [](const cw_event::Reset&) { return std::string(proxy_protocol::kCwResetLine); }},
                    e);
}

// A fixed JSON text steps in if encoding fails, because the release must have a line to send in
// any case.
std::string ptt_off_line() {
  auto json = proxy_protocol::encode_command(cmd::SetPtt{false});
  return "cmd:" + (json ? *json : std::string("{\"SetPtt\":false}"));
}

std::string tune_off_line() {
  auto json = proxy_protocol::encode_command(cmd::SetTune{false});
  return "cmd:" + (json ? *json : std::string("{\"SetTune\":false}"));
}

}  // namespace

// ---- the keying link ----

KeyingLink::KeyingLink(SendLine send) : send_(std::move(send)) {
  // One slot is enough: the requests themselves are flags, and the channel only wakes the command
  // task.
  auto [tx, rx] = runtime::Channel<std::uint8_t>::bounded(1);
  doorbell_tx_ = std::move(tx);
  doorbell_rx_ = std::move(rx);
}

// Sends one line and updates the keyed flags under the same lock, so a release never falls between
// the two. ptt and tune say what the line sets and are empty for a line that touches neither.
// After the release, lines are swallowed as if sent: a late command cannot key the far side again,
// and its sender sees no error.
Result<void, TransportError> KeyingLink::send_command_line(std::string_view line, std::optional<bool> ptt,
                                                           std::optional<bool> tune) {
  std::lock_guard lock(m_);
  if (released_) return {};
  // Counted as keyed before the line goes: a PTT-on whose send is refused may still have left.
  if (ptt == true) ptt_ = true;
  if (tune == true) tune_ = true;
  auto r = send_(line);
  // A refused PTT-off leaves the flag set, so release still knows that there is something to drop.
  if (r.ok() && ptt == false) ptt_ = false;
  if (r.ok() && tune == false) tune_ = false;
  return r;
}

// A Reset is not an edge and is treated like a key-up: cw_down_ is cleared once the line is
// accepted.
Result<void, TransportError> KeyingLink::send_cw(const CwEvent& event) {
  std::lock_guard lock(m_);
  if (released_) return {};
  const auto* edge = std::get_if<cw_event::Edge>(&event);
  const bool down = edge && edge->down;
  if (down) cw_down_ = true;
  auto r = send_(cw_line(event));
  if (r.ok() && !down) cw_down_ = false;
  return r;
}

// Only the first call acts; the dispatcher, close and the destructor may each call it. True means
// that something was keyed and the release lines were tried, not that they arrived, and it tells
// close to wait for an answer.
bool KeyingLink::release(std::string_view why) {
  std::lock_guard lock(m_);
  if (released_) return false;
  // Set even when nothing is keyed, so that no key-on can follow on this link.
  released_ = true;
  if (!ptt_ && !cw_down_ && !tune_) return false;
  // Best effort on a link that may be gone: each line on its own.
  auto a = send_(proxy_protocol::kCwResetLine);
  auto b = send_(ptt_off_line());
  // The CW reset and PTT-off go out whichever of the three was keyed, the tune-off only if tune
  // was on.
  const bool c = !tune_ || send_(tune_off_line()).ok();
  TAMRIX_INFO(kSessionTarget, "remote transmitter released ({}){}", why,
              a.ok() && b.ok() && c ? "" : ": link refused the release");
  ptt_ = cw_down_ = tune_ = false;
  return true;
}

bool KeyingLink::released() const {
  std::lock_guard lock(m_);
  return released_;
}

bool KeyingLink::keyed() const {
  std::lock_guard lock(m_);
  return ptt_ || cw_down_ || tune_;
}

void KeyingLink::ring() noexcept { (void)doorbell_tx_.try_send(1); }  // a full doorbell already rings

// The flag is set before the bell rings; the other way round, the command task could wake, find
// nothing and go back to waiting with the request pending. Repeated requests merge into one.
void KeyingLink::request_ptt_off() noexcept {
  ptt_off_requested_.store(true, std::memory_order_release);
  ring();
}

void KeyingLink::request_cw_key_up() noexcept {
  cw_up_requested_.store(true, std::memory_order_release);
  ring();
}

// Each flag is read and cleared in one step, so a request made meanwhile is either in this result
// or left for the next ring.
KeyingLink::Requests KeyingLink::take_requests() noexcept {
  return {ptt_off_requested_.exchange(false, std::memory_order_acq_rel),
          cw_up_requested_.exchange(false, std::memory_order_acq_rel)};
}

// ---- tasks ----

runtime::Task<void> keepalive_task(Transport transport, Clock::time_point started_at, std::chrono::milliseconds period) {
  runtime::Interval tick(period, runtime::MissedTick::Burst);
  for (;;) {
    (void)co_await tick.tick();
    if (!is_open(transport)) co_return;
    // The number in the ping is the milliseconds since the session started, the same scale on
    // which pongs are measured and wait_release_heard compares.
    auto r = send_control_text(transport, proxy_protocol::ping_line(whole_ms(Clock::now() - started_at)));
    if (!r.ok()) {
      TAMRIX_DEBUG(kSessionTarget, "keepalive ping failed (transport closing): {}", display(r.error()));
      co_return;
    }
  }
}

// Holds the one receiver of the CW queue, which keeps edges and resets in order whichever task
// queued them. The first refused send ends it.
runtime::Task<void> cw_event_sender(std::shared_ptr<KeyingLink> link, runtime::Receiver<CwEvent> events) {
  while (auto e = co_await events.recv()) {
    auto r = link->send_cw(*e);
    if (!r.ok()) {
      TAMRIX_WARN(kSessionTarget, "cw send failed: {}", display(r.error()));
      co_return;
    }
  }
}

namespace {
template <class... Alts>
struct CommandSet {
  static bool has(const types::RadioCommand& c) noexcept { return (c.is<Alts>() || ...); }
};
// The keyer, audio-device and display commands: this console's business alone.
using LocalOnly =
    CommandSet<cmd::SetAudioOutputDevice, cmd::SetAudioInputDevice, cmd::SetKeyerEnabled, cmd::SetKeyerPractice,
               cmd::SetKeyerConfig, cmd::SendCwMacro, cmd::SendCwText, cmd::AbortCwMacro, cmd::KeyerPaddleEvent,
               cmd::SetCompactIq, cmd::ResetSettings, cmd::Stop, cmd::SetWaterfallPalette, cmd::SetSpectrumSmoothing,
               cmd::SetSpectrumGamma, cmd::CaptureMicInput>;
}  // namespace

bool local_only(const types::RadioCommand& c) noexcept { return LocalOnly::has(c); }

namespace {

// The command task's own state.
struct CommandState {
  std::shared_ptr<KeyingLink> link;
  runtime::Sender<CwEvent> cw_tx;
  std::function<Clock::time_point()> clock;
  proxy_protocol::CommandLines lines;
  // Empty means that no run is open and the next edge goes out at offset 0.
  std::optional<Clock::time_point> first_key_at;
  // Commands that were queued when a release came through the lane: key-ons among them are stale.
  std::size_t queued_before_release = 0;
};

runtime::Task<void> put_cw(CommandState& s, CwEvent e) { (void)co_await s.cw_tx.send(std::move(e)); }

// Stamps an edge with the time since the run's first: key down, up 60 ms later and down again 100
// ms after that give 0, 60 and 160.
runtime::Task<void> key_edge(CommandState& s, bool down) {
  const Clock::time_point now = s.clock ? s.clock() : Clock::now();
  std::uint64_t ms = 0;
  if (!s.first_key_at) {
    s.first_key_at = now;
  } else {
    ms = whole_ms(now - *s.first_key_at);
  }
  co_await put_cw(s, cw_event::Edge{down, ms});
}

// False when a send failed: the task ends.
runtime::Task<bool> handle_command(CommandState& s, const types::RadioCommand& c) {
  // A key change leaves through the CW queue as a timed edge, not as a command line.
  if (const auto* key = c.get_if<cmd::SetCwKey>()) {
    co_await key_edge(s, key->value);
    co_return true;
  }
  const auto* ptt = c.get_if<cmd::SetPtt>();
  // PTT off closes an open run of edges, so that the next over starts at offset 0 again.
  if (ptt && !ptt->value && s.first_key_at) {
    s.first_key_at.reset();
    co_await put_cw(s, cw_event::Reset{});
  }
  if (local_only(c)) co_return true;
  auto lines = s.lines.lines_for(c);
  // A command that cannot be encoded is skipped and the task goes on; a refused send, in contrast,
  // ends it.
  if (!lines) {
    TAMRIX_WARN(kSessionTarget, "cmd serialize: {}", lines.error());
    co_return true;
  }
  // One command may give several lines. Each is sent with the same PTT and tune setting, so the
  // link counts a key-on before the first of them leaves.
  const std::optional<bool> sets_ptt = ptt ? std::optional<bool>(ptt->value) : std::nullopt;
  const auto* tune = c.get_if<cmd::SetTune>();
  const std::optional<bool> sets_tune = tune ? std::optional<bool>(tune->value) : std::nullopt;
  for (const std::string& line : *lines) {
    auto r = s.link->send_command_line(line, sets_ptt, sets_tune);
    if (!r.ok()) {
      TAMRIX_WARN(kSessionTarget, "cmd send failed: {}", display(r.error()));
      co_return false;
    }
  }
  co_return true;
}

// Names what is dropped if it was queued before a release. The off forms are not among them, since
// they must still get through.
bool key_on(const types::RadioCommand& c) {
  const auto* ptt = c.get_if<cmd::SetPtt>();
  const auto* key = c.get_if<cmd::SetCwKey>();
  return (ptt && ptt->value) || (key && key->value);
}

}  // namespace

runtime::Task<void> command_task(std::shared_ptr<KeyingLink> link, runtime::Receiver<types::RadioCommand> commands,
                                 runtime::Sender<CwEvent> cw_tx, std::function<Clock::time_point()> key_clock) {
  CommandState s{link, std::move(cw_tx), std::move(key_clock), {}, {}, 0};
  for (;;) {
    // The doorbell is looked at first, so a requested release does not wait behind the queued
    // commands.
    auto r = co_await runtime::select(runtime::biased, link->doorbell(), runtime::or_closed(commands));
    if (r.index() == 0) {
      const KeyingLink::Requests q = link->take_requests();
      // The bell can ring once more for a request that an earlier pass has already taken.
      if (!q.ptt_off && !q.cw_key_up) continue;
      // With PTT on, a frequency change and key down in the queue, the count is 3: as these come
      // up, the two key-ons are dropped and the frequency change goes out. A key-on queued
      // afterwards passes.
      s.queued_before_release = commands.size();
      // The key-up has to precede the PTT-off, which closes the run with a Reset; an edge queued
      // after that would open a new run.
      if (q.cw_key_up) co_await key_edge(s, false);
      if (q.ptt_off) {
        const types::RadioCommand off = cmd::SetPtt{false};
        const bool going = co_await handle_command(s, off);
        if (!going) co_return;
      }
      continue;
    }
    if (r.index() != 1) co_return;
    auto c = std::move(r).get<1>();
    if (!c) co_return;
    if (s.queued_before_release > 0) {
      --s.queued_before_release;
      if (key_on(*c)) {
        TAMRIX_DEBUG(kSessionTarget, "key-on queued before a release dropped");
        continue;
      }
    }
    // Every sender's commands pass here; the far radio never sees a non-finite value.
    if (types::refuse_non_finite(*c, kSessionTarget)) continue;
    const bool going = co_await handle_command(s, *c);
    if (!going) co_return;
  }
}

// ---- the session ----

namespace {

// Signals done only after the release, so close learns from it that both the reading and the
// release are over.
runtime::Task<void> dispatcher(runtime::Receiver<IncomingMessage> incoming, SessionSinks sinks,
                               std::shared_ptr<KeyingLink> link, runtime::OneShotSender<bool> done) {
  co_await session_task(std::move(incoming), std::move(sinks));
  // The link is gone (or the proxy fell silent): a transmitter keyed from here must not stay so.
  link->release("link lost");
  (void)std::move(done).send(true);
}

}  // namespace

// Sends the mode, config and connect lines before any task exists, so a refused line returns an
// error with nothing to unwind. Then it builds the channels, keeps one end of each in the session
// and gives the other to a task.
runtime::Task<Result<std::shared_ptr<Session>, SessionError>> Session::connect(ConnectTarget target, Transport transport,
                                                                              proxy_protocol::ProxyConfig config,
                                                                              SessionOptions options) {
  const std::array<std::string, 3> opening{std::string(proxy_protocol::kModeLine), proxy_protocol::config_line(config),
                                            proxy_protocol::connect_line(target)};
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "Session::connect runs on the runtime");
  for (const std::string& line : opening) {
    auto sent = send_control_text(transport, line);
    if (!sent.ok()) co_return Err{SessionError{std::move(sent).error()}};
  }

  std::shared_ptr<Session> s(new Session());
  s->transport_ = transport;
  s->close_join_limit_ = options.close_join_limit;
  s->release_heard_limit_ = options.release_heard_limit;
  // The tasks share the link and may hold it longer than the session exists, so it has its own
  // copy of the transport.
  s->link_ = std::make_shared<KeyingLink>([t = transport](std::string_view line) { return send_control_text(t, line); });

  auto [etx, erx] = runtime::Channel<ProxyEvent>::bounded(kEventCapacity);
  auto [stx, srx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumCapacity);
  auto [atx, arx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
  auto [a2tx, a2rx] = runtime::Channel<AudioBlock>::bounded(kAudioCapacity);
  s->events_ = std::move(erx);
  s->spectrum_ = std::move(srx);
  s->audio_ = std::move(arx);
  s->audio_secondary_ = std::move(a2rx);
  // One start time serves the keepalive pings, the round-trip measurement and the ping after a
  // release; with different origins their numbers could not be compared.
  const Clock::time_point started_at = Clock::now();
  s->started_at_ = started_at;
  s->rtt_ms_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Rung for each pong and awaited in wait_release_heard. One slot is enough, because the number
  // itself is kept in pongs_->highest.
  auto [bell_tx, bell_rx] = runtime::Channel<std::uint8_t>::bounded(1);
  s->pongs_ = std::make_shared<PongsSeen>();
  s->pongs_->bell = std::move(bell_tx);
  s->pong_bell_ = std::move(bell_rx);
  SessionSinks sinks{std::move(etx), std::move(stx), std::move(atx), std::move(a2tx), started_at,
                     s->rtt_ms_,     options.pong_silence_limit,      s->pongs_};
  auto [done_tx, done_rx] = runtime::oneshot<bool>();
  s->session_done_ = std::move(done_rx);
  s->session_task_ = rt->spawn(dispatcher(std::move(incoming(transport)), std::move(sinks), s->link_, std::move(done_tx)));
  // Kept apart from the handle: close takes session_task_ out of its slot, and abort_tasks must
  // still be able to end the dispatcher.
  s->session_task_abort_ = *s->session_task_;

  auto [cwtx, cwrx] = runtime::Channel<CwEvent>::bounded(kCwCapacity);
  s->cw_tx_ = std::move(cwtx);
  s->cw_task_ = rt->spawn(cw_event_sender(s->link_, std::move(cwrx)));

  auto [ctx, crx] = runtime::Channel<types::RadioCommand>::bounded(kCommandCapacity);
  s->command_tx_ = std::move(ctx);
  // The command task gets its own sender to the CW queue, so edges from SetCwKey and those put in
  // through cw_tx_ leave by the same task in one order.
  s->command_task_ = rt->spawn(command_task(s->link_, std::move(crx), s->cw_tx_, std::move(options.key_clock)));

  auto [mtx, mrx] = runtime::Channel<AudioBlock>::bounded(kMicCapacity);
  s->mic_tx_ = std::move(mtx);
  s->mic_passband_ = std::make_shared<SharedMicPassband>();
  s->mic_task_ = rt->spawn(mic_uplink_encoder(transport, std::move(mrx), s->mic_passband_, config.codec));

  s->keepalive_task_ = rt->spawn(keepalive_task(transport, started_at, options.keepalive_period));
  co_return s;
}

namespace {
template <class T>
std::optional<T> take_once(std::mutex& m, std::optional<T>& slot) {
  std::lock_guard lock(m);
  std::optional<T> out = std::move(slot);
  // A moved-from optional still counts as holding a value, so this reset is what makes a second
  // call return nothing.
  slot.reset();
  return out;
}
}  // namespace

// Each stream has a single receiver, which goes to the first caller; later callers get an empty
// optional.
std::optional<runtime::Receiver<ProxyEvent>> Session::events() { return take_once(slots_m_, events_); }
std::optional<runtime::Receiver<spectrum::SpectrumFrame>> Session::spectrum() { return take_once(slots_m_, spectrum_); }
std::optional<runtime::Receiver<AudioBlock>> Session::audio() { return take_once(slots_m_, audio_); }
std::optional<runtime::Receiver<AudioBlock>> Session::audio_secondary() { return take_once(slots_m_, audio_secondary_); }

void Session::abort_tasks() {
  // The dispatcher first, then the command task, the microphone uplink, the CW sender and the
  // keepalive; an empty slot is skipped.
  session_task_abort_.abort();
  // Handles are taken out of their slots, so a second call, as from the destructor after close,
  // finds none left here.
  for (auto* slot : {&session_task_, &command_task_, &mic_task_, &cw_task_, &keepalive_task_}) {
    if (auto h = take_once(slots_m_, *slot)) h->abort();
  }
}

// The release's lines may still be in flight when the channels close, and a far SCTP stack
// that acts on the stream reset at once drops what arrives behind it. The proxy answers pings
// in order on the same channel: a pong to a ping sent after the release shows it arrived.
runtime::Task<void> Session::wait_release_heard() {
  auto bell = take_once(slots_m_, pong_bell_);
  if (!bell || !is_open(transport_)) co_return;
  // Above the number of any ping sent before the release ended.
  const std::uint64_t after = whole_ms(Clock::now() - started_at_) + 1;
  if (!send_control_text(transport_, proxy_protocol::ping_line(after)).ok()) co_return;
  runtime::Deadline limit = runtime::Deadline::after(release_heard_limit_);
  // The bell may ring for the pong to an earlier keepalive ping, so the number decides, and the
  // loop waits on under the same deadline.
  while (pongs_->highest.load(std::memory_order_acquire) < after) {
    auto r = co_await runtime::select(runtime::biased, runtime::or_closed(*bell), limit);
    if (r.index() != 0 || !r.get<0>()) {
      TAMRIX_DEBUG(kSessionTarget, "no answer to the ping after the release; closing anyway");
      co_return;
    }
  }
}

// If nothing was keyed, or the link was already released, there is no answer to wait for and the
// transport is closed at once.
runtime::Task<void> Session::close() {
  // Before the channels go: the far transmitter must hear the release.
  if (link_->release("session closed")) co_await wait_release_heard();
  proxy_client::close(transport_);
  auto done = take_once(slots_m_, session_done_);
  (void)take_once(slots_m_, session_task_);
  // The dispatcher gets a limited time to end by itself and hand on its last events before it is
  // aborted.
  if (done) {
    runtime::Deadline limit = runtime::Deadline::after(close_join_limit_);
    (void)co_await runtime::select(runtime::or_closed(done->receiver()), limit);
  }
  abort_tasks();
}

// A destructor cannot wait for the answer as close does, so the release is sent and the tasks are
// aborted at once. After close the release does nothing.
Session::~Session() {
  link_->release("session dropped");
  abort_tasks();
}

}  // namespace tamrix::proxy_client
