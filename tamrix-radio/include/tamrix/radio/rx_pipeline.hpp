#pragma once
// The receive processing of one receiver in the back end the DSP profile picks: the
// full-precision chain behind its down-converter, or a Lite processor behind an optional
// pre-decimator. Built once per profile, rate and block size; setters change it in place.
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tamrix/dsp/rx/rx_chain.hpp"
#include "tamrix/dsp_lite/primitives/decimate.hpp"
#include "tamrix/dsp_lite/rx_f32.hpp"
#include "tamrix/dsp_lite/rx_q15.hpp"
#include "tamrix/types/dsp_profile.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/state.hpp"

namespace tamrix::radio {

struct RadioState;

inline constexpr const char* kBackendTarget = "tamrix_radio::backend";

// The shortest filter the full-precision band-pass designs.
inline constexpr std::uint32_t kMinFilterTaps = 2;

using Iq = std::complex<double>;

class RxPipeline {
 public:
  struct Full {
    dsp::FullRxChain rx;
    std::uint64_t frequency_hz = 7'100'000;
    bool active = true;  // false: silence
    double level_db = -200.0;
  };
  struct PreDecimator {
    dsp_lite::LiteDecimator i, q;
    std::uint32_t factor;
  };
  template <class Rx>
  struct Lite {
    Rx rx;
    std::optional<PreDecimator> pre;
    std::uint64_t block_size;
    std::vector<float> work_i, work_q;  // [size: block_size x factor], reserved at build
  };
  using LiteF32 = Lite<dsp_lite::LiteRxF32>;
  using LiteQ15 = Lite<dsp_lite::LiteRxQ15>;

  explicit RxPipeline(std::variant<Full, LiteF32, LiteQ15> v) : v_(std::move(v)) {}

  // One block of IQ in; (left, right) audio pairs at the front of the same block out. Returns
  // the number of pairs.
  std::size_t process(std::span<Iq> block);
  // Receive level of the last block, dB.
  double level_db() const;
  // IQ samples one output block needs.
  std::uint64_t input_block_len() const;

  void set_mode(types::Mode mode);
  void set_superhet_strength(double s);
  void set_superhet_enabled(bool on);
  void set_cw_pitch(double hz);
  void set_filter(std::int32_t low_hz, std::int32_t high_hz);
  // 0 and 1 become the shortest length the band-pass can be designed with.
  void set_filter_size(std::uint32_t taps);
  void set_nb_enabled(bool on);
  void set_nb_threshold(double t);
  void set_nr_mode(types::NrMode mode);
  void set_nr_reduction(double x);
  void set_nr_strength(float s);
  void set_nr_release_ms(float ms);
  void set_nr_threshold_db(float db);
  void set_nr_knee_db(float db);
  void set_anf_enabled(bool on);
  void set_agc_mode(types::AgcMode mode);
  void set_agc_decay_ms(double ms);
  void set_agc_target(double db);
  void set_agc_fixed_gain(double db);
  // Full only; the Lite back ends have no look-ahead and no wide-FM path.
  void set_agc_lookahead_ms(double ms);
  void set_wfm_deemphasis(types::Deemphasis d);
  void set_fm_deemphasis(types::Deemphasis d);
  void set_squelch(bool on, double level);
  void set_eq_enabled(bool on);
  void set_eq_gains(double low_db, double mid_db, double high_db);
  void set_freq_shift(double hz);

  bool is_full() const noexcept { return std::holds_alternative<Full>(v_); }
  std::variant<Full, LiteF32, LiteQ15>& variant() noexcept { return v_; }
  const std::variant<Full, LiteF32, LiteQ15>& variant() const noexcept { return v_; }

 private:
  std::variant<Full, LiteF32, LiteQ15> v_;
};

// The Lite levels in dB: a single-precision amplitude (−200 below 1e-20), and the fixed-point
// power accumulator scaled to 1.0 (−200 at or below 1e-20).
double lite_amplitude_level_db(float amplitude) noexcept;
double lite_power_level_db(float power) noexcept;

// block_size is the chain's block (a power of two); the radio uses 1024, or 64 in CW.
RxPipeline build_rx_pipeline(const types::DspProfile& profile, types::Mode mode, std::uint32_t sample_rate,
                             std::uint64_t block_size);

// Pushes every field of one receive state into the pipeline, in an order that matters: in the
// Lite back ends switching the blanker off resets its threshold, which the next step restores.
void apply_rx_state_to_pipeline(RxPipeline& pipeline, const types::RxState& state, std::uint16_t rx_filter_size);

// The second pipeline for VFO B; none without dual watch, and none (with a warning) for the
// Lite back ends, which cannot tune a second receiver.
std::optional<RxPipeline> build_dual_watch_pipeline(const RadioState& state, const types::DspProfile& profile,
                                                    std::uint32_t sample_rate, std::uint64_t block_size);

}  // namespace tamrix::radio
