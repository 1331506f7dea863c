#pragma once
// Raw S-meter readings to signal levels through a model's calibration curve.
#include <span>

namespace tamrix::cat::smeter {

// One calibration point; a curve's raw values rise strictly. The level unit is the curve's own
// (dBm, or dB relative to S9 for curves whose drivers add -73).
struct CurvePoint {
  float raw;
  float level;
};

// Clamped to the first and last points, linear in between; NaN gives the last level.
// The curve must hold at least one point.
float interpolate(std::span<const CurvePoint> curve, float raw);

}  // namespace tamrix::cat::smeter
