// Noise-reduction engines at 48 kHz through the stage, 1024-sample blocks of noise.
// "rt_fraction" is the share of one core that real-time operation needs. The recurrent-network
// modes run on a generated table of the real format and DeepFilterNet3 on the tests' synthetic
// archive (its tiny networks cost next to nothing: the figure shows the engine's own framing,
// STFT and ONNX Runtime call overhead, not a trained model's inference).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"

namespace {

using tamrix::dsp::Complex;
using tamrix::dsp::NrMode;

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 1024;

// A table of the real layout (dense 42x24, GRU 24x24, 90x48, 114x96, dense 96x22, 24x1) with
// small seeded values.
std::vector<std::uint8_t> random_table() {
  struct L {
    bool gru;
    int in, n, act;
  };
  const L layers[] = {{false, 42, 24, 0}, {true, 24, 24, 0}, {true, 90, 48, 2},
                      {true, 114, 96, 0}, {false, 96, 22, 1}, {false, 24, 1, 1}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-40, 40);
  std::vector<std::uint8_t> t;
  for (const auto& l : layers) {
    t.push_back(static_cast<std::uint8_t>(l.in));
    t.push_back(static_cast<std::uint8_t>(l.n));
    t.push_back(static_cast<std::uint8_t>(l.act));
    const std::size_t count = l.gru ? static_cast<std::size_t>(l.in * 3 * l.n + l.n * 3 * l.n + 3 * l.n)
                                    : static_cast<std::size_t>(l.in * l.n + l.n);
    for (std::size_t i = 0; i < count; ++i) t.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(d(rng))));
  }
  return t;
}

std::vector<std::uint8_t> synthetic_archive() {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../tamrix-dsp/tests/data/dfn3_synthetic.tar.gz";
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void BM_NrMode(benchmark::State& state) {
  static const bool quiet = [] {
    tamrix::log::init(tamrix::log::Filter::parse("warn"), false);
    return true;
  }();
  (void)quiet;
  static const auto table = random_table();
  static const auto archive = synthetic_archive();
  const auto mode = static_cast<NrMode>(state.range(0));
  tamrix::dsp::NrBlock nr(48000, {{table, table, table}, archive});
  nr.set_mode(mode);
  if (mode == NrMode::Nr4) {
    std::vector<Complex> empty;
    nr.process(empty);
    nr.deep_filter().wait_for_load(std::chrono::seconds(30));
    nr.process(empty);
    if (!nr.deep_filter().model_loaded()) {
      state.SkipWithError("DeepFilterNet3 model not loaded (no ONNX Runtime in this build?)");
      return;
    }
  }
  std::mt19937 rng(1);
  std::normal_distribution<double> d(0.0, 0.1);
  std::vector<Complex> source(kBlock * 16);
  for (auto& x : source) x = Complex(d(rng), 0.0);
  std::vector<Complex> buf(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(pos), kBlock, buf.begin());
    pos = (pos + kBlock) % source.size();
    nr.process(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel(std::string(tamrix::types::name(mode)));
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(kBlock) / kRate,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_NrMode)->DenseRange(1, 8, 1);

}  // namespace
