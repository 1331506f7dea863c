// The composite's run: routing, the VFO model and tracking, PTT sequencing, event merging and
// the stop of the children.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composite/outbox.hpp"
#include "composite/relays.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/composite.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::radio {

namespace {

using namespace composite;
namespace cmd = types::cmd;
using runtime::Receiver;
using runtime::Sender;
using runtime::Task;
using types::RadioCommand;

class RuntimePttTimer final : public PttTimer {
 public:
  void start(runtime::Duration delay, Sender<PttTimerFired> loop, PttTimerFired fired) override {
    auto rt = runtime::RuntimeHandle::current();
    TAMRIX_CHECK(rt.has_value(), "PTT timer started outside the runtime");
    rt->spawn(fire_after(delay, std::move(loop), fired));  // detached
  }

 private:
  // Takes its arguments by value because the task is detached: the coroutine frame owns the sender
  // and the token, and nothing refers back to the timer object.
  static Task<void> fire_after(runtime::Duration delay, Sender<PttTimerFired> loop, PttTimerFired fired) {
    co_await runtime::sleep_for(delay);
    (void)loop.try_send(fired);  // the orchestrator has gone: nothing to do
  }
};

// Milliseconds from the settings as a sleep; a value past the clock's range means no end.
runtime::Duration from_ms(std::uint64_t ms) noexcept {
  // The comparison is made unsigned, before the cast. A setting of 2^64 - 1 cast first would
  // become -1 and give a delay that is already over.
  constexpr auto kMaxMs = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Duration::max()).count();
  if (ms >= static_cast<std::uint64_t>(kMaxMs)) return runtime::Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

using ChildIndex = std::optional<std::size_t>;

// Formats a role for the start-up log line only.
std::string index_text(ChildIndex i) { return i ? fmt::format("Some({})", *i) : std::string("None"); }

struct Roles {
  ChildIndex tx, rx_audio, spectrum, control;
};

// The first child with a flag gets the role; later ones with the same flag keep the flag but not
// the role. Without a control flag the transmitting child takes control, or failing that the
// receiving one: for a receive-only child 0 and a transmit-only child 1 the result is rx_audio 0,
// tx 1, control 1. Control stays empty when there is neither.
Roles resolve_roles(const std::vector<CompositeChild>& children) {
  Roles r;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const RoleFlags& f = children[i].roles;
    if (f.tx && !r.tx) r.tx = i;
    if (f.rx_audio && !r.rx_audio) r.rx_audio = i;
    if (f.spectrum && !r.spectrum) r.spectrum = i;
    if (f.control && !r.control) r.control = i;
  }
  if (!r.control) r.control = r.tx ? r.tx : r.rx_audio;
  return r;
}

// (frequency, second frequency, split); split starts unset so the first pass always sends.
struct Tuned {
  std::uint64_t f = 0;
  std::uint64_t f2 = 0;
  std::int8_t split = -1;
  friend bool operator==(const Tuned&, const Tuned&) = default;
};

// Which children an event kind is taken from; Own kinds have a rule of their own.
enum class PassIf : std::uint8_t { Tx, RxAudio, Spectrum, TxOrRxAudio, Never, Own };

// Indexed by the event variant's position, so the entries must keep the order of its alternatives.
// A new alternative needs its entry here: one left off the end still compiles and is
// value-initialised to the first enumerator, Tx.
constexpr std::array<PassIf, RadioEvent::kVariantCount> kEventRules = {
    PassIf::Own,          // 0 connected
    PassIf::Own,          // 1 link lost
    PassIf::Own,          // 2 PTT
    PassIf::Tx,           // 3 tune
    PassIf::Tx,           // 4 tune power
    PassIf::RxAudio,      // 5 RF gain
    PassIf::RxAudio,      // 6 squelch
    PassIf::Own,          // 7 receive frequency
    PassIf::Own,          // 8 receive mode
    PassIf::Own,          // 9 receive filter
    PassIf::RxAudio,      // 10 receive meter
    PassIf::Tx,           // 11 transmit meters
    PassIf::RxAudio,      // 12
    PassIf::Never,        // 13
    PassIf::RxAudio,      // 14
    PassIf::Spectrum,     // 15
    PassIf::Never,        // 16 VFO state: the composite has its own
    PassIf::RxAudio,      // 17 receive state
    PassIf::Tx,           // 18 transmit state
    PassIf::Own,          // 19 reconnecting
    PassIf::TxOrRxAudio,  // 20 reconnected
    PassIf::Tx,           // 21 CW key
    PassIf::Tx,           // 22
    PassIf::Tx,           // 23
    PassIf::Tx,           // 24 microphone clip
    PassIf::Tx,           // 25 loop status
    PassIf::Tx,           // 26 loop recording
    PassIf::Spectrum,     // 27 IQ calibration
    PassIf::Own,          // 28 capabilities
    PassIf::RxAudio,      // 29 filter width tables
    PassIf::Spectrum,     // 30 panadapter spans
    PassIf::Tx,           // 31 receive-only bands: the transmitting radio's
    PassIf::Own,          // 32 status text
    PassIf::Never,        // 33
};

