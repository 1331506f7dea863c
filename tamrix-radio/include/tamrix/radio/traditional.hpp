#pragma once
// The traditional radio: a CAT transceiver that demodulates and modulates by itself, paired with
// a sound card or with the radio's own network audio. This header holds its record, the CAT
// mode tables, the small CAT operations every part of its run shares, its construction and
// teardown, and its audio plumbing.
//
//   TraditionalRadio radio = TraditionalRadio::create(cat_open_params(entry), transceiver);
//   radio.audio_tx = audio_sender;               // receive audio to the console's playback
//   radio.set_mic_source(std::move(mic));
//   auto events = std::move(*radio.events_rx); ...  // take the receivers and clone cmd_tx
//   auto [ready_tx, ready_rx] = runtime::oneshot<ReadyResult>();
//   rt.spawn(TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tamrix/audio/host.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/audio/ring.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/cat/keying.hpp"
#include "tamrix/cat/transceiver.hpp"
#include "tamrix/devices/audio_host.hpp"
#include "tamrix/devices/registry.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/ready.hpp"
#include "tamrix/radio/vfo.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

inline constexpr const char* kTraditionalTarget = "tamrix_radio::traditional";

inline constexpr std::size_t kTraditionalCommandQueue = 256;
inline constexpr std::size_t kTraditionalEventQueue = 256;
inline constexpr std::size_t kTraditionalSpectrumQueue = 8;
inline constexpr std::uint32_t kTraditionalSampleRate = 48'000;
// `last_commanded_mode` when the console has sent no mode yet.
inline constexpr std::uint8_t kNoCommandedMode = 14;
inline constexpr double kTraditionalGainLimitDb = 40.0;

// ---- CAT mode tables ---------------------------------------------------------------------

// What the transceiver is sent for a console mode. With `force_data` the data flag is added,
// except for the CW modes, SPEC and TUNE.
cat::ModeAndData cat_mode_for(types::Mode mode, bool force_data = false) noexcept;
// What a transceiver's mode report means to the console (Other reads as USB).
types::Mode mode_from_cat(cat::CatMode mode, bool data) noexcept;

// The receive passband the radio's filter width stands for: LSB (-(w+100), -100), USB
// (100, w+100), DIGL and DIGU centred on the digital-mode centre, others (-w/2, w/2). A
// negative width counts as 0.
std::pair<std::int32_t, std::int32_t> passband_for_mode(types::Mode mode, std::int64_t width_hz,
                                                        std::int64_t digital_centre_hz);

// ---- Record ------------------------------------------------------------------------------

// The run's waits and limits, in one place so tests can shorten them.
struct TraditionalTiming {
  runtime::Duration power_on_default = std::chrono::seconds(20);  // power_on_timeout of 0
  runtime::Duration power_on_probe_interval = std::chrono::milliseconds(500);
  runtime::Duration cat_probe_timeout = std::chrono::seconds(2);  // power-on and connect probes
  runtime::Duration audio_retry_interval = std::chrono::milliseconds(750);
  runtime::Duration audio_retry_window = std::chrono::seconds(10);
  runtime::Duration poll_timeout = std::chrono::milliseconds(500);  // every poll, the IQ-mode check
  // The main loop's ticks. The 10 ms audio step is not among them: its transmit intake counts
  // in 10 ms steps.
  runtime::Duration meter_period = std::chrono::milliseconds(200);
  runtime::Duration iq_check_period = std::chrono::seconds(2);
  runtime::Duration frequency_poll_period = std::chrono::milliseconds(250);
  runtime::Duration rf_gain_poll_period = std::chrono::seconds(1);
  runtime::Duration squelch_poll_period = std::chrono::seconds(2);
  runtime::Duration filter_poll_period = std::chrono::seconds(2);
  // How long the polls may go unanswered before the window is told the radio does not answer.
  // Several polls must have gone unanswered as well (kSilentPolls), so one slow reply never
  // counts.
  runtime::Duration silence_limit = std::chrono::seconds(3);
};

// Unanswered polls, at the least, that make a silence (with `silence_limit` gone by).
inline constexpr std::uint32_t kSilentPolls = 3;

