/*
 * Tests how audio moves between a sound card or network stream and the radio's sample rings. The
 * card tests bring the audio thread up through `start()`, which waits for its outcome, then feed
 * and pull samples on a `FakeHost` and look at its streams. The network tests join a ring to a
 * channel, spawn a pump coroutine and drive it with ticks or blocks from the test thread. Closing
 * one end, by dropping a link, sender or receiver, is what makes the other side finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <thread>

#include "fake_host.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::radio {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeHost;

// Upper bound for waits on other threads, not an expected duration: a wait returns as soon as its
// result is there, and a hang turns into a failure.
constexpr auto kJoin = 60s;

// Uses TAMRIX_CHECK because gtest's ASSERT macros need a function that returns void.
runtime::Runtime make_runtime() {
  auto rt = runtime::Runtime::create();
  TAMRIX_CHECK(rt.ok(), "runtime");
  return std::move(rt).value();
}

// Two results are nested here. The join result says whether the task finished and is checked on
// the spot; the inner one says whether the link came up and goes back to the test, which may
// expect an error.
Result<AudioLink, AudioLinkError> start(runtime::Runtime& rt, AudioStartRequest request) {
  auto h = rt.handle().spawn(spawn_audio_thread(std::move(request)));
  auto joined = h.join_for(kJoin);
  TAMRIX_CHECK(joined.ok(), "spawn_audio_thread did not finish");
  return std::move(joined).value();
}

// For state that changes on a thread the test cannot join. The condition is tried before the
// deadline, so one that already holds succeeds without sleeping.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + kJoin;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TraditionalAudio, WithoutAnySoundCardTheEngineErrorReachesBothHandoffs) {
  auto rt = make_runtime();
  // This machine has no ALSA device at all: the real engine cannot open anything.
  auto link = start(rt, AudioStartRequest{});
  ASSERT_FALSE(link.ok());
  EXPECT_FALSE(link.error().message().empty());
  // This text would mean the thread had gone without reporting, so the engine's own reason would
  // be lost.
  EXPECT_NE(link.error().message(), "audio thread dropped rx handoff");

  // The thread reports the same text on the transmit handoff too.
  auto [in_tx, in_rx] = runtime::oneshot<devices::TraditionalInputResult>();
  auto [out_tx, out_rx] = runtime::oneshot<devices::TraditionalOutputResult>();
  auto [stop_tx, stop_rx] = runtime::Channel<audio::EngineThreadStop>::unbounded();
  // Called directly, so it runs on the test thread and has returned before the receives below.
  devices::traditional_audio_thread_body(std::move(in_tx), std::move(out_tx), std::move(stop_rx), std::nullopt,
                                         std::nullopt, nullptr);
  auto in = in_rx.recv_for(kJoin);
  auto out = out_rx.recv_for(kJoin);
  // The outer `ok()` means that something was sent on the handoff; the inner one, checked next, is
  // the device result itself.
  ASSERT_TRUE(in.ok() && out.ok());
  ASSERT_FALSE(in->ok());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(in->error().message(), out->error().message());
  EXPECT_EQ(in->error().message(), link.error().message());
}

TEST(TraditionalAudio, AudioFlowsBothWaysAndDroppingTheLinkClosesTheStreams) {
  auto rt = make_runtime();
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("USB Audio CODEC");
  card->input_ranges = {audio::testing::range(48000, 48000, 2)};  // no mono capture
  auto link = start(rt, AudioStartRequest{"USB Audio CODEC", "USB Audio CODEC", host});
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(link->rx.channels, 2) << "the card's own channel count";
  EXPECT_EQ(link->rx.rate, 48000u);
  EXPECT_EQ(link->tx.channels, 2);

  // Four interleaved samples are two stereo frames, so `got[2]` is the first channel of the second
  // frame. The pop has room for 8 and returns the 4 that exist.
  const std::vector<float> frames = {0.1f, -0.1f, 0.2f, -0.2f};
  card->input_stream->feed(frames);
  std::vector<float> got(8);
  EXPECT_EQ(link->rx.ring.pop(std::span<float>(got)), 4u);
  EXPECT_EQ(got[2], 0.2f);

  const std::vector<float> tone(64, 0.5f);
  EXPECT_EQ(link->tx.ring.push(std::span<const float>(tone)), 64u);
  // Asks for more than the 64 queued samples; the count shows that each of them comes out once and
  // that the padding is not 0.5.
  auto period = card->output_stream->pull(256);
  EXPECT_EQ(std::count(period.begin(), period.end(), 0.5f), 64);

  // Overwriting the result destroys the AudioLink in it. The streams are closed from another
  // thread, hence the polling.
  link = Err{AudioLinkError{AudioLinkError::Code::Card, "dropped"}};
  EXPECT_TRUE(eventually([&] { return card->input_stream == nullptr && card->output_stream == nullptr; }));
}

TEST(TraditionalAudio, MissingCaptureDeviceFailsBeforeAnyPlayback) {
  auto rt = make_runtime();
  auto host = std::make_shared<FakeHost>();
  auto card = host->add("Card");
  // "Card" exists for playback, so the empty request lists show that the capture name is settled
  // before a stream is asked for in either direction.
  auto link = start(rt, AudioStartRequest{"Nope", "Card", host});
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().message().find("Nope"), std::string::npos) << link.error().message();
  EXPECT_TRUE(card->output_requests.empty());
  EXPECT_TRUE(card->input_requests.empty());
}

TEST(TraditionalAudio, StartRequestComesFromTheSettings) {
  devices::CatOpenParams p;
  p.audio_in = "in";
  // A null transceiver is enough, because building the request reads settings and sends no CAT
  // command.
  auto fake = std::shared_ptr<cat::Transceiver>();
  TraditionalRadio radio = TraditionalRadio::create(p, fake);
  const AudioStartRequest r = audio_start_request(radio);
  EXPECT_EQ(r.input, "in");
  EXPECT_FALSE(r.output.has_value());
}

// The shared pointer is a by-value parameter, so the coroutine frame keeps the receiver alive
// while suspended. The result is true for a tick and false once the channel has closed.
runtime::Task<bool> next_tick(std::shared_ptr<runtime::Receiver<int>> ticks) {
  auto wait = ticks->recv();
  std::optional<int> t = co_await std::move(wait);
  co_return t.has_value();
}

TEST(TraditionalNetworkAudio, TxPumpSendsAtMost4096PerTick) {
  auto rt = make_runtime();
  auto [writer, reader] = audio::make_ring<float>(16384);
  std::vector<float> samples(10'000);
  // Each sample equals its index, so a last value of 9999 shows that nothing was lost or reordered
  // across the blocks.
  std::iota(samples.begin(), samples.end(), 0.0f);
  ASSERT_EQ(writer.push(std::span<const float>(samples)), 10'000u);
  auto [blocks_tx, blocks_rx] = runtime::Channel<std::vector<float>>::bounded(64);
  auto [tick_tx, tick_rx] = runtime::Channel<int>::unbounded();
  auto ticks = std::make_shared<runtime::Receiver<int>>(std::move(tick_rx));
  auto pump = rt.handle().spawn(network_tx_audio_pump(std::move(reader), std::move(blocks_tx),
                                                      [ticks] { return next_tick(ticks); }));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    // Waiting for the block before the next tick ties one block to one tick: 4096 + 4096 + 1808 =
    // 10,000.
    ASSERT_TRUE(tick_tx.try_send(i).ok());
    auto block = blocks_rx.recv_for(kJoin);
    ASSERT_TRUE(block.ok());
    sizes.push_back(block->size());
    if (i == 2) {
      EXPECT_EQ(block->back(), 9999.0f);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  // An empty ring sends nothing; the pump ends with its ticks.
  ASSERT_TRUE(tick_tx.try_send(3).ok());
  // Closes the tick channel with one tick still queued. Joining the pump before `try_recv` means
  // no block can arrive after the check.
  tick_tx = {};
  ASSERT_TRUE(pump.join_for(kJoin).ok());
  auto none = blocks_rx.try_recv();
  EXPECT_FALSE(none.ok());
}

TEST(TraditionalNetworkAudio, TxPumpEndsWhenTheNetworkQueueCloses) {
  auto rt = make_runtime();
  auto [writer, reader] = audio::make_ring<float>(1024);
  auto [blocks_tx, blocks_rx] = runtime::Channel<std::vector<float>>::bounded(1);
  blocks_rx = runtime::Receiver<std::vector<float>>();  // the stream has gone
  auto [tick_tx, tick_rx] = runtime::Channel<int>::unbounded();
  auto ticks = std::make_shared<runtime::Receiver<int>>(std::move(tick_rx));
  auto pump = rt.handle().spawn(network_tx_audio_pump(std::move(reader), std::move(blocks_tx),
                                                      [ticks] { return next_tick(ticks); }));
  // The ring was never filled and the tick sender stays open, so the closed block queue alone has
  // to end the pump.
  ASSERT_TRUE(tick_tx.try_send(0).ok());
  EXPECT_TRUE(pump.join_for(kJoin).ok());
}

TEST(TraditionalNetworkAudio, RxPumpDropsWhatTheRingCannotTake) {
  auto rt = make_runtime();
  auto [writer, reader] = audio::make_ring<float>(100);
  // Asks the ring for its real capacity instead of relying on the 100 requested.
  const std::size_t cap = reader.capacity();
  auto [blocks_tx, blocks_rx] = runtime::Channel<std::vector<float>>::bounded(64);
  std::vector<float> big(cap + 50);
  std::iota(big.begin(), big.end(), 1.0f);
  ASSERT_TRUE(blocks_tx.try_send(big).ok());
  ASSERT_TRUE(blocks_tx.try_send(std::vector<float>(10, -1.0f)).ok());
  // Closing the sender lets the pump finish after the two queued blocks. Nothing is popped until
  // then, so the first block fills the ring with 1 to `cap`, and its last 50 samples and the whole
  // -1 block find no room.
  blocks_tx = {};
  auto pump = rt.handle().spawn(network_rx_audio_pump(std::move(blocks_rx), std::move(writer)));
  ASSERT_TRUE(pump.join_for(kJoin).ok());
  std::vector<float> got(cap + 100);
  ASSERT_EQ(reader.pop(std::span<float>(got)), cap);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[cap - 1], static_cast<float>(cap)) << "the block is cut to the free space, the rest dropped";
}

}  // namespace
}  // namespace tamrix::radio
