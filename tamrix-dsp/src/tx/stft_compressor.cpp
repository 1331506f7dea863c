/*
 * Compresses and equalises audio per frequency bin, using overlapping windowed FFT frames. Input
 * gathers in hop_ while output leaves through ring_; each full hop triggers one frame, which is
 * transformed, scaled by the band gains, transformed back and overlap-added. The band gains are
 * interpolated from anchors and must be recomputed whenever the anchors or the sample rate change.
 * Clearing the buffers discards audio in flight and makes the next block prime the ring again.
 */
#include "tamrix/dsp/tx/stft_compressor.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr std::size_t N = StftCompressor::kFftSize;
}  // namespace

StftCompressor::StftCompressor(std::uint32_t sample_rate)
    : config_{.sample_rate = sample_rate},
      coeffs_{.window = std::vector<double>(N), .comp_gains = std::vector<double>(N, 1.0),
              .eq_gains = std::vector<double>(N, 1.0)},
      frame_(N),
      hop_(kHop),
      accumulator_(N),
      ring_(N),
      forward_(N, FftDirection::Forward),
      inverse_(N, FftDirection::Inverse) {
  for (std::size_t i = 0; i < N; ++i) {
    const double c = std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(N));
    // The square root of a Hann window, because it is applied twice, before the forward and after
    // the inverse transform; the two together make one Hann.
    coeffs_.window[i] = std::sqrt((1.0 - c) / 2.0);
  }
  // Overlap-add of analysis x synthesis windows at this hop, times the unnormalised inverse.
  double sum = 0.0;
  // If kHop were N / 4, the squares would add up to 0 + 0.5 + 1 + 0.5 = 2.
  for (std::size_t k = 0; k * kHop < N; ++k) sum += coeffs_.window[k * kHop] * coeffs_.window[k * kHop];
  coeffs_.norm = sum < 1e-6 ? 1.0 / 2048.0 : 1.0 / (static_cast<double>(N) * sum);
  update_band_gains();
}

void StftCompressor::update_band_gains() {
  const double bin_hz = static_cast<double>(config_.sample_rate) / static_cast<double>(N);
  const StftAnchor* a = config_.anchors.data();
  const std::size_t n = config_.anchor_count;
  for (std::size_t i = 0; i <= N / 2; ++i) {
    double comp = 0.0, eq = 0.0;
    if (n > 0) {
      const double e = bin_hz * static_cast<double>(i);
      if (e <= a[0].frequency_hz) {
        comp = a[0].comp_gain_db;
        eq = a[0].eq_gain_db;
      } else if (e >= a[n - 1].frequency_hz) {
        comp = a[n - 1].comp_gain_db;
        eq = a[n - 1].eq_gain_db;
      } else {
        // Anchors out of order can leave a bin unenclosed: it stays at 0 dB.
        for (std::size_t j = 0; j + 1 < n; ++j) {
          const StftAnchor& lo = a[j];
          const StftAnchor& hi = a[j + 1];
          if (lo.frequency_hz <= e && e <= hi.frequency_hz) {
            const double span = hi.frequency_hz - lo.frequency_hz;
            // Two anchors at practically the same frequency would divide by almost zero, so the
            // lower one's gains are used.
            if (span < 1e-9) {
              comp = lo.comp_gain_db;
              eq = lo.eq_gain_db;
            } else {
              // Interpolation is linear in dB over frequency: between 0 dB at 500 Hz and 6 dB at
              // 1500 Hz, a bin at 1000 Hz gets 3 dB, a gain of about 1.41.
              const double t = (e - lo.frequency_hz) / span;
              comp = lo.comp_gain_db + (hi.comp_gain_db - lo.comp_gain_db) * t;
              eq = lo.eq_gain_db + (hi.eq_gain_db - lo.eq_gain_db) * t;
            }
            break;
          }
        }
      }
    }
    coeffs_.comp_gains[i] = n > 0 ? db_to_gain(comp) : 1.0;
    coeffs_.eq_gains[i] = n > 0 ? db_to_gain(eq) : 1.0;
  }
  for (std::size_t i = 1; i < N / 2; ++i) {
    coeffs_.comp_gains[N - i] = coeffs_.comp_gains[i];
    coeffs_.eq_gains[N - i] = coeffs_.eq_gains[i];
  }
}

