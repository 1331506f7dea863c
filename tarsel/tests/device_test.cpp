/*
 * Drives the device layer against a fake kernel: opening nodes, claiming interfaces, reserving
 * endpoints and running control transfers. Tests plant descriptors, errors or control replies in
 * the fake, call the public classes, then check the results against what the fake recorded and
 * what was logged. Sysfs records come from a directory of test data, while the event thread and
 * the timer descriptor are real. Handles are closed by scope, so the braces inside the tests
 * decide when a node, claim or reservation is given back.
 */
#include <dirent.h>
#include <sys/timerfd.h>

#include <atomic>
#include <barrier>
#include <fstream>

#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/base/log.hpp"
#include "usb_fixture.hpp"

using namespace tamrix::usb;
using namespace tamrix::usb::testing;
using tamrix::log::CaptureSink;

namespace {

const std::string kSysfs = TAMRIX_TEST_DATA "/sysfs/";

// Recognises the threads by the name in their comm file; "tarsel-events" has 13 characters and so
// fits the kernel's limit of 15 without being cut. A thread that ends during the scan just fails
// the read and isn't counted.
int count_event_threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "tarsel-events") ++n;
  }
  ::closedir(d);
  return n;
}

DeviceInfo info_for(const std::string& dir) {
  auto probed = probe_sysfs_device(dir);
  EXPECT_TRUE(probed.ok());
  return std::move(probed).value();
}

}  // namespace

TEST_F(UsbTest, DescriptorValidationErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* warning;  // nullptr: none
  };
  // Spoils one byte of an otherwise good descriptor, so such a case can fail on that byte alone.
  // Byte 0 is the length, where 17 is too small for an 18-byte descriptor, and byte 1 is the type.
  auto with = [](std::size_t i, std::uint8_t v) {
    auto d = fake::device_descriptor();
    d[i] = v;
    return d;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(12, 0), "device descriptor buffer is 12 bytes, need 18"},
      {{}, nullptr},
      {with(0, 17), "invalid device descriptor bLength"},
      {with(1, 2), "device bDescriptorType is 2, not a device descriptor"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string node = "/dev/bus/usb/002/00" + std::to_string(i);
    fake::FakeDevice& f = kernel->add_device(node, cases[i].bytes);
    CaptureSink capture("tarsel=warn");
    auto dev = Device::from_fd(kernel->open_node(node), kernel);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().message, "invalid device descriptor");
    // Zero because the bytes were read well and only their content was refused; no system call
    // failed.
    EXPECT_EQ(dev.error().os_error, 0u);
    EXPECT_FALSE(f.is_open()) << "the node is closed on failure";
    const auto entries = capture.entries();
    if (cases[i].warning) {
      ASSERT_EQ(entries.size(), 1u) << i;
      EXPECT_EQ(entries[0].message, cases[i].warning);
      EXPECT_EQ(entries[0].target, "tarsel::descriptors");
    } else {
      // Empty input is refused with the same error but without a warning.
      EXPECT_TRUE(entries.empty()) << i;
    }
  }

  // Here the read itself fails, so the errno value (EIO is 5) reaches both the error text and the
  // log.
  fake.set_read_error(EIO);
  CaptureSink capture("tarsel::error=error");
  auto dev = Device::from_fd(kernel->open_node(kNode), kernel);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error().to_string(), "failed to read descriptors (errno 5)");
  EXPECT_TRUE(capture.contains("failed to read descriptors (errno 5)"));
  EXPECT_FALSE(fake.is_open());
}

TEST_F(UsbTest, OpeningFromSysfsRecords) {
  DeviceInfo info = info_for(kSysfs + "configs/1-4");
  {
    CaptureSink capture("tarsel=debug");
    auto dev = info.open(kernel);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev->active_configuration(), 1);
    EXPECT_TRUE(fake.is_open());
    EXPECT_TRUE(fake.controls().empty()) << "sysfs gives the configuration, no request needed";
  }
  EXPECT_FALSE(fake.is_open()) << "closed with its last handle";

  struct Case {
    int error;
    const char* message;
    ErrorKind kind;
  };
  // EACCES and EPERM must look the same to the caller, and the original errno stays available in
  // os_error.
  for (const Case& c : {Case{ENOENT, "device not found", ErrorKind::Disconnected},
                        Case{EACCES, "permission denied", ErrorKind::PermissionDenied},
                        Case{EPERM, "permission denied", ErrorKind::PermissionDenied},
                        Case{EIO, "failed to open device", ErrorKind::Other}}) {
    fake.set_open_error(c.error);
    auto dev = info.open(kernel);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().message, c.message);
    EXPECT_EQ(dev.error().kind, c.kind);
    EXPECT_EQ(dev.error().os_error, static_cast<std::uint32_t>(c.error));
  }
  fake.set_open_error(0);

  // The node path is built from the parsed numbers only.
  DeviceInfo other = info;
  other.busnum = 12;
  other.device_address = 3;
  // Bus 12 and address 3 must be padded to three digits each; without the padding this node would
  // not be found.
  kernel->add_device("/dev/bus/usb/012/003", standard_descriptors());
  EXPECT_TRUE(other.open(kernel).ok());
}

