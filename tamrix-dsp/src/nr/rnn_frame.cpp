/*
 * Runs one frame of recurrent-network noise suppression, in a stock or an SSB variant that differ
 * in sizes, band edges and a few formulas. process_frame transforms the previous and new samples
 * together, finds a pitch lag, condenses both spectra into bands, builds features from them and
 * asks the network for band gains. It then reinforces the pitch harmonics, spreads the gains over
 * the bins and overlap-adds the result. Sample memories, cepstral history and last gains persist,
 * so each stream needs its own core and its frames in order.
 */
#include "tamrix/dsp/nr/rnn_frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamrix::dsp {

// Returns a function-local static, so the pointer that a core keeps to its variant stays valid
// while the program runs.
const RnnVariant& RnnVariant::stock() {
  static const RnnVariant v{480,
                            {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400},
                            1728,
                            60,
                            768,
                            300.0,
                            false};
  return v;
}

const RnnVariant& RnnVariant::ssb_12k() {
  static const RnnVariant v{120,
                            {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 34, 38, 42, 46, 50, 54, 62, 74, 90, 105, 121},
                            312,
                            15,
                            192,
                            100.0,
                            true};
  return v;
}

RnnFrameCore::RnnFrameCore(const RnnVariant& variant)
    : variant_(&variant),
      f_(variant.frame),
      w_(2 * variant.frame),
      bins_(variant.frame + 1),
      window_(w_),
      analysis_memory_(f_),
      pitch_buffer_(variant.pitch_buffer),
      pitch_prefix_(variant.pitch_buffer + 1),
      synthesis_memory_(f_),
      x_(bins_),
      p_(bins_),
      bin_gain_(bins_),
      forward_(w_),
      inverse_(w_) {
  // The squares of window_[i] and window_[i + f_] sum to 1. Since the window is applied both
  // before the forward and after the inverse transform, overlapping halves add up without
  // amplitude ripple.
  for (std::size_t i = 0; i < w_; ++i) {
    const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(w_));
    window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
}

void RnnFrameCore::clear() {
  std::fill(analysis_memory_.begin(), analysis_memory_.end(), 0.0f);
  std::fill(pitch_buffer_.begin(), pitch_buffer_.end(), 0.0f);
  std::fill(synthesis_memory_.begin(), synthesis_memory_.end(), 0.0f);
  for (auto& row : cepstral_memory_) row.fill(0.0f);
  cepstral_index_ = 0;
  last_gain_.fill(0.0f);
}

// Each bin is shared between the two bands whose edges surround it, by linear weight. With edges 0
// and 4, bin 1 gives 75% of its power to the first band and 25% to the second. The spectrum must
// reach the last edge; bins from there on are ignored.
void RnnFrameCore::band_energy(std::span<const std::complex<float>> z, std::span<float, kRnnBands> e) const noexcept {
  std::fill(e.begin(), e.end(), 0.0f);
  const auto& edges = variant_->edges;
  for (std::size_t b = 0; b + 1 < kRnnBands; ++b) {
    const std::size_t lo = edges[b], hi = edges[b + 1];
    const float width = static_cast<float>(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      const float t = static_cast<float>(k - lo) / width;
      const float p = std::norm(z[k]);
      e[b] += (1.0f - t) * p;
      e[b + 1] += t * p;
    }
  }
  // The first and last bands have a slope on one side only, so they are doubled to match the
  // two-sided inner bands.
  e[0] *= 2.0f;
  e[kRnnBands - 1] *= 2.0f;
}

// Uses the same bin weights and edge doubling as band_energy, which is what lets process_frame
// normalise the result by the two band energies into a correlation.
void RnnFrameCore::band_cross(std::span<const std::complex<float>> a, std::span<const std::complex<float>> b,
                              std::span<float, kRnnBands> e) const noexcept {
  std::fill(e.begin(), e.end(), 0.0f);
  const auto& edges = variant_->edges;
  for (std::size_t band = 0; band + 1 < kRnnBands; ++band) {
    const std::size_t lo = edges[band], hi = edges[band + 1];
    const float width = static_cast<float>(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      const float t = static_cast<float>(k - lo) / width;
      const float p = a[k].real() * b[k].real() + a[k].imag() * b[k].imag();  // Re(a·conj b)
      e[band] += (1.0f - t) * p;
      e[band + 1] += t * p;
    }
  }
  e[0] *= 2.0f;
  e[kRnnBands - 1] *= 2.0f;
}

