#pragma once
// The run loop's own record and the steps its files share. Everything here lives on the radio
// task only.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/audio/sidetone.hpp"
#include "tamrix/protocol/iq_accumulator.hpp"
#include "tamrix/protocol/protocol1_client.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rate_limit.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/radio/rx_pipeline.hpp"
#include "tamrix/radio/tx_pipeline.hpp"
#include "run/sequencing.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/spectrum/processor.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/keyer.hpp"

namespace tamrix::radio::run_detail {

inline constexpr std::size_t kSpectrumFft = 4096;
inline constexpr std::size_t kMonitorFft = 2048;
// The transmit chain runs at 48 kHz whatever the receive rate: the span of its two spectra.
inline constexpr std::uint32_t kTxAudioRate = 48'000;
inline constexpr std::size_t kTxIqBuffer = 8192;
inline constexpr std::size_t kMicBuffer = 8192;
// Silence between two passes of a repeating transmit-loop playback: 0.5 s.
inline constexpr std::uint64_t kTxLoopGapSamples = 24'000;
// The longest microphone capture and loaded transmit loop: 60 s at 48 kHz.
inline constexpr std::uint64_t kMaxLoopSamples = 60 * 48'000;

// 64 samples in CW, else 1024.
std::uint64_t block_size_for(types::Mode tx_mode) noexcept;

// The recorded or loaded transmit loop (mono, 48 kHz).
struct TxLoopBuffer {
  std::vector<float> samples;
  std::uint64_t max_samples = 0;
  std::uint64_t gap_samples = kTxLoopGapSamples;
  std::uint64_t position = 0;  // next sample to play
  bool owned_mic = false;      // the microphone was opened for this recording
  bool transmit = false;       // the current playback keys the transmitter
  bool one_shot = false;       // the current playback ends after the last sample
};

// A microphone clip being taken for the audio auto-tune.
struct MicCapture {
  std::vector<float> samples;
  std::uint64_t target_samples = 0;
  bool owned_mic = false;
};

struct RunLoop {
  RunLoop(Radio& radio, RunOptions options);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  // A run torn down before its end (its task aborted, the runtime shut down) still tells the
  // window the transmitter is off; the link unkeys the radio itself as it goes.
  ~RunLoop();

  Radio& radio;
  RunOptions options;

  std::uint64_t block_size;
  RxPipeline rx;
  std::optional<RxPipeline> dual;
  TxPipeline tx;
  std::uint64_t rx_input_block = 0;

  spectrum::SpectrumProcessor rx_spectrum;
  spectrum::SpectrumProcessor tx_signal_spectrum;
  spectrum::SpectrumProcessor monitor_spectrum;
  protocol::IqAccumulator tx_spectrum_acc{kSpectrumFft};
  protocol::IqAccumulator monitor_acc{kMonitorFft};
  std::optional<protocol::IqAccumulator> mic_acc;
  std::optional<protocol::IqAccumulator> rx_acc;           // made at every connection
  std::optional<protocol::IqAccumulator> rx_spectrum_acc;  // made at every connection

  std::vector<Iq> rx_input;        // [size: rx_input_block]
  std::vector<Iq> dual_copy;       // [size: rx_input_block]
  std::vector<Iq> spectrum_block;  // [size: kSpectrumFft]
  std::vector<Iq> mic_block;       // [size: block_size]
  std::vector<Iq> tx_iq;           // [size: kTxIqBuffer]
  std::vector<float> stereo_a;     // [size: 2 x block_size]
  std::vector<float> stereo_b;     // [size: 2 x block_size]
  std::vector<float> mic_buffer;   // [size: kMicBuffer]

  std::uint64_t spectrum_decimation = 1;
  std::uint64_t spectrum_skip_counter = 0;

  StateApplyLimiter limiter;

  double block_duration = 0.0;  // s
  std::uint32_t meter_block_counter = 0;
  double rx_dsp_seconds = 0.0, tx_dsp_seconds = 0.0;
  std::uint64_t rx_dsp_blocks = 0, tx_dsp_blocks = 0;

  double reconnect_backoff = kFirstBackoffSeconds;
  std::uint32_t reconnect_attempt = 0;

  bool transmitting = false;
  bool stop_requested = false;
  bool link_lost = false;
  bool connected = false;
  bool tx_loop_recording = false;
  bool tx_loop_playing = false;

  std::optional<audio::SampleWriter> playback;
  std::vector<AudioControl> audio_thread_controls;
  std::optional<AudioControl> mic_thread;
  // The input device the loop's own microphone thread was opened on (none: the default one).
  std::optional<std::string> mic_device;
  // The radio's microphone slot when it held a source at set-up.
  std::shared_ptr<audio::MicSourceSlot> active_mic_source;

  types::KeyerConfig keyer_config;
  std::shared_ptr<audio::Sidetone> sidetone;

