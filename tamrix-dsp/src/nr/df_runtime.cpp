// The DeepFilterNet3 runtime on ONNX Runtime. Each hop: STFT analysis, ERB and complex features
// with exponential normalisation, the three networks over a short window of recent frames, then
// ERB gains and the deep filter on the frame `conv_lookahead` hops back, and STFT synthesis.
#include "nr/df_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <fmt/format.h>

#include "tamrix/base/numeric.hpp"
#include "tamrix/dsp/primitives/fft.hpp"

#ifdef TAMRIX_HAVE_ONNXRUNTIME
#include <onnxruntime_cxx_api.h>
#endif

namespace tamrix::dsp::df {

#ifndef TAMRIX_HAVE_ONNXRUNTIME

bool onnxruntime_available() noexcept { return false; }

// The arguments are ignored here: a build of this kind always answers NoRuntime, which a caller
// can tell apart from Model, a network that was present but refused.
Result<std::unique_ptr<DfRuntime>, DfLoadError> DfRuntime::build(const DfParams&, const DfSettings&) {
  return Err(DfLoadError{DfLoadError::Kind::NoRuntime, "this build has no ONNX Runtime"});
}

#else

bool onnxruntime_available() noexcept { return true; }

namespace {

// One environment for the process, never destroyed: a model may still be loading on its own
// thread when the program ends.
Ort::Env& ort_env() {
  // C++ initialises a local static once even when several threads arrive together, so concurrent
  // loads share this environment.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "tamrix-dfn3");
  return *env;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ","));
}

// A session with its input and output names. The pointer arrays pass those names to Run() and
// point into the strings beside them, so the string vectors must stay unchanged after collect().
struct Network {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> inputs, outputs;
  std::vector<const char*> input_ptrs, output_ptrs;

  void collect() {
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i)
      inputs.emplace_back(session->GetInputNameAllocated(i, alloc).get());
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i)
      outputs.emplace_back(session->GetOutputNameAllocated(i, alloc).get());
    // Pointers are taken only once both lists are complete. A vector that grew afterwards could
    // move its strings, and short ones stored inside the string object would leave dangling
    // pointers.
    for (auto& s : inputs) input_ptrs.push_back(s.c_str());
    for (auto& s : outputs) output_ptrs.push_back(s.c_str());
  }
  // Returns -1 for an unknown name. create() turns that into a load error, so run_networks() can
  // use the stored indices without testing them.
  int output_index(std::string_view name) const {
    for (std::size_t i = 0; i < outputs.size(); ++i)
      if (outputs[i] == name) return static_cast<int>(i);
    return -1;
  }
};

// Carries all state from hop to hop. process() changes it without a lock, so calls on one object
// must not overlap and hops must arrive in order.
class OrtRuntime final : public DfRuntime {
 public:
  static Result<std::unique_ptr<DfRuntime>, std::string> create(const DfParams& p, const DfSettings& s);

  std::uint32_t sample_rate() const noexcept override { return cfg_.sr; }
  std::size_t hop_size() const noexcept override { return cfg_.hop_size; }
  Result<float, std::string> process(std::span<const float> noisy, std::span<float> enhanced) override;

 private:
  explicit OrtRuntime(const DfConfig& c, const DfSettings& s)
      : cfg_(c), settings_(s), forward_(c.fft_size), inverse_(c.fft_size) {}
  Result<float, std::string> run_networks();

