#pragma once
// Rational rate conversion of complex IQ in fixed input chunks (libsoxr, I and Q as two split
// double-precision channels). The converter keeps history between chunks, so one chunk may
// yield a few samples more or less than chunk × out / in.
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace tamrix::dsp {

class IqResampler {
 public:
  // Fatal when the converter cannot be built (a zero rate or chunk).
  IqResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::uint64_t chunk);
  ~IqResampler();
  IqResampler(IqResampler&& o) noexcept;
  IqResampler& operator=(IqResampler&& o) noexcept;
  IqResampler(const IqResampler&) = delete;
  IqResampler& operator=(const IqResampler&) = delete;

  // `in` holds exactly chunk() samples (fatal otherwise); the converted ones are appended to
  // `out`, whose capacity should hold max_output() more to stay allocation-free.
  void process(std::span<const std::complex<double>> in, std::vector<std::complex<double>>& out);
  // Rebuilds the converter with the same rates and chunk: the history is gone.
  void reset();

  std::uint32_t input_rate() const noexcept { return input_rate_; }
  std::uint32_t output_rate() const noexcept { return output_rate_; }
  std::uint64_t chunk() const noexcept { return chunk_; }
  // Room of each output channel buffer: the most one call hands back at once.
  std::size_t max_output() const noexcept { return out_i_.size(); }

 private:
  void build();
  void release() noexcept;

  void* soxr_ = nullptr;       // soxr_t
  std::vector<double> in_i_;   // [size: chunk]
  std::vector<double> in_q_;   // [size: chunk]
  std::vector<double> out_i_;  // [size: chunk × out / in + 256]
  std::vector<double> out_q_;  // [size: as out_i_]
  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  std::uint64_t chunk_;
};

}  // namespace tamrix::dsp