TEST_F(UsbTest, UnconfiguredAndUnreadableConfiguration) {
  {
    auto unconfigured = info_for(kSysfs + "configs/1-5");
    unconfigured.device_address = 4;  // the fake's node
    auto dev = unconfigured.open(kernel);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev->active_configuration(), 0);
    // Claiming still works with configuration 0, but without an active configuration no endpoint
    // can be found, so even 0x81 is missing.
    auto iface = claim(*dev);
    auto ep = iface.endpoint(0x81, TransferType::Bulk);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().message, "specified endpoint does not exist on this interface");
    EXPECT_EQ(ep.error().kind, ErrorKind::NotFound);
  }

  auto missing = info_for(kSysfs + "configs/1-6");
  missing.device_address = 4;
  // Unlike configuration 0, an unreadable value fails the opening; it is logged once and the node
  // doesn't stay open.
  CaptureSink capture("tarsel=warn");
  auto failed = missing.open(kernel);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "failed to read sysfs bConfigurationValue");
  EXPECT_EQ(capture.count("failed to read sysfs bConfigurationValue: failed to read sysfs attribute"), 1u);
  EXPECT_FALSE(fake.is_open());
}

TEST_F(UsbTest, WrappedDescriptorAsksForTheConfiguration) {
  fake.set_control_handler([](const fake::ControlSetup& s) -> std::optional<fake::ControlReply> {
    // Answers with 7 because the first configuration in the descriptors is 1, so a 7 can only have
    // come from the request.
    if (s.request_type == 0x80 && s.request == 0x08) return fake::ControlReply{0, {7}};
    return fake::ControlReply{};
  });
  {
    CaptureSink capture("tarsel=debug");
    Device dev = open();
    EXPECT_EQ(dev.active_configuration(), 7);
    EXPECT_EQ(capture.count("Wrapping fd "), 1u);
    EXPECT_EQ(capture.count("from GET_CONFIGURATION request: 7"), 1u);
    const auto controls = fake.controls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0], (fake::ControlSetup{0x80, 0x08, 0, 0, 1, {}}));
  }
  // A device that refuses the request still opens, with its first configuration.
  fake.set_control_handler([](const fake::ControlSetup&) { return std::optional<fake::ControlReply>({-EPIPE, {}}); });
  CaptureSink capture("tarsel=warn");
  Device dev = open();
  EXPECT_EQ(dev.active_configuration(), 1);
  EXPECT_TRUE(capture.contains("GET_CONFIGURATION request failed: Stall"));
}

TEST_F(UsbTest, ClaimErrorTable) {
  Device dev = open();
  struct Case {
    int error;
    const char* message;
    ErrorKind kind;
  };
  const Case cases[] = {{ENODEV, "device disconnected", ErrorKind::Disconnected},
                        {EINVAL, "interface not found", ErrorKind::NotFound},
                        {ENOENT, "interface not found", ErrorKind::NotFound},
                        {EBUSY, "interface is busy", ErrorKind::Busy},
                        {EIO, "failed to claim interface", ErrorKind::Other}};
  for (const Case& c : cases) {
    fake.set_claim_error(3, c.error);
    CaptureSink capture("tarsel::error=error");
    auto iface = dev.detach_and_claim_interface(3);
    ASSERT_FALSE(iface.ok());
    EXPECT_EQ(iface.error().message, c.message);
    EXPECT_EQ(iface.error().kind, c.kind);
    EXPECT_EQ(iface.error().os_error, static_cast<std::uint32_t>(c.error));
    EXPECT_EQ(capture.count(iface.error().to_string()), 1u);
  }
  {
    Interface iface = claim(dev, 0);
    Interface copy = iface;  // shared: released with the last handle
  }
  EXPECT_EQ(fake.calls().back(), "connect 0");
  const auto calls = fake.calls();
  // The last three calls show a single release although there were two handles, and the kernel
  // driver is reconnected only after the release.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"claim 0 flags=2 driver=usbfs", "release 0", "connect 0"}));
}

