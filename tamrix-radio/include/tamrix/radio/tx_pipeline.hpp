#pragma once
// The transmit processing of one radio in the back end the DSP profile picks: the
// full-precision transmit processor, a Lite transmitter, or the small phasing modulator of the
// LiteUsdx profile. Always at 48 kHz; the microphone arrives in the real parts of the block.
#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp/tx/tx_chain.hpp"
#include "tamrix/dsp_lite/primitives/fir.hpp"
#include "tamrix/dsp_lite/tx_f32.hpp"
#include "tamrix/dsp_lite/tx_q15.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

struct RadioState;
using Iq = std::complex<double>;

// The phasing modulator of the LiteUsdx profile: a 9.6 kHz shaping and Hilbert network whose
// I and Q are interpolated back to 48 kHz.
struct UsdxModulator {
  static constexpr std::uint32_t kRatio = 5;

  UsdxModulator();
  void process(std::span<Iq> block) noexcept;

  dsp_lite::FirFilter lowpass;
  std::uint32_t phase = 0;  // 0 .. kRatio-1
  float s1 = 0.0f, s2 = 0.0f;
  std::array<float, 16> ring{};
  std::uint32_t ring_index = 0;
  std::array<float, 8> delay{};
  std::uint32_t delay_index = 0;
  bool lsb = false;
  bool tune = false;  // TUNE: a carrier at the drive factor
  float prev_i = 0.0f, next_i = 0.0f, prev_q = 0.0f, next_q = 0.0f;
  float gain = 1.0f;  // the drive factor
};

class TxPipeline {
 public:
  struct Full {
    dsp::TxDsp dsp;
    double drive = 1.0;
    double cw_pitch_hz = 600.0;
  };
  template <class Tx>
  struct Lite {
    Tx tx;
    std::vector<float> mic, i, q;  // [size: the block], reserved at build
  };
  using LiteF32 = Lite<dsp_lite::LiteTxF32>;
  using LiteQ15 = Lite<dsp_lite::LiteTxQ15>;
  using LiteUsdx = UsdxModulator;
  using Variant = std::variant<Full, LiteF32, LiteQ15, LiteUsdx>;

  explicit TxPipeline(Variant v) : v_(std::move(v)) {}

  // Microphone (real parts) in, transmit IQ out, in place; the meters keep the block's levels.
  void process(std::span<Iq> block);

  // Pushes the transmit state (and the receiver's CW pitch) into the pipeline.
  void apply_tx_state(const types::TxState& tx, std::uint16_t tx_filter_size, double cw_pitch_hz);

  void set_mode(types::Mode mode);
  void set_cw_pitch(double hz);
  void set_drive(double d);
  void set_leveler(bool on, double target_db, double max_gain_db);
  void set_tx_filter(std::int32_t low_hz, std::int32_t high_hz);
  // 0 and 1 become the shortest length the band-pass can be designed with.
  void set_tx_filter_size(std::uint32_t taps);
  void set_cessb(bool on);
  void set_compressor_threshold(double db);  // Full only
  void set_compressor_ratio(double ratio);   // Full only
  void set_spectral_compressor(const types::SpectralCompressorSettings& s);
  void set_spectral_enabled(bool on);
  void set_compressor_enabled(bool on);
  void set_eq_enabled(bool on);
  void set_eq_gains(double low_db, double mid_db, double high_db);
  void set_mic_auto_gain(bool on);  // Full only
  void set_vox_enabled(bool on);
  void set_vox_threshold_db(double db);
  void set_vox_hang_ms(double ms);
  void set_cw_rise_time(double ms);
  void set_alc_enabled(bool on);
  void set_alc_max_level(double db);  // Full only
  void set_fm_deviation(double hz);   // Full only
  void set_carrier_level(double level);  // Full only

  void set_cw_key(bool down);
  bool cw_key_down() const;
  std::optional<double> cw_envelope() const;
  // Key down, or the release ramp still running.
  bool is_keyed() const;
  // The signed CW tone the pitch stands for in the current mode (Full only): +|pitch|, or
  // -|pitch| in CWL. The modulator keys the carrier at zero frequency: the receiver hears a
  // station on the dial frequency at the pitch, so that is where CW is sent (zero-beat).
  std::optional<double> cw_tone_hz() const;
  double mic_level_db() const;
  double output_level_db() const;
  bool vox_active() const;
  // VOX detection while receiving (with VOX on; none in LiteUsdx); the samples are not changed.
  void feed_vox(std::span<const Iq> samples);
  void reset();
  // The same, but the VOX detector keeps its keyed flag, hang count and envelope (the PTT it
  // raised must survive the reset of its own edge).
  void reset_keeping_vox();

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  Variant v_;
};

TxPipeline build_tx_pipeline(const types::DspProfile& profile, types::Mode mode, std::uint64_t block_size);

}  // namespace tamrix::radio