// What the polls heard from the radio, shared by the poll tasks and the run loop: when it last
// answered, how often it has, and how many polls since then it left unanswered. A switched-off
// rig whose USB interface stays plugged in keeps its port open and simply never replies.
class CatLiveness {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Heard {
    Instant last_answer;
    std::uint64_t answers = 0;
    std::uint32_t unanswered = 0;  // since the last answer
  };

  explicit CatLiveness(Instant start = std::chrono::steady_clock::now()) { heard_.last_answer = start; }

  void answered();
  void unanswered();
  // A reply counts as an answer, a refusal or a garbled one too; a time-out counts as none;
  // what the driver says without asking the radio (unsupported, out of range, a port error)
  // counts as neither.
  void note(const cat::CatError& error);
  template <class T>
  void note(const cat::CatResult<T>& result) {
    if (result.ok()) {
      answered();
    } else {
      note(result.error());
    }
  }
  Heard heard() const;

 private:
  mutable std::mutex m_;
  Heard heard_;
};

// Opens a separate CW keying port. Runs on the blocking pool.
using KeyPortOpener = std::function<Result<cat::KeyPort, cat::CatError>(const std::string& path, cat::CwKeyLine line)>;
// The serial port at 9600 baud; only its modem-control lines are used.
Result<cat::KeyPort, cat::CatError> open_serial_key_port(const std::string& path, cat::CwKeyLine line);

// How CW is keyed.
struct CwKeyMethod {
  struct None {};
  struct SerialLine {  // an open port whose DTR or RTS line keys the radio
    cat::KeyPort port;
  };
  struct Cat {  // the transceiver's own keying command
    cat::CwKeyLine line = cat::CwKeyLine::Dtr;
  };
  std::variant<None, SerialLine, Cat> method;
};

// Holds what keys the transmitter: the CW key method and the right to send PTT off. An orderly
// teardown releases it; when it is destroyed without one (an aborted run, a fault path), it
// drops the key lines at once and starts a final key-up and PTT off on the runtime.
class TransmitOwner {
 public:
  TransmitOwner(std::shared_ptr<cat::Transceiver> transceiver, std::optional<runtime::RuntimeHandle> runtime);
  TransmitOwner(const TransmitOwner&) = delete;
  TransmitOwner& operator=(const TransmitOwner&) = delete;
  ~TransmitOwner();

  CwKeyMethod cw_key;
  // Where the final PTT off runs when no runtime thread destroys the owner: the runtime the
  // record was built on, else whatever the run sets.
  std::optional<runtime::RuntimeHandle> runtime;

  // Set by the orderly teardown once the transmitter is unkeyed; cleared when keying may start
  // again.
  void set_released(bool released) noexcept { released_ = released; }
  bool released() const noexcept { return released_; }

 private:
  std::shared_ptr<cat::Transceiver> transceiver_;
  bool released_ = false;
};

// A TX-loop (voice keyer) recording.
inline constexpr std::size_t kTxLoopRepeatGap = 24'000;  // 0.5 s of silence between repeats

struct TxLoopBuffer {
  std::vector<float> samples;
  std::size_t capacity = 0;  // samples
  std::size_t repeat_gap = kTxLoopRepeatGap;
  std::size_t play_position = 0;  // into the samples, then into the gap
  std::size_t reported_len = 0;   // length at the last progress report
  bool transmit = false;
  bool one_shot = false;
};

// A pending microphone capture (TX auto-tune).
struct MicCapture {
  std::size_t target_samples = 0;
  std::optional<std::vector<float>> buffer;
};

struct TraditionalRadio {
  using Instant = std::chrono::steady_clock::time_point;

  // The record of an opened transceiver: one receiver at 7,074,000 Hz USB 100..3000 Hz, both
  // audio gains held to ±40 dB, the queues made with both ends kept. Cannot fail.
  static TraditionalRadio create(devices::CatOpenParams params, std::shared_ptr<cat::Transceiver> transceiver);

  TraditionalRadio(TraditionalRadio&&) noexcept;
  TraditionalRadio& operator=(TraditionalRadio&&) noexcept;
  ~TraditionalRadio();

  // Owns the radio from start-up to stop: power-on where asked, audio, the CAT probe, the
  // connect reads, readiness, CW keying, then the main loop until Stop or until the
  // transceiver's events close; teardown and power-off on the way out. Success on `ready` once
  // the connect reads are done, the error text there when start-up fails. Ends with success,
  // or with the audio error when no audio device could be opened.
  static runtime::Task<RunResult> run(TraditionalRadio radio, ReadySender ready);

