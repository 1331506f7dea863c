#pragma once
// NR4 / NR5: the DeepFilterNet3 engine. It queues the stage's audio, hands the runtime one hop
// at a time and pays the enhanced hops out block by block. The model is loaded once, on a
// thread of its own, when the engine first processes audio in its slot; until it is ready, and
// after a failed load (until the mode is selected again), audio passes through unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

namespace df {
class DfRuntime;
}

enum class DfModel : std::uint8_t { Original, HamRadio };

constexpr std::string_view df_model_name(DfModel m) noexcept { return m == DfModel::Original ? "Original" : "HamRadio"; }

class DeepFilterNr {
 public:
  static constexpr std::size_t kHop = 480;
  enum class LoadState : std::uint8_t { Unloaded, Loading, Ready, Failed };

  // `archive`: the gzip-compressed model archive; it must outlive every load started.
  DeepFilterNr(std::uint32_t sample_rate, std::span<const std::uint8_t> archive);
  ~DeepFilterNr();
  DeepFilterNr(const DeepFilterNr&) = delete;
  DeepFilterNr& operator=(const DeepFilterNr&) = delete;

  void process(std::span<Complex> samples);
  // Drops the model and empties both queues; the next block in the slot loads it again.
  void unload();
  void set_slot(DfModel slot) noexcept;
  DfModel slot() const noexcept { return slot_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }

  LoadState load_state() const noexcept { return state_; }
  bool model_loaded() const noexcept { return state_ == LoadState::Ready; }
  std::size_t input_queued() const noexcept { return input_queue_.size(); }
  std::size_t output_queued() const noexcept { return output_queue_.size(); }
  // Waits until a load started by process() has finished (test and tool aid); true when it has.
  bool wait_for_load(std::chrono::milliseconds timeout) const;

  // Whether this build carries the inference library at all.
  static bool inference_available() noexcept;

 private:
  struct Loader;  // shared with the loading thread
  void start_load();
  bool adopt_load();
  void warn_once(std::string_view message);

  std::shared_ptr<Loader> loader_;
  std::unique_ptr<df::DfRuntime> model_;
  std::span<const std::uint8_t> archive_;
  std::vector<float> input_queue_;   // [capacity: 960]
  std::vector<float> output_queue_;  // [capacity: 1920]
  std::vector<float> noisy_;         // [size: hop]
  std::vector<float> enhanced_;      // [size: hop]
  std::vector<std::string> logged_;  // failures logged since the last unload
  std::uint32_t sample_rate_;
  DfModel slot_ = DfModel::Original;
  LoadState state_ = LoadState::Unloaded;
};

}  // namespace tamrix::dsp
