/*
 * Tests RtlSdrDevice and the register helpers against the simulated dongle, mostly by comparing
 * its log with exact write sequences. Log lines start with the block, page and register, so log_of
 * with a prefix picks out one group of registers. Expected bytes come from the arithmetic for a
 * 28.8 MHz crystal, so a change in rounding or order shows up here. Failures are injected through
 * the simulator to check what the device keeps after an error.
 */
#include "rtl_fixture.hpp"
#include "tamrix/base/log.hpp"

using namespace tamrix::rtlsdr;
using namespace tamrix::rtlsdr::testing;
using tamrix::log::CaptureSink;
namespace usb = tamrix::usb;
namespace sim = tamrix::rtlsdr::sim;

// Pins the whole open sequence in order, with I2C traffic left out and checked on its own further
// down.
TEST_F(DongleTest, OpenSequenceWithAnR820T) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::R820T);
  EXPECT_EQ(dev.tuner_xtal_hz, 28'800'000u);
  EXPECT_EQ(dev.ppm, 0);
  EXPECT_EQ(dev.sample_rate_hz, 0u);
  EXPECT_EQ(dev.center_freq_hz, 0u);
  EXPECT_EQ(dev.max_transfer_bytes, 65536u);
  EXPECT_FALSE(dev.reader.has_value());

  // 2000 appears twice because the first write is a trial whose failure would be tolerated.
  std::vector<std::string> expected = {
      "usb 2000 09", "usb 2000 09", "usb 2158 00 02", "usb 2148 10 02", "sys 300b 22", "sys 3000 e8",
      "demod 1 01 14", "demod 1 01 10", "demod 1 15 00", "demod 1 16 00 00",
      "demod 1 16 00", "demod 1 17 00", "demod 1 18 00", "demod 1 19 00", "demod 1 1a 00", "demod 1 1b 00"};
  const char* fir[20] = {"ca", "dc", "d7", "d8", "e0", "f2", "0e", "35", "06", "50",
                         "9c", "0d", "71", "11", "14", "71", "74", "19", "41", "a5"};
  // The filter bytes start at register 0x1C, so the last one is at 0x2F.
  for (int k = 0; k < 20; ++k) expected.push_back(fmt::format("demod 1 {:02x} {}", 0x1C + k, fir[k]));
  // The three bytes 38 11 12 at 0x19 to 0x1B are the negative of 519918, the shift for 3.57 MHz.
  for (const char* l : {"demod 0 19 05", "demod 1 93 f0", "demod 1 94 0f", "demod 1 11 00", "demod 1 04 00",
                        "demod 0 61 60", "demod 0 06 80", "demod 1 b1 1b", "demod 0 0d 83",
                        "demod 1 01 18",  // repeater on for the probe
                        "demod 1 01 10",  // and off
                        "demod 1 b1 1a", "demod 0 08 4d", "demod 1 19 38", "demod 1 1a 11", "demod 1 1b 12",
                        "demod 1 15 01",
                        "demod 1 01 18",  // the tuner's init
                        "demod 1 01 10"})
    expected.push_back(l);
  EXPECT_EQ(without_i2c(sim.log()), expected);

  // The probe: E4000 and FC0013 are absent, the R820T answers.
  const auto i2c = sim.log_of("i2c");
  // Guards the iterator range below, which would run past the end of a shorter log.
  ASSERT_GE(i2c.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(i2c.begin(), i2c.begin() + 3),
            (std::vector<std::string>{"i2c c8 02 (stall)", "i2c c6 00 (stall)", "i2c 34 00"}));
  // Every demodulator write is followed by exactly one read-back.
  EXPECT_EQ(sim.readbacks(), sim.log_of("demod").size());
}

