/*
 * Follows a tune job from its start to its published result. A clip is either refused with a typed
 * error or prepared into a job with a padded clip, a candidate grid and a work total. The job
 * thread then runs the grid, the refinement and the final runs on a worker pool, reporting through
 * a shared block that holds the progress, the cancel flag and the result slot. Some tests call the
 * job thread's function directly, which blocks until it is done; one starts a real thread and
 * watches it through the shared reference count. The pool's own threads are tested at the end.
 */
#include "tamrix/tx_tune/job.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <mutex>
#include <thread>

#include "tamrix/base/log.hpp"

namespace tamrix::tx_tune {
namespace {

// Compressor and leveler keep their settings but stay switched off, so only the mic gain is varied
// unless a test turns one on.
TxState voice_tx() {
  TxState tx;
  tx.mode = Mode::USB;
  tx.drive = 255;
  tx.filter_low = 100;
  tx.filter_high = 2900;
  tx.mic_gain_db = 0.0;
  tx.compressor_threshold_db = -20.0;
  tx.compressor_ratio = 3.0;
  tx.leveler_target_db = -18.0;
  tx.leveler_max_gain_db = 12.0;
  tx.alc_enabled = true;
  tx.alc_max_level_db = 0.0;
  return tx;
}

// Voice-like: f0 120 Hz with harmonics to 3 kHz, falling 1/k, under a 4 Hz syllable envelope.
std::vector<float> voice_clip(double seconds, std::uint32_t rate = 48000) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0.0;
    for (int k = 1; 120.0 * k <= 3000.0; ++k) v += std::sin(2.0 * std::numbers::pi * 120.0 * k * t + 0.7 * k) / k;
    const double env = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * 4.0 * t);
    out[i] = static_cast<float>(0.08 * env * v);
  }
  return out;
}

TEST(TuneJobStartTest, RefusalsKeepTheirKind) {
  TxState tx = voice_tx();
  const std::vector<float> clip = voice_clip(1.0);
  // Gives the refusal, or nullopt when a job was prepared, so both outcomes can be compared in one
  // line.
  auto refused = [&](const TxState& t, std::span<const float> c, std::uint32_t rate = 48000) {
    auto r = prepare_tune_job(t, c, rate);
    return std::holds_alternative<TuneError>(r) ? std::optional(std::get<TuneError>(r)) : std::nullopt;
  };
  EXPECT_EQ(refused(tx, {}), TuneError{TuneError::Kind::EmptyClip});
  EXPECT_EQ(refused(tx, {})->message(), "captured clip is empty");
  tx.mode = Mode::CWU;
  EXPECT_EQ(refused(tx, clip), (TuneError{TuneError::Kind::UnsupportedMode, Mode::CWU}));
  EXPECT_EQ(refused(tx, clip)->message(), "auto-tune is only supported for SSB voice modes (got CWU)");
  EXPECT_EQ(refused(tx, {})->kind, TuneError::Kind::EmptyClip);  // the empty clip never reaches the mode check
  for (Mode m : {Mode::LSB, Mode::USB, Mode::DIGL, Mode::DIGU}) {
    tx.mode = m;
    EXPECT_EQ(refused(tx, clip), std::nullopt) << static_cast<int>(m);
  }
  // At 8 kHz this is 480001 samples, one over the limit. The first 480000 are accepted below, so
  // exactly 60 s is still allowed.
  const std::vector<float> too_long = voice_clip(60.0 + 1.0 / 8000, 8000);
  EXPECT_EQ(refused(tx, too_long, 8000)->message(), "captured clip is longer than 60 s");
  EXPECT_EQ(refused(tx, std::span(too_long).first(60 * 8000), 8000), std::nullopt);
}