// Tests the child's own flags, not the resolved roles, so two children that both carry rx_audio
// are both let through.
bool passes(PassIf rule, const RoleFlags& r) noexcept {
  switch (rule) {
    case PassIf::Tx: return r.tx;
    case PassIf::RxAudio: return r.rx_audio;
    case PassIf::Spectrum: return r.spectrum;
    case PassIf::TxOrRxAudio: return r.tx || r.rx_audio;
    case PassIf::Never:
    case PassIf::Own: break;
  }
  return false;
}

// Holds all routing state for one run. The run loop calls the handlers one after another and
// awaits each to its end, so the plain members need no lock. What other tasks share with it are
// the atomic transmit flag, the outboxes and the channels.
class Orchestrator {
 public:
  Orchestrator(const CompositeRadio& radio, const Roles& roles, SharedFlag tx_active, runtime::RuntimeHandle rt)
      : roles_(roles),
        settings_(radio.settings),
        events_tx_(radio.events_tx),
        tx_active_(std::move(tx_active)),
        timer_(radio.ptt_timer ? radio.ptt_timer : runtime_ptt_timer()) {
    const std::size_t n = radio.children.size();
    for (const CompositeChild& child : radio.children) {
      // Shared between this object and its pump task, so the pump can go on delivering queued
      // commands after the orchestrator is destroyed.
      auto outbox = std::make_shared<ChildOutbox>(child.cmd_tx);
      rt.spawn(ChildOutbox::pump(outbox));
      outboxes_.push_back(std::move(outbox));
      child_roles_.push_back(child.roles);
      child_names_.push_back(child.name);
    }
    // The per-child vectors all use the child's position in radio.children as index, the same
    // number that tags merged events and fills Roles.
    last_tuned_.resize(n);
    last_commanded_.resize(n);
    child_caps_.resize(n);
    std::tie(timer_tx_, timer_rx_) = runtime::Channel<PttTimerFired>::unbounded();
  }

  // A copy would have a destructor of its own and send Stop to members that are still in use.
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;
  // Torn down without its stop (the run aborted, the runtime shut down): the transmitting
  // member is released first, then every member gets its Stop, and the window hears PTT off.
  ~Orchestrator() {
    if (stopped_) return;
    const bool keyed = keyed_;
    TAMRIX_WARN(kCompositeTarget, "composite: ended without a stop{}; stopping every member",
                keyed ? " while transmitting: PTT forced OFF" : "");
    if (roles_.tx) outboxes_[*roles_.tx]->ptt(false);
    if (tx_active_) tx_active_->store(false, std::memory_order_release);
    stop(false);
    // A destructor cannot await, so this is a single attempt that is lost if the queue has no
    // room.
    if (keyed) (void)events_tx_.try_send(RadioEvent{ev::Ptt{false}});
  }

  Receiver<PttTimerFired>& timer_rx() noexcept { return timer_rx_; }

  Task<void> handle_command(RadioCommand c);
  Task<void> handle_event(std::size_t c, RadioEvent e);
  void handle_timer(const PttTimerFired& fired);

