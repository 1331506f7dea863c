/*
 * Tests the R82xx tuner driver against a simulated dongle that logs register writes and keeps the
 * chip's registers. A test adds a chip at 0x34 (R820T) or 0x74 (R828D), opens the device so that
 * the real probe and init run, then compares log lines or register values. Chips must be added
 * before the open, or the probe finds nothing. Many tests clear the log after the open so that
 * only the traffic of the step under test is counted.
 */
#include "rtl_fixture.hpp"
#include "tamrix/base/log.hpp"

using namespace tamrix::rtlsdr;
using namespace tamrix::rtlsdr::testing;
using tamrix::log::CaptureSink;
namespace usb = tamrix::usb;
namespace sim = tamrix::rtlsdr::sim;

class R82xxTest : public DongleTest {
 protected:
  // The cast to a reference throws if the probe chose another tuner, so a wrong setup fails the
  // test at once.
  R82xx& r82(RtlSdrDevice& dev) { return dynamic_cast<R82xx&>(*dev.tuner); }
};

// The image covers registers 0x05 to 0x1F, 27 bytes, and leaves in writes of 7, 7, 7 and 6 values
// starting at 0x05, 0x0C, 0x13 and 0x1A.
TEST_F(R82xxTest, InitImageGoesOutInChunksOfSeven) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  const auto i2c = sim.log_of("i2c 34");
  // The probe read's pointer write comes first, then the image.
  ASSERT_GE(i2c.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(i2c.begin() + 1, i2c.begin() + 5),
            (std::vector<std::string>{"i2c 34 05 83 32 75 c0 40 d6 6c", "i2c 34 0c f5 63 75 68 6c 83 80",
                                      "i2c 34 13 00 0f 00 c0 30 48 cc", "i2c 34 1a 60 00 54 ae 4a c0"}));
  EXPECT_EQ(r82(dev).fil_cal_code(), 5);
  // An unchanged value costs no USB traffic.
  sim.clear_log();
  // Writing back the cached value is the case that must be skipped.
  const std::uint8_t same = r82(dev).cached(0x0D);
  ASSERT_TRUE(r82(dev).write_regs(dev.interface, 0x0D, std::span<const std::uint8_t>(&same, 1)).ok());
  EXPECT_TRUE(sim.log().empty());
  // The final values of init in the cache and on the chip agree.
  for (std::uint8_t reg = 0x05; reg <= 0x1F; ++reg) EXPECT_EQ(sim.chip_reg(0x34, reg), r82(dev).cached(reg)) << int(reg);
  // The image carried 0x63 here; later steps of init changed it.
  EXPECT_EQ(r82(dev).cached(0x0D), 0x53);
  // The image had 0xD6 in 0x0A, low bits 0x16; init replaced them with the calibration code 5 and
  // bit 4.
  EXPECT_EQ(r82(dev).cached(0x0A) & 0x1F, 0x10 | 5);
}

// Codes 0 and 15 count as failed and bring one more pass, no matter what that one returns. A 15
// that remains after the second pass is stored as 0.
TEST_F(R82xxTest, FilterCalibrationRetriesOnce) {
  struct Case {
    std::vector<std::uint8_t> codes;  // the code each calibration read reports
    std::uint8_t stored;
    int passes;
  };
  // Each case gets its own kernel and dongle, because calibration runs inside open and needs a
  // chip that was prepared beforehand.
  for (const Case& c : {Case{{0, 7}, 7, 2}, Case{{15, 15}, 0, 2}, Case{{9}, 9, 1}, Case{{15, 0}, 0, 2}}) {
    auto k = std::make_shared<usb::fake::FakeKernel>();
    auto& f = k->add_device("/dev/bus/usb/001/005", dongle_descriptors());
    sim::SimDongle s(f);
    s.add_r82xx(0x34);
    std::size_t reads = 0;
    s.with_chip(0x34, [&](sim::I2cChip& chip) {
      // The codes are copied into the hook, while the read counter is shared by reference and
      // checked after the open.
      chip.before_read = [&, codes = c.codes](sim::I2cChip& ch, std::size_t count) {
        // Only the five-byte status reads count; the one-byte id read of the probe must not shift
        // the passes.
        if (count != 5) return;
        // Each pass reads twice: the PLL's divider check, then the calibration result.
        const std::size_t pass = reads++ / 2;
        // Passes beyond the list repeat its last code instead of reading past the end.
        const std::uint8_t code = codes[std::min(pass, codes.size() - 1)];
        // The chip sends its status bytes with the bits in reverse order, so the hook mirrors the
        // value before storing it. Code 7 makes 0x27, which is stored as 0xE4.
        std::uint8_t logical = static_cast<std::uint8_t>((2 << 4) | code), raw = 0;
        for (int b = 0; b < 8; ++b)
          if (logical & (1 << b)) raw = static_cast<std::uint8_t>(raw | (0x80 >> b));
        ch.regs[4] = raw;
      };
    });
    auto dev = RtlSdrDevice::open(std::move(usb::Device::from_fd(k->open_node("/dev/bus/usb/001/005"), k)).value(), false);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dynamic_cast<R82xx&>(*dev->tuner).fil_cal_code(), c.stored);
    // Two reads for each pass, so this proves how often calibration ran.
    EXPECT_EQ(reads, static_cast<std::size_t>(2 * c.passes));
  }
}

