#pragma once
// CW reader decoder: one per tracked signal. It takes the signal's envelope, one value per
// analysis hop, separates marks from spaces with self-adjusting thresholds, reads marks as dits or
// dahs against an adaptive dit length, and turns element groups into text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrix::skimmer {

class CwDecoder {
 public:
  static constexpr std::size_t kMaxElements = 10;
  static constexpr std::size_t kHistoryBytes = 48;
  static constexpr std::size_t kNewTextBytes = 4;
  // A mark or a silence longer than this many hops is dropped.
  static constexpr std::uint32_t kAbandonHops = 1500;

  // rate in Hz, hop in samples; the speed bounds and tolerance as the reader's settings give them.
  CwDecoder(std::uint32_t rate, std::uint32_t hop, std::uint8_t min_wpm, std::uint8_t max_wpm, float keying_tolerance);

  // One hop. Afterwards new_text() holds what this step decoded (often nothing).
  void push_envelope(float x);

  std::string_view new_text() const noexcept { return {new_text_.data(), new_text_len_}; }
  std::string_view history() const noexcept { return {history_.data(), history_len_}; }
  std::string_view elements() const noexcept { return {elements_.data(), element_count_}; }

  float dit() const noexcept { return dit_; }  // samples
  std::uint32_t rate() const noexcept { return rate_; }
  std::uint32_t hop() const noexcept { return hop_; }
  std::uint8_t min_wpm() const noexcept { return min_wpm_; }
  std::uint8_t max_wpm() const noexcept { return max_wpm_; }
  float tolerance() const noexcept { return tolerance_; }
  std::uint32_t dit_updates() const noexcept { return dit_updates_; }
  float dit_variance() const noexcept { return dit_variance_; }
  std::uint32_t marks() const noexcept { return marks_; }
  // Silences measured between two marks.
  std::uint32_t gaps() const noexcept { return gaps_; }
  bool in_mark() const noexcept { return in_mark_; }
  std::uint32_t run() const noexcept { return run_; }
  float threshold() const noexcept { return threshold_; }
  float wpm() const noexcept { return dit_ > 0 ? 1.2f * float(rate_) / dit_ : 0.0f; }

 private:
  void end_mark();
  void end_character();
  void end_word();
  void add_text(char c);

  std::uint32_t hop_;
  std::uint32_t rate_;
  std::uint8_t min_wpm_;
  std::uint8_t max_wpm_;
  float tolerance_;
  float alpha_ = 0.5f;
  float dit_;
  float dit_min_;  // the estimate's bounds, in samples
  float dit_max_;
  std::uint32_t dit_updates_ = 0;
  float dit_variance_ = 0;
  std::uint32_t marks_ = 0;
  std::uint32_t gaps_ = 0;
  float smoothed_ = 0, floor_ = 0, peak_ = 0, threshold_ = 0;
  bool in_mark_ = false;
  std::uint32_t run_ = 0;
  bool word_flushed_ = false;
  bool in_carrier_ = false;  // an abandoned mark is still on the air
  std::array<char, kMaxElements> elements_{};
  std::size_t element_count_ = 0;
  std::array<char, kHistoryBytes> history_{};
  std::size_t history_len_ = 0;
  std::array<char, kNewTextBytes> new_text_{};
  std::size_t new_text_len_ = 0;
};

// The starting speed for a decoder: the middle of the bounds, kept inside 5..59 wpm. Bounds that
// cross are ordered first.
std::uint32_t cw_start_wpm(std::uint8_t min_wpm, std::uint8_t max_wpm) noexcept;

}  // namespace tamrix::skimmer