  // One console command: CAT effects, stored values, or a trace line for those the radio does
  // without. Never fails; CAT errors are logged and the record keeps the operator's value.
  runtime::Task<void> handle_command(types::RadioCommand command);
  // False for the commands handle_command leaves to the console's DSP (a trace line only).
  static bool command_is_mapped(const types::RadioCommand& command);

  // Reads the meters once under `limit` and sends RxMeter or TxMeters; clears `in_flight`
  // however it ends.
  static runtime::Task<void> poll_meters(bool transmitting, std::optional<double> tx_peak_db,
                                         std::shared_ptr<cat::Transceiver> transceiver,
                                         runtime::Sender<RadioEvent> events,
                                         std::shared_ptr<std::atomic<bool>> in_flight,
                                         runtime::Duration limit = std::chrono::milliseconds(500),
                                         std::shared_ptr<CatLiveness> liveness = nullptr);

  // Installs the microphone and drops the one installed before.
  void set_mic_source(std::shared_ptr<audio::MicSource> source) { mic_source = std::move(source); }

  // Key up, PTT off, IQ output off (where the radio has it), scope off (where it was on), each
  // step whatever the previous one gave. Never fails; releases the transmit owner.
  runtime::Task<void> teardown();
  // Switches the radio off over CAT when the entry asks for it and the model can.
  runtime::Task<void> power_off_at_disconnect();

  const cat::ModelInfo& model() const { return transceiver->model_info(); }
  CwKeyMethod& cw_key() noexcept { return transmit_owner->cw_key; }
  // Non-waiting; the event is lost when the queue is full.
  void send_event(RadioEvent event);

  types::TxState tx;
  types::DspProfile dsp_profile = types::DspProfile::full();
  std::vector<types::RxState> rx;  // exactly one
  VfoState vfo;                    // VFO A and B frequencies, active VFO, split and the rest
  std::array<float, 2> iq_calibration{};  // real, imaginary
  std::uint32_t sample_rate = kTraditionalSampleRate;
  std::uint16_t rx_filter_size = 4096;
  std::uint16_t tx_filter_size = 4096;
  bool connected = false;
  bool rx_audio_source = false;  // true: from the radio's IQ output
  bool client_tx_dsp = false;
  devices::CatOpenParams settings;
  std::optional<TxLoopBuffer> tx_loop;
  MicCapture mic_capture;
  std::optional<std::uint32_t> radio_filter_width;  // Hz
  std::optional<Instant> rf_gain_set_at;
  std::optional<Instant> squelch_set_at;
  std::optional<Instant> filter_set_at;
  std::optional<Instant> frequency_set_at;  // tuned or VFO changed from the console
  // Issued when the oldest frequency poll still unanswered was: the rig may answer it yet, and
  // its link hands a late answer to the next read of the same kind, or to no read at all.
  std::optional<Instant> frequency_unanswered;
  std::unique_ptr<TransmitOwner> transmit_owner;  // holds `cw_key`
  std::shared_ptr<cat::Transceiver> transceiver;

  runtime::Sender<types::RadioCommand> cmd_tx;
  std::optional<runtime::Receiver<types::RadioCommand>> cmd_rx;
  runtime::Sender<RadioEvent> events_tx;
  std::optional<runtime::Receiver<RadioEvent>> events_rx;
  runtime::Sender<SpectrumFrame> spectrum_tx;  // the only one fed
  runtime::Sender<SpectrumFrame> tx_spectrum_tx;
  runtime::Sender<SpectrumFrame> monitor_tx;
  std::optional<runtime::Receiver<SpectrumFrame>> spectrum_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> tx_spectrum_rx;
  std::optional<runtime::Receiver<SpectrumFrame>> monitor_rx;
  std::optional<runtime::Sender<SampleBlock>> audio_tx;
  std::shared_ptr<audio::MicSource> mic_source;
  std::size_t tx_channels = 2;
  std::size_t rx_channels = 1;
  double iq_phase = 0.0;
  double iq_phase_step = 0.0;
  std::int32_t iq_offset_hz = 0;
  std::uint32_t pump_ticks = 0;
  float tune_phase = 0.0f;
  float tx_gain = 1.0f;
  float rx_gain = 1.0f;
  // Shared with the meter poll: the largest transmit sample since its last tick.
  std::shared_ptr<std::atomic<float>> tx_peak = std::make_shared<std::atomic<float>>(0.0f);
  float volume = 1.0f;
  bool rf_gain_known = false;
  std::uint8_t rf_gain = 0;  // percent
  bool squelch_known = false;
  std::uint8_t squelch = 0;  // percent
  bool tx_loop_recording = false;
  bool tx_loop_playing = false;
  // Why the run goes on without receive and transmit audio (control only); none: audio is up.
  std::optional<std::string> no_audio_path;
  bool iq_calibration_requested = false;
  bool scope_enabled = false;
  std::uint8_t last_commanded_mode = kNoCommandedMode;

