/*
 * Tests opening, configuring and reading a dongle through RtlSource. An entry leads to a device by
 * index or serial, or a host provider hands over a descriptor; rate, correction, gain, bias tee
 * and frequency are then applied, and read_block turns the byte stream into complex samples. The
 * simulator's registers and log show what reached the device, and captured log lines show when it
 * was released. Faults are injected in the fake kernel or the simulator to check the error texts
 * and what still works afterwards.
 */
#include <atomic>
#include <filesystem>

#include "rtl_fixture.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/devices/usb_host.hpp"

using namespace tamrix::devices;
using namespace tamrix::devices::testing;
using tamrix::log::CaptureSink;
using tamrix::rtlsdr::RtlTunerKind;
namespace usb = tamrix::usb;
using tamrix::Err;
using tamrix::Result;

TEST_F(RtlOpenTest, FoundByIndexOrBySerial) {
  {
    RtlRadioEntry e = entry();
    e.device_index = index_of("00000001");
    CaptureSink capture("tamrix_devices=info");
    auto src = open(e);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_TRUE(d5.fake->is_open());
    EXPECT_FALSE(d6.fake->is_open());
    EXPECT_EQ(src->sample_rate(), 2'048'000u);
    // Two bytes make one sample, so this is 24,576 samples, or 12 ms at 2.048 MHz.
    EXPECT_EQ(src->block_bytes(), 49'152u);
    EXPECT_TRUE(capture.contains("RTL-SDR open: R820T/R820T2 tuner, 100000000 Hz @ 2.048 Msps, gain auto"));
  }
  {
    RtlRadioEntry e = entry();
    e.serial = "  ABC 123 \t";  // surrounding white space is not part of the serial
    // No device has this index, so the open can only succeed if the serial takes precedence.
    e.device_index = 7;
    auto src = open(e);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_TRUE(d6.fake->is_open());
    EXPECT_FALSE(src->device().is_blog_v4);
  }
  {
    RtlRadioEntry e = entry();
    e.serial = "   ";  // only spaces: no serial, the index decides
    e.device_index = index_of("V4");
    e.gain_tenths_db = 197;
    CaptureSink capture("tamrix_devices=info");
    auto src = open(e);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_TRUE(src->device().is_blog_v4) << "from the sysfs strings";
    EXPECT_EQ(src->device().tuner_kind, RtlTunerKind::R828D);
    EXPECT_TRUE(capture.contains("gain 19.7 dB"));
  }
}

TEST_F(RtlOpenTest, FindingFailures) {
  RtlRadioEntry e = entry();
  e.serial = "nope";
  // The outer text tells how the device was looked for, by serial or by index, and the inner one
  // why that failed.
  EXPECT_EQ(open(e).error().message(), "no RTL-SDR with serial \"nope\": no RTL-SDR device with serial \"nope\"");
  e.serial = "abc 123";  // byte for byte
  EXPECT_FALSE(open(e).ok());
  e.serial.reset();
  // Indexes start at zero and the listing has three dongles, so 3 is the first one past the end.
  e.device_index = 3;
  EXPECT_EQ(open(e).error().message(), "can't open RTL-SDR #3: no matching RTL-SDR device at index 3");

  // The dongle is still listed, so the failure now comes from opening its node and carries the
  // errno.
  d5.fake->set_open_error(EACCES);
  e.device_index = index_of("00000001");
  EXPECT_EQ(open(e).error().message(), fmt::format("can't open RTL-SDR #{}: failed to open USB device: permission denied (errno 13)",
                                         e.device_index));

  // The message names the usual sysfs folder, whatever root was passed in.
  auto missing = open_rtlsdr_with(entry(), kernel, "/nonexistent");
  EXPECT_EQ(missing.error().message(), "can't open RTL-SDR #0: failed to open USB device: /sys/bus/usb/devices/ not found (errno 2)");
  RtlRadioEntry by_serial = entry();
  by_serial.serial = "X";
  EXPECT_EQ(open_rtlsdr_with(by_serial, kernel, "/nonexistent").error().message(),
            "no RTL-SDR with serial \"X\": failed to open USB device: /sys/bus/usb/devices/ not found (errno 2)");
}

// The product's own opening on whatever this machine has. Each honest outcome of a real machine
// without a usable dongle has its own message: no USB sysfs (a container), USB without a dongle
// (an ordinary PC), or a dongle this user may not open.
TEST_F(RtlOpenTest, ThisMachineWithoutAUsableDongle) {
  auto real = open_rtlsdr(entry());
  if (real.ok()) GTEST_SKIP() << "this machine has an RTL-SDR";
  const std::string error = real.error().message();
  EXPECT_TRUE(error == "can't open RTL-SDR #0: failed to open USB device: /sys/bus/usb/devices/ not found (errno 2)" ||
              error == "can't open RTL-SDR #0: no matching RTL-SDR device at index 0" ||
              error == "can't open RTL-SDR #0: failed to open USB device: permission denied (errno 13)")
      << error;
}

TEST_F(RtlOpenTest, UsbWithoutADongle) {
  // A folder that exists but is empty is a different case from a missing one: the listing works
  // and finds no match. Creating it again on a later run is no error.
  const std::string root = ::testing::TempDir() + "/rtl-usb-without-dongle";
  std::filesystem::create_directories(root);  // the devices folder of a USB bus with nothing on it
  EXPECT_EQ(open_rtlsdr_with(entry(), kernel, root).error().message(), "can't open RTL-SDR #0: no matching RTL-SDR device at index 0");
}

TEST_F(RtlOpenTest, ConfigurationFailuresReleaseTheDevice) {
  struct Case {
    void (*change)(RtlRadioEntry&);
    const char* message;
  };
  // Each row spoils one setting. The last frequency is two to the power of 32, the first value
  // that doesn't fit in 32 bits; narrowed without a check, it would become 0 Hz.
  const Case cases[] = {
      {[](RtlRadioEntry& e) { e.sample_rate = 100; },
       "set sample rate 100 Hz: unsupported sample rate 100 Hz (valid: 225001..=300000 or 900001..=3200000)"},
      {[](RtlRadioEntry& e) { e.ppm = -1'000'000; },
       "set ppm -1000000: unsupported frequency correction -1000000 ppm (valid: -1000..=1000)"},
      {[](RtlRadioEntry& e) { e.frequency = 4'294'967'296ull; }, "center frequency 4294967296 Hz out of range"},
  };
  for (const Case& c : cases) {
    RtlRadioEntry e = entry();
    e.device_index = index_of("00000001");
    c.change(e);
    // Clearing in each round means that after the loop the log holds only the writes of the last
    // row, which the checks there depend on.
    d5.sim->clear_log();
    CaptureSink capture("tamrix_rtlsdr=debug");
    auto src = open(e);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().message(), c.message);
    EXPECT_TRUE(capture.contains("RTL-SDR: device released (tuner + demod left powered so the VCO stays locked for reopen)"));
    // Polled, because the node may be closed slightly after the failed open has returned.
    EXPECT_TRUE(eventually([&] { return !d5.fake->is_open(); }));
  }
  // The out-of-range frequency is refused after rate, ppm, gain and bias tee were applied.
  const auto log = d5.sim->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "demod 1 9f 03 84"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "demod 0 19 25"), log.end());
  EXPECT_FALSE(d5.sim->log_of("sys 3001").empty());
}

