/*
 * Passes the real part of 48 kHz audio through a model in fixed hops, with a queue on each side to
 * join the caller's block length to the hop size. The model is built on a detached thread started
 * from process; later calls poll for the result without blocking and leave the samples unchanged
 * until it is adopted. A failed load is not tried again until unload puts the state back to
 * Unloaded. The thread hands its result over through a shared Loader, so the engine may drop its
 * own reference while a load is running.
 */
#include "tamrix/dsp/nr/deep_filter.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "nr/df_runtime.hpp"
#include "tamrix/base/log.hpp"

namespace tamrix::dsp {

namespace {
constexpr const char* kTarget = "tamrix_dsp::nr";
constexpr std::uint32_t kModelRate = 48000;

using LoadResult = Result<std::unique_ptr<df::DfRuntime>, df::DfLoadError>;

// Runs on the detached loading thread, where an escaping exception would end the process:
// every failure becomes an error value instead.
LoadResult load_model(std::span<const std::uint8_t> archive) noexcept {
  try {
    auto params = df::read_default_params(archive);
    if (!params) return Err(std::move(params).error());
    return df::DfRuntime::build(params.value(), df::DfSettings{});
  } catch (const std::exception& e) {
    // Building the message allocates and may throw as well; that exception is swallowed here and
    // the fixed text below is returned.
    try {
      return Err(df::DfLoadError{df::DfLoadError::Kind::Other, std::string("unexpected error: ") + e.what()});
    } catch (...) {
    }
  } catch (...) {
  }
  return Err(df::DfLoadError{df::DfLoadError::Kind::Other, "out of memory"});  // short enough to need no allocation
}
}  // namespace

// The handoff between the loading thread and the engine. The engine only ever try-locks it,
// so the radio task never waits for a load.
struct DeepFilterNr::Loader {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  LoadResult result = Err(df::DfLoadError{df::DfLoadError::Kind::Other, "not loaded"});
};

bool DeepFilterNr::inference_available() noexcept { return df::onnxruntime_available(); }

DeepFilterNr::DeepFilterNr(std::uint32_t sample_rate, std::span<const std::uint8_t> archive)
    : archive_(archive), noisy_(kHop), enhanced_(kHop), sample_rate_(sample_rate) {
  input_queue_.reserve(960);
  output_queue_.reserve(1920);
  if (sample_rate != kModelRate)
    TAMRIX_WARN(kTarget, "DeepFilterNr: sample rate {} != 48000, DeepFilterNet3 will pass-through", sample_rate);
}

DeepFilterNr::~DeepFilterNr() = default;

// Only records the choice: process looks at the slot only while there is no model, so a loaded one
// keeps running until unload.
void DeepFilterNr::set_slot(DfModel slot) noexcept { slot_ = slot; }

void DeepFilterNr::unload() {
  model_.reset();
  loader_.reset();  // a load still running finishes on its own and is discarded
  state_ = LoadState::Unloaded;
  input_queue_.clear();
  output_queue_.clear();
  // Forgetting the logged texts lets each warning appear once more after an unload.
  logged_.clear();
}

void DeepFilterNr::warn_once(std::string_view message) {
  if (std::find(logged_.begin(), logged_.end(), message) != logged_.end()) return;
  logged_.emplace_back(message);
  TAMRIX_WARN(kTarget, "{}", message);
}

void DeepFilterNr::start_load() {
  auto loader = std::make_shared<Loader>();
  const auto archive = archive_;
  try {
    // The lambda captures copies and not `this`, because the object may be gone before the thread
    // ends.
    std::thread([loader, archive] {
      auto built = load_model(archive);
      {
        std::lock_guard lock(loader->mutex);
        loader->result = std::move(built);
        loader->done = true;
      }
      loader->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started and loader_ is still unset, so the state goes straight to Failed and
    // process will not try again.
    state_ = LoadState::Failed;
    TAMRIX_ERROR(kTarget, "DeepFilterNr: failed to load model: {}", e.what());
    return;
  }
  loader_ = std::move(loader);
  state_ = LoadState::Loading;
}

bool DeepFilterNr::adopt_load() {
  if (!loader_) return false;
  std::unique_lock lock(loader_->mutex, std::try_to_lock);
  if (!lock.owns_lock() || !loader_->done) return false;
  auto result = std::move(loader_->result);
  // Unlock before dropping the reference: the thread may already have released its own, and then
  // the reset destroys the mutex.
  lock.unlock();
  loader_.reset();
  if (!result) {
    state_ = LoadState::Failed;
    TAMRIX_ERROR(kTarget, "DeepFilterNr: failed to load model: {}", result.error().message());
    return false;
  }
  model_ = std::move(result).value();
  state_ = LoadState::Ready;
  // The hop size is known only now, so the buffers sized with kHop in the constructor are fitted
  // to the model.
  noisy_.assign(model_->hop_size(), 0.0f);
  enhanced_.assign(model_->hop_size(), 0.0f);
  TAMRIX_INFO(kTarget, "DeepFilterNr: loaded {} model (sr={}, hop={})", df_model_name(slot_), model_->sample_rate(),
              model_->hop_size());
  return true;
}

// True means that no load is pending, not that it succeeded: the result stays in the loader until
// process adopts it. The local shared_ptr keeps the mutex and condition variable alive during the
// wait.
bool DeepFilterNr::wait_for_load(std::chrono::milliseconds timeout) const {
  const auto loader = loader_;
  if (!loader) return state_ != LoadState::Loading;
  std::unique_lock lock(loader->mutex);
  return loader->done_cv.wait_for(lock, timeout, [&] { return loader->done; });
}

void DeepFilterNr::process(std::span<Complex> samples) {
  if (sample_rate_ != kModelRate) return;
  if (!model_) {
    if (slot_ == DfModel::HamRadio) {
      warn_once("DeepFilterNr: HamRadio model bytes missing or dummy, cannot load");
      return;
    }
    if (state_ == LoadState::Unloaded) start_load();
    if (state_ != LoadState::Loading || !adopt_load()) return;
  }

  const std::size_t n = samples.size();
  const std::size_t h = model_->hop_size();
  for (const auto& s : samples) input_queue_.push_back(static_cast<float>(s.real()));
  std::size_t used = 0;
  // Takes whole hops and keeps the rest for the next call. With a hop of 480 and 1024 queued
  // samples, two hops run and 64 samples stay. Counting in `used` allows a single erase after the
  // loop.
  while (input_queue_.size() - used >= h) {
    std::copy_n(input_queue_.begin() + static_cast<std::ptrdiff_t>(used), h, noisy_.begin());
    used += h;
    std::fill(enhanced_.begin(), enhanced_.end(), 0.0f);
    auto r = model_->process(noisy_, enhanced_);
    if (r) {
      output_queue_.insert(output_queue_.end(), enhanced_.begin(), enhanced_.end());
    } else {
      warn_once("DeepFilterNr: process error: " + r.error());
      // The unprocessed hop takes the place of the failed one, so the output keeps its length and
      // timing.
      output_queue_.insert(output_queue_.end(), noisy_.begin(), noisy_.end());
    }
  }
  input_queue_.erase(input_queue_.begin(), input_queue_.begin() + static_cast<std::ptrdiff_t>(used));

  // Limits the backlog to a tenth of a second, or one hop if that is longer. At 48000 Hz with n =
  // h = 480, cap is 4800; a queue of 5760 exceeds 5280, so the oldest 960 samples go and 480 zeros
  // are put in front, leaving 5280.
  const std::size_t cap = std::max<std::size_t>(sample_rate_ / 10, h);
  if (output_queue_.size() > n + cap) {
    const std::size_t drop = output_queue_.size() - cap;
    output_queue_.erase(output_queue_.begin(), output_queue_.begin() + static_cast<std::ptrdiff_t>(drop));
    output_queue_.insert(output_queue_.begin(), std::min(drop, h), 0.0f);
  }

  // When the queue is short, the end of the block becomes silence. Samples that are paid keep
  // their imaginary part; the silent ones have both parts cleared.
  const std::size_t paid = std::min(n, output_queue_.size());
  for (std::size_t i = 0; i < paid; ++i) samples[i].real(static_cast<double>(output_queue_[i]));
  for (std::size_t i = paid; i < n; ++i) samples[i] = {0.0, 0.0};
  output_queue_.erase(output_queue_.begin(), output_queue_.begin() + static_cast<std::ptrdiff_t>(paid));
}

}  // namespace tamrix::dsp
