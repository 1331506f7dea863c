#pragma once
// The receive-only radio of an RTL2832U dongle: a capture thread reads the dongle, the run
// turns its I/Q into 48 kHz audio, meters and the panadapter, and follows the window's
// commands. Everything transmit-related is accepted and ignored.
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/devices/rtl_error.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/ready.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

inline constexpr const char* kRtlTarget = "tamrix_radio::rtlsdr";

inline constexpr std::size_t kRtlIqQueue = 16;
inline constexpr std::size_t kRtlReturnQueue = 17;
// The rate of the receive pipeline and of the audio.
inline constexpr std::uint32_t kRtlAudioRate = 48'000;

using IqBuffer = std::vector<std::complex<double>>;
// What a sample source reports when it fails: the dongle's own error.
using RtlError = devices::RtlError;

// The sample source of an opened dongle. The capture thread owns it; dropping it releases the
// dongle.
class RtlSource {
 public:
  virtual ~RtlSource() = default;
  // Hz, as configured at open.
  virtual std::uint32_t sample_rate() const = 0;
  virtual Result<void, RtlError> retune(std::uint32_t hz) = 0;
  // Manual gain in tenths of a dB, or the tuner's automatic gain.
  virtual Result<void, RtlError> set_gain(std::optional<std::int32_t> tenth_db) = 0;
  // Clears and fills `out`; the sample count. After a time-out it may return 0 and leave stale
  // samples behind, so only the count says what is valid.
  virtual Result<std::size_t, RtlError> read_block(IqBuffer& out) = 0;
};

// Boxes an opened dongle (any type with the four operations, such as devices::RtlSource) as
// the radio's source; dropping the box drops the dongle.
template <class Device>
std::unique_ptr<RtlSource> box_rtl_source(Device device) {
  struct Boxed final : RtlSource {
    Device d;
    explicit Boxed(Device x) : d(std::move(x)) {}
    std::uint32_t sample_rate() const override { return d.sample_rate(); }
    Result<void, RtlError> retune(std::uint32_t hz) override { return d.retune(hz); }
    Result<void, RtlError> set_gain(std::optional<std::int32_t> tenth_db) override { return d.set_gain(tenth_db); }
    Result<std::size_t, RtlError> read_block(IqBuffer& out) override { return d.read_block(out); }
  };
  return std::make_unique<Boxed>(std::move(device));
}

// A request from the run to the capture thread.
struct CaptureControl {
  struct SetGain {
    std::optional<std::int32_t> tenth_db;  // none: automatic gain
    friend bool operator==(const SetGain&, const SetGain&) = default;
  };
  struct Retune {
    std::uint32_t hz = 0;
    friend bool operator==(const Retune&, const Retune&) = default;
  };
  std::variant<SetGain, Retune> request;
  friend bool operator==(const CaptureControl&, const CaptureControl&) = default;
};

using CaptureClock = std::function<std::chrono::steady_clock::time_point()>;

// Everything the capture thread is given; it owns all of it until it ends.
struct CaptureEnds {
  std::unique_ptr<RtlSource> source;
  runtime::Receiver<CaptureControl> control;  // unbounded
  runtime::Sender<IqBuffer> iq;               // kRtlIqQueue
  runtime::Receiver<IqBuffer> returned;       // kRtlReturnQueue
  std::shared_ptr<std::atomic<bool>> stop;
  CaptureClock now;  // for the queue-full warning spacing; steady clock when empty
  // A retune or gain change the dongle refused, in words for the operator; may be empty.
  std::function<void(std::string)> tell;
};

// The body of the "rtlsdr-capture" thread.
void rtl_capture_thread(CaptureEnds ends);

// Why the capture thread did not start: the system's own text.
struct CaptureSpawnError {
  std::string detail;
  const std::string& message() const noexcept { return detail; }
};
// How the run starts its capture thread: a running thread, or why not.
using CaptureSpawner = std::function<Result<std::thread, CaptureSpawnError>(std::function<void()> body)>;
// A named std::thread.
Result<std::thread, CaptureSpawnError> spawn_capture_thread(std::function<void()> body);