TEST_F(DongleTest, FirBytesPackTheDefaultCoefficients) {
  // The first eight bytes are signed coefficients, 0xCA being -54. From 0x06 on, three bytes hold
  // two 12-bit ones: 06 50 9C is 101 and 156.
  const std::array<std::uint8_t, 20> expected = {0xCA, 0xDC, 0xD7, 0xD8, 0xE0, 0xF2, 0x0E, 0x35, 0x06, 0x50,
                                                 0x9C, 0x0D, 0x71, 0x11, 0x14, 0x71, 0x74, 0x19, 0x41, 0xA5};
  EXPECT_EQ(rtl_fir_default_bytes(), expected);
}

// Each id read stalls, so both passes run to their end. The open still succeeds, and the device is
// left with a tuner object that refuses what it cannot do.
TEST_F(DongleTest, NoTunerIsNotFatal) {
  RtlSdrDevice dev = open();
  EXPECT_EQ(dev.tuner_kind, RtlTunerKind::None);
  EXPECT_EQ(tuner_kind_name(dev.tuner_kind), "unknown");
  // 0xC6 is asked twice, for the FC0013 in the first pass and the FC0012 in the second.
  const std::vector<std::string> probes = {"i2c c8 02 (stall)", "i2c c6 00 (stall)", "i2c 34 00 (stall)",
                                           "i2c 74 00 (stall)", "i2c ac 01 (stall)", "i2c c6 00 (stall)"};
  EXPECT_EQ(sim.log_of("i2c"), probes);
  // The GPIO 4 reset pulse between the passes.
  EXPECT_EQ(sim.log_of("sys 30"), (std::vector<std::string>{"sys 300b 22", "sys 3000 e8", "sys 3004 00", "sys 3003 10",
                                                            "sys 3001 10", "sys 3001 00"}));
  // The error comes from the placeholder tuner itself, so callers need no check of their own for a
  // missing tuner.
  auto gain = dev.rtl_set_tuner_gain_mode(true);
  ASSERT_FALSE(gain.ok());
  EXPECT_EQ(gain.error().to_string(), "unsupported tuner — only R82xx implemented: unknown");
  EXPECT_TRUE(dev.rtl_set_bandwidth(0).ok()) << "nothing to do without a tuner";
}

// A "(stall)" entry means that no chip sits at the address; an entry without it was answered,
// whether or not the id matched. The lists end at the match because a found tuner's init adds I2C
// traffic of its own.
TEST_F(DongleTest, ProbeOrder) {
  struct Case {
    std::vector<std::pair<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>>> chips;  // addr, (reg, id)
    std::vector<std::string> probes;  // the id reads, in order, until the match
  };
  const Case cases[] = {
      // An R820T wins over whatever sits at 0x74.
      {{{0x34, {0x00, 0x69}}, {0x74, {0x00, 0x69}}}, {"i2c c8 02 (stall)", "i2c c6 00 (stall)", "i2c 34 00"}},
      // An FC0013 is found before any R82xx.
      {{{0xC6, {0x00, 0xA3}}, {0x34, {0x00, 0x69}}}, {"i2c c8 02 (stall)", "i2c c6 00"}},
      // An FC0012 only after the GPIO 4 pulse (its id is not the FC0013's).
      {{{0xC6, {0x00, 0xA1}}}, {"i2c c8 02 (stall)", "i2c c6 00", "i2c 34 00 (stall)", "i2c 74 00 (stall)",
                                "i2c ac 01 (stall)", "i2c c6 00"}},
      // The FC2580's id is masked with 0x7F.
      {{{0xAC, {0x01, 0xD6}}}, {"i2c c8 02 (stall)", "i2c c6 00 (stall)", "i2c 34 00 (stall)", "i2c 74 00 (stall)",
                                "i2c ac 01"}},
      {{{0xC8, {0x02, 0x40}}}, {"i2c c8 02"}},
  };
  // Every case has a fresh kernel and dongle, so no chip of an earlier case can answer.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto k = std::make_shared<usb::fake::FakeKernel>();
    auto& f = k->add_device("/dev/bus/usb/001/005", dongle_descriptors());
    sim::SimDongle s(f);
    // Gives the chip its id register; the probe reads nothing else.
    for (const auto& [addr, reg_id] : cases[i].chips) s.add_chip(addr).regs[reg_id.first] = reg_id.second;
    auto dev = usb::Device::from_fd(k->open_node("/dev/bus/usb/001/005"), k);
    ASSERT_TRUE(dev.ok());
    (void)RtlSdrDevice::open(*dev, false);  // the zero-IF tuners' drivers come later
    const auto i2c = s.log_of("i2c");
    // The real log may be longer than the expected probes, but never shorter.
    ASSERT_GE(i2c.size(), cases[i].probes.size()) << i;
    EXPECT_EQ(std::vector<std::string>(i2c.begin(), i2c.begin() + static_cast<std::ptrdiff_t>(cases[i].probes.size())),
              cases[i].probes)
        << i;
  }
  // FC0012 gets its GPIO 6 set up.
  sim.add_chip(0xC6).regs[0] = 0xA1;
  (void)try_open();
  // Bit 6 of the output-enable register is GPIO 6.
  EXPECT_TRUE(sim.sys_reg(0x3003) & 0x40);
}