TEST_F(R82xxTest, PllWordsAt100MHz) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  // 103.57 MHz times 32 is a VCO of 3314.24 MHz. Twice the crystal, 57.6 MHz, goes into that 57
  // times and leaves 31.04 MHz, the 31040 given to sdm below. The integer part is split as 57 = 13
  // + 4 * 11 + 0.
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  // LO 103.57 MHz: range 100 MHz, divider 32 (div_num 4), nint 57 (ni 11, si 0), sdm 0x89F6.
  EXPECT_EQ(sim.chip_reg(0x34, 0x1B), 0x34);
  EXPECT_EQ(sim.chip_reg(0x34, 0x10) & 0xE0, 4 << 5);
  EXPECT_EQ(sim.chip_reg(0x34, 0x14), 0x0B);
  EXPECT_EQ(sim.chip_reg(0x34, 0x16), 0x89);
  EXPECT_EQ(sim.chip_reg(0x34, 0x15), 0xF6);
  EXPECT_EQ(sim.chip_reg(0x34, 0x12) & 0x08, 0) << "a fractional part";
  EXPECT_TRUE(sim.chip_reg(0x34, 0x1A) & 0x08) << "locked";
  EXPECT_EQ(R82xx::sdm(31040, 28800), 0x89F6);
  // A remainder this small rounds down to no fraction at all.
  EXPECT_EQ(R82xx::sdm(1, 28800), 0);

  // A retune to the same frequency sends only what changes: the lock bit of 0x1A goes off
  // and on again around the PLL programming; the rest are the status reads' pointer writes.
  sim.clear_log();
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  for (const auto& l : sim.log_of("i2c 34"))
    EXPECT_TRUE(l == "i2c 34 00" || l.rfind("i2c 34 1a ", 0) == 0) << l;
}

TEST_F(R82xxTest, PllWithoutLockOnlyWarns) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  // Set after the open, so init itself still saw a locked PLL.
  sim.set_r82xx_status(0x34, false, 5, 2);
  CaptureSink capture("tamrix_rtlsdr=warn");
  // A missing lock is logged but is no error, and the frequency counts as set.
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  EXPECT_EQ(capture.count("R82xx: PLL did not lock at 103570 kHz (continuing; reception may be absent or degraded)"), 1u);
  EXPECT_EQ(sim.chip_reg(0x34, 0x1A) & 0x08, 0);

  auto low = dev.set_center_freq(1'000'000);  // LO 4.57 MHz: no divider reaches the VCO range
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().to_string(), "tuner PLL error: no valid VCO divider");
  // A zero reference has an error of its own, found before the arithmetic could divide by it.
  dev.tuner->set_xtal(0);
  EXPECT_EQ(dev.set_center_freq(100'000'000).error().to_string(), "tuner PLL error: pll_ref is zero");
}

// A plain R820T asked for HF or for more than its VCO reaches stays as it was, filters included:
// the frequency it stays on keeps its tracking filter.
TEST_F(R82xxTest, AFrequencyOutOfReachChangesNoRegister) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  // One frequency too low and two too high. The last one plus the 3.57 MHz IF is 4297.57 MHz, more
  // than 32 bits hold; a wrapped sum would come out near 2.6 MHz.
  for (const std::uint32_t f : {7'074'000u, 2'000'000'000u, 4'294'000'000u}) {
    SCOPED_TRACE(f);
    sim.clear_log();
    auto r = dev.set_center_freq(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "tuner PLL error: no valid VCO divider");
    // Only tuner traffic is looked at, since the device still switches the repeater on and off
    // around the failed call.
    EXPECT_EQ(sim.log_of("i2c 34"), std::vector<std::string>{});
    EXPECT_EQ(dev.center_freq_hz, 100'000'000u);
    EXPECT_EQ(sim.chip_reg(0x34, 0x1B), 0x34) << "the tracking filter of 100 MHz";
  }
}

