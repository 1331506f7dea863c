// The receive front end as the radio runs it, beside packaged code doing the same work on the
// same input in this binary. Compare CPU times within one run (pinned to one core):
// - BM_RxChain (down-converter and the twelve stages) against BM_VolkChain and
//   BM_LiquidChain: a rotator, a decimating FIR to 48 kHz, an AGC and the AM or SSB
//   demodulator, in single precision. The anchors do less: no 48 kHz band-pass, noise
//   blanker, level meter, squelch or output stages.
// - BM_Ddc: the down-converter alone; BM_DdcWidth the same with each copy of its kernels
//   forced, beside the one it picks.
// IQ arrives in calls of D x 1024 samples (D the down-converter's factor), so the chain sees
// 1024-sample blocks. "rt_fraction" is the share of one core that real-time operation needs.
#include <benchmark/benchmark.h>
#include <volk/volk.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "tamrix/dsp/rx/ddc.hpp"
#include "tamrix/dsp/rx/rx_chain.hpp"

namespace {

using tamrix::dsp::Complex;
using tamrix::dsp::FullRxChain;
using Mode = tamrix::types::Mode;
using cf = std::complex<float>;
constexpr double kPi = std::numbers::pi;
constexpr std::size_t kBlock = 1024;  // what the chain sees per call

std::size_t factor_for(double rate) { return static_cast<std::size_t>(std::lround(rate / 48000.0)); }

// A carrier 1 kHz above the tuned frequency, 40 dB below full scale, with noise 20 dB lower.
std::vector<Complex> iq_source(double rate, std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0.0, 1e-3);
  std::vector<Complex> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::polar(0.01, 2.0 * kPi * 1000.0 * static_cast<double>(i) / rate) + Complex(g(rng), g(rng));
  return v;
}

std::vector<cf> to_float(const std::vector<Complex>& v) {
  std::vector<cf> f(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) f[i] = cf(static_cast<float>(v[i].real()), static_cast<float>(v[i].imag()));
  return f;
}

void finish(benchmark::State& state, std::size_t per_call, double rate, Mode mode) {
  state.SetLabel(std::string(tamrix::types::name(mode)));
  state.counters["rt_fraction"] = benchmark::Counter(static_cast<double>(per_call) / rate,
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// args: mode, input rate.
void BM_RxChain(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  FullRxChain rx(mode, rate, kBlock);
  std::size_t per_call = kBlock * (rx.ddc ? static_cast<std::size_t>(rx.ddc->factor()) : 1);
  if (rx.effective_mode == Mode::WFM) per_call *= 4;
  const auto source = iq_source(rate, 8 * per_call);
  std::vector<Complex> buf(per_call);
  std::size_t pos = 0;
  for (auto _ : state) {
    // The converter reads the radio's block where it lies, as the anchors read theirs.
    const std::span<const Complex> block(source.data() + pos, per_call);
    pos = (pos + per_call) % source.size();
    std::size_t n = per_call;
    if (rx.ddc)
      n = rx.ddc->process(block, buf);
    else
      std::copy(block.begin(), block.end(), buf.begin());
    n = rx.chain.process(std::span<Complex>(buf.data(), n));
    benchmark::DoNotOptimize(n);
  }
  finish(state, per_call, rate, mode);
}

// Hamming-windowed low-pass to 48 kHz (20 kHz cutoff, 8 kHz transition), sized as the usual
// SDR frameworks' filter designer does: 53 fs / (22 transition) taps.
std::vector<float> anchor_lowpass(double rate) {
  std::size_t n = static_cast<std::size_t>(std::ceil(53.0 * rate / (22.0 * 8000.0))) | 1u;
  const double fc = 20000.0 / rate, m = 0.5 * static_cast<double>(n - 1);
  std::vector<float> taps(n);
  double sum = 0.0, t[4096];
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i) - m;
    const double s = d == 0.0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * d) / (kPi * d);
    t[i] = s * (0.54 - 0.46 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1)));
    sum += t[i];
  }
  for (std::size_t i = 0; i < n; ++i) taps[i] = static_cast<float>(t[i] / sum);
  return taps;
}