  std::deque<std::vector<float>> clip_queue;
  std::optional<TxLoopBuffer> tx_loop;
  std::optional<MicCapture> capture;
  std::uint64_t tx_loop_last_report = 0;  // buffer length at the last progress report
  // The lengths shown while playing, s.
  float tx_loop_play_length_s = 0.0f;
  float tx_loop_play_capacity_s = 0.0f;

  // Transmit sequencing the per-block steps read (48 kHz sample counts); the rest of the
  // sequencer's and the keyer's state is in `seq`.
  bool ramp_down_pending = false;
  std::uint64_t lead_remaining = 0;
  std::uint64_t trail_remaining = 0;
  std::uint64_t cw_sample_remainder = 0;  // of received samples x 48000 not yet turned into CW samples

  // The dual-watch receiver's shift last set, Hz.
  std::optional<double> dual_shift_hz;

  std::uint64_t mic_samples_total = 0;
  std::uint64_t iq_blocks_sent = 0;
  double iq_peak = 0.0;

  // Copies taken from the record at set-up.
  std::optional<runtime::Sender<SampleBlock>> headless_sink;
  std::shared_ptr<SampleBufferPool> sample_pool;
  std::optional<RxAudioTap> audio_taps[2];

  runtime::Receiver<types::RadioCommand> commands;
  std::shared_ptr<SafetyLane> safety;
  // Commands already queued when a release came through the safety lane: any key-on among them
  // was sent before the release and is stale.
  std::size_t queued_before_release = 0;
  // State reports without an origin wait until the commands queued behind theirs are served:
  // made mid-burst, one would tell the window of a state older than what it has since sent.
  bool rx_report_due = false;
  bool tx_report_due = false;

  std::optional<protocol::LinkHandles> link;
  // Items the current connection has delivered (IQ blocks and status reports).
  std::uint64_t received_since_connect = 0;
  // When the current connection was made or last delivered an item.
  std::chrono::steady_clock::time_point last_heard{};
  // The run reached its end (finish_run): nothing is left for the destructor to release.
  bool finished = false;
  // A reconnection is announced once its link has delivered something.
  bool reconnect_unannounced = false;
  // The connection came from the backoff loop and has not delivered anything yet.
  bool in_backoff = false;
  std::optional<RadioError> last_error;

  std::minstd_rand rng;

