/*
 * Tests the E4000, FC0012, FC0013 and FC2580 tuner drivers through the simulated dongle. Each test
 * plants an id in a chip register, opens the device so that the probe finds that tuner, then tunes
 * or sets gain and bandwidth and checks the I2C log and the chip's registers. Registers keep their
 * values between steps, so a later check can depend on an earlier tuning. The last test checks the
 * nearest-value table search on its own.
 */
#include <algorithm>

#include "rtl_fixture.hpp"
#include "tamrix/rtlsdr/zero_if.hpp"

using namespace tamrix::rtlsdr;
using namespace tamrix::rtlsdr::testing;
namespace sim = tamrix::rtlsdr::sim;

class ZeroIfTest : public DongleTest {
 protected:
  bool logged(const std::string& line) {
    const auto l = sim.log();
    // Compares whole lines, so a write that stalled does not count as logged.
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  RtlSdrDevice open_with(std::uint8_t addr, std::uint8_t id_reg, std::uint8_t id) {
    // add_chip() returns the existing chip if there is one, so status bits a test has already set
    // survive. The id must be in place before open() probes.
    auto& chip = sim.add_chip(addr);
    chip.regs[id_reg] = id;
    return open();
  }
};

TEST_F(ZeroIfTest, E4000Synthesiser) {
  sim.add_chip(0xC8).regs[0x07] = 0x01;  // locked
  RtlSdrDevice dev = open_with(0xC8, 0x02, 0x40);
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::E4000);
  sim.clear_log();
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  // Row 108,300 kHz (R 32), N 111, Z 0x1C71; band 0, filter 0.
  EXPECT_TRUE(logged("i2c c8 0d 0d"));
  // 3,200 MHz / 28.8 MHz is 111.11, so N is 111 (0x6f); the rest, 3.2 / 28.8 x 65,536, is 7,281 or
  // 0x1C71, sent low byte first.
  EXPECT_TRUE(logged("i2c c8 09 6f 71 1c"));
  EXPECT_EQ(sim.chip_reg(0xC8, 0x78), 0x03);
  EXPECT_EQ(sim.chip_reg(0xC8, 0x07) & 0x06, 0);
  EXPECT_EQ(sim.chip_reg(0xC8, 0x10) & 0x0F, 0);

