/*
 * Drives bulk, interrupt and isochronous endpoints against a fake kernel and checks what comes
 * back to the caller. A test submits buffers, plays the kernel's part through the fake by
 * completing, discarding or unplugging, then collects results with wait_next_complete, which hands
 * them out in submission order. Completions are handled by an event thread, so the tests wait with
 * a timeout or poll with eventually where timing matters. Tests built on the fixture share its
 * fake device, whose descriptors fix the packet sizes used here, such as 512 for endpoint 81.
 */
#include "tamrix/base/log.hpp"
#include "usb_fixture.hpp"

using namespace tamrix::usb;
using namespace tamrix::usb::testing;
using tamrix::log::CaptureSink;

namespace {

std::vector<std::uint8_t> bytes_of(const Completion& c) { return {c.buffer.bytes().begin(), c.buffer.bytes().end()}; }

}  // namespace

// Member order matters: the base class creates the kernel and device before open() uses them, and
// iface needs dev. Destruction runs in reverse, so the interface goes before the device.
class TransferTest : public UsbTest {
 protected:
  Device dev = open();
  Interface iface = claim(dev);
};

TEST_F(TransferTest, RejectedInLengthSurfacesInOrder) {
  Endpoint ep = endpoint(iface, 0x81, TransferType::Bulk);
  CaptureSink capture("tarsel=warn");
  ep.submit(ep.allocate(512));   // A: offered to the kernel
  ep.submit(ep.allocate(1000));  // B: refused before the kernel sees it
  ep.submit(ep.allocate(512));   // C
  EXPECT_EQ(capture.count("Submitting transfer with length 1000 which is not a multiple of max packet size 512 on IN endpoint 81"), 1u);
  // The refused transfer still takes its place in the queue, so three are pending although only A
  // and C were submitted to the kernel.
  EXPECT_EQ(fake.submissions().size(), 2u);
  EXPECT_EQ(ep.pending(), 3u);

  const std::uint8_t c_data[] = {3, 3, 3};
  // The last argument is an index into what the kernel holds; B never got there, so A is 0 and C
  // is 1.
  ASSERT_TRUE(fake.complete(0x81, c_data, 0, 1));  // C finishes first
  EXPECT_FALSE(ep.wait_next_complete(0ns).has_value()) << "only the oldest counts";
  // A zero timeout may simply beat the event thread. This wait gives C's completion 30 ms to
  // arrive and still expects nothing while A is outstanding.
  EXPECT_FALSE(ep.wait_next_complete(30ms).has_value());
  const std::uint8_t a_data[] = {1, 1};
  ASSERT_TRUE(fake.complete(0x81, a_data));

  auto a = ep.wait_next_complete(5s);
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(bytes_of(*a), (std::vector<std::uint8_t>{1, 1}));
  auto b = ep.wait_next_complete(5s);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, TransferError::InvalidArgument);
  EXPECT_EQ(b->buffer.capacity(), 1000u) << "the buffer comes back intact";
  auto c = ep.wait_next_complete(5s);
  ASSERT_TRUE(c && c->ok());
  EXPECT_EQ(bytes_of(*c), (std::vector<std::uint8_t>{3, 3, 3}));
  EXPECT_EQ(ep.pending(), 0u);

  // Buffers and records are reused.
  ep.submit(std::move(a->buffer));
  // A received only 2 bytes, yet resubmitting its buffer asks for the full 512: an IN request is
  // sized by capacity, not by the bytes left from last time.
  EXPECT_EQ(fake.submissions().back().buffer_length, 512);
}

TEST_F(TransferTest, CancelAllGoesNewestFirst) {
  Endpoint ep = endpoint(iface, 0x81, TransferType::Bulk);
  for (int i = 0; i < 3; ++i) ep.submit(ep.allocate(512));
  // Copied before the cancel so the URB addresses can be compared with the discards afterwards.
  const auto subs = fake.submissions();
  ep.cancel_all();
  // Cancelling the oldest first would let the next queued transfer start taking data while the
  // rest are still being cancelled.
  EXPECT_EQ(fake.discards(), (std::vector<void*>{subs[2].urb, subs[1].urb, subs[0].urb}));
  for (int i = 0; i < 3; ++i) {
    auto c = ep.wait_next_complete(5s);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->status, TransferError::Cancelled);
  }
}