  // Voids every pending delay, sends Stop (twice after a Stop command) and lets the pumps end
  // once they have delivered it.
  void stop(bool stop_command) {
    stopped_ = true;
    // Delays already started cannot be recalled; raising the generation makes their tokens stale,
    // so handle_timer ignores them.
    ++ptt_generation_;
    if (stop_command) broadcast_command(cmd::Stop{});
    broadcast_command(cmd::Stop{});
    for (auto& o : outboxes_) o->finish();
  }

 private:
  // A command for a role nobody holds is dropped without an error.
  void send_to_role(ChildIndex role, RadioCommand c) {
    if (role) outboxes_[*role]->push(std::move(c));
  }
  void broadcast_command(const RadioCommand& c) {
    for (auto& o : outboxes_) o->push(c);
  }
  // The loop takes no further command, event or timer until this send completes, so a slow reader
  // of the events holds up the whole orchestrator.
  Task<void> emit_event(RadioEvent e) {
    auto sent = co_await events_tx_.send(std::move(e));
    (void)sent;  // the window has gone
  }
  Task<void> emit_vfo_event() {
    VfoState v;
    v.vfo_a_hz = vfo_a_freq_;
    v.vfo_b_hz = vfo_b_freq_;
    v.active_vfo = active_vfo_;
    v.split = split_;
    RadioEvent e = ev::VfoChanged{v};
    co_await emit_event(std::move(e));
  }
  Task<void> emit_rx_frequency() {
    RadioEvent e = ev::RxFrequency{0, vfo_a_freq_};
    co_await emit_event(std::move(e));
  }
  Task<void> emit_status(std::string text) {
    RadioEvent e = ev::StatusText{std::move(text)};
    co_await emit_event(std::move(e));
  }

  // Without split both VFOs move together. The children are retuned before the events are sent, so
  // a wait in the event queue does not delay the radios.
  Task<void> set_vfo_a(std::uint64_t f) {
    vfo_a_freq_ = f;
    if (!split_) vfo_b_freq_ = f;
    track_children(std::nullopt);
    co_await emit_rx_frequency();
    co_await emit_vfo_event();
  }
  Task<void> set_vfo_b(std::uint64_t f) {
    vfo_b_freq_ = f;
    if (!split_) {
      vfo_a_freq_ = f;
      co_await emit_rx_frequency();
    }
    track_children(std::nullopt);
    co_await emit_vfo_event();
  }

  // Pass the child that itself reported the new frequency as skip, so it is not commanded to where
  // it already is; nullopt considers every child.
  void track_children(ChildIndex skip);
  void set_ptt(bool on);
  void release_after_hang(std::uint64_t g);
  // Drops the transmit flag at once, without the hang time, and makes running delays stale. Used
  // when the link to a transmitting child is lost, where no later PTT report can be counted on.
  void void_ptt_and_clear() {
    ++ptt_generation_;
    tx_active_->store(false, std::memory_order_release);
  }
  Task<void> control_frequency(std::size_t c, std::uint64_t f);
  void note_held(std::size_t c, std::uint64_t f);
  Task<void> control_mode(std::size_t c, types::Mode m);
  Task<void> handle_own_event(std::size_t c, RadioEvent e);

  Roles roles_;
  CompositeSettings settings_;
  std::vector<std::shared_ptr<ChildOutbox>> outboxes_;
  std::vector<RoleFlags> child_roles_;
  std::vector<std::string> child_names_;
  // Last target sent to each child, corrections included; track_children sends only when the new
  // target differs.
  std::vector<Tuned> last_tuned_;
  // The frequency last commanded to or reported by each child, against which control_frequency
  // recognises echoes. Empty until the first of either.
  std::vector<std::optional<std::uint64_t>> last_commanded_;
  std::vector<std::optional<Capabilities>> child_caps_;
  std::uint64_t vfo_a_freq_ = kCompositeStartHz;
  std::uint64_t vfo_b_freq_ = kCompositeStartHz;
  types::Vfo active_vfo_ = types::Vfo::A;
  // While this is false both VFO frequencies are equal. Every path that changes one of them keeps
  // to that, and turning split off copies A into B.
  bool split_ = false;
  std::optional<Capabilities> merged_caps_;
  Sender<RadioEvent> events_tx_;
  SharedFlag tx_active_;
  // Raised by each PTT decision; a delay carries the value current when it was started.
  std::uint64_t ptt_generation_ = 0;  // the loop's alone: delays report back instead of acting
  bool stopped_ = false;
  bool keyed_ = false;  // the operator's PTT, whatever the delays do with it
  // Set once and not cleared, so a Connected that follows a reconnect is not forwarded again.
  bool info_forwarded_ = false;
  std::shared_ptr<PttTimer> timer_;
  // Kept as a member so that the timer channel stays open between delays, when no timer task holds
  // a sender.
  Sender<PttTimerFired> timer_tx_;
  Receiver<PttTimerFired> timer_rx_;
};

