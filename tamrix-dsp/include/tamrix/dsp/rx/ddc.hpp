#pragma once
// The digital down-converter: lowers the rate of a complex IQ stream by an integer factor,
// through fixed half-band decimate-by-2 stages and one Blackman-windowed sinc FIR decimator
// for the factor that remains.
//
// Every stage works on whole runs: its input is kept as separate I and Q arrays behind the
// samples the filter still needs from earlier runs, and only the kept outputs are computed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// Inputs a stage takes per pass; longer runs go through in pieces of this size.
inline constexpr std::size_t kDdcChunk = 512;

namespace detail {
// Allocates on 64-byte boundaries, for runs read with aligned vector loads.
template <class T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <class U>
  Aligned64(const Aligned64<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
  friend bool operator==(Aligned64, Aligned64) noexcept { return true; }
};
// Growable, unlike the FFT's AlignedBuffer, and always on a 64-byte boundary.
using Aligned64Doubles = std::vector<double, Aligned64<double>>;
}  // namespace detail

// Where a stage's run goes in: separate I and Q arrays, or (with odd_re set) arrays split by
// phase, sample j of the run going to re[j / 2] when j is even and to odd_re[j / 2] when odd.
struct StageInput {
  double* re;
  double* im;
  double* odd_re = nullptr;
  double* odd_im = nullptr;
};

// One decimate-by-2 stage: a 31-tap half-band filter whose even offsets other than the centre
// are zero, so an output costs 9 multiplications.
class HalfbandDecimator {
 public:
  static constexpr std::size_t kLength = 31;
  static constexpr std::size_t kTail = kLength - 1;  // inputs kept from earlier runs

  HalfbandDecimator();
  // Emits on every second input (the 2nd, 4th, ... since construction).
  std::optional<Complex> push(Complex x) noexcept;
  // Pushes a run; writes the outputs to the front of `out` (room for in.size() / 2 + 1) and
  // returns their count. `out` may alias `in`.
  std::size_t process(std::span<const Complex> in, std::span<Complex> out) noexcept;

  // The run interface of the cascade, on n <= kDdcChunk inputs: load() them, or let the stage
  // before write them to input(); run() writes the outputs (at most n / 2 + 1) to `out`,
  // which may be the next stage's input(), each divided by center(): the centre drops out of
  // the stage's products, and what follows multiplies it back. `next`, the inputs the caller
  // loads after these, is read ahead into the caches meanwhile (a hint: never read as samples),
  // with `keep_next` into L2 as well, else past it.
  void load(const Complex* in, std::size_t n) noexcept;
  StageInput input() noexcept;
  std::size_t run(std::size_t n, const StageInput& out, std::span<const Complex> next = {},
                  bool keep_next = false) noexcept;

  double center() const noexcept { return center_; }
  const std::array<double, 8>& side() const noexcept { return side_; }

 private:
  double center_ = 0.5;
  std::array<double, 8> side_{};  // offsets +-1, +-3, ..., +-15
  std::array<double, 8> unit_side_{};  // side_ / center_, what run() weights with
  // The doubles before the kept inputs, so that a run starts on a 64-byte boundary: its split
  // writes whole vectors that never straddle two cache lines (a store that does costs two).
  static constexpr std::size_t kFront = 1;
  static constexpr std::size_t kPhaseSize = kFront + (kTail + kDdcChunk) / 2 + 1;
  // After kFront, the last 30 inputs, then the run, split by phase: sample t of that sequence
  // is even[t / 2] when t is even and odd[t / 2] when it is odd, for I and for Q, so the filter
  // reads both of its phases contiguously. [size: kPhaseSize each]
  detail::Aligned64Doubles even_re_, odd_re_, even_im_, odd_im_;
  unsigned phase_ = 0;  // inputs since construction, modulo 2
};

// The FIR decimator's band, in fractions of its output rate: `cutoff` is the -6 dB edge of the
// windowed sinc, `transition` the width it rolls off over, which sets the tap count (5.5 R /
// transition). The default (20 kHz at 48 kHz out) ends the roll-off at the output's Nyquist
// frequency, so nothing folds into the band.
struct FirDecimatorBand {
  double cutoff = 5.0 / 12.0;
  double transition = 1.0 / 6.0;
};

// Decimate-by-R FIR with a Blackman-windowed sinc; the dot product runs only on the inputs
// that produce an output.
class FirDecimator {
 public:
  // factor >= 2; output_rate is the rate after decimation. The inputs are taken times
  // input_gain (the factor the half-band stages before it leave out).
  FirDecimator(std::size_t factor, double output_rate, FirDecimatorBand band = {}, double input_gain = 1.0);
  std::optional<Complex> push(Complex x) noexcept;
  // As HalfbandDecimator::process, with room for in.size() / factor + 1 outputs.
  std::size_t process(std::span<const Complex> in, std::span<Complex> out) noexcept;

  // As the half-band stage's; the outputs (at most n / factor + 1) go out interleaved.
  void load(const Complex* in, std::size_t n) noexcept;
  StageInput input() noexcept;
  std::size_t run(std::size_t n, Complex* out) noexcept;

