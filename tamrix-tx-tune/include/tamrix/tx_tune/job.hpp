#pragma once
// The tune job: started on the window thread when a clip arrives, run on a thread of its own
// with the grid spread over the work pool; it publishes a progress fraction and, once, an
// outcome. The window's handle cancels the job when it lets go of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tamrix/tx_tune/candidates.hpp"
#include "tamrix/tx_tune/clip.hpp"
#include "tamrix/tx_tune/refine.hpp"
#include "tamrix/tx_tune/types.hpp"

namespace tamrix::tx_tune {

inline constexpr char kLogTarget[] = "tamrix_tx_tune";

// A bounded data-parallel pool at lowered priority, so that tuning never starves the radio's
// own processing.
class WorkPool {
 public:
  explicit WorkPool(int concurrency);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // One slot per core this process may run on.
  static int default_concurrency();
  // The process-wide pool, of the default concurrency.
  static WorkPool& shared();
  int concurrency() const noexcept { return concurrency_; }

  // for_each(n, f): f(i) for every i < n, spread over the pool; returns when all are done.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int concurrency_;
};

using TuneResult = std::variant<TuneOutcome, TuneError>;

// What the job and the window share.
struct TuneShared {
  std::atomic<float> progress{0.0f};
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::optional<TuneResult> slot;
};

struct TuneJob {
  TxState tx;
  TuneRunSetup setup;
  std::vector<std::uint8_t> dims;
  std::vector<Params> candidates;
  Params current;
  Scored best_loudness{{}, -std::numeric_limits<double>::infinity()};
  Scored best_fidelity{{}, -std::numeric_limits<double>::infinity()};
  std::uint64_t total_work = 0;
  std::uint64_t done_work = 0;
  std::uint32_t sample_rate = 0;
};

// The window's side of a running job. Letting go of it (destroying or replacing it) cancels the
// job: it makes no further chain run and publishes nothing.
class TuneHandle {
 public:
  explicit TuneHandle(std::shared_ptr<TuneShared> shared) : shared_(std::move(shared)) {}
  ~TuneHandle();
  TuneHandle(TuneHandle&&) noexcept = default;
  TuneHandle& operator=(TuneHandle&& o) noexcept;
  TuneHandle(const TuneHandle&) = delete;
  TuneHandle& operator=(const TuneHandle&) = delete;

  float progress() const noexcept;
  // Takes the result out of the slot, leaving it empty; none while the job runs.
  std::optional<TuneResult> take();
  const std::shared_ptr<TuneShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<TuneShared> shared_;
};

struct JobStarted {
  TuneHandle handle;
  std::chrono::steady_clock::time_point started;
};
// A refused clip or mode comes back as its error, for the window to explain.
using JobStart = std::variant<JobStarted, TuneError>;

// Checks the clip and the snapshot's mode, builds the grid and starts the job thread
// (detached) on `pool` (the shared pool when null).
JobStart start_tune_job(const TxState& snapshot, std::span<const float> clip, std::uint32_t sample_rate,
                        WorkPool* pool = nullptr);

// The job as start_tune_job builds it (clip checked, at the chain's rate and prepared; grid,
// totals), or the refusal.
std::variant<TuneJob, TuneError> prepare_tune_job(const TxState& snapshot, std::span<const float> clip,
                                                  std::uint32_t sample_rate);

// The thread body. Its outputs are the shared progress and slot, and debug log lines. Every
// chain run goes through `run` (run_instrumented_tx when empty) and advances the progress.
void tune_job_thread(TuneJob job, TuneShared& shared, WorkPool& pool, const ChainRunner& run = {});

// Winner of one objective's scores over the candidates in order: strictly greater replaces, so
// the earlier of equal scores stays.
Scored pick_winner(std::span<const Params> candidates, std::span<const double> scores, const Params& current);

}  // namespace tamrix::tx_tune
