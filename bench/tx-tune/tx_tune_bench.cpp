// One instrumented run of a 5 s voice-like clip beside the plain transmit chain on the same
// clip (the instrumentation's cost), and whole five-dimension jobs on pools of 1, 2 and all
// cores with the ratio of their wall time to the ideal (runs x one run's time / cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "tamrix/dsp/tx/tx_chain.hpp"
#include "tamrix/tx_tune/instrumented.hpp"
#include "tamrix/tx_tune/job.hpp"
#include "tamrix/tx_tune/score.hpp"
#include "tamrix/base/numeric.hpp"

namespace {

using namespace tamrix;
using tx_tune::Params;

constexpr std::uint32_t kRate = 48000;

std::vector<float> voice_clip(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0.0;
    for (int k = 1; 120.0 * k <= 3000.0; ++k) v += std::sin(2.0 * std::numbers::pi * 120.0 * k * t + 0.7 * k) / k;
    out[i] = static_cast<float>(0.08 * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t)) * v);
  }
  return out;
}

types::TxState tx_state() {
  types::TxState tx;
  tx.mode = types::Mode::USB;
  tx.drive = 200;
  tx.filter_low = 100;
  tx.filter_high = 2900;
  tx.mic_gain_db = 5.0;
  tx.compressor_enabled = true;
  tx.compressor_threshold_db = -20.0;
  tx.compressor_ratio = 3.0;
  tx.leveler_enabled = true;
  tx.leveler_target_db = -18.0;
  tx.leveler_max_gain_db = 12.0;
  tx.alc_enabled = true;
  tx.cessb_enabled = true;
  return tx;
}

tx_tune::TuneJob make_job(double seconds) {
  const std::vector<float> clip = voice_clip(seconds);
  return std::get<tx_tune::TuneJob>(tx_tune::prepare_tune_job(tx_state(), clip, kRate));
}

// The anchor: the same chain, set up the same way, without the per-stage peaks and statistics.
void BM_PlainTxChain(benchmark::State& state) {
  const tx_tune::TuneJob job = make_job(5.0);
  const Params p = job.current;
  const types::TxState& tx = job.tx;
  std::vector<std::complex<double>> out(job.setup.clip.size());
  for (auto _ : state) {
    dsp::TxDsp d(tx.mode, kRate, tx_tune::kRunBlock);
    d.active = true;
    auto& c = d.chain;
    tx_tune::configure_tune_chain(c, tx, p);
    const double gain = db_to_gain(p.mic_gain_db), drive = tx.drive / 255.0;
    std::array<dsp::Complex, tx_tune::kRunBlock> block;
    for (std::size_t at = 0; at < out.size(); at += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = {job.setup.clip[at + i].real() * gain, 0.0};
      c.process(block);
      for (auto& s : block) s *= drive;
      std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlainTxChain)->Unit(benchmark::kMillisecond);

void BM_InstrumentedRun(benchmark::State& state) {
  const tx_tune::TuneJob job = make_job(5.0);
  for (auto _ : state) benchmark::DoNotOptimize(tx_tune::run_instrumented_tx(job.setup, job.current));
}
BENCHMARK(BM_InstrumentedRun)->Unit(benchmark::kMillisecond);

// One grid task as the pool runs it: the chain plus the measurements and both scores.
void BM_GridTask(benchmark::State& state) {
  const tx_tune::TuneJob job = make_job(state.range(0));
  for (auto _ : state) {
    const auto run = tx_tune::run_instrumented_tx(job.setup, job.current);
    const auto m = tx_tune::measure_run(run.samples, kRate, job.tx);
    benchmark::DoNotOptimize(
        tx_tune::score_metrics(m, run.probes, job.tx, tx_tune::weights_for(tx_tune::Objective::Loudness)));
  }
}
BENCHMARK(BM_GridTask)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

double single_task_seconds(const tx_tune::TuneJob& job) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto run = tx_tune::run_instrumented_tx(job.setup, job.current);
    benchmark::DoNotOptimize(tx_tune::measure_run(run.samples, kRate, job.tx));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A whole job, five dimensions (2625 grid candidates, 240 refinement and 3 final runs), on a
// 1 s clip; arg: pool size (0: one per core).
void BM_FullJob(benchmark::State& state) {
  const int cores = state.range(0) > 0 ? static_cast<int>(state.range(0)) : tx_tune::WorkPool::default_concurrency();
  const tx_tune::TuneJob proto = make_job(1.0);
  const double one = single_task_seconds(proto);
  tx_tune::WorkPool pool(cores);
  double wall = 0.0;
  for (auto _ : state) {
    tx_tune::TuneShared shared;
    const auto t0 = std::chrono::steady_clock::now();
    tx_tune::tune_job_thread(proto, shared, pool);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
  }
  state.counters["cores"] = cores;
  state.counters["runs"] = static_cast<double>(proto.total_work);
  state.counters["one_run_ms"] = one * 1e3;
  state.counters["wall_over_ideal"] = wall / (static_cast<double>(proto.total_work) * one / cores);
}
BENCHMARK(BM_FullJob)->Arg(1)->Arg(2)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