  DfConfig cfg_;
  DfSettings settings_;
  // The default configuration gives 481 bins, a network window of 5 frames and a ring of 7
  // spectra; head_ is the slot of the newest one.
  std::size_t bins_ = 0, frames_ = 0, ring_ = 0, head_ = 0;
  float alpha_ = 0, wnorm_ = 0;
  std::vector<std::size_t> erb_widths_;
  std::vector<float> window_, analysis_mem_, synthesis_mem_, erb_state_, unit_state_;
  std::vector<float> feat_erb_, feat_spec_;             // [1,1,S,nb_erb], [1,2,S,nb_df]
  std::vector<std::vector<std::complex<float>>> spec_;  // ring of the last `ring_` spectra
  std::vector<float> band_gain_;                        // [nb_erb] gains of the output frame
  std::vector<float> coefs_;                            // [nb_df][2·order] of the output frame
  RealFftF forward_;
  RealIfftF inverse_;
  Network enc_, erb_dec_, df_dec_;
  std::vector<int> erb_from_enc_, df_from_enc_;  // enc output feeding each decoder input
  int lsnr_index_ = -1;
  Ort::MemoryInfo mem_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

// Sizes the buffers, loads the networks, then checks by name that they connect. Output shapes are
// not checked here but on every run.
Result<std::unique_ptr<DfRuntime>, std::string> OrtRuntime::create(const DfParams& p, const DfSettings& s) {
  if (s.channels != 1) return Err(fmt::format("{} channels requested; the engine runs one", s.channels));
  std::unique_ptr<OrtRuntime> rt(new OrtRuntime(p.config, s));
  auto& c = rt->cfg_;
  rt->bins_ = c.fft_size / 2 + 1;
  // The frame being enhanced needs conv_lookahead newer frames after it and gets two older ones
  // before it. With a look-ahead of 2 that makes 5 frames, and the output frame is index 2.
  rt->frames_ = c.conv_lookahead + 3;
  // The oldest deep-filter tap lies conv_lookahead + df_order − 1 − df_lookahead frames back, 4
  // with the defaults, so it always falls inside the ring.
  rt->ring_ = c.df_order + c.conv_lookahead;
  // Decay per hop for a time constant of norm_tau seconds: 480 samples at 48000 Hz and 1 s give
  // exp(-0.01), about 0.990.
  rt->alpha_ = static_cast<float>(std::exp(-static_cast<double>(c.hop_size) / (c.sr * c.norm_tau)));
  // Analysis scale 2·hop/fft², which is 1/960 for the default sizes.
  rt->wnorm_ = 1.0f / (static_cast<float>(c.fft_size * c.fft_size) / static_cast<float>(2 * c.hop_size));
  rt->erb_widths_ = erb_band_widths(c.sr, c.fft_size, c.nb_erb, c.min_nb_erb_freqs);
  rt->window_.resize(c.fft_size);
  for (std::size_t i = 0; i < c.fft_size; ++i) {
    // At half overlap the squares of this window and its shifted copy sum to one. It is applied
    // once in analysis and once in synthesis, so an unchanged spectrum overlaps back to a constant
    // level.
    const double v = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(c.fft_size));
    rt->window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * v * v));
  }
  rt->analysis_mem_.assign(c.fft_size - c.hop_size, 0.0f);
  rt->synthesis_mem_.assign(c.fft_size - c.hop_size, 0.0f);
  rt->erb_state_.resize(c.nb_erb);
  // Starting means in dB fall evenly from -60 in the first band to -90 in the last. A single band
  // takes -60, which avoids dividing by zero.
  for (std::size_t i = 0; i < c.nb_erb; ++i)
    rt->erb_state_[i] = c.nb_erb > 1 ? -60.0f - 30.0f * static_cast<float>(i) / static_cast<float>(c.nb_erb - 1) : -60.0f;
  rt->unit_state_.resize(c.nb_df);
  for (std::size_t i = 0; i < c.nb_df; ++i)
    rt->unit_state_[i] = c.nb_df > 1 ? 0.001f - 0.0009f * static_cast<float>(i) / static_cast<float>(c.nb_df - 1) : 0.001f;
  rt->feat_erb_.assign(rt->frames_ * c.nb_erb, 0.0f);
  rt->feat_spec_.assign(2 * rt->frames_ * c.nb_df, 0.0f);
  rt->spec_.assign(rt->ring_, std::vector<std::complex<float>>(rt->bins_));
  rt->band_gain_.assign(c.nb_erb, 1.0f);
  rt->coefs_.assign(c.nb_df * 2 * c.df_order, 0.0f);

  try {
    Ort::SessionOptions so;
    // One thread each and no spinning keep inference on the calling thread, without pool threads
    // that burn CPU between hops.
    so.SetIntraOpNumThreads(1);
    so.SetInterOpNumThreads(1);
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    so.AddConfigEntry("session.inter_op.allow_spinning", "0");
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    struct {
      const char* name;
      const std::vector<std::uint8_t>* bytes;
      Network* net;
    } nets[] = {{"enc.onnx", &p.enc, &rt->enc_}, {"erb_dec.onnx", &p.erb_dec, &rt->erb_dec_},
                {"df_dec.onnx", &p.df_dec, &rt->df_dec_}};
    for (auto& n : nets) {
      // The inner catch can name the network that failed; the outer one covers the session options
      // and the name queries in collect().
      try {
        n.net->session = std::make_unique<Ort::Session>(ort_env(), n.bytes->data(), n.bytes->size(), so);
      } catch (const Ort::Exception& e) {
        return Err(fmt::format("{}: {}", n.name, e.what()));
      }
      n.net->collect();
    }
  } catch (const Ort::Exception& e) {
    return Err(std::string(e.what()));
  }

  const auto& enc = rt->enc_;
  // Either order is accepted. With exactly two inputs and both names present, run_networks() may
  // treat whatever is not `feat_erb` as `feat_spec`.
  if (enc.inputs.size() != 2 || std::find(enc.inputs.begin(), enc.inputs.end(), "feat_erb") == enc.inputs.end() ||
      std::find(enc.inputs.begin(), enc.inputs.end(), "feat_spec") == enc.inputs.end())
    return Err(std::string("enc.onnx must take the inputs `feat_erb` and `feat_spec`"));
  rt->lsnr_index_ = enc.output_index("lsnr");
  if (rt->lsnr_index_ < 0) return Err(std::string("enc.onnx has no output `lsnr`"));
  for (auto [dec, map, file] : {std::tuple{&rt->erb_dec_, &rt->erb_from_enc_, "erb_dec.onnx"},
                                std::tuple{&rt->df_dec_, &rt->df_from_enc_, "df_dec.onnx"}}) {
    // Entry i of the map is the encoder output for decoder input i. Run() pairs names and values
    // by position, so this order has to match input_ptrs.
    for (const auto& in : dec->inputs) {
      const int idx = enc.output_index(in);
      if (idx < 0) return Err(fmt::format("{} wants `{}`, which enc.onnx does not give", file, in));
      map->push_back(idx);
    }
  }
  if (rt->erb_dec_.output_index("m") < 0) return Err(std::string("erb_dec.onnx has no output `m`"));
  if (rt->df_dec_.output_index("coefs") < 0) return Err(std::string("df_dec.onnx has no output `coefs`"));
  return std::unique_ptr<DfRuntime>(std::move(rt));
}