TEST_F(RtlOpenTest, GainManualAndAutomatic) {
  RtlRadioEntry e = entry();
  e.device_index = index_of("00000001");
  e.gain_tenths_db = 200;  // 200 tenths snap to 197
  auto src = open(e);
  ASSERT_TRUE(src.ok()) << src.error().message();
  // The two values checked for this register, 0x05 and 0x25, differ only in bit 0x20, which
  // follows the automatic gain.
  EXPECT_EQ(d5.sim->demod_reg(0, 0x19), 0x05) << "RTL AGC off";
  EXPECT_EQ(d5.sim->chip_reg(0x34, 0x05) & 0x0F, 6);  // 197 = LNA 6 + mixer 5
  EXPECT_EQ(d5.sim->chip_reg(0x34, 0x07) & 0x0F, 5);
  ASSERT_TRUE(src->set_gain(std::nullopt).ok());
  EXPECT_EQ(d5.sim->demod_reg(0, 0x19), 0x25) << "RTL AGC on";

  // Puts the tuner in manual mode while it still answers. The same call below then has no mode to
  // change and fails at the gain itself.
  ASSERT_TRUE(src->set_gain(200).ok());
  d5.sim->fail_writes(6, 0x34, 1000);  // the tuner stops answering; its gain mode is cached
  // The text quotes the snapped gain, 197, not the 200 that was asked for.
  EXPECT_EQ(src->set_gain(200).error().message(), "set tuner gain 197: USB control transfer failed: endpoint stalled");
  EXPECT_EQ(src->retune(145'000'000).error().message(),
            "retune to 145000000 Hz: USB control transfer failed: endpoint stalled");

  struct Snap {
    RtlTunerKind kind;
    std::int32_t in, out;
  };
  // A request moves to a gain the tuner kind offers, which may lie well away from it: 0 becomes
  // -54 on one kind and -40 on another. In the last two rows the request comes back unchanged.
  for (const Snap& s : {Snap{RtlTunerKind::R820T, 200, 197}, Snap{RtlTunerKind::R820T, 11, 9},
                        Snap{RtlTunerKind::R828D, 483, 480}, Snap{RtlTunerKind::E4000, 2, -10},
                        Snap{RtlTunerKind::FC0013, 0, -54}, Snap{RtlTunerKind::FC0013, 62, 61},
                        Snap{RtlTunerKind::FC0012, 0, -40}, Snap{RtlTunerKind::FC2580, 123, 123},
                        Snap{RtlTunerKind::None, -7, -7}}) {
    EXPECT_EQ(rtl_snap_gain(s.kind, s.in), s.out);
  }
}

