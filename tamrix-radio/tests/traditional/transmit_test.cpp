// The traditional radio's transmit commands: PTT, TUNE and TX-loop playback exclude each other;
// the loop's recording bounds and the order in which playback refuses to start.
#include <gtest/gtest.h>

#include "run_harness.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::radio {
namespace {

using testing::FakeTransceiver;
using testing::kJoin;
using types::Mode;
namespace cmd = types::cmd;
using Calls = std::vector<std::string>;
using Names = std::vector<std::string>;

// A microphone holding `n` samples.
struct CountingMic final : audio::MicSource {
  // Tests set this to a number of stale samples; zero afterwards means that the command under test
  // has drained them.
  std::size_t left = 0;
  std::size_t available() override { return left; }
  std::size_t read(std::span<float> out) override {
    // Hands out no more than is left, so a caller that keeps reading eventually gets 0.
    const std::size_t n = std::min(left, out.size());
    std::fill_n(out.begin(), n, 0.1f);
    left -= n;
    return n;
  }
};

// Drives one radio command at a time. `handle()` returns the CAT calls of that command, and
// `drain()` or `names()` returns the events gathered since they were last taken.
struct Bench {
  Bench() : rt(testing::make_runtime()), fake(std::make_shared<FakeTransceiver>()),
            radio(TraditionalRadio::create({}, fake)) {
    // Moves the event receiver out of the radio, so the bench is the sole reader, and empties the
    // optional that held it.
    events = std::move(*radio.events_rx);
    radio.events_rx.reset();
    mic = std::make_shared<CountingMic>();
    radio.set_mic_source(mic);
  }
  ~Bench() {
    // Several tests end with the radio keyed; marking the owner released keeps the destructor from
    // starting an unkeying of its own.
    if (radio.transmit_owner) radio.transmit_owner->set_released(true);
  }
  // Clears the fake first, so the returned list belongs to this command alone. The coroutine works
  // on the bench's own radio, and the join ends that use before the test touches its fields.
  Calls handle(types::RadioCommand c) {
    fake->clear_calls();
    auto h = rt.handle().spawn(radio.handle_command(std::move(c)));
    EXPECT_TRUE(h.join_for(kJoin).ok());
    return fake->calls();
  }
  // Empties the queue without waiting. That is enough after `handle()`, since a finished command
  // has already emitted its events.
  std::vector<RadioEvent> drain() {
    std::vector<RadioEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  Names names() {
    Names out;
    for (const RadioEvent& e : drain()) out.push_back(testing::event_name(e));
    return out;
  }
  // Puts a clip at the loop's own rate in place, so the length is kept: 4800 samples are 0.1 s.
  // Draining drops the status event and lets a test start with an empty queue.
  void load(std::size_t samples) {
    handle(cmd::LoadTxLoopBuffer{std::vector<float>(samples, 0.25f), 48000});
    drain();
  }
  // Declared first and therefore destroyed last, after the radio and the fake that its tasks
  // worked on.
  runtime::Runtime rt;
  std::shared_ptr<FakeTransceiver> fake;
  TraditionalRadio radio;
  runtime::Receiver<RadioEvent> events;
  std::shared_ptr<CountingMic> mic;
};

TEST(TraditionalTransmit, PttEndsPlaybackAndTuneBeforeKeying) {
  Bench b;
  b.load(4800);
  b.handle(cmd::TxLoopPlayStart{false, true});  // a preview
  ASSERT_TRUE(b.radio.tx_loop_playing);
  b.drain();
  // A preview does not key, so stopping it needs no CAT call and the one key command remains. The
  // event that playback has ended comes before the one for PTT.
  EXPECT_EQ(b.handle(cmd::SetPtt{true}), (Calls{"set_ptt(true)"}));
  auto events = b.drain();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].is<ev::TxLoopStatus>());
  EXPECT_FALSE(events[0].get_if<ev::TxLoopStatus>()->playing);
  EXPECT_TRUE(events[1].get_if<ev::Ptt>()->on);
  EXPECT_FALSE(b.radio.tx_loop_playing);

  b.handle(cmd::SetPtt{false});
  // TUNE keys the transmitter itself. The single call below shows that changing from TUNE to PTT
  // sends no unkey in between.
  b.handle(cmd::SetTune{true});
  b.drain();
  EXPECT_EQ(b.handle(cmd::SetPtt{true}), (Calls{"set_ptt(true)"}));
  EXPECT_EQ(b.names(), (Names{"Tune", "Ptt"}));
  EXPECT_FALSE(b.radio.tx.tune_enabled);
}

