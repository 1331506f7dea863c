#include "tamrix/skimmer/cw_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tamrix/base/numeric.hpp"
#include "tamrix/keyer/morse.hpp"

namespace tamrix::skimmer {

namespace {

constexpr float kMarkOn = 0.5f;    // of the tracked range: a mark starts above this
constexpr float kMarkOff = 0.35f;  // and ends below this
constexpr float kDefaultTolerance = 0.4f;

std::uint32_t saturating_increment(std::uint32_t v) noexcept { return v == UINT32_MAX ? v : v + 1; }

std::pair<std::uint32_t, std::uint32_t> ordered(std::uint32_t a, std::uint32_t b) noexcept {
  return a <= b ? std::pair{a, b} : std::pair{b, a};
}

// PARIS timing, worked out in double so that whole speeds give exact lengths.
float dit_samples(std::uint32_t rate, std::uint32_t wpm) noexcept { return float(1.2 * double(rate) / double(wpm)); }

}  // namespace

std::uint32_t cw_start_wpm(std::uint8_t min_wpm, std::uint8_t max_wpm) noexcept {
  const auto [lo, hi] = ordered(std::max<std::uint32_t>(min_wpm, 5), std::min<std::uint32_t>(max_wpm, 59));
  const std::uint32_t mid = (std::uint32_t{min_wpm} + max_wpm) / 2;
  return std::max<std::uint32_t>(clamp_total(mid, lo, hi), 1);
}

CwDecoder::CwDecoder(std::uint32_t rate, std::uint32_t hop, std::uint8_t min_wpm, std::uint8_t max_wpm,
                     float keying_tolerance)
    : hop_(hop),
      rate_(rate),
      min_wpm_(min_wpm),
      max_wpm_(max_wpm),
      // A NaN setting would make every likelihood NaN and every mark a dah.
      tolerance_(std::isnan(keying_tolerance) ? kDefaultTolerance : clamp_total(keying_tolerance, 0.1f, 0.8f)),
      dit_(dit_samples(rate, cw_start_wpm(min_wpm, max_wpm))) {
  const std::uint32_t slowest = min_wpm < 6 ? 5 : min_wpm;
  const std::uint32_t fastest = std::min<std::uint32_t>(std::max<std::uint32_t>(max_wpm, 1), 59);
  const auto [slow, fast] = ordered(slowest, fastest);  // wpm
  dit_min_ = dit_samples(rate, fast);
  dit_max_ = dit_samples(rate, slow);
}

void CwDecoder::push_envelope(float x) {
  new_text_len_ = 0;
  smoothed_ += 0.8f * (x - smoothed_);
  floor_ += (x < floor_ ? 0.5f : 0.005f) * (x - floor_);
  peak_ += (x > peak_ ? 0.5f : 0.005f) * (x - peak_);
  const float range = std::max(peak_ - floor_, 1e-9f);
  threshold_ = floor_ + kMarkOn * range;

  if (in_mark_) {
    if (smoothed_ < floor_ + kMarkOff * range) {
      end_mark();
      return;
    }
    run_ = saturating_increment(run_);
    if (run_ > kAbandonHops) {  // a carrier, not keying
      element_count_ = 0;
      in_mark_ = false;
      run_ = 0;
      in_carrier_ = true;
    }
    return;
  }

  // The rest of an abandoned carrier is no new mark: wait until it has gone.
  if (in_carrier_ && smoothed_ < floor_ + kMarkOff * range) in_carrier_ = false;
  if (smoothed_ >= threshold_ && !in_carrier_) {
    if (dit_ > 0) {
      const float g = float(saturating_cast<std::uint32_t>(std::uint64_t{run_} * hop_)) / dit_;
      if (g >= 5) {
        end_word();
      } else if (g >= 2) {
        end_character();
      }
    }
    if (marks_ > 0) gaps_ = saturating_increment(gaps_);
    in_mark_ = true;
    word_flushed_ = false;
    run_ = 1;
    return;
  }
  run_ = saturating_increment(run_);
  // A silence of more than 12 dits ends the last word once the speed estimate is steady.
  if (!word_flushed_ && dit_updates_ >= 4 && dit_ > 0 && std::sqrt(dit_variance_) / dit_ < 0.2f &&
      float(run_) > 12.0f * dit_ / float(hop_)) {
    end_word();
    word_flushed_ = true;
  }
  if (run_ > kAbandonHops) {
    element_count_ = 0;
    word_flushed_ = false;
    run_ = 0;
  }
}

void CwDecoder::end_mark() {
  const float d = float(saturating_cast<std::uint32_t>(std::uint64_t{run_} * hop_));
  const float sigma = std::max(tolerance_ * dit_, 1.0f);
  const float z_dit = (d - dit_) / sigma;
  const float z_dah = (d - 3 * dit_) / sigma;
  const float l_dit = -z_dit * z_dit / 2;
  const float l_dah = -z_dah * z_dah / 2;
  const bool dit = l_dah <= l_dit;  // a tie is a dit
  const float implied = dit ? d : d / 3;

  if (element_count_ < kMaxElements) {
    elements_[element_count_++] = dit ? '.' : '-';
  } else {
    element_count_ = 0;  // too long for any character
  }
  const float ratio = implied / dit_;
  if (ratio > 0.25f && ratio < 4.0f) {
    const float old = dit_;
    dit_ += alpha_ * (implied - dit_);
    dit_variance_ = 0.9f * dit_variance_ + 0.1f * (implied - old) * (implied - old);
    dit_updates_ = saturating_increment(dit_updates_);
  }
  dit_ = clamp_total(dit_, dit_min_, dit_max_);
  marks_ = saturating_increment(marks_);
  in_mark_ = false;
  run_ = 1;
}

void CwDecoder::end_character() {
  if (element_count_ == 0) return;
  if (const auto c = keyer::morse_character(elements())) add_text(*c);
  element_count_ = 0;
}

void CwDecoder::end_word() {
  end_character();
  add_text(' ');
}

void CwDecoder::add_text(char c) {
  if (c == ' ' && (history_len_ == 0 || history_[history_len_ - 1] == ' ')) return;
  if (history_len_ > kHistoryBytes - 2) {
    // Drop the oldest character (every byte of it).
    std::size_t n = 1;
    while (n < history_len_ && (static_cast<unsigned char>(history_[n]) & 0xC0) == 0x80) ++n;
    std::copy(history_.begin() + n, history_.begin() + history_len_, history_.begin());
    history_len_ -= n;
  }
  if (history_len_ < kHistoryBytes) history_[history_len_++] = c;
  if (new_text_len_ < kNewTextBytes) new_text_[new_text_len_++] = c;
}

}  // namespace tamrix::skimmer
