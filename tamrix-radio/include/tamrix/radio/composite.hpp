#pragma once
// A composite radio: several radios on this computer shown to the window as one. Each member
// (child) runs in its own task; the orchestrator meets it only through its queues, gives it
// roles (transmit, receive audio, panadapter, control), retunes it from one VFO model and
// sequences transmit around PTT.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/ready.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::radio {

inline constexpr const char* kCompositeTarget = "tamrix_radio::composite";
inline constexpr std::size_t kMergedEventQueue = 512;  // twice a child's own event queue
inline constexpr std::uint64_t kCompositeStartHz = 7'074'000;

using types::RoleFlags;

struct CompositeChild {
  std::string name;  // shown in log and status texts
  runtime::Sender<types::RadioCommand> cmd_tx;
  runtime::Receiver<RadioEvent> events_rx;
  RoleFlags roles;
};

// The children's output streams, gathered by the opener.
struct CompositeStreams {
  runtime::Receiver<SampleBlock> audio;
  runtime::Receiver<SpectrumFrame> spectrum;
  runtime::Receiver<SpectrumFrame> monitor;
  runtime::Receiver<SpectrumFrame> tx_spectrum;
};

using SpectrumFollows = types::SpectrumFollow;

// Tracking and sequencing values, already resolved from the configured entry.
struct CompositeSettings {
  std::int64_t rx_offset_hz = 0;
  double rx_cal_ppm = 0.0;
  std::int64_t spectrum_offset_hz = 0;
  double spectrum_cal_ppm = 0.0;
  std::uint64_t pre_tx_delay_ms = 0;
  std::uint64_t hang_ms = 0;
  SpectrumFollows spectrum_follows = SpectrumFollows::Rx;
  bool rx_mute_on_tx = true;
  bool spectrum_freeze_on_tx = true;
};

// A PTT delay that has run out. The orchestrator decides in its own loop whether it still
// counts, so no delayed action can overtake a later PTT decision.
struct PttTimerFired {
  enum class Kind : std::uint8_t { KeyTx, HangOver };
  Kind kind = Kind::KeyTx;
  std::uint64_t generation = 0;
};

// Starts the PTT delays. The default sleeps on the runtime; tests step a clock of their own.
class PttTimer {
 public:
  virtual ~PttTimer() = default;
  // Posts `fired` to `loop` once `delay` has passed.
  virtual void start(runtime::Duration delay, runtime::Sender<PttTimerFired> loop, PttTimerFired fired) = 0;
};
std::shared_ptr<PttTimer> runtime_ptt_timer();

// Which child a routed command goes to.
enum class CommandRole : std::uint8_t { Tx, RxAudio, Spectrum, None };
// None for the commands the orchestrator handles itself or drops.
CommandRole command_role(const types::RadioCommand& command) noexcept;

// The record to the window from the transmit child's record T and the receive-audio child's
// record R (either may be missing).
Capabilities merge_capabilities(const std::optional<Capabilities>& tx, const std::optional<Capabilities>& rx);

// base + offset + round(base * ppm / 1e6), saturating, never below 0 Hz.
std::uint64_t offset_frequency(std::uint64_t base, std::int64_t offset_hz, double cal_ppm) noexcept;
// The panadapter's correction: f - (round(f * ppm / 1e6) + offset), saturating, never below 0 Hz.
std::uint64_t corrected_frequency(std::uint64_t f, std::int64_t offset_hz, double cal_ppm) noexcept;

struct CompositeRadio {
  static constexpr std::chrono::milliseconds kStopDeadline{3000};

  // Builds the record with its own queues; child_tasks empty, no audio sender. Cannot fail.
  static CompositeRadio create(std::vector<CompositeChild> children, CompositeStreams streams,
                               CompositeSettings settings);

  // The orchestrator. Consumes the record; fails only when it was already used.
  static runtime::Task<RunResult> run(CompositeRadio radio);

  std::vector<CompositeChild> children;          // a child's index is its identity
  std::vector<runtime::TaskHandle<void>> child_tasks;  // filled by the opener, awaited at stop
  CompositeSettings settings;

  runtime::Sender<types::RadioCommand> cmd_tx;
  std::optional<runtime::Receiver<types::RadioCommand>> cmd_rx;
  runtime::Sender<RadioEvent> events_tx;
  std::optional<runtime::Receiver<RadioEvent>> events_rx;
  runtime::Sender<SpectrumFrame> spectrum_tx;     // "spectrum"
  runtime::Sender<SpectrumFrame> monitor_tx;      // "monitor"
  runtime::Sender<SpectrumFrame> tx_spectrum_tx;  // "tx spectrum"
  std::optional<runtime::Receiver<SpectrumFrame>> spectrum_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> monitor_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> tx_spectrum_rx;
  std::optional<CompositeStreams> streams;
  std::optional<runtime::Sender<SampleBlock>> audio_tx;

  std::shared_ptr<PttTimer> ptt_timer = runtime_ptt_timer();
  runtime::Duration stop_deadline = kStopDeadline;  // tests shorten it
};

}  // namespace tamrix::radio
