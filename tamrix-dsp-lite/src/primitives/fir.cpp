/*
 * Designs windowed-sinc taps in double precision, and runs FIR filters over float and Q15 samples
 * one at a time, in blocks, or decimating. A filter keeps its past inputs in a ring of twice the
 * tap count, so the newest n_ samples can be read without wrapping. The block methods first lay
 * that history and the new input end to end, which lets one tap be applied to many outputs at
 * once. Q15 taps are the float designs converted last.
 */
#include "tamrix/dsp_lite/primitives/fir.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "tamrix/dsp_lite/q15.hpp"
#include "kernels.hpp"
#include "polyphase.hpp"

namespace tamrix::dsp_lite {

namespace {
constexpr double kPi = std::numbers::pi;

// Needs n > 1, since n - 1 is the divisor; lowpass_raw leaves the window out for a single tap.
double blackman(std::size_t i, std::size_t n) {
  const double d = static_cast<double>(n - 1);
  return 0.42 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / d) +
         0.08 * std::cos(4.0 * kPi * static_cast<double>(i) / d);
}

// Windowed-sinc low-pass before normalisation, in double; fc is the cutoff over Nyquist.
std::vector<double> lowpass_raw(std::size_t n, double fc) {
  std::vector<double> h(n);
  const double m = (static_cast<double>(n) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - m;
    // At the centre the quotient is 0/0, so its limit fc is used. An even n has no tap exactly
    // there.
    const double s = std::abs(d) < 1e-10 ? fc : std::sin(kPi * fc * d) / (kPi * d);
    h[i] = n == 1 ? s : s * blackman(i, n);
  }
  return h;
}

// Scales the taps to sum to 1, which is unity gain at DC. A 10 kHz cutoff at 48 kHz gives fc =
// 10000 / 24000 = 0.4167. A sum near zero is left unscaled.
std::vector<double> lowpass_normalised(std::size_t n, double cutoff, double rate) {
  std::vector<double> h = lowpass_raw(n, cutoff / (rate / 2.0));
  double sum = 0.0;
  for (double v : h) sum += v;
  if (std::abs(sum) > 1e-10)
    for (double& v : h) v /= sum;
  return h;
}

// Evaluates the frequency response of the taps directly at the single frequency f and returns its
// magnitude.
double magnitude_at(const std::vector<double>& h, double f, double rate) {
  const double w = 2.0 * kPi * f / rate;
  std::complex<double> acc{0.0, 0.0};
  for (std::size_t i = 0; i < h.size(); ++i) acc += h[i] * std::polar(1.0, -w * static_cast<double>(i));
  return std::abs(acc);
}

std::vector<float> to_float(const std::vector<double>& h) { return {h.begin(), h.end()}; }

}  // namespace

// Prepares two views of the taps. The nonzero_ lists drop zero taps for tap_dot. The stretch_
// fields describe an evenly spaced run for stretch_fir: first index, spacing and values.
FirFilter::FirFilter(std::vector<float> taps)
    : taps_(std::move(taps)), history_(2 * taps_.size(), 0.0f), n_(taps_.size()) {
  for (std::size_t k = 0; k < n_; ++k)
    if (taps_[k] != 0.0f) {
      nonzero_.push_back(k);
      nonzero_taps_.push_back(taps_[k]);
    }
  rows_.reserve(n_);
  if (!nonzero_.empty()) {
    stretch_c_ = nonzero_.front();
    const bool even = std::all_of(nonzero_.begin(), nonzero_.end(), [&](std::size_t k) { return (k - stretch_c_) % 2 == 0; });
    stretch_g_ = even && nonzero_.size() > 1 ? 2 : 1;
    // Zeros inside the span are kept, because stretch_fir needs equal spacing. Non-zero taps at 1,
    // 3 and 7 give start 1, spacing 2 and the taps 1, 3, 5, 7, with tap 5 being zero.
    for (std::size_t k = stretch_c_; k <= nonzero_.back(); k += stretch_g_) stretch_taps_.push_back(taps_[k]);
  }
}

// Filters x in place with the same history as the per-sample path. stretch_fir does a leading
// multiple of eight outputs, or none, and tap_dot does the rest.
void FirFilter::process_block(std::span<float> x) {
  const std::size_t n = x.size();
  if (n == 0) return;
  const std::size_t h = n_ - 1;
  if (run_.size() < h + n) run_.resize(h + n);  // grown only: a shorter block zeroes nothing
  detail::linear_run(history_.data(), n_, pos_, x, run_.data());
  // Each output still adds its products in order of k. The inputs are copied by now, so the
  // sums go straight into x.
  const std::size_t done = detail::stretch_fir(stretch_taps_.data(), stretch_taps_.size(), stretch_c_, stretch_g_,
                                               run_.data(), h, 1, n, stretch_, x.data());
  if (done == n) return;
  rows_.clear();
  // Output j reads run_[h + j - k] at tap k, so each pointer starts at h - k and skips the outputs
  // already done. With no non-zero tap, tap_dot writes zeros.
  for (std::size_t k : nonzero_) rows_.push_back(run_.data() + (h - k) + done);
  detail::tap_dot(nonzero_taps_.data(), rows_.data(), rows_.size(), n - done, x.data() + done);
}

