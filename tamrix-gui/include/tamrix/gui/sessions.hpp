#pragma once
// Joining a radio to the window: one session task per connection on the runtime, small
// forwarders from the radio's bounded queues into the window's queues, and the status record.
// The network session runs an HPSDR radio inside itself; the local device session asks an
// opener to start a radio of this computer and drives its sound card.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/audio/buffer_pool.hpp"
#include "tamrix/audio/host.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/devices/audio_host.hpp"
#include "tamrix/gui/command_routing.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::gui {

using spectrum::SpectrumFrame;
using AudioBlock = std::vector<float>;  // mono 32-bit float at 48 kHz
using AudioGate = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kRepaintDelay{50};
// Frames a window spectrum queue keeps while the window does not drain it: the newest win.
inline constexpr std::size_t kWindowSpectrumFrames = 4;
inline constexpr std::size_t kAudioTapQueue = 64;

// The four per-session queues into the window: three spectrum streams (bounded, newest frames
// kept) and the events (unbounded, lossless). The dispatcher makes a fresh set per connection.
struct SessionSenders {
  runtime::Sender<SpectrumFrame> rx_spectrum;       // main panadapter
  runtime::Sender<SpectrumFrame> tx_spectrum;       // spectrum of the transmitted signal
  runtime::Sender<SpectrumFrame> monitor_spectrum;  // transmit audio monitor
  runtime::Sender<radio::RadioEvent> events;
};
struct SessionReceivers {
  runtime::Receiver<SpectrumFrame> rx_spectrum;
  runtime::Receiver<SpectrumFrame> tx_spectrum;
  runtime::Receiver<SpectrumFrame> monitor_spectrum;
  runtime::Receiver<radio::RadioEvent> events;
};
std::pair<SessionSenders, SessionReceivers> make_session_queues();

// --- forwarders ---

// Frame by frame into the window queue (the oldest waiting frame gives way), each followed by a
// repaint `repaint_delay` later. Ends when the source closes or the window's end is gone.
runtime::Task<void> forward_spectrum_frames(runtime::Receiver<SpectrumFrame> source,
                                            runtime::Sender<SpectrumFrame> window,
                                            std::chrono::steady_clock::duration repaint_delay, ui::RepaintHandle gui);

// Every event to the window, after the status stores of LinkLost, Reconnected and the meters
// (made only while the status belongs to `generation`). Keeps the status current when the
// window no longer listens; `transmitting`, when given, follows the Ptt events first. The
// radios it serves are this computer's: their key-binding inputs are marked local. The opened
// radio's receive-only bands, when given, go to the window first and again after every
// Reconnected (a lost link empties them in the window).
runtime::Task<void> forward_radio_events(runtime::Receiver<radio::RadioEvent> source,
                                         runtime::Sender<radio::RadioEvent> window,
                                         std::chrono::steady_clock::duration repaint_delay,
                                         std::shared_ptr<SharedRadioStatus> status, ui::RepaintHandle gui,
                                         std::uint64_t generation, AudioGate transmitting = nullptr,
                                         std::optional<radio::ev::RxOnlyBands> rx_only_bands = std::nullopt);

// Blocks into the window queue, only while `gate` is set when there is one. Ends when the source
// closes or the window's end is gone. Requests no repaint.
runtime::Task<void> forward_audio_tap(runtime::Receiver<AudioBlock> source, runtime::Sender<AudioBlock> window,
                                      AudioGate gate);

// --- network radio session ---

using RadioFactory = std::function<Result<radio::Radio, radio::RadioError>(const protocol::DiscoveredDevice&)>;

struct NetworkSessionInputs {
  runtime::RuntimeHandle runtime;
  protocol::DiscoveredDevice device;
  runtime::OneShotSender<RadioTx> radio_tx;  // the radio's command queue reaches the window here
  runtime::Sender<AudioBlock> cw_audio_tx;   // the CW reader's audio
  AudioGate cw_reader_gate;
  runtime::Sender<AudioBlock> recording_tx;  // the recorder's tap queue
  AudioGate recording_flag;
  SessionSenders window;
  std::shared_ptr<SharedRadioStatus> status;
  ui::RepaintHandle gui;
  std::shared_ptr<RigctlRadioSlot> rigctl_radio;  // null: no rigctld slot
  std::uint64_t generation = 0;                   // next_session_generation() at spawn; 0: taken at start

