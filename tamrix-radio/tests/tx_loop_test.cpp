// The transmit loop and the microphone capture: record from the microphone, load a clip, play
// it as a preview or on the air with the repeat gap, and the bounds on what may be requested.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "command_fixture.hpp"
#include "fake_mics.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using test::CommandFixture;
using types::Mode;
namespace cmd = types::cmd;
using Strings = std::vector<std::string>;

// A microphone the test fills: each received item finds what the test queued.
class TestMic final : public audio::MicSource {
 public:
  // Appends n copies of v under the lock, so a test can queue a constant level in one call.
  // Samples leave through read in the order they came.
  void push(std::size_t n, float v) {
    std::lock_guard l(m_);
    samples_.insert(samples_.end(), n, v);
  }
  std::size_t available() override {
    std::lock_guard l(m_);
    return samples_.size();
  }
  // Hands over what is queued, oldest first and at most as many as out holds, and returns that
  // number. With 100 queued and room for 480 it writes 100, returns 100 and leaves the other 380
  // places of out as they were.
  std::size_t read(std::span<float> out) override {
    std::lock_guard l(m_);
    const std::size_t n = std::min(out.size(), samples_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = samples_.front();
      samples_.pop_front();
    }
    return n;
  }

 private:
  std::mutex m_;
  std::deque<float> samples_;
};

// A fixture whose loop has a microphone attached, as a headless source would be.
struct MicFixture : CommandFixture {
  MicFixture() {
    auto slot = std::make_shared<audio::MicSourceSlot>();
    auto m = std::make_unique<TestMic>();
    // The raw pointer is taken before the move empties m. It stays usable only while the slot
    // keeps this source: tests push through it while the loop reads through the slot.
    mic = m.get();
    slot->replace(std::move(m));
    // The source goes straight into the loop without being opened by a request, so a recording in
    // this fixture finds a microphone already there and must leave it open.
    loop->active_mic_source = slot;
  }
  // Microphone and received IQ in step: n samples of each at 48 kHz.
  void speak(std::size_t n, float v = 0.25f, std::size_t item = 480) {
    // Works in items of at most item samples with a shorter last one: n of 1,000 gives 480, 480
    // and 40.
    for (std::size_t done = 0; done < n; done += item) {
      const std::size_t k = std::min(item, n - done);
      // The microphone is filled before the received item goes in, because handling that item is
      // what makes the loop look for samples.
      mic->push(k, v);
      feed(k, k);
    }
  }
  // Everything the playback put into mic_acc, as whole blocks.
  std::vector<double> drain_mic_acc() {
    std::vector<double> out;
    std::vector<Iq> block(loop->block_size);
    // Only whole blocks come out, so a remainder shorter than block_size waits in mic_acc and
    // heads the next drain.
    while (loop->mic_acc->pop_block(block))
      for (const Iq& s : block) out.push_back(s.real());
    return out;
  }
  TestMic* mic = nullptr;
};

std::size_t count(const Strings& v, const std::string& what) { return std::count(v.begin(), v.end(), what); }

