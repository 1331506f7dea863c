/*
 * Quietens noise with a downward expander that lowers each frequency band when its level sinks
 * towards a noise floor tracked from the signal itself. configure() derives the decay factors and
 * the bin-to-band map from the sample rate, and reset() clears the running state; the constructor
 * does both before the first frame. process_frame() then turns the hop in frame_ into one in
 * output_. Frames overlap by half, so the output is one hop late.
 */
#include "tamrix/dsp/nr/multiband_expander.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "tamrix/base/numeric.hpp"

namespace tamrix::dsp {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

MultibandExpander::MultibandExpander(double sample_rate)
    : forward_(kFftSize), inverse_(kFftSize), sample_rate_(sample_rate) {
  // This Hann window and its copy shifted by half a frame sum to one, so windowing before the
  // transform is enough and synthesis just adds.
  for (std::size_t i = 0; i < kFftSize; ++i)
    window_[i] = 0.5 * (1.0 - std::cos(kTwoPi * static_cast<double>(i) / kFftSize));
  configure();
  reset();
}

void MultibandExpander::configure() {
  // Each factor is exp(-t/tau) for a hop of t seconds: tau is 5 ms for attack, 0.5 s for the
  // average and 2 s for the floor's fall.
  const double t = static_cast<double>(kHop) / sample_rate_;
  attack_coef_ = std::exp(-t / 0.005);
  release_coef_ = std::exp(-t / release_s_);
  average_coef_ = std::exp(-2.0 * t);
  floor_decay_coef_ = std::exp(-0.5 * t);
  std::array<double, kBands> log_centre{};
  for (std::size_t b = 0; b < kBands; ++b) log_centre[b] = std::log(kCentres[b]);
  for (std::size_t i = 0; i < kBins; ++i) {
    // Bin 0 borrows the frequency of bin 1, since log(0) has no finite value. Distances are
    // logarithmic, so centres at 100 and 400 Hz would divide at 200 Hz.
    const double f = static_cast<double>(std::max<std::size_t>(i, 1)) * sample_rate_ / kFftSize;
    const double lf = std::log(f);
    unsigned best = 0;
    double best_d = std::abs(lf - log_centre[0]);
    for (unsigned b = 1; b < kBands; ++b) {
      const double d = std::abs(lf - log_centre[b]);
      if (d < best_d) {  // a tie keeps the lower band
        best_d = d;
        best = b;
      }
    }
    band_of_bin_[i] = best;
  }
}

void MultibandExpander::reset() {
  previous_.fill(0.0);
  overlap_.fill(0.0);
  envelope_.fill(0.0);
  average_.fill(0.0);
  noise_floor_.fill(0.0);
  gain_db_.fill(0.0);
  for (auto& row : minima_) row.fill(kInf);
  current_minimum_.fill(kInf);
  ring_pos_ = 0;
  subframes_ = 0;
  initialised_ = false;
}

void MultibandExpander::process_frame() {
  auto time_frame = forward_.input();
  for (std::size_t i = 0; i < kHop; ++i) {
    time_frame[i] = previous_[i] * window_[i];
    time_frame[kHop + i] = frame_[i] * window_[kHop + i];
  }
  previous_ = frame_;
  forward_.execute();
  auto spectrum = forward_.output();

  std::array<double, kBands> power{};
  std::array<unsigned, kBands> count{};
  for (std::size_t k = 1; k < kBins; ++k) {
    power[band_of_bin_[k]] += std::norm(spectrum[k]);
    ++count[band_of_bin_[k]];
  }
  for (std::size_t b = 0; b < kBands; ++b) power[b] = count[b] ? power[b] / count[b] : 0.0;

  // The first frame seeds every tracker, so levels and floor do not have to climb from zero.
  if (!initialised_) {
    envelope_ = power;
    average_ = power;
    noise_floor_ = power;
    current_minimum_ = power;
    for (auto& row : minima_) row = power;
    initialised_ = true;
  } else {
    for (std::size_t b = 0; b < kBands; ++b) {
      const double a = power[b] > envelope_[b] ? attack_coef_ : release_coef_;
      envelope_[b] = (1.0 - a) * power[b] + a * envelope_[b];
      average_[b] = (1.0 - average_coef_) * power[b] + average_coef_ * average_[b];
    }
  }

  for (std::size_t b = 0; b < kBands; ++b) current_minimum_[b] = std::min(current_minimum_[b], envelope_[b]);
  // The minimum spans the finished subwindows in the ring plus the current one. Replacing the
  // oldest row lets a lasting rise in noise become the new minimum.
  if (++subframes_ >= kSubwindowHops) {
    minima_[ring_pos_] = current_minimum_;
    ring_pos_ = (ring_pos_ + 1) % kRingRows;
    current_minimum_.fill(kInf);
    subframes_ = 0;
  }

  for (std::size_t b = 0; b < kBands; ++b) {
    double lowest = current_minimum_[b];
    for (const auto& row : minima_) lowest = std::min(lowest, row[b]);
    const double m = 1.5 * lowest;
    const double s = (1.0 - floor_decay_coef_) * m + floor_decay_coef_ * noise_floor_[b];
    // The floor rises to m at once but falls with the slow decay; the lower bound keeps the later
    // log10 finite.
    const double nf = std::isnan(s) ? m : std::max(s, m);
    noise_floor_[b] = std::max(nf, 1e-30);
  }

  std::array<double, kBands> g{};
  for (std::size_t b = 0; b < kBands; ++b) {
    const double level = 10.0 * std::log10(envelope_[b] + 1e-30);
    const double noise = 10.0 * std::log10(noise_floor_[b]);
    const double thr = noise + threshold_db_;
    const double h = knee_db_ / 2.0;
    // The average's height above the floor, 0 to 10 dB, picks the ratio: 5 dB lies halfway between
    // ratio_min_ and ratio_max_.
    const double snr = std::clamp((10.0 * std::log10(average_[b] + 1e-30) - noise) / 10.0, 0.0, 1.0);
    double ratio = ratio_min_ + (ratio_max_ - ratio_min_) * snr;
    if (kProtected[b]) ratio = (ratio - 1.0) * 0.7 + 1.0;
    double gb = 0.0;
    if (level < thr + h) {
      // At ratio 2, a level 10 dB under the threshold gets -5 dB. At the knee's lower edge k is 1,
      // so the curve joins this line without a step.
      gb = (thr - level) * (1.0 / ratio - 1.0);
      if (level > thr - h) {
        const double k = 1.0 - (level - (thr - h)) / knee_db_;
        gb *= k * k;
      }
    }
    const double floor = kProtected[b] ? std::min(floor_db_ + 6.0, 0.0) : floor_db_;
    g[b] = std::isnan(gb) ? floor : std::max(gb, floor);
  }

  std::array<double, kBands> s{};
  // The weights sum to one in each row, so equal gains in all bands pass through unchanged.
  s[0] = 0.75 * g[0] + 0.25 * g[1];
  for (std::size_t b = 1; b + 1 < kBands; ++b) s[b] = 0.25 * g[b - 1] + 0.5 * g[b] + 0.25 * g[b + 1];
  s[kBands - 1] = 0.25 * g[kBands - 2] + 0.75 * g[kBands - 1];
  std::array<double, kBands> lin{};
  for (std::size_t b = 0; b < kBands; ++b) {
    gain_db_[b] = 0.5 * gain_db_[b] + 0.5 * s[b];
    lin[b] = db_to_gain(gain_db_[b]);
  }

  auto bins = inverse_.input();
  bins[0] = 0.0;
  for (std::size_t k = 1; k < kBins; ++k) bins[k] = spectrum[k] * lin[band_of_bin_[k]];
  inverse_.execute();
  auto result = inverse_.output();
  for (std::size_t i = 0; i < kHop; ++i) {
    output_[i] = result[i] * scale_ + overlap_[i];
    overlap_[i] = result[kHop + i] * scale_;
  }
}

}  // namespace tamrix::dsp
