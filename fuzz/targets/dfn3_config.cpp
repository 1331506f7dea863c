// The config.ini of the DeepFilterNet3 model: the input becomes that member of an otherwise
// empty model archive (a plain tar, which the loader reads as well), so it reaches the same
// parser the loader uses. An accepted configuration must give ERB bands that cover every bin.
#include <cstring>
#include <numeric>
#include <vector>

#include "fuzz_target.hpp"
#include "nr/df_runtime.hpp"

using namespace tamrix::dsp;

namespace {
// One ustar member: a 512-byte header, the data, padding to a multiple of 512.
void add_member(std::vector<std::uint8_t>& tar, const char* name, std::span<const std::uint8_t> data) {
  std::uint8_t h[512] = {};
  std::strncpy(reinterpret_cast<char*>(h), name, 100);
  std::memcpy(h + 100, "0000644", 8);
  std::memcpy(h + 108, "0000000", 8);
  std::memcpy(h + 116, "0000000", 8);
  std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", data.size());
  std::memcpy(h + 136, "00000000000", 12);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (auto b : h) sum += b;
  std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
  tar.insert(tar.end(), h, h + 512);
  tar.insert(tar.end(), data.begin(), data.end());
  tar.resize((tar.size() + 511) / 512 * 512, 0);
}
}  // namespace

TAMRIX_FUZZ_TARGET(dfn3_config) {
  std::vector<std::uint8_t> tar;
  const std::uint8_t model[1] = {0};
  for (const char* name : {"tmp/export/enc.onnx", "tmp/export/erb_dec.onnx", "tmp/export/df_dec.onnx"})
    add_member(tar, name, model);
  add_member(tar, "tmp/export/config.ini", input);
  tar.resize(tar.size() + 1024, 0);
  auto params = df::read_default_params(tar);
  if (!params) {
    FUZZ_CHECK(!params.error().message().empty());
    return;
  }
  const auto& c = params->config;
  FUZZ_CHECK(c.sr != 0 && c.fft_size == 2 * c.hop_size);
  // The reader accepts sizes up to 2^30; band tables that large are not worth building here.
  if (c.fft_size > 1 << 16) return;
  const auto widths = df::erb_band_widths(c.sr, c.fft_size, c.nb_erb, c.min_nb_erb_freqs);
  FUZZ_CHECK(widths.size() == c.nb_erb);
  FUZZ_CHECK(std::accumulate(widths.begin(), widths.end(), std::size_t{0}) == c.fft_size / 2 + 1);
}