void Orchestrator::track_children(ChildIndex skip) {
  for (std::size_t i = 0; i < child_roles_.size(); ++i) {
    if (skip && *skip == i) continue;
    const RoleFlags& r = child_roles_[i];
    Tuned want;
    Retune retune;
    // The order of these tests matters. A child that both receives and transmits gets both VFOs
    // and the split flag, with no offset. A receive-only child follows A with the receive
    // correction, a transmit-only child follows B uncorrected, and a pure spectrum child follows
    // the VFO chosen in the settings. spectrum_correction has to agree with these cases.
    if (r.rx_audio && r.tx) {
      want = {vfo_a_freq_, vfo_b_freq_, static_cast<std::int8_t>(split_)};
      retune = {vfo_a_freq_, vfo_b_freq_, split_};
    } else {
      std::uint64_t f = 0;
      if (r.rx_audio) {
        f = offset_frequency(vfo_a_freq_, settings_.rx_offset_hz, settings_.rx_cal_ppm);
      } else if (r.tx) {
        f = vfo_b_freq_;
      } else if (r.spectrum && settings_.spectrum_follows != SpectrumFollows::Fixed) {
        const std::uint64_t base = settings_.spectrum_follows == SpectrumFollows::Rx ? vfo_a_freq_ : vfo_b_freq_;
        f = offset_frequency(base, settings_.spectrum_offset_hz, settings_.spectrum_cal_ppm);
      } else {
        continue;  // control only, a fixed panadapter, or no role
      }
      want = {f, f, 0};
      retune = {f, std::nullopt, false};
    }
    // Spares a child commands that change nothing for it. In split, moving B from 14,210,000 to
    // 14,215,000 leaves a receive-only child's target as it was, so only children that depend on B
    // are retuned.
    if (want == last_tuned_[i]) continue;
    last_tuned_[i] = want;
    last_commanded_[i] = want.f;
    outboxes_[i]->retune(retune);
  }
}

void Orchestrator::set_ptt(bool on) {
  if (!roles_.tx) return;
  keyed_ = on;
  // Raised before anything else is decided, so a quick release beats a pending key-down. With a 20
  // ms delay, PTT on takes generation 1 and PTT off at 10 ms takes 2; the timer at 20 ms still
  // carries 1 and does not key the radio.
  const std::uint64_t g = ++ptt_generation_;
  if (on) {
    // The flag goes up before the radio is keyed, so the relays that mute audio or freeze the
    // spectrum have the whole pre-transmit delay to react.
    tx_active_->store(true, std::memory_order_release);
    if (settings_.pre_tx_delay_ms == 0) {
      outboxes_[*roles_.tx]->ptt(true);
    } else {
      timer_->start(from_ms(settings_.pre_tx_delay_ms), timer_tx_, PttTimerFired{PttTimerFired::Kind::KeyTx, g});
    }
  } else {
    // Release is the mirror image: the radio is unkeyed at once and the flag stays up for the hang
    // time.
    outboxes_[*roles_.tx]->ptt(false);
    release_after_hang(g);
  }
}

void Orchestrator::release_after_hang(std::uint64_t g) {
  if (settings_.hang_ms == 0) {
    tx_active_->store(false, std::memory_order_release);
  } else {
    timer_->start(from_ms(settings_.hang_ms), timer_tx_, PttTimerFired{PttTimerFired::Kind::HangOver, g});
  }
}