struct RtlRadioParams {
  std::optional<std::int32_t> manual_gain;  // tenths of a dB; none: automatic
  std::uint64_t frequency = 7'074'000;      // Hz
  double level_calibration_db = 0.0;
  bool dc_block = true;
  std::uint8_t mode = 1;  // Mode code
};

class RtlReceivePath;

struct RtlSdrRadio {
  // The record around an opened source; cannot fail.
  static RtlSdrRadio create(std::unique_ptr<RtlSource> source, const RtlRadioParams& params);
  // Runs until Stop, a closed command queue or the end of the stream. Success on `ready` once
  // the set-up is complete; an error text there for a rate the receive path cannot use; `ready`
  // dropped unsent when the capture thread cannot start.
  static runtime::Task<RunResult> run(RtlSdrRadio radio, ReadySender ready);

  RtlSdrRadio(RtlSdrRadio&&) noexcept;
  RtlSdrRadio& operator=(RtlSdrRadio&&) noexcept;
  ~RtlSdrRadio();

  // Set-up step: the receive path for the source's rate (the rate must be at least 48 kHz).
  void build_receive_path();
  // One I/Q block through the receive path: spectrum frames, meters and audio go out.
  void process_block(std::span<const std::complex<double>> block);
  // Forgets what the converter and accumulators hold (after a retune).
  void reset_front_end();
  // Applies one command; false when the run should stop.
  bool handle_command(const types::RadioCommand& command);

  void send_retune();
  void set_frequency(std::uint64_t hz);
  void set_filter(std::int32_t low, std::int32_t high);
  void emit_rx_state();
  void emit_vfo();
  void send_event(RadioEvent event);
  // The frequency the dongle is tuned to: receiver + QRG offset within 0 .. u32 max.
  std::uint32_t retune_frequency() const noexcept;

  std::vector<types::RxState> receivers;  // exactly one
  VfoState vfo;
  std::int32_t qrg_offset_hz = 0;
  std::uint16_t rx_filter_size = 4096;
  std::optional<std::int32_t> configured_gain;  // tenths of a dB, only for the first RF-gain event
  double level_calibration_db = 0.0;
  bool dc_block = true;

  runtime::Sender<types::RadioCommand> command_tx;
  runtime::Sender<RadioEvent> event_tx;
  runtime::Sender<spectrum::SpectrumFrame> spectrum_tx;  // the only one fed
  runtime::Sender<spectrum::SpectrumFrame> monitor_spectrum_tx;
  runtime::Sender<spectrum::SpectrumFrame> tx_spectrum_tx;
  std::unique_ptr<RtlSource> source;
  std::optional<runtime::Receiver<types::RadioCommand>> command_rx;
  std::optional<runtime::Receiver<RadioEvent>> event_rx;
  std::optional<runtime::Receiver<spectrum::SpectrumFrame>> spectrum_rx;
  std::optional<runtime::Receiver<spectrum::SpectrumFrame>> monitor_spectrum_rx;
  std::optional<runtime::Receiver<spectrum::SpectrumFrame>> tx_spectrum_rx;
  std::optional<runtime::Sender<SampleBlock>> audio_tx;  // empty: audio is computed and dropped
  std::optional<runtime::Sender<CaptureControl>> capture_tx;
  float volume = 1.0f;
  std::uint32_t sample_rate = 0;  // the source's native rate

  // Replaceable for tests: how the capture thread starts, and its clock.
  CaptureSpawner spawn_capture = spawn_capture_thread;
  CaptureClock capture_clock;

  std::unique_ptr<RtlReceivePath> path;  // while running

 private:
  RtlSdrRadio() = default;
};

}  // namespace tamrix::radio