TEST(TuneJobStartTest, PreparesThePaddedClipAndTheTotals) {
  log::CaptureSink logs("tamrix_tx_tune=debug");
  TxState tx = voice_tx();
  tx.compressor_enabled = true;
  // 47 blocks of 1024 exactly, and 24 samples short of them.
  for (std::size_t n : {48104u, 48128u}) {
    std::vector<float> clip = voice_clip(1.1);
    clip.resize(n);
    // Marks the last real sample. In the short clip the padded end must then be zero, while in the
    // exact one the marker is itself the end, which shows that no extra block was added.
    clip[n - 1] = 0.25f;
    auto job = std::get<TuneJob>(prepare_tune_job(tx, clip, 48000));
    EXPECT_EQ(job.setup.clip.size(), 48128u);
    EXPECT_EQ(job.setup.clip[n - 1], std::complex<double>(0.25, 0.0));
    EXPECT_EQ(job.setup.clip.back(), std::complex<double>(n == 48104 ? 0.0 : 0.25, 0.0));
    EXPECT_EQ(job.dims.size(), 3u);
    // Each dimension costs 24 refinement runs for each of the two targets, loudness and fidelity,
    // so 48.
    EXPECT_EQ(job.total_work, job.candidates.size() + 48u * 3u + 3u);
    EXPECT_EQ(job.current, Params::from_tx(tx));
    EXPECT_EQ(job.best_loudness.params, job.current);
    // Minus infinity lets any finite score replace the starting entry.
    EXPECT_TRUE(std::isinf(job.best_fidelity.score) && job.best_fidelity.score < 0);
  }
  // At 0 dB the mic gain has six grid values, and threshold and ratio have five each: 6 x 5 x 5 =
  // 150.
  EXPECT_TRUE(logs.contains("tamrix-tx-tune: job created — varying 3 dim(s), 150 grid candidate(s)"));
}

TEST(TuneJobRulesTest, WinnersKeepTheEarlierOfEqualScoresAndImprovementNeedsAFifth) {
  const std::vector<Params> c = {{1}, {2}, {3}, {4}};
  const Params current{0};
  // The candidates at index 1 and 2 tie at -1. Keeping the earlier one makes the choice
  // independent of the order in which workers finish.
  EXPECT_EQ(pick_winner(c, std::vector<double>{-3, -1, -1, -2}, current).params, c[1]);
  const double none[] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  // When no candidate has a usable score, the operator's current settings win.
  EXPECT_EQ(pick_winner(c, none, current).params, current);
  EXPECT_FALSE(is_improved(0.19, 0.0));
  EXPECT_TRUE(is_improved(0.2, 0.0));
}

TuneOutcome run_job(const TxState& tx, const std::vector<float>& clip, int workers) {
  WorkPool pool(workers);
  auto job = std::get<TuneJob>(prepare_tune_job(tx, clip, 48000));
  TuneShared shared;
  // Runs the whole job on the calling thread, so the shared block and the pool can live on the
  // stack and the result is ready on return.
  tune_job_thread(std::move(job), shared, pool);
  EXPECT_EQ(shared.progress.load(), 1.0f);
  EXPECT_TRUE(shared.slot.has_value());
  // Throws if the job published an error instead of an outcome, which fails the calling test.
  return std::get<TuneOutcome>(std::move(*shared.slot));
}

TEST(TuneJobTest, VoiceClipGivesADeterministicOutcomeOnAnyPoolSize) {
  const std::vector<float> clip = voice_clip(1.0);
  for (bool compressor : {false, true}) {
    TxState tx = voice_tx();
    tx.compressor_enabled = compressor;
    const TuneOutcome one = run_job(tx, clip, 1);
    const TuneOutcome four = run_job(tx, clip, 4);
    // Equality is exact, so scores may not depend on how the runs were spread over the workers.
    EXPECT_EQ(one, four) << "compressor " << compressor;
    EXPECT_EQ(one, run_job(tx, clip, 4));

    // 48000 samples fill 46.9 blocks and are padded to 47. With one envelope point for 256
    // samples, that gives 188 points.
    const std::size_t padded = 48128;  // 47 blocks of 1024
    EXPECT_EQ(one.tx, tx);
    EXPECT_EQ(one.sample_rate, 48000u);
    EXPECT_EQ(one.filter_high_hz, 2900.0);
    EXPECT_EQ(one.current_params, Params::from_tx(tx));
    EXPECT_EQ(one.current_envelope.size(), padded / 256);
    EXPECT_EQ(one.current_spectrum.size(), kWelchBins);
    EXPECT_EQ(one.current_stages.size(), 13u);
    for (const TargetResult* t : {&one.loudness, &one.fidelity}) {
      EXPECT_EQ(t->envelope.size(), padded / 256);
      EXPECT_EQ(t->spectrum.size(), kWelchBins);
      EXPECT_EQ(t->stages.size(), 13u);
      // A stage that is off is not searched, so its settings must come back exactly as they went
      // in.
      if (!compressor) {
        EXPECT_EQ(t->params.compressor_threshold_db, tx.compressor_threshold_db);
        EXPECT_EQ(t->params.compressor_ratio, tx.compressor_ratio);
      }
    }
    if (!compressor) {  // a quiet clip through a linear chain: Loudness wants more gain
      EXPECT_GT(one.loudness.params.mic_gain_db, 0.0);
      EXPECT_TRUE(one.loudness.improved);
    }
  }
}

