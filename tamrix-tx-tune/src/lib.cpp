/*
 * Tunes transmit settings on a detached thread, working on the clip at its own sample rate. A
 * refused start returns text ready for display; an accepted one returns a handle that shares
 * progress, a cancel flag and a locked result slot with the thread. The job scores a grid of
 * candidates on the pool, refines the best one for each objective, and then runs the current
 * settings beside both proposals to see whether they improved. The search itself does not compare
 * with the current settings, so that last step decides the improved flags.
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

// --- records ---------------------------------------------------------------------------------

std::string TuneError::message() const {
  switch (kind) {
    case Kind::UnsupportedMode: return fmt::format("auto-tune is only supported for SSB voice modes (got {})", mode);
    case Kind::EmptyClip: return "captured clip is empty";
    case Kind::ClipTooLong: return fmt::format("captured clip is longer than {} s", kMaxClipSeconds);
  }
  // A kind without a case above gives an empty text.
  return {};
}

// --- work pool -------------------------------------------------------------------------------

namespace {

// Workers that enter the pool's arena run at a lower scheduling priority (nice + 10) while
// they work in it.
constexpr int kNiceStep = 10;

id_t own_tid() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// The lowered priority: the process's own nice plus a step. A thread is only ever moved down to
// it, so a worker that could not be raised again after leaving does not sink further.
int lowered_nice() {
  static const int nice = std::min(::getpriority(PRIO_PROCESS, 0) + kNiceStep, 19);
  return nice;
}

void lower_own_priority() {
  // A higher nice number means a lower priority, so a thread already at or past the target is left
  // as it is.
  if (::getpriority(PRIO_PROCESS, own_tid()) < lowered_nice()) ::setpriority(PRIO_PROCESS, own_tid(), lowered_nice());
}

// Workers run at the lowered priority while they work in the pool's arena.
class NiceObserver final : public tbb::task_scheduler_observer {
 public:
  // The observer is tied to this one arena, so work in other arenas does not trigger it.
  explicit NiceObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~NiceObserver() override { observe(false); }

  void on_scheduler_entry(bool worker) override {
    if (!worker) return;
    saved_ = ::getpriority(PRIO_PROCESS, own_tid());
    lower_own_priority();
  }
  void on_scheduler_exit(bool worker) override {
    // Raising a priority again needs a privilege; without it the worker stays lowered.
    if (worker && saved_ < lowered_nice()) ::setpriority(PRIO_PROCESS, own_tid(), saved_);
  }

 private:
  // One value per thread, so workers that enter and leave at the same time do not overwrite each
  // other's saved priority.
  static thread_local int saved_;
};
thread_local int NiceObserver::saved_ = 0;

}  // namespace

struct WorkPool::Impl {
  tbb::task_arena arena;
  std::unique_ptr<NiceObserver> observer;
  // One of the n slots is reserved for an outside thread that calls execute(), so n = 4 leaves
  // three for workers. The low priority lets other arenas get workers first.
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

// Returns only when the whole loop has finished, which lets callers read the results without
// further locking. An exception in f comes out of this call.
void WorkPool::for_each(std::size_t n, const std::function<void(std::size_t)>& f) {
  impl_->arena.execute([&] {
    // A grain size of 1 lets the range split down to single indices, which suits items as heavy as
    // a chain run.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
  });
}

// --- handle ----------------------------------------------------------------------------------

TuneHandle::~TuneHandle() {
  if (shared_) shared_->cancelled.store(true, std::memory_order_relaxed);
}

TuneHandle& TuneHandle::operator=(TuneHandle&& o) noexcept {
  // Without this test a self-move would cancel the handle's own job.
  if (this != &o) {
    // The job being replaced loses its handle here, so it is told to stop just as in the
    // destructor.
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
  // The lock keeps the job thread from publishing in the middle of the move. A result can be taken
  // once; later calls find the slot empty.
  std::optional<TuneResult> out = std::move(shared_->slot);
  shared_->slot.reset();
  return out;
}

// --- starting a job --------------------------------------------------------------------------

namespace {

bool is_voice_mode(Mode m) noexcept { return m == Mode::LSB || m == Mode::USB || m == Mode::DIGL || m == Mode::DIGU; }

std::string failed(const TuneError& e) { return fmt::format("Auto-tune failed: {}", e.message()); }

}  // namespace

std::variant<TuneJob, JobRefused> prepare_tune_job(const TxState& snapshot, std::span<const float> clip,
                                                   std::uint32_t sample_rate) {
  if (clip.empty()) return JobRefused{"Mic capture produced no samples — is a microphone available?"};
  if (!is_voice_mode(snapshot.mode)) return JobRefused{failed({TuneError::Kind::UnsupportedMode, snapshot.mode})};
  // The capture never delivers more; anything longer (or a clip without a rate) is not ours.
  if (clip.size() > static_cast<std::uint64_t>(kMaxClipSeconds) * sample_rate)
    return JobRefused{failed({TuneError::Kind::ClipTooLong})};

  CandidateGrid grid = build_candidate_grid(snapshot);
  TAMRIX_DEBUG(kLogTarget, "tamrix-tx-tune: job created — varying {} dim(s), {} grid candidate(s)", grid.dims.size(),
               grid.candidates.size());

  TuneJob job;
  job.tx = snapshot;
  job.setup.tx = snapshot;
  job.setup.sample_rate = sample_rate;
  // The run length is a whole number of blocks: with a block of 8, 17 samples become (17 + 7) / 8
  // * 8 = 24, the last 7 of them zero.
  const std::size_t padded = (clip.size() + kRunBlock - 1) / kRunBlock * kRunBlock;
  job.setup.clip.assign(padded, {0.0, 0.0});
  for (std::size_t i = 0; i < clip.size(); ++i) job.setup.clip[i] = {static_cast<double>(clip[i]), 0.0};
  job.dims = std::move(grid.dims);
  job.candidates = std::move(grid.candidates);
  job.current = Params::from_tx(snapshot);
  job.best_loudness.params = job.best_fidelity.params = job.current;
  job.total_work = total_work(job.candidates.size(), job.dims.size());
  job.sample_rate = sample_rate;
  return job;
}

JobStart start_tune_job(const TxState& snapshot, std::span<const float> clip, std::uint32_t sample_rate,
                        WorkPool* pool) {
  auto prepared = prepare_tune_job(snapshot, clip, sample_rate);
  if (auto* refused = std::get_if<JobRefused>(&prepared)) return std::move(*refused);
  // The thread captures its own copy of this pointer, so the state outlives a handle that is
  // dropped early.
  auto shared = std::make_shared<TuneShared>();
  WorkPool& p = pool ? *pool : WorkPool::shared();
  try {
    std::thread([job = std::move(std::get<TuneJob>(prepared)), shared, &p]() mutable {
      // The pool's observer skips this thread because it is not a worker, so it has to lower
      // itself.
      lower_own_priority();
      try {
        tune_job_thread(std::move(job), *shared, p);
      } catch (const std::exception& e) {
        // Nothing is published: the window stays in Analysing until the operator closes it.
        TAMRIX_ERROR(kLogTarget, "tamrix-tx-tune: job failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return JobRefused{fmt::format("Auto-tune failed: the tune job could not be started ({})", e.what())};
  }
  return JobStarted{TuneHandle(std::move(shared)), std::chrono::steady_clock::now()};
}

// --- the job thread --------------------------------------------------------------------------

Scored pick_winner(std::span<const Params> candidates, std::span<const double> scores, const Params& current) {
  // Candidates are compared in grid order and a tie keeps the earlier one, so the winner does not
  // depend on which task finished first.
  Scored best{current, -std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < candidates.size() && i < scores.size(); ++i)
    if (scores[i] > best.score) best = {candidates[i], scores[i]};
  return best;
}

namespace {

// A total of 0 counts as 1 to avoid dividing by zero, and the result stops at 1: 5 of 20 gives
// 0.25, 21 of 20 gives 1.
float fraction(std::uint64_t done, std::uint64_t total) noexcept {
  return static_cast<float>(
      std::min(static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1)), 1.0));
}

struct PlotRun {
  InstrumentedRun run;
  Evaluation eval;
};

}  // namespace

// Runs the whole job on the calling thread and waits at each pool stage. A cancelled job returns
// after the stage it is in and leaves the slot untouched.
void tune_job_thread(TuneJob job, TuneShared& shared, WorkPool& pool) {
  const ObjectiveWeights& loud_w = weights_for(Objective::Loudness);
  const ObjectiveWeights& fid_w = weights_for(Objective::Fidelity);
  auto cancelled = [&] { return shared.cancelled.load(std::memory_order_relaxed); };

  // Grid: one task per candidate, results kept in candidate order.
  const std::size_t n = job.candidates.size();
  // Minus infinity marks a candidate that was not run, so it cannot beat one with a real score.
  std::vector<double> loud(n, -std::numeric_limits<double>::infinity()), fid = loud;
  std::atomic<std::uint64_t> completed{0};
  pool.for_each(n, [&](std::size_t i) {
    if (cancelled()) return;
    const InstrumentedRun run = run_instrumented_tx(job.setup, job.candidates[i]);
    const TuneMetrics m = measure_run(run.samples, job.sample_rate, job.tx);
    loud[i] = score_metrics(m, run.probes, job.tx, loud_w);
    fid[i] = score_metrics(m, run.probes, job.tx, fid_w);
    // fetch_add returns the count before this run, hence the + 1; it is atomic because several
    // workers finish at once.
    const std::uint64_t c = completed.fetch_add(1, std::memory_order_relaxed) + 1;
    shared.progress.store(fraction(c, job.total_work), std::memory_order_relaxed);
  });
  if (cancelled()) return;

  job.best_loudness = pick_winner(job.candidates, loud, job.current);
  job.best_fidelity = pick_winner(job.candidates, fid, job.current);
  job.done_work = n;
  TAMRIX_DEBUG(
      kLogTarget,
      "tamrix-tx-tune: parallel grid done, winners loud=(score={:.3f}, params={}) fid=(score={:.3f}, params={})",
      job.best_loudness.score, params_debug(job.best_loudness.params), job.best_fidelity.score,
      params_debug(job.best_fidelity.params));

  Scored refined_loud, refined_fid;
  // Both objectives refine side by side, each writing its own result. Passing the cancel flag down
  // lets them skip their remaining runs.
  pool.for_each(2, [&](std::size_t i) {
    const bool is_loud = i == 0;
    const Scored& from = is_loud ? job.best_loudness : job.best_fidelity;
    (is_loud ? refined_loud : refined_fid) =
        refine_candidates(job.setup, job.sample_rate, job.tx, is_loud ? loud_w : fid_w, job.dims, from.score,
                          from.params, &shared.cancelled);
  });
  if (cancelled()) return;
  // Two passes of 6 steps with 2 probes each make 24 runs per dimension, and 48 for both
  // objectives. The refinement does not report its runs, so the bar jumps here: by 96 units for
  // two dimensions.
  job.done_work += 48u * job.dims.size();
  shared.progress.store(fraction(job.done_work, job.total_work), std::memory_order_relaxed);
  TAMRIX_DEBUG(kLogTarget, "tamrix-tx-tune: parallel refine done, loud_score={:.3f} fid_score={:.3f}",
               refined_loud.score, refined_fid.score);

  // Final runs: current settings, the Loudness proposal, the Fidelity proposal.
  const Params* final_params[3] = {&job.current, &refined_loud.params, &refined_fid.params};
  InstrumentedRun runs[3];
  pool.for_each(3, [&](std::size_t i) {
    if (!cancelled()) runs[i] = run_instrumented_tx(job.setup, *final_params[i]);
  });
  if (cancelled()) return;
  const Evaluation cur_l = evaluate_candidate(runs[0], job.sample_rate, job.tx, loud_w);
  // The metrics do not depend on the weights, so those measured for the loudness score are used
  // again here.
  const double cur_f = score_metrics(cur_l.metrics, runs[0].probes, job.tx, fid_w);
  const Evaluation prop_l = evaluate_candidate(runs[1], job.sample_rate, job.tx, loud_w);
  const Evaluation prop_f = evaluate_candidate(runs[2], job.sample_rate, job.tx, fid_w);
  job.done_work += 3;
  shared.progress.store(1.0f, std::memory_order_relaxed);

  auto target = [&](const InstrumentedRun& run, const Params& p, const Evaluation& e, double current_score) {
    TargetResult t;
    t.envelope = block_envelope(run.samples);
    t.spectrum = post_mod_spectrum(run.samples, job.sample_rate);
    t.stages = stage_rows(run.probes);
    t.params = p;
    t.metrics = e.metrics;
    // Both scores come from the same weight set; totals under different weights could not be
    // compared.
    t.improved = is_improved(e.score, current_score);
    return t;
  };
  TuneOutcome out;
  out.current_envelope = block_envelope(runs[0].samples);
  out.current_spectrum = post_mod_spectrum(runs[0].samples, job.sample_rate);
  out.current_stages = stage_rows(runs[0].probes);
  out.loudness = target(runs[1], refined_loud.params, prop_l, cur_l.score);
  out.fidelity = target(runs[2], refined_fid.params, prop_f, cur_f);
  out.current_params = job.current;
  out.current_metrics = cur_l.metrics;
  out.filter_high_hz = std::max(job.tx.filter_high, 0);
  out.sample_rate = job.sample_rate;
  // Moved last, since the evaluations above still read job.tx.
  out.tx = std::move(job.tx);

  {
    // take() holds the same lock, so a reader finds either no result or a complete one.
    std::lock_guard lock(shared.lock);
    // A job whose window let go publishes nothing.
    if (!cancelled()) shared.slot = std::move(out);
  }
  shared.progress.store(1.0f, std::memory_order_relaxed);
}

}  // namespace tamrix::tx_tune