void Orchestrator::handle_timer(const PttTimerFired& fired) {
  // Equality is enough, since a token is current only if no PTT decision was made after its delay
  // began.
  if (fired.generation != ptt_generation_) return;  // a later decision won
  if (fired.kind == PttTimerFired::Kind::KeyTx) {
    if (roles_.tx) outboxes_[*roles_.tx]->ptt(true);
  } else {
    tx_active_->store(false, std::memory_order_release);
  }
}

Task<void> Orchestrator::handle_command(RadioCommand c) {
  // Refused here once, before any child or relay sees it.
  if (types::refuse_non_finite(c, kCompositeTarget)) co_return;
  if (const auto* f = c.get_if<cmd::SetRxFrequency>()) {
    // The composite has one receiver, so a frequency for any other receiver index is ignored.
    if (f->rx == 0) co_await set_vfo_a(f->freq);
  } else if (const auto* a = c.get_if<cmd::SetVfoAFrequency>()) {
    co_await set_vfo_a(a->value);
  } else if (const auto* b = c.get_if<cmd::SetVfoBFrequency>()) {
    co_await set_vfo_b(b->value);
  } else if (const auto* v = c.get_if<cmd::SetActiveVfo>()) {
    active_vfo_ = v->value;
    co_await emit_vfo_event();
  } else if (const auto* s = c.get_if<cmd::ToggleSplit>()) {
    split_ = s->value;
    // Leaving split puts the transmit frequency back on A. A itself does not change, so a VFO
    // event is enough and no receive frequency is sent.
    if (!split_) vfo_b_freq_ = vfo_a_freq_;
    track_children(std::nullopt);
    co_await emit_vfo_event();
  } else if (c.is<cmd::VfoEqualize>()) {
    vfo_b_freq_ = vfo_a_freq_;
    track_children(std::nullopt);
    co_await emit_vfo_event();
  } else if (c.is<cmd::VfoSwap>()) {
    std::swap(vfo_a_freq_, vfo_b_freq_);
    track_children(std::nullopt);
    co_await emit_rx_frequency();
    co_await emit_vfo_event();
  } else if (const auto* p = c.get_if<cmd::SetPtt>()) {
    set_ptt(p->value);
  } else if (c.is<cmd::ResetSettings>()) {
    broadcast_command(c);
  } else if (c.is<cmd::SetAdcGainCalibration>()) {
    // Both the audio and the spectrum receiver need this command. The comparison keeps a child
    // that holds both roles from getting it twice, and still lets it reach the spectrum child when
    // nobody has the audio role.
    send_to_role(roles_.rx_audio, c);
    if (roles_.spectrum && roles_.spectrum != roles_.rx_audio) send_to_role(roles_.spectrum, c);
  } else {
    switch (command_role(c)) {
      case CommandRole::Tx: send_to_role(roles_.tx, std::move(c)); break;
      case CommandRole::RxAudio: send_to_role(roles_.rx_audio, std::move(c)); break;
      case CommandRole::Spectrum: send_to_role(roles_.spectrum, std::move(c)); break;
      case CommandRole::None: break;  // dropped
    }
  }
}

Task<void> Orchestrator::control_frequency(std::size_t c, std::uint64_t f) {
  const std::optional<std::uint64_t> p = last_commanded_[c];
  // A difference of 0 or 1 Hz counts as an echo, which allows for rounding in the radio. After a
  // command to 14,074,000 a report of 14,074,001 is ignored, while 14,074,002 is taken as a move.
  if (p && (*p > f ? *p - f : f - *p) < 2) co_return;  // the echo of our own command
  // Recorded for children without control too, although their moves go no further than this.
  last_commanded_[c] = f;
  if (c != roles_.control) co_return;
  note_held(c, f);
  // Only a control child that transmits without receiving moves B, and only in split. In the other
  // cases its report moves A, and B along with it when split is off.
  if (c == roles_.tx && c != roles_.rx_audio && split_) {
    vfo_b_freq_ = f;  // the transmit frequency
    track_children(c);
    co_await emit_vfo_event();
    co_return;
  }
  vfo_a_freq_ = f;
  if (!split_) vfo_b_freq_ = f;
  // The reporting child is skipped; note_held has already recorded where it is.
  track_children(c);
  co_await emit_rx_frequency();
  co_await emit_vfo_event();
}

