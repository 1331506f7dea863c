// The machines these tests run on have no sound card; ALSA's "null" PCM stands in for one. It is
// unclocked, takes every playback period at once and leaves capture buffers untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tamrix/audio/device.hpp"
#include "tamrix/audio/engine.hpp"

namespace tamrix::audio {
namespace {

bool has_null_pcm() {
  auto all = alsa_host()->devices();
  if (!all) return false;
  for (auto& d : *all)
    if (d->name() == "null") return true;
  return false;
}

TEST(AlsaSmoke, NullPcmPlaysAndCaptures) {
  if (!has_null_pcm()) GTEST_SKIP() << "ALSA has no null PCM here";
  auto outputs = list_output_devices();
  auto it = std::find_if(outputs.begin(), outputs.end(), [](auto& d) { return d.name == "null"; });
  ASSERT_NE(it, outputs.end());
  EXPECT_GE(it->max_channels, 2);
  EXPECT_NE(std::find(it->sample_rates.begin(), it->sample_rates.end(), 48000u), it->sample_rates.end());

  AudioEngine engine;
  ASSERT_TRUE(engine.set_output_device("null").ok());
  ASSERT_TRUE(engine.set_input_device("null").ok());
  auto tone = Sidetone::create(600.0, 0.5f);
  auto writer = engine.start_output(48000, 2, tone, false);
  ASSERT_TRUE(writer.ok()) << writer.error();
  auto reader = engine.start_input(48000, 1);
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::vector<float> block(20000, 0.25f);
  writer->push(std::span<const float>(block));
  tone->push_key(0, true);
  // The worker drains the ring and fills the capture ring with the untouched (zero) buffers; the
  // key edge is taken by the period after the one that may be running now.
  for (int i = 0; i < 200 && (writer->size() > 0 || reader->size() == 0 || !tone->key_down.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(writer->size(), 0u);
  ASSERT_GT(reader->size(), 0u);
  std::vector<float> got(64, 1.0f);
  reader->pop(std::span<float>(got));
  EXPECT_EQ(std::count(got.begin(), got.end(), 0.0f), 64);
  EXPECT_TRUE(tone->key_down.load());
  engine.stop_output();
  engine.stop_input();
}

}  // namespace
}  // namespace tamrix::audio
