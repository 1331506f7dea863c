/*
 * Converts native-rate I/Q into spectrum frames, meter readings and stereo audio, handed to the
 * caller's sinks while process_block runs. A DC-blocked copy of the input is cut into spectrum
 * blocks; the original is cut into chunks, converted to the audio rate, regrouped into pipeline
 * blocks, DC-blocked and run through the pipeline. Accumulators and filters carry their state
 * between calls, so blocks may differ in length but must come in order. reset_front_end drops that
 * carry-over.
 */
#include "rtlsdr/receive_path.hpp"

#include <algorithm>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/rtlsdr.hpp"

namespace tamrix::radio {

RtlRatePlan rtl_rate_plan(std::uint32_t rate) noexcept {
  RtlRatePlan p;
  const std::uint64_t r = rate;
  // Adding half the divisor rounds to nearest: 2400000 Hz gives 50, and 1024000 Hz gives 21 for an
  // exact ratio of 21.33. The 64-bit r keeps the sum from overflowing.
  p.decimation = std::max<std::uint64_t>(1, (r + kRtlAudioRate / 2) / kRtlAudioRate);
  p.chunk = p.decimation * 256;
  // 2400000 / 81920 gives 29: one frame per 29 blocks of 4096 samples, about 20 frames a second.
  p.spectrum_stride = std::max<std::uint32_t>(1, rate / 81'920);
  // 0 is a multiple too, but no rate below 48 kHz gets this far.
  p.integer = rate % kRtlAudioRate == 0;
  return p;
}

void DcBlocker::process(std::span<std::complex<double>> samples) noexcept {
  // When disabled, both the samples and the stored history stay untouched.
  if (!enabled || samples.empty()) return;
  double xi = prev_input.real(), xq = prev_input.imag();
  double yi = prev_output.real(), yq = prev_output.imag();
  for (auto& s : samples) {
    const double ni = s.real(), nq = s.imag();
    // A constant input dies away: a step from 0 to 1 gives 1, then pole, then pole squared.
    yi = ni - xi + pole * yi;
    yq = nq - xq + pole * yq;
    xi = ni;
    xq = nq;
    s = {yi, yq};
  }
  prev_input = {xi, xq};
  prev_output = {yi, yq};
}

void DcBlocker::reset() noexcept {
  prev_input = {};
  prev_output = {};
}

RtlMeter rtl_meter(const RxPipeline& pipeline, double calibration_db) {
  const double level = pipeline.level_db() + calibration_db;
  // Spreads -121 .. -13 over 0 .. 1, so a level of -67 gives 54 / 108 = 0.5.
  const double fraction = clamp_total((level + 121.0) / 108.0, 0.0, 1.0);
  double agc = 0.0;
  // A pipeline of another variant reports an AGC gain of 0.
  if (const auto* f = std::get_if<RxPipeline::Full>(&pipeline.variant()))
    agc = dsp::RxChain::agc_gain_db(f->rx.chain.blocks());
  return {level, fraction, agc};
}

namespace {

RateConverter make_converter(std::uint32_t rate, const RtlRatePlan& plan) {
  if (plan.integer) return RateConverter{RateConverter::Decimate{dsp::Ddc(rate, kRtlAudioRate)}};
  TAMRIX_INFO(kRtlTarget, "[RTL] native rate {} Hz is not a multiple of {} Hz — using the rational resampler", rate,
              kRtlAudioRate);
  return RateConverter{RateConverter::Resample{dsp::IqResampler(rate, kRtlAudioRate, plan.chunk)}};
}

spectrum::SpectrumProcessor make_spectrum(std::uint32_t rate, std::uint64_t centre) {
  spectrum::SpectrumProcessor s(kRtlSpectrumSize, spectrum::SpectrumWindow::BlackmanHarris);
  s.span_hz = rate;
  s.center_hz = centre;
  s.averaging = spectrum::averaging::Exponential{kRtlSpectrumAveraging};
  return s;
}

RxPipeline make_pipeline(const types::RxState& rx0, std::uint16_t filter_size) {
  RxPipeline p = build_rx_pipeline(types::DspProfile::full(), rx0.mode, kRtlAudioRate, kRtlPipelineBlock);
  apply_rx_state_to_pipeline(p, rx0, filter_size);
  return p;
}

// Pushes `samples` and hands every whole block to `on_block`. An accumulator trims what lies
// beyond 16 blocks at each push, and an I/Q block can be longer than that (8192 samples
// against 16 chunks of 256 at 48 kHz): the samples go in pieces that always fit, each piece
// drained before the next, so nothing is lost.
template <class OnBlock>
void push_and_drain(protocol::IqAccumulator& acc, std::span<const std::complex<double>> samples,
                    std::span<std::complex<double>> block, OnBlock&& on_block) {
  while (!samples.empty()) {
    // Draining leaves less than one block behind, so there is room on each pass and the loop
    // advances.
    const std::size_t room = acc.limit() - acc.size();
    const std::size_t n = std::min(room, samples.size());
    acc.push(samples.first(n));
    samples = samples.subspan(n);
    while (acc.pop_block(block)) on_block();
  }
}

}  // namespace

// Members are initialised in the order the class declares them: plan_ must stay ahead of
// converter_, the accumulators and the buffers that read it.
RtlReceivePath::RtlReceivePath(std::uint32_t rate, const types::RxState& rx0, std::uint16_t filter_size, bool dc_block)
    : pipeline(make_pipeline(rx0, filter_size)),
      spectrum(make_spectrum(rate, rx0.frequency)),
      audio_dc{{}, {}, kRtlAudioDcPole, dc_block},
      spectrum_dc{{}, {}, kRtlSpectrumDcPole, dc_block},
      rate_(rate),
      plan_(rtl_rate_plan(rate)),
      converter_(make_converter(rate, plan_)),
      chunk_acc_(plan_.chunk),
      block_acc_(kRtlPipelineBlock),
      spectrum_acc_(kRtlSpectrumSize),
      chunk_(plan_.chunk),
      block_(kRtlPipelineBlock),
      spec_block_(kRtlSpectrumSize),
      audio_(2 * kRtlPipelineBlock) {
  // Room for one converted chunk, so later conversions need not reallocate. At decimation 50 a
  // chunk is 12800 samples and this gives 256 + 8 = 264.
  std::size_t most = plan_.chunk / plan_.decimation + 8;
  if (const auto* r = std::get_if<RateConverter::Resample>(&converter_.kind))
    most = std::max(most, 2 * r->resampler.max_output());
  converted_.reserve(most);
  // clear() keeps the capacity, so refilling with up to 1024 stereo pairs does not allocate.
  audio_.clear();
}

void RtlReceivePath::convert_chunk() {
  converted_.clear();
  std::visit(Overload{[&](RateConverter::Decimate& d) {
                        // The Ddc writes into a buffer that already has its size: one slot beyond
                        // the exact quotient, then cut to the count it returns.
                        converted_.resize(chunk_.size() / d.ddc.factor() + 1);
                        converted_.resize(d.ddc.process(chunk_, converted_));
                      },
                      [&](RateConverter::Resample& r) { r.resampler.process(chunk_, converted_); }},
             converter_.kind);
}

void RtlReceivePath::process_block(std::span<const std::complex<double>> block, float volume, double calibration_db,
                                   const Sinks& sinks) {
  // Spectrum side: a DC-blocked copy, one frame per stride of spectrum blocks.
  work_.assign(block.begin(), block.end());
  spectrum_dc.process(work_);
  push_and_drain(spectrum_acc_, work_, spec_block_, [&] {
    if (++spectrum_counter < plan_.spectrum_stride) return;
    spectrum_counter = 0;
    sinks.frame(spectrum.process(spec_block_));
  });

  // Audio side: the block as received, DC removed only after the rate conversion.
  push_and_drain(chunk_acc_, block, chunk_, [&] {
    convert_chunk();
    push_and_drain(block_acc_, converted_, block_, [&] {
      audio_dc.process(block_);
      const std::size_t n = pipeline.process(block_);
      meter_counter += kRtlPipelineBlock;
      // The count grows by 1024 a block, so 9600 is first passed at 10 blocks: one reading per
      // 10240 samples, about 213 ms at 48 kHz.
      if (meter_counter >= kRtlMeterSamples) {
        meter_counter = 0;
        sinks.meter(rtl_meter(pipeline, calibration_db));
      }
      audio_.clear();
      for (std::size_t k = 0; k < n; ++k) {
        // The audio is the real part of the first n samples; the same value goes to left and
        // right.
        const float a = static_cast<float>(block_[k].real()) * volume;
        audio_.push_back(a);
        audio_.push_back(a);
      }
      sinks.audio(audio_);
    });
  });
}

// Discards partly filled blocks and the history of the converter and both DC blockers. The
// pipeline, the spectrum processor and meter_counter keep their state.
void RtlReceivePath::reset_front_end() {
  chunk_acc_ = protocol::IqAccumulator(plan_.chunk);
  block_acc_ = protocol::IqAccumulator(kRtlPipelineBlock);
  spectrum_acc_ = protocol::IqAccumulator(kRtlSpectrumSize);
  std::visit(Overload{[&](RateConverter::Decimate& d) { d.ddc = dsp::Ddc(rate_, kRtlAudioRate); },
                      [](RateConverter::Resample& r) { r.resampler.reset(); }},
             converter_.kind);
  audio_dc.reset();
  spectrum_dc.reset();
  spectrum_counter = 0;
}

}  // namespace tamrix::radio