// A stand-in for the chain: the clip at the candidate's mic gain, nothing else.
InstrumentedRun gain_only(const TuneRunSetup& setup, const Params& p) {
  InstrumentedRun r;
  r.samples = setup.clip;
  // Gain in dB to an amplitude factor: 20 dB is 10. The probes stay empty, so jobs with this
  // runner say nothing about stages.
  for (auto& s : r.samples) s *= std::pow(10.0, p.mic_gain_db / 20.0);
  return r;
}

TEST(TuneJobTest, TheBarMovesThroughTheRefinementAtLeastOnceASecond) {
  // One dimension: 7 grid runs, then 48 refinement runs one after another, then 3 final runs.
  auto job = std::get<TuneJob>(prepare_tune_job(voice_tx(), voice_clip(1.0), 48000));
  const std::size_t grid = job.candidates.size();
  // The total and the grid size are read here because the job is moved away before the checks need
  // them.
  const std::uint64_t total = job.total_work;
  ASSERT_EQ(total, grid + 48u + 3u);

  // Each run costs 0.4 s on the injected clock (a 5 s clip on a slow core); the bar is read as
  // each run starts.
  struct Seen {
    double at;
    float progress;
  };
  std::vector<Seen> seen;
  std::mutex m;
  double clock_s = 0.0;
  TuneShared shared;
  const ChainRunner slow = [&](const TuneRunSetup& setup, const Params& p) {
    {
      // The runner may be called from pool threads, so the clock and the list are changed under
      // one lock.
      std::lock_guard lock(m);
      seen.push_back({clock_s, shared.progress.load()});
      // The clock moves after the reading, so each entry holds the state at the start of its run.
      clock_s += 0.4;
    }
    return gain_only(setup, p);
  };
  WorkPool pool(1);
  tune_job_thread(std::move(job), shared, pool, slow);
  ASSERT_EQ(seen.size(), total);
  // One more reading after the job has ended, so the last run's step is checked as well.
  seen.push_back({clock_s, shared.progress.load()});

  double still_since = 0.0, longest_still = 0.0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // The bar may pause for two runs (0.8 s) but not for three (1.2 s), which would break the one
    // second limit below.
    if (seen[i].progress > seen[i - 1].progress) still_since = seen[i].at;
    longest_still = std::max(longest_still, seen[i].at - still_since);
    // From the first refinement run on, each finished run must move the bar. Grid runs are held
    // only to the one second limit.
    if (i > grid) {
      EXPECT_GT(seen[i].progress, seen[i - 1].progress) << "run " << i;
    }
  }
  EXPECT_LE(longest_still, 1.0);
  EXPECT_NEAR(seen[grid + 24].progress, static_cast<double>(grid + 24) / total, 1e-6);  // halfway
  EXPECT_EQ(shared.progress.load(), 1.0f);
  EXPECT_TRUE(shared.slot && std::holds_alternative<TuneOutcome>(*shared.slot));
}

