/*
 * Checks the conversion of raw meter readings to levels along a curve, and the keying of CW
 * through a serial control line. The keying tests record line edges in a shared log that outlives
 * the port, so what happens on destruction can be examined too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pty_radio.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/keying.hpp"
#include "tamrix/cat/smeter.hpp"

namespace tamrix::cat {
namespace {

using namespace testing;

TEST(Smeter, InterpolatesClampsAndTreatsNanAsTheLastLevel) {
  const smeter::CurvePoint curve[] = {{0, -127}, {9, -73}, {30, -13}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Between points the level is linear: 4.5 is halfway from 0 to 9, giving -127 + 0.5 * 54 = -100.
  // Outside the curve the end levels hold. NaN compares false with every number, so its result,
  // the last level, is fixed here explicitly.
  const struct {
    float raw;
    float level;
  } cases[] = {{-5, -127}, {0, -127}, {4.5f, -100}, {9, -73}, {19.5f, -43}, {30, -13}, {255, -13}, {nan, -13}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(smeter::interpolate(curve, c.raw), c.level) << c.raw;

  const smeter::CurvePoint one[] = {{10, -60}};
  for (float raw : {-1.0f, 10.0f, 99.0f, nan}) EXPECT_FLOAT_EQ(smeter::interpolate(one, raw), -60) << raw;
}

TEST(Keying, KeyLineEdgesAndReleaseBeforeClose) {
  auto log = std::make_shared<FakeLines::Log>();
  {
    KeyPort key(std::make_unique<FakeLines>(log), CwKeyLine::Rts);
    EXPECT_TRUE(keying::set_key_line(key, true).ok());
    EXPECT_TRUE(keying::set_key_line(key, false).ok());
    EXPECT_TRUE(keying::set_key_line(key, true).ok());
    // Dropped while the key is down.
  }
  using E = FakeLines::Edge;
  // The test makes three edges; the fourth is the release made by the destructor.
  EXPECT_EQ(log->edges, (std::vector<E>{{'R', true}, {'R', false}, {'R', true}, {'R', false}}));
  EXPECT_TRUE(log->closed);

  auto dtr_log = std::make_shared<FakeLines::Log>();
  {
    KeyPort key(std::make_unique<FakeLines>(dtr_log), CwKeyLine::Dtr);
    KeyPort moved = std::move(key);  // the moved-from port releases nothing
    EXPECT_TRUE(keying::set_key_line(moved, true).ok());
  }
  EXPECT_EQ(dtr_log->edges, (std::vector<E>{{'D', true}, {'D', false}}));
}

TEST(Keying, AFailingLineWarnsAndReportsTheError) {
  // The sink must exist before the key is toggled, or the warning would be missed.
  log::CaptureSink logs("tamrix_cat::keying=warn");
  auto lines = std::make_shared<FakeLines::Log>();
  lines->fail_rts = true;
  KeyPort key(std::make_unique<FakeLines>(lines), CwKeyLine::Rts);
  auto r = keying::set_key_line(key, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(logs.contains("CW key line toggle (rts) failed: RTS line failed"));
}

TEST(Keying, RealPtyHasNoModemLines) {
  log::CaptureSink logs("tamrix_cat::keying=warn");
  PtyRadio radio;
  auto key = KeyPort::open(radio.path(), CwKeyLine::Dtr);
  // Opening succeeds without modem lines; the failure appears only when the key is toggled.
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto r = keying::set_key_line(*key, true);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(logs.contains("CW key line toggle (dtr) failed: "));
}

}  // namespace
}  // namespace tamrix::cat