TEST_F(UsbTest, EndpointReservation) {
  Device dev = open();
  Interface iface = claim(dev);
  {
    Endpoint in = endpoint(iface, 0x81, TransferType::Bulk);
    EXPECT_EQ(in.max_packet_size(), 512);  // alternate setting 0, not 1
    auto again = iface.endpoint(0x81, TransferType::Bulk);
    // The refusal is Busy and not NotFound: the endpoint exists but its reservation is still held.
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "endpoint already in use");
    EXPECT_EQ(again.error().kind, ErrorKind::Busy);
    // Must succeed while 0x81 is held, as each direction is reserved separately.
    Endpoint out = endpoint(iface, 0x01, TransferType::Bulk);  // same number, other direction
  }
  EXPECT_TRUE(iface.endpoint(0x81, TransferType::Bulk).ok()) << "free again after the drop";

  EXPECT_EQ(endpoint(iface, 0x84, TransferType::Interrupt).max_packet_size(), 0x400);
  // 0x82 exists with another type, which is told apart from an endpoint that isn't there at all.
  auto wrong = iface.endpoint(0x82, TransferType::Bulk);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "incorrect endpoint type");
  auto absent = iface.endpoint(0x85, TransferType::Bulk);  // interface 1's
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, ErrorKind::NotFound);

  const auto group = iface.descriptor();
  ASSERT_TRUE(group.has_value());
  // A 9-byte interface descriptor and five 7-byte endpoint descriptors make 44 bytes.
  EXPECT_EQ(group->size(), 9u + 5 * 7);
}

TEST_F(UsbTest, ControlTransferSetupAndShortAnswer) {
  fake.set_control_handler([](const fake::ControlSetup& s) -> std::optional<fake::ControlReply> {
    if (s.in()) return fake::ControlReply{0, {0xAB}};
    return fake::ControlReply{};
  });
  Device dev = open();
  Interface iface = claim(dev);
  const std::uint8_t data[] = {1, 2};
  ASSERT_TRUE(iface.control_out({ControlType::Vendor, Recipient::Device, 0x01, 0x1234, 0x0110, data}, 300ms).ok());
  auto got = iface.control_in({ControlType::Vendor, Recipient::Interface, 0x02, 0x0020, 0x0300, 4}, 300ms);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::uint8_t>{0xAB}) << "exactly what the device answered";

  const auto subs = fake.submissions();
  ASSERT_GE(subs.size(), 2u);
  const auto& out = subs[subs.size() - 2];
  EXPECT_EQ(out.type, USBDEVFS_URB_TYPE_CONTROL);
  EXPECT_EQ(out.endpoint, 0x00);
  // Setup fields are little-endian: 0x1234 becomes 34 12 and 0x0110 becomes 10 01. The length 2
  // follows as 02 00, then the data itself.
  EXPECT_EQ(out.out_data, (std::vector<std::uint8_t>{0x40, 0x01, 0x34, 0x12, 0x10, 0x01, 0x02, 0x00, 1, 2}));
  const auto& in = subs.back();
  EXPECT_EQ(in.endpoint, 0x80);
  EXPECT_EQ(in.buffer_length, 12);
  // 0xC1 joins device-to-host (0x80), vendor (0x40) and interface (0x01). Only the 8 setup bytes
  // are compared, as the remaining 4 are room for the answer.
  EXPECT_EQ(std::vector<std::uint8_t>(in.out_data.begin(), in.out_data.begin() + 8),
            (std::vector<std::uint8_t>{0xC1, 0x02, 0x20, 0x00, 0x00, 0x03, 0x04, 0x00}));

  fake.set_control_handler([](const fake::ControlSetup&) { return std::optional<fake::ControlReply>({-EPIPE, {}}); });
  auto stalled = iface.control_in({ControlType::Vendor, Recipient::Device, 0, 0, 0, 1}, 300ms);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), TransferError::Stall);
}