  Sequencing seq;
};

// --- connection (connection.cpp) ---
enum class ConnectOutcome : std::uint8_t { Connected, Failed };
// One attempt; `from_backoff` selects the failure's log line.
runtime::Task<ConnectOutcome> connect_once(RunLoop& loop, bool from_backoff);
// The first item from a new connection: completes a pending reconnection.
void note_link_alive(RunLoop& loop);
// Link Stop, then the bounded wait for the link task; the handles go.
runtime::Task<void> close_link(RunLoop& loop);
enum class BackoffOutcome : std::uint8_t { Reconnected, Stopped };
// The loss steps, the immediate attempt and the backoff loop until connected or stopped.
runtime::Task<BackoffOutcome> recover_from_loss(RunLoop& loop);

// --- transmitter (transmit.cpp) ---
// Sends a link command and waits for room; a gone link is ignored.
runtime::Task<void> send_link(RunLoop& loop, protocol::Protocol1Command command);
// The same, but gives up after the link-task wait when the queue stays full.
runtime::Task<void> send_link_bounded(RunLoop& loop, protocol::Protocol1Command command);
// PTT off to the link, key up, TUNE off: the first step of every way out of the loop.
runtime::Task<void> unkey_transmitter(RunLoop& loop);
// PTT, TUNE or the CW key holds the transmitter.
bool keyed(const RunLoop& loop);
// Connected, and nothing from the radio for the keyed-silence time.
bool radio_silent(const RunLoop& loop, std::chrono::steady_clock::time_point now);
// The state tick's check: a keyed radio that went silent is unkeyed (macro aborted, PTT, TUNE
// and key off, with their events).
runtime::Task<void> release_if_silent(RunLoop& loop);
// The CW key of the pipeline, with a sidetone edge when the key changes. The transmitter's
// edges are in sequencing.hpp, the keyer's in keyer_loop.hpp.
void set_cw_key(RunLoop& loop, bool down);
// The safety lane's requests, read on the fast tick. True when a stop was requested.
runtime::Task<bool> serve_safety_lane(RunLoop& loop);
// The same while waiting to reconnect: only a stop and the keyer's paddles matter.
bool serve_safety_lane_disconnected(RunLoop& loop);

// --- commands (commands.cpp) ---
enum class CommandOutcome : std::uint8_t { Continue, Stop };
runtime::Task<CommandOutcome> handle_command(RunLoop& loop, const types::RadioCommand& command);
// The state reports due (rx_report_due, tx_report_due), sent once no command waits in the queue.
void report_when_caught_up(RunLoop& loop);
// The 100 ms state tick: parked whole states (their reports as report_when_caught_up sends them),
// the drive word, a silent radio's release, the VOX microphone.
runtime::Task<void> serve_state_tick(RunLoop& loop);
// Link-only values the operator set (attenuator, LNA gain), sent again after a connection.
runtime::Task<void> resend_link_settings(RunLoop& loop);
// The radio's drive word: the operator's drive, also while TUNE holds the pipeline's drive.
std::uint8_t drive_word(const types::TxState& t) noexcept;
// After a whole-state apply: the link hears the drive word when it is no longer `before`.
runtime::Task<void> follow_drive_word(RunLoop& loop, std::uint8_t before);

// --- sample rate, profile and block size (rebuild.cpp) ---
// Wide FM needs the full-precision chain and at least 192 kHz; elsewhere it runs as FM.
types::Mode allowed_mode(types::Mode mode, const types::DspProfile& profile, std::uint32_t rate) noexcept;
runtime::Task<void> change_sample_rate(RunLoop& loop, std::uint32_t rate);
runtime::Task<void> change_dsp_profile(RunLoop& loop, types::DspProfile profile);
runtime::Task<void> switch_tx_mode(RunLoop& loop, types::Mode mode);
runtime::Task<void> switch_rx_mode(RunLoop& loop, std::uint64_t rx, types::Mode mode);
// The second receiver for the current profile, rate and block size. True when the profile cannot
// run it and dual watch was turned off: receiver 0 then follows the active VFO again.
bool rebuild_dual_watch(RunLoop& loop);
// The same while connected: a dual watch turned off is pushed as a VFO change (window and link).
runtime::Task<void> rebuild_dual_watch_connected(RunLoop& loop);
// Buffers and accumulators after the block size or the receive input length changed.
void resize_blocks(RunLoop& loop);
// While disconnected: the pipelines and buffers follow what apply_state changed.
void follow_block_changes(RunLoop& loop, std::uint64_t block_before);
void follow_rate_change(RunLoop& loop);

// --- frequencies and VFOs (vfo_commands.cpp) ---
// Receiver 0 and the transmit frequency from the VFOs, retuned locally and sent to the link.
runtime::Task<void> push_vfo_frequencies(RunLoop& loop);
runtime::Task<void> tune_receiver(RunLoop& loop, std::uint64_t rx, std::uint64_t hz);
runtime::Task<void> set_dual_watch(RunLoop& loop, bool on);
runtime::Task<void> set_qrg_offset(RunLoop& loop, std::int32_t offset_hz);

// --- transmit loop and microphone capture (tx_loop.cpp) ---
runtime::Task<void> capture_mic_input(RunLoop& loop, std::uint32_t duration_ms);
runtime::Task<void> tx_loop_record_start(RunLoop& loop, float seconds);
void tx_loop_record_stop(RunLoop& loop);
void load_tx_loop_buffer(RunLoop& loop, std::span<const float> samples, std::uint32_t rate);
runtime::Task<void> tx_loop_play_start(RunLoop& loop, bool transmit, bool repeat);
runtime::Task<void> tx_loop_play_stop(RunLoop& loop);
// The capture's and the recording's share of the m microphone samples just read.
void take_mic_samples(RunLoop& loop, std::span<const float> mic);
// One received block's worth of playback into mic_acc.
void play_tx_loop_block(RunLoop& loop, std::size_t received, std::uint32_t rate);

// --- receive (rx_path.cpp) ---
// One item from the link's IQ queue: the receive path, then the transmit step it clocks.
void on_iq_block(RunLoop& loop, std::span<const Iq> samples);
// The S-meter offset of a board, dB.
double board_meter_offset_db(protocol::HpsdrBoard board) noexcept;
// The headless sink's drops so far (all radios of this process).
std::uint64_t headless_drops() noexcept;

// --- transmit (tx_path.cpp) ---
// The transmit work one received block of `received` samples at `rate` Hz clocks.
void transmit_step(RunLoop& loop, std::size_t received, std::uint32_t rate);
// 48 kHz transmit samples for `received` samples at `rate`, the remainder carried.
std::uint64_t cw_samples_for(std::uint64_t received, std::uint32_t rate, std::uint64_t& remainder) noexcept;
// Stereo frames to the playback ring (what does not fit is lost) and to the headless sink (a
// buffer from the pool; a refused one goes back, and the drop is counted). Never wait.
void write_playback(RunLoop& loop, std::span<const float> stereo) noexcept;
void send_headless(RunLoop& loop, std::span<const float> stereo);
// The slow tick's transmit line.
void log_tx_debug(RunLoop& loop);

}  // namespace tamrix::radio::run_detail