void StftCompressor::set_settings(std::span<const StftAnchor> anchors, bool eq_enabled,
                                  double pre_gain_db, double post_gain_db) {
  // The excess is dropped before sorting, so the first kMaxAnchors given survive, not the lowest
  // in frequency.
  config_.anchor_count = std::min(anchors.size(), kMaxAnchors);
  std::copy_n(anchors.begin(), config_.anchor_count, config_.anchors.begin());
  // Stable insertion sort: equal frequencies keep the operator's order.
  for (std::size_t i = 1; i < config_.anchor_count; ++i) {
    const StftAnchor key = config_.anchors[i];
    std::size_t j = i;
    while (j > 0 && config_.anchors[j - 1].frequency_hz > key.frequency_hz) {
      config_.anchors[j] = config_.anchors[j - 1];
      --j;
    }
    config_.anchors[j] = key;
  }
  config_.eq_enabled = eq_enabled;
  config_.pre_gain = db_to_gain(pre_gain_db);
  config_.post_gain = db_to_gain(post_gain_db);
  // Has to follow the sort, since the first and last anchors are taken as the lowest and highest
  // frequencies.
  update_band_gains();
}

void StftCompressor::set_sample_rate(std::uint32_t rate) {
  // An unchanged rate returns early, so repeating it does not interrupt the audio.
  if (rate == config_.sample_rate) return;
  config_.sample_rate = rate;
  update_band_gains();
  clear_buffers();
}

void StftCompressor::reset() { clear_buffers(); }

void StftCompressor::set_enabled(bool on) {
  // Only a real switch clears the buffers, so enabling never replays audio left from an earlier
  // run.
  if (on == config_.enabled) return;
  config_.enabled = on;
  clear_buffers();
}

void StftCompressor::clear_buffers() noexcept {
  std::fill(frame_.begin(), frame_.end(), Complex{});
  std::fill(accumulator_.begin(), accumulator_.end(), Complex{});
  std::fill(ring_.begin(), ring_.end(), Complex{});
  state_ = {};
}

void StftCompressor::ring_push(Complex x) noexcept {
  // The ring holds at most kPrimeSamples + kHop values, below its size N.
  ring_[(state_.ring_read + state_.ring_fill) % N] = x;
  ++state_.ring_fill;
}

void StftCompressor::process(std::span<Complex> block) {
  if (!config_.enabled) return;
  if (!state_.primed) {
    // The queued silence covers the wait for the first frame. After that each hop takes out as
    // many samples as its frame puts in, so the delay stays constant.
    for (std::size_t i = 0; i < kPrimeSamples; ++i) ring_push(Complex{});
    state_.primed = true;
  }
  for (auto& x : block) {
    // The input must be saved first, because x is overwritten with output below.
    hop_[state_.hop_fill++] = x;
    if (state_.ring_fill > 0) {
      x = ring_[state_.ring_read];
      state_.ring_read = (state_.ring_read + 1) % N;
      --state_.ring_fill;
    } else {
      x = Complex{};
    }
    if (state_.hop_fill == kHop) process_frame();
  }
}

void StftCompressor::process_frame() noexcept {
  // The frame slides by one hop: the oldest kHop samples fall out and the new ones join at the
  // end.
  std::copy(frame_.begin() + kHop, frame_.end(), frame_.begin());
  std::copy(hop_.begin(), hop_.end(), frame_.end() - kHop);
  state_.hop_fill = 0;

  auto work = forward_.buffer();
  for (std::size_t j = 0; j < N; ++j) work[j] = frame_[j] * coeffs_.window[j];
  forward_.execute();

  const double inv_n = 1.0 / static_cast<double>(N);
  auto bin_gain = [&](std::size_t k) {
    double g = coeffs_.comp_gains[k];
    if (config_.eq_enabled) g *= coeffs_.eq_gains[k];
    // With a pre-gain of 1, a bin at level 0.5 and a band gain of 4, the gain is capped at 1 / 0.5
    // = 2, which puts the bin exactly at 1.
    const double level = std::abs(work[k]) * config_.pre_gain * inv_n;
    // Boost or cut by the band gain, never past full scale (normalised magnitude 1).
    return config_.pre_gain * (level > 1e-30 ? std::min(g, 1.0 / level) : g);
  };
  work[0] *= bin_gain(0);
  work[N / 2] *= bin_gain(N / 2);
  for (std::size_t k = 1; k < N / 2; ++k) {
    // Read before work[k] is scaled, since the level comes from that bin. Its mirror bin takes the
    // same gain, so the balance within the pair is kept.
    const double g = bin_gain(k);
    work[k] *= g;
    work[N - k] *= g;
  }

  inverse_.execute(work);
  const double scale = coeffs_.norm * config_.post_gain;
  // The second windowing fades the frame edges, so gains that differ between frames blend instead
  // of stepping.
  for (std::size_t j = 0; j < N; ++j) accumulator_[j] += work[j] * (scale * coeffs_.window[j]);
  // These first kHop sums are complete, as later frames start after them. The rest moves down to
  // await further overlaps, and the freed tail must be zeroed before the next frame adds to it.
  for (std::size_t j = 0; j < kHop; ++j) ring_push(accumulator_[j]);
  std::copy(accumulator_.begin() + kHop, accumulator_.end(), accumulator_.begin());
  std::fill(accumulator_.end() - kHop, accumulator_.end(), Complex{});
}

}  // namespace tamrix::dsp