TEST_F(RtlOpenTest, BiasTeeFollowsTheSetting) {
  RtlRadioEntry e = entry();
  e.device_index = index_of("00000001");
  e.bias_tee = true;
  { ASSERT_TRUE(open(e).ok()); }
  EXPECT_TRUE(d5.sim->sys_reg(0x3001) & 0x01);
  // The same dongle is opened again with the setting off. The bit seen set above must now be
  // written low, not left as the earlier opening had it.
  e.bias_tee = false;
  // The first source has to let go of the node before the second open tries it.
  ASSERT_TRUE(eventually([&] { return !d5.fake->is_open(); }));
  auto src = open(e);
  ASSERT_TRUE(src.ok());
  EXPECT_FALSE(d5.sim->sys_reg(0x3001) & 0x01) << "GPIO 0 driven low";
  EXPECT_TRUE(d5.sim->sys_reg(0x3003) & 0x01);
}

TEST_F(RtlOpenTest, NoTunerFailsAtTheGainStep) {
  auto& f = kernel->add_device("/dev/bus/usb/001/009", dongle_descriptors());
  tamrix::rtlsdr::sim::SimDongle bare(f);  // no tuner on its I2C bus
  // Handed over by a provider, so no sysfs record is needed.
  struct Provider final : UsbHostProvider {
    int fd;
    Result<UsbOpenedDevice, UsbHostError> open_device(std::span<const usb::VidPid>, const std::optional<std::string>&) override {
      // The three strings and the keep-alive are optional; a descriptor alone is enough to open a
      // device.
      return UsbOpenedDevice{std::nullopt, std::nullopt, std::nullopt, fd, nullptr};
    }
  };
  auto p = std::make_shared<Provider>();
  p->fd = kernel->open_node("/dev/bus/usb/001/009");
  auto src = open(entry(), p);
  // The entry asks for no fixed gain, so automatic gain is the first step that needs a tuner.
  // Sample rate and correction come before it and pass without one.
  EXPECT_EQ(src.error().message(), "enable tuner AGC: unsupported tuner — only R82xx implemented: unknown");
}

