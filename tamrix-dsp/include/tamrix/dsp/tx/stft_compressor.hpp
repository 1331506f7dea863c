#pragma once
// Stage 7: spectral compressor and equaliser on 2048-point short-time spectra (hop 512,
// square-root Hann analysis and synthesis windows, overlap-add).
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tamrix/dsp/primitives/block.hpp"
#include "tamrix/dsp/primitives/fft.hpp"

namespace tamrix::dsp {

// One anchor of the spectral compressor, widened to 64-bit floats.
struct StftAnchor {
  double frequency_hz = 0.0;
  double comp_gain_db = 0.0;
  double eq_gain_db = 0.0;
};

class StftCompressor final : public Block {
 public:
  static constexpr std::size_t kFftSize = 2048;
  static constexpr std::size_t kHop = 512;
  static constexpr std::size_t kMaxAnchors = 8;
  // Zeros put into the output ring when the stage (re)starts.
  static constexpr std::size_t kPrimeSamples = kFftSize - kHop;
  // End-to-end delay of the audio: the primed zeros plus the N - hop samples by which a hop
  // leaves the overlap-add only once the three later frames over it have been added.
  static constexpr std::size_t kLatency = kPrimeSamples + (kFftSize - kHop);

  explicit StftCompressor(std::uint32_t sample_rate);

  void process(std::span<Complex> block) override;
  // A new rate recomputes the bin gains and clears the signal buffers; the same rate does nothing.
  void set_sample_rate(std::uint32_t rate) override;
  // Clears frame, accumulator, hop buffer and output ring; the next block primes again.
  void reset() override;
  std::string_view name() const override { return "StftCompressor"; }

  // A change clears the buffers as reset does (so switching on re-primes the latency).
  void set_enabled(bool on);
  // Takes the first kMaxAnchors anchors, sorts them by frequency (stable), stores the
  // equaliser switch and the gains (dB), then recomputes the bin gains.
  void set_settings(std::span<const StftAnchor> anchors, bool eq_enabled, double pre_gain_db,
                    double post_gain_db);

  // Recomputes comp_gains and eq_gains from the anchors, the FFT size and the rate.
  void update_band_gains();

  bool enabled() const noexcept { return config_.enabled; }
  bool eq_enabled() const noexcept { return config_.eq_enabled; }
  bool primed() const noexcept { return state_.primed; }
  double pre_gain() const noexcept { return config_.pre_gain; }
  double post_gain() const noexcept { return config_.post_gain; }
  std::uint32_t sample_rate() const noexcept { return config_.sample_rate; }
  std::span<const StftAnchor> anchors() const noexcept { return {config_.anchors.data(), config_.anchor_count}; }
  std::span<const double> comp_gains() const noexcept { return coeffs_.comp_gains; }
  std::span<const double> eq_gains() const noexcept { return coeffs_.eq_gains; }
  double norm() const noexcept { return coeffs_.norm; }

 private:
  void clear_buffers() noexcept;
  void process_frame() noexcept;
  void ring_push(Complex x) noexcept;

  struct Config {
    std::uint32_t sample_rate;
    bool enabled = false;
    bool eq_enabled = false;
    std::array<StftAnchor, kMaxAnchors> anchors{};
    std::size_t anchor_count = 0;
    double pre_gain = 1.0;
    double post_gain = 1.0;
  };
  struct Coeffs {
    std::vector<double> window;      // [size: N] analysis = synthesis window
    std::vector<double> comp_gains;  // [size: N]
    std::vector<double> eq_gains;    // [size: N]
    double norm = 1.0;
  };
  // The counters of the signal state; its buffers follow.
  struct State {
    bool primed = false;
    std::size_t hop_fill = 0;
    std::size_t ring_read = 0;
    std::size_t ring_fill = 0;
  };

  Config config_;
  Coeffs coeffs_;
  State state_;
  std::vector<Complex> frame_;        // [size: N] the last N input samples
  std::vector<Complex> hop_;          // [size: hop] input collected for the next frame
  std::vector<Complex> accumulator_;  // [size: N] overlap-add
  std::vector<Complex> ring_;         // [size: N] output waiting to be handed out
  ComplexFft forward_;  // its buffer is the work buffer
  ComplexFft inverse_;
};

}  // namespace tamrix::dsp
