// Where the command sink sends each command, as one table; the null sink; the radio queue's
// two failure texts; the safety lane beside a full queue.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "non_finite_cases.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/command_routing.hpp"

namespace tamrix::gui {
namespace {

namespace cmd = types::cmd;
using types::RadioCommand;
using viewmodel::SinkRequest;

// Takes what the queue holds now, in order, without waiting. The tests read right after routing on
// the same thread, so they need the sink to have queued a command before its call returns. An
// empty queue and a closed one both give an empty vector.
template <class T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
  std::vector<T> out;
  while (auto r = rx.try_recv()) out.push_back(std::move(r).value());
  return out;
}

// Every target of a routing sink, with the ends the test reads.
struct Targets {
  // Opens a separate queue for each target, so a command sent to the wrong place shows up where
  // nothing is expected. The default capacity of 256 and the four places of each device queue are
  // numbers the tests below count on.
  explicit Targets(std::size_t radio_capacity = 256) {
    auto radio = runtime::Channel<RadioCommand>::bounded(radio_capacity);
    radio_tx.commands = std::move(radio.first);
    radio_tx.safety = std::make_shared<radio::SafetyLane>();
    radio_rx = std::move(radio.second);
    std::tie(app_tx, app_rx) = runtime::Channel<RadioCommand>::unbounded();
    std::tie(request_tx, request_rx) = runtime::Channel<SinkRequest>::unbounded();
    std::tie(keyer.paddle_tx, paddle_rx) = runtime::Channel<types::PaddleEvent>::unbounded();
    std::tie(keyer.command_tx, keyer_rx) = runtime::Channel<LocalKeyerCommand>::unbounded();
    std::tie(remote_playback, remote_playback_rx) = runtime::Channel<AudioDeviceName>::bounded(4);
    std::tie(remote_capture, remote_capture_rx) = runtime::Channel<AudioDeviceName>::bounded(4);
    std::tie(local_playback, local_playback_rx) = runtime::Channel<AudioDeviceName>::bounded(4);
    std::tie(local_capture, local_capture_rx) = runtime::Channel<AudioDeviceName>::bounded(4);
  }

  // Hands out pointers to this object's own members, so the Targets must stay in place and outlive
  // any sink built from the result. A target that is not asked for keeps its default in
  // SinkTargets, which stands for a session without it.
  SinkTargets sink(bool with_keyer, bool remote_audio, bool local_audio) const {
    SinkTargets t;
    t.radio_tx = &radio_tx;
    t.app_command_tx = &app_tx;
    t.sink_request_tx = &request_tx;
    if (with_keyer) t.local_keyer = &keyer;
    if (remote_audio) t.remote_audio_devices = AudioDeviceQueues{&remote_playback, &remote_capture};
    if (local_audio) t.local_audio_devices = AudioDeviceQueues{&local_playback, &local_capture};
    return t;
  }

  void fill_radio_queue() {
    // Stops at the first refused send, which leaves the queue exactly full: 256 volume commands
    // with the default capacity. Nothing may read the queue meanwhile, or room would open up
    // again.
    while (radio_tx.commands.try_send(RadioCommand{cmd::SetVolume{0.5}}).ok()) {
    }
  }