// Each bandwidth selects an IF and filter bits in register 0x0B. The tuner is called directly, so
// the returned IF is checked without being passed on to the demodulator.
TEST_F(R82xxTest, IfTable) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  struct Case {
    std::uint32_t bw, if_hz;
    std::uint8_t reg0b;
  };
  const Case cases[] = {{250'000, 2'125'000, 0xE6},   {1'000'000, 1'700'000, 0xEB}, {1'400'000, 1'575'000, 0xEC},
                        {1'800'000, 1'750'000, 0xAC}, {2'048'000, 1'625'000, 0xAF}, {2'400'000, 1'815'000, 0x8F},
                        {3'200'000, 3'570'000, 0x6B}, {6'500'000, 4'570'000, 0x2A}, {8'000'000, 4'570'000, 0x0B}};
  for (const Case& c : cases) {
    auto got = dev.tuner->set_bandwidth(dev.interface, c.bw);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.if_hz) << c.bw;
    // Bit 4 is left out of the comparison.
    EXPECT_EQ(sim.chip_reg(0x34, 0x0B) & 0xEF, c.reg0b) << c.bw;
  }
}

// The gain is built up in turns, LNA step first and then mixer step, and stops as soon as the sum
// reaches the request. So 1 and 9 both end after one LNA step, and 10 needs the first mixer step
// too. Negative requests give the lowest steps and too large ones the highest.
TEST_F(R82xxTest, GainSteps) {
  struct Case {
    std::int32_t g;
    std::uint8_t lna, mix;
  };
  for (const Case& c : {Case{-5, 0, 0}, Case{0, 0, 0}, Case{1, 1, 0}, Case{9, 1, 0}, Case{10, 1, 1}, Case{197, 6, 5},
                        Case{480, 14, 13}, Case{483, 14, 14}, Case{496, 15, 14}, Case{2000, 15, 14}}) {
    EXPECT_EQ(R82xx::gain_indices(c.g), std::make_pair(c.lna, c.mix)) << c.g;
  }
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  ASSERT_TRUE(dev.tuner->set_gain(dev.interface, 480).ok());
  EXPECT_EQ(sim.chip_reg(0x34, 0x05) & 0x0F, 14);
  EXPECT_EQ(sim.chip_reg(0x34, 0x07) & 0x0F, 13);
  EXPECT_TRUE(sim.chip_reg(0x34, 0x05) & 0x10) << "LNA gain manual";
  // In manual mode 0x0C holds a fixed 0x08; going back to automatic below changes it to 0x0B.
  EXPECT_EQ(sim.chip_reg(0x34, 0x0C) & 0x9F, 0x08);
  ASSERT_TRUE(dev.rtl_set_tuner_gain_mode(false).ok());
  EXPECT_FALSE(sim.chip_reg(0x34, 0x05) & 0x10);
  EXPECT_TRUE(sim.chip_reg(0x34, 0x07) & 0x10);
  EXPECT_EQ(sim.chip_reg(0x34, 0x0C) & 0x9F, 0x0B);
}

