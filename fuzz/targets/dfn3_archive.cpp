// The DeepFilterNet3 model archive (gzip-compressed tar) as the NR4 loader reads it.
#include <numeric>

#include "fuzz_target.hpp"
#include "nr/df_runtime.hpp"

using namespace tamrix::dsp;

TAMRIX_FUZZ_TARGET(dfn3_archive) {
  auto params = df::read_default_params(input);
  if (!params) {
    FUZZ_CHECK(!params.error().message().empty());
    return;
  }
  const auto& c = params->config;
  // The reader accepts sizes up to 2^30; band tables that large are not worth building here.
  if (c.fft_size > 1 << 16) return;
  const auto widths = df::erb_band_widths(c.sr, c.fft_size, c.nb_erb, c.min_nb_erb_freqs);
  FUZZ_CHECK(std::accumulate(widths.begin(), widths.end(), std::size_t{0}) == c.fft_size / 2 + 1);
}