void Orchestrator::note_held(std::size_t c, std::uint64_t f) {
  // What the control member now holds is what it was last tuned to: a later command to the
  // frequency it refused (one it reported moving away from) must reach it again, not be taken
  // for one it already has.
  const RoleFlags& r = child_roles_[c];
  Tuned& held = last_tuned_[c];
  // For a child with both roles only the first frequency is replaced. Its second frequency and
  // split flag keep the values last sent, so a later change to either is still noticed.
  if (r.rx_audio && r.tx) {
    held.f = f;
  } else {
    held = {f, f, 0};
  }
}

Task<void> Orchestrator::control_mode(std::size_t c, types::Mode m) {
  // A mode set on the control child is copied to the child at the other end when receive and
  // transmit are separate. One that holds both roles, or neither, has no counterpart to update.
  // Reports from a receiving child without control reach the window but are not sent on, so the
  // two radios cannot pass a mode back and forth.
  if (c == roles_.control) {
    if (c == roles_.tx && c != roles_.rx_audio) {
      send_to_role(roles_.rx_audio, cmd::SetRxMode{0, m});
    } else if (c == roles_.rx_audio && c != roles_.tx) {
      send_to_role(roles_.tx, cmd::SetTxMode{m});
    }
  } else if (c != roles_.rx_audio) {
    co_return;
  }
  RadioEvent e = ev::RxMode{0, m};
  co_await emit_event(std::move(e));
}

Task<void> Orchestrator::handle_event(std::size_t c, RadioEvent e) {
  const PassIf rule = kEventRules[e.index()];
  if (rule != PassIf::Own) {
    if (passes(rule, child_roles_[c])) co_await emit_event(std::move(e));
    co_return;
  }
  co_await handle_own_event(c, std::move(e));
}

Task<void> Orchestrator::handle_own_event(std::size_t c, RadioEvent e) {
  const RoleFlags& r = child_roles_[c];
  if (e.is<ev::Connected>()) {
    // Only the control child's Connected describes the composite to the window, and only the first
    // one.
    if (c != roles_.control || info_forwarded_) co_return;
    info_forwarded_ = true;
    co_await emit_event(std::move(e));
  } else if (e.is<ev::Disconnected>()) {
    if (r.tx) void_ptt_and_clear();
    if (r.tx || r.rx_audio) {
      co_await emit_event(std::move(e));
    } else {
      // Losing a child that neither receives nor transmits leaves the composite usable, so the
      // window gets a status line instead of a disconnect.
      std::string text = fmt::format("{}: spectrum source disconnected", child_names_[c]);
      co_await emit_status(std::move(text));
    }
  } else if (const auto* p = e.get_if<ev::Ptt>()) {
    if (!r.tx) co_return;
    // The radio's own report is a PTT decision as well and restarts the hang time. With a 200 ms
    // hang, PTT off at 0 ms and the radio's report at 50 ms, the timer due at 200 ms is stale and
    // the flag drops at 250 ms.
    const std::uint64_t g = ++ptt_generation_;
    if (p->on) {
      tx_active_->store(true, std::memory_order_release);
    } else {
      release_after_hang(g);
    }
    co_await emit_event(std::move(e));
  } else if (const auto* f = e.get_if<ev::RxFrequency>()) {
    co_await control_frequency(c, f->hz);
  } else if (const auto* m = e.get_if<ev::RxMode>()) {
    co_await control_mode(c, m->mode);
  } else if (const auto* fl = e.get_if<ev::RxFilter>()) {
    if (!r.rx_audio) co_return;
    // Receiver index 0 replaces whatever index the child used, as the composite presents a single
    // receiver.
    RadioEvent out = ev::RxFilter{0, fl->low_hz, fl->high_hz};
    co_await emit_event(std::move(out));
  } else if (e.is<ev::Reconnecting>()) {
    if (r.tx) void_ptt_and_clear();
    if (r.tx || r.rx_audio) co_await emit_event(std::move(e));
  } else if (const auto* caps = e.get_if<ev::Capabilities>()) {
    child_caps_[c] = caps->caps;
    const std::optional<Capabilities> none;
    // A role that is vacant, or whose child has not reported yet, goes into the merge as empty, so
    // the result is refined as reports come in. The check below keeps an unchanged result from
    // being sent again.
    const Capabilities merged =
        merge_capabilities(roles_.tx ? child_caps_[*roles_.tx] : none, roles_.rx_audio ? child_caps_[*roles_.rx_audio] : none);
    if (merged_caps_ && *merged_caps_ == merged) co_return;
    merged_caps_ = merged;
    RadioEvent out = ev::Capabilities{merged};
    co_await emit_event(std::move(out));
  } else if (const auto* s = e.get_if<ev::StatusText>()) {
    std::string text = fmt::format("{}: {}", child_names_[c], s->text);
    co_await emit_status(std::move(text));
  }
}