// Inverse of the band split: band values become a straight line between edges. Bins from the last
// edge up keep 0, so in the stock variant, whose last edge is 400, the gains silence bins 400 to
// 480.
void RnnFrameCore::interpolate(std::span<const float, kRnnBands> g, std::span<float> bins) const noexcept {
  std::fill(bins.begin(), bins.end(), 0.0f);
  const auto& edges = variant_->edges;
  for (std::size_t b = 0; b + 1 < kRnnBands; ++b) {
    const std::size_t lo = edges[b], hi = edges[b + 1];
    const float width = static_cast<float>(hi - lo);
    for (std::size_t k = lo; k < hi && k < bins.size(); ++k) {
      const float t = static_cast<float>(k - lo) / width;
      bins[k] = (1.0f - t) * g[b] + t * g[b + 1];
    }
  }
}

void RnnFrameCore::dct(std::span<const float, 22> in, std::span<float, 22> out) const noexcept {
  if (variant_->ssb)
    ssb_dct22(in, out);
  else
    band_dct(in, out);
}

// Shifts the buffer and searches every lag by normalised correlation over the whole buffer.
std::size_t RnnFrameCore::search_pitch(std::span<const float> x, float fwd_scale) {
  const std::size_t f = f_, w = w_;
  const std::size_t len = pitch_buffer_.size();
  std::copy(pitch_buffer_.begin() + static_cast<std::ptrdiff_t>(f), pitch_buffer_.end(), pitch_buffer_.begin());
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(f), pitch_buffer_.end() - static_cast<std::ptrdiff_t>(f));
  // Running sums of squares give the energy of either shifted segment by subtraction, without
  // another loop per lag. They are kept in double to limit the error of subtracting large totals.
  pitch_prefix_[0] = 0.0;
  for (std::size_t i = 0; i < len; ++i) {
    const double v = pitch_buffer_[i];
    pitch_prefix_[i + 1] = pitch_prefix_[i] + v * v;
  }
  std::size_t best_lag = variant_->lag_min;
  float best_c = 0.0f;
  const float* b = pitch_buffer_.data();
  for (std::size_t lag = variant_->lag_min; lag <= variant_->lag_max; ++lag) {
    const std::size_t n = len - lag;
    float xy = 0.0f;
    for (std::size_t i = 0; i < n; ++i) xy += b[i + lag] * b[i];
    const auto e_lag = static_cast<float>(pitch_prefix_[len] - pitch_prefix_[lag]);
    const auto e_0 = static_cast<float>(pitch_prefix_[n]);
    const float c = xy / (std::sqrt(e_lag * e_0) + 1e-12f);
    // The strict comparison keeps the shortest lag on a tie, and a signal with no positive
    // correlation, such as silence, stays at lag_min.
    if (c > best_c) {
      best_c = c;
      best_lag = lag;
    }
  }
  pitch_lag_ = best_lag;
  // The window ends best_lag samples before the newest one. The SSB buffer is too short for its
  // longer lags: with 312 samples and a window of 240, lag 50 starts at 22, but any lag over 72
  // starts at 0.
  std::size_t start;
  if (variant_->ssb)
    start = best_lag <= len - w ? len - w - best_lag : 0;
  else
    start = len - w - best_lag;
  // Reuses the forward plan and so overwrites its buffers; the caller must already have copied the
  // frame's own spectrum into x_.
  auto pf = forward_.input();
  for (std::size_t i = 0; i < w; ++i) pf[i] = pitch_buffer_[start + i] * window_[i];
  forward_.execute();
  for (std::size_t k = 0; k < bins_; ++k) p_[k] = forward_.output()[k] * fwd_scale;
  return best_lag;
}

