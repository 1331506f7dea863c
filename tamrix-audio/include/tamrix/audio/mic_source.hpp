#pragma once
// Microphone samples for a radio that has no capture engine of its own: the interface a radio
// reads through, the slot that holds the current source, and the headless hand-over ring that
// a session's input pump fills.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tamrix::audio {

// Mono 32-bit float samples at 48 kHz.
class MicSource {
 public:
  virtual ~MicSource() = default;
  virtual std::size_t available() = 0;
  // Moves up to out.size() samples, oldest first, to the front of `out`; returns how many.
  virtual std::size_t read(std::span<float> out) = 0;
};

// The radio's current microphone source; may be replaced while the radio reads from it.
class MicSourceSlot {
 public:
  void replace(std::unique_ptr<MicSource> source);
  bool present() const;
  // 0 without a source.
  std::size_t available();
  std::size_t read(std::span<float> out);

 private:
  mutable std::mutex m_;
  std::unique_ptr<MicSource> source_;
};

namespace detail {
struct HeadlessRing;
}

// The writing side, owned by the session's input pump.
class HeadlessMicWriter {
 public:
  static constexpr std::size_t kCapacity = 19'200;  // 400 ms at 48 kHz

  std::size_t capacity() const noexcept { return kCapacity; }
  // Appends the block and keeps only the newest kCapacity samples. Never blocks on space.
  void append(std::span<const float> block);
  void clear();
  // The pump's rule per captured block: nothing while the gate is shut; on the first block after
  // it opens the ring is emptied first, so samples of an earlier transmission never reach the radio.
  void push_gated(std::span<const float> block, bool gate_on);

 private:
  friend class HeadlessMicSource;
  explicit HeadlessMicWriter(std::shared_ptr<detail::HeadlessRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::HeadlessRing> ring_;
  bool gate_was_on_ = false;
};

// The reading side, installed into a radio.
class HeadlessMicSource final : public MicSource {
 public:
  // A new, empty ring: the writer and the reader.
  static std::pair<HeadlessMicWriter, std::unique_ptr<HeadlessMicSource>> create();

  // Both return 0 once a holder of the ring's lock failed while holding it.
  std::size_t available() override;
  std::size_t read(std::span<float> out) override;

  explicit HeadlessMicSource(std::shared_ptr<detail::HeadlessRing> ring) : ring_(std::move(ring)) {}

 private:
  std::shared_ptr<detail::HeadlessRing> ring_;
};

}  // namespace tamrix::audio
