/*
 * Checks how an opened radio is turned into the handle a session uses, and what an opener reports
 * when nothing is configured. The helper builds a radio in one of two shapes, and the tests look
 * at which parts of the handle are filled in.
 */
#include "tamrix/gui/configured_opener.hpp"

#include <gtest/gtest.h>

namespace tamrix::gui {
namespace {

// With audio, the radio has an audio queue, a microphone and one tap, but no safety lane; without
// audio it has just the safety lane. The opposite channel ends die on return, which is enough here
// because no data is sent.
open::OpenedRadio opened(bool with_audio) {
  auto cmd = runtime::Channel<types::RadioCommand>::bounded(4);
  auto ev = runtime::Channel<radio::RadioEvent>::bounded(4);
  auto s1 = runtime::Channel<SpectrumFrame>::bounded(4);
  auto s2 = runtime::Channel<SpectrumFrame>::bounded(4);
  auto s3 = runtime::Channel<SpectrumFrame>::bounded(4);
  open::OpenedRadio r{.name = "Shack", .command_tx = cmd.first, .event_rx = std::move(ev.second),
                         .buffer_pool = audio::SampleBufferPool::create(), .spectrum_rx = std::move(s1.second),
                         .monitor_rx = std::move(s2.second), .tx_spectrum_rx = std::move(s3.second)};
  if (with_audio) {
    auto audio = runtime::Channel<AudioBlock>::bounded(4);
    r.audio_rx = std::move(audio.second);
    r.mic_producer = audio::HeadlessMicSource::create().first;
    auto tap = runtime::Channel<AudioBlock>::bounded(4);
    r.audio_taps.push_back(devices::AudioTap{tap.first, std::make_shared<std::atomic<bool>>(true), true});
  } else {
    r.safety = std::make_shared<radio::SafetyLane>();
  }
  return r;
}

TEST(ConfiguredOpener, AnOpenedRadioBecomesTheSessionsHandle) {
  LocalRadioHandle with = local_radio_handle(opened(true));
  EXPECT_EQ(with.text, "Shack");
  ASSERT_TRUE(with.local_audio.has_value());
  EXPECT_EQ(with.local_audio->taps.size(), 1u);
  EXPECT_TRUE(with.local_audio->mic.has_value());
  EXPECT_EQ(with.radio_tx.safety, nullptr);

  // A radio that plays its own audio hands none to the session, but its safety lane.
  LocalRadioHandle without = local_radio_handle(opened(false));
  EXPECT_FALSE(without.local_audio.has_value());
  EXPECT_NE(without.radio_tx.safety, nullptr);
}

TEST(ConfiguredOpener, AFailedOpenIsTheErrorsText) {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  devices::DeviceRegistry empty;
  open::OpenContext context;
  context.registry = &empty;
  auto opener = configured_radio_opener(context);
  auto h = rt.handle().spawn(opener->open(LocalRadioKind::Rtl, 0, {}));
  // The result has two layers: the outer one says whether the task ran to its end, the inner one
  // carries the opener's own success or error text.
  auto r = h.join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "no RTL-SDR configured at index 0");
}

}  // namespace
}  // namespace tamrix::gui