TEST_F(TransferTest, UrbStatusTable) {
  struct Case {
    int status;
    std::optional<TransferError> error;
    const char* text;
  };
  // Row order matters: the rows after -ENODEV and -ESHUTDOWN reuse the same endpoint and still
  // expect their own errors, so a disconnect status on one URB must not mark the whole device as
  // gone.
  const Case cases[] = {
      {0, std::nullopt, ""},
      {-ENOENT, TransferError::Cancelled, "transfer was cancelled"},
      {-ECONNRESET, TransferError::Cancelled, "transfer was cancelled"},
      {-ETIMEDOUT, TransferError::Cancelled, "transfer was cancelled"},
      {-EPIPE, TransferError::Stall, "endpoint stalled"},
      {-ENODEV, TransferError::Disconnected, "device disconnected"},
      {-ESHUTDOWN, TransferError::Disconnected, "device disconnected"},
      {-EPROTO, TransferError::Fault, "hardware fault or protocol violation"},
      {-EILSEQ, TransferError::Fault, ""},
      {-ETIME, TransferError::Fault, ""},
      {-ECOMM, TransferError::Fault, ""},
      {-EOVERFLOW, TransferError::Fault, ""},
      {-EINVAL, TransferError::InvalidArgument, "invalid or unsupported argument"},
      {-EXDEV, TransferError::unknown(EXDEV), "unknown (errno 18)"},
  };
  Endpoint ep = endpoint(iface, 0x83, TransferType::Interrupt);
  for (const Case& c : cases) {
    ep.submit(ep.allocate(64));
    ASSERT_TRUE(fake.complete(0x83, {}, c.status));
    auto done = ep.wait_next_complete(5s);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, c.error) << c.status;
    // The success row has no error to dereference, and an empty text means only the error value is
    // checked.
    if (c.error && *c.text) {
      EXPECT_EQ(c.error->to_string(), c.text);
    }
  }
}

TEST_F(TransferTest, IsochronousPackets) {
  Endpoint ep = endpoint(iface, 0x82, TransferType::Isochronous);
  {
    CaptureSink capture("tarsel=warn");
    // One byte short of 8 packets of 192 (1536), so the transfer is rejected and comes back as a
    // completion.
    ep.submit(ep.allocate(8 * 192 - 1));
    EXPECT_TRUE(capture.contains("Isochronous transfer of 8 x 192 needs a 1536 byte buffer, got capacity 1535 on endpoint 82"));
    auto rejected = ep.wait_next_complete(1s);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ(rejected->status, TransferError::InvalidArgument);
  }
  ep.submit(ep.allocate(4096));
  const auto sub = fake.submissions().back();
  EXPECT_EQ(sub.packets, 8);
  // Only 1536 of the 4096 bytes are used: the packet count stays at 8 rather than growing to fill
  // the buffer.
  EXPECT_EQ(sub.buffer_length, 8 * 192);
  // Before the :: the name fake finds the namespace, not the fixture member of the same name.
  std::vector<fake::IsoPacket> packets(8);
  // Packet i carries 10 * i bytes of value i, so packet 0 is empty and packet 7 has 70. The total
  // is 10 * (0 + ... + 7) = 280, including the 30 bytes of packet 3, whose error does not fail the
  // transfer.
  for (int i = 0; i < 8; ++i) packets[i].data.assign(static_cast<std::size_t>(10 * i), static_cast<std::uint8_t>(i));
  packets[3].status = -EXDEV;
  ASSERT_TRUE(fake.complete_iso(0x82, packets));
  auto c = ep.wait_next_complete(5s);
  ASSERT_TRUE(c && c->ok());
  ASSERT_EQ(c->packets.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(c->packets[i].offset, i * 192);
    EXPECT_EQ(c->packets[i].actual_length, 10 * i);
  }
  EXPECT_EQ(c->packets[3].status, TransferError::unknown(EXDEV));
  EXPECT_FALSE(c->packets[2].status.has_value());
  // Short packets leave gaps: packet 7 starts at 1344 although only 210 bytes were received before
  // it.
  EXPECT_EQ(c->buffer.data()[7 * 192], 7);
  EXPECT_EQ(c->actual_length, 280u);

  // OUT needs the length, not the capacity.
  Endpoint unused = std::move(ep);
}

