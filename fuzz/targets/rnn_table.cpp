// Recurrent-network weight tables (NR2, NR3, NR6). A table that parses is run for a few frames.
#include <array>
#include <cmath>

#include "fuzz_target.hpp"
#include "tamrix/dsp/nr/rnn_network.hpp"

using namespace tamrix::dsp;

TAMRIX_FUZZ_TARGET(rnn_table) {
  auto net = RnnNetwork::parse(input);
  if (!net) return;
  std::array<float, kRnnFeatures> features{};
  std::array<float, kRnnBands> gains{};
  for (int frame = 0; frame < 3; ++frame) {
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = std::sin(0.37f * static_cast<float>(i + 7 * frame));
    net->evaluate(features, gains);
    for (float g : gains) FUZZ_CHECK(std::isfinite(g));
  }
}
