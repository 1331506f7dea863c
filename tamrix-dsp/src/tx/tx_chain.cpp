/*
 * Runs transmit audio through a fixed series of stages, from the microphone meter through
 * equaliser, filter, levelling and compression to the modulator and the final meter. Each block is
 * handed in place from one stage to the next, so the order in which the constructor adds the
 * stages is the signal path. The setters find their stage by its type, so they don't depend on its
 * position. A change of mode rebuilds the whole chain, while a change of rate or a reset is passed
 * to the stages already there.
 */
#include "tamrix/dsp/tx/tx_chain.hpp"

#include <array>
#include <cmath>
#include <memory>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/modes.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/tx/alc.hpp"
#include "tamrix/dsp/tx/cessb.hpp"
#include "tamrix/dsp/tx/compressor.hpp"
#include "tamrix/dsp/tx/leveler.hpp"
#include "tamrix/dsp/tx/modulator.hpp"
#include "tamrix/dsp/tx/stft_compressor.hpp"
#include "tamrix/dsp/tx/tx_eq.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"

namespace tamrix::dsp {

namespace {

struct Passband {
  double low, high;
};

// Indexed by mode code.
constexpr std::array<Passband, types::kModeCount> kTxPassband{{
    {100, 2900},   // LSB
    {100, 2900},   // USB
    {50, 5000},    // DSB
    {50, 20000},   // CWL
    {50, 20000},   // CWU
    {50, 8000},    // FM
    {50, 5000},    // AM
    {50, 5000},    // SAM
    {100, 2900},   // DIGL
    {100, 2900},   // DIGU
    {50, 5000},    // DRM
    {50, 20000},   // SPEC
    {50, 20000},   // TUNE
    {50, 20000},   // WFM
}};

}  // namespace

// The mode code is the index into kTxPassband, so the table's rows must stay in the order of the
// codes. USB, for example, gives 100 to 2900 Hz.
std::pair<double, double> TxChain::tx_passband(Mode mode) noexcept {
  // Codes beyond the table are not modes; they get the widest passband.
  const Passband p = types::is_known_mode(mode) ? kTxPassband[static_cast<std::size_t>(mode)] : Passband{50, 20000};
  return {p.low, p.high};
}

// The order of these calls is the order of processing: the microphone meter sees the input before
// any gain, and AlcMeter sees what the modulator leaves. Mode, rate and block size are fixed into
// several stages here, which is why a new mode needs a new chain. The mode's default passband goes
// to the band-pass filter.
TxChain::TxChain(Mode mode, std::uint32_t sample_rate, std::size_t block_size)
    : mode_(mode), sample_rate_(sample_rate), block_size_(block_size) {
  const auto [low, high] = tx_passband(mode);
  blocks_.reserve(kStageCount);
  blocks_.push_back(std::make_unique<MicMeter>(sample_rate));
  blocks_.push_back(std::make_unique<MicAutoGain>(sample_rate));
  blocks_.push_back(std::make_unique<Vox>(sample_rate));
  blocks_.push_back(std::make_unique<EQ>(sample_rate));
  blocks_.push_back(std::make_unique<BandPassFilter>(sample_rate, block_size, low, high));
  blocks_.push_back(std::make_unique<RealGainComp>());
  blocks_.push_back(std::make_unique<Leveler>(sample_rate));
  blocks_.push_back(std::make_unique<StftCompressor>(sample_rate));
  blocks_.push_back(std::make_unique<Compressor>(sample_rate));
  blocks_.push_back(std::make_unique<ALC>(mode, sample_rate));
  blocks_.push_back(std::make_unique<CESSB>(mode, sample_rate, block_size));
  blocks_.push_back(std::make_unique<Modulator>(mode, sample_rate));
  blocks_.push_back(std::make_unique<AlcMeter>(sample_rate));
}

void TxChain::process(std::span<Complex> block) {
  for (auto& stage : blocks_) stage->process(block);
}

void TxChain::set_sample_rate(std::uint32_t rate) {
  sample_rate_ = rate;
  for (auto& stage : blocks_) stage->set_sample_rate(rate);
}

void TxChain::reset() {
  for (auto& stage : blocks_) stage->reset();
}

// The leveler works with linear values, so both dB figures are converted before they reach it.
void TxChain::set_leveler(bool on, double target_db, double max_gain_db) {
  with_stage<Leveler>(blocks_, [&](Leveler& l) {
    l.set_enabled(on);
    l.set_target(db_to_gain(target_db));
    l.set_max_gain(db_to_gain(max_gain_db));
  });
}

// The edges may come in either order and with either sign, as a lower-sideband filter would give
// them: -2850 and -150 become low 150 and high 2850. The band-pass filter and CESSB get the same
// edges, so that both stages work on one band.
void TxChain::set_tx_filter(double a_hz, double b_hz) {
  const double low = std::fmin(std::fabs(a_hz), std::fabs(b_hz));
  const double high = std::fmax(std::fabs(a_hz), std::fabs(b_hz));
  // Two NaN edges give no passband at all: keep the current filters rather than design NaN taps.
  if (std::isnan(low) || std::isnan(high)) return;
  with_stage<BandPassFilter>(blocks_, [&](BandPassFilter& f) { f.set_passband(low, high); });
  with_stage<CESSB>(blocks_, [&](CESSB& c) { c.set_passband(low, high); });
}

void TxChain::set_alc_enabled(bool on) {
  with_stage<ALC>(blocks_, [&](ALC& a) { a.set_enabled(on); });
}

void TxChain::set_alc_max_level(double db) {
  with_stage<ALC>(blocks_, [&](ALC& a) { a.set_max_level_db(db); });
}

void TxChain::set_vox_enabled(bool on) {
  with_stage<Vox>(blocks_, [&](Vox& v) { v.set_enabled(on); });
}

void TxChain::set_mic_auto_gain(bool on) {
  with_stage<MicAutoGain>(blocks_, [&](MicAutoGain& g) { g.set_enabled(on); });
}

void TxChain::set_eq_enabled(bool on) {
  with_stage<EQ>(blocks_, [&](EQ& e) { e.set_enabled(on); });
}

void TxChain::set_eq_gains(double low_db, double mid_db, double high_db) {
  with_stage<EQ>(blocks_, [&](EQ& e) { e.set_gains(low_db, mid_db, high_db); });
}

void TxChain::set_compressor_enabled(bool on) {
  with_stage<Compressor>(blocks_, [&](Compressor& c) { c.set_enabled(on); });
}

void TxChain::set_compressor_threshold(double db) {
  with_stage<Compressor>(blocks_, [&](Compressor& c) { c.set_threshold_db(db); });
}

void TxChain::set_compressor_ratio(double ratio) {
  with_stage<Compressor>(blocks_, [&](Compressor& c) { c.set_ratio(ratio); });
}

void TxChain::set_cessb_enabled(bool on) {
  with_stage<CESSB>(blocks_, [&](CESSB& c) { c.set_enabled(on); });
}

// --- TxDsp ---

TxDsp::TxDsp(Mode mode_, std::uint32_t sample_rate_, std::size_t block_size_)
    : chain(mode_, sample_rate_, block_size_), mode(mode_), sample_rate(sample_rate_), block_size(block_size_) {}

// Assigning a new chain discards the old stages with their signal history and settings. The rate
// comes from the sample_rate held here, not from the old chain, so the two must agree before a
// mode change.
void TxDsp::set_mode(Mode new_mode, std::size_t new_block_size) {
  mode = new_mode;
  block_size = new_block_size;
  chain = TxChain(mode, sample_rate, block_size);
  // The rise time is kept outside the chain in cw_rise_ms and has to be handed to each new
  // Modulator, which would otherwise start with its own default.
  with_stage<Modulator>(chain.blocks(), [&](Modulator& m) { m.set_rise_time_ms(cw_rise_ms); });
}

}  // namespace tamrix::dsp
