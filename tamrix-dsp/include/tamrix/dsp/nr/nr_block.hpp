#pragma once
// The noise-reduction stage of the receive chain: holds one engine of each kind and runs the
// one its NrMode selects, on the real parts (the audio) of the block, in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/nr/deep_filter.hpp"
#include "tamrix/dsp/nr/multiband_expander.hpp"
#include "tamrix/dsp/nr/nr_assets.hpp"
#include "tamrix/dsp/nr/omlsa.hpp"
#include "tamrix/dsp/nr/spectral_subtraction.hpp"
#include "tamrix/dsp/nr/ssb_rnn.hpp"
#include "tamrix/dsp/nr/stock_rnn_nr.hpp"
#include "tamrix/dsp/primitives/block.hpp"

namespace tamrix::dsp {


class NrBlock final : public Block {
 public:
  explicit NrBlock(std::uint32_t sample_rate, NrAssets assets = NrAssets::embedded());

  void process(std::span<Complex> samples) override;
  void set_sample_rate(std::uint32_t rate) override;
  void set_stereo(bool stereo) override;
  // Every engine's signal state cleared (a loaded model is dropped and loads again).
  void reset() override;
  std::string_view name() const override { return kUnnamedStage; }

  void set_mode(NrMode mode);
  NrMode mode() const noexcept { return mode_; }

  // Parameter setters of the NR commands; each only stores values (next hop).
  void set_reduction(double factor);
  void set_strength(float strength);
  void set_release_ms(float ms);
  void set_threshold_db(float db);
  void set_knee_db(float db);

  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  bool bypassed() const noexcept { return bypassed_; }
  std::uint8_t omlsa_level() const noexcept { return omlsa_level_; }
  const SpectralSubtraction& spectral() const noexcept { return spectral_; }
  const MultibandExpander& expander() const noexcept { return expander_; }
  const OmLsa& omlsa() const noexcept { return omlsa_; }
  const StockRnnNr& rnn() const noexcept { return *rnn_; }
  const DeepFilterNr& deep_filter() const noexcept { return *deep_filter_; }
  DeepFilterNr& deep_filter() noexcept { return *deep_filter_; }
  const SsbRnnNr& ssb_rnn() const noexcept { return *ssb_rnn_; }

 private:
  // Runs a hop engine over the block in hops of its frame length; a short tail is padded with
  // zeros and only its own samples are written back.
  template <class Engine, class Hop>
  static void run_hops(std::span<Complex> samples, Engine& engine, Hop&& hop);
  void clear_engines();
  // One warning per stage when a selected network mode has no usable table.
  void report_missing_network();

  NrAssets assets_;
  std::unique_ptr<DeepFilterNr> deep_filter_;
  SpectralSubtraction spectral_;
  std::unique_ptr<StockRnnNr> rnn_;
  std::unique_ptr<SsbRnnNr> ssb_rnn_;
  MultibandExpander expander_;
  OmLsa omlsa_;
  std::uint8_t omlsa_level_ = 1;
  std::uint32_t sample_rate_;
  bool bypassed_ = false;
  NrMode mode_ = NrMode::Off;
  std::uint8_t reported_missing_ = 0;  // bit per table: stock, ham, SSB
};

}  // namespace tamrix::dsp
