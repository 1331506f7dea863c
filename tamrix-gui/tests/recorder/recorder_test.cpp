// The recorder and the CW reader's gate in the frame: the command sink's requests on a headless application record whose
// recordings folder is a temporary one, with the radio's command queue held by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app_support.hpp"
#include "tamrix/audio/voice_message.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/recorder.hpp"

namespace tamrix::gui {
namespace {

using testing::AppHarness;
using viewmodel::SinkRequest;
namespace cmd = types::cmd;

// Runs a command line through the shell and returns its standard output. Standard error comes back
// too only where the caller adds 2>&1. The exit status is discarded, and a pipe that cannot be
// opened gives an empty string, so a missing or failing soxi shows up as a text mismatch in the
// calling test.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// The error_code overload matters here: a recordings folder that does not exist yet yields an end
// iterator instead of an exception, so the result is simply empty. The order of the paths is
// whatever the directory gives; the tests use only the count.
std::vector<std::filesystem::path> rx_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("rx-")) out.push_back(e.path());
  return out;
}

// Stands in for a remote session by its mere presence: the fixture hands the recorder a flag
// computed from whether remote_session is null. close() finishes at once, so nothing waits on a
// network.
class FakeRemoteSession final : public RemoteSession {
 public:
  bool alive() const override { return true; }
  runtime::Task<void> close() override { co_return; }
};

// An application record with a radio whose commands the test reads.
struct RecorderFixture : ::testing::Test {
  // Declared before the app so that it is destroyed after it: the harness outlives the application
  // record that it made.
  AppHarness h;
  std::unique_ptr<App> app = h.make();
  runtime::Receiver<types::RadioCommand> commands;

  RecorderFixture() {
    // The app gets the sending half and the test keeps the receiving half, so a command sits in
    // the queue until sent() takes it. The null second member leaves the session without a safety
    // lane.
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
    app->session.radio_tx = RadioTx{std::move(tx), nullptr};
    commands = std::move(rx);
  }

