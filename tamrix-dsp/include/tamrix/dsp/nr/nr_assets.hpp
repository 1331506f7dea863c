#pragma once
// What the noise-reduction engines load: three recurrent-network weight tables and the
// DeepFilterNet3 model archive. The program's own are embedded at build time when given;
// tests hand in generated ones.
#include <cstdint>
#include <span>

#include "tamrix/dsp/nr/stock_rnn_nr.hpp"

namespace tamrix::dsp {

// The embedded DeepFilterNet3 archive (gzip-compressed tar), empty when the build has none.
std::span<const std::uint8_t> embedded_dfn3_archive() noexcept;

struct NrAssets {
  RnnTables rnn;
  std::span<const std::uint8_t> df_archive;

  static NrAssets embedded() noexcept;
};

}  // namespace tamrix::dsp