TEST(TraditionalTransmit, TuneIsIdempotentAndStartsClean) {
  Bench b;
  EXPECT_TRUE(b.handle(cmd::SetTune{false}).empty()) << "off while off";
  EXPECT_TRUE(b.drain().empty());
  b.load(4800);
  b.handle(cmd::TxLoopPlayStart{false, false});
  b.drain();
  // Leaves old microphone samples and a non-zero tone phase behind, so that the reset done by TUNE
  // can be seen.
  b.mic->left = 5000;
  b.radio.tune_phase = 2.0f;
  EXPECT_EQ(b.handle(cmd::SetTune{true}), (Calls{"set_ptt(true)"}));
  // The preview ends first, then the transmitter is keyed, and TUNE is reported last.
  EXPECT_EQ(b.names(), (Names{"TxLoopStatus", "Ptt", "Tune"}));
  EXPECT_EQ(b.mic->left, 0u) << "the microphone is drained";
  EXPECT_EQ(b.radio.tune_phase, 0.0f);
  EXPECT_TRUE(b.radio.tx.ptt);
  EXPECT_FALSE(b.radio.tx_loop_playing);
  EXPECT_TRUE(b.handle(cmd::SetTune{true}).empty()) << "on while on keys once";
  EXPECT_EQ(b.handle(cmd::SetTune{false}), (Calls{"set_ptt(false)"}));
  EXPECT_EQ(b.names(), (Names{"Ptt", "Tune"}));
  EXPECT_FALSE(b.radio.tx.ptt);
}