// Appends one output for every factor inputs. The caller owns count, the inputs seen since the
// last output, so per-sample and block calls can be mixed. With factor 3, count 0 and 7 inputs,
// outputs fall on inputs 2 and 5 and count becomes 1.
void FirFilter::process_decimating(std::span<const float> in, std::uint32_t factor, std::uint32_t& count,
                                   std::vector<float>& out) {
  if (in.empty()) return;
  factor = std::max<std::uint32_t>(factor, 1);
  // Outputs fall on the inputs where the count reaches the factor.
  const std::size_t first = count + 1 >= factor ? 0 : factor - 1 - count;
  const std::size_t outputs = first < in.size() ? (in.size() - 1 - first) / factor + 1 : 0;
  count = static_cast<std::uint32_t>((count + in.size()) % factor);
  const std::size_t h = n_ - 1;
  // No output is due, but the inputs must still enter the history.
  if (outputs == 0) {
    detail::ring_write(history_.data(), n_, pos_, in);
    return;
  }
  // 64 outputs is the least stretch_fir accepts. It takes a factor above 1 only with tap spacing
  // 1, so the full tap list is passed here instead of the stretch_ one.
  if (outputs >= 64 && detail::stretch_ready()) {
    // The history, then the input: output o's newest sample is run[h + first + o·factor].
    if (run_.size() < h + in.size()) run_.resize(h + in.size());
    detail::linear_run(history_.data(), n_, pos_, in, run_.data());
    const std::size_t at = out.size();
    out.resize(at + outputs);
    float* y = out.data() + at;
    const std::size_t e = h + first;
    // Starts at the number of outputs stretch_fir produced; the remaining ones, fewer than eight,
    // are computed singly.
    for (std::size_t o = detail::stretch_fir(taps_.data(), n_, 0, 1, run_.data(), e, factor, outputs, stretch_, y);
         o < outputs; ++o)
      y[o] = dot(run_.data() + e + o * factor);
    return;
  }
  // history_[pos_ + 1 ..]: the N − 1 newest inputs, oldest first, read before the ring moves on.
  const detail::PhaseColumns pc =
      detail::build_phase_columns(history_.data() + pos_ + 1, h, in, first, outputs, factor, n_, cols_);
  detail::ring_write(history_.data(), n_, pos_, in);
  // The column of each non-zero tap, for this factor and column width.
  if (phase_factor_ != factor || phase_width_ != pc.width) {
    phase_offsets_.clear();
    // With factor 3, tap 7 reads column 7 % 3 = 1, 7 / 3 = 2 entries back. Offsets are cached
    // rather than pointers, because the storage of cols_ can move when it grows.
    for (std::size_t k : nonzero_) phase_offsets_.push_back((k % factor) * pc.width + pc.back - k / factor);
    phase_factor_ = factor;
    phase_width_ = pc.width;
  }
  rows_.clear();
  for (std::size_t off : phase_offsets_) rows_.push_back(cols_.data() + off);
  const std::size_t at = out.size();
  out.resize(at + outputs);
  detail::tap_dot(nonzero_taps_.data(), rows_.data(), rows_.size(), outputs, out.data() + at);
}

// The way to build a filter from unchecked taps: an empty list is refused, because the block
// methods compute n_ - 1 in unsigned arithmetic.
Result<FirFilter, std::string> FirFilter::create(std::vector<float> taps) {
  if (taps.empty()) return Err{std::string("FirFilter requires at least one coefficient")};
  return FirFilter(std::move(taps));
}

// Clears the past inputs but not the decimation count, which belongs to the caller of
// process_decimating.
void FirFilter::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0f);
  pos_ = 0;
}

FirFilterQ15::FirFilterQ15(std::vector<std::int16_t> taps)
    : taps_(std::move(taps)), history_(2 * taps_.size(), 0), n_(taps_.size()), groups_(detail::tap_groups(taps_, 65535)) {
  tap_values_.reserve(n_);
  rows_.reserve(n_);
}

Result<FirFilterQ15, std::string> FirFilterQ15::create(std::vector<std::int16_t> taps) {
  if (taps.empty()) return Err{std::string("FirFilterQ15 requires at least one coefficient")};
  return FirFilterQ15(std::move(taps));
}

