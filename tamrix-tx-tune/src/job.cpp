/*
 * Runs an auto-tune job in the background: it checks and resamples a captured clip, then searches
 * for transmit settings that beat the current ones for loudness and for fidelity. A detached
 * thread drives the search and hands the chain runs to a low-priority pool. That thread and the
 * caller's handle share one TuneShared, where progress and cancellation are atomics and the result
 * passes through a slot guarded by a lock. The current settings run first, because grid,
 * refinement and final judgement are all compared with them. Dropping the handle cancels the job,
 * which stops at its next check.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/tx_tune/job.hpp"
#include "tamrix/tx_tune/score.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::tx_tune {

// --- work pool -------------------------------------------------------------------------------

namespace {

// Workers that enter the pool's arena run at a lower scheduling priority (nice + 10) while
// they work in it.
constexpr int kNiceStep = 10;

// On Linux a nice value belongs to a thread, so passing the kernel's thread id changes this thread
// and leaves the rest of the process alone.
id_t own_tid() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// The lowered priority: the process's own nice plus a step. A thread is only ever moved down to
// it, so a worker that could not be raised again after leaving does not sink further.
int lowered_nice() {
  // Worked out once, on the first call, and capped at 19, the weakest nice value: a base of 0
  // gives 10, a base of 15 gives 19 and not 25.
  static const int nice = std::min(::getpriority(PRIO_PROCESS, 0) + kNiceStep, 19);
  return nice;
}

void lower_own_priority() {
  if (::getpriority(PRIO_PROCESS, own_tid()) < lowered_nice()) ::setpriority(PRIO_PROCESS, own_tid(), lowered_nice());
}

// Workers run at the lowered priority while they work in the pool's arena.
class NiceObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NiceObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  // Stops the callbacks while this object is still whole; left to the base destructor, a late
  // callback could reach a half-destroyed observer.
  ~NiceObserver() override { observe(false); }

  void on_scheduler_entry(bool worker) override {
    // A thread that enters through execute() is not a worker. The job thread is one of these and
    // lowers itself in start_tune_job.
    if (!worker) return;
    saved_ = ::getpriority(PRIO_PROCESS, own_tid());
    lower_own_priority();
  }
  void on_scheduler_exit(bool worker) override {
    // Raising a priority again needs a privilege; without it the worker stays lowered.
    if (worker && saved_ < lowered_nice()) ::setpriority(PRIO_PROCESS, own_tid(), saved_);
  }

 private:
  static thread_local int saved_;
};
thread_local int NiceObserver::saved_ = 0;

}  // namespace

// Members are destroyed in reverse order, so the observer stops before its arena goes away. Keep
// the arena declared first.
struct WorkPool::Impl {
  tbb::task_arena arena;
  std::unique_ptr<NiceObserver> observer;
  explicit Impl(int n) : arena(n, 1, tbb::task_arena::priority::low) {
    arena.initialize();
    observer = std::make_unique<NiceObserver>(arena);
  }
};

WorkPool::WorkPool(int concurrency) : concurrency_(std::max(concurrency, 1)) {
  impl_ = std::make_unique<Impl>(concurrency_);
}
WorkPool::~WorkPool() = default;

int WorkPool::default_concurrency() { return std::max(1, tbb::info::default_concurrency()); }

WorkPool& WorkPool::shared() {
  // Never destroyed: a detached job may still be finishing its last run while the process exits.
  static WorkPool* pool = new WorkPool(default_concurrency());
  return *pool;
}

// Blocks until the loop is done, with the calling thread able to help. f runs on several threads
// at once, so callers must keep each index's writes apart. An exception from f is rethrown here,
// and with n = 0 nothing runs.
void WorkPool::for_each(std::size_t n, const std::function<void(std::size_t)>& f) {
  impl_->arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  });
}

// --- handle ----------------------------------------------------------------------------------

TuneHandle::~TuneHandle() {
  // Cancelling is a request: the job thread holds its own reference to the shared state and may
  // still finish a run. Relaxed order is enough because the flag guards no other data.
  if (shared_) shared_->cancelled.store(true, std::memory_order_relaxed);
}

TuneHandle& TuneHandle::operator=(TuneHandle&& o) noexcept {
  if (this != &o) {
    if (shared_) shared_->cancelled.store(true, std::memory_order_relaxed);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

float TuneHandle::progress() const noexcept {
  return shared_ ? shared_->progress.load(std::memory_order_relaxed) : 0.0f;
}

std::optional<TuneResult> TuneHandle::take() {
  if (!shared_) return std::nullopt;
  std::lock_guard lock(shared_->lock);
  std::optional<TuneResult> out = std::move(shared_->slot);
  // A moved-from optional still holds a value, so without the reset a second call would return an
  // emptied result instead of nullopt.
  shared_->slot.reset();
  return out;
}

// --- starting a job --------------------------------------------------------------------------

namespace {

bool is_voice_mode(Mode m) noexcept { return m == Mode::LSB || m == Mode::USB || m == Mode::DIGL || m == Mode::DIGU; }

TuneError job_failed(std::string detail) {
  TuneError e;
  e.kind = TuneError::Kind::JobFailed;
  e.detail = std::move(detail);
  return e;
}

}  // namespace

// The clip is checked before it is resampled and before the grid is built. A prepared job holds
// its own copy of the samples, so the caller's clip need not outlive this call.
std::variant<TuneJob, TuneError> prepare_tune_job(const TxState& snapshot, std::span<const float> clip,
                                                  std::uint32_t sample_rate) {
  if (clip.empty()) return TuneError{TuneError::Kind::EmptyClip};
  if (!is_voice_mode(snapshot.mode)) return TuneError{TuneError::Kind::UnsupportedMode, snapshot.mode};
  if (std::optional<TuneError> bad = check_clip(clip, sample_rate)) return std::move(*bad);
  // From here on the job works at the chain rate; the caller's sample_rate is not used again.
  auto at_chain_rate = to_chain_rate(clip, sample_rate);
  if (!at_chain_rate) return job_failed(fmt::format("the clip could not be resampled ({})", at_chain_rate.error()));
  const std::vector<float>& samples = *at_chain_rate;

  CandidateGrid grid = build_candidate_grid(snapshot);
  TAMRIX_DEBUG(kLogTarget, "tamrix-tx-tune: job created — varying {} dim(s), {} grid candidate(s)", grid.dims.size(),
               grid.candidates.size());

  TuneJob job;
  job.tx = snapshot;
  job.setup.tx = snapshot;
  job.setup.sample_rate = kChainRate;
  // Round up to whole run blocks: with a block of 4, 10 samples become (10 + 3) / 4 * 4 = 12. The
  // added entries stay zero, so the tail is silence.
  const std::size_t padded = (samples.size() + kRunBlock - 1) / kRunBlock * kRunBlock;
  job.setup.clip.assign(padded, {0.0, 0.0});
  for (std::size_t i = 0; i < samples.size(); ++i) job.setup.clip[i] = {static_cast<double>(samples[i]), 0.0};
  job.dims = std::move(grid.dims);
  job.candidates = std::move(grid.candidates);
  job.current = Params::from_tx(snapshot);
  job.best_loudness.params = job.best_fidelity.params = job.current;
  job.total_work = total_work(job.candidates.size(), job.dims.size());
  job.sample_rate = kChainRate;
  return job;
}

JobStart start_tune_job(const TxState& snapshot, std::span<const float> clip, std::uint32_t sample_rate,
                        WorkPool* pool) {
  auto prepared = prepare_tune_job(snapshot, clip, sample_rate);
  if (auto* refused = std::get_if<TuneError>(&prepared)) return std::move(*refused);
  // Owned by both the handle and the thread, so whichever ends first leaves the other a valid
  // object.
  auto shared = std::make_shared<TuneShared>();
  // The detached job keeps a reference to this pool after the call returns, so a pool passed in
  // must outlive the job.
  WorkPool& p = pool ? *pool : WorkPool::shared();
  try {
    std::thread([job = std::move(std::get<TuneJob>(prepared)), shared, &p]() mutable {
      lower_own_priority();
      tune_job_thread(std::move(job), *shared, p);
    }).detach();
  } catch (const std::system_error& e) {
    return job_failed(fmt::format("it could not be started ({})", e.what()));
  }
  return JobStarted{TuneHandle(std::move(shared)), std::chrono::steady_clock::now()};
}

// --- the job thread --------------------------------------------------------------------------

Scored pick_winner(std::span<const Params> candidates, std::span<const double> scores, const Params& current) {
  // Starting at minus infinity with a strict comparison, the first of equal scores wins and a NaN
  // never does: scores -3, -1, -1 pick index 1. If all are minus infinity, the current settings
  // come back with that score.
  Scored best{current, -std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < candidates.size() && i < scores.size(); ++i)
    if (scores[i] > best.score) best = {candidates[i], scores[i]};
  return best;
}

namespace {

float fraction(std::uint64_t done, std::uint64_t total) noexcept {
  return static_cast<float>(
      std::min(static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)), 1.0));
}

// Each parallel stage is followed by a cancellation check, because tasks that bailed out leave
// placeholder results that must not be carried on.
void search(TuneJob job, TuneShared& shared, WorkPool& pool, const ChainRunner& run) {
  const ObjectiveWeights& loud_w = weights_for(Objective::Loudness);
  const ObjectiveWeights& fid_w = weights_for(Objective::Fidelity);
  constexpr double kOut = -std::numeric_limits<double>::infinity();
  auto cancelled = [&] { return shared.cancelled.load(std::memory_order_relaxed); };

  // Every chain run, the refinement's sequential ones included, moves the bar.
  std::atomic<std::uint64_t> completed{0};
  const ChainRunner counted = [&](const TuneRunSetup& setup, const Params& p) {
    InstrumentedRun r = run ? run(setup, p) : run_instrumented_tx(setup, p);
    const std::uint64_t c = completed.fetch_add(1, std::memory_order_relaxed) + 1;
    shared.progress.store(fraction(c, job.total_work), std::memory_order_relaxed);
    return r;
  };
  auto judged = [&](const InstrumentedRun& r, const TuneMetrics& m, const ObjectiveWeights& w) {
    return Judged{m, score_terms(m, r.probes, job.tx, w)};
  };

  // The current settings first: the search only takes settings that improve on them, so that
  // a proposal never buys its score with a loss the judgement would refuse.
  const InstrumentedRun current_run = counted(job.setup, job.current);
  if (cancelled()) return;
  const TuneMetrics current_metrics = measure_run(current_run.samples, job.sample_rate, job.tx);
  const Judged cur_l = judged(current_run, current_metrics, loud_w);
  const Judged cur_f = judged(current_run, current_metrics, fid_w);
  // A candidate's score for the search: its score when it improves on the current settings.
  auto admitted = [&](Objective o, const Judged& j) {
    // A refused candidate gets minus infinity, which neither pick_winner nor the refinement can
    // accept, however good its total is.
    return is_improved(o, o == Objective::Loudness ? cur_l : cur_f, j) ? j.terms.total() : kOut;
  };

  // Grid: one task per candidate, results kept in candidate order.
  const std::size_t n = job.candidates.size();
  // Prefilled with the refused score, so an index that was not run cannot win. Each task writes
  // only its own element, so no lock is needed.
  std::vector<double> loud(n, kOut), fid = loud;
  pool.for_each(n, [&](std::size_t i) {
    if (cancelled()) return;
    const InstrumentedRun r = counted(job.setup, job.candidates[i]);
    const TuneMetrics m = measure_run(r.samples, job.sample_rate, job.tx);
    loud[i] = admitted(Objective::Loudness, judged(r, m, loud_w));
    fid[i] = admitted(Objective::Fidelity, judged(r, m, fid_w));
  });
  if (cancelled()) return;

  // When no candidate was admitted, the winner is the current settings at minus infinity; the
  // refinement then starts from them and can take any admitted probe.
  job.best_loudness = pick_winner(job.candidates, loud, job.current);
  job.best_fidelity = pick_winner(job.candidates, fid, job.current);
  job.done_work = n + 1;
  TAMRIX_DEBUG(
      kLogTarget,
      "tamrix-tx-tune: parallel grid done, winners loud=(score={:.3f}, params={}) fid=(score={:.3f}, params={})",
      job.best_loudness.score, params_debug(job.best_loudness.params), job.best_fidelity.score,
      params_debug(job.best_fidelity.params));

  Scored refined_loud, refined_fid;
  pool.for_each(2, [&](std::size_t i) {
    const Objective o = i == 0 ? Objective::Loudness : Objective::Fidelity;
    const ObjectiveWeights& w = i == 0 ? loud_w : fid_w;
    const Scored& from = i == 0 ? job.best_loudness : job.best_fidelity;
    (i == 0 ? refined_loud : refined_fid) = refine_with(job.dims, from.score, from.params, [&](const Params& p) {
      // Skips the costly run. The refinement still counts through its remaining steps, but none of
      // them can change its result.
      if (cancelled()) return kOut;
      const InstrumentedRun r = counted(job.setup, p);
      return admitted(o, judged(r, measure_run(r.samples, job.sample_rate, job.tx), w));
    });
  });
  if (cancelled()) return;
  // Refinement makes 2 passes of 6 steps with 2 probes each, so 24 runs per dimension, and two
  // objectives make 48. Three dimensions add 144.
  job.done_work += 48u * job.dims.size();
  shared.progress.store(fraction(job.done_work, job.total_work), std::memory_order_relaxed);
  TAMRIX_DEBUG(kLogTarget, "tamrix-tx-tune: parallel refine done, loud_score={:.3f} fid_score={:.3f}",
               refined_loud.score, refined_fid.score);

  // Final runs of the two proposals (the current settings ran first).
  const Params* final_params[2] = {&refined_loud.params, &refined_fid.params};
  InstrumentedRun runs[2];
  pool.for_each(2, [&](std::size_t i) {
    if (!cancelled()) runs[i] = counted(job.setup, *final_params[i]);
  });
  if (cancelled()) return;
  const Judged prop_l = judged(runs[0], measure_run(runs[0].samples, job.sample_rate, job.tx), loud_w);
  const Judged prop_f = judged(runs[1], measure_run(runs[1].samples, job.sample_rate, job.tx), fid_w);
  job.done_work += 2;
  // The bar is full before the result is built, so a reader must go by take(), not by progress, to
  // know that a result is there.
  shared.progress.store(1.0f, std::memory_order_relaxed);

  auto target = [&](Objective o, const InstrumentedRun& r, const Params& p, const Judged& proposed,
                    const Judged& current) {
    TargetResult t;
    t.envelope = block_envelope(r.samples);
    t.spectrum = post_mod_spectrum(r.samples, job.sample_rate);
    t.stages = stage_rows(r.probes);
    t.params = p;
    t.metrics = proposed.metrics;
    t.improved = is_improved(o, current, proposed);
    const ScoreTerms &c = current.terms, &n = proposed.terms;
    TAMRIX_DEBUG(kLogTarget,
                 "tamrix-tx-tune: {} score {:.3f} -> {:.3f} (peak {:.3f} -> {:.3f}, acpr {:.3f} -> {:.3f}, "
                 "loudness {:.3f} -> {:.3f}, crest {:.3f} -> {:.3f}, stress {:.3f} -> {:.3f}, activity {:.3f} -> "
                 "{:.3f}), speech band {:.2f} -> {:.2f} dB, improved={}",
                 o == Objective::Loudness ? "loudness" : "fidelity", c.total(), n.total(), c.peak, n.peak, c.acpr,
                 n.acpr, c.loudness, n.loudness, c.crest, n.crest, c.stress, n.stress, c.activity, n.activity,
                 current.metrics.loudness_db, proposed.metrics.loudness_db, t.improved);
    return t;
  };
  TuneOutcome out;
  out.current_envelope = block_envelope(current_run.samples);
  out.current_spectrum = post_mod_spectrum(current_run.samples, job.sample_rate);
  out.current_stages = stage_rows(current_run.probes);
  out.loudness = target(Objective::Loudness, runs[0], refined_loud.params, prop_l, cur_l);
  out.fidelity = target(Objective::Fidelity, runs[1], refined_fid.params, prop_f, cur_f);
  out.current_params = job.current;
  out.current_metrics = current_metrics;
  out.filter_high_hz = std::max(job.tx.filter_high, 0);
  out.sample_rate = job.sample_rate;
  // Moved only now, because the scoring lambdas above read job.tx by reference.
  out.tx = std::move(job.tx);

  {
    std::lock_guard lock(shared.lock);
    // A job whose window let go publishes nothing.
    if (!cancelled()) shared.slot = std::move(out);
  }
}

}  // namespace

// Exceptions from pool tasks are rethrown through search and caught here; one that left the
// detached thread would terminate the process.
void tune_job_thread(TuneJob job, TuneShared& shared, WorkPool& pool, const ChainRunner& run) {
  try {
    search(std::move(job), shared, pool, run);
  } catch (const std::exception& e) {
    TAMRIX_ERROR(kLogTarget, "tamrix-tx-tune: job failed: {}", e.what());
    // The window waits for a result: tell it, unless it has let go.
    std::lock_guard lock(shared.lock);
    if (!shared.cancelled.load(std::memory_order_relaxed)) shared.slot = job_failed(e.what());
  }
  // Reached after success, cancellation and a caught failure alike, so progress ends at 1 in each
  // case.
  shared.progress.store(1.0f, std::memory_order_relaxed);
}

}  // namespace tamrix::tx_tune