// The same chip at 0x74 runs from 16 MHz on a plain dongle and from 28.8 MHz on a Blog V4. The
// inner scope releases the first device before interface 0 is claimed again.
TEST_F(DongleTest, R828DReferenceDependsOnBlogV4) {
  sim.add_r82xx(0x74);
  {
    RtlSdrDevice dev = open(false);
    EXPECT_EQ(dev.tuner_kind, RtlTunerKind::R828D);
    EXPECT_EQ(dev.tuner_xtal_hz, 16'000'000u);
    EXPECT_EQ(dev.tuner->xtal_hz(), 16'000'000u);
  }
  RtlSdrDevice dev = open(true);
  EXPECT_EQ(dev.tuner_xtal_hz, 28'800'000u);
  EXPECT_TRUE(dev.is_blog_v4);
}

TEST_F(DongleTest, ProbeWriteMayFailOnce) {
  sim.add_r82xx(0x34);
  // One failure hits only the trial write, which is logged and then repeated.
  sim.fail_writes(1, 0x2000, 1);
  {
    CaptureSink capture("tamrix_rtlsdr=debug");
    RtlSdrDevice dev = open();
    EXPECT_EQ(capture.count("RTL2832U probe write failed; continuing after implicit reset"), 1u);
  }
  // With two failures the repeated write fails as well, and that one ends the open.
  sim.fail_writes(1, 0x2000, 2);
  CaptureSink capture("tamrix_rtlsdr=debug");
  auto failed = try_open();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "USB control transfer failed: endpoint stalled");
  EXPECT_FALSE(capture.contains("device released")) << "no device exists when the open fails";
}