TEST(TuneJobTest, AJobThatFailsTellsTheWindowWhy) {
  auto job = std::get<TuneJob>(prepare_tune_job(voice_tx(), voice_clip(1.0), 48000));
  TuneShared shared;
  WorkPool pool(2);
  int runs = 0;
  std::mutex m;
  tune_job_thread(std::move(job), shared, pool, [&](const TuneRunSetup& setup, const Params& p) {
    std::lock_guard lock(m);
    // The grid has fewer than nine runs, so the exception comes out of a later phase. The lock is
    // released as it unwinds, so no other worker is left waiting.
    if (++runs == 9) throw std::bad_alloc();  // in the refinement
    return gain_only(setup, p);
  });
  ASSERT_TRUE(shared.slot && std::holds_alternative<TuneError>(*shared.slot));
  const TuneError& e = std::get<TuneError>(*shared.slot);
  EXPECT_EQ(e.kind, TuneError::Kind::JobFailed);
  EXPECT_EQ(e.message(), "the tune job stopped: std::bad_alloc");
  // The bar still reaches the end after a failure, so a window that waits for it does not wait
  // forever.
  EXPECT_EQ(shared.progress.load(), 1.0f);
}

TEST(TuneJobTest, StartedJobPublishesWhileHeldAndNothingOnceLetGo) {
  const std::vector<float> clip = voice_clip(1.0);
  const TxState tx = voice_tx();
  WorkPool pool(2);
  // The job thread holds a reference until it ends.
  auto wait_for_end = [](const std::shared_ptr<TuneShared>& s, long others) {
    for (int i = 0; i < 6000 && s.use_count() > others + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.use_count() == others + 1;
  };

  auto started = std::get<JobStarted>(start_tune_job(tx, clip, 48000, &pool));
  const std::shared_ptr<TuneShared> held = started.handle.shared();
  ASSERT_TRUE(wait_for_end(held, 1));  // and the handle
  std::optional<TuneResult> result = started.handle.take();
  ASSERT_TRUE(result && std::holds_alternative<TuneOutcome>(*result));
  EXPECT_FALSE(started.handle.take().has_value());  // taken out once
  // The threaded job and the direct call must agree exactly, even with different pool sizes.
  EXPECT_EQ(std::get<TuneOutcome>(*result), run_job(tx, clip, 1));

  // Declared outside the block so that the shared state outlives the handle. Leaving the block
  // destroys the handle, which sets the cancel flag.
  std::shared_ptr<TuneShared> dropped;
  {
    auto again = std::get<JobStarted>(start_tune_job(tx, clip, 48000, &pool));
    dropped = again.handle.shared();
  }
  EXPECT_TRUE(dropped->cancelled.load());
  // Only this pointer should remain, hence no others. Waiting also ensures that a late result
  // would already be in the slot when it is checked, and that the job has ended before the pool
  // goes.
  ASSERT_TRUE(wait_for_end(dropped, 0));
  std::lock_guard lock(dropped->lock);
  EXPECT_FALSE(dropped->slot.has_value());
}

}  // namespace
}  // namespace tamrix::tx_tune

namespace tamrix::tx_tune {
namespace {

TEST(TuneWorkPoolTest, WorkersRunAtLoweredPriorityAndEveryIndexRunsOnce) {
  WorkPool pool(4);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  const auto caller = std::this_thread::get_id();
  // Entries start at a passing value, because the calling thread may take indexes too and does not
  // lower its own priority. Each index writes only its own element, so no lock is needed.
  std::vector<int> hits(256, 0), nice(256, base + 10);
  pool.for_each(hits.size(), [&](std::size_t i) {
    ++hits[i];
    // Without the pause one thread could finish all 256 indexes before the others wake up.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // On Linux the nice value belongs to the thread, so it is read by thread id.
    if (std::this_thread::get_id() != caller)
      nice[i] = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  EXPECT_EQ(hits, std::vector<int>(256, 1));
  // Nice values stop at 19, so a test started at 15 can only expect 19, not 25.
  for (int n : nice) EXPECT_GE(n, std::min(base + 10, 19));
}

}  // namespace
}  // namespace tamrix::tx_tune
