// MIDI decoding from byte fixtures. There is no ALSA sequencer on the build machines, so the
// sequencer port code (client, port, connection, reader thread) is not exercised here.
#include <gtest/gtest.h>

#include <vector>

#include "paddle/shared_paddle.hpp"
#include "tamrix/keyer/midi.hpp"

using namespace tamrix::keyer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(MidiParse, MessagesFromBytes) {
  struct Case {
    Bytes bytes;
    std::optional<MidiMessage> expected;
  };
  const Case cases[] = {
      {{0x90, 60, 100}, MidiMessage{MidiMessageKind::NoteOn, true, 1, 60, 100}},
      {{0x90, 60, 0}, MidiMessage{MidiMessageKind::NoteOn, false, 1, 60, 0}},  // velocity 0: release
      {{0x83, 61, 64}, MidiMessage{MidiMessageKind::NoteOn, false, 4, 61, 64}},
      {{0xB0, 64, 127}, MidiMessage{MidiMessageKind::ControlChange, true, 1, 64, 127}},
      {{0xBF, 64, 0}, MidiMessage{MidiMessageKind::ControlChange, false, 16, 64, 0}},
      {{0x9A}, MidiMessage{MidiMessageKind::NoteOn, true, 11, 0, 0}},  // a lone status byte
      {{0x80}, MidiMessage{MidiMessageKind::NoteOn, false, 1, 0, 0}},
      {{0xB0}, std::nullopt},
      {{0x90, 60}, std::nullopt},
      {{0xC0, 5, 0}, std::nullopt},  // program change
      {{0xE0, 0, 64}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.bytes));
    EXPECT_EQ(parse_midi_message(tc.bytes), tc.expected);
  }
}

namespace {
struct DecoderFixture {
  Instant t0 = PaddleClock::now();
  std::shared_ptr<detail::SharedPaddle> paddle = std::make_shared<detail::SharedPaddle>(t0);
  std::pair<tamrix::runtime::Sender<MidiMessage>, tamrix::runtime::Receiver<MidiMessage>> queue =
      tamrix::runtime::Channel<MidiMessage>::unbounded();
  detail::MidiPaddleDecoder decoder;
  DecoderFixture(std::optional<MidiBinding> dit, std::optional<MidiBinding> dah)
      : decoder(dit, dah, paddle, queue.first) {}
  void feed(Bytes b, std::uint64_t ts = 0, Duration at = 0ms) { decoder.on_message(b, ts, t0 + at); }
};
}  // namespace

TEST(MidiPaddle, ControlChangeBindingOnItsChannelOnly) {
  DecoderFixture f(MidiBinding{1, MidiMessageKind::ControlChange, 64}, std::nullopt);
  f.feed({0xB0, 64, 127});
  EXPECT_TRUE(f.paddle->snapshot().state.dit);
  f.feed({0xB1, 64, 127});  // channel 2: passed on, changes nothing
  f.feed({0xB0, 64, 0});
  const auto snap = f.paddle->snapshot();
  EXPECT_FALSE(snap.state.dit);
  EXPECT_EQ(snap.counter, 2u);
  std::vector<MidiMessage> passed;
  while (auto m = f.queue.second.try_recv()) passed.push_back(*m);
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_EQ(passed[1].channel, 2);
  f.feed({0xC0, 1, 0});  // not parsed: not passed on
  EXPECT_FALSE(f.queue.second.try_recv().ok());
}

TEST(MidiPaddle, NoteBindingsAndVelocityZero) {
  DecoderFixture f(MidiBinding{1, MidiMessageKind::NoteOn, 60}, MidiBinding{1, MidiMessageKind::NoteOn, 62});
  f.feed({0x90, 62, 90});
  EXPECT_TRUE(f.paddle->snapshot().state.dah);
  f.feed({0x90, 60, 90});
  EXPECT_TRUE(f.paddle->snapshot().state.dit);
  f.feed({0x90, 62, 0});  // Note On, velocity 0: release
  EXPECT_FALSE(f.paddle->snapshot().state.dah);
  f.feed({0x80, 60, 0});
  EXPECT_FALSE(f.paddle->snapshot().state.dit);
  f.feed({0x80, 60, 0});  // no change: not counted
  EXPECT_EQ(f.paddle->snapshot().counter, 4u);
  f.feed({0xB0, 60, 127});  // a controller with the note's number is not the note
  EXPECT_FALSE(f.paddle->snapshot().state.dit);
}

TEST(MidiPaddle, ChangeTimesFollowTheTimestampsNotTheWakeUps) {
  DecoderFixture f(MidiBinding{1, MidiMessageKind::NoteOn, 60}, std::nullopt);
  f.feed({0x90, 60, 100}, 10'000, 15ms);  // base t0 + 5 ms
  EXPECT_EQ(f.paddle->snapshot().state.changed_at, f.t0 + 15ms);
  f.feed({0x90, 60, 0}, 20'000, 22ms);  // an earlier base: t0 + 2 ms
  EXPECT_EQ(f.paddle->snapshot().state.changed_at, f.t0 + 22ms);
  f.feed({0x90, 60, 100}, 30'000, 40ms);  // delivered 8 ms late: placed at base + 30 ms
  EXPECT_EQ(f.paddle->snapshot().state.changed_at, f.t0 + 32ms);
  f.feed({0x90, 60, 0}, 0, 50ms);  // no timestamp: the arrival
  EXPECT_EQ(f.paddle->snapshot().state.changed_at, f.t0 + 50ms);
}

TEST(MidiPaddle, OpeningWithoutASequencerFails) {
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has a MIDI sequencer";
  auto r = MidiPaddleInput::open("Paddle", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("MIDI init failed: ", 0), 0u);
}
