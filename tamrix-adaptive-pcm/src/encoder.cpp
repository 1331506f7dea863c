/*
 * Turns 48 kHz float blocks into wire frames: decimate to the class rate, write the header, append
 * little-endian 16-bit samples. Filter history and sequence number persist between calls, so
 * blocks must arrive in stream order. The returned span views a reused buffer that the next encode
 * overwrites.
 */
#include "tamrix/adaptive_pcm/encoder.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/adaptive_pcm/rate_class.hpp"

namespace tamrix::adaptive_pcm {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// x * 32768 limited to the i16 range, truncated toward zero (NaN gives 0).
std::int16_t to_i16(float x) {
  const float s = x * 32768.0f;
  if (std::isnan(s)) return 0;
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(s);
}

}  // namespace

AdaptivePcmEncoder::AdaptivePcmEncoder(std::uint8_t tag, std::uint8_t rate_class)
    : decimator_(factor_for_class(rate_class)), tag_(tag), class_(rate_class) {
  output_.reserve(2048);
  frame_.reserve(kAdaptiveHeaderBytes + 2 * 2048);
}

void AdaptivePcmEncoder::set_class(std::uint8_t rate_class) {
  // The new decimator starts with zeroed history and no partly counted group; sequence_ runs on.
  decimator_ = Decimator(factor_for_class(rate_class));
  class_ = rate_class;
}

std::span<const std::uint8_t> AdaptivePcmEncoder::encode(std::span<const float> block) {
  output_.clear();
  decimator_.process(block.data(), block.size(), output_);
  frame_.clear();
  // A block that completes no group uses no sequence number; its samples wait in the decimator.
  if (output_.empty()) return {};
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(output_.size(), 65535));
  frame_.push_back(tag_);
  frame_.push_back(kAdaptivePcmCodec);
  put_u16(frame_, sequence_);
  put_u16(frame_, n);
  frame_.push_back(class_);
  for (std::size_t i = 0; i < n; ++i) put_u16(frame_, static_cast<std::uint16_t>(to_i16(output_[i])));
  ++sequence_;
  return frame_;
}

}  // namespace tamrix::adaptive_pcm
