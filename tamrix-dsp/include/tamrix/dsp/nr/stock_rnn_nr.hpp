#pragma once
// NR2 / NR3: the recurrent-network suppressor at the stage's rate on 480-sample frames, with the
// stock (NR2) or the ham (NR3) weight table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/dsp/nr/rnn_frame.hpp"
#include "tamrix/dsp/nr/rnn_network.hpp"
#include "tamrix/dsp/primitives/sample.hpp"

namespace tamrix::dsp {

// The weight tables the recurrent engines load; an empty span is a table this build lacks.
struct RnnTables {
  std::span<const std::uint8_t> stock;
  std::span<const std::uint8_t> ham;
  std::span<const std::uint8_t> ssb;

  // The tables built into the program (empty where the build embedded none).
  static RnnTables embedded() noexcept;
};

class StockRnnNr {
 public:
  static constexpr std::size_t kFrame = 480;

  explicit StockRnnNr(RnnTables tables);

  void process(std::span<Complex> samples);
  // Parses the table `use_ham_weights` names into a fresh network and clears every buffer.
  void reload();

  void set_use_ham_weights(bool ham) noexcept { use_ham_weights_ = ham; }
  bool use_ham_weights() const noexcept { return use_ham_weights_; }
  bool has_network() const noexcept { return network_.has_value(); }
  // Why the current table gave no network (empty while there is one).
  const std::string& load_error() const noexcept { return load_error_; }
  void set_strength_exponent(float e) noexcept { core_.set_strength_exponent(e); }
  float strength_exponent() const noexcept { return core_.strength_exponent(); }
  std::size_t frame_count() const noexcept { return core_.frame_count(); }
  std::size_t pitch_lag() const noexcept { return core_.pitch_lag(); }
  std::size_t input_queued() const noexcept { return input_queue_.size(); }
  std::size_t output_queued() const noexcept { return output_queue_.size(); }
  std::span<const float> last_gain() const noexcept { return core_.last_gain(); }

 private:
  RnnTables tables_;
  std::vector<float> input_queue_;   // scaled samples waiting for a frame
  std::vector<float> output_queue_;  // processed samples waiting to be paid out
  std::vector<float> frame_out_;     // [size: kFrame]
  RnnFrameCore core_;
  std::optional<RnnNetwork> network_;
  std::string load_error_;
  bool use_ham_weights_ = false;
};

// Moves the first min(n, queue) values of `queue` into the block's samples as (v/32767, 0)
// and zeroes the rest of the block.
void rnn_pay_out(std::vector<float>& queue, std::span<Complex> samples);

}  // namespace tamrix::dsp
