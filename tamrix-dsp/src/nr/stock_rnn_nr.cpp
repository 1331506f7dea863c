/*
 * Runs the stock noise suppressor on blocks of any length, with one of two weight tables. process
 * scales the real part into an input queue, runs every complete frame through the core and pays
 * the result out. No rate conversion happens here, so samples must already be at the rate the core
 * expects.
 */
#include "tamrix/dsp/nr/stock_rnn_nr.hpp"

#include <algorithm>

namespace tamrix::dsp {

namespace {
constexpr float kScale = 32767.0f;
constexpr std::size_t kQueueCapacity = 15360;
}  // namespace

// Fills the whole block even if the queue is short, with zeros at its end, and clears the
// imaginary parts. The stream therefore starts with silence until a first frame is complete.
void rnn_pay_out(std::vector<float>& queue, std::span<Complex> samples) {
  const std::size_t n = std::min(samples.size(), queue.size());
  for (std::size_t i = 0; i < n; ++i) samples[i] = {static_cast<double>(queue[i] / kScale), 0.0};
  for (std::size_t i = n; i < samples.size(); ++i) samples[i] = {0.0, 0.0};
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
}

StockRnnNr::StockRnnNr(RnnTables tables) : tables_(tables), frame_out_(kFrame), core_(RnnVariant::stock()) {
  input_queue_.reserve(kQueueCapacity);
  output_queue_.reserve(kQueueCapacity);
  reload();
}

// Must run after use_ham_weights_ changes for the other table to take effect. It empties the
// queues and the core's memories, so no audio or gains from the old weights mix with the new. On
// failure process leaves samples unchanged.
void StockRnnNr::reload() {
  auto parsed = RnnNetwork::parse(use_ham_weights_ ? tables_.ham : tables_.stock);
  if (parsed) {
    network_ = std::move(parsed).value();
    load_error_.clear();
  } else {
    network_.reset();
    load_error_ = std::move(parsed).error();
  }
  input_queue_.clear();
  output_queue_.clear();
  core_.clear();
}

void StockRnnNr::process(std::span<Complex> samples) {
  if (!network_) return;
  for (const auto& s : samples) input_queue_.push_back(kScale * static_cast<float>(s.real()));
  std::size_t used = 0;
  while (input_queue_.size() - used >= kFrame) {
    core_.process_frame(*network_, std::span<const float>(input_queue_).subspan(used, kFrame), frame_out_);
    output_queue_.insert(output_queue_.end(), frame_out_.begin(), frame_out_.end());
    used += kFrame;
  }
  input_queue_.erase(input_queue_.begin(), input_queue_.begin() + static_cast<std::ptrdiff_t>(used));
  rnn_pay_out(output_queue_, samples);
}

}  // namespace tamrix::dsp
