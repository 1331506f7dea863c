#pragma once
// Weight tables of the real format built by the tests: all-zero values with the layer shapes
// and activations given, and helpers to set a layer's biases or weights.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tamrix::dsp::test {

struct TableLayout {
  struct Layer {
    bool gru;
    std::size_t inputs, neurons;
    std::size_t header;  // offset of the 3-byte header
    std::size_t values() const { return header + 3; }
    std::size_t weight_count() const { return gru ? inputs * 3 * neurons : inputs * neurons; }
    std::size_t recurrent() const { return values() + weight_count(); }
    std::size_t bias() const { return gru ? recurrent() + neurons * 3 * neurons : values() + weight_count(); }
  };
  std::array<Layer, 6> layers;
};

inline TableLayout layout() {
  TableLayout t{{{{false, 42, 24, 0}, {true, 24, 24, 0}, {true, 90, 48, 0}, {true, 114, 96, 0}, {false, 96, 22, 0},
                  {false, 24, 1, 0}}}};
  std::size_t off = 0;
  for (auto& l : t.layers) {
    l.header = off;
    off += 3 + l.weight_count() + (l.gru ? l.neurons * 3 * l.neurons + 3 * l.neurons : l.neurons);
  }
  return t;
}

// Activations per layer (the stock table's codes by default).
inline std::vector<std::uint8_t> zero_table(std::array<std::uint8_t, 6> act = {0, 2, 2, 2, 1, 1}) {
  const auto t = layout();
  std::vector<std::uint8_t> table(87521, 0);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& l = t.layers[i];
    table[l.header] = static_cast<std::uint8_t>(l.inputs);
    table[l.header + 1] = static_cast<std::uint8_t>(l.neurons);
    table[l.header + 2] = act[i];
  }
  return table;
}

inline void fill(std::vector<std::uint8_t>& table, std::size_t from, std::size_t count, std::int8_t value) {
  for (std::size_t i = 0; i < count; ++i) table[from + i] = static_cast<std::uint8_t>(value);
}

// A network whose band gains settle at ≈ 1: the denoise layer's state settles at
// tanh(0.496) and the gain layer sums it with weight 0.496 into a saturated sigmoid.
inline std::vector<std::uint8_t> unit_gain_table() {
  auto table = zero_table({0, 0, 0, 0, 1, 1});
  const auto t = layout();
  const auto& d = t.layers[3];
  fill(table, d.bias(), d.neurons, -128);                // update gate bias −0.5
  fill(table, d.bias() + 2 * d.neurons, d.neurons, 127);  // candidate bias 0.496
  const auto& g = t.layers[4];
  fill(table, g.values(), g.weight_count(), 127);
  return table;
}

// A network whose band gains are σ(0) = 0.5 everywhere.
inline std::vector<std::uint8_t> half_gain_table() { return zero_table({0, 0, 0, 0, 1, 1}); }

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace tamrix::dsp::test