// The valid ranges leave out their lower ends: 225000 and 900000 are refused, 225001 and 900001
// are accepted.
TEST_F(DongleTest, SampleRates) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  sim.clear_log();
  for (std::uint32_t bad : {225'000u, 300'001u, 900'000u, 3'200'001u, 0u}) {
    auto r = dev.rtl_set_sample_rate(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("unsupported sample rate {} Hz (valid: 225001..=300000 or 900001..=3200000)", bad));
  }
  EXPECT_TRUE(sim.log().empty()) << "refused before any register is touched";
  for (std::uint32_t good : {225'001u, 300'000u, 900'001u, 3'200'000u}) EXPECT_TRUE(dev.rtl_set_sample_rate(good).ok());

  sim.clear_log();
  ASSERT_TRUE(dev.rtl_set_sample_rate(2'048'000).ok());
  // The first eight writes are the ratio 14.0625 as 0384 0000, two zero ppm words, the soft reset,
  // and the repeater going on and off around the tuner's bandwidth. Since no frequency has been
  // set there is no retune, so the IF words are the last three.
  const auto demod = sim.log_of("demod");
  ASSERT_GE(demod.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(demod.begin(), demod.begin() + 8),
            (std::vector<std::string>{"demod 1 9f 03 84", "demod 1 a1 00 00", "demod 1 3f 00", "demod 1 3e 00",
                                      "demod 1 01 14", "demod 1 01 10", "demod 1 01 18", "demod 1 01 10"}));
  // The tuner's IF for 2.048 MHz, 1.625 MHz, goes to the demodulator.
  EXPECT_EQ(std::vector<std::string>(demod.end() - 3, demod.end()),
            (std::vector<std::string>{"demod 1 19 3c", "demod 1 1a 63", "demod 1 1b 8f"}));
  EXPECT_EQ(dev.sample_rate_hz, 2'048'000u);
  // The rate is also passed on as the bandwidth.
  EXPECT_EQ(dev.bandwidth_hz, 2'048'000u);
}

// Calls the register writer directly at first, which does not touch the stored ppm, then goes
// through rtl_set_ppm with its checks.
TEST_F(DongleTest, PpmWordsAndBounds) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  sim.clear_log();
  ASSERT_TRUE(dev.rtl_set_ppm_correction(10).ok());
  ASSERT_TRUE(dev.rtl_set_ppm_correction(-10).ok());
  // 10 ppm gives -167, split into 59 and 3f; -10 ppm gives 167, or a7 and 00.
  EXPECT_EQ(sim.log(), (std::vector<std::string>{"demod 1 3f 59", "demod 1 3e 3f", "demod 1 3f a7", "demod 1 3e 00"}));

  sim.clear_log();
  EXPECT_TRUE(dev.rtl_set_ppm(0).ok());
  EXPECT_TRUE(sim.log().empty()) << "0 changes nothing";
  // Just outside the limits on both sides, and around the value at which the corrected crystal
  // would reach zero.
  for (std::int32_t bad : {-1'000'000, -1'000'001, 1001, -1001}) {
    auto r = dev.rtl_set_ppm(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("unsupported frequency correction {} ppm (valid: -1000..=1000)", bad));
  }
  // A refused value is not stored.
  EXPECT_EQ(dev.ppm, 0);
  EXPECT_TRUE(sim.log().empty());
  EXPECT_TRUE(dev.rtl_set_ppm(1000).ok());
  sim.clear_log();
  EXPECT_TRUE(dev.rtl_set_ppm(1000).ok());
  EXPECT_TRUE(sim.log().empty()) << "the same value changes nothing";
}

// The sample rate has to be set first, since it moves the IF from 3.57 to 1.625 MHz; otherwise a
// shift recomputed from the initial IF would pass unnoticed.
TEST_F(DongleTest, IfFollowsTheTunerAfterAPpmChange) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  ASSERT_TRUE(dev.rtl_set_sample_rate(2'048'000).ok());
  ASSERT_TRUE(dev.set_center_freq(100'000'000).ok());
  auto& r82 = dynamic_cast<R82xx&>(*dev.tuner);
  ASSERT_EQ(r82.if_freq_hz(), 1'625'000u);
  sim.clear_log();
  ASSERT_TRUE(dev.rtl_set_ppm(50).ok());
  // The demodulator shifts by the tuner's IF at the corrected crystal, not by 3.57 MHz.
  const auto demod = sim.log_of("demod 1 1");
  // 1.625 MHz against the corrected 28801440 Hz gives 236645 units instead of 236657, so only the
  // last byte differs from the uncorrected 3c 63 8f.
  EXPECT_EQ(std::vector<std::string>(demod.begin(), demod.begin() + 3),
            (std::vector<std::string>{"demod 1 19 3c", "demod 1 1a 63", "demod 1 1b 9b"}));
  EXPECT_EQ(dev.tuner_if_hz, r82.if_freq_hz());
  // Tuner and demodulator must work from the same correction, or their errors would no longer
  // cancel.
  EXPECT_EQ(dev.tuner->xtal_hz(), rtl_corrected_xtal(28'800'000, 50));
  EXPECT_EQ(dev.center_freq_hz, 100'000'000u);
  const auto words = sim.log_of("demod 1 3");
  EXPECT_EQ(words, (std::vector<std::string>{"demod 1 3f ba", "demod 1 3e 3c"}));  // -838
}