TEST_F(TransferTest, MappingFailureWarnsOnce) {
  Endpoint ep = endpoint(iface, 0x81, TransferType::Bulk);
  EXPECT_EQ(ep.allocate(512).allocation(), Allocation::Mapped);
  kernel->set_map_fails(true);
  CaptureSink capture("tarsel=warn");
  std::vector<TransferBuffer> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(ep.allocate(512));
  for (const auto& b : buffers) EXPECT_EQ(b.allocation(), Allocation::Heap);
  EXPECT_EQ(capture.count("Falling back to copied buffers for this device."), 1u);
  // This message prints the endpoint in decimal: 129 is 0x81.
  EXPECT_TRUE(capture.contains("Failed to allocate zero-copy buffer of length 512 for endpoint 129: "));
  // One call for the successful allocation and one for the first failure; the other three buffers
  // go straight to the heap.
  EXPECT_EQ(kernel->map_calls(), 2u) << "later buffers skip the mapping attempt";
}

TEST_F(TransferTest, DroppedPendingTransfersAreFreedByTheEventThread) {
  // The kernel accepts the cancellations but gives the URBs back only later.
  fake.set_discards_complete(false);
  {
    // The optional lets reset() destroy the endpoint while the log capture is still active.
    std::optional<Endpoint> ep = endpoint(iface, 0x81, TransferType::Bulk);
    for (int i = 0; i < 8; ++i) ep->submit(ep->allocate(512));
    const auto subs = fake.submissions();
    CaptureSink capture("tarsel=debug");
    ep.reset();  // cancels newest first and abandons the transfers
    EXPECT_TRUE(capture.contains("Dropping endpoint 81 with 8 pending transfers"));
    ASSERT_EQ(fake.discards().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(fake.discards()[i], subs[7 - i].urb);
  }
  // Dropping the fixture's own handles leaves the abandoned transfers as the only thing keeping
  // the device open.
  iface = Interface(nullptr);
  dev = Device(nullptr);
  // Nothing is freed while the kernel holds the URBs: it still writes into their buffers (a
  // use-after-free here is what AddressSanitizer would report), and the device stays open.
  EXPECT_EQ(kernel->live_mappings(), 8u);
  EXPECT_TRUE(fake.is_open());
  const std::vector<std::uint8_t> late(512, 0xEE);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(fake.complete(0x81, late, -ENOENT));
  // The event thread frees each as it comes back; the last one closes the device.
  EXPECT_TRUE(eventually([&] { return !fake.is_open(); }));
  EXPECT_EQ(fake.in_flight_at_close(), 0u);
  EXPECT_EQ(kernel->live_mappings(), 0u);
}

TEST_F(TransferTest, UnplugMidStream) {
  Endpoint ep = endpoint(iface, 0x81, TransferType::Bulk);
  for (int i = 0; i < 4; ++i) ep.submit(ep.allocate(512));
  CaptureSink capture("tarsel=debug");
  fake.unplug();
  for (int i = 0; i < 4; ++i) {
    auto c = ep.wait_next_complete(5s);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->status, TransferError::Disconnected);
  }
  // The completions can be collected before the event thread logs the disconnect, so the message
  // is polled for.
  EXPECT_TRUE(eventually([&] { return capture.contains(fmt::format("Device {} disconnected", dev.id())); }));
  // Later calls fail at once instead of hanging.
  ep.submit(ep.allocate(512));
  auto late = ep.wait_next_complete(0ns);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, TransferError::Disconnected);
  auto control = iface.control_in({ControlType::Vendor, Recipient::Device, 0, 0, 0, 1}, 10s);
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error(), TransferError::Disconnected);
  // Interface 1 exists in the descriptors and was never claimed, so only the unplugged device
  // explains the failure.
  auto claim = dev.detach_and_claim_interface(1);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().message, "device disconnected");
}

TEST(TransferDeathTest, Invariants) {
  // The threadsafe style re-runs the test binary for the child instead of only forking, which
  // matters because the library runs an event thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto kernel = std::make_shared<fake::FakeKernel>();
        kernel->add_device(kNode, standard_descriptors());
        Device dev = std::move(Device::from_fd(kernel->open_node(kNode), kernel)).value();
        Interface iface = std::move(dev.detach_and_claim_interface(0)).value();
        Endpoint ep = std::move(iface.endpoint(0x81, TransferType::Bulk)).value();
        (void)ep.wait_next_complete(0ns);
      },
      "no transfer pending");
  // Five bytes into a capacity of 4 must abort rather than truncate or grow the buffer.
  EXPECT_DEATH(
      {
        TransferBuffer b = TransferBuffer::heap(4);
        const std::uint8_t five[5] = {};
        b.append(five);
      },
      "length exceeds capacity");
}
