/*
 * Converts a raw meter reading to a level by straight lines between curve points, which must be
 * sorted by rising raw value; readings beyond either end take that end's level.
 */
#include "tamrix/cat/smeter.hpp"

#include <cmath>

#include "tamrix/base/check.hpp"

namespace tamrix::cat::smeter {

float interpolate(std::span<const CurvePoint> curve, float raw) {
  TAMRIX_CHECK(!curve.empty(), "an S-meter curve needs at least one point");
  if (std::isnan(raw)) return curve.back().level;
  if (raw <= curve.front().raw) return curve.front().level;
  if (raw >= curve.back().raw) return curve.back().level;
  for (std::size_t i = 1; i < curve.size(); ++i) {
    const CurvePoint& hi = curve[i];
    if (hi.raw >= raw) {
      const CurvePoint& lo = curve[i - 1];
      // Between (100, 0) and (200, 20), a raw 150 gives 10.
      return lo.level + (hi.level - lo.level) * (raw - lo.raw) / (hi.raw - lo.raw);
    }
  }
  return curve.back().level;
}

}  // namespace tamrix::cat::smeter
