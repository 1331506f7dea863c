#pragma once
// Windowed-sinc tap designs, a direct-form real FIR and a uniformly partitioned FFT
// overlap-save convolver for complex taps.
#include <cstddef>
#include <span>
#include <vector>

#include "tamrix/dsp/primitives/fft.hpp"
#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// Linear-phase band-pass between two edges in Hz (either order, both may be negative),
// shifted to the centre of the passband and normalised to unity gain there. Equal edges give
// all-zero taps. Fatal when ntaps < 2.
std::vector<Complex> design_complex_bandpass(std::size_t ntaps, double low_hz, double high_hz,
                                             double sample_rate);

// Blackman-windowed low-pass with (num_taps | 1) taps, unity gain at DC.
std::vector<double> design_blackman_lowpass(std::size_t num_taps, double cutoff_hz, double sample_rate);

// Direct-form real FIR, one sample in and one out. The delay line is kept twice over so that
// the newest N samples are always one contiguous run.
class RealFir {
 public:
  // Takes the taps over; fatal when empty.
  explicit RealFir(std::vector<double> taps);

  double step(double x) noexcept {
    const std::size_t n = taps_.size();
    history_[pos_] = x;
    history_[pos_ + n] = x;
    // taps[0] weights the newest sample, which sits at pos + n.
    const double* h = history_.data() + pos_ + n;
    const double* t = taps_.data();
    double y = 0.0;
    for (std::size_t k = 0; k < n; ++k) y += t[k] * h[-static_cast<std::ptrdiff_t>(k)];
    if (++pos_ == n) pos_ = 0;
    return y;
  }
  void reset() noexcept;

  std::span<const double> taps() const noexcept { return taps_; }

 private:
  std::vector<double> taps_;     // [size: N]
  std::vector<double> history_;  // [size: 2N]
  std::size_t pos_ = 0;          // next write, 0..N-1
};

// Uniformly partitioned overlap-save convolution with complex taps: the taps are cut into
// partitions of the block size B and transformed once; each block costs the forward and the
// inverse transform of 2B points and one multiply-accumulate pass per partition. The output is
// the linear convolution of the input stream with the taps, with no latency beyond the taps'.
// Each 2B-point transform runs as four of B/2 points (two of B for a block under four), on the
// bins of each residue mod 4 (kept apart in every spectrum): the frame's quarters folded into
// four inputs before the forward ones, and only the half of the inverse that is output put
// together after them. The shorter transforms fit the caches where those of 2B did not, and
// the inverse's other half is never formed.
class FftFir {
 public:
  // Fatal on empty taps, block_size 0, or a block size that is not a power of two.
  FftFir(std::span<const Complex> taps, std::size_t block_size);

  // Filters exactly block_size() samples in place; any other length is fatal.
  void process_block(std::span<Complex> block) noexcept;
  // Back to the freshly built state (silence in the delay lines).
  void reset() noexcept;

  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t fft_size() const noexcept { return fft_size_; }
  std::size_t num_taps() const noexcept { return num_taps_; }
  std::size_t num_partitions() const noexcept { return num_partitions_; }

 private:
  // acc = the sum over partitions of each one's taps times its input spectrum.
  void accumulate(double* acc_re, double* acc_im) const noexcept;
  // The spectrum of the frame (prev_, then the block iq) into x, laid out as the spectra are;
  // prev_ then holds the block.
  void transform_frame(const double* iq, double* x) noexcept;

  std::size_t block_size_;      // B
  std::size_t fft_size_;        // F = 2B
  std::size_t num_taps_;        // T
  std::size_t num_partitions_;  // P = ceil(T / B)
  std::size_t ways_;            // R: 4, or 2 for a block under four
  std::size_t points_;          // 2B / R: the length of each transform
  std::size_t part_;            // one class of bins: points_ rounded up to a multiple of 8, and
                                // 8 more, so that the classes do not lie 4 kB apart
  std::size_t stride_;          // R part_: one split array of the two below
  std::size_t slot_ = 0;        // ring slot of the next input frame, 0..P-1
  // The spectra in split form (real parts, then imaginary parts, stride_ apart; piece i at 2i
  // stride_), each part its bins k with k mod R = r from r part_ on.
  AlignedBuffer<double> partitions_;  // [size: 2*P*stride_] transformed tap pieces, scaled by 1/F
  AlignedBuffer<double> spectra_;     // [size: 2*P*stride_] ring of the last P input spectra
  // The folded frame, the accumulated spectrum and the inverses of its classes of bins, laid
  // out as the spectra are.
  AlignedBuffer<double> frame_, acc_, out_;  // [size: 2*stride_ each]
  AlignedBuffer<double> prev_re_, prev_im_;  // [size: B each] the previous block, split
  // w^r for r = 1 .. R - 1, w[k] = exp(-i pi k / B), each over k < points_.
  AlignedBuffer<double> twiddle_re_, twiddle_im_;  // [size: (R-1)*points_ each]
  SplitComplexFft forward_, inverse_;  // of points_ points
};

}  // namespace tamrix::dsp