// The AGC loop of the usual frameworks (attack/decay on the output magnitude).
struct AnchorAgc {
  float gain = 1.0f, reference = 0.25f, attack = 0.1f, decay = 0.01f, max_gain = 65536.0f;
  void run(cf* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x[i] *= gain;
      const float err = std::sqrt(x[i].real() * x[i].real() + x[i].imag() * x[i].imag()) - reference;
      gain -= err * (err > gain ? attack : decay);
      if (gain < 0.0f) gain = 1e-5f;
      if (gain > max_gain) gain = max_gain;
    }
  }
};

// VOLK memory at its preferred alignment.
template <class T>
struct VolkBuffer {
  T* p;
  explicit VolkBuffer(std::size_t n) : p(static_cast<T*>(volk_malloc(n * sizeof(T), volk_get_alignment()))) {
    std::fill_n(p, n, T{});
  }
  ~VolkBuffer() { volk_free(p); }
  VolkBuffer(const VolkBuffer&) = delete;
  VolkBuffer& operator=(const VolkBuffer&) = delete;
};

// Rotator, decimating FIR on volk_32fc_32f_dot_prod_32fc, AGC, AM or SSB demodulator. The FIR
// reads from an aligned address with the taps shifted to match, as the frameworks' FIR does.
void BM_VolkChain(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const std::size_t d = factor_for(rate), per_call = d * kBlock;
  const auto taps = anchor_lowpass(rate);
  const std::size_t nt = taps.size();
  const std::size_t align = std::max<std::size_t>(volk_get_alignment() / sizeof(cf), 1);
  std::vector<std::unique_ptr<VolkBuffer<float>>> shifted;
  for (std::size_t al = 0; al < align; ++al) {
    shifted.push_back(std::make_unique<VolkBuffer<float>>(nt + align));
    std::copy(taps.begin(), taps.end(), shifted.back()->p + al);
  }
  const auto source = to_float(iq_source(rate, 8 * per_call));
  VolkBuffer<cf> work(align + nt - 1 + per_call), mixed(kBlock);
  VolkBuffer<float> audio(kBlock);
  cf* const fresh = work.p + align + nt - 1;  // the new samples start here
  const lv_32fc_t step = std::polar(1.0f, static_cast<float>(-2.0 * kPi * 1000.0 / rate));
  lv_32fc_t phase = 1.0f;
  AnchorAgc agc;
  std::size_t pos = 0;
  for (auto _ : state) {
    // The history of the last call stays in front of the new samples.
    std::copy_n(fresh + per_call - (nt - 1), nt - 1, fresh - (nt - 1));
    volk_32fc_s32fc_x2_rotator_32fc(fresh, source.data() + pos, step, &phase, static_cast<unsigned>(per_call));
    pos = (pos + per_call) % source.size();
    for (std::size_t j = 0; j < kBlock; ++j) {
      const cf* in = fresh - (nt - 1) + j * d;
      const std::size_t al = static_cast<std::size_t>(in - work.p) % align;
      volk_32fc_32f_dot_prod_32fc_a(&mixed.p[j], in - al, shifted[al]->p, static_cast<unsigned>(nt + al));
    }
    agc.run(mixed.p, kBlock);
    if (mode == Mode::AM)
      volk_32fc_magnitude_32f(audio.p, mixed.p, kBlock);
    else
      volk_32fc_deinterleave_real_32f(audio.p, mixed.p, kBlock);
    benchmark::DoNotOptimize(audio.p);
  }
  finish(state, per_call, rate, mode);
}