// Fills 42 inputs in a fixed order: 22 cepstral values (the first six summed over three frames),
// six first and six second differences, six pitch-correlation coefficients, the lag and a
// variability measure. The network's weights depend on this order.
void RnnFrameCore::build_features(std::span<const float, kRnnBands> ly, std::span<const float, kRnnBands> cb,
                                  std::size_t lag, std::span<float, kRnnFeatures> out) {
  std::array<float, 22> c{};
  dct(ly, c);
  c[0] -= 12.0f;
  c[1] -= 4.0f;
  // The history is a ring of eight frames. Adding 7 or 6 modulo 8 steps back one or two frames
  // without a negative index: from slot 0 these are slots 7 and 6.
  const std::size_t i0 = cepstral_index_;
  cepstral_memory_[i0] = c;
  cepstral_index_ = (cepstral_index_ + 1) % 8;
  const auto& c0 = cepstral_memory_[i0];
  const auto& c1 = cepstral_memory_[(i0 + 7) % 8];
  const auto& c2 = cepstral_memory_[(i0 + 6) % 8];
  for (std::size_t i = 0; i < 22; ++i) out[i] = c[i];
  for (std::size_t i = 0; i < 6; ++i) {
    out[i] = c0[i] + c1[i] + c2[i];
    out[22 + i] = c0[i] - c2[i];
    out[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
  std::array<float, 22> dcb{};
  dct(cb, dcb);
  for (std::size_t i = 0; i < 6; ++i) out[34 + i] = dcb[i];
  out[34] -= 1.3f;
  out[35] -= 0.9f;
  out[40] = 0.01f * (static_cast<float>(lag) - static_cast<float>(variant_->pitch_feature_offset));
  // Averages, over the eight stored frames, the squared distance to the nearest other frame. A
  // steady sound gives small distances, a changing one large ones.
  float variability = 0.0f;
  for (std::size_t i = 0; i < 8; ++i) {
    float mindist = 1e15f;
    for (std::size_t j = 0; j < 8; ++j) {
      if (i == j) continue;
      float dist = 0.0f;
      for (std::size_t k = 0; k < kRnnBands; ++k) {
        const float d = cepstral_memory_[i][k] - cepstral_memory_[j][k];
        dist += d * d;
      }
      mindist = std::min(mindist, dist);
    }
    variability += mindist;
  }
  out[41] = variability / 8.0f - 2.1f;
}

// Adds the pitch spectrum to x_ band by band, then rescales so that each band returns to about its
// former energy ex. Only the balance between harmonics and the noise between them changes; the
// suppression itself comes later from the gains.
void RnnFrameCore::pitch_filter(std::span<const float, kRnnBands> g, std::span<const float, kRnnBands> cb,
                                std::span<const float, kRnnBands> ex, std::span<const float, kRnnBands> ep) {
  std::array<float, kRnnBands> r{}, newe{}, norm{};
  // Where the pitch correlation exceeds the gain, the full pitch component is added; otherwise a
  // share. For g = 0.8 and cb = 0.5, ri is 0.09 / 0.481 = 0.187, whose root is about 0.43. The
  // last factor brings the pitch spectrum to the level of x_.
  for (std::size_t i = 0; i < kRnnBands; ++i) {
    float ri;
    if (cb[i] > g[i])
      ri = 1.0f;
    else
      ri = (1.0f - g[i] * g[i]) * cb[i] * cb[i] / (g[i] * g[i] * (1.0f - cb[i] * cb[i]) + 0.001f);
    r[i] = std::sqrt(std::clamp(ri, 0.0f, 1.0f)) * std::sqrt(ex[i] / (ep[i] + 1e-8f));
  }
  interpolate(r, bin_gain_);
  for (std::size_t k = 0; k < bins_; ++k) x_[k] += bin_gain_[k] * p_[k];
  band_energy(x_, newe);
  for (std::size_t i = 0; i < kRnnBands; ++i) norm[i] = std::sqrt(ex[i] / (newe[i] + 1e-8f));
  interpolate(norm, bin_gain_);
  for (std::size_t k = 0; k < bins_; ++k) x_[k] *= bin_gain_[k];
}

// Takes frame-many new samples and writes as many. The transform spans the previous frame and this
// one, so the output belongs to the previous frame, a delay of one frame.
void RnnFrameCore::process_frame(RnnNetwork& net, std::span<const float> x, std::span<float> out) {
  const std::size_t f = f_;
  const float fwd_scale = 1.0f / static_cast<float>(f);
  ++frame_count_;

  // 1. Analysis.
  auto frame = forward_.input();
  for (std::size_t i = 0; i < f; ++i) {
    frame[i] = analysis_memory_[i] * window_[i];
    frame[f + i] = x[i] * window_[f + i];
  }
  forward_.execute();
  for (std::size_t k = 0; k < bins_; ++k) x_[k] = forward_.output()[k] * fwd_scale;

  // 2. Band energies.
  std::array<float, kRnnBands> ex{}, ep{}, exp{}, cb{};
  band_energy(x_, ex);

  // 3. Pitch.
  const std::size_t best_lag = search_pitch(x, fwd_scale);

  // 4. Pitch correlation per band.
  band_energy(p_, ep);
  band_cross(x_, p_, exp);
  for (std::size_t i = 0; i < kRnnBands; ++i) {
    // The SSB variant keeps negative correlations, while the stock variant limits the value to 0
    // to 1.
    if (variant_->ssb)
      cb[i] = exp[i] / std::sqrt(ex[i] * ep[i] + 0.001f);
    else
      cb[i] = std::min(std::max(exp[i] / (std::sqrt(ex[i] * ep[i]) + 1e-27f), 0.0f), 1.0f);
  }

  // 5. Log spectrum.
  std::array<float, kRnnBands> ly{};
  float m = -2.0f, fl = -2.0f, e_total = 0.0f;
  // Limits how far a band can fall below its lower neighbours: 7 below the highest so far and 1.5
  // per band below the follower. After a band at 3, two empty bands read 1.5 and 0 instead of -2.
  for (std::size_t i = 0; i < kRnnBands; ++i) {
    ly[i] = std::max({m - 7.0f, fl - 1.5f, std::log10(ex[i] + 0.01f)});
    m = std::max(m, ly[i]);
    fl = std::max(fl - 1.5f, ly[i]);
    e_total += ex[i];
  }

  // 6.
  std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(f), analysis_memory_.begin());

  std::array<float, kRnnBands> g{};
  // Near silence the network state, cepstral history and last gains stay as they were, while the
  // pitch and analysis buffers have already moved on, so the next loud frame sees continuous
  // audio.
  if (e_total < 0.04f) {
    g.fill(1.0f);  // silence: steps 8 to 11 are skipped
  } else {
    // 8. Features.
    std::array<float, kRnnFeatures> features{};
    build_features(ly, cb, best_lag, features);

    // 9. Network.
    net.evaluate(features, g);

    // 10. Pitch filter.
    pitch_filter(g, cb, ex, ep);

    // 11. Gain memory.
    for (std::size_t i = 0; i < kRnnBands; ++i) {
      // Lets a gain fall to no less than 60% of its last value per frame, which avoids cutting off
      // decays: from 1.0, a network gain of 0.1 yields 0.6, then 0.36.
      const float kept = std::max(g[i], 0.6f * last_gain_[i]);
      g[i] = std::isnan(kept) ? g[i] : kept;
    }
    // Stored before the strength exponent is applied, so the exponent does not compound from frame
    // to frame.
    last_gain_ = g;
  }

  // 12. Strength exponent.
  if (strength_exponent_ != 1.0f)
    for (auto& v : g) v = std::pow(v, strength_exponent_);

  // 13. Gains to bins.
  interpolate(g, bin_gain_);
  auto y = inverse_.input();
  for (std::size_t k = 0; k < bins_; ++k) y[k] = x_[k] * bin_gain_[k];

  // 14. Synthesis.
  inverse_.execute();
  auto t = inverse_.output();
  // The first half completes the tail saved by the previous call; the second half waits for the
  // next one.
  for (std::size_t i = 0; i < f; ++i) {
    out[i] = 0.5f * t[i] * window_[i] + synthesis_memory_[i];
    synthesis_memory_[i] = 0.5f * t[f + i] * window_[f + i];
  }
}

}  // namespace tamrix::dsp
