// A tone's pitch measured from samples, for tests that hear the console's audio.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tamrix::gui::testing {

// A tone's frequency from the spacing of its rising zero crossings (interpolated), the middle
// of their distribution: a block the playback ring dropped is a phase jump, not a new pitch.
inline double tone_hz(std::span<const float> mono, double rate = 48'000.0) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < mono.size(); ++i)
    if (mono[i - 1] < 0.0f && mono[i] >= 0.0f)
      crossings.push_back(static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]));
  if (crossings.size() < 8) return 0.0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::sort(periods.begin(), periods.end());
  const std::size_t cut = periods.size() / 4;
  double sum = 0.0;
  for (std::size_t i = cut; i < periods.size() - cut; ++i) sum += periods[i];
  return rate * static_cast<double>(periods.size() - 2 * cut) / sum;
}

}  // namespace tamrix::gui::testing
