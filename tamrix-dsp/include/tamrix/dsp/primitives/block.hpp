#pragma once
// The one interface every processing stage of the receive and transmit chains implements,
// and the lookup of a stage by its concrete type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// A stage seen as "something of some concrete type": the type can be tested and, when it
// matches exactly, the stage used as that type.
class AnyStage {
 public:
  AnyStage(const std::type_info& type, const void* object) noexcept : type_(&type), object_(object) {}
  template <class T>
  bool is() const noexcept {
    return *type_ == typeid(T);
  }
  // The stage as T when its concrete type is exactly T, else null.
  template <class T>
  const T* downcast() const noexcept {
    return is<T>() ? static_cast<const T*>(object_) : nullptr;
  }
  const std::type_info& type() const noexcept { return *type_; }

 private:
  const std::type_info* type_;
  const void* object_;
};

class AnyStageMut {
 public:
  AnyStageMut(const std::type_info& type, void* object) noexcept : type_(&type), object_(object) {}
  template <class T>
  bool is() const noexcept {
    return *type_ == typeid(T);
  }
  template <class T>
  T* downcast() const noexcept {
    return is<T>() ? static_cast<T*>(object_) : nullptr;
  }
  const std::type_info& type() const noexcept { return *type_; }

 private:
  const std::type_info* type_;
  void* object_;
};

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
  // Clears the signal state.
  virtual void reset() {}
  virtual std::string_view name() const { return "Unnamed"; }
  // The stage as an object of its concrete type (exact type, like a dynamic "any").
  virtual AnyStage as_any() const { return {typeid(*this), dynamic_cast<const void*>(this)}; }
  virtual AnyStageMut as_any_mut() { return {typeid(*this), dynamic_cast<void*>(this)}; }

 protected:
  Block() = default;
  Block(const Block&) = default;
  Block& operator=(const Block&) = default;
};

using BlockList = std::vector<std::unique_ptr<Block>>;

// The first stage of concrete type T in chain order, or null when there is none.
template <class T>
T* find_stage(std::span<const std::unique_ptr<Block>> blocks) noexcept {
  for (const auto& b : blocks) {
    if (!b) continue;
    if (T* found = b->as_any_mut().template downcast<T>()) return found;
  }
  return nullptr;
}

template <class T>
T* find_stage(BlockList& blocks) noexcept {
  return find_stage<T>(std::span<const std::unique_ptr<Block>>(blocks));
}

template <class T>
const T* find_stage(const BlockList& blocks) noexcept {
  for (const auto& b : blocks) {
    if (!b) continue;
    if (const T* found = std::as_const(*b).as_any().template downcast<T>()) return found;
  }
  return nullptr;
}

// Runs fn on the first stage of type T; does nothing when the chain has none.
// Returns whether a stage was found.
template <class T, class Fn>
bool with_stage(BlockList& blocks, Fn&& fn) {
  if (T* stage = find_stage<T>(blocks)) {
    fn(*stage);
    return true;
  }
  return false;
}

// Index of the first stage of type T, or blocks.size() when there is none.
template <class T>
std::size_t stage_index(const BlockList& blocks) noexcept {
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i] && std::as_const(*blocks[i]).as_any().template is<T>()) return i;
  return blocks.size();
}

}  // namespace tamrix::dsp
