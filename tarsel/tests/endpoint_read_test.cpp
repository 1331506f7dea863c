/*
 * Drives EndpointRead against a fake kernel, checking when it queues URBs and what fill() and
 * consume() make of finished ones. Tests finish URBs by hand with complete(), or install an IN
 * source that answers at submission. Data then goes from the URB's buffer through fill(), which
 * shows what is unread, to consume(), which drops bytes from the front.
 */
#include "tamrix/base/log.hpp"
#include "usb_fixture.hpp"

using namespace tamrix::usb;
using namespace tamrix::usb::testing;

class ReadTest : public UsbTest {
 protected:
  Device dev = open();
  Interface iface = claim(dev);

  // The queue is primed on return: with n = 8, seven URBs are already in flight, so a test can
  // finish them before its first fill().
  EndpointRead reader(std::size_t size, std::size_t n, std::chrono::nanoseconds timeout) {
    EndpointRead r(endpoint(iface, 0x81, TransferType::Bulk), size);
    r.set_read_timeout(timeout);
    r.set_num_transfers(n);
    return r;
  }
};

// Packets are 512 bytes here: 1000 becomes two packets, 0 still gets one, and an exact multiple
// stays as it is.
TEST_F(ReadTest, SizesRoundUpToWholePackets) {
  EXPECT_EQ(EndpointRead(endpoint(iface, 0x81, TransferType::Bulk), 1000).transfer_size(), 1024u);
  EXPECT_EQ(EndpointRead(endpoint(iface, 0x81, TransferType::Bulk), 0).transfer_size(), 512u);
  EXPECT_EQ(EndpointRead(endpoint(iface, 0x81, TransferType::Bulk), 1024).transfer_size(), 1024u);
}

TEST_F(ReadTest, TimeoutCancelsNothingAndLateDataArrives) {
  EndpointRead r = reader(512, 8, 40ms);
  EXPECT_EQ(fake.in_flight(0x81), 7u) << "the last one is left for the first read";
  auto first = r.fill();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(first.error().to_string(), "timeout waiting for read");
  // The first fill() submitted the eighth transfer, and running out of time took none of them
  // back.
  EXPECT_EQ(fake.in_flight(0x81), 8u);
  EXPECT_TRUE(fake.discards().empty());

  const std::uint8_t data[] = {9, 8, 7};
  ASSERT_TRUE(fake.complete(0x81, data));
  auto got = r.fill();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), (std::vector<std::uint8_t>{9, 8, 7}));
  // Two of three bytes go, so the next fill() returns the one left over without needing another
  // URB.
  r.consume(2);
  EXPECT_EQ(r.fill()->size(), 1u);
  r.consume(1);
  // The read-out buffer goes back into the queue before the next wait.
  (void)r.fill();
  EXPECT_EQ(fake.in_flight(0x81), 8u);
  EXPECT_EQ(kernel->map_calls(), 8u) << "recycled, not reallocated";
}

TEST_F(ReadTest, CancelledCountsAsDataAndErrorsStick) {
  EndpointRead r = reader(512, 3, 5s);
  ASSERT_EQ(fake.in_flight(0x81), 2u);
  // An empty completion is read through (its buffer goes back into the queue); a cancelled
  // one delivers what it received.
  ASSERT_TRUE(fake.complete(0x81, {}, 0));
  const std::vector<std::uint8_t> hundred(100, 0x11);
  ASSERT_TRUE(fake.complete(0x81, hundred, -ENOENT));
  auto got = r.fill();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 100u);
  r.consume(100);

  // Only one URB ends with a stall, yet three fills in a row must report it.
  ASSERT_TRUE(fake.complete(0x81, {}, -EPIPE));
  for (int i = 0; i < 3; ++i) {
    auto stalled = r.fill();
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind, IoErrorKind::ConnectionReset);
    EXPECT_EQ(stalled.error().to_string(), "endpoint stalled");
  }
}

TEST_F(ReadTest, StreamsFromADevice) {
  std::uint8_t next = 0;
  // Set before the reader exists, because the source is asked at submission and the reader submits
  // while it is being set up.
  fake.set_in_source(0x81, [&](std::span<std::uint8_t> buf) -> std::optional<int> {
    for (auto& b : buf) b = next++;
    return static_cast<int>(buf.size());
  });
  EndpointRead r = reader(1024, 4, 5s);
  std::uint8_t expect = 0;
  std::size_t total = 0;
  while (total < 10 * 1024) {
    auto got = r.fill();
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->empty());
    // 700 does not divide 1024, so buffers are left partly read: 700 bytes, then the remaining
    // 324. Ten transfers' worth through four buffers also forces reuse.
    const std::size_t take = std::min<std::size_t>(got->size(), 700);
    for (std::size_t i = 0; i < take; ++i) ASSERT_EQ((*got)[i], expect++);
    r.consume(take);
    total += take;
  }
}

TEST_F(ReadTest, UnplugEndsInAnError) {
  EndpointRead r = reader(512, 4, 5s);
  fake.unplug();
  auto gone = r.fill();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, IoErrorKind::ConnectionAborted);
  EXPECT_FALSE(r.fill().ok());
}

TEST(ReadDeathTest, ConsumingMoreThanAvailable) {
  // This style runs the statement in a freshly started process, so the kernel and device are built
  // inside it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto kernel = std::make_shared<fake::FakeKernel>();
        kernel->add_device(kNode, standard_descriptors());
        Device dev = std::move(Device::from_fd(kernel->open_node(kNode), kernel)).value();
        Interface iface = std::move(dev.detach_and_claim_interface(0)).value();
        EndpointRead r(std::move(iface.endpoint(0x81, TransferType::Bulk)).value(), 512);
        r.consume(1);
      },
      "consumed more than available");
}
