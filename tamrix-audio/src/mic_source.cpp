#include "tamrix/audio/mic_source.hpp"

#include <algorithm>

namespace tamrix::audio {

void MicSourceSlot::replace(std::unique_ptr<MicSource> source) {
  std::unique_ptr<MicSource> old;
  {
    std::lock_guard l(m_);
    old = std::exchange(source_, std::move(source));
  }
  // The old source is released outside the lock: its destructor may take locks of its own.
}

bool MicSourceSlot::present() const {
  std::lock_guard l(m_);
  return source_ != nullptr;
}

std::size_t MicSourceSlot::available() {
  std::lock_guard l(m_);
  return source_ ? source_->available() : 0;
}

std::size_t MicSourceSlot::read(std::span<float> out) {
  std::lock_guard l(m_);
  return source_ ? source_->read(out) : 0;
}

namespace detail {

struct HeadlessRing {
  HeadlessRing() { samples.reserve(HeadlessMicWriter::kCapacity); }

  std::mutex m;
  std::vector<float> samples;  // oldest first; [size: at most kCapacity after every write]
  bool broken = false;         // a holder failed while holding the lock
};

}  // namespace detail

namespace {

// Runs `f` under the ring's lock; an exception escaping it marks the ring broken, so that a
// half-done update is never read as samples.
template <class F>
auto locked(detail::HeadlessRing& r, F&& f) -> decltype(f()) {
  using R = decltype(f());
  std::lock_guard l(r.m);
  if (r.broken) return R();
  try {
    return f();
  } catch (...) {
    r.broken = true;
    return R();
  }
}

}  // namespace

void HeadlessMicWriter::append(std::span<const float> block) {
  if (block.empty()) return;
  locked(*ring_, [&] {
    auto& s = ring_->samples;
    s.insert(s.end(), block.begin(), block.end());
    if (s.size() > kCapacity) s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(kCapacity));
  });
}

void HeadlessMicWriter::clear() {
  locked(*ring_, [&] { ring_->samples.clear(); });
}

void HeadlessMicWriter::push_gated(std::span<const float> block, bool gate_on) {
  const bool opened = gate_on && !gate_was_on_;
  gate_was_on_ = gate_on;
  if (!gate_on) return;
  if (opened) clear();
  append(block);
}

std::pair<HeadlessMicWriter, std::unique_ptr<HeadlessMicSource>> HeadlessMicSource::create() {
  auto ring = std::make_shared<detail::HeadlessRing>();
  return {HeadlessMicWriter(ring), std::make_unique<HeadlessMicSource>(ring)};
}

std::size_t HeadlessMicSource::available() {
  return locked(*ring_, [&] { return ring_->samples.size(); });
}

std::size_t HeadlessMicSource::read(std::span<float> out) {
  return locked(*ring_, [&]() -> std::size_t {
    auto& s = ring_->samples;
    const std::size_t n = std::min(out.size(), s.size());
    if (n == 0) return 0;
    std::copy_n(s.begin(), n, out.begin());
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  });
}

}  // namespace tamrix::audio