// The bias tee hangs on GPIO 0, so bit 0 must be set in the level and output registers and clear
// in 0x3004.
TEST_F(DongleTest, BiasTeeOnThenOff) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  ASSERT_TRUE(dev.rtl_set_bias_tee(true).ok());
  EXPECT_TRUE(sim.sys_reg(0x3001) & 0x01);
  EXPECT_TRUE(sim.sys_reg(0x3003) & 0x01);
  EXPECT_FALSE(sim.sys_reg(0x3004) & 0x01);
  ASSERT_TRUE(dev.rtl_set_bias_tee(false).ok());
  EXPECT_FALSE(sim.sys_reg(0x3001) & 0x01);
}

TEST_F(DongleTest, ResetBufferTuningAndReadbackFailures) {
  sim.add_r82xx(0x34);
  RtlSdrDevice dev = open();
  sim.clear_log();
  ASSERT_TRUE(dev.rtl_reset_buffer().ok());
  EXPECT_EQ(sim.log(), (std::vector<std::string>{"usb 2148 10 02", "usb 2148 00 00"}));

  // Makes only the dummy reads after demodulator writes fail; the tuner's status reads still work,
  // so tuning succeeds.
  sim.fail_readbacks(true);
  EXPECT_TRUE(dev.rtl_set_ppm_correction(5).ok()) << "a failed read-back never fails the write";
  ASSERT_TRUE(dev.set_center_freq(433'920'000).ok());
  EXPECT_EQ(dev.center_freq_hz, 433'920'000u);

  // A failed tuning keeps the last good frequency.
  sim.fail_writes(0, 0x0101, 1);  // the repeater switch-on
  // The tuner is never reached, because with_repeater gives up when the switch-on fails.
  auto failed = dev.set_center_freq(145'000'000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(dev.center_freq_hz, 433'920'000u);
}

// Both strings must be present and match exactly: another case, a trailing space or a missing
// string means a plain dongle.
TEST(RtlSdr, BlogV4Strings) {
  using S = std::optional<std::string>;
  EXPECT_TRUE(is_rtlsdr_blog_v4(S("RTLSDRBlog"), S("Blog V4")));
  EXPECT_FALSE(is_rtlsdr_blog_v4(std::nullopt, S("Blog V4")));
  EXPECT_FALSE(is_rtlsdr_blog_v4(S("RTLSDRBlog"), std::nullopt));
  EXPECT_FALSE(is_rtlsdr_blog_v4(S("rtlsdrblog"), S("Blog V4")));
  EXPECT_FALSE(is_rtlsdr_blog_v4(S("RTLSDRBlog"), S("Blog V4 ")));
  EXPECT_FALSE(is_rtlsdr_blog_v4(S("Realtek"), S("RTL2838UHIDIR")));
}

// At -1000000 ppm the factor is 0, and beyond that it is negative; both give 0 and do not wrap to
// a large clock.
TEST(RtlSdr, CorrectedCrystalAndErrorTexts) {
  EXPECT_EQ(rtl_corrected_xtal(28'800'000, 0), 28'800'000u);
  EXPECT_EQ(rtl_corrected_xtal(28'800'000, 10), 28'800'288u);
  EXPECT_EQ(rtl_corrected_xtal(28'800'000, -1'000'000), 0u);
  EXPECT_EQ(rtl_corrected_xtal(28'800'000, -2'000'000), 0u);
  EXPECT_EQ(RtlSdrError::no_device_with_serial("a\"b").to_string(), "no RTL-SDR device with serial \"a\\\"b\"");
  EXPECT_EQ(RtlSdrError::length_mismatch(1, 0).to_string(), "USB register transfer length mismatch: expected 1, got 0");
  EXPECT_EQ(RtlSdrError::no_device_at_index(2).to_string(), "no matching RTL-SDR device at index 2");
}