// Runs the encoder, then both decoders on its outputs, and copies the output frame's gains and
// coefficients into band_gain_ and coefs_. ONNX Runtime exceptions are left for process() to
// catch.
Result<float, std::string> OrtRuntime::run_networks() {
  const std::int64_t s = static_cast<std::int64_t>(frames_);
  const std::int64_t erb_shape[] = {1, 1, s, static_cast<std::int64_t>(cfg_.nb_erb)};
  const std::int64_t spec_shape[] = {1, 2, s, static_cast<std::int64_t>(cfg_.nb_df)};
  // The encoder's inputs in the order the session lists them.
  std::vector<Ort::Value> enc_args;
  for (const auto& name : enc_.inputs) {
    // These tensors wrap the feature buffers without copying them, so the buffers must not be
    // resized or shifted before Run() returns.
    if (name == "feat_erb")
      enc_args.push_back(Ort::Value::CreateTensor<float>(mem_, feat_erb_.data(), feat_erb_.size(), erb_shape, 4));
    else
      enc_args.push_back(Ort::Value::CreateTensor<float>(mem_, feat_spec_.data(), feat_spec_.size(), spec_shape, 4));
  }
  auto enc_out = enc_.session->Run(Ort::RunOptions{nullptr}, enc_.input_ptrs.data(), enc_args.data(), 2,
                                   enc_.output_ptrs.data(), enc_.output_ptrs.size());

  // Builds a decoder's arguments as views of the encoder's outputs. Values can only be moved, and
  // one output may feed both decoders, so each gets its own view; enc_out must outlive them.
  auto pick = [&](const std::vector<int>& map) {
    std::vector<Ort::Value> v;
    for (int idx : map) {
      auto info = enc_out[idx].GetTensorTypeAndShapeInfo();
      auto shape = info.GetShape();
      float* data = enc_out[idx].GetTensorMutableData<float>();
      v.push_back(Ort::Value::CreateTensor<float>(mem_, data, info.GetElementCount(), shape.data(), shape.size()));
    }
    return v;
  };
  auto erb_args = pick(erb_from_enc_);
  const char* m_name = "m";
  auto m_out = erb_dec_.session->Run(Ort::RunOptions{nullptr}, erb_dec_.input_ptrs.data(), erb_args.data(),
                                     erb_args.size(), &m_name, 1);
  auto df_args = pick(df_from_enc_);
  const char* coefs_name = "coefs";
  auto c_out = df_dec_.session->Run(Ort::RunOptions{nullptr}, df_dec_.input_ptrs.data(), df_args.data(),
                                    df_args.size(), &coefs_name, 1);

  const std::size_t so = frames_ - 1 - cfg_.conv_lookahead;  // the frame the outputs refer to
  // The code below indexes raw tensor data by hand, so a network with other dimensions has to be
  // stopped before its data is read.
  auto check = [&](Ort::Value& v, std::vector<std::int64_t> want, const char* what) -> Result<void, std::string> {
    auto shape = v.GetTensorTypeAndShapeInfo().GetShape();
    if (shape != want) return Err(fmt::format("{} has shape {}, expected {}", what, shape_text(shape), shape_text(want)));
    return {};
  };
  TAMRIX_TRY(check(enc_out[lsnr_index_], {1, s, 1}, "enc output `lsnr`"));
  TAMRIX_TRY(check(m_out[0], {1, 1, s, static_cast<std::int64_t>(cfg_.nb_erb)}, "erb_dec output `m`"));
  // The coefficients come per frame and bin ([1,S,F,2·order]) or, with the decoder's output
  // reshape exported too, per tap ([1,order,S,F,2]).
  const auto nd = static_cast<std::int64_t>(cfg_.nb_df), order = static_cast<std::int64_t>(cfg_.df_order);
  const auto c_shape = c_out[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* co = c_out[0].GetTensorData<float>();
  if (c_shape == std::vector<std::int64_t>{1, order, s, nd, 2}) {
    // Reorders from tap-first to bin-first, the layout process() reads. With 5 frames and 96 bins,
    // the real part of tap 1 at bin 0 comes from ((1·5+2)·96+0)·2 = 1344 and goes to index 2.
    for (std::size_t i = 0; i < cfg_.df_order; ++i)
      for (std::size_t f = 0; f < cfg_.nb_df; ++f)
        for (std::size_t c = 0; c < 2; ++c)
          coefs_[(f * cfg_.df_order + i) * 2 + c] = co[((i * frames_ + so) * cfg_.nb_df + f) * 2 + c];
  } else {
    TAMRIX_TRY(check(c_out[0], {1, s, nd, 2 * order}, "df_dec output `coefs`"));
    // This layout already matches coefs_, so the output frame is one contiguous run: 960 floats
    // starting at 1920 with the defaults.
    std::copy_n(co + so * cfg_.nb_df * 2 * cfg_.df_order, coefs_.size(), coefs_.begin());
  }
  const float lsnr = enc_out[lsnr_index_].GetTensorData<float>()[so];
  const float* m = m_out[0].GetTensorData<float>() + so * cfg_.nb_erb;
  std::copy_n(m, cfg_.nb_erb, band_gain_.begin());
  return lsnr;
}

// Takes the newest hop and returns an older one. The target frame is conv_lookahead hops back and
// its first half is what gets finished, so the output lags the input by 3 hops with the defaults.
// A network error returns before `enhanced` or synthesis_mem_ is written.
Result<float, std::string> OrtRuntime::process(std::span<const float> noisy, std::span<float> enhanced) {
  const std::size_t h = cfg_.hop_size, n = cfg_.fft_size;
  if (noisy.size() != h || enhanced.size() != h)
    return Err(fmt::format("a hop is {} samples, got {} in and {} out", h, noisy.size(), enhanced.size()));

  // Analysis.
  auto buf = forward_.input();
  for (std::size_t i = 0; i < n - h; ++i) buf[i] = analysis_mem_[i] * window_[i];
  for (std::size_t i = 0; i < h; ++i) buf[n - h + i] = noisy[i] * window_[n - h + i];
  // Saved only after the old samples have gone into buf. The tail comes from this hop alone, so
  // fft_size − hop_size must not exceed hop_size.
  std::copy(noisy.end() - static_cast<std::ptrdiff_t>(n - h), noisy.end(), analysis_mem_.begin());
  forward_.execute();
  // Advancing before writing keeps head_ on the newest spectrum, which frame_at() counts back
  // from.
  head_ = (head_ + 1) % ring_;
  auto& x = spec_[head_];
  for (std::size_t k = 0; k < bins_; ++k) x[k] = forward_.output()[k] * wnorm_;

  // Features of the newest frame, appended to the window of frames_ frames.
  const std::size_t ne = cfg_.nb_erb, nd = cfg_.nb_df, s = frames_;
  // Drops the oldest frame by moving the rest one row forward. Copying towards the front is
  // allowed for overlapping ranges.
  std::copy(feat_erb_.begin() + static_cast<std::ptrdiff_t>(ne), feat_erb_.end(), feat_erb_.begin());
  for (std::size_t c = 0; c < 2; ++c) {
    auto base = feat_spec_.begin() + static_cast<std::ptrdiff_t>(c * s * nd);
    std::copy(base + static_cast<std::ptrdiff_t>(nd), base + static_cast<std::ptrdiff_t>(s * nd), base);
  }
  float* fe = feat_erb_.data() + (s - 1) * ne;
  std::size_t bin = 0;
  for (std::size_t b = 0; b < ne; ++b) {
    float p = 0;
    const std::size_t w = erb_widths_[b];
    for (std::size_t k = 0; k < w && bin < bins_; ++k, ++bin) p += std::norm(x[bin]);
    // Mean power of the band in dB; the small constant holds digital silence at -100 dB instead of
    // minus infinity.
    const float db = 10.0f * std::log10(p / static_cast<float>(std::max<std::size_t>(w, 1)) + 1e-10f);
    // The mean takes in the new value before it is subtracted. Silence on the first hop moves band
    // 0 from -60 to about -60.4, so its feature is (-100 + 60.4) / 40, about -0.99.
    erb_state_[b] = db * (1.0f - alpha_) + erb_state_[b] * alpha_;
    fe[b] = (db - erb_state_[b]) / 40.0f;
  }
  for (std::size_t f = 0; f < nd; ++f) {
    // The running mean follows the magnitude, not the power, and the bin is divided by its square
    // root, which keeps the phase.
    unit_state_[f] = std::abs(x[f]) * (1.0f - alpha_) + unit_state_[f] * alpha_;
    const std::complex<float> v = x[f] / std::sqrt(unit_state_[f]);
    // Real parts fill the first channel and imaginary parts the second, s·nd floats later: bin 3
    // of the newest frame lands at 387 and 867 with the defaults.
    feat_spec_[(s - 1) * nd + f] = v.real();
    feat_spec_[s * nd + (s - 1) * nd + f] = v.imag();
  }

  Result<float, std::string> lsnr = 0.0f;
  try {
    lsnr = run_networks();
  } catch (const Ort::Exception& e) {
    return Err(std::string(e.what()));
  }
  if (!lsnr) return lsnr;

  // Enhancement of the frame conv_lookahead hops back.
  const float snr = lsnr.value();
  // Adding ring_ before subtracting keeps the unsigned index from wrapping: head 1, 4 back, 7
  // slots gives slot 4.
  const auto frame_at = [&](std::size_t back) -> const std::vector<std::complex<float>>& {
    return spec_[(head_ + ring_ - back) % ring_];
  };
  const auto& target = frame_at(cfg_.conv_lookahead);
  auto y = inverse_.input();
  // Works on a copy, because later hops still need the noisy spectrum for their filter taps and
  // the attenuation limit mixes it back in.
  std::copy(target.begin(), target.end(), y.begin());
  // With the default thresholds an estimate of 10 dB gets both stages, 25 dB the band gains alone,
  // and 35 dB leaves the frame as it was.
  const bool apply_erb = snr >= settings_.min_db_thresh && snr <= settings_.max_db_erb_thresh;
  const bool apply_df = apply_erb && snr <= settings_.max_db_df_thresh;
  if (apply_erb) {
    std::size_t k = 0;
    for (std::size_t b = 0; b < ne; ++b)
      for (std::size_t i = 0; i < erb_widths_[b] && k < bins_; ++i, ++k) y[k] *= band_gain_[b];
  }
  if (apply_df) {
    const std::size_t order = cfg_.df_order;
    // The filter reads noisy frames from the ring and overwrites y, so in the lowest nb_df bins
    // its result replaces the band gains.
    for (std::size_t f = 0; f < nd; ++f) {
      std::complex<float> acc{};
      for (std::size_t i = 0; i < order; ++i) {
        // Tap i weighs frame (target − order + 1 + df_lookahead + i).
        const std::size_t back = cfg_.conv_lookahead + order - 1 - cfg_.df_lookahead - i;
        const float* c = coefs_.data() + (f * order + i) * 2;
        acc += std::complex<float>(c[0], c[1]) * frame_at(back)[f];
      }
      y[f] = acc;
    }
  }
  if (settings_.atten_lim_db < 100.0f) {
    // lim is the share of the noisy spectrum kept, so a bin the networks silenced still comes out
    // at lim times its input.
    const float lim = db_to_gain(-settings_.atten_lim_db);
    for (std::size_t k = 0; k < bins_; ++k) y[k] = y[k] * (1.0f - lim) + target[k] * lim;
  }

  // Synthesis.
  inverse_.execute();
  auto t = inverse_.output();
  // The saved tail of the previous frame is added before the next loop overwrites it. The halves
  // line up when fft_size is twice hop_size.
  for (std::size_t i = 0; i < h; ++i) enhanced[i] = t[i] * window_[i] + synthesis_mem_[i];
  for (std::size_t i = 0; i < n - h; ++i) synthesis_mem_[i] = t[h + i] * window_[h + i];
  return snr;
}

}  // namespace

// Every failure, including an exception such as a failed allocation, becomes an error of kind
// Model, so standard exceptions do not reach the caller.
Result<std::unique_ptr<DfRuntime>, DfLoadError> DfRuntime::build(const DfParams& params, const DfSettings& settings) {
  try {
    auto created = OrtRuntime::create(params, settings);
    if (!created) return Err(DfLoadError{DfLoadError::Kind::Model, std::move(created).error()});
    return std::move(created).value();
  } catch (const std::exception& e) {
    return Err(DfLoadError{DfLoadError::Kind::Model, e.what()});
  }
}

#endif

}  // namespace tamrix::dsp::df