  // Test seams; the defaults are the real ones.
  TraditionalTiming timing;
  audio::HostPtr audio_host;  // null: ALSA
  KeyPortOpener open_key_port = open_serial_key_port;

 private:
  TraditionalRadio() = default;
};

// ---- Shared CAT operations ---------------------------------------------------------------
// Each runs on the run task, logs a CAT failure and never fails.

// Sends the receive filter width; stamps `filter_set_at` whatever happens.
runtime::Task<void> push_rx_filter(TraditionalRadio& radio, types::Mode mode, std::int32_t low, std::int32_t high);
// Gives the mode to show: the one asked for, unless the radio refused it and said which it
// stays in (then the window is told why).
runtime::Task<types::Mode> push_mode(TraditionalRadio& radio, types::Mode mode);
// Drive 0..255 as the TX power level, where the model can set it.
runtime::Task<void> push_tx_power(TraditionalRadio& radio, std::uint8_t drive);
// False when the radio refused the frequency (its VFO keeps what it had).
runtime::Task<bool> push_vfo_frequency(TraditionalRadio& radio, cat::Vfo target, cat::Vfo active, std::uint64_t hz);
// False when the rig refused: it stays as it was.
runtime::Task<bool> push_ptt(TraditionalRadio& radio, bool on);
void emit_tx_state(TraditionalRadio& radio);
void emit_vfo_state(TraditionalRadio& radio);
// Receiver 0 and the transmitter to the active VFO's frequency.
void follow_active_vfo(TraditionalRadio& radio);

Capabilities radio_capabilities(const TraditionalRadio& radio);

// The widths the radio itself can select, per mode id of the model.
struct ModeWidthTable {
  std::uint8_t mode = 0;
  std::vector<std::uint32_t> widths;  // Hz
  friend bool operator==(const ModeWidthTable&, const ModeWidthTable&) = default;
};
std::vector<ModeWidthTable> filter_width_tables(const TraditionalRadio& radio);

// The tables as the event's list of fixed-size records: one per width, 5 bytes each, the mode
// id and then the width in Hz as a little-endian u32, in table order.
inline constexpr std::size_t kWidthRecordSize = 5;
std::vector<std::vector<std::uint8_t>> width_table_records(const std::vector<ModeWidthTable>& tables);
// Back from records; widths of one mode are gathered in order, records of another size skipped.
std::vector<ModeWidthTable> width_tables_from_records(const std::vector<std::vector<std::uint8_t>>& records);

// ---- Poll tasks --------------------------------------------------------------------------
// Each makes one read under `limit`, sends its reading with a non-waiting send (dropped when it
// cannot go), stays silent on errors and time-outs, notes on `liveness` (when given) whether the
// radio answered, and clears `in_flight` however it ends.

struct PolledLevel {
  std::chrono::steady_clock::time_point issued;
  std::uint8_t percent = 0;
};
struct PolledWidth {
  std::chrono::steady_clock::time_point issued;
  std::uint32_t hz = 0;
};
struct PolledFrequency {
  std::chrono::steady_clock::time_point issued;
  std::uint64_t hz = 0;
};
// Result queues of the polls hold this many readings.
inline constexpr std::size_t kPollResultQueue = 4;

// round(clamp(reading, 0, 1) x 100), halves away from zero.
std::uint8_t level_percent(double reading) noexcept;

