#pragma once
// The records the window shares with the sessions: the connection status behind one lock, and
// the rigctld forwarder's two slots (the current radio, the local keyer). Every session carries
// a generation number so that one that ends late cannot undo its successor's state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "tamrix/gui/command_routing.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/types/meter.hpp"

namespace tamrix::gui {

// A fresh session generation, larger than every one handed out before. Take it where the
// session is spawned, so that spawn order and generation order agree.
std::uint64_t next_session_generation() noexcept;

// The receive reading before a radio has sent one, or while it is lost: the S-meter's floor.
inline constexpr double kNoReadingDbm = -121.0;

struct RadioStatus {
  bool connected = false;
  std::optional<std::string> error;  // the window takes it out and shows it
  std::optional<protocol::DiscoveredDevice> device;
  radio::ev::RxMeter rx_meter{kNoReadingDbm, 0.0, 0.0};
  types::TxMeterReadings tx_meters;
  radio::ev::DspLoad dsp_load;  // receive and transmit processing time per block period
  std::optional<bool> remote_radio_connected;
  // The session that last marked the record connected; 0: none since start.
  std::uint64_t generation = 0;
};

// The status record and its lock. Every access is a few plain stores or a copy: the lock is
// never held across a wait.
class SharedRadioStatus {
 public:
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(status_);
  }
  RadioStatus snapshot() const {
    std::lock_guard lock(m_);
    return status_;
  }
  std::optional<std::string> take_error() {
    std::lock_guard lock(m_);
    return std::exchange(status_.error, std::nullopt);
  }

  // A session takes the record: connected, stamped with its generation. Refused (false) when a
  // newer session has taken it already.
  template <class F>
  bool claim(std::uint64_t generation, F&& also) {
    std::lock_guard lock(m_);
    if (generation < status_.generation) return false;
    status_.generation = generation;
    status_.connected = true;
    // The radio before may have left a reading the new one has not replaced yet.
    status_.rx_meter = {kNoReadingDbm, 0.0, 0.0};
    std::forward<F>(also)(status_);
    return true;
  }
  // Runs `f` only while no newer session has taken the record.
  template <class F>
  bool update_if_current(std::uint64_t generation, F&& f) {
    std::lock_guard lock(m_);
    if (generation < status_.generation) return false;
    std::forward<F>(f)(status_);
    return true;
  }
  // The end of a session: disconnected only while no newer session has taken the record.
  bool release(std::uint64_t generation) {
    return update_if_current(generation, [](RadioStatus& s) { s.connected = false; });
  }

 private:
  mutable std::mutex m_;
  RadioStatus status_;
};

// The current radio for threads other than the window's: written by sessions, read by the
// rigctld forwarder and by the signal thread. The lock is held only to copy or replace the sender.
class RigctlRadioSlot {
 public:
  // Stores the sender unless a newer session has stored its own.
  void set(std::uint64_t generation, RadioTx radio_tx);
  // Empties the slot when it still holds this session's sender.
  bool clear_if(std::uint64_t generation);
  // Empties it whoever wrote it (a disconnect from the window).
  void clear();
  std::optional<RadioTx> current() const;

 private:
  mutable std::shared_mutex m_;
  std::optional<RadioTx> radio_tx_;
  std::uint64_t generation_ = 0;
};

// The local keyer of a remote session with local keying, for the rigctld forwarder.
class RigctlKeyerSlot {
 public:
  void set(std::shared_ptr<const LocalKeyerHandle> keyer) {
    std::lock_guard lock(m_);
    keyer_ = std::move(keyer);
  }
  void clear() { set(nullptr); }
  std::shared_ptr<const LocalKeyerHandle> current() const {
    std::lock_guard lock(m_);
    return keyer_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const LocalKeyerHandle> keyer_;
};

}  // namespace tamrix::gui
