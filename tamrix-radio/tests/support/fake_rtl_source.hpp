#pragma once
// A dongle for the tests: a tone, DC and noise quantised to 8-bit I/Q like the real stream,
// scripted zero reads and errors, reads that wait for the test (latency), and a record of the
// retune and gain calls.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tamrix/radio/rtlsdr.hpp"

namespace tamrix::radio::testing {

struct FakeSignal {
  double tone_hz = 1000.0;  // offset from the tuned frequency
  double tone_amplitude = 0.25;
  std::complex<double> dc{0.0, 0.0};
  double noise_rms = 0.0;
  std::size_t block_samples = 8192;
  unsigned seed = 7;
};

// One scripted read; reads beyond the script deliver data.
enum class FakeRead : std::uint8_t { Data, Zero, Error };

// What the test and the capture thread share.
struct FakeRtlState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<FakeRead> script;
  std::vector<CaptureControl> calls;   // retune and gain requests in the order made
  std::vector<std::size_t> call_reads;  // the read count when each call came
  std::optional<std::string> retune_error;
  std::optional<std::string> gain_error;
  // Without credit a read waits briefly and returns 0, as a read time-out does.
  bool paced = false;
  std::size_t credits = 0;
  bool gate_closed = false;  // a read waits here until the test opens it
  bool in_read = false;
  std::size_t reads = 0;       // reads started
  std::size_t data_reads = 0;  // reads that delivered samples
  bool released = false;       // the source was dropped

  void grant(std::size_t n) {
    std::lock_guard lock(m);
    credits += n;
    cv.notify_all();
  }
  void open_gate() {
    std::lock_guard lock(m);
    gate_closed = false;
    cv.notify_all();
  }
  // Waits (for another thread) until pred holds; false after a generous limit.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

inline std::complex<double> quantise(std::complex<double> v) {
  const auto byte = [](double x) {
    const double b = std::round(127.5 + 127.5 * x);
    return (std::clamp(b, 0.0, 255.0) - 127.5) / 127.5;
  };
  return {byte(v.real()), byte(v.imag())};
}

class FakeRtlSource final : public RtlSource {
 public:
  FakeRtlSource(std::uint32_t rate, FakeSignal signal, std::shared_ptr<FakeRtlState> state)
      : rate_(rate), signal_(signal), state_(std::move(state)), rng_(signal.seed) {}
  ~FakeRtlSource() override {
    std::lock_guard lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }

  std::uint32_t sample_rate() const override { return rate_; }

  Result<void, RtlError> retune(std::uint32_t hz) override {
    return record(CaptureControl{CaptureControl::Retune{hz}}, &FakeRtlState::retune_error);
  }
  Result<void, RtlError> set_gain(std::optional<std::int32_t> tenth_db) override {
    return record(CaptureControl{CaptureControl::SetGain{tenth_db}}, &FakeRtlState::gain_error);
  }

  Result<std::size_t, RtlError> read_block(IqBuffer& out) override {
    FakeRead step = FakeRead::Data;
    {
      std::unique_lock lock(state_->m);
      ++state_->reads;
      state_->in_read = true;
      state_->cv.notify_all();
      state_->cv.wait(lock, [&] { return !state_->gate_closed; });
      if (!state_->script.empty()) {
        step = state_->script.front();
        state_->script.pop_front();
      } else if (state_->paced) {
        if (state_->credits == 0) state_->cv.wait_for(lock, std::chrono::milliseconds(2));
        if (state_->credits == 0) step = FakeRead::Zero;
        else --state_->credits;
      }
      state_->in_read = false;
      if (step == FakeRead::Data) ++state_->data_reads;
      state_->cv.notify_all();
    }
    switch (step) {
      case FakeRead::Zero: return std::size_t{0};  // `out` left as it was: stale
      case FakeRead::Error: return Err{RtlError::failed("read: device gone")};
      case FakeRead::Data: break;
    }
    out.clear();
    std::normal_distribution<double> noise(0.0, signal_.noise_rms);
    const double w = 2.0 * 3.141592653589793 * signal_.tone_hz / rate_;
    for (std::size_t k = 0; k < signal_.block_samples; ++k, ++n_) {
      std::complex<double> v = signal_.tone_amplitude * std::polar(1.0, w * static_cast<double>(n_)) + signal_.dc;
      if (signal_.noise_rms > 0.0) v += std::complex<double>(noise(rng_), noise(rng_));
      out.push_back(quantise(v));
    }
    return out.size();
  }

 private:
  Result<void, RtlError> record(CaptureControl c, std::optional<std::string> FakeRtlState::*error) {
    std::lock_guard lock(state_->m);
    state_->calls.push_back(c);
    state_->call_reads.push_back(state_->reads);
    state_->cv.notify_all();
    if ((*state_).*error) return Err{RtlError::failed(*((*state_).*error))};
    return {};
  }

  std::uint32_t rate_;
  FakeSignal signal_;
  std::shared_ptr<FakeRtlState> state_;
  std::mt19937 rng_;
  std::uint64_t n_ = 0;
};

inline std::unique_ptr<FakeRtlSource> fake_source(std::uint32_t rate, std::shared_ptr<FakeRtlState> state,
                                                  FakeSignal signal = {}) {
  return std::make_unique<FakeRtlSource>(rate, signal, std::move(state));
}

}  // namespace tamrix::radio::testing
