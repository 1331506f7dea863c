#pragma once
// What the traditional radio's loop does with each command and every 10 ms: command handling
// with the pipelines kept in line, and the audio step (receive audio, the audio panadapter,
// microphone capture and TX-loop recording, review playback, the transmit pump).
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "detail.hpp"
#include "tamrix/dsp/primitives/fft.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/radio/tx_pipeline.hpp"

namespace tamrix::radio::detail {

inline constexpr std::size_t kStepSamples = 480;            // 10 ms at 48 kHz
inline constexpr std::size_t kRxBacklogLimit = 12'000;      // 250 ms
inline constexpr std::size_t kRxBacklogKeep = 2'400;        // 50 ms
inline constexpr std::size_t kPanadapterSize = 2'048;
inline constexpr std::size_t kRecordReportEvery = 4'800;    // 100 ms
inline constexpr std::size_t kMaxIntakeTicks = 10;          // TX catch-up after late ticks, at most 100 ms
inline constexpr float kTunePhaseStep = 0.1308997f;         // 1 kHz at 48 kHz
inline constexpr runtime::Duration kAudioTick = std::chrono::milliseconds(10);

// Block size of both pipelines in a mode.
std::uint64_t block_size_for(types::Mode mode);

// The audio panadapter: 2048 points, no overlap, placed by mode around the tuned frequency
// (in CW so that a tone at the pitch sits on the dial).
class AudioPanadapter {
 public:
  AudioPanadapter();
  // Adds samples; sends a frame for every 2048 collected.
  void feed(TraditionalRadio& r, std::span<const float> samples);

 private:
  void frame(TraditionalRadio& r);
  std::vector<double> window_;  // [size: 2048]
  double norm_ = 1.0;           // 1 / sum of the window
  dsp::RealFft fft_;
  std::vector<float> acc_;  // [size: <= 2048]
  std::vector<float> db_;   // [size: 1025]
};

class AudioStep {
 public:
  AudioStep(TraditionalRadio& radio, AudioPaths& audio);
  AudioStep(const AudioStep&) = delete;
  AudioStep& operator=(const AudioStep&) = delete;
  ~AudioStep();

  // handle_command, then the pipelines follow the new state. RxState / TxState go out at once
  // for a whole state that names its sender; the others wait for report_when_caught_up.
  runtime::Task<void> serve_command(types::RadioCommand command);
  // The reports due, once no command waits in the queue: a report made mid-burst would tell
  // the window of a state older than what it has since sent.
  void report_when_caught_up(bool queue_empty);
  // One audio step for the tick scheduled at `tick`.
  runtime::Task<void> run(runtime::Instant tick);

  std::uint64_t rx_block() const noexcept { return rx_block_; }
  std::uint64_t tx_block() const noexcept { return tx_block_; }
  std::size_t tx_input_len() const noexcept { return tx_input_.size(); }

 private:
  void receive();
  void capture_and_record();
  void review_playback();
  // Up to `n` samples of the loop from its play position; true when a one-shot loop ended.
  bool take_loop(std::size_t n, std::vector<float>& out);
  void send_recorded(std::vector<float> samples);
  void retry_recorded();
  void process_tx();
  void write_silence();
  void rebuild_rx(types::Mode mode);
  void rebuild_tx(types::Mode mode);
  void send_stereo(std::span<const float> mono);

  TraditionalRadio& r_;
  AudioPaths& audio_;
  RxPipeline rx_pipe_;
  TxPipeline tx_pipe_;
  std::uint64_t rx_block_;
  std::uint64_t tx_block_;
  std::vector<float> rx_scratch_;   // [size: grows to the frames available]
  std::vector<float> rx_mono_;
  std::vector<float> mic_scratch_;  // [size: 960, grows to what the microphone offers]
  std::vector<float> produced_;     // this step's transmit samples
  std::vector<float> tx_input_;     // waiting for a whole transmit block
  std::vector<Iq> tx_iq_;           // [size: tx block]
  std::vector<float> tx_out_;       // [size: tx block x tx_channels]
  AudioPanadapter panadapter_;
  std::optional<runtime::Instant> last_tick_;
  std::deque<std::vector<float>> recorded_;  // clips the event queue had no room for
  bool no_mic_logged_ = false;
  bool rx_report_due_ = false;
  bool tx_report_due_ = false;
};

}  // namespace tamrix::radio::detail
