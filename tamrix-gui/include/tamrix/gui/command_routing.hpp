#pragma once
// Where the window's commands go: the open radio's command queue with its safety lane, the
// application's own queues, the local keyer of a remote session and the audio-device queues of
// a running session. The routing sink borrows all of them for one piece of window code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tamrix/gui/log_target.hpp"
#include "tamrix/proxy_client/local_keyer_command.hpp"
#include "tamrix/radio/safety_lane.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/types/command.hpp"
#include "tamrix/types/link_limits.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::gui {


using types::kMaxLinkFrequencyHz;

// The command queue of the open radio (256 for a radio on this computer, 64 for a remote
// session's command task) and, for radios that have one, the safety lane beside it: PTT, TUNE,
// key and paddle releases and Stop that a full queue cannot hold up.
struct RadioTx {
  runtime::Sender<types::RadioCommand> commands;
  std::shared_ptr<radio::SafetyLane> safety;  // null: the radio has none
};

// Raises the safety lane for a release (SetPtt/SetTune/SetCwKey false, KeyerPaddleEvent
// DitUp/DashUp) or Stop; true when the command was one. Never promotes a key-on or a press.
bool raise_safety_lane(const RadioTx& radio_tx, const types::RadioCommand& command);

// Every release the lane carries at once (PTT, TUNE, the key, both paddles, a running macro),
// from any thread: the transmitter off without a Stop. Nothing for a radio without a lane.
void release_keying(const RadioTx& radio_tx) noexcept;

// The command queue of a remote session's local keyer: the keyer's own commands.
namespace keyer_cmd = proxy_client::local_keyer_command;
using proxy_client::LocalKeyerCommand;

// The local keyer of a remote session: its keyer task reads both queues.
struct LocalKeyerHandle {
  runtime::Sender<types::PaddleEvent> paddle_tx;
  runtime::Sender<LocalKeyerCommand> command_tx;
};

// None: the system's default device.
using AudioDeviceName = std::optional<std::string>;

// A session's two audio-device queues (capacity 4 each), borrowed: playback, then capture.
struct AudioDeviceQueues {
  const runtime::Sender<AudioDeviceName>* playback = nullptr;
  const runtime::Sender<AudioDeviceName>* capture = nullptr;
};

// What a routing sink borrows from the application record, in this order. The record must
// outlive the sink.
struct SinkTargets {
  const RadioTx* radio_tx = nullptr;                              // required
  const runtime::Sender<types::RadioCommand>* app_command_tx = nullptr;  // required
  const runtime::Sender<viewmodel::SinkRequest>* sink_request_tx = nullptr;  // required
  const LocalKeyerHandle* local_keyer = nullptr;
  std::optional<AudioDeviceQueues> remote_audio_devices;
  std::optional<AudioDeviceQueues> local_audio_devices;
};

class RoutingSink final : public viewmodel::CommandSink {
 public:
  explicit RoutingSink(SinkTargets targets);

  void route_radio_command(types::RadioCommand command) override;
  void set_ptt(bool on) override;
  void start_rx_recording() override;
  void stop_rx_recording() override;
  void start_voice_message_capture(std::uint64_t slot) override;
  void stop_voice_message_capture() override;
  void preview_voice_message(std::uint64_t slot) override;
  void transmit_voice_message(std::uint64_t slot, bool repeat) override;
  void stop_voice_message_playback() override;
  void delete_voice_message(std::uint64_t slot) override;

 private:
  void request(viewmodel::SinkRequest r);
  void to_radio(types::RadioCommand command);
  SinkTargets t_;
};

// The routing sink over `targets`, or the null sink when no radio is open (`targets.radio_tx`
// null).
std::unique_ptr<viewmodel::CommandSink> make_command_sink(SinkTargets targets);

}  // namespace tamrix::gui