// The joiner of one child task for the stop deadline.
Task<void> join_child(runtime::TaskHandle<void> child, Sender<char> done) {
  auto join = std::move(child).join_async();
  auto outcome = co_await std::move(join);
  (void)outcome;  // results are ignored
  (void)done.try_send(0);
}

// The shift the spectrum relay applies to frames, matched to how track_children tunes the source:
// none if that child also transmits, the receive correction if it is the audio receiver as well,
// otherwise the spectrum settings.
std::pair<std::int64_t, double> spectrum_correction(const CompositeRadio& radio, const Roles& roles) {
  if (roles.spectrum && radio.children[*roles.spectrum].roles.tx) return {0, 0.0};
  if (roles.spectrum && roles.spectrum == roles.rx_audio) return {radio.settings.rx_offset_hz, radio.settings.rx_cal_ppm};
  return {radio.settings.spectrum_offset_hz, radio.settings.spectrum_cal_ppm};
}

}  // namespace

std::shared_ptr<PttTimer> runtime_ptt_timer() {
  // The timer has no state, so one instance can serve every composite; its initialisation is
  // thread-safe as a function-local static.
  static const auto timer = std::make_shared<RuntimePttTimer>();
  return timer;
}

// Creates every queue up front and keeps both ends in the record. The run later takes out the
// command receiver and the child streams, each of which can be taken once.
CompositeRadio CompositeRadio::create(std::vector<CompositeChild> children, CompositeStreams streams,
                                      CompositeSettings settings) {
  CompositeRadio r;
  r.children = std::move(children);
  r.settings = settings;
  Receiver<RadioCommand> cmd_rx;
  std::tie(r.cmd_tx, cmd_rx) = runtime::Channel<RadioCommand>::bounded(kCommandQueue);
  r.cmd_rx = std::move(cmd_rx);
  Receiver<RadioEvent> events_rx;
  std::tie(r.events_tx, events_rx) = runtime::Channel<RadioEvent>::bounded(kEventQueue);
  r.events_rx = std::move(events_rx);
  Receiver<SpectrumFrame> spectrum_rx, monitor_rx, tx_spectrum_rx;
  std::tie(r.spectrum_tx, spectrum_rx) = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  std::tie(r.monitor_tx, monitor_rx) = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  std::tie(r.tx_spectrum_tx, tx_spectrum_rx) = runtime::Channel<SpectrumFrame>::bounded(kSpectrumQueue);
  r.spectrum_rx = std::move(spectrum_rx);
  r.monitor_rx = std::move(monitor_rx);
  r.tx_spectrum_rx = std::move(tx_spectrum_rx);
  r.streams = std::move(streams);
  return r;
}

