// The capture thread on a fake dongle: reads, hand-over, drops, controls and its end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "fake_rtl_source.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/rtlsdr.hpp"

namespace tamrix::radio {
namespace {

using testing::FakeRead;
using testing::FakeRtlState;
using Clock = std::chrono::steady_clock;

// Holds the test's ends of three channels: controls and returned buffers go to the thread, filled
// buffers come back through iq_rx. The thread's own ends wait in ends until start() moves them
// out, so set the script, the clock and a closed gate before that, and start a fixture only once.
struct CaptureFixture {
  std::shared_ptr<FakeRtlState> state = std::make_shared<FakeRtlState>();
  runtime::Sender<CaptureControl> control_tx;
  // Optional so that a test can destroy the receiver and so close the queue while the thread still
  // sends to it.
  std::optional<runtime::Receiver<IqBuffer>> iq_rx;
  runtime::Sender<IqBuffer> return_tx;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  CaptureEnds ends;

  CaptureFixture() {
    auto [ctl_tx, ctl_rx] = runtime::Channel<CaptureControl>::unbounded();
    auto [iq_tx, iq_r] = runtime::Channel<IqBuffer>::bounded(kRtlIqQueue);
    auto [ret_tx, ret_rx] = runtime::Channel<IqBuffer>::bounded(kRtlReturnQueue);
    control_tx = std::move(ctl_tx);
    iq_rx.emplace(std::move(iq_r));
    return_tx = std::move(ret_tx);
    testing::FakeSignal s;
    s.block_samples = 256;
    ends = CaptureEnds{testing::fake_source(2'400'000, state, s), std::move(ctl_rx), std::move(iq_tx),
                       std::move(ret_rx), stop, {}};
  }
  void start() {
    thread = std::thread([e = std::move(ends)]() mutable { rtl_capture_thread(std::move(e)); });
  }
  // Runs the thread to its end (the script must end it).
  void run() {
    start();
    thread.join();
  }
  // Counting empties the queue: a second call returns 0, and the buffers cannot be looked at
  // afterwards.
  std::size_t queued() {
    std::size_t n = 0;
    while (iq_rx->try_recv()) ++n;
    return n;
  }
  // Also covers a test that leaves early through a failed ASSERT. Stop is set before the gate
  // opens, so a thread held in a read finds it on return; joining before both were done could wait
  // forever.
  ~CaptureFixture() {
    stop->store(true);
    state->open_gate();
    if (thread.joinable()) thread.join();
  }
};

TEST(RtlCapture, StopSetBeforeTheStartReadsNothing) {
  log::CaptureSink logs("trace");
  CaptureFixture f;
  f.stop->store(true);
  f.run();
  EXPECT_EQ(f.state->reads, 0u);
  EXPECT_TRUE(f.state->released);
  EXPECT_EQ(logs.count("capture thread exiting"), 0u);
}

TEST(RtlCapture, ZeroReadsKeepTheBufferAndSendNothing) {
  CaptureFixture f;
  // Six reads but only two buffers: a read of zero samples puts nothing in the queue. The final
  // error is what ends the thread, so run() can return.
  f.state->script = {FakeRead::Zero, FakeRead::Data, FakeRead::Zero, FakeRead::Zero, FakeRead::Data,
                     FakeRead::Error};
  f.run();
  EXPECT_EQ(f.state->reads, 6u);
  std::vector<IqBuffer> got;
  while (auto b = f.iq_rx->try_recv()) got.push_back(std::move(*b));
  ASSERT_EQ(got.size(), 2u);
  for (const auto& b : got) EXPECT_EQ(b.size(), 256u);
  // The thread ended: the queue is closed once drained, and the dongle is released.
  EXPECT_EQ(f.iq_rx->try_recv().error(), runtime::TryRecvError::Closed);
  EXPECT_TRUE(f.state->released);
}

TEST(RtlCapture, AReadErrorEndsTheThread) {
  log::CaptureSink logs("trace");
  CaptureFixture f;
  f.state->script = {FakeRead::Data, FakeRead::Error, FakeRead::Data};
  f.run();
  // The third script entry is never read, and the block from before the error is still delivered.
  EXPECT_EQ(f.state->reads, 2u);
  EXPECT_EQ(f.queued(), 1u);
  EXPECT_EQ(logs.count("RTL-SDR read failed: read: device gone"), 1u);
  EXPECT_EQ(logs.count("capture thread exiting"), 0u);  // nothing was dropped
}

TEST(RtlCapture, ReturnedBuffersAreReused) {
  CaptureFixture f;
  IqBuffer mine;
  // Far more room than the 256 samples of a block, so filling the buffer needs no new allocation.
  // The pointer is taken before the move and must come back unchanged with the first block.
  mine.reserve(100'000);
  const auto* storage = mine.data();
  ASSERT_TRUE(f.return_tx.try_send(std::move(mine)).ok());
  f.state->script = {FakeRead::Data, FakeRead::Error};
  f.run();
  auto b = f.iq_rx->try_recv();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->data(), storage);
}

TEST(RtlCapture, ControlsAreAppliedInOrderBeforeTheNextRead) {
  log::CaptureSink logs("warn");
  CaptureFixture f;
  f.state->retune_error = "retune to 1 Hz: out of range";
  ASSERT_TRUE(f.control_tx.try_send(CaptureControl{CaptureControl::Retune{1}}).ok());
  ASSERT_TRUE(f.control_tx.try_send(CaptureControl{CaptureControl::SetGain{248}}).ok());
  ASSERT_TRUE(f.control_tx.try_send(CaptureControl{CaptureControl::SetGain{std::nullopt}}).ok());
  f.state->script = {FakeRead::Data, FakeRead::Error};
  f.run();
  const std::vector<CaptureControl> expected{CaptureControl{CaptureControl::Retune{1}},
                                             CaptureControl{CaptureControl::SetGain{248}},
                                             CaptureControl{CaptureControl::SetGain{std::nullopt}}};
  EXPECT_EQ(f.state->calls, expected);
  // Holds how many reads had been made at each call: all three controls were taken before the
  // first read, and the failed retune did not hold up the gains behind it.
  EXPECT_EQ(f.state->call_reads, (std::vector<std::size_t>{0, 0, 0}));
  // A failed retune is a warning; the thread went on to read.
  EXPECT_EQ(logs.count("RTL-SDR retune to 1 Hz failed: retune to 1 Hz: out of range"), 1u);
  EXPECT_EQ(f.state->reads, 2u);
}

TEST(RtlCapture, AClosedQueueEndsAtTheNextRead) {
  CaptureFixture f;
  f.iq_rx.reset();
  // The closed queue is noticed when a block is sent. The zero read sends nothing and passes; the
  // data read after it fails to send and ends the thread, so the third is never made.
  f.state->script = {FakeRead::Zero, FakeRead::Data, FakeRead::Data};
  f.run();
  EXPECT_EQ(f.state->reads, 2u);
  EXPECT_TRUE(f.state->released);
}

TEST(RtlCapture, DropsWarnOncePerSecondWithTheRunningTotal) {
  struct Case {
    std::vector<int> ms;  // the clock at each drop
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      // Twenty drops 40 ms apart: one warning for the first, then one at the first a second later.
      {{0, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400, 440, 480, 520, 560, 600, 640, 680, 720, 760}, {"1"}},
      {{0, 500, 999, 1000, 1500, 2100, 2200}, {"1", "4", "6"}},
      // A clock that went backwards logs nothing.
      {{5000, 4000, 100, 5999, 6000}, {"1", "5"}},
  };
  for (const auto& c : cases) {
    log::CaptureSink logs("trace");
    CaptureFixture f;
    auto clock = std::make_shared<std::vector<int>>(c.ms);
    auto next = std::make_shared<std::size_t>(0);
    // Each call hands out the next time in the list, so list and drops stay in step only while the
    // thread reads the clock once per drop. Past the end the last time repeats. The shared
    // pointers keep the list and the index alive once the closure has moved into the thread.
    f.ends.now = [clock, next] {
      const int at = (*clock)[std::min(*next, clock->size() - 1)];
      ++*next;
      return Clock::time_point(std::chrono::milliseconds(at));
    };
    // 16 fill the queue, every later block is dropped.
    for (std::size_t k = 0; k < kRtlIqQueue + c.ms.size(); ++k) f.state->script.push_back(FakeRead::Data);
    f.state->script.push_back(FakeRead::Error);
    f.run();
    std::vector<std::string> warnings;
    for (const auto& e : logs.entries()) {
      const std::string prefix = "RTL-SDR: I/Q queue full, dropped ";
      if (e.message.rfind(prefix, 0) == 0) {
        // Cuts out the number between the prefix and the next space.
        warnings.push_back(e.message.substr(prefix.size(), e.message.find(' ', prefix.size()) - prefix.size()));
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.target, kRtlTarget);
        EXPECT_NE(e.message.find("block(s) so far — the DSP actor is not keeping up with the dongle"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(logs.count(fmt::format("RTL-SDR: capture thread exiting; {} I/Q block(s) were dropped", c.ms.size())),
              1u);
    EXPECT_EQ(f.queued(), kRtlIqQueue);
  }
}

TEST(RtlCapture, StopIsSeenAfterTheCurrentRead) {
  CaptureFixture f;
  f.state->gate_closed = true;
  f.start();
  // Stop must not be set before the thread is inside the read; otherwise it could end without
  // reading at all and the count of one would fail.
  ASSERT_TRUE(f.state->wait([](const FakeRtlState& s) { return s.in_read; }));
  f.stop->store(true);
  // Still inside the read: the source is held until it returns.
  {
    std::lock_guard lock(f.state->m);
    EXPECT_FALSE(f.state->released);
  }
  f.state->open_gate();
  f.thread.join();
  EXPECT_EQ(f.state->reads, 1u);
  EXPECT_TRUE(f.state->released);
}

}  // namespace
}  // namespace tamrix::radio
