/*
 * Loads the noise-suppression network from a byte table and runs it. parse walks a cursor through
 * six layers in stored order, checking each header before reading its weights, and yields either a
 * complete network or an error naming the layer. evaluate then chains the layers from features to
 * band gains, and the recurrent ones keep state between calls, so calls must follow frame order
 * until reset_state clears it.
 */
#include "tamrix/dsp/nr/rnn_network.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace tamrix::dsp {

namespace {

struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  std::size_t layer = 0;

  // A header is three bytes: inputs, neurons and activation. Comparing the shape with the expected
  // one catches a table that is out of step before its bytes are taken for weights.
  Result<void, std::string> header(std::size_t inputs, std::size_t neurons, std::uint8_t& activation) {
    ++layer;
    if (pos + 3 > data.size()) return Err(fmt::format("layer {}: table ends inside the header", layer));
    const std::size_t got_in = data[pos], got_n = data[pos + 1];
    activation = data[pos + 2];
    pos += 3;
    if (activation >= 3) return Err(fmt::format("layer {}: activation {} is not 0, 1 or 2", layer, activation));
    if (got_in != inputs || got_n != neurons)
      return Err(fmt::format("layer {}: shape {}x{}, expected {}x{}", layer, got_in, got_n, inputs, neurons));
    return {};
  }

  Result<void, std::string> values(std::vector<float>& out, std::size_t n) {
    if (pos + n > data.size()) return Err(fmt::format("layer {}: table ends inside the values", layer));
    out.resize(n);
    // Each byte is a signed weight divided by 256, so values run from -0.5 to just under 0.5; the
    // byte 64 becomes 0.25.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<std::int8_t>(data[pos + i])) / 256.0f;
    pos += n;
    return {};
  }

  Result<void, std::string> dense(SsbDense& l, std::size_t inputs, std::size_t neurons) {
    TAMRIX_TRY(header(inputs, neurons, l.activation));
    l.n_inputs = inputs;
    l.n_outputs = neurons;
    TAMRIX_TRY(values(l.weights, inputs * neurons));
    return values(l.bias, neurons);
  }

  // Every input and every state value has three neuron-wide rows of weights, in the order update
  // gate, reset gate, candidate, which SsbGru::forward relies on.
  Result<void, std::string> gru(SsbGru& l, std::size_t inputs, std::size_t neurons) {
    TAMRIX_TRY(header(inputs, neurons, l.activation));
    l.n_inputs = inputs;
    l.n_outputs = neurons;
    TAMRIX_TRY(values(l.input_weights, inputs * 3 * neurons));
    TAMRIX_TRY(values(l.recurrent_weights, neurons * 3 * neurons));
    TAMRIX_TRY(values(l.bias, 3 * neurons));
    l.state.assign(neurons, 0.0f);
    return {};
  }
};

}  // namespace

// Bytes past kRnnTableBytes are ignored. The input sizes follow from how evaluate joins its
// vectors: 90 = 24 + 24 + 42 and 114 = 24 + 48 + 42.
Result<RnnNetwork, std::string> RnnNetwork::parse(std::span<const std::uint8_t> table) {
  Reader r{table.first(std::min(table.size(), kRnnTableBytes))};
  RnnNetwork net;
  TAMRIX_TRY(r.dense(net.input, 42, 24));
  TAMRIX_TRY(r.gru(net.voice, 24, 24));
  TAMRIX_TRY(r.gru(net.noise, 90, 48));
  TAMRIX_TRY(r.gru(net.denoise, 114, 96));
  TAMRIX_TRY(r.dense(net.gain, 96, 22));
  TAMRIX_TRY(r.dense(net.vad, 24, 1));
  return net;
}

void RnnNetwork::reset_state() noexcept {
  for (SsbGru* g : {&voice, &noise, &denoise}) std::fill(g->state.begin(), g->state.end(), 0.0f);
}

void RnnNetwork::evaluate(std::span<const float, kRnnFeatures> features, std::span<float, kRnnBands> gains) noexcept {
  input.forward(features, a_);
  voice.forward(a_, v_);
  // The order of the joined parts must match the trained weights; the shape check cannot notice a
  // swap.
  auto it = std::copy(a_.begin(), a_.end(), noise_in_.begin());
  it = std::copy(v_.begin(), v_.end(), it);
  std::copy(features.begin(), features.end(), it);
  noise.forward(noise_in_, n_);
  auto jt = std::copy(v_.begin(), v_.end(), denoise_in_.begin());
  jt = std::copy(n_.begin(), n_.end(), jt);
  std::copy(features.begin(), features.end(), jt);
  denoise.forward(denoise_in_, d_);
  gain.forward(d_, gains);
}

// All rows share one scale, including row 0, unlike ssb_dct22: an input of all ones gives out[0]
// of about 6.63 here and 4.69 there. Each variant must keep its own transform.
void band_dct(std::span<const float, 22> in, std::span<float, 22> out) noexcept {
  static const auto table = [] {
    std::array<float, 22 * 22> t{};
    for (int i = 0; i < 22; ++i)
      for (int j = 0; j < 22; ++j)
        t[i * 22 + j] = static_cast<float>(std::cos(std::numbers::pi * i * (j + 0.5) / 22.0));
    return t;
  }();
  for (std::size_t i = 0; i < 22; ++i) {
    float s = 0.0f;
    for (std::size_t j = 0; j < 22; ++j) s += in[j] * table[i * 22 + j];
    out[i] = 0.30151135f * s;
  }
}

}  // namespace tamrix::dsp