runtime::Task<void> poll_frequency_task(std::shared_ptr<cat::Transceiver> transceiver,
                                        runtime::Sender<PolledFrequency> results,
                                        std::shared_ptr<std::atomic<bool>> in_flight,
                                        std::chrono::steady_clock::time_point issued,
                                        runtime::Duration limit = std::chrono::milliseconds(500),
                                        std::shared_ptr<CatLiveness> liveness = nullptr);
runtime::Task<void> poll_rf_gain_task(std::shared_ptr<cat::Transceiver> transceiver,
                                      runtime::Sender<PolledLevel> results,
                                      std::shared_ptr<std::atomic<bool>> in_flight,
                                      std::chrono::steady_clock::time_point issued,
                                      runtime::Duration limit = std::chrono::milliseconds(500),
                                      std::shared_ptr<CatLiveness> liveness = nullptr);
runtime::Task<void> poll_squelch_task(std::shared_ptr<cat::Transceiver> transceiver,
                                      runtime::Sender<PolledLevel> results,
                                      std::shared_ptr<std::atomic<bool>> in_flight,
                                      std::chrono::steady_clock::time_point issued,
                                      runtime::Duration limit = std::chrono::milliseconds(500),
                                      std::shared_ptr<CatLiveness> liveness = nullptr);
runtime::Task<void> poll_filter_width_task(std::shared_ptr<cat::Transceiver> transceiver,
                                           runtime::Sender<PolledWidth> results,
                                           std::shared_ptr<std::atomic<bool>> in_flight,
                                           std::chrono::steady_clock::time_point issued,
                                           runtime::Duration limit = std::chrono::milliseconds(500),
                                           std::shared_ptr<CatLiveness> liveness = nullptr);

// ---- Sound-card audio --------------------------------------------------------------------

struct RxAudioHandoff {
  audio::SampleReader ring;
  std::uint32_t rate = kTraditionalSampleRate;
  std::uint16_t channels = 1;
};
struct TxAudioHandoff {
  audio::SampleWriter ring;
  std::uint32_t rate = kTraditionalSampleRate;
  std::uint16_t channels = 2;
};

// The running "traditional-radio-audio" thread and what it opened. Dropping it ends the thread,
// and with it both streams.
struct AudioLink {
  audio::EngineThreadControl stop;
  RxAudioHandoff rx;
  TxAudioHandoff tx;
};

struct AudioStartRequest {
  devices::DeviceName input;   // none: the default capture device
  devices::DeviceName output;  // none: the default playback device
  audio::HostPtr host;         // null: ALSA
};
AudioStartRequest audio_start_request(const TraditionalRadio& radio);

// Why the sound card link did not come up: a code with its fixed text and the text it names.
struct AudioLinkError {
  enum class Code : std::uint8_t {
    Spawn,      // audio thread spawn: {detail}
    DroppedRx,  // audio thread dropped rx handoff
    DroppedTx,  // audio thread dropped tx handoff
    Card,       // the sound card's own report: {detail}
  };
  Code code = Code::Card;
  std::string detail;

  std::string message() const;
};

// Starts the thread and waits, suspending, for its capture report and then its playback
// report.
runtime::Task<Result<AudioLink, AudioLinkError>> spawn_audio_thread(AudioStartRequest request);

// ---- Network audio -----------------------------------------------------------------------

inline constexpr std::size_t kNetworkTxChunk = 4096;  // samples per tick at most
inline constexpr runtime::Duration kNetworkTxTick = std::chrono::milliseconds(20);

// Moves received network blocks into the receive ring until the queue closes; what the ring
// cannot take is dropped.
runtime::Task<void> network_rx_audio_pump(runtime::Receiver<std::vector<float>> blocks, audio::SampleWriter ring);

// Waits for the next tick; false when no tick will come again.
using PumpTicker = std::function<runtime::Task<bool>()>;
// A 20 ms interval.
PumpTicker network_tx_ticker();
// On each tick up to kNetworkTxChunk samples from the transmit ring go out as one block,
// waiting for room; ends when the network queue closes.
runtime::Task<void> network_tx_audio_pump(audio::SampleReader ring, runtime::Sender<std::vector<float>> blocks,
                                          PumpTicker ticker = network_tx_ticker());

}  // namespace tamrix::radio