// On this board HF is mixed up by 28.8 MHz before it reaches the tuner, and the band also chooses
// the input bits of 0x05, bit 3 of 0x06 and GPIO 5. Bit 3 of 0x17 is switched by frequency ranges
// inside the bands.
TEST_F(R82xxTest, BlogV4BandsAndNotch) {
  sim.add_r82xx(0x74);
  RtlSdrDevice dev = open(true);
  // The LO of 39.47 MHz times 64 is 2526.08 MHz, which holds 57.6 MHz 43 times, and 43 = 13 + 4 *
  // 7 + 2.
  ASSERT_TRUE(dev.set_center_freq(7'100'000).ok());
  // LO 7.1 + 28.8 + 3.57 MHz: divider 64, nint 43 (ni 7, si 2).
  EXPECT_EQ(sim.chip_reg(0x74, 0x14), 7 + (2 << 6));
  EXPECT_TRUE(sim.chip_reg(0x74, 0x17) & 0x08);
  EXPECT_TRUE(sim.chip_reg(0x74, 0x06) & 0x08);
  EXPECT_EQ(sim.chip_reg(0x74, 0x05) & 0x60, 0x20);
  EXPECT_TRUE(sim.sys_reg(0x3003) & 0x20) << "GPIO 5 is an output";
  EXPECT_FALSE(sim.sys_reg(0x3001) & 0x20) << "low for HF";

  // Another HF frequency switches nothing.
  sim.clear_log();
  ASSERT_TRUE(dev.set_center_freq(14'200'000).ok());
  EXPECT_TRUE(sim.log_of("sys").empty());

  struct Notch {
    std::uint32_t f;
    bool set;
  };
  // 2200000 and 2200001 pin the upper edge of one range to the hertz. The last entry leaves the
  // device on UHF for the checks after the loop.
  for (const Notch& n : {Notch{100'000'000, false}, Notch{150'000'000, true}, Notch{2'200'000, false},
                         Notch{2'200'001, true}, Notch{200'000'000, false}, Notch{500'000'000, true}}) {
    ASSERT_TRUE(dev.set_center_freq(n.f).ok()) << n.f;
    EXPECT_EQ((sim.chip_reg(0x74, 0x17) & 0x08) != 0, n.set) << n.f;
  }
  // Now on UHF: GPIO 5 high, input bits 0.
  EXPECT_TRUE(sim.sys_reg(0x3001) & 0x20);
  EXPECT_EQ(sim.chip_reg(0x74, 0x05) & 0x60, 0x00);
  // Coming back from UHF proves that the input bits are rewritten in this direction too.
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  EXPECT_EQ(sim.chip_reg(0x74, 0x05) & 0x60, 0x60);
  EXPECT_FALSE(sim.chip_reg(0x74, 0x06) & 0x08);
}

TEST_F(R82xxTest, PlainR828DInputSwitchesAt345MHz) {
  sim.add_r82xx(0x74);
  RtlSdrDevice dev = open(false);
  auto input_writes = [&] {
    std::size_t n = 0;
    // Matches by length, so that only single-byte writes to 0x05 count and not a longer burst
    // starting there. The log is not cleared between tunings, so the counts add up.
    for (const auto& l : sim.log_of("i2c 74 05")) n += l.size() == std::string("i2c 74 05 xx").size();
    return n;
  };
  sim.clear_log();
  ASSERT_TRUE(dev.set_center_freq(300'000'000).ok());
  EXPECT_EQ(sim.chip_reg(0x74, 0x05) & 0x60, 0x60);
  EXPECT_EQ(input_writes(), 1u);
  ASSERT_TRUE(dev.set_center_freq(320'000'000).ok());
  EXPECT_EQ(input_writes(), 1u) << "unchanged input, no write";
  // Above the limit the input bits change, which costs the second write.
  ASSERT_TRUE(dev.set_center_freq(400'000'000).ok());
  EXPECT_EQ(sim.chip_reg(0x74, 0x05) & 0x60, 0x00);
  EXPECT_EQ(input_writes(), 2u);
}

TEST_F(R82xxTest, ShortStatusReadIsAnError) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  // The limit is set after the open, because init needs full status reads as well.
  sim.with_chip(0x34, [](sim::I2cChip& c) { c.max_read = 3; });
  auto r = dev.set_center_freq(100'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "USB register transfer length mismatch: expected 5, got 3");
  // No tuning had succeeded yet, so the stored frequency is still its initial 0.
  EXPECT_EQ(dev.center_freq_hz, 0u);
}

TEST_F(R82xxTest, StandbyBeforeInitWritesNothing) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  // A second driver object for the same chip that never ran init; it has to stay silent even
  // though the chip is there and awake.
  R82xx fresh(RtlTunerKind::R820T, 28'800'000, 0x34, false);
  sim.clear_log();
  ASSERT_TRUE(fresh.standby(dev.interface).ok());
  EXPECT_TRUE(sim.log().empty());
  ASSERT_TRUE(dev.tuner->standby(dev.interface).ok());
  EXPECT_EQ(sim.chip_reg(0x34, 0x06), 0xB1);
  EXPECT_EQ(sim.chip_reg(0x34, 0x19), 0x0C);
}