TEST_F(RtlOpenTest, ProviderPath) {
  // Its destructor notes whether the release line had already been logged, which turns the order
  // of destruction into something the test can check.
  struct KeepAlive {
    std::atomic<bool>* released_first;
    CaptureSink* capture;
    ~KeepAlive() { *released_first = capture->contains("RTL-SDR: device released"); }
  };
  // Remembers what it was asked for, so the test can see that the serial arrives trimmed and that
  // an unset one stays unset. One particular serial makes it refuse.
  struct Provider final : UsbHostProvider {
    std::shared_ptr<usb::fake::FakeKernel> kernel;
    std::atomic<bool>* flag;
    CaptureSink* capture;
    std::vector<usb::VidPid> ids;
    std::optional<std::string> serial;
    Result<UsbOpenedDevice, UsbHostError> open_device(std::span<const usb::VidPid> wanted,
                                                     const std::optional<std::string>& s) override {
      ids.assign(wanted.begin(), wanted.end());
      serial = s;
      if (s == "refuse") return Err{UsbHostError::refused("the host says no: USB access was not granted")};
      // The temporary KeepAlive copied into the shared one is destroyed straight away and stores
      // false, as nothing has been released yet. The shared copy dies later and writes the value
      // that counts.
      return UsbOpenedDevice{std::string("RTLSDRBlog"), std::string("V4"), std::string("Blog V4"),
                             kernel->open_node("/dev/bus/usb/001/008"),
                             std::make_shared<KeepAlive>(KeepAlive{flag, capture})};
    }
  };
  // The flag and the sink are declared ahead of the provider and the source because the
  // keep-alive's destructor uses both.
  std::atomic<bool> released_first{false};
  CaptureSink capture("tamrix_rtlsdr=debug,tarsel=debug");
  auto provider = std::make_shared<Provider>();
  provider->kernel = kernel;
  provider->flag = &released_first;
  provider->capture = &capture;
  RtlRadioEntry e = entry();
  e.serial = " refuse ";
  EXPECT_EQ(open(e, provider).error().message(), "the host says no: USB access was not granted") << "the provider's text, unchanged";
  EXPECT_EQ(provider->serial, "refuse");
  EXPECT_EQ(provider->ids, (std::vector<usb::VidPid>{{0x0BDA, 0x2832}, {0x0BDA, 0x2838}}));

  e.serial.reset();
  {
    // The inner scope ends the source, and with it the device and then the keep-alive, before the
    // flag is read.
    auto src = open(e, provider);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_TRUE(src->device().is_blog_v4) << "from the provider's strings";
    EXPECT_EQ(provider->serial, std::nullopt);
    EXPECT_TRUE(capture.contains("Wrapping fd "));
  }
  EXPECT_TRUE(released_first) << "the keep-alive goes after the device";
}

