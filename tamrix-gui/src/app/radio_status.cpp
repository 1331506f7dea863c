/*
 * Numbers the sessions and keeps the radio that rigctl commands go to. The numbers grow, so set
 * turns away an older session and clear_if spares a newer one's radio.
 */
#include "tamrix/gui/radio_status.hpp"

#include <atomic>

namespace tamrix::gui {

std::uint64_t next_session_generation() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void RigctlRadioSlot::set(std::uint64_t generation, RadioTx radio_tx) {
  // Declared outside the lock, so the replaced senders are destroyed after it is released.
  std::optional<RadioTx> old;
  {
    std::unique_lock lock(m_);
    if (generation < generation_) return;
    old = std::exchange(radio_tx_, std::move(radio_tx));
    generation_ = generation;
  }
}

bool RigctlRadioSlot::clear_if(std::uint64_t generation) {
  std::optional<RadioTx> old;
  std::unique_lock lock(m_);
  if (generation != generation_) return false;
  old = std::exchange(radio_tx_, std::nullopt);
  return true;
}

void RigctlRadioSlot::clear() {
  std::optional<RadioTx> old;
  std::unique_lock lock(m_);
  // The generation stays, so an older session still can't set its radio.
  old = std::exchange(radio_tx_, std::nullopt);
}

std::optional<RadioTx> RigctlRadioSlot::current() const {
  std::shared_lock lock(m_);
  return radio_tx_;
}

}  // namespace tamrix::gui
