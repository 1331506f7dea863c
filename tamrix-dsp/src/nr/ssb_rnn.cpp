/*
 * Runs the SSB noise suppressor on audio blocks of any length and at the stage's own sample rate.
 * process converts the real part to the core's rate when needed, cuts it into frames, converts the
 * result back and pays it out from a queue. Leftovers at each step wait in queues for the next
 * call, so blocks need not match chunk or frame sizes.
 */
#include "tamrix/dsp/nr/ssb_rnn.hpp"

#include <algorithm>

#include "tamrix/base/log.hpp"

namespace tamrix::dsp {

namespace {
// Raises samples to 16-bit range; rnn_pay_out divides by the same value, so the two constants must
// stay equal.
constexpr float kScale = 32767.0f;
constexpr std::size_t kQueueCapacity = 3840;
}  // namespace

// A table that fails to parse leaves network_ empty and the reason in load_error_; process then
// returns with the samples unchanged.
SsbRnnNr::SsbRnnNr(RnnTables tables, std::uint32_t stage_rate)
    : stage_rate_(stage_rate), frame_out_(kFrame), core_(RnnVariant::ssb_12k()) {
  input_queue_.reserve(kQueueCapacity);
  output_queue_.reserve(kQueueCapacity);
  conversion_.reserve(kQueueCapacity);
  frames_out_.reserve(kQueueCapacity);
  auto parsed = RnnNetwork::parse(tables.ssb);
  if (parsed)
    network_ = std::move(parsed).value();
  else
    load_error_ = std::move(parsed).error();
}

// A tenth of a second, but at least 1920 samples: 4800 at 48000 Hz, 1920 at 12000 Hz.
std::size_t SsbRnnNr::output_cap() const noexcept { return std::max<std::size_t>(stage_rate_ / 10, 1920); }

void SsbRnnNr::reset() {
  if (network_) network_->reset_state();
  input_queue_.clear();
  output_queue_.clear();
  conversion_.clear();
  frames_out_.clear();
  core_.clear();
  // Dropping the converters also discards the audio held inside them; process creates new ones at
  // its next call if the rate needs them.
  forward_.reset();
  backward_.reset();
}

void SsbRnnNr::process(std::span<Complex> samples) {
  if (!network_) return;
  const std::uint32_t rate = stage_rate_;
  // Also true when converters are absent although the rate needs them, so creation is tried again
  // on each call after a failure.
  if (rate != converter_rate_ || (!forward_ && rate != kRate)) {
    converter_rate_ = rate;
    forward_.reset();
    backward_.reset();
    conversion_.clear();
    if (rate != kRate) {
      auto f = FftSyncResampler::create(rate, kRate, kChunk);
      auto b = FftSyncResampler::create(kRate, rate, kChunk);
      if (!f || !b) {
        TAMRIX_ERROR("tamrix_dsp::nr", "NR6: no sample-rate converter for {} Hz; audio passes through", rate);
        return;
      }
      forward_ = std::move(f).value();
      backward_ = std::move(b).value();
    }
  }

  if (!forward_) {
    for (const auto& s : samples) input_queue_.push_back(kScale * static_cast<float>(s.real()));
  } else {
    for (const auto& s : samples) conversion_.push_back(kScale * static_cast<float>(s.real()));
    // Counts consumed samples and erases them once after the loop, which avoids shifting the queue
    // for every chunk.
    std::size_t used = 0;
    while (conversion_.size() - used >= kChunk) {
      forward_->process(std::span<const float>(conversion_).subspan(used, kChunk), input_queue_);
      used += kChunk;
    }
    conversion_.erase(conversion_.begin(), conversion_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  frames_out_.clear();
  std::size_t used = 0;
  while (input_queue_.size() - used >= kFrame) {
    core_.process_frame(*network_, std::span<const float>(input_queue_).subspan(used, kFrame), frame_out_);
    frames_out_.insert(frames_out_.end(), frame_out_.begin(), frame_out_.end());
    used += kFrame;
  }
  input_queue_.erase(input_queue_.begin(), input_queue_.begin() + static_cast<std::ptrdiff_t>(used));

  if (!backward_) {
    output_queue_.insert(output_queue_.end(), frames_out_.begin(), frames_out_.end());
  } else {
    for (std::size_t pos = 0; pos + kChunk <= frames_out_.size(); pos += kChunk)
      backward_->process(std::span<const float>(frames_out_).subspan(pos, kChunk), output_queue_);
  }

  // The converters release output in bursts; a queue past one block plus the cap has fallen
  // behind (a clock step, a burst of short blocks): drop the oldest samples.
  const std::size_t cap = output_cap();
  // At 48000 Hz with blocks of 1024, trimming starts above 5824 queued samples and keeps the
  // newest 4800. This bounds the delay at the cost of a jump in the audio.
  if (output_queue_.size() > samples.size() + cap)
    output_queue_.erase(output_queue_.begin(), output_queue_.end() - static_cast<std::ptrdiff_t>(cap));

  rnn_pay_out(output_queue_, samples);
}

}  // namespace tamrix::dsp
