/*
 * Runs one of several noise reducers over blocks of complex samples, chosen by mode_. process()
 * feeds the selected engine, while set_mode() clears old engine state and prepares the new
 * engine's weights. The setters turn a few shared controls into each engine's own units and
 * limits. A change of sample rate rebuilds the engines that depend on it and then selects the mode
 * again.
 */
#include "tamrix/dsp/nr/nr_block.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/log.hpp"

namespace tamrix::dsp {

namespace {
constexpr const char* kTarget = "tamrix_dsp::nr";
}

NrBlock::NrBlock(std::uint32_t sample_rate, NrAssets assets)
    : assets_(assets),
      deep_filter_(std::make_unique<DeepFilterNr>(sample_rate, assets.df_archive)),
      rnn_(std::make_unique<StockRnnNr>(assets.rnn)),
      ssb_rnn_(std::make_unique<SsbRnnNr>(assets.rnn, sample_rate)),
      expander_(static_cast<double>(sample_rate)),
      sample_rate_(sample_rate) {
  // Starting values go through the setters, so they get the same limits and conversions as later
  // changes.
  set_reduction(2.0);
  set_strength(1.0f);
  set_release_ms(100.0f);
  set_threshold_db(5.0f);
  set_knee_db(5.0f);
}

// Feeds the real parts through an engine one hop at a time and writes them back in place;
// imaginary parts stay as they are. With a hop of 512, a block of 1300 runs as 512, 512 and 276
// samples plus 236 zeros, and only the first 276 results of the last hop are copied back.
template <class Engine, class Hop>
void NrBlock::run_hops(std::span<Complex> samples, Engine& engine, Hop&& hop) {
  auto frame = engine.frame();
  const std::size_t h = frame.size();
  std::size_t pos = 0;
  while (pos < samples.size()) {
    const std::size_t take = std::min(h, samples.size() - pos);
    for (std::size_t i = 0; i < take; ++i) frame[i] = samples[pos + i].real();
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(take), frame.end(), 0.0);
    hop();
    auto out = engine.output();
    for (std::size_t i = 0; i < take; ++i) samples[pos + i].real(out[i]);
    pos += take;
  }
}

void NrBlock::process(std::span<Complex> samples) {
  if (bypassed_) return;
  switch (mode_) {
    case NrMode::Off:
      return;
    case NrMode::Nr1:
      run_hops(samples, spectral_, [this] { spectral_.process_hop(); });
      return;
    case NrMode::MultibandExpander:
      run_hops(samples, expander_, [this] { expander_.process_frame(); });
      return;
    case NrMode::OmLsa:
      for (auto& s : samples) s.real(omlsa_.process_sample(s.real(), omlsa_level_));
      return;
    case NrMode::Nr2:
    case NrMode::Nr3:
      rnn_->process(samples);
      return;
    case NrMode::Nr6:
      ssb_rnn_->process(samples);
      return;
    case NrMode::Nr4:
    case NrMode::Nr5:
      deep_filter_->process(samples);
      return;
  }
}

// omlsa_ is not cleared here, so it keeps its state across a mode change; reset() and set_stereo()
// clear it themselves.
void NrBlock::clear_engines() {
  spectral_.reset();
  rnn_->reload();
  ssb_rnn_->reset();
  deep_filter_->unload();
  expander_.reset();
}

void NrBlock::reset() {
  clear_engines();
  omlsa_.reset();
}

// Warns once per weight table, with one bit for each: switching between Nr2 and Nr3 repeatedly
// gives at most two warnings. An empty table and one that failed to load get different messages.
void NrBlock::report_missing_network() {
  struct Need {
    std::uint8_t bit;
    const char* table;
    std::span<const std::uint8_t> data;
    const std::string* error;
  };
  Need need;
  if ((mode_ == NrMode::Nr2 || mode_ == NrMode::Nr3) && !rnn_->has_network()) {
    const bool ham = rnn_->use_ham_weights();
    need = {static_cast<std::uint8_t>(ham ? 2 : 1), ham ? "ham" : "stock", ham ? assets_.rnn.ham : assets_.rnn.stock,
            &rnn_->load_error()};
  } else if (mode_ == NrMode::Nr6 && !ssb_rnn_->has_network()) {
    need = {4, "SSB", assets_.rnn.ssb, &ssb_rnn_->load_error()};
  } else {
    return;
  }
  if (reported_missing_ & need.bit) return;
  reported_missing_ |= need.bit;
  if (need.data.empty())
    TAMRIX_WARN(kTarget, "NR: this build has no {} weight table; {} passes audio through", need.table,
                types::name(mode_));
  else
    TAMRIX_WARN(kTarget, "NR: the {} weight table is unusable ({}); {} passes audio through", need.table,
                *need.error, types::name(mode_));
}

