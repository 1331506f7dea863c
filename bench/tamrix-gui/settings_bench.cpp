// Reading and writing a settings file with a few radios and profiles: the persist cycle does
// both on the window's thread (the disk write is in the background).
#include <benchmark/benchmark.h>

#include "tamrix/gui/settings_records.hpp"

namespace {

tamrix::gui::PersistedRoot sample_root() {
  using namespace tamrix::types;
  tamrix::gui::PersistedRoot r;
  tamrix::gui::ProfileSettings p;
  for (const BandDef& b : p.band_table.bands)
    p.inner.band_memories_v2[b.id] = BandMemory{b.default_freq, b.default_freq, false, b.default_mode};
  TraditionalConfig t;
  t.port = "/dev/ttyUSB0";
  t.radio = "ic705";
  p.local_radios.traditional.push_back(t);
  for (int i = 0; i < 4; ++i) r.radios["client|addr:192.168.1." + std::to_string(i)] = p;
  for (int i = 0; i < 4; ++i) r.profiles["profile " + std::to_string(i)] = p;
  tamrix::gui::store_profile_fields(p, r.global);
  r.active_key = "client|addr:192.168.1.0";
  return r;
}

void BM_SerializeRoot(benchmark::State& state) {
  const auto root = sample_root();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tamrix::gui::serialize(root);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeRoot);

void BM_ParseRoot(benchmark::State& state) {
  const std::string text = tamrix::gui::serialize(sample_root());
  for (auto _ : state) {
    auto r = tamrix::gui::parse_root(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRoot);

}  // namespace