TEST(TxLoop, RecordingReportsProgressAutoStopsAndQueuesOneClip) {
  MicFixture f;
  f.run(cmd::TxLoopRecordStart{2.0f});
  EXPECT_EQ(f.events(), (Strings{"TxLoopStatus(0,2,true,false)"}));
  // Two seconds at 48 kHz are 96,000 samples. The 4,800 beyond them show that the recording ends
  // by itself and takes nothing past its limit.
  f.speak(96'000 + 4'800);
  const auto events = f.raw_events();
  std::uint64_t last = 0, reports = 0;
  bool stopped = false;
  std::size_t clips = 0;
  for (const auto& e : events) {
    if (auto* s = e.get_if<ev::TxLoopStatus>()) {
      // The status carries its length in seconds, so it is rounded back to whole samples before
      // comparing: 2.0 s gives exactly 96,000.
      const auto length = static_cast<std::uint64_t>(std::lround(s->length_s * 48'000.0));
      // The subtraction is unsigned, so a length below the previous one would wrap to a huge value
      // and fail here too. The extra 480 is one item of speak as slack.
      EXPECT_LE(length - last, 4'800u + 480u) << "a report at least every 4800 samples";
      last = length;
      ++reports;
      if (!s->recording) stopped = true;
      EXPECT_EQ(s->capacity_s, 2.0f);
    }
    if (auto* r = e.get_if<ev::TxLoopRecorded>()) {
      ++clips;
      EXPECT_EQ(r->samples.size(), 96'000u);
      EXPECT_EQ(r->samples.front(), 0.25f);
    }
  }
  EXPECT_EQ(last, 96'000u);
  // 96,000 samples with a report at least every 4,800 make 20 reports.
  EXPECT_GE(reports, 20u);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(clips, 1u);
  EXPECT_FALSE(f.loop->tx_loop_recording);
  EXPECT_TRUE(f.loop->active_mic_source) << "a microphone it did not open stays open";
}

TEST(TxLoop, RecordLengthsAreHeldBetweenHalfASecondAndAMinute) {
  // A tenth of a second is raised to half a second, 24,000 samples at 48 kHz; two minutes are cut
  // to one, 60 x 48,000 = 2,880,000.
  for (const auto& [asked, limit] : {std::pair{0.1f, 24'000u}, std::pair{120.0f, 2'880'000u}}) {
    MicFixture f;
    f.run(cmd::TxLoopRecordStart{asked});
    ASSERT_TRUE(f.loop->tx_loop);
    EXPECT_EQ(f.loop->tx_loop->max_samples, limit);
  }
}

TEST(TxLoop, LoadThenPreviewRepeatsWithTheGap) {
  MicFixture f;
  // One second at 44.1 kHz stays one second, so the 44,100 samples become 48,000 in the buffer.
  // The positions and lengths checked below count at 48 kHz.
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(44'100, 0.5f), 44'100});
  ASSERT_TRUE(f.loop->tx_loop);
  EXPECT_EQ(f.loop->tx_loop->samples.size(), 48'000u);
  EXPECT_EQ(f.events(), (Strings{"TxLoopStatus(1,1,false,false)"}));

  // The first flag asks for transmission and the second for repeating, so this is a preview that
  // repeats.
  f.run(cmd::TxLoopPlayStart{false, true});
  EXPECT_TRUE(f.link().empty()) << "a preview keys nothing";
  EXPECT_EQ(f.events(), (Strings{"TxLoopStatus(1,1,false,true)"}));
  EXPECT_TRUE(f.loop->tx_loop_playing);

  // Play into mic_acc directly, so the samples can be read back before the pipeline.
  std::vector<double> played;
  // 200 calls of 1,024 samples can give 204,800, well past the 73,000 needed for the clip, the gap
  // and the start of the second round. Draining after each call keeps the order in which the
  // samples were played.
  for (int i = 0; i < 200; ++i) {
    run_detail::play_tx_loop_block(*f.loop, 1'024, 48'000);
    const auto got = f.drain_mic_acc();
    played.insert(played.end(), got.begin(), got.end());
  }
  ASSERT_GE(played.size(), 48'000u + 24'000u + 1'000u);
  for (std::size_t i = 0; i < 48'000; ++i) ASSERT_EQ(played[i], 0.5) << i;
  // The gap is half a second of zeros, 24,000 samples after the 48,000 of the clip, which puts the
  // first sample of the second round at index 72,000.
  for (std::size_t i = 48'000; i < 72'000; ++i) ASSERT_EQ(played[i], 0.0) << i;
  EXPECT_EQ(played[72'000], 0.5) << "then it starts over";
  EXPECT_TRUE(f.loop->tx_loop_playing);
  f.run(cmd::TxLoopPlayStart{false, true});
  EXPECT_EQ(f.loop->tx_loop->position, 0u) << "a start while playing plays from the beginning";

  // Through the loop the preview is heard as monitor audio and reaches no transmitter.
  (void)f.take_played();
  // The playback gathered earlier has just been thrown away, so what is counted after this feed
  // comes from the restarted preview.
  f.feed(4'096);
  EXPECT_GT(f.take_played(), 0u);
  EXPECT_EQ(f.tx_ring->size(), 0u);

  f.run(cmd::TxLoopPlayStop{});
  EXPECT_TRUE(f.link().empty());
  EXPECT_FALSE(f.loop->tx_loop_playing);
}

TEST(TxLoop, TransmittedOneShotKeysThenRampsDown) {
  MicFixture f;
  // 4,800 samples at 48 kHz last 0.1 s, the length and capacity in the status texts below.
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(4'800, 0.5f), 48'000});
  (void)f.events();
  f.run(cmd::TxLoopPlayStart{true, false});
  EXPECT_EQ(f.link(), (Strings{"CwMode(false)", "Ptt(true)"}));
  EXPECT_TRUE(f.loop->transmitting);
  EXPECT_EQ(f.events(), (Strings{"Ptt(true)", "TxLoopStatus(0.1,0.1,false,true)"}));
  // The clip's own length and 126 samples more, so the loop still runs after the last clip sample
  // has gone and can notice the end.
  f.feed(4'800 + 126);
  EXPECT_FALSE(f.loop->tx_loop_playing);
  EXPECT_TRUE(f.loop->ramp_down_pending) << "the end hands over to the transmitter's ramp-down";
  EXPECT_TRUE(f.loop->transmitting);
  EXPECT_GT(f.tx_ring->size(), 0u) << "the clip went on the air";
  EXPECT_EQ(count(f.events(), "TxLoopStatus(0.1,0.1,false,false)"), 1u);
  // The voice trail then takes PTT off.
  f.feed(2'048);
  EXPECT_FALSE(f.loop->ramp_down_pending);
  EXPECT_FALSE(f.loop->transmitting);
  // The release is queued once in the outbox. A second entry would mean that both the end of
  // playback and the trail had taken PTT off.
  ASSERT_EQ(f.loop->seq.outbox.count, 1u);
  EXPECT_EQ(test::describe(f.loop->seq.outbox.items[0]), "Ptt(false)");
}

TEST(TxLoop, PttOffDuringTheTrailOfATransmittedPlaybackEndsItOnce) {
  MicFixture f;
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(4'800, 0.5f), 48'000});
  f.run(cmd::TxLoopPlayStart{true, false});
  f.feed(4'800 + 126);
  ASSERT_TRUE(f.loop->ramp_down_pending);
  (void)f.link();
  (void)f.events();
  // The operator lets go while the ramp-down is still pending. The release must go out at once and
  // clear the pending ramp, or the trail would send a second one.
  f.run(cmd::SetPtt{false});
  EXPECT_EQ(f.link(), (Strings{"Ptt(false)"}));
  EXPECT_FALSE(f.loop->transmitting);
  EXPECT_FALSE(f.loop->ramp_down_pending);
  // Neither the trail nor its timeout has anything left to end.
  f.feed(2'048);
  // The loop's clock is moved a second ahead, so a timeout still armed from the ramp-down would be
  // overdue when the next item is handled.
  f.loop->seq.now = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(1); };
  f.feed(63);
  EXPECT_EQ(f.loop->seq.outbox.count, 0u);
  // Events were drained before the PTT off request, so this count covers the request itself and
  // everything fed after it.
  EXPECT_EQ(count(f.events(), "Ptt(false)"), 1u);
}

TEST(TxLoop, PlayRequestsThatCannotBeHonouredAreRefused) {
  MicFixture f;
  log::CaptureSink cap("tamrix_radio::radio=warn");
  f.run(cmd::TxLoopPlayStart{false, false});
  EXPECT_TRUE(cap.contains("[TX-loop] play requested but no buffer recorded"));
  // An empty clip is accepted and makes a buffer whose capacity is held at one sample instead of
  // zero. Playing it is refused with a different message than having no buffer.
  f.run(cmd::LoadTxLoopBuffer{{}, 48'000});
  ASSERT_TRUE(f.loop->tx_loop);
  EXPECT_EQ(f.loop->tx_loop->max_samples, 1u);
  f.run(cmd::TxLoopPlayStart{false, false});
  EXPECT_TRUE(cap.contains("[TX-loop] play requested but buffer is empty"));

  // A playable clip is loaded first, so the next two refusals can only come from the transmitter
  // being keyed.
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(100, 0.1f), 48'000});
  f.run(cmd::SetPtt{true});
  (void)f.link();
  f.run(cmd::TxLoopPlayStart{true, false});
  EXPECT_TRUE(cap.contains("[TX-loop] transmit play requested while already keyed — ignored"));
  f.run(cmd::TxLoopPlayStart{false, false});
  EXPECT_TRUE(cap.contains("[TX-loop] monitor preview requested while keyed — ignored"));
  EXPECT_TRUE(f.link().empty());
  EXPECT_FALSE(f.loop->tx_loop_playing);

  // A fresh fixture, because f is keyed and would be refused for that reason before its mode
  // mattered.
  MicFixture g;
  g.run(cmd::SetTxMode{Mode::CWU});
  g.run(cmd::LoadTxLoopBuffer{std::vector<float>(100, 0.1f), 48'000});
  g.run(cmd::TxLoopPlayStart{true, false});
  EXPECT_TRUE(cap.contains("[TX-loop] transmit play requested in CW mode — ignored"));
}

TEST(TxLoop, OversizedRequestsAreBounded) {
  MicFixture f;
  // Zero milliseconds are raised to one, 48 samples at 48 kHz. Each later request replaces the
  // capture still waiting, so one fixture serves all three.
  f.run(cmd::CaptureMicInput{0});
  ASSERT_TRUE(f.loop->capture);
  EXPECT_EQ(f.loop->capture->target_samples, 48u);
  f.run(cmd::CaptureMicInput{5'000});
  EXPECT_EQ(f.loop->capture->target_samples, 240'000u);
  // The largest request times 48 does not fit in 32 bits; the target must be the 60 s limit,
  // 60,000 x 48 = 2,880,000, and not a wrapped product.
  f.run(cmd::CaptureMicInput{std::numeric_limits<std::uint32_t>::max()});
  EXPECT_EQ(f.loop->capture->target_samples, 2'880'000u) << "at most 60 s";

  log::CaptureSink cap("tamrix_radio::radio=warn");
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(48'000, 0.5f), 48'000});
  (void)f.events();
  // Only a quarter of a second long, so its length cannot be the reason for refusal: the rate of
  // 4,000 is.
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(1'000, 0.5f), 4'000});
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(61 * 48'000, 0.5f), 48'000});
  // 2,976,000 samples at 8,000 Hz last 372 s and would grow sixfold to 17,856,000 when resampled.
  f.run(cmd::LoadTxLoopBuffer{std::vector<float>(31 * 96'000, 0.5f), 8'000});  // 6 min at 48 kHz
  EXPECT_EQ(cap.count("[TX-loop] load refused"), 3u);
  EXPECT_EQ(f.events(), (Strings{"TxLoopStatus(1,1,false,false)", "TxLoopStatus(1,1,false,false)",
                                 "TxLoopStatus(1,1,false,false)"}))
      << "each refusal reports the buffer it kept";
  EXPECT_EQ(f.loop->tx_loop->samples.size(), 48'000u);
}

TEST(TxLoop, CaptureHandsOverItsClipWithoutKeying) {
  MicFixture f;
  f.run(cmd::CaptureMicInput{100});
  // 100 ms are 4,800 samples; the 960 more show that the clip is cut at its target.
  f.speak(4'800 + 960);
  const Strings events = f.events();
  EXPECT_EQ(count(events, "MicCaptured(4800)"), 1u);
  EXPECT_FALSE(f.loop->capture);
  EXPECT_TRUE(f.link().empty());

  // Headless without a source: an empty clip at once.
  CommandFixture h;
  auto [sink_tx, sink_rx] = runtime::Channel<SampleBlock>::bounded(4);
  // The headless sink is what tells the loop that no microphone can be opened, so the capture
  // answers at once, without an item being fed.
  h.loop->headless_sink = std::move(sink_tx);
  h.run(cmd::CaptureMicInput{100});
  EXPECT_EQ(h.events(), (Strings{"MicCaptured(0)"}));
  log::CaptureSink cap("tamrix_radio::radio=warn");
  h.run(cmd::TxLoopRecordStart{5.0f});
  EXPECT_TRUE(cap.contains("[TX-loop] record requested but no mic source available (headless)"));
  // The refusal is said, and its empty clip ends the window's capture.
  std::vector<RadioEvent> refused = h.raw_events();
  h.feed(63);
  // Feeding an item also brings meter and load events, which are left out so that the order of the
  // refusal's own events can be compared.
  for (RadioEvent& e : h.raw_events())
    if (!e.is<ev::RxMeter>() && !e.is<ev::DspLoad>()) refused.push_back(std::move(e));
  Strings names;
  for (const RadioEvent& e : refused) names.push_back(test::describe(e));
  EXPECT_EQ(names, (Strings{"TxLoopStatus(0,5,false,false)", "StatusText", "TxLoopRecorded(0)"}));
  EXPECT_EQ(refused[1].get_if<ev::StatusText>()->text, "Voice message not recorded: no microphone source");
}

TEST(TxLoop, AMicrophoneOpenedForTheLoopIsReleasedByIt) {
  CommandFixture f;
  test::FakeMics mics;
  f.loop->options.start_mic = mics.starter();

  mics.failure = "no capture device";
  log::CaptureSink cap("tamrix_radio::radio=warn");
  f.run(cmd::CaptureMicInput{10});
  EXPECT_TRUE(cap.contains("[TX-tune] mic open failed: no capture device"));
  EXPECT_EQ(f.events(), (Strings{"MicCaptured(0)"}));
  f.run(cmd::TxLoopRecordStart{1.0f});
  EXPECT_TRUE(cap.contains("[TX-loop] mic open failed: no capture device"));
  f.feed(63);
  std::vector<RadioEvent> refused;
  for (RadioEvent& e : f.raw_events())
    if (!e.is<ev::RxMeter>() && !e.is<ev::DspLoad>()) refused.push_back(std::move(e));
  // Unlike the headless refusal, a failed open gives no status event: just the text and then the
  // empty clip.
  ASSERT_EQ(refused.size(), 2u);
  ASSERT_TRUE(refused[0].is<ev::StatusText>());
  EXPECT_EQ(refused[0].get_if<ev::StatusText>()->text, "Voice message not recorded: microphone failed: no capture device");
  ASSERT_TRUE(refused[1].is<ev::TxLoopRecorded>());
  EXPECT_TRUE(refused[1].get_if<ev::TxLoopRecorded>()->samples.empty());
  EXPECT_FALSE(f.loop->tx_loop_recording);

  mics.failure.clear();
  f.run(cmd::TxLoopRecordStart{1.0f});
  // The failed attempts left no entry in stops, so this first successful open has index 0.
  ASSERT_EQ(mics.stops.size(), 1u);
  ASSERT_TRUE(f.loop->active_mic_source);
  EXPECT_TRUE(f.loop->tx_loop->owned_mic);
  std::vector<float> voice(4'800, 0.3f);
  (void)mics.writer->push(voice);
  f.feed(4'800);
  f.run(cmd::TxLoopRecordStop{});
  EXPECT_TRUE(mics.stopped(0)) << "the recording opened it, so it closes it";
  EXPECT_FALSE(f.loop->active_mic_source);
  f.feed(63);  // the clip leaves on the next block
  std::size_t clips = 0;
  for (const auto& e : f.raw_events())
    if (auto* r = e.get_if<ev::TxLoopRecorded>()) {
      ++clips;
      EXPECT_EQ(r->samples.size(), 4'800u);
    }
  EXPECT_EQ(clips, 1u);

  // A capture that opened the microphone while a recording uses it leaves it to the recording.
  f.run(cmd::CaptureMicInput{10});
  // The 10 ms capture opens a second microphone, index 1. The recording started next finds it
  // active, so it does not count as its owner.
  ASSERT_EQ(mics.stops.size(), 2u);
  f.run(cmd::TxLoopRecordStart{1.0f});
  EXPECT_FALSE(f.loop->tx_loop->owned_mic);
  (void)mics.writer->push(std::vector<float>(960, 0.2f));
  // 960 samples complete the capture's 480 but not the recording's 48,000, so the capture ends
  // while the recording still needs the source.
  f.feed(960);
  EXPECT_FALSE(f.loop->capture);
  EXPECT_FALSE(mics.stopped(1));
  EXPECT_TRUE(f.loop->active_mic_source);
}

}  // namespace
}  // namespace tamrix::radio