void NrBlock::set_mode(NrMode mode) {
  if (mode == mode_) return;
  TAMRIX_INFO(kTarget, "NR: switching from {} to {}", types::name(mode_), types::name(mode));
  // Has to be set before report_missing_network(), which reads mode_ to decide which table is
  // needed.
  mode_ = mode;
  clear_engines();
  switch (mode) {
    case NrMode::Nr2:
    case NrMode::Nr3: {
      const bool ham = mode == NrMode::Nr3;
      // clear_engines() has already reloaded the current weights, so another load is needed only
      // for the other table or when no network is present.
      if (rnn_->use_ham_weights() != ham || !rnn_->has_network()) {
        rnn_->set_use_ham_weights(ham);
        rnn_->reload();
      }
      break;
    }
    case NrMode::Nr4:
      deep_filter_->set_slot(DfModel::Original);
      break;
    case NrMode::Nr5:
      deep_filter_->set_slot(DfModel::HamRadio);
      break;
    default:
      break;
  }
  report_missing_network();
}

void NrBlock::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  spectral_.reset();
  // Fresh engines keep the operator's strength (the mode below restores the table choice).
  const float rnn_strength = rnn_->strength_exponent();
  const float ssb_strength = ssb_rnn_->strength_exponent();
  rnn_ = std::make_unique<StockRnnNr>(assets_.rnn);
  rnn_->set_strength_exponent(rnn_strength);
  ssb_rnn_ = std::make_unique<SsbRnnNr>(assets_.rnn, rate);
  deep_filter_ = std::make_unique<DeepFilterNr>(rate, assets_.df_archive);
  ssb_rnn_->set_strength_exponent(ssb_strength);
  if (std::abs(expander_.sample_rate() - static_cast<double>(rate)) >= 0.5) {
    expander_.set_sample_rate(static_cast<double>(rate));
    expander_.configure();
    expander_.reset();
  }
  const NrMode remembered = mode_;
  // set_mode() returns early when the mode is unchanged, so passing through Off forces the new
  // engines to be set up.
  mode_ = NrMode::Off;
  set_mode(remembered);
}

void NrBlock::set_stereo(bool stereo) {
  if (stereo == bypassed_) return;
  bypassed_ = stereo;
  // Clearing on both changes keeps audio from before the bypass out of the first hops after it.
  clear_engines();
  omlsa_.reset();
}

void NrBlock::set_reduction(double factor) {
  spectral_.set_over_subtraction(std::clamp(factor, 0.0, 10.0));
  // Factor 2 gives a floor of -15 dB. From 3.2 upwards the floor stays at -24 dB, while the
  // over-subtraction goes on rising to 10.
  expander_.set_floor_db(std::clamp(-7.5 * std::clamp(factor, 0.05, 10.0), -24.0, -1.0));
}

void NrBlock::set_strength(float strength) {
  rnn_->set_strength_exponent(strength);
  ssb_rnn_->set_strength_exponent(strength);
  // Strength 1 gives the ratios 2.5 and 1.5. The OM-LSA level moves in steps instead: 0 below 0.8,
  // 1 up to 1.5, and 2 from there.
  const double c = std::clamp(static_cast<double>(strength), 0.05, 3.0);
  expander_.set_ratios(std::max(1.5 * c + 1.0, 1.0), std::max(0.5 * c + 1.0, 1.0));
  omlsa_level_ = strength < 0.8f ? 0 : (strength >= 1.5f ? 2 : 1);
}

void NrBlock::set_release_ms(float ms) {
  // Converts to seconds within 20 to 500 ms, then passes the time along with its decay factor, in
  // the same exp(-t/r) form that configure() uses.
  const double r = std::clamp(static_cast<double>(ms) / 1000.0, 0.02, 0.5);
  expander_.set_release(r, std::exp(-512.0 / (expander_.sample_rate() * r)));
}

void NrBlock::set_threshold_db(float db) { expander_.set_threshold_db(std::clamp(static_cast<double>(db), 0.0, 20.0)); }

// The lower limit keeps the knee above zero, since process_frame() divides by it.
void NrBlock::set_knee_db(float db) { expander_.set_knee_db(std::clamp(static_cast<double>(db), 0.5, 20.0)); }

}  // namespace tamrix::dsp