TEST(UsbHost, NoProviderInstalled) {
  // A null provider is an accepted argument and gives an error with a fixed text.
  auto r = usb_host::open_device(nullptr, rtl_usb_ids(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "this app has no USB provider installed, so USB radios can't be opened here");
  EXPECT_EQ(r.error().message().size(), 74u);
}

// ---- the sample source -------------------------------------------------------------------

TEST(RtlSamples, ConversionAndBlockSizes) {
  // A byte b maps to (b - 127.5) / 127.5, so 0 gives -1 and 255 gives 1. The midpoint lies between
  // 127 and 128, so no byte becomes exactly zero.
  const auto& t = rtl_iq_table();
  EXPECT_EQ(t[0], -1.0);
  EXPECT_EQ(t[255], 1.0);
  EXPECT_DOUBLE_EQ(t[127], -0.5 / 127.5);
  EXPECT_DOUBLE_EQ(t[128], 0.5 / 127.5);
  std::vector<std::complex<double>> out;
  // The first pair, 0 and 255, becomes (-1, 1); the second is 128 and 127; the 9 has no partner.
  const std::uint8_t bytes[] = {0, 255, 128, 127, 9};
  rtl_convert_iq(bytes, out);
  ASSERT_EQ(out.size(), 2u) << "a trailing odd byte is ignored";
  EXPECT_EQ(out[0], std::complex<double>(-1.0, 1.0));
  // Block sizes are whole multiples of 16,384 bytes and grow with the rate, from one unit in the
  // first rows to four in the last.
  for (const auto& [rate, bytes_per_block] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {250'000, 16'384}, {1'024'000, 16'384}, {1'200'000, 32'768}, {2'048'000, 49'152},
           {2'400'000, 65'536}, {3'200'000, 65'536}}) {
    EXPECT_EQ(rtl_block_bytes(rate), bytes_per_block) << rate;
  }
}

class RtlReadTest : public RtlOpenTest {
 protected:
  // An optional, because the member exists before SetUp has opened anything. As a member of the
  // derived class it is destroyed before the simulators and the kernel it reads from.
  std::optional<RtlSource> src;
  void SetUp() override {
    RtlRadioEntry e = entry();
    e.device_index = index_of("00000001");
    auto opened = open(e);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    src.emplace(std::move(opened).value());
  }
  // Fills each transfer completely with bytes that count up and wrap after 255. The counter lives
  // in the lambda and carries on from one transfer to the next, so the first block starts with 0,
  // 1, 2, 3.
  void stream() {
    d5.fake->set_in_source(0x81, [n = std::uint8_t{0}](std::span<std::uint8_t> buf) mutable -> std::optional<int> {
      for (auto& b : buf) b = n++;
      return static_cast<int>(buf.size());
    });
  }
};

TEST_F(RtlReadTest, DeliversBlocks) {
  stream();
  EXPECT_FALSE(src->device().reader.has_value()) << "created by the first read";
  std::vector<std::complex<double>> out;
  auto n = src->read_block(out);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The count is in samples, half of the 49,152 bytes in a block.
  EXPECT_EQ(*n, 24'576u);
  ASSERT_EQ(out.size(), 24'576u);
  EXPECT_EQ(out[0], std::complex<double>(rtl_iq_table()[0], rtl_iq_table()[1]));
  EXPECT_EQ(out[1], std::complex<double>(rtl_iq_table()[2], rtl_iq_table()[3]));
  EXPECT_TRUE(src->device().reader.has_value());
  EXPECT_EQ(src->device().reader->transfer_size(), 49'152u);
  EXPECT_EQ(d5.fake->submissions().back().buffer_length, 49'152);
  const auto* data = out.data();
  ASSERT_TRUE(src->read_block(out).ok());
  EXPECT_EQ(out.data(), data) << "the vector is reused";
}

TEST_F(RtlReadTest, TimeoutLeavesTheVector) {
  // Known values are put in first, to show that a read without data leaves them alone. Such a read
  // succeeds with a count of 0, so callers must look at the count before using the vector.
  std::vector<std::complex<double>> out(3, {0.25, 0.5});
  auto n = src->read_block(out);  // nothing arrives within 2 s
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(out, std::vector<std::complex<double>>(3, {0.25, 0.5}));
  EXPECT_TRUE(d5.fake->discards().empty()) << "nothing cancelled";
}

TEST_F(RtlReadTest, StallAndFaultRecoverOnTheNextCall) {
  std::vector<std::complex<double>> out;
  for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{
           {-EPIPE, "read: USB bulk read failed: endpoint stalled"},
           {-EPROTO, "read: USB bulk read failed: hardware fault or protocol violation"}}) {
    // A negative errno returned here becomes the status of the transfer in place of a byte count.
    d5.fake->set_in_source(0x81, [s = status](std::span<std::uint8_t>) -> std::optional<int> { return s; });
    // Blocks read ahead before the fault still come first.
    auto failed = src->read_block(out);
    // The limit keeps the test from looping for ever if the error never comes. In the second
    // round, good blocks from the stream of the first may still be waiting.
    for (int i = 0; i < 20 && failed.ok(); ++i) failed = src->read_block(out);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), text);
    EXPECT_FALSE(src->device().reader.has_value()) << "dropped so the next call starts afresh";
    // Only the source of bytes is replaced. The next read builds a new reader on the device that
    // is already open, so a stall or fault needs no reopening.
    stream();
    auto again = src->read_block(out);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, 24'576u);
  }
}

TEST_F(RtlReadTest, UnplugEndsInAnError) {
  stream();
  std::vector<std::complex<double>> out;
  ASSERT_TRUE(src->read_block(out).ok());
  d5.fake->unplug();
  // Whatever was read ahead is delivered; then every call fails at once.
  int errors = 0;
  const auto start = std::chrono::steady_clock::now();
  // Three errors in a row show that the failure is lasting; the limit of 20 leaves room for blocks
  // that were already read ahead.
  for (int i = 0; i < 20 && errors < 3; ++i) {
    auto r = src->read_block(out);
    if (!r.ok()) {
      ++errors;
      EXPECT_EQ(r.error().message(), "read: USB bulk read failed: device disconnected");
    }
  }
  EXPECT_EQ(errors, 3);
  // An idle read takes 2 seconds to time out, so a single call that waited would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no call waits for the time-out";
}
