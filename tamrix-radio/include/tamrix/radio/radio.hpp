#pragma once
// The record one HPSDR-style radio lives in while it is open: its operating state, the five
// queues between it and the window, and the hand-over points the session fills before the run
// loop takes the record.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/audio/buffer_pool.hpp"
#include "tamrix/audio/host.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/safety_lane.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/meter.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

class ProtocolLink;
using audio::SampleBufferPool;
struct RunOptions;
using spectrum::SpectrumFrame;

inline constexpr const char* kRadioTarget = "tamrix_radio::radio";
inline constexpr const char* kLinkTarget = "tamrix_radio::link";

inline constexpr std::size_t kEventQueue = 256;
inline constexpr std::size_t kSpectrumQueue = 64;
inline constexpr std::size_t kCommandQueue = 256;

// What every receiver and the transmitter start with.
types::RxState default_rx_state();
types::TxState default_tx_state();

// Values the operator sets that live only in the pipelines (no state field carries them). They
// are kept here so that a rebuild for a new mode, rate or profile puts them back.
struct PipelineOnlySettings {
  std::optional<bool> rx_eq_enabled;
  std::optional<std::array<double, 3>> rx_eq_gains_db;  // low, mid, high
  std::optional<double> rx_freq_shift_hz;
  std::optional<double> fm_deviation_hz;
  std::optional<double> carrier_level;
  // The four below also have transmit-state fields; a set value wins over the state's until a
  // whole transmit state is applied again (forget_tx_state_fields).
  std::optional<bool> alc_enabled;
  std::optional<double> alc_max_level_db;
  std::optional<double> vox_threshold_db;
  std::optional<std::uint32_t> vox_hang_ms;

  void forget_tx_state_fields() {
    alc_enabled.reset();
    alc_max_level_db.reset();
    vox_threshold_db.reset();
    vox_hang_ms.reset();
  }
  friend bool operator==(const PipelineOnlySettings&, const PipelineOnlySettings&) = default;
};

// Values the operator sets that only the hardware holds; sent again after every connection.
struct LinkOnlySettings {
  std::optional<std::uint8_t> attenuation_db;
  std::optional<std::uint8_t> lna_gain;  // 0 .. 60
  friend bool operator==(const LinkOnlySettings&, const LinkOnlySettings&) = default;
};

struct RadioState {
  types::TxState tx = default_tx_state();
  types::DspProfile dsp_profile = types::DspProfile::full();
  std::vector<types::RxState> receivers;  // never empty; 0 is the main receiver
  VfoState vfo;
  std::uint32_t sample_rate = 48'000;   // Hz
  std::int32_t qrg_offset_hz = 0;       // added to every frequency sent to the hardware
  std::uint16_t rx_filter_size = 4096;  // taps
  std::uint16_t tx_filter_size = 4096;  // taps
  protocol::HpsdrBoard board;
  protocol::HpsdrProtocol protocol = protocol::HpsdrProtocol::Protocol1;
  PipelineOnlySettings pipeline_only;
  LinkOnlySettings link_only;

  // min(protocol::receiver_count(board), max(reported_count, 1)) receivers in the default state.
  static RadioState create(protocol::HpsdrBoard board, protocol::HpsdrProtocol protocol,
                           std::uint32_t reported_count);
};

class RadioError {
 public:
  enum class Kind : std::uint8_t { Protocol, Audio, Other };