  RadioTx radio_tx;
  runtime::Receiver<RadioCommand> radio_rx;
  runtime::Sender<RadioCommand> app_tx;
  runtime::Receiver<RadioCommand> app_rx;
  runtime::Sender<SinkRequest> request_tx;
  runtime::Receiver<SinkRequest> request_rx;
  LocalKeyerHandle keyer;
  runtime::Receiver<types::PaddleEvent> paddle_rx;
  runtime::Receiver<LocalKeyerCommand> keyer_rx;
  runtime::Sender<AudioDeviceName> remote_playback, remote_capture, local_playback, local_capture;
  runtime::Receiver<AudioDeviceName> remote_playback_rx, remote_capture_rx, local_playback_rx, local_capture_rx;
};

// One row of the routing table: the session's setup, the command, and what each target must
// receive. A vector left out of a row is empty and means that the target must receive nothing, so
// each row also checks where the command does not go.
struct Case {
  const char* name;
  bool keyer = false;
  bool remote_audio = false;
  bool local_audio = false;
  bool radio_full = false;
  // Gets the row's fresh targets before the sink is built, for a starting state that the flags
  // cannot describe.
  std::function<void(Targets&)> prepare;  // before routing
  RadioCommand command;
  std::vector<RadioCommand> radio;  // what the radio's queue receives (after a full queue's backlog)
  std::vector<RadioCommand> app;
  std::vector<LocalKeyerCommand> keyer_commands;
  std::vector<types::PaddleEvent> paddles;
  // An entry may be std::nullopt, which is still one queued item: {std::nullopt} expects one
  // message without a device name, while an empty vector expects no message.
  std::vector<AudioDeviceName> remote_playback, remote_capture, local_playback, local_capture;
  // The exact number of captured log entries, so a row that leaves it at zero also requires
  // silence.
  std::size_t warnings = 0;
};

// The table wraps this configuration in a shared pointer of its own. That row can match only if
// SetConfig compares the configurations and not the pointers.
types::KeyerConfig some_keyer_config() {
  types::KeyerConfig c;
  c.speed_wpm = 27;
  return c;
}

// Every floating-point field of every command made not finite goes nowhere: not to the radio,
// the display, the local keyer nor an audio device; each is logged once.
TEST(CommandSink, NonFiniteCommandsReachNoTarget) {
  Targets t;
  // The keyer and the remote audio queues are present, so an empty queue shows that the command
  // was refused and not that it had nowhere to go.
  RoutingSink sink(t.sink(true, true, false));
  log::CaptureSink logs("tamrix_gui=warn");
  const auto cases = types::test::non_finite_cases();
  for (const auto& c : cases) sink.route_radio_command(c.command);
  EXPECT_TRUE(drain(t.radio_rx).empty());
  EXPECT_TRUE(drain(t.app_rx).empty());
  EXPECT_TRUE(drain(t.keyer_rx).empty());
  EXPECT_TRUE(drain(t.paddle_rx).empty());
  EXPECT_TRUE(drain(t.remote_playback_rx).empty() && drain(t.remote_capture_rx).empty());
  std::vector<std::string> lines;
  for (const auto& e : logs.entries()) lines.push_back(e.message);
  // The helper returns a list of mismatches between the log and the cases. Comparing it with an
  // empty list makes a failure print the mismatches themselves.
  EXPECT_EQ(types::test::refusal_log_faults(lines, cases), std::vector<std::string>{});
}

TEST(CommandSink, RoutesEveryCommandToItsTargets) {
  const types::KeyerConfig kc = some_keyer_config();
  // The pair of mode commands separates the receivers: a mode for receiver 0 also informs the
  // keyer, one for receiver 1 goes to the radio alone, even though it is a CW mode.
  const RadioCommand rx1_cwl{cmd::SetRxMode{1, types::Mode::CWL}};
  const RadioCommand rx0_cwu{cmd::SetRxMode{0, types::Mode::CWU}};
  const RadioCommand paddle{cmd::KeyerPaddleEvent{types::PaddleEvent::DashDown}};
  const RadioCommand input_none{cmd::SetAudioInputDevice{std::nullopt}};
  const RadioCommand output_hw{cmd::SetAudioOutputDevice{std::string("hw:1")}};
  const RadioCommand calibration{cmd::SetAdcGainCalibration{-3.5}};
  const RadioCommand palette{cmd::SetWaterfallPalette{types::WaterfallPalette::Viridis}};
  const RadioCommand freq{cmd::SetRxFrequency{0, 14'074'000}};

  // Designated initializers must follow the order of the fields in Case. The frequency rows sit on
  // both sides of the 32-bit limit: 4'294'967'295 is the largest value that fits and is sent,
  // 4'294'967'296 would wrap to 0, and 5'000'000'000 would wrap to 705'032'704, so those two are
  // refused with one warning each.
  const std::vector<Case> cases = {
      {.name = "plain command to the radio", .command = freq, .radio = {freq}},
      {.name = "CW text to the local keyer only",
       .keyer = true,
       .command = RadioCommand{cmd::SendCwText{"CQ"}},
       .keyer_commands = {keyer_cmd::SendText{"CQ"}}},
      {.name = "keyer enable, practice, macro, abort to the keyer only",
       .keyer = true,
       .command = RadioCommand{cmd::SendCwMacro{3}},
       .keyer_commands = {keyer_cmd::SendMacro{3}}},
      {.name = "abort to the keyer only",
       .keyer = true,
       .command = RadioCommand{cmd::AbortCwMacro{}},
       .keyer_commands = {keyer_cmd::Abort{}}},
      {.name = "practice to the keyer only",
       .keyer = true,
       .command = RadioCommand{cmd::SetKeyerPractice{true}},
       .keyer_commands = {keyer_cmd::SetPractice{true}}},
      {.name = "enable to the keyer only",
       .keyer = true,
       .command = RadioCommand{cmd::SetKeyerEnabled{true}},
       .keyer_commands = {keyer_cmd::SetEnabled{true}}},
      {.name = "keyer configuration to both",
       .keyer = true,
       .command = RadioCommand{cmd::SetKeyerConfig{kc}},
       .radio = {RadioCommand{cmd::SetKeyerConfig{kc}}},
       .keyer_commands = {keyer_cmd::SetConfig{std::make_shared<const types::KeyerConfig>(kc)}}},
      {.name = "transmit mode CWU informs the keyer",
       .keyer = true,
       .command = RadioCommand{cmd::SetTxMode{types::Mode::CWU}},
       .radio = {RadioCommand{cmd::SetTxMode{types::Mode::CWU}}},
       .keyer_commands = {keyer_cmd::SetCwMode{true}}},
      {.name = "receiver 0 mode informs the keyer",
       .keyer = true,
       .command = rx0_cwu,
       .radio = {rx0_cwu},
       .keyer_commands = {keyer_cmd::SetCwMode{true}}},
      {.name = "USB transmit mode tells the keyer it is not CW",
       .keyer = true,
       .command = RadioCommand{cmd::SetTxMode{types::Mode::USB}},
       .radio = {RadioCommand{cmd::SetTxMode{types::Mode::USB}}},
       .keyer_commands = {keyer_cmd::SetCwMode{false}}},
      {.name = "receiver 1 mode to the remote queue only", .keyer = true, .command = rx1_cwl, .radio = {rx1_cwl}},
      {.name = "paddle event to the keyer's paddle queue",
       .keyer = true,
       .command = paddle,
       .paddles = {types::PaddleEvent::DashDown}},
      {.name = "paddle event without a keyer to the radio", .command = paddle, .radio = {paddle}},
      {.name = "input device to the remote capture queue only",
       .remote_audio = true,
       .local_audio = true,
       .command = input_none,
       .remote_capture = {std::nullopt}},
      {.name = "output device to the local playback queue",
       .local_audio = true,
       .command = output_hw,
       .local_playback = {std::string("hw:1")}},
      {.name = "input device dropped silently on a full remote queue",
       .remote_audio = true,
       .prepare =
           [](Targets& t) {
             // Four entries fill the remote capture queue, so the routed command is the fifth and
             // is refused. The row expects the old four untouched and no warning, unlike a full
             // radio queue, which does warn.
             for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.remote_capture.try_send(std::string("old")).ok());
           },
       .command = input_none,
       .remote_capture = {"old", "old", "old", "old"}},
      {.name = "output device without session queues to the radio", .command = output_hw, .radio = {output_hw}},
      {.name = "calibration to both with the radio queue full",
       .radio_full = true,
       .command = calibration,
       .app = {calibration},
       .warnings = 1},
      {.name = "display command to the application only", .keyer = true, .command = palette, .app = {palette}},
      {.name = "reset to the application only",
       .command = RadioCommand{cmd::ResetSettings{}},
       .app = {RadioCommand{cmd::ResetSettings{}}}},
      {.name = "smoothing to the application only",
       .command = RadioCommand{cmd::SetSpectrumSmoothing{0.4f}},
       .app = {RadioCommand{cmd::SetSpectrumSmoothing{0.4f}}}},
      {.name = "gamma to the application only",
       .command = RadioCommand{cmd::SetSpectrumGamma{1.2f}},
       .app = {RadioCommand{cmd::SetSpectrumGamma{1.2f}}}},
      {.name = "a frequency the link would wrap is not sent",
       .command = RadioCommand{cmd::SetVfoAFrequency{4'294'967'296ull}},
       .warnings = 1},
      {.name = "a receiver frequency the link would wrap is not sent",
       .command = RadioCommand{cmd::SetRxFrequency{0, 5'000'000'000ull}},
       .warnings = 1},
      {.name = "the largest link frequency is sent",
       .command = RadioCommand{cmd::SetVfoBFrequency{4'294'967'295ull}},
       .radio = {RadioCommand{cmd::SetVfoBFrequency{4'294'967'295ull}}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink cap("warn");
    // Fresh queues and a fresh log capture for each row keep leftovers of one command from
    // counting for the next.
    Targets t;
    if (c.prepare) c.prepare(t);
    std::size_t backlog = 0;
    if (c.radio_full) {
      t.fill_radio_queue();
      // Taken before routing, so it counts the filler alone and not the command under test.
      backlog = t.radio_rx.size();
    }
    RoutingSink sink(t.sink(c.keyer, c.remote_audio, c.local_audio));
    sink.route_radio_command(c.command);

    std::vector<RadioCommand> radio = drain(t.radio_rx);
    // Cuts the filler off the front and keeps what routing added. In the calibration row 256
    // commands are drained and 256 removed, which leaves the empty list the row expects; without a
    // backlog nothing is removed.
    radio.erase(radio.begin(), radio.begin() + static_cast<std::ptrdiff_t>(backlog));
    EXPECT_EQ(radio, c.radio);
    EXPECT_EQ(drain(t.app_rx), c.app);
    EXPECT_EQ(drain(t.keyer_rx), c.keyer_commands);
    EXPECT_EQ(drain(t.paddle_rx), c.paddles);
    EXPECT_EQ(drain(t.remote_playback_rx), c.remote_playback);
    EXPECT_EQ(drain(t.remote_capture_rx), c.remote_capture);
    EXPECT_EQ(drain(t.local_playback_rx), c.local_playback);
    EXPECT_EQ(drain(t.local_capture_rx), c.local_capture);
    // Recording and voice message requests come from their own sink methods, so no routed command
    // may produce one.
    EXPECT_TRUE(drain(t.request_rx).empty());
    EXPECT_EQ(cap.entries().size(), c.warnings);
    // This also covers the abort row: with a local keyer the abort goes to the keyer and must not
    // raise the radio's lane.
    EXPECT_FALSE(t.radio_tx.safety->take().any()) << "no release was routed";
  }
}

TEST(CommandSink, RadioQueueFailuresAreLoggedWithTheQueueError) {
  log::CaptureSink cap("tamrix_gui::app=warn");
  Targets t;
  RoutingSink sink(t.sink(false, false, false));
  // One more than the queue holds: 7'000'000 to 7'000'255 fill the 256 places, and the send of
  // 7'000'256 fails and gives the single warning.
  for (int i = 0; i < 257; ++i) sink.route_radio_command(RadioCommand{cmd::SetRxFrequency{0, 7'000'000u + i}});
  EXPECT_EQ(t.radio_rx.size(), 256u);
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].message, "Failed to send radio command: no available capacity");
  EXPECT_EQ(cap.entries()[0].target, "tamrix_gui::app");
  EXPECT_EQ(cap.entries()[0].level, log::Level::Warn);

  // Emptied so that the next failure is counted on its own.
  cap.clear();
  { auto gone = std::move(t.radio_rx); }
  // The queue was full when its receiver was destroyed, yet the error must now be the closed
  // channel and not the missing room.
  sink.route_radio_command(RadioCommand{cmd::SetVolume{0.1}});
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].message, "Failed to send radio command: channel closed");
}

TEST(CommandSink, PttReleaseAlsoAbortsTheMacro) {
  Targets t;
  RoutingSink sink(t.sink(false, false, false));
  sink.set_ptt(true);
  EXPECT_EQ(drain(t.radio_rx), (std::vector<RadioCommand>{RadioCommand{cmd::SetPtt{true}}}));
  // One call makes two commands, the release first and the abort after it. The key-on above made a
  // single command.
  sink.set_ptt(false);
  EXPECT_EQ(drain(t.radio_rx),
            (std::vector<RadioCommand>{RadioCommand{cmd::SetPtt{false}}, RadioCommand{cmd::AbortCwMacro{}}}));
}

// In a remote session the release goes to the radio and the keyer hears of it: it still holds
// its own PTT, and a message it keys next must raise the radio's again.
TEST(CommandSink, APttReleaseInARemoteSessionReachesTheRadioAndTheKeyer) {
  Targets t;
  RoutingSink sink(t.sink(true, false, false));
  sink.set_ptt(true);
  EXPECT_EQ(drain(t.radio_rx), (std::vector<RadioCommand>{RadioCommand{cmd::SetPtt{true}}}));
  // A key-on is not reported to the keyer; the release is.
  EXPECT_TRUE(drain(t.keyer_rx).empty());
  sink.set_ptt(false);
  EXPECT_EQ(drain(t.radio_rx), (std::vector<RadioCommand>{RadioCommand{cmd::SetPtt{false}}}));
  // With a keyer present the abort goes there and not to the radio, whose queue received the
  // release alone. The keyer must learn of the release before it is told to abort.
  EXPECT_EQ(drain(t.keyer_rx), (std::vector<LocalKeyerCommand>{keyer_cmd::PttReleased{}, keyer_cmd::Abort{}}));
  // The lane is raised although the queue had room, so a release travels both ways and not just
  // when the queue refuses it.
  EXPECT_TRUE(t.radio_tx.safety->take().ptt_off);
}

TEST(CommandSink, RequestsCarryTheirKindAndArguments) {
  Targets t;
  RoutingSink sink(t.sink(false, false, false));
  sink.start_rx_recording();
  sink.stop_rx_recording();
  sink.start_voice_message_capture(2);
  sink.stop_voice_message_capture();
  sink.preview_voice_message(1);
  sink.transmit_voice_message(3, true);
  sink.stop_voice_message_playback();
  sink.delete_voice_message(0);
  // Each entry is the kind, a flag and an index. The kinds run from 0 to 7 in the order of the
  // calls above, and an argument that a call does not have stays false or 0.
  // transmit_voice_message(3, true) becomes {5, true, 3}: its first argument lands in the last
  // field.
  const std::vector<SinkRequest> expected = {{0, false, 0}, {1, false, 0}, {2, false, 2}, {3, false, 0},
                                             {4, false, 1}, {5, true, 3},  {6, false, 0}, {7, false, 0}};
  EXPECT_EQ(drain(t.request_rx), expected);
  EXPECT_TRUE(drain(t.radio_rx).empty());
}

TEST(CommandSink, NoRadioOpenDropsEverythingSilently) {
  // Captures down to trace level, so a dropped command may not leave even a low-level line.
  log::CaptureSink cap("trace");
  Targets t;
  SinkTargets none = t.sink(true, true, true);
  // All the other targets stay set, so the missing radio alone must make the factory return a sink
  // that drops everything, including display commands that would otherwise go to the application.
  none.radio_tx = nullptr;
  auto sink = make_command_sink(none);
  sink->route_radio_command(RadioCommand{cmd::SetWaterfallPalette{types::WaterfallPalette::Volcano}});
  sink->set_ptt(false);
  sink->start_rx_recording();
  sink->stop_rx_recording();
  sink->start_voice_message_capture(1);
  sink->stop_voice_message_capture();
  sink->preview_voice_message(1);
  sink->transmit_voice_message(1, false);
  sink->stop_voice_message_playback();
  sink->delete_voice_message(1);
  EXPECT_TRUE(drain(t.radio_rx).empty());
  EXPECT_TRUE(drain(t.app_rx).empty());
  EXPECT_TRUE(drain(t.request_rx).empty());
  EXPECT_TRUE(drain(t.keyer_rx).empty());
  // The release above must not raise the lane either when no radio is open.
  EXPECT_FALSE(t.radio_tx.safety->take().any());
  EXPECT_TRUE(cap.entries().empty());
  // With a radio the factory makes a routing sink.
  auto routing = make_command_sink(t.sink(false, false, false));
  routing->route_radio_command(RadioCommand{cmd::Stop{}});
  EXPECT_EQ(drain(t.radio_rx).size(), 1u);
}

// Releases and Stop raise the lane whether or not the queue takes them; key-ons never do.
TEST(CommandSink, ReleasesReachTheSafetyLaneBesideAFullQueue) {
  log::CaptureSink cap("tamrix_gui::app=warn");
  Targets t;
  // Nothing reads the queue from here on, so each send below is refused and the lane is the one
  // way left for a release.
  t.fill_radio_queue();
  RoutingSink sink(t.sink(false, false, false));

  // These five are refused by the queue and must be lost. Raising the lane for them could key the
  // radio later than the operator asked.
  sink.set_ptt(true);
  sink.route_radio_command(RadioCommand{cmd::SetTune{true}});
  sink.route_radio_command(RadioCommand{cmd::SetCwKey{true}});
  sink.route_radio_command(RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DitDown}});
  sink.route_radio_command(RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DashDown}});
  EXPECT_FALSE(t.radio_tx.safety->take().any()) << "a key-on or a paddle press is not promoted";

  sink.set_ptt(false);
  sink.route_radio_command(RadioCommand{cmd::SetTune{false}});
  sink.route_radio_command(RadioCommand{cmd::SetCwKey{false}});
  // take() returns what was raised and clears it, so each group of checks below sees just the
  // commands routed since the previous take.
  auto r = t.radio_tx.safety->take();
  EXPECT_TRUE(r.ptt_off);
  EXPECT_TRUE(r.tune_off);
  EXPECT_TRUE(r.cw_key_off);
  // Raised by set_ptt(false), which adds an abort to the release. No abort was routed on its own.
  EXPECT_TRUE(r.abort_macro);
  EXPECT_FALSE(r.dit_up || r.dash_up);
  EXPECT_FALSE(r.stop);

  // A bare PTT release (a MIDI push-to-talk) leaves a running macro alone.
  sink.route_radio_command(RadioCommand{cmd::SetPtt{false}});
  // abort_macro was true in the previous take, so finding it false here shows both that the lane
  // was cleared and that a routed SetPtt does not add the abort.
  r = t.radio_tx.safety->take();
  EXPECT_TRUE(r.ptt_off);
  EXPECT_FALSE(r.abort_macro);

  sink.route_radio_command(RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DitUp}});
  r = t.radio_tx.safety->take();
  EXPECT_TRUE(r.dit_up);
  // Each paddle has its own flag: letting go of the dit must not count as letting go of the dash,
  // nor as a release of PTT or the key.
  EXPECT_FALSE(r.dash_up || r.ptt_off || r.cw_key_off);
  sink.route_radio_command(RadioCommand{cmd::KeyerPaddleEvent{types::PaddleEvent::DashUp}});
  r = t.radio_tx.safety->take();
  EXPECT_TRUE(r.dash_up);
  EXPECT_FALSE(r.dit_up);

  sink.route_radio_command(RadioCommand{cmd::Stop{}});
  EXPECT_TRUE(t.radio_tx.safety->stop_requested());
  // Every one of them still warned about the full queue.
  EXPECT_EQ(cap.count("no available capacity"), 13u);
}

}  // namespace
}  // namespace tamrix::gui