  // Empty: Radio::create. Tests put in a failing constructor.
  RadioFactory create_radio;
  radio::RunOptions run_options;
};

// The session task: constructs the radio, joins it to the window, runs it until it stops, and
// leaves the status disconnected and the rigctld slot empty (both only while they are its own).
runtime::Task<void> run_network_radio_session(NetworkSessionInputs inputs);

// --- local device session ---

// Which list of radios on this computer: the K of an "0.0.K.I" device address.
enum class LocalRadioKind : std::uint8_t { Cat = 0, Composite = 1, Rtl = 2, Flex = 3 };

// What an opener hands back for a radio it opened and started.
struct LocalRadioHandle {
  std::string text;
  RadioTx radio_tx;
  runtime::Receiver<radio::RadioEvent> events;  // closes when the radio's task ends
  runtime::Receiver<SpectrumFrame> rx_spectrum;
  runtime::Receiver<SpectrumFrame> tx_spectrum;
  runtime::Receiver<SpectrumFrame> monitor_spectrum;
  runtime::TaskHandle<void> task;  // the radio's own task
  // Where the radio may only receive, (low, high) Hz inclusive: the window learns them at connect.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rx_only_bands;

  // For radios whose receive audio plays on this computer.
  struct LocalAudio {
    std::vector<devices::AudioTap> taps;  // the list the opener was given
    runtime::Receiver<AudioBlock> blocks;  // interleaved stereo from the radio
    std::shared_ptr<audio::SampleBufferPool> pool;
    std::optional<audio::HeadlessMicWriter> mic;  // none: the radio has its own microphone
  };
  std::optional<LocalAudio> local_audio;
};

class LocalRadioOpener {
 public:
  virtual ~LocalRadioOpener() = default;
  // Opens entry `index` of the `kind` list and starts its task; the error is the whole text.
  virtual runtime::Task<Result<LocalRadioHandle, std::string>> open(LocalRadioKind kind, std::size_t index,
                                                                    std::vector<devices::AudioTap> taps) = 0;
};

// The product's opener: configured_radio_opener with the product's defaults.
std::shared_ptr<LocalRadioOpener> product_local_radio_opener();
// The text of a build that could not open radios on this computer; no opener gives it now.
inline constexpr const char* kLocalRadiosUnavailable =
    "radios on this computer cannot be opened in this build yet";

// What the window keeps of a session's local audio: the shared transmit flag, the two
// device-switch queues and the pumps.
using LocalAudioControl = devices::LocalAudioHostHandle;

// Borrows the control record's switch queues for the command sink.
AudioDeviceQueues audio_device_queues(const LocalAudioControl& control);

struct LocalSessionInputs {
  runtime::RuntimeHandle runtime;
  LocalRadioKind kind = LocalRadioKind::Cat;
  std::size_t index = 0;
  std::string display_name;
  std::shared_ptr<LocalRadioOpener> opener;
  runtime::OneShotSender<RadioTx> radio_tx;
  // The control record, or none for a radio without local audio.
  runtime::OneShotSender<std::optional<LocalAudioControl>> local_audio;
  runtime::Sender<AudioBlock> cw_audio_tx;
  AudioGate cw_reader_gate;
  runtime::Sender<AudioBlock> recording_tx;
  AudioGate recording_flag;  // the recorder tap gets nothing while the radio transmits
  SessionSenders window;
  AudioDeviceName output_device;
  AudioDeviceName input_device;
  std::shared_ptr<SharedRadioStatus> status;
  ui::RepaintHandle gui;
  std::shared_ptr<RigctlRadioSlot> rigctl_radio;
  std::uint64_t generation = 0;
  audio::HostPtr audio_host;  // null: ALSA
};

runtime::Task<void> run_local_device_session(LocalSessionInputs inputs);

}  // namespace tamrix::gui