  static RadioError protocol(protocol::ProtocolError e) { return RadioError(Kind::Protocol, std::move(e), {}); }
  static RadioError audio(std::string text) { return RadioError(Kind::Audio, {}, std::move(text)); }
  static RadioError other(std::string text) { return RadioError(Kind::Other, {}, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const protocol::ProtocolError& protocol_error() const noexcept { return protocol_; }
  // "protocol: {}", "audio: {}", or the text alone.
  std::string message() const;

 private:
  RadioError(Kind k, protocol::ProtocolError p, std::string t)
      : kind_(k), protocol_(std::move(p)), text_(std::move(t)) {}
  Kind kind_;
  protocol::ProtocolError protocol_;
  std::string text_;
};

// Mono or interleaved-stereo 32-bit float blocks at 48 kHz.
using SampleBlock = std::vector<float>;

struct RxAudioTap {
  runtime::Sender<SampleBlock> sender;
  std::shared_ptr<std::atomic<bool>> enabled;
};

struct Radio {
  // Builds the record for one discovered radio. Never fails today; callers handle an error.
  static Result<Radio, RadioError> create(protocol::DiscoveredDevice device);

  Radio(Radio&&) noexcept;
  Radio& operator=(Radio&&) noexcept;
  ~Radio();

  // Each receiving end can be taken once; a second take is an error.
  Result<runtime::Receiver<RadioEvent>, RadioError> take_event_rx();
  Result<runtime::Receiver<SpectrumFrame>, RadioError> take_rx_spectrum_rx();
  Result<runtime::Receiver<SpectrumFrame>, RadioError> take_tx_spectrum_rx();
  Result<runtime::Receiver<SpectrumFrame>, RadioError> take_monitor_spectrum_rx();
  // The error text is the one the run loop reports when it was started twice.
  Result<runtime::Receiver<types::RadioCommand>, RadioError> take_command_rx();

  // Runs the radio until Stop (run.hpp; run_radio_actor also refuses protocol 2). The record
  // must outlive the task. A second run fails: the command queue is taken once.
  runtime::Task<Result<void, RadioError>> run();
  runtime::Task<Result<void, RadioError>> run(RunOptions options);

  // Replaces the microphone; safe while the radio runs.
  void set_mic_source(std::unique_ptr<audio::MicSource> source) { mic_source->replace(std::move(source)); }

  RadioState state;
  types::TxMeters tx_meters;
  std::optional<double> swr_over_since_ms;  // since created_at
  bool swr_tripped = false;
  std::optional<std::string> audio_output_device;
  std::optional<std::string> audio_input_device;
  audio::HostPtr audio_host;  // the sound layer the radio's audio threads open; null: ALSA
  std::chrono::steady_clock::time_point created_at;
  std::unique_ptr<ProtocolLink> link;
  bool has_connected = false;
  bool frequency_clamp_logged = false;  // the out-of-range warning is written once per radio

  runtime::Sender<RadioEvent> event_tx;
  runtime::Sender<SpectrumFrame> rx_spectrum_tx;
  runtime::Sender<SpectrumFrame> tx_spectrum_tx;
  runtime::Sender<SpectrumFrame> monitor_spectrum_tx;
  runtime::Sender<types::RadioCommand> command_tx;
  std::optional<runtime::Receiver<RadioEvent>> event_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> rx_spectrum_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> tx_spectrum_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> monitor_spectrum_rx;
  std::optional<runtime::Receiver<types::RadioCommand>> command_rx;

  double volume = 0.5;                // 0 .. 1
  double adc_gain_calibration = 0.0;  // dB added to the measured receive level
  bool out_of_phase = false;          // right channel played as the inverted left
  // Receive audio to an outside consumer; while present the loop opens no playback of its own.
  std::optional<runtime::Sender<SampleBlock>> audio_out_tx;
  std::shared_ptr<SampleBufferPool> sample_pool;
  std::optional<RxAudioTap> rx_audio_taps[2];
  // Shared so that device opening can replace the source while the run loop holds the record.
  std::shared_ptr<audio::MicSourceSlot> mic_source = std::make_shared<audio::MicSourceSlot>();
  protocol::DiscoveredDevice device;
  // PTT, TUNE and CW-key release and Stop that no full queue can hold up.
  std::shared_ptr<SafetyLane> safety = std::make_shared<SafetyLane>();

 private:
  Radio() = default;
};

}  // namespace tamrix::radio

template <>
struct fmt::formatter<tamrix::radio::RadioError> : fmt::formatter<std::string_view> {
  auto format(const tamrix::radio::RadioError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
