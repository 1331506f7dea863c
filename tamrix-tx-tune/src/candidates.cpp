/*
 * Lays out the coarse grid of settings to try around the current ones. Params gives the five
 * settings an index, so that quantise, grid_values and the table of ranges treat each dimension
 * alike. build_candidate_grid lists the mic gain and the dimensions of the stages that are
 * switched on, gets the values of each and combines them; a dimension left out keeps its current
 * value in every candidate.
 */
#include "tamrix/tx_tune/candidates.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tamrix/types/command.hpp"

namespace tamrix::tx_tune {

double& Params::operator[](std::size_t dim) noexcept {
  switch (dim) {
    case 0: return mic_gain_db;
    case 1: return compressor_threshold_db;
    case 2: return compressor_ratio;
    case 3: return leveler_target_db;
    default: return leveler_max_gain_db;
  }
}

double Params::operator[](std::size_t dim) const noexcept { return const_cast<Params&>(*this)[dim]; }

Params Params::from_tx(const TxState& tx) noexcept {
  return {tx.mic_gain_db, tx.compressor_threshold_db, tx.compressor_ratio, tx.leveler_target_db,
          tx.leveler_max_gain_db};
}

std::string params_debug(const Params& p) {
  return fmt::format(
      "Params {{ mic_gain_db: {}, compressor_threshold_db: {}, compressor_ratio: {}, leveler_target_db: {}, "
      "leveler_max_gain_db: {} }}",
      p.mic_gain_db, p.compressor_threshold_db, p.compressor_ratio, p.leveler_target_db, p.leveler_max_gain_db);
}

// Rows are looked up by dimension, so their order must match Params::operator[].
const std::array<DimensionSpec, Params::kDims> kDimensionSpecs = {{
    {7, 7.0, 7.0, types::cmd::SetMicGain::kMin, types::cmd::SetMicGain::kMax, 1.0},  // the mic-gain control's range
    {5, 5.0, 5.0, types::cmd::SetCompressorThreshold::kMin, types::cmd::SetCompressorThreshold::kMax, 1.0},
    {5, 1.0, 1.0, types::cmd::SetCompressorRatio::kMin, types::cmd::SetCompressorRatio::kMax, 0.1},
    {3, 2.0, 2.0, -30.0, -6.0, 1.0},  // leveler target
    {5, 6.0, 6.0, 0.0, 24.0, 1.0},    // leveler maximum gain
}};

double quantise(std::size_t dim, double v) noexcept {
  // Clamping comes before rounding to the quantum: a leveler target of -3.4 becomes -6, and -10.6
  // becomes -11.
  const DimensionSpec& s = kDimensionSpecs[dim];
  const double c = v < s.lower ? s.lower : (v > s.upper ? s.upper : v);
  return std::round(c / s.quantum) * s.quantum;  // std::round: halves away from zero
}

std::vector<double> grid_values(std::size_t dim, double c) {
  const DimensionSpec& s = kDimensionSpecs[dim];
  std::vector<double> out;
  for (int i = 0; i < s.count; ++i) {
    // Offsets are centred on c. A leveler maximum gain of 0 gives -12, -6, 0, 6 and 12, clamped to
    // 0, 0, 0, 6 and 12; dropping the repeats leaves three. Comparing with the last value is
    // enough because the values never descend.
    const double v = quantise(dim, c + (i - (s.count - 1) / 2.0) * s.step);
    if (!out.empty() && std::fabs(v - out.back()) < 1e-9) continue;
    out.push_back(v);
  }
  return out;
}

CandidateGrid build_candidate_grid(const TxState& tx) {
  CandidateGrid grid;
  grid.dims.push_back(0);
  if (tx.compressor_enabled) grid.dims.insert(grid.dims.end(), {1, 2});
  if (tx.leveler_enabled) grid.dims.insert(grid.dims.end(), {3, 4});

  const Params current = Params::from_tx(tx);
  std::vector<std::vector<double>> values;
  std::size_t total = 1;
  for (std::uint8_t d : grid.dims) {
    values.push_back(grid_values(d, current[d]));
    total *= values.back().size();
  }
  grid.candidates.reserve(total);
  std::vector<std::size_t> digit(grid.dims.size(), 0);
  for (std::size_t n = 0; n < total; ++n) {
    Params p = current;
    for (std::size_t j = 0; j < grid.dims.size(); ++j) p[grid.dims[j]] = quantise(grid.dims[j], values[j][digit[j]]);
    grid.candidates.push_back(p);
    // Odometer: the first listed dimension turns fastest.
    for (std::size_t j = 0; j < digit.size(); ++j) {
      if (++digit[j] < values[j].size()) break;
      digit[j] = 0;
    }
  }
  return grid;
}

std::uint64_t total_work(std::size_t candidates, std::size_t dims) noexcept {
  // Refining takes 2 passes of 6 steps of 2 probes, 24 runs per dimension, for each of two
  // objectives. With 2625 candidates and five dimensions the total is 2625 + 240 + 3 = 2868.
  return static_cast<std::uint64_t>(candidates) + 48u * static_cast<std::uint64_t>(dims) + 3u;
}

}  // namespace tamrix::tx_tune