  // Carries a request out directly, without the sink's queue. The context is built afresh on each
  // call, so a remote session installed in the middle of a test counts from the next request on.
  // It leaves out the microphone reason and the CW flag; tests that need those build the context
  // themselves.
  void request(std::uint8_t kind, std::uint64_t slot = 0, bool repeat = false) {
    handle_sink_request({app->recorder, app->recorder_frame, app->session.remote_session != nullptr, *app->command_sink()},
                        SinkRequest{kind, repeat, slot});
  }
  // The result of try_send is discarded, so a block that the queue refused would be noticed only
  // later, as a short sample count. The same holds for voice().
  void tap(std::size_t n, float value = 0.25f) { (void)app->recorder.recording_tx.try_send(AudioBlock(n, value)); }
  void voice(std::size_t n, float value = 0.25f) { (void)app->recorder.voice_tx.try_send(AudioBlock(n, value)); }
  // Empties the queue, so each call returns just the commands since the previous one. Some tests
  // call it for that effect alone, to drop commands they do not check.
  std::vector<types::RadioCommand> sent() {
    std::vector<types::RadioCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

// The expected length shows which blocks count: 4800 drained while recording plus 2400 still
// queued at the stop make 7200 samples, and the 1000 queued before the start are missing from it.
TEST_F(RecorderFixture, RxRecordingWritesWhatTheTapCarriedFromStartToStop) {
  tap(1000);  // before the start: not recorded
  request(SinkRequest::StartRxRecording);
  ASSERT_TRUE(app->recorder_frame.rx_recording);
  EXPECT_TRUE(app->recorder.recording_flag->load());
  EXPECT_FALSE(app->recorder_frame.status_line);
  const std::filesystem::path path = app->recorder_frame.rx_recording->path();
  EXPECT_THAT(path.filename().string(), ::testing::MatchesRegex("rx-[0-9]+\\.wav"));
  EXPECT_EQ(path.parent_path(), h.recordings());

  // A second start changes nothing.
  request(SinkRequest::StartRxRecording);
  // The same path and a single file show that the running recording was neither replaced nor
  // joined by another one.
  EXPECT_EQ(app->recorder_frame.rx_recording->path(), path);
  EXPECT_EQ(rx_files(h.recordings()).size(), 1u);

  tap(4800);
  drain_recorder_audio(app->recorder, app->recorder_frame);
  EXPECT_TRUE(app->recorder_frame.recording_active);
  // Polls with a drain on each try, because the seconds are not expected to be right after the
  // first drain. At 48000 samples a second, 4800 samples are 0.1 s.
  ASSERT_TRUE(testing::eventually([&] {
    drain_recorder_audio(app->recorder, app->recorder_frame);
    return app->recorder_frame.recorded_seconds == 0.1;
  }));
  tap(2400);  // still queued at the stop: pushed before the file is completed
  request(SinkRequest::StopRxRecording);
  EXPECT_FALSE(app->recorder_frame.rx_recording);
  EXPECT_FALSE(app->recorder.recording_flag->load());
  EXPECT_EQ(app->recorder_frame.status_line, "saved " + path.filename().string() + " in " + path.parent_path().string());
  // The activity mark and the seconds are read after a further drain, as they were during the
  // recording; with no recording left, they fall back to false and zero.
  drain_recorder_audio(app->recorder, app->recorder_frame);
  EXPECT_FALSE(app->recorder_frame.recording_active);
  EXPECT_EQ(app->recorder_frame.recorded_seconds, 0.0);

  // soxi ends its answer with a line break, which is part of the expected text.
  EXPECT_EQ(run("soxi -s '" + path.string() + "' 2>&1"), "7200\n");
  EXPECT_EQ(run("soxi -r '" + path.string() + "' 2>&1"), "48000\n");
  EXPECT_EQ(run("soxi -c '" + path.string() + "' 2>&1"), "1\n");
}

// With no recording running, the drain takes the block and drops it, so audio does not pile up in
// the queue from frame to frame.
TEST_F(RecorderFixture, TheTapIsEmptiedWhileNothingRecords) {
  tap(480);
  drain_recorder_audio(app->recorder, app->recorder_frame);
  EXPECT_FALSE(app->recorder.recording_rx.try_recv());
  EXPECT_FALSE(app->recorder_frame.recording_active);
}

// The flag is raised by hand, a state with no recorder behind it. Stop must lower it without
// touching the earlier status line or creating a file.
TEST_F(RecorderFixture, StopWithoutARecordingOnlyClearsTheTapFlag) {
  app->recorder.recording_flag->store(true);
  app->recorder_frame.status_line = "saved rx-1.wav";
  request(SinkRequest::StopRxRecording);
  EXPECT_FALSE(app->recorder.recording_flag->load());
  EXPECT_EQ(app->recorder_frame.status_line, "saved rx-1.wav");
  EXPECT_TRUE(rx_files(h.recordings()).empty());
}

TEST_F(RecorderFixture, AStartThatCannotCreateTheFileIsShownAndLogged) {
  // A plain file where the recordings folder should be.
  std::filesystem::create_directories(h.recordings().parent_path());
  { std::FILE* f = std::fopen(h.recordings().c_str(), "w"); std::fclose(f); }
  // Has to exist before the request, since it is meant to hold the line logged during it.
  log::CaptureSink logs;
  request(SinkRequest::StartRxRecording);
  EXPECT_FALSE(app->recorder_frame.rx_recording);
  // The flag must stay down after a failed start; otherwise the tap would go on delivering blocks
  // that no file takes.
  EXPECT_FALSE(app->recorder.recording_flag->load());
  ASSERT_TRUE(app->recorder_frame.status_line);
  EXPECT_TRUE(app->recorder_frame.status_line->starts_with("record failed: "));
  EXPECT_TRUE(logs.contains("[recorder] RX record start failed: "));
}

TEST_F(RecorderFixture, ClosingTheWindowCompletesARunningRecording) {
  request(SinkRequest::StartRxRecording);
  // A copy, because the recording and the app that owns it are gone by the time the file is
  // measured.
  const std::filesystem::path path = app->recorder_frame.rx_recording->path();
  tap(4800);
  drain_recorder_audio(app->recorder, app->recorder_frame);
  tap(1200);  // never drained by a frame
  // Destroying the app must first write what is still queued and then complete the file: 4800
  // drained plus 1200 queued samples give 6000.
  app.reset();
  EXPECT_EQ(run("soxi -s '" + path.string() + "' 2>&1"), "6000\n");
}

// Stopping ends the capturing state but leaves the slot pending, because the radio delivers its
// clip afterwards. The clip then goes to slot 1, the slot named at the start, and uses the pending
// mark up.
TEST_F(RecorderFixture, RadioCaptureLandsInThePendingSlot) {
  request(SinkRequest::StartVoiceMessageCapture, 1);
  EXPECT_TRUE(app->recorder_frame.capturing);
  EXPECT_THAT(sent(), ::testing::ElementsAre(types::RadioCommand{cmd::TxLoopRecordStart{10.0f}}));
  request(SinkRequest::StopVoiceMessageCapture);
  EXPECT_FALSE(app->recorder_frame.capturing);
  EXPECT_THAT(sent(), ::testing::ElementsAre(types::RadioCommand{cmd::TxLoopRecordStop{}}));

  on_tx_loop_clip(app->recorder, app->recorder_frame, std::vector<float>(9600, 0.5f), 48'000);
  EXPECT_TRUE(app->recorder.voice.present[1]);
  const auto file = audio::voice_message_path(h.recordings(), 1);
  EXPECT_EQ(run("soxi -s '" + file.string() + "' 2>&1"), "9600\n");

  // Nothing pending any more: a further clip is dropped.
  std::filesystem::remove(file);
  // The file was removed just before, so a clip wrongly stored again would make it reappear.
  on_tx_loop_clip(app->recorder, app->recorder_frame, std::vector<float>(100, 0.5f), 48'000);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The radio's recording ends by itself (at its 10 s limit) or is refused (no microphone): the
// capture ends with its clip, and a refusal is said in the recorder's line.
TEST_F(RecorderFixture, TheRadiosClipEndsTheCaptureAndAnEmptyOneSaysWhy) {
  request(SinkRequest::StartVoiceMessageCapture, 0);
  ASSERT_TRUE(app->recorder_frame.capturing);
  sent();
  // 480,000 samples at 48 kHz are the full 10 s. No stop request was made: the arriving clip alone
  // has to end the capture.
  on_tx_loop_clip(app->recorder, app->recorder_frame, std::vector<float>(480'000, 0.5f), 48'000);
  EXPECT_FALSE(app->recorder_frame.capturing) << "Stop M1 is not lit after the radio's limit";
  EXPECT_TRUE(app->recorder.voice.present[0]);

  request(SinkRequest::StartVoiceMessageCapture, 2);
  ASSERT_TRUE(app->recorder_frame.capturing);
  // An empty clip is how a refusal arrives. It ends the capture without marking the slot. Slots
  // count from 0 but messages are shown from 1, so slot 2 reads as message 3.
  on_tx_loop_clip(app->recorder, app->recorder_frame, {}, 48'000);
  EXPECT_FALSE(app->recorder_frame.capturing);
  EXPECT_FALSE(app->recorder.voice.present[2]);
  EXPECT_EQ(app->recorder_frame.status_line, "voice message 3 not recorded: no audio came from the microphone");
}

// A radio on this computer whose audio host found no microphone: the capture ends at once with
// the reason, and the radio is not asked to record.
TEST_F(RecorderFixture, WithoutAMicrophoneTheCaptureEndsAtOnceWithTheReason) {
  // Built by hand because request() passes no microphone reason. The false says that the session
  // is not remote, which would otherwise select the local capture.
  handle_sink_request({app->recorder, app->recorder_frame, false, *app->command_sink(),
                       std::string("no microphone (no capture device)")},
                      SinkRequest{SinkRequest::StartVoiceMessageCapture, false, 0});
  EXPECT_FALSE(app->recorder_frame.capturing);
  // No slot may stay pending, or a later clip would be stored for a capture that never began.
  EXPECT_FALSE(app->recorder_frame.pending_radio_capture);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app->recorder_frame.status_line, "voice message 1 not recorded: no microphone (no capture device)");
}

// With a remote session the samples come from the window's own voice queue rather than from the
// radio, so the queue is drained into local_buffer and the stop request saves the file itself.
TEST_F(RecorderFixture, LocalCaptureOfARemoteSessionKeepsTheFirstTenSeconds) {
  app->session.remote_session = std::make_shared<FakeRemoteSession>();
  voice(100);  // queued before the start: discarded
  request(SinkRequest::StartVoiceMessageCapture, 0);
  EXPECT_TRUE(app->recorder.voice_flag->load());
  EXPECT_TRUE(sent().empty());  // nothing asked of the radio
  // Eleven blocks of one second offer 528,000 samples, but the buffer stops at 480,000, so the
  // eleventh is dropped.
  for (int i = 0; i < 11; ++i) {
    voice(48'000);
    drain_recorder_audio(app->recorder, app->recorder_frame);
  }
  EXPECT_EQ(app->recorder_frame.local_buffer.size(), kVoiceCaptureMaxSamples);
  // Still queued when the stop comes. The buffer is already full, so the saved file stays at
  // 480,000 samples.
  voice(480);
  request(SinkRequest::StopVoiceMessageCapture);
  EXPECT_FALSE(app->recorder.voice_flag->load());
  EXPECT_TRUE(app->recorder.voice.present[0]);
  const auto file = audio::voice_message_path(h.recordings(), 0);
  EXPECT_EQ(run("soxi -s '" + file.string() + "' 2>&1"), "480000\n");
  app->session.remote_session.reset();
}

TEST_F(RecorderFixture, PreviewAndTransmitLoadTheMessageThenPlayIt) {
  // Stores the message directly, without a capture. The mark is checked right after the call, with
  // no waiting.
  audio::start_voice_message(app->recorder.voice, 0, std::vector<float>(4800, 0.25f), 48'000);
  ASSERT_TRUE(app->recorder.voice.present[0]);

  request(SinkRequest::PreviewVoiceMessage, 0);
  EXPECT_FALSE(app->recorder_frame.playing);
  auto out = sent();
  // The order is part of the contract: the samples are loaded first, then playback starts. A
  // preview does not set the playing state, which belongs to transmitting.
  ASSERT_EQ(out.size(), 2u);
  const auto* load = out[0].get_if<cmd::LoadTxLoopBuffer>();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->samples.size(), 4800u);
  EXPECT_EQ(load->sample_rate, 48'000u);
  // The inner parentheses keep the comma between the braces from splitting the macro's arguments.
  // The two flags are both false for a preview and both true for a repeated transmission.
  EXPECT_EQ(out[1], types::RadioCommand{(cmd::TxLoopPlayStart{false, false})});

  request(SinkRequest::TransmitVoiceMessage, 0, true);
  EXPECT_TRUE(app->recorder_frame.playing);
  EXPECT_EQ(app->recorder_frame.playing_slot, 0u);
  out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is<cmd::LoadTxLoopBuffer>());
  EXPECT_EQ(out[1], types::RadioCommand{(cmd::TxLoopPlayStart{true, true})});

  // An inactive report counts as the end of playback only after an active one. Without that rule
  // the answer to the load would clear the playing state before the message had started.
  on_tx_loop_inactive(app->recorder_frame);  // the answer to the load: not started yet
  EXPECT_TRUE(app->recorder_frame.playing);
  on_tx_loop_active(app->recorder_frame);
  on_tx_loop_inactive(app->recorder_frame);
  EXPECT_FALSE(app->recorder_frame.playing);
  request(SinkRequest::TransmitVoiceMessage, 0, false);
  request(SinkRequest::StopVoiceMessagePlayback);
  EXPECT_FALSE(app->recorder_frame.playing);
  out = sent();
  // The second transmission contributes its load and its start, so the stop is the third command.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], types::RadioCommand{cmd::TxLoopPlayStop{}});
}

// Requests for an unmarked slot or one out of range are ignored without a command. A marked slot
// whose file cannot be read gives a log line and a status text instead.
TEST_F(RecorderFixture, AbsentOrMissingMessagesSendNothing) {
  log::CaptureSink logs;
  request(SinkRequest::PreviewVoiceMessage, 1);  // not present
  request(SinkRequest::TransmitVoiceMessage, 7);  // out of range
  // One past the end: slot 3 is still a usable one, as the delete test shows.
  request(SinkRequest::StartVoiceMessageCapture, 4);
  EXPECT_FALSE(app->recorder_frame.capturing);
  app->recorder.voice.present[2] = true;  // marked, but its file is gone
  request(SinkRequest::PreviewVoiceMessage, 2);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(logs.count("[recorder] failed to load voice msg 3: "), 1u);
  ASSERT_TRUE(app->recorder_frame.status_line);
  EXPECT_TRUE(app->recorder_frame.status_line->starts_with("voice message 3 not played: open wav ")) << *app->recorder_frame.status_line;

  // A file that is not a WAV file: Send says so, and nothing is keyed.
  std::filesystem::create_directories(h.recordings());
  { std::FILE* f = std::fopen(audio::voice_message_path(h.recordings(), 2).c_str(), "w"); std::fputs("not a wav", f); std::fclose(f); }
  // Loading fails before anything is queued, so neither the load nor the start reaches the radio.
  // The text says "not sent" here and "not played" for a preview.
  request(SinkRequest::TransmitVoiceMessage, 2);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(app->recorder_frame.playing);
  ASSERT_TRUE(app->recorder_frame.status_line);
  EXPECT_TRUE(app->recorder_frame.status_line->starts_with("voice message 3 not sent: ")) << *app->recorder_frame.status_line;
}

// In CW the radio keys no voice message: Send says so at once instead of reading "Sending…"
// while nothing goes out; the preview still plays.
TEST_F(RecorderFixture, SendingAVoiceMessageInCwIsRefusedWithTheReason) {
  audio::start_voice_message(app->recorder.voice, 0, std::vector<float>(4800, 0.25f), 48'000);
  // The last two context members are the microphone reason, absent here, and the CW flag, set
  // here.
  auto in_cw = [&](std::uint8_t kind) {
    handle_sink_request({app->recorder, app->recorder_frame, false, *app->command_sink(), std::nullopt, true},
                        SinkRequest{kind, false, 0});
  };
  in_cw(SinkRequest::TransmitVoiceMessage);
  EXPECT_FALSE(app->recorder_frame.playing);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app->recorder_frame.status_line, "voice message 1 not sent: the radio is in CW; switch to a voice mode first");
  in_cw(SinkRequest::PreviewVoiceMessage);
  // The load and the start, the same pair as outside CW.
  EXPECT_EQ(sent().size(), 2u);
}

// A clip that cannot be saved (here the recordings folder cannot be made) is said in the
// recorder's line, not only in the log.
TEST_F(RecorderFixture, AVoiceMessageThatCannotBeSavedIsShown) {
  std::filesystem::create_directories(h.recordings().parent_path());
  { std::FILE* f = std::fopen(h.recordings().c_str(), "w"); std::fclose(f); }
  request(SinkRequest::StartVoiceMessageCapture, 1);
  // The capture itself succeeds; the failure comes only when the clip is written. The slot must
  // then stay unmarked, so that it does not offer a message without a file.
  on_tx_loop_clip(app->recorder, app->recorder_frame, std::vector<float>(9600, 0.5f), 48'000);
  EXPECT_FALSE(app->recorder.voice.present[1]);
  ASSERT_TRUE(app->recorder_frame.status_line);
  EXPECT_TRUE(app->recorder_frame.status_line->starts_with("voice message 2 not saved: create recordings dir "))
      << *app->recorder_frame.status_line;
}

TEST_F(RecorderFixture, DeleteRemovesTheFileAndTheMark) {
  audio::start_voice_message(app->recorder.voice, 3, std::vector<float>(480, 0.25f), 48'000);
  const auto file = audio::voice_message_path(h.recordings(), 3);
  ASSERT_TRUE(std::filesystem::exists(file));
  request(SinkRequest::DeleteVoiceMessage, 3);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(app->recorder.voice.present[3]);
  // Nothing is checked after these two calls: a repeated delete and a slot out of range just have
  // to return without harm.
  request(SinkRequest::DeleteVoiceMessage, 3);  // already gone: no error
  request(SinkRequest::DeleteVoiceMessage, 9);
}

TEST_F(RecorderFixture, RequestsQueuedByTheSinkAreCarriedOutInOrder) {
  auto sink = app->command_sink();
  // These calls only queue the requests; nothing happens until run_recorder_requests takes them.
  // Carried out the other way round, the stop would find nothing and the start would leave a
  // recording running.
  sink->start_rx_recording();
  sink->stop_rx_recording();
  run_recorder_requests(app->queues.sink_request_rx,
                        {app->recorder, app->recorder_frame, app->session.remote_session != nullptr, *app->command_sink()});
  EXPECT_FALSE(app->recorder_frame.rx_recording);
  ASSERT_TRUE(app->recorder_frame.status_line);
  EXPECT_TRUE(app->recorder_frame.status_line->starts_with("saved rx-"));
  EXPECT_EQ(rx_files(h.recordings()).size(), 1u);
}

// ---- on the application record ----

TEST(CwReaderInTheApp, TheGateFollowsTheSwitchAndTheMode) {
  testing::AppHarness h;
  auto app = h.make();
  const auto t0 = app->started_at;
  app->settings.view.cw_reader_enabled = true;
  frame::cw_reader_switch(app->frame_state, app->settings, app->cw_reader);  // the first frame notes the switch
  // The step takes the time as an argument, so the test moves through frames 16 ms apart without
  // waiting. With the switch on and a CW mode, it opens the gate and creates the reader.
  run_cw_reader_step(app->cw_reader, app->cw_tap, app->settings, types::Mode::CWU, false, t0);
  EXPECT_TRUE(app->cw_tap.gate->load());
  EXPECT_TRUE(app->cw_reader.reader);
  // About 85 ms of a steady 700 Hz tone at 48 kHz, which the reader should pick up as exactly one
  // channel.
  std::vector<float> tone(4096);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.3 * std::sin(2 * M_PI * 700 * double(i) / 48'000));
  (void)app->cw_tap.tx.try_send(std::move(tone));
  run_cw_reader_step(app->cw_reader, app->cw_tap, app->settings, types::Mode::CWU, false, t0 + std::chrono::milliseconds(16));
  EXPECT_EQ(app->cw_reader.reader->channels.size(), 1u);
  // Leaving CW closes the gate and drops the reader although the switch is still on.
  run_cw_reader_step(app->cw_reader, app->cw_tap, app->settings, types::Mode::LSB, false, t0 + std::chrono::milliseconds(32));
  EXPECT_FALSE(app->cw_tap.gate->load());
  EXPECT_FALSE(app->cw_reader.reader);

  // Placed by hand so that there is something for switching off to clear.
  app->cw_reader.lines.push_back({"CQ", 0, 700, 20});
  app->settings.view.cw_reader_enabled = false;
  frame::cw_reader_switch(app->frame_state, app->settings, app->cw_reader);
  EXPECT_EQ(app->cw_reader.generation, 1u);
  EXPECT_TRUE(app->cw_reader.lines.empty());
  // The mode is CWU again, which opened the gate earlier, so it is the switch alone that keeps the
  // gate closed here.
  run_cw_reader_step(app->cw_reader, app->cw_tap, app->settings, types::Mode::CWU, false, t0);
  EXPECT_FALSE(app->cw_tap.gate->load());
  EXPECT_FALSE(app->cw_reader.reader);
}

}  // namespace
}  // namespace tamrix::gui
