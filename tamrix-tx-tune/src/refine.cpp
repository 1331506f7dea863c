/*
 * Improves a starting set of parameters one dimension at a time, probing on both sides of the
 * current value and narrowing the interval. The score function is passed in, so the caller decides
 * what counts as better and how to stop early.
 */
#include "tamrix/tx_tune/refine.hpp"

#include <cmath>
#include <limits>

#include "tamrix/base/log.hpp"
#include "tamrix/tx_tune/candidates.hpp"

namespace tamrix::tx_tune {

Scored refine_with(std::span<const std::uint8_t> dims, double start_score, const Params& start,
                   const std::function<double(const Params&)>& score) {
  double best = start_score;
  Params params = start;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint8_t dim : dims) {
      const DimensionSpec& spec = kDimensionSpecs[dim];
      double x = params[dim];
      double lo = x - spec.radius, hi = x + spec.radius;
      for (int it = 0; it < 6; ++it) {
        // Each step halves the interval. With x = 0 and radius 4 the probes are -2 and 2; if -2
        // wins, the search goes on in [-4, 0] around -2, otherwise in [0, 4] or [-2, 2].
        const double d = (hi - lo) / 4.0;
        const double a = x - d, b = x + d;
        Params pa = params, pb = params;
        pa[dim] = quantise(dim, a);
        pb[dim] = quantise(dim, b);
        const double sa = score(pa);
        const double sb = score(pb);
        // A probe must strictly beat the best score, so the result is never worse than the start;
        // a tie between probes goes to the lower one.
        if (sa > best && sa >= sb) {
          params = pa, best = sa;
          hi = x, x = a;
        } else if (sb > best && sb > sa) {
          params = pb, best = sb;
          lo = x, x = b;
        } else {
          lo = a, hi = b;
        }
        // A NaN end takes the bound.
        lo = lo >= spec.lower ? lo : spec.lower;
        hi = hi <= spec.upper ? hi : spec.upper;
      }
    }
    TAMRIX_DEBUG("tamrix_tx_tune::refine", "tamrix-tx-tune::refine: pass {} done, score={:.3f}", pass, best);
  }
  return {params, best};
}

Scored refine_candidates(const TuneRunSetup& setup, std::uint32_t sample_rate, const TxState& tx,
                         const ObjectiveWeights& weights, std::span<const std::uint8_t> dims, double start_score,
                         const Params& start, const std::atomic<bool>* cancel) {
  return refine_with(dims, start_score, start, [&](const Params& p) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return -std::numeric_limits<double>::infinity();
    return evaluate_candidate(run_instrumented_tx(setup, p), sample_rate, tx, weights).score;
  });
}

}  // namespace tamrix::tx_tune
