/*
 * Checks the CI-V wire format from both sides: a frame encoded to bytes, frames cut out of a byte
 * stream, and the BCD number fields inside them. parse_frames works in place on the caller's
 * buffer, returning the complete frames and leaving the bytes that may still become one. A reader
 * therefore appends new input to the same buffer and calls again, which is how the split test uses
 * it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tamrix/cat/civ.hpp"

namespace tamrix::cat {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CivFrame, EncodesAndRefusesFramingBytesInData) {
  CivFrame f{0x94, 0xE0, 0x05, {0x00, 0x40, 0x07, 0x14, 0x00}};
  auto b = f.encode();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Bytes{0xFE, 0xFE, 0x94, 0xE0, 0x05, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD}));
  EXPECT_EQ(*(CivFrame{0x70, 0xE0, 0x03, {}}.encode()), (Bytes{0xFE, 0xFE, 0x70, 0xE0, 0x03, 0xFD}));
  // CW text with FD in it would otherwise end the frame and start "18 00": power off.
  for (std::uint8_t bad : {0xFD, 0xFE}) {
    auto r = CivFrame{0x94, 0xE0, 0x17, {'C', bad, 'Q'}}.encode();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CatError::Kind::OutOfRange);
  }
}

TEST(CivParse, FramesOutOfAByteStream) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<CivFrame> frames;
    // What must stay in the buffer after the call, since the next read is appended to it.
    Bytes left;
  };
  // Six bytes must be present before a frame is cut, so FE FE 94 E0 FD waits. With 77 behind it,
  // the FD serves as both command and end mark: command FD, no data, and 77 left over. A lone last
  // byte stays because it may be the first half of a preamble.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"one byte", {0xFE}, {}, {0xFE}},
      {"garbage before", {0x00, 0x11, 0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}, {{0x94, 0xE0, 0x03, {}}}, {}},
      {"no preamble keeps the last byte", {0x01, 0x02, 0x03, 0xFE}, {}, {0xFE}},
      {"unterminated stays", {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0x00}, {}, {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0x00}},
      {"short prefix waits", {0xFE, 0xFE, 0x94, 0xE0, 0xFD}, {}, {0xFE, 0xFE, 0x94, 0xE0, 0xFD}},
      {"FD as command", {0xFE, 0xFE, 0x94, 0xE0, 0xFD, 0x77}, {{0x94, 0xE0, 0xFD, {}}}, {0x77}},
      {"two back to back",
       {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD},
       {{0x94, 0xE0, 0x03, {}}, {0xE0, 0x94, 0xFB, {}}},
       {}},
      {"no resync on an inner preamble",
       {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0x00, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD},
       {{0x94, 0xE0, 0x03, {0x00, 0xFE, 0xFE, 0xE0, 0x94, 0xFB}}},
       {}},
      {"bytes between frames dropped",
       {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD, 0x42, 0x43, 0xFE, 0xFE, 0x94, 0xE0, 0x04, 0x01, 0xFD},
       {{0x94, 0xE0, 0x03, {}}, {0x94, 0xE0, 0x04, {0x01}}},
       {}},
  };
  for (const Case& c : cases) {
    Bytes buf = c.in;
    EXPECT_EQ(civ::parse_frames(buf), c.frames) << c.name;
    EXPECT_EQ(buf, c.left) << c.name;
  }
}

TEST(CivParse, SplitAtEveryByteBoundary) {
  // The leading 00 is garbage and must go, while the zeros in the second frame, its address and
  // command among them, must survive.
  const Bytes stream{0x00, 0xFE, 0xFE, 0x94, 0xE0, 0x03, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD,
                     0xFE, 0xFE, 0x00, 0x94, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00, 0xFD};
  const std::vector<CivFrame> want{{0x94, 0xE0, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}},
                                   {0x00, 0x94, 0x00, {0x00, 0x40, 0x07, 0x14, 0x00}}};
  // Two cut points split the 23 bytes into three reads, 300 ways in all. Equal cuts give an empty
  // read, so parsing without new input is covered too.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); ++cut2) {
      Bytes buf;
      std::vector<CivFrame> got;
      for (auto [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, cut2}, std::pair{cut2, stream.size()}}) {
        buf.insert(buf.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                   stream.begin() + static_cast<std::ptrdiff_t>(to));
        for (CivFrame& f : civ::parse_frames(buf)) got.push_back(std::move(f));
      }
      EXPECT_EQ(got, want) << cut << "/" << cut2;
      EXPECT_TRUE(buf.empty());
    }
  }
}

TEST(CivParse, PartialFrameBeyondTheCapIsDropped) {
  // A valid start padded with 42 and without any FD: the frame cannot end, however often it is
  // parsed.
  Bytes buf{0xFE, 0xFE, 0x94, 0xE0, 0x27};
  buf.resize(civ::kMaxPartialFrame, 0x42);
  civ::parse_frames(buf);
  EXPECT_EQ(buf.size(), civ::kMaxPartialFrame);  // at the cap: still waiting
  // One byte over the cap discards the whole buffer, not just the excess, so a lost end mark
  // cannot make it grow without limit.
  buf.push_back(0x42);
  EXPECT_TRUE(civ::parse_frames(buf).empty());
  EXPECT_TRUE(buf.empty());
  // The stream goes on with the next frame.
  buf = {0x42, 0xFD, 0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD};
  // 42 FD is the tail of the dropped frame. It has no preamble, so it is skipped as garbage and
  // the frame behind it comes out whole.
  EXPECT_EQ(civ::parse_frames(buf), (std::vector<CivFrame>{{0xE0, 0x94, 0xFB, {}}}));
}

TEST(CivBcd, FrequencyFields) {
  struct Row {
    std::uint64_t hz;
    std::array<std::uint8_t, 5> bytes;
  };
  // Ten digits, two per byte, lowest pair first: 14,074,000 is 0014074000, which reads from the
  // right as 00 40 07 14 00.
  const Row rows[] = {
      {0, {0, 0, 0, 0, 0}},
      {14'074'000, {0x00, 0x40, 0x07, 0x14, 0x00}},
      {146'520'000, {0x00, 0x00, 0x52, 0x46, 0x01}},
      {9'999'999'999, {0x99, 0x99, 0x99, 0x99, 0x99}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(civ::bcd_le_encode_freq(r.hz), r.bytes) << r.hz;
    auto back = civ::bcd_le_decode(r.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r.hz);
  }
  // A bad low nibble, a bad high nibble, and a bad last byte, so the check has to reach both
  // halves of a byte and the end of the field.
  for (std::array<std::uint8_t, 5> bad : {std::array<std::uint8_t, 5>{0x0A, 0, 0, 0, 0}, {0xA0, 0, 0, 0, 0}, {0, 0, 0, 0, 0xFF}}) {
    auto r = civ::bcd_le_decode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CatError::malformed("BCD-LE non-decimal nibble"));
  }
  // Five bytes hold ten digits, so 9,999,999,999 is the last frequency that fits.
  EXPECT_TRUE(civ::check_bcd_frequency(9'999'999'999).ok());
  EXPECT_EQ(civ::check_bcd_frequency(10'000'000'000).error(), CatError::out_of_range("frequency exceeds 10-digit BCD"));
}

TEST(CivBcd, BigEndianFields) {
  // The second argument is the width in bytes. Short values are padded with leading zeros, and
  // digits that do not fit are lost from the front without an error: 1234 in one byte gives 34.
  EXPECT_EQ(civ::bcd_be_encode(255, 2), (Bytes{0x02, 0x55}));
  EXPECT_EQ(civ::bcd_be_encode(40, 1), (Bytes{0x40}));
  EXPECT_EQ(civ::bcd_be_encode(1234, 1), (Bytes{0x34}));
  EXPECT_EQ(civ::bcd_be_encode(0, 2), (Bytes{0x00, 0x00}));
  // The hex digits are read as decimal ones, so 0x28 is 28 and not 40.
  EXPECT_EQ(*civ::bcd_be_decode_byte(0x28), 28);
  EXPECT_EQ(*civ::bcd_be_decode_byte(0x99), 99);
  for (std::uint8_t bad : {0x2A, 0xA0, 0xFB}) {
    EXPECT_EQ(civ::bcd_be_decode_byte(bad).error(), CatError::malformed("BCD-BE non-decimal nibble")) << unsigned{bad};
  }
}

}  // namespace
}  // namespace tamrix::cat