TEST_F(UsbTest, UnresponsiveDeviceTimesOutAndStaysUsable) {
  std::atomic<bool> answer{false};
  fake.set_control_handler([&](const fake::ControlSetup&) -> std::optional<fake::ControlReply> {
    // No reply leaves the request pending in the fake until it is discarded, as with a device that
    // hangs.
    if (!answer) return std::nullopt;
    return fake::ControlReply{0, {0x5A}};
  });
  Device dev = open();
  Interface iface = claim(dev);
  const auto start = std::chrono::steady_clock::now();
  auto r = iface.control_in({ControlType::Vendor, Recipient::Device, 0, 0, 0, 1}, 50ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // A timeout appears as Cancelled because the URB is discarded at its deadline, once, and not
  // before the 50 ms are over.
  EXPECT_EQ(r.error(), TransferError::Cancelled);
  EXPECT_GE(elapsed, 50ms);
  EXPECT_EQ(fake.discards().size(), 1u);

  // Several at once: each is cancelled at its own deadline.
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      auto t = iface.control_out({ControlType::Vendor, Recipient::Device, 1, 0, 0, {}}, 30ms);
      if (!t.ok() && t.error() == TransferError::Cancelled) ++cancelled;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(cancelled, 3);

  answer = true;
  // The long limit of 10 s can't expire during a normal run, so an empty deadline list below means
  // that the completion removed the entry.
  auto ok = iface.control_in({ControlType::Vendor, Recipient::Device, 0, 0, 0, 1}, 10s);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::vector<std::uint8_t>{0x5A});
  // The answered transfer's deadline is gone and the timer disarmed.
  auto& inner = *dev.inner();
  {
    std::lock_guard lock(inner.deadline_mutex);
    EXPECT_TRUE(inner.deadlines.empty());
  }
  itimerspec spec{};
  // A disarmed timerfd reads as zero; an armed one would still show the remaining time.
  ASSERT_EQ(::timerfd_gettime(inner.timer_fd, &spec), 0);
  EXPECT_EQ(spec.it_value.tv_sec, 0);
  EXPECT_EQ(spec.it_value.tv_nsec, 0);
}

TEST_F(UsbTest, RegistryReusesTheLastFreedIdAndOneEventThread) {
  std::vector<std::string> nodes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back("/dev/bus/usb/003/00" + std::to_string(i));
    kernel->add_device(nodes.back(), standard_descriptors());
  }
  // Two first openings at the same moment start one thread.
  std::optional<Device> a, b;
  {
    // The barrier lets both threads open together, so that the start of the event thread is
    // contested.
    std::barrier sync(2);
    std::thread ta([&] { sync.arrive_and_wait(); a = std::move(Device::from_fd(kernel->open_node(nodes[0]), kernel)).value(); });
    std::thread tb([&] { sync.arrive_and_wait(); b = std::move(Device::from_fd(kernel->open_node(nodes[1]), kernel)).value(); });
    ta.join();
    tb.join();
  }
  EXPECT_EQ(count_event_threads(), 1);
  auto c = std::move(Device::from_fd(kernel->open_node(nodes[2]), kernel)).value();
  EXPECT_EQ(count_event_threads(), 1);
  const std::size_t id_a = a->id(), id_c = c.id();
  EXPECT_NE(id_a, b->id());
  // Leaves id_a as the latest freed id. The new device is then opened before the assignment
  // destroys the old c, so it can't get id_c, which becomes free only in time for d.
  a.reset();
  c = std::move(Device::from_fd(kernel->open_node(kNode), kernel)).value();  // frees c's old id after taking one
  const std::size_t first = c.id();
  EXPECT_EQ(first, id_a) << "the most recently freed id";
  auto d = std::move(Device::from_fd(kernel->open_node(nodes[0]), kernel)).value();
  EXPECT_EQ(d.id(), id_c);
}

TEST(UsbDeathTest, ControlDataTooLong) {
  // Runs the dying part in a freshly started process instead of a bare fork, which is unreliable
  // once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 65536 is one more than a 16-bit length can hold; cut to 16 bits it would become 0, so the call
  // must die instead. The device is opened inside the statement, so that it belongs to the dying
  // process.
  EXPECT_DEATH(
      {
        auto kernel = std::make_shared<fake::FakeKernel>();
        kernel->add_device(kNode, standard_descriptors());
        Device dev = std::move(Device::from_fd(kernel->open_node(kNode), kernel)).value();
        Interface iface = std::move(dev.detach_and_claim_interface(0)).value();
        std::vector<std::uint8_t> big(65536);
        (void)iface.control_out({ControlType::Vendor, Recipient::Device, 0, 0, 0, big}, 10ms);
      },
      "length must fit in u16");
}
