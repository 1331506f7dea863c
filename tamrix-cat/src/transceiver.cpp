/*
 * Supplies the fallback behaviour of Transceiver and the event channel that drivers publish
 * through. Most operations answer with an unsupported error until a driver overrides them, while
 * set_vfo_frequency is composed from the driver's own VFO and frequency calls. CatEventChannel
 * shares one mutex-guarded sender among its copies and drops it when the link's end task
 * completes.
 */
#include "tamrix/cat/transceiver.hpp"

#include "tamrix/base/log.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::cat {
namespace {

constexpr const char* kTarget = "tamrix_cat::transceiver";

// op is only a view kept by the coroutine, so it must outlive the task; the callers below pass
// string literals.
template <class T>
CatTask<T> unsupported(std::string_view op) {
  co_return Err{CatError::unsupported(op)};
}

}  // namespace

CatTask<void> Transceiver::set_vfo_frequency(Vfo vfo, std::uint64_t hz) {
  auto active = co_await read_vfo();
  if (!active) co_return Err{std::move(active).error()};
  const Vfo was = *active;
  // The target is already active, so no switch is needed and there is nothing to restore.
  if (was == vfo) co_return co_await set_frequency(hz);
  auto selected = co_await set_vfo(vfo);
  if (!selected) co_return selected;
  auto set = co_await set_frequency(hz);
  // Put the operator's VFO back whatever the frequency step gave.
  auto restored = co_await set_vfo(was);
  if (!restored) {
    TAMRIX_WARN(kTarget, "set_vfo_frequency: could not restore active VFO {}: {}", to_string(was),
                restored.error().message());
  }
  // The frequency error wins over a restore error, which has then only been logged. If the
  // frequency was set but the restore failed, the caller gets the restore error.
  if (!set) co_return set;
  co_return restored;
}

CatTask<std::uint64_t> Transceiver::read_vfo_frequency(Vfo) { return unsupported<std::uint64_t>("read_vfo_frequency"); }
CatTask<void> Transceiver::vfo_swap() { return unsupported<void>("vfo_swap"); }
CatTask<void> Transceiver::set_power(bool) { return unsupported<void>("set_power"); }
CatTask<bool> Transceiver::read_ptt() { return unsupported<bool>("read_ptt"); }
CatTask<std::uint8_t> Transceiver::read_function(CatFunction) { return unsupported<std::uint8_t>("read_function"); }
CatTask<void> Transceiver::set_function(CatFunction, std::uint8_t) { return unsupported<void>("set_function"); }
CatTask<std::uint32_t> Transceiver::read_filter_bw_hz() { return unsupported<std::uint32_t>("read_filter_bw_hz"); }
CatTask<void> Transceiver::send_cw_text(std::string) { return unsupported<void>("send_cw_text"); }
CatTask<void> Transceiver::set_cw_key(CwKeyLine, bool) { return unsupported<void>("set_cw_key"); }
CatTask<void> Transceiver::set_iq_mode(bool) { return unsupported<void>("set_iq_mode"); }
CatTask<void> Transceiver::set_cw_pitch_hz(std::uint32_t) { return unsupported<void>("set_cw_pitch_hz"); }
// An empty table stands for no offered widths, since this call has no way to return an error.
std::vector<std::uint32_t> Transceiver::filter_bw_table(CatMode, bool) const { return {}; }
CatTask<void> Transceiver::set_filter_bw_hz(CatMode, bool, std::uint32_t) { return unsupported<void>("set_filter_bw_hz"); }
CatTask<bool> Transceiver::read_iq_mode() { return unsupported<bool>("read_iq_mode"); }
CatTask<void> Transceiver::set_scope(bool) { return unsupported<void>("set_scope"); }
CatTask<void> Transceiver::set_scope_span(std::uint32_t) { return unsupported<void>("set_scope_span"); }
std::optional<IcomNetAudio> Transceiver::take_network_audio() { return std::nullopt; }

struct CatEventChannel::State {
  std::mutex m;
  runtime::BroadcastSender<CatEvent> tx;  // empty once the link has ended
};

CatEventChannel::CatEventChannel() : state_(std::make_shared<State>()) {
  state_->tx = runtime::Broadcast<CatEvent>::make(kCatEventCapacity).first;
  subscriber_ = state_->tx.subscriber();
}

void CatEventChannel::send(CatEvent event) const {
  std::lock_guard lock(state_->m);
  // After the link has ended tx is empty and the event is dropped silently.
  if (state_->tx.valid()) (void)state_->tx.send(std::move(event));
}

runtime::BroadcastSender<CatEvent> CatEventChannel::sender() const {
  std::lock_guard lock(state_->m);
  return state_->tx;
}

namespace {
// Holds the state weakly, so a task still waiting for the link to end does not keep an abandoned
// channel alive.
runtime::Task<void> release_after(std::weak_ptr<CatEventChannel::State> state, runtime::Task<void> link_end) {
  co_await std::move(link_end);
  if (auto s = state.lock()) {
    // Declared before the lock so that it is destroyed after the unlock: the old sender is
    // released without holding the mutex.
    runtime::BroadcastSender<CatEvent> gone;
    std::lock_guard lock(s->m);
    std::swap(gone, s->tx);
  }
}
}  // namespace

void CatEventChannel::end_with(const runtime::RuntimeHandle& rt, runtime::Task<void> link_end) const {
  (void)rt.spawn(release_after(state_, std::move(link_end)));
}

}  // namespace tamrix::cat
