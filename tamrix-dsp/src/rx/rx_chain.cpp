#include "tamrix/dsp/rx/rx_chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/nr/nr_block.hpp"
#include "tamrix/dsp/primitives/bandpass.hpp"
#include "tamrix/dsp/rx/agc.hpp"
#include "tamrix/dsp/rx/demodulator.hpp"
#include "tamrix/dsp/rx/front_stages.hpp"
#include "tamrix/dsp/rx/squelch.hpp"
#include "tamrix/dsp/rx/tone_stages.hpp"

namespace tamrix::dsp {

Passband default_passband(Mode m) {
  TAMRIX_CHECK(types::is_known_mode(m), "receive mode must be one of the fourteen modes (0..13)");
  const types::FilterEdges e = types::default_filter_edges(m);
  return {static_cast<double>(e.low), static_cast<double>(e.high)};
}

std::vector<float> real_parts_to_f32(std::span<const Complex> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const auto& s : samples) out.push_back(static_cast<float>(s.real()));
  return out;
}

RxChain::RxChain(Mode m, std::uint32_t rate, std::size_t block_size) : sample_rate_(rate), mode_(m) {
  const Passband pb = default_passband(m);
  blocks_.reserve(kStageCount);
  blocks_.push_back(std::make_unique<FreqShift>(rate));
  blocks_.push_back(std::make_unique<NoiseBlanker>());
  blocks_.push_back(std::make_unique<BandPassFilter>(rate, block_size, pb.low_hz, pb.high_hz));
  blocks_.push_back(std::make_unique<LevelMeter>());
  blocks_.push_back(std::make_unique<Demodulator>(m, rate));
  blocks_.push_back(std::make_unique<Squelch>(m, rate));
  blocks_.push_back(std::make_unique<Agc>(rate));
  blocks_.push_back(std::make_unique<NrBlock>(rate));
  TAMRIX_INFO("tamrix_dsp::nr", "NrBlock: initialized with 'neural-nr' feature ENABLED");
  blocks_.push_back(std::make_unique<AutoNotch>());
  blocks_.push_back(std::make_unique<RxEq>(rate));
  blocks_.push_back(std::make_unique<SuperhetEmulator>(rate));
  blocks_.push_back(std::make_unique<OutputGain>());
}

std::size_t RxChain::process(std::span<Complex> samples) {
  if (mode_ == Mode::FM) {
    // The squelch judges the noise ratio the demodulator measured on the block before; without
    // a demodulator the ratio is 0 (open). The noise is weighed against at least the level of a
    // tone at 1.5 kHz deviation (+-5 kHz swings +-1): a quiet carrier, or a pause in speech,
    // leaves little noise but also little output, and must not read as noise.
    constexpr double kQuietLevel = 0.3 / std::numbers::sqrt2;
    const Demodulator* d = find_stage<Demodulator>(std::as_const(blocks_));
    const double ratio = d ? d->noise_rms() / std::max(d->signal_rms(), kQuietLevel) : 0.0;
    with_stage<Squelch>(blocks_, [ratio](Squelch& s) { s.set_fm_ratio(ratio); });
  }
  std::size_t n = samples.size();
  for (auto& b : blocks_) {
    b->process(samples.first(n));
    n = std::min(n, b->output_len(n));
  }
  return n;
}

double RxChain::agc_gain_db(const BlockList& blocks) noexcept {
  const Agc* agc = find_stage<Agc>(blocks);
  return agc ? gain_to_db(agc->gain()) : 0.0;
}

void RxChain::set_freq_shift(BlockList& blocks, double hz) noexcept {
  with_stage<FreqShift>(blocks, [hz](FreqShift& f) { f.set_offset_hz(hz); });
}

namespace {
// A broadcast station at full deviation spans about +-128 kHz (75 kHz deviation plus the
// 53 kHz multiplex), more than the 192 kHz it is demodulated at. Its frequency stays within
// +-75 kHz, so its sidebands may fold around that band without harm to the discriminator, but
// they must not be cut: the outer ones carry the stereo difference. The usual band (-6 dB at
// 80 kHz) cuts them; moved up by one transition width it is flat to 96 kHz and stops from
// 128 kHz, about where a station 200 kHz away reaches at full deviation. Same tap count.
constexpr FirDecimatorBand kWideFmBand{.cutoff = 7.0 / 12.0, .transition = 1.0 / 6.0};
}  // namespace

void RxChain::rebuild(FullRxChain& rx) {
  rx.effective_mode = rx.requested_mode;
  if (rx.requested_mode == Mode::WFM && rx.input_rate < 192000) rx.effective_mode = Mode::FM;
  const bool wide_fm = rx.effective_mode == Mode::WFM && rx.input_rate >= 192000;
  const double target = wide_fm ? 192000.0 : 48000.0;

  std::optional<Ddc> ddc;
  std::uint32_t chain_rate = rx.input_rate;
  if (rx.input_rate > 0) {
    const auto factor = saturating_cast<std::uint64_t>(std::round(static_cast<double>(rx.input_rate) / target));
    if (factor >= 2) {
      ddc.emplace(static_cast<double>(rx.input_rate), target, wide_fm ? kWideFmBand : FirDecimatorBand{});
      chain_rate = saturating_cast<std::uint32_t>(std::round(ddc->output_rate()));
    }
  }
  rx.ddc = std::move(ddc);
  rx.chain_rate = chain_rate;
  rx.chain = RxChain(rx.effective_mode, rx.chain_rate, rx.block_size);
  apply_settings(rx);
}

void RxChain::apply_settings(FullRxChain& rx) {
  BlockList& blocks = rx.chain.blocks();
  const Mode m = rx.effective_mode;

  with_stage<Agc>(blocks, [&](Agc& agc) { agc.select_timing_table(types::is_cw(m)); });
  with_stage<Demodulator>(blocks, [&](Demodulator& d) {
    const double pitch = std::abs(rx.cw_pitch_hz);
    d.set_bfo_hz(d.mode() == Mode::CWU ? pitch : d.mode() == Mode::CWL ? -pitch : 0.0);
    d.set_cw_pitch_hz(rx.cw_pitch_hz);
  });
  with_stage<BandPassFilter>(blocks, [&](BandPassFilter& b) { b.set_passband(rx.filter_low_hz, rx.filter_high_hz); });
  with_stage<SuperhetEmulator>(blocks, [&](SuperhetEmulator& s) {
    s.set_strength(rx.superhet_strength);
    s.set_enabled(rx.superhet_enabled);
  });
  with_stage<Demodulator>(blocks, [&](Demodulator& d) {
    d.set_fm_deemphasis(rx.deemphasis);
    d.set_wfm_deemphasis(rx.wfm_deemphasis);
  });
  with_stage<Squelch>(blocks, [&](Squelch& s) { s.configure(m, rx.squelch_enabled, rx.squelch_level); });

  const std::size_t demod = stage_index<Demodulator>(blocks);
  const bool wfm = m == Mode::WFM;
  for (std::size_t i = demod + 1; i < blocks.size(); ++i) {
    if (wfm) blocks[i]->set_sample_rate(rx.chain_rate / 4);
    blocks[i]->set_stereo(wfm);
  }
}

FullRxChain::FullRxChain(Mode m, std::uint32_t rate, std::size_t block)
    : block_size(block),
      filter_low_hz(default_passband(m).low_hz),
      filter_high_hz(default_passband(m).high_hz),
      requested_mode(m),
      effective_mode(m),
      input_rate(rate) {
  RxChain::rebuild(*this);
}

}  // namespace tamrix::dsp
