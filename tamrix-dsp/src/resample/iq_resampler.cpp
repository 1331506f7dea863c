#include "tamrix/dsp/resample/iq_resampler.hpp"

#include <soxr.h>

#include <utility>

#include "tamrix/base/check.hpp"

namespace tamrix::dsp {

namespace {
soxr_t as_soxr(void* p) { return static_cast<soxr_t>(p); }
}  // namespace

IqResampler::IqResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::uint64_t chunk)
    : input_rate_(input_rate), output_rate_(output_rate), chunk_(chunk) {
  TAMRIX_CHECK(input_rate > 0 && output_rate > 0 && chunk > 0, "IqResampler needs non-zero rates and chunk");
  in_i_.resize(chunk);
  in_q_.resize(chunk);
  // Room for one chunk's output plus slack for the truncated division and uneven delivery: 4096
  // inputs from 2400000 to 48000 give 81 + 256 = 337.
  const std::uint64_t most = chunk * output_rate / input_rate + 256;
  out_i_.resize(most);
  out_q_.resize(most);
  build();
}

IqResampler::~IqResampler() { release(); }

// The handle is owned by one object: nulling the source's keeps its destructor from deleting the
// converter a second time.
IqResampler::IqResampler(IqResampler&& o) noexcept
    : soxr_(std::exchange(o.soxr_, nullptr)),
      in_i_(std::move(o.in_i_)),
      in_q_(std::move(o.in_q_)),
      out_i_(std::move(o.out_i_)),
      out_q_(std::move(o.out_q_)),
      input_rate_(o.input_rate_),
      output_rate_(o.output_rate_),
      chunk_(o.chunk_) {}

IqResampler& IqResampler::operator=(IqResampler&& o) noexcept {
  if (this != &o) {
    // Frees the converter held so far, which the next assignment would otherwise leak.
    release();
    soxr_ = std::exchange(o.soxr_, nullptr);
    in_i_ = std::move(o.in_i_);
    in_q_ = std::move(o.in_q_);
    out_i_ = std::move(o.out_i_);
    out_q_ = std::move(o.out_q_);
    input_rate_ = o.input_rate_;
    output_rate_ = o.output_rate_;
    chunk_ = o.chunk_;
  }
  return *this;
}

void IqResampler::release() noexcept {
  if (soxr_) soxr_delete(as_soxr(soxr_));
  soxr_ = nullptr;
}

void IqResampler::build() {
  release();
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the converter runs inside the radio's task and must not start a pool.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_ = soxr_create(input_rate_, output_rate_, 2, &error, &io, &quality, &runtime);
  TAMRIX_CHECK(soxr_ && !error, "IqResampler: the converter cannot be built");
}

// A fresh converter starts with no filter history; the buffers depend only on rates and chunk, so
// they stay.
void IqResampler::reset() { build(); }

void IqResampler::process(std::span<const std::complex<double>> in, std::vector<std::complex<double>>& out) {
  TAMRIX_CHECK(in.size() == chunk_, "IqResampler::process takes exactly one chunk");
  for (std::size_t k = 0; k < in.size(); ++k) {
    in_i_[k] = in[k].real();
    in_q_[k] = in[k].imag();
  }
  std::size_t consumed = 0;
  // One call may take only part of the input when the output arrays fill, so the rest is offered
  // again from `consumed` on.
  while (consumed < in.size()) {
    const double* const inputs[2] = {in_i_.data() + consumed, in_q_.data() + consumed};
    double* outputs[2] = {out_i_.data(), out_q_.data()};
    std::size_t idone = 0, odone = 0;
    const soxr_error_t error = soxr_process(as_soxr(soxr_), inputs, in.size() - consumed, &idone, outputs,
                                            out_i_.size(), &odone);
    TAMRIX_CHECK(!error, "IqResampler: conversion failed");
    for (std::size_t k = 0; k < odone; ++k) out.emplace_back(out_i_[k], out_q_[k]);
    consumed += idone;
    if (idone == 0 && odone == 0) break;  // nothing moves: never spin
  }
}

}  // namespace tamrix::dsp