TEST(TraditionalTransmit, LoopRecordingBounds) {
  struct Row {
    float seconds;
    std::size_t capacity;
    // The requested length is held between 0.5 and 60 s and multiplied by 48,000: 0.1 s becomes
    // 0.5 s or 24,000 samples, 300 s becomes 60 s or 2,880,000, and 2 s passes unchanged as
    // 96,000.
    float reported;
  } rows[] = {{0.1f, 24'000, 0.5f}, {300.0f, 2'880'000, 60.0f}, {2.0f, 96'000, 2.0f}};
  for (const Row& row : rows) {
    Bench b;
    // Samples from before the start must not get into the clip, so they are read away.
    b.mic->left = 10;
    b.handle(cmd::TxLoopRecordStart{row.seconds});
    ASSERT_TRUE(b.radio.tx_loop);
    EXPECT_EQ(b.radio.tx_loop->capacity, row.capacity);
    EXPECT_EQ(b.mic->left, 0u);
    EXPECT_TRUE(b.radio.tx_loop_recording);
    auto events = b.drain();
    ASSERT_EQ(events.size(), 1u);
    const auto* s = events[0].get_if<ev::TxLoopStatus>();
    EXPECT_EQ(s->capacity_s, row.reported);
    EXPECT_TRUE(s->recording);
  }
  Bench b;
  // NaN compares false with both limits, so an ordinary clamp would let it through to the size
  // calculation.
  b.handle(cmd::TxLoopRecordStart{std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(b.radio.tx_loop->capacity, 24'000u) << "a NaN length records the shortest clip";
}

// Without a microphone source the recording cannot start: it ends at once with the reason and
// an empty clip, which ends the window's capture too.
TEST(TraditionalTransmit, LoopRecordingWithoutAMicrophoneEndsAtOnce) {
  Bench b;
  b.radio.set_mic_source(nullptr);
  b.handle(cmd::TxLoopRecordStart{10.0f});
  // The flag must be down again when the command returns, because no audio would arrive to end the
  // recording later.
  EXPECT_FALSE(b.radio.tx_loop_recording);
  auto events = b.drain();
  ASSERT_EQ(events.size(), 2u);
  const auto* why = events[0].get_if<ev::StatusText>();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->text, "Voice message not recorded: this radio has no microphone source");
  const auto* clip = events[1].get_if<ev::TxLoopRecorded>();
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->samples.empty());
}

TEST(TraditionalTransmit, LoopRecordStopOnlyWhileRecording) {
  Bench b;
  b.handle(cmd::TxLoopRecordStop{});
  EXPECT_TRUE(b.drain().empty());
  b.handle(cmd::TxLoopRecordStart{1.0f});
  // Fills the clip directly instead of going through the microphone: 12,000 / 48,000 = 0.25 s
  // recorded, while the capacity stays at the requested second.
  b.radio.tx_loop->samples.assign(12'000, 0.5f);
  b.drain();
  b.handle(cmd::TxLoopRecordStop{});
  auto events = b.drain();
  ASSERT_EQ(events.size(), 2u);
  const auto* s = events[0].get_if<ev::TxLoopStatus>();
  EXPECT_EQ(s->length_s, 0.25f);
  EXPECT_EQ(s->capacity_s, 1.0f);
  EXPECT_FALSE(s->recording);
  const auto* rec = events[1].get_if<ev::TxLoopRecorded>();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->samples.size(), 12'000u);
  EXPECT_EQ(rec->sample_rate, 48'000u);
}

TEST(TraditionalTransmit, LoadResamplesTo48k) {
  Bench b;
  // One second at 96 kHz has to remain one second, so half the samples are left. The capacity
  // shrinks to the clip itself.
  b.handle(cmd::LoadTxLoopBuffer{std::vector<float>(96'000, 0.1f), 96'000});
  ASSERT_TRUE(b.radio.tx_loop);
  EXPECT_EQ(b.radio.tx_loop->samples.size(), 48'000u);
  EXPECT_EQ(b.radio.tx_loop->capacity, 48'000u);
  auto events = b.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<ev::TxLoopStatus>()->length_s, 1.0f);
  EXPECT_EQ(events[0].get_if<ev::TxLoopStatus>()->capacity_s, 1.0f);
  b.handle(cmd::LoadTxLoopBuffer{{}, 48'000});
  EXPECT_EQ(b.radio.tx_loop->capacity, 1u) << "an empty clip still has a capacity";

  // A clip at a rate the converter refuses leaves the loaded one in place.
  b.load(4800);
  // The sink is created after the loads that succeed, so the warning it finds comes from the
  // refusal.
  log::CaptureSink cap("tamrix_radio=warn");
  b.handle(cmd::LoadTxLoopBuffer{std::vector<float>(1000, 0.1f), 1'000'000});
  EXPECT_EQ(b.radio.tx_loop->samples.size(), 4800u);
  // A refused clip changes nothing, so no status event is sent either.
  EXPECT_TRUE(b.drain().empty());
  EXPECT_TRUE(cap.contains("TraditionalRadio: TX loop clip refused: "));
}

TEST(TraditionalTransmit, PlayStartRefusesInItsOrder) {
  log::CaptureSink cap("tamrix_radio=warn");
  struct Row {
    const char* name;
    Mode mode;
    bool keyed;
    bool loaded;
    bool transmit;
    const char* warning;
  } rows[] = {
      // CW and keyed both hold: the CW refusal comes first.
      {"CW + transmit", Mode::CWU, true, true, true, "voice-keyer transmit ignored in CW mode"},
      {"keyed + transmit", Mode::USB, true, false, true, "TxLoopPlayStart(transmit) ignored — already keyed"},
      {"preview while keyed", Mode::CWU, true, false, false, "TxLoop preview ignored while keyed"},
      {"no buffer", Mode::USB, false, false, true, "TxLoopPlayStart with no recorded buffer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    if (row.loaded) b.load(100);
    // Set directly in the record, so that no command adds calls or events of its own.
    b.radio.tx.mode = row.mode;
    b.radio.tx.ptt = row.keyed;
    cap.clear();
    EXPECT_TRUE(b.handle(cmd::TxLoopPlayStart{row.transmit, false}).empty());
    EXPECT_TRUE(b.drain().empty());
    EXPECT_FALSE(b.radio.tx_loop_playing);
    EXPECT_TRUE(cap.contains(row.warning));
    // Exactly one entry: the checks stop at the first refusal.
    EXPECT_EQ(cap.entries().size(), 1u);
  }
}

TEST(TraditionalTransmit, TransmittedPlaybackKeysAndPlayStopUnkeysOnlyThen) {
  Bench b;
  b.load(4800);
  EXPECT_EQ(b.handle(cmd::TxLoopPlayStart{true, false}), (Calls{"set_ptt(true)"}));
  // Keying is reported before playback, and on stopping the unkeying again comes first.
  EXPECT_EQ(b.names(), (Names{"Ptt", "TxLoopStatus"}));
  EXPECT_TRUE(b.radio.tx_loop->one_shot);
  EXPECT_TRUE(b.radio.tx.ptt);
  EXPECT_EQ(b.handle(cmd::TxLoopPlayStop{}), (Calls{"set_ptt(false)"}));
  EXPECT_EQ(b.names(), (Names{"Ptt", "TxLoopStatus"}));
  EXPECT_FALSE(b.radio.tx.ptt);
  EXPECT_TRUE(b.handle(cmd::TxLoopPlayStop{}).empty()) << "only while playing";
  EXPECT_TRUE(b.drain().empty());

  // A preview from the same clip: stopping it reports the new status but must leave PTT alone,
  // since playback did not key.
  b.handle(cmd::TxLoopPlayStart{false, true});
  b.drain();
  EXPECT_TRUE(b.handle(cmd::TxLoopPlayStop{}).empty()) << "a preview never keyed";
  EXPECT_EQ(b.names(), (Names{"TxLoopStatus"}));
}

}  // namespace
}  // namespace tamrix::radio