  ASSERT_TRUE(dev.set_center_freq(1'150'000'000).ok());
  // Bits 1 and 2 hold the band, but bit 0 is the lock flag set above. A band write has to keep it,
  // or a lock check would read unlocked.
  EXPECT_EQ(sim.chip_reg(0xC8, 0x07) & 0x06, 3 << 1);
  EXPECT_EQ(sim.chip_reg(0xC8, 0x10) & 0x0F, 0) << "nearest L-band centre 1,300,000 kHz";
  EXPECT_EQ(sim.chip_reg(0xC8, 0x78), 0x00);
  ASSERT_TRUE(dev.set_center_freq(500'000'000).ok());
  EXPECT_EQ(sim.chip_reg(0xC8, 0x10) & 0x0F, 6) << "nearest UHF centre 505,000 kHz";

  // The two calls differ by 1 Hz around a limit in whole kilohertz: 1,200,001,000 Hz is 1,200,001
  // kHz and too high, while 1,200,000,999 Hz still counts as 1,200,000 kHz.
  EXPECT_EQ(dev.set_center_freq(1'200'001'000).error().to_string(), "tuner PLL error: E4000: frequency above synth range");
  EXPECT_TRUE(dev.set_center_freq(1'200'000'999).ok());

  sim.with_chip(0xC8, [](sim::I2cChip& c) { c.regs[0x07] = 0x00; });
  sim.clear_log();
  EXPECT_EQ(dev.set_center_freq(100'000'000).error().to_string(), "tuner PLL error: E4000: PLL failed to lock");
  EXPECT_EQ(sim.log_of("i2c c8 0e").size(), 2u) << "one pointer write for the read, one write";
  EXPECT_TRUE(sim.chip_reg(0xC8, 0x0E) & 0x04);
  // The chip is still unlocked, so this error also shows that the oscillator is checked before the
  // lock.
  dev.tuner->set_xtal(0);
  EXPECT_EQ(dev.set_center_freq(100'000'000).error().to_string(), "tuner PLL error: E4000: reference oscillator is zero");
}

TEST_F(ZeroIfTest, E4000GainAndBandwidth) {
  sim.add_chip(0xC8).regs[0x07] = 0x01;
  RtlSdrDevice dev = open_with(0xC8, 0x02, 0x40);
  struct Case {
    std::int32_t g;
    std::uint8_t code;
  };
  // Gains between table rows take the nearest one, and the extremes of 1000 and -1000 settle on
  // codes 14 and 0 instead of failing.
  for (const Case& c : {Case{12, 4}, Case{37, 5}, Case{-38, 0}, Case{1000, 14}, Case{-1000, 0}}) {
    ASSERT_TRUE(dev.tuner->set_gain(dev.interface, c.g).ok());
    EXPECT_EQ(sim.chip_reg(0xC8, 0x14) & 0x0F, c.code) << c.g;
  }
  ASSERT_TRUE(dev.rtl_set_tuner_gain_mode(true).ok());
  EXPECT_EQ(sim.chip_reg(0xC8, 0x1A) & 0x0F, 0);
  EXPECT_EQ(sim.chip_reg(0xC8, 0x20) & 0x01, 0);
  // 2.048 MHz: rc 1,900 (index 15), channel 1,800 (13), IF 2,150 (31); IF 0 back.
  auto if_hz = dev.tuner->set_bandwidth(dev.interface, 2'048'000);
  ASSERT_TRUE(if_hz.ok());
  EXPECT_EQ(*if_hz, 0u);
  // One register holds both filter indexes, rc in the high half and channel in the low half: 0xFD.
  EXPECT_EQ(sim.chip_reg(0xC8, 0x11), (15 << 4) | 13);
  EXPECT_EQ(sim.chip_reg(0xC8, 0x12), 31);
  // Zero IF: the sample rate leaves the demodulator's IF registers at the open's zeros.
  ASSERT_TRUE(dev.rtl_set_sample_rate(2'048'000).ok());
  EXPECT_EQ(sim.demod_reg(1, 0x19), 0);
  EXPECT_EQ(sim.demod_reg(1, 0x1A), 0);
  ASSERT_TRUE(dev.tuner->standby(dev.interface).ok());
  EXPECT_EQ(sim.chip_reg(0xC8, 0x00) & 0x02, 0);
}

TEST_F(ZeroIfTest, Fc0012Bands) {
  RtlSdrDevice dev = open_with(0xC6, 0x00, 0xA1);
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::FC0012);
  sim.clear_log();
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  // Multiplier 32: f_vco 3,200,000 kHz, xdiv 222 (pm 27, am 6), xin 0x1C71, high VCO.
  EXPECT_TRUE(logged("i2c c6 01 06 1b 1c 71 47 2a"));
  ASSERT_TRUE(dev.set_center_freq(600'000'000).ok());
  // Multiplier 4: f_vco 2,400,000 kHz, xdiv 167 (pm 20, am 7), xin 0x5555 + 0x8000; the low
  // VCO reads 0 in calibration and is re-calibrated with register 0x06 bits 0x28.
  EXPECT_TRUE(logged("i2c c6 01 07 14 d5 55 0f 22"));
  EXPECT_TRUE(logged("i2c c6 06 2a"));
  // Codes do not rise with gain: 185 gives 23 and 186 gives 16, so the switch between two rows
  // falls between these inputs.
  for (const auto& [g, code] : std::vector<std::pair<int, int>>{{0, 0}, {100, 8}, {186, 16}, {185, 23}, {-1000, 2}}) {
    ASSERT_TRUE(dev.tuner->set_gain(dev.interface, g).ok());
    EXPECT_EQ(sim.chip_reg(0xC6, 0x13) & 0x1F, code) << g;
  }
}

TEST_F(ZeroIfTest, Fc0013BandsGainAndBandwidthBits) {
  RtlSdrDevice dev = open_with(0xC6, 0x00, 0xA3);
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::FC0013);
  // Needed to reach bw_bits(); the reference cast throws if the tuner is of another type.
  auto& fc = dynamic_cast<Fc001x&>(*dev.tuner);
  sim.clear_log();
  // Before any tuning a bandwidth only stores its bits.
  ASSERT_TRUE(fc.set_bandwidth(dev.interface, 2'000'000).ok());
  EXPECT_EQ(fc.bw_bits(), 0x80);
  EXPECT_TRUE(sim.log().empty());

  ASSERT_TRUE(dev.set_center_freq(1'000'000'000).ok());
  // The top three bits of 0x14 select the band and the low five carry the gain code checked
  // further down.
  EXPECT_EQ(sim.chip_reg(0xC6, 0x14) & 0xE0, 0x20);
  EXPECT_EQ(sim.chip_reg(0xC6, 0x06) & 0xC0, 0x80) << "the stored bandwidth bits";
  // Multiplier 2 (the no-limit row): f_vco 2,000,000 kHz, xdiv 139 (pm 17, am 3).
  EXPECT_EQ(sim.chip_reg(0xC6, 0x01), 3);
  EXPECT_EQ(sim.chip_reg(0xC6, 0x02), 17);
  // After tuning, a bandwidth change tunes again.
  sim.clear_log();
  ASSERT_TRUE(fc.set_bandwidth(dev.interface, 6'500'000).ok());
  EXPECT_EQ(sim.chip_reg(0xC6, 0x06) & 0xC0, 0x40);
  // The trailing space matters: it skips a bare pointer write made for a read and matches only
  // writes that carry data.
  EXPECT_FALSE(sim.log_of("i2c c6 01 ").empty());

  struct Case {
    std::int32_t g;
    std::uint8_t code;
  };
  for (const Case& c : {Case{62, 14}, Case{0, 6}, Case{61, 14}, Case{197, 16}, Case{-99, 2}}) {
    ASSERT_TRUE(dev.tuner->set_gain(dev.interface, c.g).ok());
    EXPECT_EQ(sim.chip_reg(0xC6, 0x14) & 0x1F, c.code) << c.g;
  }
  EXPECT_EQ(sim.chip_reg(0xC6, 0x13), 0x0A);
  ASSERT_TRUE(dev.rtl_set_tuner_gain_mode(true).ok());
  EXPECT_TRUE(sim.chip_reg(0xC6, 0x0D) & 0x08);
  EXPECT_EQ(dev.set_center_freq(1'000).error().to_string(), "tuner PLL error: FC001x: frequency out of range");
}

TEST_F(ZeroIfTest, Fc2580ReferenceDividerAndFilter) {
  sim.add_chip(0xAC).regs[0x2F] = 0xC0;  // filter calibration done
  RtlSdrDevice dev = open_with(0xAC, 0x01, 0x56);
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::FC2580);
  EXPECT_EQ(dev.tuner_xtal_hz, 16'384'000u);
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  // f_lo 1.2 GHz is below 76 x 16.384 MHz: R 4, ref 4,096,000, n 146, k 0x7C000.
  EXPECT_EQ(sim.chip_reg(0xAC, 0x18), 0x20 | 0x07);
  EXPECT_EQ(sim.chip_reg(0xAC, 0x1A), 0xC0);
  EXPECT_EQ(sim.chip_reg(0xAC, 0x1B), 0x00);
  EXPECT_EQ(sim.chip_reg(0xAC, 0x1C), 146);
  EXPECT_EQ(sim.chip_reg(0xAC, 0x02), 0x80 | 0x06);
  ASSERT_TRUE(dev.set_center_freq(1'300'000'000).ok());
  EXPECT_EQ(sim.chip_reg(0xAC, 0x18) & 0x30, 0x00) << "f_lo 2.6 GHz: R 1";
  EXPECT_EQ(sim.chip_reg(0xAC, 0x02), 0x40 | 0x08 | 0x06);

  // 1,530,000 Hz is the last value that gets the narrowest filter tested here; 1 Hz more selects
  // the next.
  ASSERT_TRUE(dev.tuner->set_bandwidth(dev.interface, 1'530'000).ok());
  EXPECT_EQ(sim.chip_reg(0xAC, 0x36), 0x1C);
  ASSERT_TRUE(dev.tuner->set_bandwidth(dev.interface, 1'530'001).ok());
  EXPECT_EQ(sim.chip_reg(0xAC, 0x36), 0x18);
  // Integer division drops the fraction: 72,089,600 / 1,000,000 gives 72.
  EXPECT_EQ(sim.chip_reg(0xAC, 0x37), (4400u * 16384u) / 1'000'000u);
  auto& fc = dynamic_cast<Fc2580&>(*dev.tuner);
  EXPECT_EQ(fc.set_filter(dev.interface, 2).error().to_string(), "unsupported filter bandwidth 2 Hz");

  // A calibration that never reports done is not an error.
  sim.with_chip(0xAC, [](sim::I2cChip& c) { c.regs[0x2F] = 0x00; });
  EXPECT_TRUE(fc.set_filter(dev.interface, 8).ok());

  // 7 is not zero but must give the same error, so testing the input for zero alone would not be
  // enough.
  dev.tuner->set_xtal(7);
  EXPECT_EQ(dev.set_center_freq(100'000'000).error().to_string(), "tuner PLL error: FC2580: reference crystal is zero");
  dev.tuner->set_xtal(0);
  EXPECT_FALSE(dev.set_center_freq(100'000'000).ok());
}

TEST(ZeroIf, NearestTiesGoLower) {
  const std::int32_t table[] = {-10, 15, 40};
  EXPECT_EQ(nearest_index(table, 2), 0u);   // 12 against 13
  EXPECT_EQ(nearest_index(table, 27), 0u + 1);
  const std::int32_t tie[] = {59, 61, 63};
  // 62 is 1 away from both 61 and 63, and the lower index wins; 60 ties between 59 and 61 in the
  // same way.
  EXPECT_EQ(nearest_index(tie, 62), 1u);
  EXPECT_EQ(nearest_index(tie, 60), 0u);
}
