// Serial paddles on fake modem lines: a pty carries no CTS/DSR/DCD/RI, so the lines are read
// through the port's line-control interface, which the test replaces.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tamrix/keyer/serial_paddle.hpp"

using namespace tamrix::keyer;
using namespace std::chrono_literals;
using tamrix::cat::serial::LineControl;
using tamrix::cat::serial::ModemStatus;
using tamrix::cat::serial::SerialError;

namespace {

// Checks a serial paddle input against modem lines set by hand: which line closes which contact,
// and when a wait returns. The input takes ownership of the fake, so each test keeps a shared
// pointer to the state behind it and changes lines or makes reads fail through that. The mutex
// guards the status and the failure flag, while the read count is atomic and can be checked
// without the lock.
class FakeLines final : public LineControl {
 public:
  struct Shared {
    std::mutex m;
    ModemStatus status;
    bool fail = false;
    std::atomic<int> reads{0};
  };
  explicit FakeLines(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  tamrix::Result<void, SerialError> set_dtr(bool) override { return {}; }
  tamrix::Result<void, SerialError> set_rts(bool) override { return {}; }
  tamrix::Result<ModemStatus, SerialError> read_status() override {
    ++s_->reads;
    std::lock_guard lock(s_->m);
    if (s_->fail) return tamrix::Err{SerialError{"TIOCMGET failed", {}}};
    return s_->status;
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

TEST(SerialPaddle, PollsTheChosenLines) {
  struct Case {
    KeyLine dit, dash;
    ModemStatus status;
    bool want_dit, want_dah;
  };
  // Rows three and four use DCD and RI in opposite roles, so a fixed assignment of either line
  // would fail one of them.
  const Case cases[] = {
      {KeyLine::CTS, KeyLine::DSR, {.cts = true}, true, false},
      {KeyLine::CTS, KeyLine::DSR, {.dsr = true}, false, true},
      {KeyLine::DCD, KeyLine::RI, {.dcd = true, .ri = true}, true, true},
      {KeyLine::RI, KeyLine::DCD, {.ri = true}, true, false},
      {KeyLine::DSR, KeyLine::CTS, {.cts = true, .dsr = true}, true, true},
  };
  for (const auto& tc : cases) {
    auto shared = std::make_shared<FakeLines::Shared>();
    SerialPaddleInput input(std::make_unique<FakeLines>(shared), "/dev/ttyUSB0", tc.dit, tc.dash);
    {
      // The inner scope releases the mutex before the wait, since read_status needs the same one.
      std::lock_guard lock(shared->m);
      shared->status = tc.status;
    }
    const auto s = input.wait_for_change(1s);
    EXPECT_EQ(s.dit, tc.want_dit);
    EXPECT_EQ(s.dah, tc.want_dah);
  }
}

TEST(SerialPaddle, ReturnsOnAChangeOrAfterTheTimeout) {
  auto shared = std::make_shared<FakeLines::Shared>();
  SerialPaddleInput input(std::make_unique<FakeLines>(shared), "/dev/ttyUSB0", KeyLine::CTS, KeyLine::DSR);
  EXPECT_EQ(input.name(), "Serial paddle on /dev/ttyUSB0 (dit=CTS, dash=DSR)");

  auto start = PaddleClock::now();
  auto s = input.wait_for_change(20ms);
  EXPECT_GE(PaddleClock::now() - start, 20ms);
  EXPECT_FALSE(s.dit);
  EXPECT_GE(shared->reads.load(), 2);  // polled, not slept through

  std::thread press([&] {
    // Sleeps before locking, so reads can go on until the press.
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(shared->m);
    shared->status.cts = true;
  });
  start = PaddleClock::now();
  // Ten seconds is only the upper limit; the press comes after about 10 ms.
  s = input.wait_for_change(10s);
  press.join();
  EXPECT_TRUE(s.dit);
  EXPECT_GE(s.changed_at, start);
  EXPECT_TRUE(input.state().dit);

  // A failed read counts as nothing asserted: the contact opens.
  {
    std::lock_guard lock(shared->m);
    shared->fail = true;
  }
  // CTS is still set in the shared status, so only the failing read can open the contact.
  s = input.wait_for_change(1s);
  EXPECT_FALSE(s.dit);
}
