/*
 * Checks the byte-level rules of the Kenwood-style protocol without a port or a runtime. Commands
 * and replies end in ';', numeric fields are plain decimal digits, and received bytes pile up in a
 * caller-owned buffer. take_frames cuts the complete frames out of that buffer and leaves the
 * unfinished tail for the next call, so the same string has to be passed in again after more bytes
 * are added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"

namespace tamrix::cat::kenwood::frame {
namespace {

constexpr const char* kEmpty = "kenwood: empty numeric field";
constexpr const char* kNonDigit = "kenwood: non-digit in numeric field";
constexpr const char* kOverflow = "kenwood: numeric field overflow";

TEST(KenwoodFrame, AppendTerminator) {
  EXPECT_EQ(append_terminator("FA"), "FA;");
  EXPECT_EQ(append_terminator(""), ";");
}

// A null error marks a row that must parse. Digits are judged from left to right and the first
// fault wins: 99999999999x has passed 4294967295 by its tenth digit, before the x is seen, while
// 1x99999999999 stops at the x. Leading zeros cost nothing, so length alone must not decide
// overflow.
TEST(KenwoodFrame, ParseU32) {
  const struct {
    const char* field;
    std::uint32_t value;
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},          {"007", 7, nullptr},          {"4294967295", 4294967295u, nullptr},
      {"4294967296", 0, kOverflow}, {"00004294967295", 4294967295u, nullptr}, {"", 0, kEmpty},
      {"12a", 0, kNonDigit},      {"+1", 0, kNonDigit},         {" 1", 0, kNonDigit},
      {"-0", 0, kNonDigit},       {"99999999999x", 0, kOverflow},  // the overflow comes first
      {"1x99999999999", 0, kNonDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_u32(c.field);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.field;
      EXPECT_EQ(r.error(), CatError::malformed(c.error)) << c.field;
    } else {
      ASSERT_TRUE(r.ok()) << c.field;
      EXPECT_EQ(*r, c.value) << c.field;
    }
  }
}

// Both steps of value * 10 + digit can overflow: 18446744073709551616 fails on adding the last 6,
// and twenty nines fail on the last multiplication.
TEST(KenwoodFrame, ParseU64) {
  const struct {
    const char* field;
    std::uint64_t value;
    const char* error;
  } cases[] = {
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"10000000000000000000", 10000000000000000000ull, nullptr},
      {"18446744073709551616", 0, kOverflow},
      {"99999999999999999999", 0, kOverflow},
      {"000014074000", 14074000, nullptr},
      {"", 0, kEmpty},
      {"14.074", 0, kNonDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_u64(c.field);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.field;
      EXPECT_EQ(r.error(), CatError::malformed(c.error)) << c.field;
    } else {
      ASSERT_TRUE(r.ok()) << c.field;
      EXPECT_EQ(*r, c.value) << c.field;
    }
  }
}

// The tail FB0000 must survive the first call, or the 7074000 that follows could not complete it.
TEST(KenwoodFrame, TakeFramesKeepsPartialBytesAndDropsEmptyFrames) {
  std::string buf = "FA00014074000;FB0000";
  EXPECT_EQ(take_frames(buf), (std::vector<std::string>{"FA00014074000"}));
  EXPECT_EQ(buf, "FB0000");
  buf += "7074000;;;MD02;";
  EXPECT_EQ(take_frames(buf), (std::vector<std::string>{"FB00007074000", "MD02"}));
  EXPECT_TRUE(buf.empty());
  buf = ";;";
  EXPECT_TRUE(take_frames(buf).empty());
  buf = std::string("A\0B;", 4);  // bytes, not checked as text
  EXPECT_EQ(take_frames(buf), (std::vector<std::string>{std::string("A\0B", 3)}));
}

// A tail of 256 bytes is still kept. The limit applies to what is left after complete frames are
// taken, so FA1 is returned even though the 300 bytes behind it are dropped.
TEST(KenwoodFrame, LongUnterminatedRemainderIsDiscarded) {
  log::CaptureSink logs("tamrix_cat::kenwood::frame=warn");
  std::string keep(256, 'x');
  EXPECT_TRUE(take_frames(keep).empty());
  EXPECT_EQ(keep.size(), 256u);
  EXPECT_EQ(logs.entries().size(), 0u);

  std::string drop = "FA1;" + std::string(300, 'x');
  EXPECT_EQ(take_frames(drop), (std::vector<std::string>{"FA1"}));
  EXPECT_TRUE(drop.empty());
  EXPECT_TRUE(logs.contains("kenwood: discarding 300 unterminated bytes (stream desync?)"));
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "tamrix_cat::kenwood::frame");
  EXPECT_EQ(entries[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace tamrix::cat::kenwood::frame