// liquid-dsp: NCO mix-down, firdecim_crcf (Kaiser, 7 output samples each side, 60 dB), AGC,
// AM or SSB demodulator.
void BM_LiquidChain(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  const std::size_t d = factor_for(rate), per_call = d * kBlock;
  const auto source = to_float(iq_source(rate, 8 * per_call));
  nco_crcf nco = nco_crcf_create(LIQUID_NCO);
  nco_crcf_set_frequency(nco, static_cast<float>(2.0 * kPi * 1000.0 / rate));
  firdecim_crcf decim = firdecim_crcf_create_kaiser(static_cast<unsigned>(d), 7, 60.0f);
  agc_crcf agc = agc_crcf_create();
  agc_crcf_set_bandwidth(agc, 1e-3f);
  std::vector<cf> mixed(per_call), base(kBlock), levelled(kBlock);
  std::vector<float> audio(kBlock);
  std::size_t pos = 0;
  for (auto _ : state) {
    nco_crcf_mix_block_down(nco, const_cast<cf*>(source.data() + pos), mixed.data(), static_cast<unsigned>(per_call));
    pos = (pos + per_call) % source.size();
    firdecim_crcf_execute_block(decim, mixed.data(), static_cast<unsigned>(kBlock), base.data());
    agc_crcf_execute_block(agc, base.data(), static_cast<unsigned>(kBlock), levelled.data());
    for (std::size_t j = 0; j < kBlock; ++j) audio[j] = mode == Mode::AM ? std::abs(levelled[j]) : levelled[j].real();
    benchmark::DoNotOptimize(audio.data());
  }
  agc_crcf_destroy(agc);
  firdecim_crcf_destroy(decim);
  nco_crcf_destroy(nco);
  finish(state, per_call, rate, mode);
}

void chain_args(benchmark::internal::Benchmark* b) {
  for (long rate : {48000L, 192000L, 384000L, 1536000L, 2400000L})
    for (Mode m : {Mode::AM, Mode::USB}) b->Args({static_cast<long>(m), rate});
  b->ArgNames({"mode", "rate"});
}
BENCHMARK(BM_RxChain)->Apply(chain_args);
BENCHMARK(BM_VolkChain)->Apply(chain_args);
BENCHMARK(BM_LiquidChain)->Apply(chain_args);

// Every mode at 48 kHz (no down-converter) and wide FM from 384 kHz.
void mode_args(benchmark::internal::Benchmark* b) {
  for (long mode = 0; mode < 14; ++mode) b->Args({mode, 48000});
  b->Args({static_cast<long>(Mode::WFM), 384000});
  b->ArgNames({"mode", "rate"});
}
BENCHMARK(BM_RxChain)->Name("BM_RxChainModes")->Apply(mode_args);

// The down-converter to 48 kHz alone; arg: input rate.
void BM_Ddc(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  tamrix::dsp::Ddc ddc(rate, 48000);
  const std::size_t per_call = kBlock * static_cast<std::size_t>(ddc.factor());
  const auto in = iq_source(rate, per_call);
  std::vector<Complex> out(per_call / ddc.factor() + 1);
  for (auto _ : state) benchmark::DoNotOptimize(ddc.process(in, out));
  finish(state, per_call, rate, Mode::SPEC);
}
BENCHMARK(BM_Ddc)->Arg(192000)->Arg(384000)->Arg(1536000)->Arg(2400000);

// The same with one copy of its kernels forced; args: input rate, doubles per vector (0: the
// copy the converter picks for itself). Only the copies this CPU runs are listed: a skipped row
// would leave its columns out of the CSV report, which then stops.
void BM_DdcWidth(benchmark::State& state) {
  tamrix::dsp::detail::use_ddc_kernels(static_cast<int>(state.range(1)));
  BM_Ddc(state);
  tamrix::dsp::detail::use_ddc_kernels(0);
}
void ddc_width_args(benchmark::internal::Benchmark* b) {
  std::vector<long> widths{0, 2};
#if defined(__x86_64__)
  __builtin_cpu_init();  // registration runs before main
  if (__builtin_cpu_supports("x86-64-v3")) widths.push_back(4);
  if (__builtin_cpu_supports("x86-64-v4")) widths.push_back(8);
#endif
  for (long rate : {192000L, 384000L, 1536000L, 2400000L})
    for (long w : widths) b->Args({rate, w});
  b->ArgNames({"rate", "width"});
}
BENCHMARK(BM_DdcWidth)->Apply(ddc_width_args);

}  // namespace
