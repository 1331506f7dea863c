// The recorder and the CW reader driven by headless frames of the application record.
#include <gtest/gtest.h>

#include <string>

#include "cw_signal.hpp"
#include "frame_support.hpp"
#include "tamrix/audio/voice_message.hpp"
#include "tamrix/audio/wav.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::FrameRig;
using viewmodel::SinkRequest;
namespace sig = skimmer::testing;

TEST(RecorderInTheFrame, RequestsTapsAndTransmitLoopEvents) {
  FrameRig rig;
  rig.open_session();
  rig.frame();
  (void)rig.sent();

  auto sink = rig.app->command_sink();
  sink->start_rx_recording();
  sink->start_voice_message_capture(2);
  rig.frame();
  ASSERT_TRUE(rig.app->recorder_frame.rx_recording);
  EXPECT_TRUE(rig.app->recorder.recording_flag->load());
  (void)rig.app->recorder.recording_tx.try_send(AudioBlock(4800, 0.1f));
  rig.frame();
  EXPECT_TRUE(rig.app->recorder_frame.recording_active);

  sink->stop_voice_message_capture();
  rig.frame();
  rig.send(radio::ev::TxLoopRecorded{std::vector<float>(2400, 0.2f), 48'000});
  rig.frame();
  EXPECT_TRUE(rig.app->recorder.voice.present[2]);

  // The session starts in CW, where Send is refused.
  rig.app->settings.view.mode = types::Mode::USB;
  sink->transmit_voice_message(2, false);
  rig.frame();
  EXPECT_TRUE(rig.app->recorder_frame.playing);
  // The radio's answer to loading the clip comes before the playback starts: still sending.
  rig.send(radio::ev::TxLoopStatus{0.05f, 0.05f, false, false});
  rig.frame();
  EXPECT_TRUE(rig.app->recorder_frame.playing);
  rig.send(radio::ev::TxLoopStatus{0.05f, 0.05f, false, true});
  rig.frame();
  EXPECT_TRUE(rig.app->recorder_frame.playing);
  rig.send(radio::ev::TxLoopStatus{1.0f, 60.0f, false, false});
  rig.frame();
  EXPECT_FALSE(rig.app->recorder_frame.playing);

  const auto path = rig.app->recorder_frame.rx_recording->path();
  sink->stop_rx_recording();
  rig.frame();
  EXPECT_EQ(rig.app->recorder_frame.status_line, "saved " + path.filename().string() + " in " + path.parent_path().string());
  auto loaded = audio::load_wav(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->samples.size(), 4800u);
}

// A radio whose run ends while it sends a voice message, or records one: the next session
// starts with no "Sending…" and no "Stop M…" left from it.
TEST(RecorderInTheFrame, ARadioThatEndsTakesItsSendingAndRecordingWithIt) {
  FrameRig rig;
  rig.open_session();
  rig.frame();
  rig.app->settings.view.mode = types::Mode::USB;
  audio::start_voice_message(rig.app->recorder.voice, 0, std::vector<float>(4800, 0.25f), 48'000);
  auto sink = rig.app->command_sink();
  sink->transmit_voice_message(0, true);
  rig.frame();
  rig.send(radio::ev::TxLoopStatus{0.05f, 0.1f, false, true});
  rig.frame();
  ASSERT_TRUE(rig.app->recorder_frame.playing);
  rig.send(radio::ev::Disconnected{});
  rig.frame();
  EXPECT_FALSE(rig.app->recorder_frame.playing);

  rig.open_session();
  rig.frame();
  sink->start_voice_message_capture(1);
  rig.frame();
  ASSERT_TRUE(rig.app->recorder_frame.capturing);
  rig.send(radio::ev::Disconnected{});
  rig.frame();
  EXPECT_FALSE(rig.app->recorder_frame.capturing);
  EXPECT_FALSE(rig.app->recorder_frame.pending_radio_capture);

  // The operator's Disconnect: the session's queue goes at once, with no last event read.
  rig.open_session();
  rig.frame();
  sink->transmit_voice_message(0, true);
  rig.frame();
  ASSERT_TRUE(rig.app->recorder_frame.playing);
  rig.app->disconnect();
  rig.frame();
  EXPECT_FALSE(rig.app->recorder_frame.playing);
}

TEST(CwReaderInTheFrame, AKeyedMessageInCwModeBecomesATextLine) {
  FrameRig rig;
  rig.app->settings.view.cw_reader_enabled = true;
  rig.open_session();
  rig.send(radio::ev::RxMode{0, types::Mode::CWU});
  rig.frame();
  rig.frame();  // the mode reached the display record in the frame before
  EXPECT_TRUE(rig.app->cw_tap.gate->load());

  const std::vector<float> audio = sig::keyed_tone(sig::key_timeline("CQ DE TAMRIX", 20), 700, 20);
  for (std::size_t i = 0; i < audio.size(); i += 800) {
    (void)rig.app->cw_tap.tx.try_send(
        AudioBlock(audio.begin() + std::ptrdiff_t(i), audio.begin() + std::ptrdiff_t(std::min(i + 800, audio.size()))));
    rig.clock += 16ms;
    rig.frame();
  }
  ASSERT_EQ(rig.app->cw_reader.lines.size(), 1u);
  EXPECT_EQ(rig.app->cw_reader.lines[0].id, 700);
  EXPECT_NE(rig.app->cw_reader.lines[0].text.find("DE TAMRIX"), std::string::npos) << rig.app->cw_reader.lines[0].text;

  // Twenty seconds later with nothing new the line is gone.
  rig.clock += 20'001ms;
  rig.frame();
  EXPECT_TRUE(rig.app->cw_reader.lines.empty());

  rig.send(radio::ev::RxMode{0, types::Mode::USB});
  rig.frame();
  rig.frame();
  EXPECT_FALSE(rig.app->cw_tap.gate->load());
  EXPECT_FALSE(rig.app->cw_reader.reader);
}

}  // namespace
}  // namespace tamrix::gui