std::int16_t FirFilterQ15::process(std::int16_t x) noexcept {
  history_[pos_] = x;
  history_[pos_ + n_] = x;
  const std::int16_t* h = history_.data() + pos_ + n_;
  // 64 bits hold the exact sum of the products, so saturation happens once, after rounding, and
  // not at some intermediate tap.
  std::int64_t acc = 0;
  for (std::size_t k = 0; k < n_; ++k)
    acc += static_cast<std::int32_t>(taps_[k]) * h[-static_cast<std::ptrdiff_t>(k)];
  if (++pos_ == n_) pos_ = 0;
  return q15::sat(q15::round_shift(acc));
}

void FirFilterQ15::process_block(std::span<std::int16_t> x) {
  const std::size_t n = x.size();
  if (n == 0) return;
  const std::size_t h = n_ - 1;
  // One sample past the run, zero: the word of a lone last tap reads it with a zero weight.
  lin_.resize(h + n + 1);
  detail::linear_run(history_.data(), n_, pos_, x, lin_.data());
  lin_[h + n] = 0;
  // Word i pairs lin[i] with lin[i + 1]: taps k and k + 1 meet output j in word h − k − 1 + j.
  words_.resize(2 * (h + n));
  detail::pair_words(lin_.data(), h + n, 1, words_.data());
  // Σ|t|·32768 < 2^31 within a group: 32-bit lanes per group, 64-bit only across groups.
  detail::pair_filter_q15(groups_, taps_.data(), words_.data(), 2, h, n, acc32_, acc_, tap_values_, rows_, x.data());
}

void FirFilterQ15::reset() noexcept {
  std::fill(history_.begin(), history_.end(), std::int16_t{0});
  pos_ = 0;
}

std::vector<std::int16_t> taps_to_q15(const std::vector<float>& taps) {
  std::vector<std::int16_t> out(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) out[i] = q15::from_float(taps[i]);
  return out;
}

std::vector<float> design_lite_lowpass(std::size_t n, float cutoff_hz, float rate_hz) {
  return to_float(lowpass_normalised(n, cutoff_hz, rate_hz));
}
std::vector<std::int16_t> design_lite_lowpass_q15(std::size_t n, float cutoff_hz, float rate_hz) {
  return taps_to_q15(design_lite_lowpass(n, cutoff_hz, rate_hz));
}

// Subtracts two low-passes that each have unity DC gain, which cancels DC. Signs of the edges are
// dropped and their order does not matter. A lower edge or a width below 1 Hz gives a plain
// low-pass at the higher edge instead.
std::vector<float> design_lite_bandpass(std::size_t n, float a_hz, float b_hz, float rate_hz) {
  const float lo = std::min(std::abs(a_hz), std::abs(b_hz));
  const float hi = std::max(std::abs(a_hz), std::abs(b_hz));
  if (lo < 1.0f || hi - lo < 1.0f) return design_lite_lowpass(n, hi, rate_hz);
  std::vector<double> h = lowpass_normalised(n, hi, rate_hz);
  const std::vector<double> l = lowpass_normalised(n, lo, rate_hz);
  for (std::size_t i = 0; i < n; ++i) h[i] -= l[i];
  double peak = 0.0;
  // Samples the response at five evenly spaced points and scales the largest to 1. For 150 to 2850
  // Hz these are 150, 825, 1500, 2175 and 2850 Hz.
  for (int t = 0; t <= 4; ++t)
    peak = std::max(peak, magnitude_at(h, lo + t * (static_cast<double>(hi) - lo) / 4.0, rate_hz));
  if (peak > 1e-10)
    for (double& v : h) v /= peak;
  return to_float(h);
}
std::vector<std::int16_t> design_lite_bandpass_q15(std::size_t n, float a_hz, float b_hz, float rate_hz) {
  return taps_to_q15(design_lite_bandpass(n, a_hz, b_hz, rate_hz));
}

std::vector<float> design_lite_tx_filter(float low_hz, float high_hz, float rate_hz) {
  constexpr std::size_t n = kLiteTxFilterTaps;
  const double g = low_hz / (rate_hz / 2.0);
  const double h = high_hz / (rate_hz / 2.0);
  std::vector<double> taps(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The centre is fixed at index 64, so the taps are symmetric for a length of 129; at the
    // centre the difference of the two sincs has the limit h - g.
    const double m = static_cast<double>(i) - 64.0;
    const double s = i == 64 ? h - g : std::sin(kPi * h * m) / (kPi * m) - std::sin(kPi * g * m) / (kPi * m);
    taps[i] = s * blackman(i, n);
  }
  // Unity gain is set at the middle of the band: 1500 Hz for 300 to 2700 Hz.
  const double mag = magnitude_at(taps, (static_cast<double>(low_hz) + high_hz) / 2.0, rate_hz);
  if (mag > 1e-10)
    for (double& v : taps) v /= mag;
  return to_float(taps);
}
std::vector<std::int16_t> design_lite_tx_filter_q15(float low_hz, float high_hz, float rate_hz) {
  return taps_to_q15(design_lite_tx_filter(low_hz, high_hz, rate_hz));
}

}  // namespace tamrix::dsp_lite
