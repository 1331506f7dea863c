/*
 * Pins the exact bytes exchanged with the radio: start and stop datagrams, sample conversion in
 * both directions, the rotating control words and a whole command frame. The tests build up from
 * single values to the full frame, which combines the control words with sync bytes, a sequence
 * number and empty sample space. The functions under test take plain values or a RadioParams and
 * need no socket, so expected bytes are written out by hand instead of being computed with the
 * same code.
 */
#include "tamrix/protocol/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrix::protocol {
namespace {

TEST(StartStop, Datagrams) {
  auto start = build_start_datagram();
  auto stop = build_stop_datagram();
  // The two datagrams differ in byte 3 alone, 1 for start and 0 for stop; the rest after the
  // header must be zero.
  for (std::size_t i = 0; i < kStartStopSize; ++i) {
    const std::uint8_t head[4] = {0xEF, 0xFE, 0x04, 0x01};
    EXPECT_EQ(start[i], i < 4 ? head[i] : 0) << i;
    EXPECT_EQ(stop[i], i < 3 ? head[i] : 0) << i;
  }
}

TEST(SampleEncoding, Ep2ClampTruncateAndNaN) {
  struct Case {
    double v;
    std::uint16_t wire;
  };
  // The scale is 32767, not 32768, so full scale is symmetric: -1.0 gives -32767, which is 0x8001.
  // Out-of-range values clamp to the same limits, and NaN must become silence.
  const Case cases[] = {
      {1.0, 0x7FFF},  {1.5, 0x7FFF},  {-1.0, 0x8001}, {-1.5, 0x8001}, {0.0, 0x0000},
      {std::numeric_limits<double>::quiet_NaN(), 0x0000}, {0.5, 0x3FFF},   // 16383.5 truncates
      {-0.5, 0xC001},                                                        // -16383.5 truncates toward zero
      {1.0 / 32767.0 * 0.999, 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<std::uint16_t>(encode_ep2_sample(c.v)), c.wire) << c.v;
}

TEST(SampleEncoding, Ep2SlotInvertsQAndCarriesAudio) {
  std::uint8_t slot[8];
  encode_ep2_slot(slot, {1.0, 1.0}, false);
  const std::uint8_t voice[8] = {0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x80, 0x01};
  EXPECT_TRUE(std::equal(slot, slot + 8, voice));
  encode_ep2_slot(slot, {-1.0, std::nan("")}, true);
  const std::uint8_t cw[8] = {0, 0, 0, 0, 0x80, 0x01, 0, 0};
  EXPECT_TRUE(std::equal(slot, slot + 8, cw));
}

TEST(SampleEncoding, Ep6Decode) {
  // The 24-bit value is divided by 2^23, so the most negative input is exactly -1.0 while the
  // largest positive one stays one step below 1.0. Sign extension matters too: FF FF FF is -1, not
  // 16777215.
  const std::uint8_t min[3] = {0x80, 0x00, 0x00};
  EXPECT_EQ(decode_ep6_sample(min), -1.0);
  EXPECT_EQ(-decode_ep6_sample(min), 1.0);  // as Q
  const std::uint8_t max[3] = {0x7F, 0xFF, 0xFF};
  EXPECT_DOUBLE_EQ(decode_ep6_sample(max), 8388607.0 / 8388608.0);
  const std::uint8_t minus_one_lsb[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_DOUBLE_EQ(decode_ep6_sample(minus_one_lsb), -1.0 / 8388608.0);
}

TEST(Ep6Layout, SlotsPerReceiverCount) {
  // A slot takes 6 bytes per receiver plus 2, and a subframe has 504 bytes for slots. Three
  // receivers need 20 bytes each, so 504 / 20 gives 25 slots with 4 bytes left over. Zero
  // receivers count as one.
  const std::size_t expected[] = {63, 63, 36, 25, 19, 15, 13, 11, 10};
  for (unsigned n = 0; n <= 8; ++n) EXPECT_EQ(ep6_slots(n), expected[n]) << n;
  EXPECT_EQ(ep6_slots(2) * 14, 504u);
  EXPECT_EQ(504 - ep6_slots(3) * 20, 4u);
}

TEST(Rotation, RateCodesAndReceiverCount) {
  EXPECT_EQ(sample_rate_code(48000), 0);
  EXPECT_EQ(sample_rate_code(96000), 1);
  EXPECT_EQ(sample_rate_code(192000), 2);
  EXPECT_EQ(sample_rate_code(384000), 3);
  // A rate outside the four supported ones falls back to the 48 kHz code.
  EXPECT_EQ(sample_rate_code(44100), 0);
  EXPECT_EQ(receiver_count_bits(0), 0x04);
  EXPECT_EQ(receiver_count_bits(1), 0x04);
  EXPECT_EQ(receiver_count_bits(2), 0x0C);
  // The count minus one sits three bits up, beside a constant 0x04: 8 gives 7 << 3 | 0x04 = 0x3C.
  EXPECT_EQ(receiver_count_bits(8), 0x3C);
  EXPECT_EQ(receiver_count_bits(9), 0x04);  // modulo 8
}

TEST(Rotation, ThresholdEdges) {
  struct Case {
    std::uint32_t f;
    std::uint8_t band, hpf, lpf;
  };
  // Rows sit on both sides of each step because the edges differ: band and low-pass limits belong
  // to the lower range (2'000'000 is still 0x02, 2'000'001 is 0x84), while high-pass limits belong
  // to the upper one (1'500'000 is already 0x10).
  const Case cases[] = {
      {0, 0x02, 0x20, 0x08},
      {1'499'999, 0x02, 0x20, 0x08},
      {1'500'000, 0x02, 0x10, 0x08},
      {2'000'000, 0x02, 0x10, 0x08},
      {2'000'001, 0x84, 0x10, 0x08},
      {2'500'000, 0x84, 0x10, 0x08},
      {2'500'001, 0x84, 0x10, 0x04},
      {4'000'000, 0x84, 0x10, 0x04},
      {4'000'001, 0x88, 0x10, 0x04},
      {5'000'000, 0x88, 0x10, 0x04},
      {5'000'001, 0x88, 0x10, 0x02},
      {6'499'999, 0x88, 0x10, 0x02},
      {6'500'000, 0x88, 0x08, 0x02},
      {8'000'000, 0x88, 0x08, 0x02},
      {8'000'001, 0x90, 0x08, 0x01},
      {9'499'999, 0x90, 0x08, 0x01},
      {9'500'000, 0x90, 0x04, 0x01},
      {12'999'999, 0x90, 0x04, 0x01},
      {13'000'000, 0x90, 0x01, 0x01},
      {15'000'000, 0x90, 0x01, 0x01},
      {15'000'001, 0xA0, 0x01, 0x01},
      {16'500'000, 0xA0, 0x01, 0x01},
      {16'500'001, 0xA0, 0x01, 0x40},
      {19'999'999, 0xA0, 0x01, 0x40},
      {20'000'000, 0xA0, 0x02, 0x40},
      {22'000'000, 0xA0, 0x02, 0x40},
      {22'000'001, 0xC0, 0x02, 0x40},
      {24'000'000, 0xC0, 0x02, 0x40},
      {24'000'001, 0xC0, 0x02, 0x20},
      {30'000'000, 0xC0, 0x02, 0x20},
      {30'000'001, 0x80, 0x02, 0x20},
      {35'600'000, 0x80, 0x02, 0x20},
      {35'600'001, 0x80, 0x02, 0x10},
      {49'999'999, 0x80, 0x02, 0x10},
      {50'000'000, 0x80, 0x42, 0x10},
      {0xFFFF'FFFF, 0x80, 0x42, 0x10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermes_lite_band_bits(c.f), c.band) << c.f;
    EXPECT_EQ(high_pass_bits(c.f), c.hpf) << c.f;
    EXPECT_EQ(low_pass_bits(c.f), c.lpf) << c.f;
  }
}

TEST(Rotation, GoldenWordsOtherBoard) {
  RadioParams p;
  p.board = HpsdrBoard::Hermes;
  p.sample_rate = 192000;
  p.nddc = 2;
  p.tx_frequency = 14'074'000;  // 0x00D6C090
  p.rx_frequency[0] = 7'074'000;  // 0x006BF0D0
  p.rx_frequency[1] = 10'136'000;  // 0x009AA9C0
  p.drive = 200;
  p.attenuation = 20;
  p.mox = true;
  // The low bit of the first byte is MOX, so each address here is odd. Addresses step by two until
  // the last word, which jumps from 0x17 to 0x1D; an address derived from the index alone would be
  // wrong there.
  const ControlWord expected[13] = {
      {{0x01, 0x02, 0x00, 0x00, 0x0C}},
      {{0x03, 0x00, 0xD6, 0xC0, 0x90}},
      {{0x05, 0x00, 0x6B, 0xF0, 0xD0}},
      {{0x07, 0x00, 0x9A, 0xA9, 0xC0}},
      {{0x09, 0, 0, 0, 0}},
      {{0x0B, 0, 0, 0, 0}},
      {{0x0D, 0, 0, 0, 0}},
      {{0x0F, 0, 0, 0, 0}},
      {{0x11, 0, 0, 0, 0}},
      {{0x13, 200, 0x00, 0x08, 0x01}},  // HPF from RX1 7.074 MHz, LPF from TX 14.074 MHz
      {{0x15, 0, 0, 0, 0x20}},
      {{0x17, 0, 0, 0, 0}},
      {{0x1D, 0, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(rotation_word(p, i), expected[i]) << i;
  // On this board attenuation only switches one bit: 20 gives 0x20 and 19 gives 0. Clearing MOX
  // also turns 0x15 into 0x14.
  p.attenuation = 19;
  p.mox = false;
  EXPECT_EQ(rotation_word(p, 10), (ControlWord{{0x14, 0, 0, 0, 0x00}}));
}

TEST(Rotation, GoldenWordsHermesLite) {
  RadioParams p;
  p.board = HpsdrBoard::HermesLite;
  p.nddc = 8;
  // Each receiver gets a distinct frequency so a mix-up shows in the result: word 8 must carry
  // 1006 (0x03EE) from index 6, and 1007 from index 7 must not appear in word 11.
  for (std::size_t k = 0; k < 12; ++k) p.rx_frequency[k] = static_cast<std::uint32_t>(1000 + k);
  p.rx_frequency[0] = 3'500'000;
  p.tx_frequency = 21'000'000;
  p.lna_gain = 0xFF;
  p.attenuation = 31;
  // Band bits follow receiver 1 without MOX and the TX frequency with it.
  EXPECT_EQ(rotation_word(p, 0), (ControlWord{{0x00, 0x00, 0x84, 0x00, 0x3C}}));
  p.mox = true;
  EXPECT_EQ(rotation_word(p, 0), (ControlWord{{0x01, 0x00, 0xA0, 0x00, 0x3C}}));
  // Drive is not set in this test, so 128 is the default of RadioParams.
  EXPECT_EQ(rotation_word(p, 9), (ControlWord{{0x13, 128, 0x08, 0, 0}}));
  // A gain of 0xFF comes out as 0x7F: the top bit must not leak into the word.
  EXPECT_EQ(rotation_word(p, 10), (ControlWord{{0x15, 0, 0, 0, 0x7F}}));
  // Receivers 1 to 7 only, even with eight.
  EXPECT_EQ(rotation_word(p, 8), (ControlWord{{0x11, 0, 0, 0x03, 0xEE}}));
  EXPECT_EQ(rotation_word(p, 11), (ControlWord{{0x17, 0, 0, 0, 0}}));
}

TEST(CommandFrame, GoldenBytes) {
  RadioParams p;
  p.nddc = 0;  // counted as one
  p.sample_rate = 96000;
  p.mox = true;
  Frame f;
  // The buffer starts dirty so that the final comparison fails if the builder leaves any byte
  // unwritten, sample area included.
  f.fill(0xAA);
  build_command_frame(f, 0x01020304, p, 0x12, 0x80, 0x08, 0, 0);
  Frame want{};
  const std::uint8_t head[] = {0xEF, 0xFE, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04};
  std::copy(std::begin(head), std::end(head), want.begin());
  // The caller passes 0x12 and the builder adds the MOX bit, giving 0x13.
  const std::uint8_t sub1[] = {0x7F, 0x7F, 0x7F, 0x13, 0x80, 0x08, 0x00, 0x00};
  std::copy(std::begin(sub1), std::end(sub1), want.begin() + 8);
  // The second subframe carries rotation word 0 here: rate code 1 for 96 kHz, and 0x04 because
  // zero receivers count as one.
  const std::uint8_t sub2[] = {0x7F, 0x7F, 0x7F, 0x01, 0x01, 0x00, 0x00, 0x04};
  std::copy(std::begin(sub2), std::end(sub2), want.begin() + 520);
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace tamrix::protocol
