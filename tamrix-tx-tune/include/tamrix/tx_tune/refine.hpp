#pragma once
// Coordinate search that improves one objective's grid winner.
#include <atomic>
#include <functional>
#include <span>

#include "tamrix/tx_tune/score.hpp"
#include "tamrix/tx_tune/types.hpp"

namespace tamrix::tx_tune {

struct Scored {
  Params params;
  double score = 0.0;
};

// The search with any scorer: two passes over dims, six interval-halving steps per dimension,
// two probes per step (the first probe wins ties).
Scored refine_with(std::span<const std::uint8_t> dims, double start_score, const Params& start,
                   const std::function<double(const Params&)>& score);

// Scores by chain runs. Once `cancel` is set no further run is made (the probes score -inf).
Scored refine_candidates(const TuneRunSetup& setup, std::uint32_t sample_rate, const TxState& tx,
                         const ObjectiveWeights& weights, std::span<const std::uint8_t> dims, double start_score,
                         const Params& start, const std::atomic<bool>* cancel = nullptr);

}  // namespace tamrix::tx_tune
