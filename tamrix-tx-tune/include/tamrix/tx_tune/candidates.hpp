#pragma once
// The search space of the auto-tune: per-dimension steps and bounds, quantising, and the grid
// of candidate settings around the settings in use.
#include <cstdint>
#include <vector>

#include "tamrix/tx_tune/types.hpp"

namespace tamrix::tx_tune {

struct DimensionSpec {
  int count;      // grid values
  double step;    // grid spacing
  double radius;  // half-width of the refinement's first interval
  double lower, upper;
  double quantum;
};

// Indexed by dimension (the order of Params' fields).
extern const std::array<DimensionSpec, Params::kDims> kDimensionSpecs;

// Clamps v to the dimension's bounds, then takes the nearest multiple of its quantum (halves
// away from zero).
double quantise(std::size_t dim, double v) noexcept;

// The values of one dimension around c, ascending, with values closer than 1e-9 to their
// predecessor dropped.
std::vector<double> grid_values(std::size_t dim, double c);

struct CandidateGrid {
  std::vector<std::uint8_t> dims;  // 1, 3 or 5 entries
  std::vector<Params> candidates;  // odometer order, first dimension fastest
};

// Mic gain always; compressor threshold and ratio when the compressor is on; leveler target
// and maximum gain when the leveler is on.
CandidateGrid build_candidate_grid(const TxState& tx);

// Chain runs a job makes: the current settings, the grid, 48 per dimension of refinement and
// the two proposals.
std::uint64_t total_work(std::size_t candidates, std::size_t dims) noexcept;

}  // namespace tamrix::tx_tune