Task<RunResult> CompositeRadio::run(CompositeRadio radio) {
  // Both checks come before anything is spawned or moved, so a refused run leaves no task behind.
  if (!radio.streams) co_return Err{RunError{.code = RunError::Code::StreamsTaken}};
  if (!radio.cmd_rx) co_return Err{RunError{.code = RunError::Code::CommandsTaken}};
  CompositeStreams streams = std::move(*radio.streams);
  radio.streams.reset();
  Receiver<RadioCommand> cmd_rx = std::move(*radio.cmd_rx);
  radio.cmd_rx.reset();
  const auto current = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(current.has_value(), "the composite runs on the runtime");
  const runtime::RuntimeHandle rt = *current;

  const Roles roles = resolve_roles(radio.children);
  TAMRIX_INFO(kCompositeTarget, "composite: {} children (tx={} rx_audio={} spectrum={} control={})",
              radio.children.size(), index_text(roles.tx), index_text(roles.rx_audio), index_text(roles.spectrum),
              index_text(roles.control));
  auto tx_active = std::make_shared<std::atomic<bool>>(false);

  // A stream the opener left empty has nothing to relay.
  if (streams.audio.valid()) {
    if (radio.audio_tx) {
      rt.spawn(relay_rx_audio(std::move(streams.audio), *radio.audio_tx, tx_active, radio.settings.rx_mute_on_tx));
    } else {
      // With no audio sink the stream still gets a consumer instead of being left unread.
      rt.spawn(drain_rx_audio(std::move(streams.audio)));
    }
  }
  const std::pair<std::int64_t, double> correction = spectrum_correction(radio, roles);
  if (streams.spectrum.valid()) {
    rt.spawn(relay_spectrum(std::move(streams.spectrum), radio.spectrum_tx, tx_active,
                            radio.settings.spectrum_freeze_on_tx, correction.first, correction.second));
  }
  if (streams.monitor.valid()) rt.spawn(relay_frames(std::move(streams.monitor), radio.monitor_tx));
  if (streams.tx_spectrum.valid()) rt.spawn(relay_frames(std::move(streams.tx_spectrum), radio.tx_spectrum_tx));
  Receiver<MergedEvent> merged_rx;
  {
    Sender<MergedEvent> merged_tx;
    std::tie(merged_tx, merged_rx) = runtime::Channel<MergedEvent>::bounded(kMergedEventQueue);
    for (std::size_t i = 0; i < radio.children.size(); ++i) {
      if (radio.children[i].events_rx.valid()) {
        rt.spawn(relay_child_events(i, std::move(radio.children[i].events_rx), merged_tx));
      }
    }
  }  // the relays hold the only senders: the queue closes when every child's events have

  // Built after the event receivers were moved out of the children; the constructor reads only
  // their command senders, roles and names. If this coroutine is destroyed while suspended, the
  // orchestrator's destructor performs the emergency stop.
  auto state = std::make_unique<Orchestrator>(radio, roles, tx_active, rt);
  bool stop_command = false;
  for (;;) {
    auto next = co_await runtime::select(runtime::or_closed(cmd_rx), runtime::or_closed(merged_rx), state->timer_rx());
    if (next.index() == 0) {
      auto& c = next.get<0>();
      if (!c) break;  // cannot happen while the record's sender lives; stop all the same
      if (c->is<cmd::Stop>()) {
        stop_command = true;
        break;
      }
      co_await state->handle_command(std::move(*c));
    } else if (next.index() == 1) {
      auto& e = next.get<1>();
      if (!e) break;  // every child has gone
      co_await state->handle_event(e->first, std::move(e->second));
    } else if (next.index() == 2) {
      state->handle_timer(next.get<2>());
    } else {
      break;
    }
  }

  // An orderly stop has to come before the reset, or the destructor would take the run for
  // aborted, log a warning and force PTT off.
  state->stop(stop_command);
  state.reset();
  radio.children.clear();

  if (!radio.child_tasks.empty()) {
    Sender<char> done_tx;
    Receiver<char> done_rx;
    std::tie(done_tx, done_rx) = runtime::Channel<char>::unbounded();
    std::size_t waiting = 0;
    for (auto& h : radio.child_tasks) {
      if (!h.valid()) continue;
      rt.spawn(join_child(std::move(h), done_tx));
      ++waiting;
    }
    // Gives up this function's own sender, leaving the joiners with the only ones.
    done_tx = Sender<char>();
    // One deadline covers all children together and is not restarted when one of them finishes.
    runtime::Deadline deadline = runtime::Deadline::after(radio.stop_deadline);
    while (waiting > 0) {
      auto r = co_await runtime::select(runtime::biased, done_rx, deadline);
      if (r.index() == 0) {
        --waiting;
      } else {
        if (r.index() == 1) TAMRIX_WARN(kCompositeTarget, "composite: child tasks did not exit within 3s");
        break;  // the rest finish on their own
      }
    }
  }
  TAMRIX_DEBUG(kCompositeTarget, "composite: orchestrator exited");
  co_return RunResult{};
}

}  // namespace tamrix::radio
