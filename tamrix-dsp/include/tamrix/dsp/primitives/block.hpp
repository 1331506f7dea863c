#pragma once
// The one interface every processing stage of the receive and transmit chains implements,
// and the lookup of a stage by its concrete type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// One processing stage. Stages work in place on runs of complex samples; after the
// demodulator the audio is real and lives in I, and only wide-FM stereo puts a second channel
// in Q. Stages are called once per block; none allocates while processing.
class Block {
 public:
  virtual ~Block() = default;

  // Filters a run of samples in place.
  virtual void process(std::span<Complex> samples) = 0;
  // Valid output samples for n input samples (at the front of the run).
  virtual std::size_t output_len(std::size_t n) const { return n; }
  // Recomputes the rate-dependent coefficients.
  virtual void set_sample_rate(std::uint32_t rate) = 0;
  // The chain carries wide-FM stereo (second channel in Q) instead of mono audio in I.
  virtual void set_stereo(bool /*stereo*/) {}
  // Returns the signal state to what a freshly built stage with the same settings holds, so
  // the same input then gives the same output.
  virtual void reset() = 0;
  // A fixed text naming the stage.
  virtual std::string_view name() const = 0;

 protected:
  Block() = default;
  Block(const Block&) = default;
  Block& operator=(const Block&) = default;
};

// The name of the receive stages that carry no name of their own.
inline constexpr std::string_view kUnnamedStage = "Unnamed";

using BlockList = std::vector<std::unique_ptr<Block>>;

// Lookups match the exact type: only a final class can be asked for, so that a cast to it
// cannot also catch a type derived from it.
template <class T>
concept StageType = std::is_base_of_v<Block, T> && std::is_final_v<T>;

// The first stage of concrete type T in chain order, or null when there is none.
template <StageType T>
T* find_stage(std::span<const std::unique_ptr<Block>> blocks) noexcept {
  for (const auto& b : blocks)
    if (T* found = dynamic_cast<T*>(b.get())) return found;
  return nullptr;
}

template <StageType T>
T* find_stage(BlockList& blocks) noexcept {
  return find_stage<T>(std::span<const std::unique_ptr<Block>>(blocks));
}

template <StageType T>
const T* find_stage(const BlockList& blocks) noexcept {
  return find_stage<T>(std::span<const std::unique_ptr<Block>>(blocks));
}

// Runs fn on the first stage of type T; does nothing when the chain has none.
// Returns whether a stage was found.
template <StageType T, class Fn>
bool with_stage(BlockList& blocks, Fn&& fn) {
  if (T* stage = find_stage<T>(blocks)) {
    fn(*stage);
    return true;
  }
  return false;
}

// Index of the first stage of type T, or blocks.size() when there is none.
template <StageType T>
std::size_t stage_index(const BlockList& blocks) noexcept {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (dynamic_cast<const T*>(blocks[i].get())) return i;
  return blocks.size();
}

}  // namespace tamrix::dsp