  // The inputs of several runs can gather before their outputs are computed, so that many
  // outputs go through the kernel together: append() takes n inputs written to input(),
  // flush() writes the outputs of the inputs appended since the last flush and returns their
  // count; with `all` false it may keep back the last few (fewer than one full pass of the
  // kernel), which the next flush writes. Append at most kDdcChunk at a time, flush when
  // full(), and flush all at the end of a block.
  void append(std::size_t n) noexcept { fill_ += n; }
  bool full() const noexcept { return fill_ - flushed_ + kDdcChunk > kGather; }
  std::size_t flush(Complex* out, bool all = true) noexcept;

  std::span<const double> taps() const noexcept { return taps_; }
  std::size_t factor() const noexcept { return factor_; }

 private:
  static constexpr std::size_t kGather = 8 * kDdcChunk;  // inputs gathered at most
  static constexpr std::size_t kSlack = 8 + 16;          // the window's shift, reads behind the run
  // Room for several gathers, so that the history moves back to the front once every few flushes.
  static constexpr std::size_t kRoom = 2 * kGather;

  std::size_t tail() const noexcept { return taps_.size() - 1; }

  std::vector<double> taps_;      // [size: N], N odd, 15..2047; tap i weights the sample i steps older
  // The taps oldest-first eight times, copy k shifted k places on (zeros before and after),
  // each `stride_` long. [size: 8 * stride_]
  detail::Aligned64Doubles shifted_;
  std::size_t stride_ = 0;        // N + 7 rounded up to a multiple of 8
  // The inputs in one run per part (re_, im_), the last N - 1 before `flushed_`, those appended
  // since from there to `fill_`; an index has the residue mod 8 of the input's position in the
  // stream, which the kernel's summation follows. [size: N - 1 + kRoom + kSlack]
  detail::Aligned64Doubles re_, im_;
  std::size_t flushed_ = 0, fill_ = 0;
  std::size_t factor_;            // R
  std::size_t count_ = 0;         // inputs since the last output, 0..R-1
  unsigned emitted_ = 0;          // outputs since construction, modulo 16
  // For the long filters' fast form (empty otherwise): per shift of the taps, their blocks as
  // that form reads them, `fast_shift_` apart; fast_tail_ vectors of them taken directly.
  detail::Aligned64Doubles fast_taps_;
  std::size_t fast_shift_ = 0, fast_tail_ = 0;
  // For R = 2 (empty otherwise): the window's taps oldest-first, those at even places and those
  // at odd ones, and room for a flush's inputs split by phase and its outputs' two parts, each
  // kBy2Phase long.
  static constexpr std::size_t kBy2Phase = (kGather + 2048) / 2 + 8;  // taps at most 2047
  std::vector<double> even_taps_, odd_taps_;
  detail::Aligned64Doubles by2_;
};

class Ddc {
 public:
  // Designs the cascade. Never fails: rates it cannot use give a pass-through converter.
  // `fir` shapes the final FIR decimator, when the cascade has one.
  Ddc(double input_rate, double output_rate, FirDecimatorBand fir = {});

  // Feeds one input sample; returns an output sample when the cascade completes one.
  std::optional<Complex> push(Complex x) noexcept;
  // Pushes a whole run; writes the outputs to the front of `out` (which needs room for
  // in.size() / factor() + 1 samples) and returns their count. `out` may alias `in`.
  std::size_t process(std::span<const Complex> in, std::span<Complex> out) noexcept;

  double input_rate() const noexcept { return input_rate_; }
  // input_rate / factor, not rounded.
  double output_rate() const noexcept { return output_rate_; }
  std::uint64_t factor() const noexcept { return factor_; }
  std::size_t num_halfband_stages() const noexcept { return stages_.size(); }
  // The FIR decimator, absent when the factor left after the half-band stages is 1.
  const FirDecimator* fir() const noexcept { return fir_ ? &*fir_ : nullptr; }

 private:
  // Calls of at most this many bytes of input are read ahead into L2 too: with the receive
  // stages' state they fit a 512 kB L2 (192 and 384 kHz); longer ones stream past it.
  static constexpr std::size_t kKeptCallBytes = 256 * 1024;
  std::size_t process_chunk(const Complex* in, std::size_t n, std::span<const Complex> next, bool keep_next,
                            Complex* out) noexcept;

  std::vector<HalfbandDecimator> stages_;
  std::optional<FirDecimator> fir_;
  double input_rate_;
  double output_rate_;
  std::uint64_t factor_ = 1;
};

namespace detail {
// Makes every converter use the kernels built for `width` doubles per vector (2: SSE2, 4: AVX2,
// 8: AVX-512; 0: the default, each kernel from the faster of the two widest copies this CPU
// runs); false when the CPU lacks them. For tests, which check each copy against the others.
bool use_ddc_kernels(int width) noexcept;
}  // namespace detail

}  // namespace tamrix::dsp
