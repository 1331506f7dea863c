// The Q15 back ends are bit-exact by design: their output on a fixed input is pinned here, so a
// rewrite (a new kernel, a shared template) that changes a single sample shows up.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "tamrix/dsp_lite/rx_q15.hpp"
#include "tamrix/dsp_lite/tx_q15.hpp"

namespace tamrix::dsp_lite {
namespace {

// Folds the raw bytes of each float into a running hash, exclusive-or first and multiply second.
// Bit patterns count, so 0.0 and −0.0 differ, and so does the byte order of the machine. The
// caller passes the previous hash in, which makes the order of the calls part of the result.
std::uint64_t fnv(std::uint64_t h, std::span<const float> v) {
  for (float x : v) {
    const auto* b = reinterpret_cast<const unsigned char*>(&x);
    for (std::size_t i = 0; i < sizeof x; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  return h;
}

// Two tones and a little pseudo-random noise, from a complex phasor and an LCG only (no libm),
// so the input itself is the same everywhere.
struct Input {
  std::vector<float> i, q;
  explicit Input(std::size_t n) : i(n), q(n) {
    double re = 0.4, im = 0.0, re2 = 0.1, im2 = 0.0;
    const double c1 = 0.99144486137381041, s1 = 0.13052619222005157;    // 1000 Hz at 48 kHz
    const double c2 = 0.96592582628906831, s2 = -0.25881904510252074;   // −2000 Hz
    std::uint32_t lcg = 12345;
    for (std::size_t k = 0; k < n; ++k) {
      lcg = lcg * 1664525u + 1013904223u;
      // The shift keeps the upper 24 bits, and dividing by 2^24 gives a value in [0, 1), so the
      // noise lies within ±0.01. The generator relies on unsigned arithmetic wrapping at 32 bits.
      const double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 0.02;
      i[k] = static_cast<float>(re + re2 + noise);
      q[k] = static_cast<float>(im + im2 - noise);
      // Both new parts are worked out before either is stored; updating re first would feed the
      // new value into m and bend the rotation.
      const double r = re * c1 - im * s1, m = re * s1 + im * c1;
      re = r, im = m;
      const double r2 = re2 * c2 - im2 * s2, m2 = re2 * s2 + im2 * c2;
      re2 = r2, im2 = m2;
      // In 24000 samples this hits indices 4500, 13500 and 22500. It replaces the stored sample
      // only, so the phasors go on undisturbed.
      if (k % 9000 == 4500) i[k] = 0.99f;  // an occasional spike for the blanker
    }
  }
};

constexpr Mode kModes[] = {Mode::LSB, Mode::USB, Mode::DSB, Mode::CWL, Mode::CWU, Mode::FM,   Mode::AM,
                           Mode::SAM, Mode::DIGL, Mode::DIGU, Mode::DRM, Mode::SPEC, Mode::TUNE, Mode::WFM};

// Builds a new receiver for each call, so no state leaks between modes. The extras are set before
// the mode, and that order belongs to the pinned result.
std::uint64_t receive(Mode mode, bool extras) {
  LiteRxQ15 rx(127);
  if (extras) {
    rx.set_noise_blanker(true, 0.3f);
    rx.set_shift_hz(-750.0);
    rx.set_squelch(true, 0.4f);
    rx.set_anf_enabled(true);
    rx.set_eq_gains(3.0f, -2.0f, 4.0f);
    rx.set_eq_enabled(true);
    rx.set_volume_pan(0.8f, -0.25f);
  }
  rx.set_mode(mode);
  Input in(24000);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t at = 0, b = 0; at < in.i.size(); ++b) {
    // Lengths repeat as 1024, 333, 333, and the last block takes the 340 samples left over. The
    // odd lengths make a block end in the middle of a pair of inputs, so state held over a
    // boundary is pinned too.
    const std::size_t n = std::min<std::size_t>(b % 3 == 0 ? 1024 : 333, in.i.size() - at);
    std::span<float> i(in.i.data() + at, n), q(in.q.data() + at, n);
    // process writes left and right over the input spans, so the hash on the next line reads the
    // audio and not the signal.
    rx.process(i, q);
    h = fnv(fnv(h, i), q);
    at += n;
  }
  return h;
}

std::uint64_t transmit(Mode mode, bool extras) {
  LiteTxQ15 tx(127);
  if (extras) {
    tx.set_vox(true, 0.05f);
    tx.set_eq_gains(4.0f, -3.0f, 5.0f);
    tx.set_eq_enabled(true);
    tx.set_leveler(true, -15.0f, 10.0f);
    tx.set_compressor_enabled(true);
    tx.set_compressor(-12.0f, 3.0f);
    tx.set_cessb_enabled(true);
    tx.set_out_gain(0.8f);
  }
  tx.set_mode(mode);
  // The key goes down after the mode is set and stays down for the whole run, in every mode, so
  // the keyed modes have a carrier to pin.
  tx.set_cw_key(true);
  Input in(24000);
  // The buffers hold the longest block, 1024; shorter blocks use and hash only their first n
  // samples.
  std::vector<float> oi(1024), oq(1024);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t at = 0, b = 0; at < in.i.size(); ++b) {
    const std::size_t n = std::min<std::size_t>(b % 3 == 0 ? 1024 : 333, in.i.size() - at);
    tx.process(std::span<const float>(in.i.data() + at, n), std::span<float>(oi.data(), n), std::span<float>(oq.data(), n));
    h = fnv(fnv(h, std::span<const float>(oi.data(), n)), std::span<const float>(oq.data(), n));
    // The meters are hashed after every block, so their course over time is pinned and not just
    // the last reading.
    const float meters[] = {float(tx.mic_avg()), float(tx.mic_peak()), float(tx.out_avg()), float(tx.out_peak()),
                            float(tx.vox_active())};
    h = fnv(h, meters);
    at += n;
  }
  return h;
}

struct Pinned {
  Mode mode;
  std::uint64_t rx, rx_extras, tx, tx_extras;
};

TEST(Q15Reference, EveryModeGivesThePinnedSamples) {
  // Receive and transmit, plain and with every optional stage on.
  const Pinned pinned[] = {
    {Mode::LSB, 0x43199abf3ee9d82full, 0x386d1b356a8cb491ull, 0xb86366a8e2030e5dull, 0xed55cfe4b3f3d0a9ull},
    {Mode::USB, 0xf584aa4028ca6af7ull, 0x636e6fbf457229d2ull, 0x916a01ff305c2eddull, 0xd5e817adb13f7471ull},
    {Mode::DSB, 0xb30776d36a7a051full, 0x0aeb1c21c0df2aa9ull, 0xc5bd48c32fe099c4ull, 0x3a8c641b186a18b0ull},
    {Mode::CWL, 0xe938e79121dfb467ull, 0x0876ef1823696f63ull, 0xce9ba8135f982cd6ull, 0xa86689fb9673c983ull},
    {Mode::CWU, 0xcd6d1a5e3c6950d7ull, 0x776b3d03da24e100ull, 0xce9ba8135f982cd6ull, 0xa86689fb9673c983ull},
    {Mode::FM, 0x089163ba2d5f5937ull, 0xc94c340effa93d3cull, 0xb036ab86ed5e8111ull, 0x352416ef9c50d092ull},
    {Mode::AM, 0x09b80e270ed6e7b7ull, 0x1a947840f3ae220dull, 0xaf892ba8b6ebbd9dull, 0xaf734ef97e6c9800ull},
    {Mode::SAM, 0x09b80e270ed6e7b7ull, 0x1a947840f3ae220dull, 0xaf892ba8b6ebbd9dull, 0xaf734ef97e6c9800ull},
    {Mode::DIGL, 0x43199abf3ee9d82full, 0x386d1b356a8cb491ull, 0xb86366a8e2030e5dull, 0xed55cfe4b3f3d0a9ull},
    {Mode::DIGU, 0xf584aa4028ca6af7ull, 0x636e6fbf457229d2ull, 0x916a01ff305c2eddull, 0xd5e817adb13f7471ull},
    {Mode::DRM, 0x09b80e270ed6e7b7ull, 0x1a947840f3ae220dull, 0xaf892ba8b6ebbd9dull, 0xaf734ef97e6c9800ull},
    {Mode::SPEC, 0x2b1ce0780dceccdbull, 0x3defa7d826e1b81dull, 0x36fbc9f7dab3bcb7ull, 0xe47f8ac167e74a6bull},
    {Mode::TUNE, 0xf36cbe2231ce2b83ull, 0xf36cbe2231ce2b83ull, 0x8e901b97dc2270edull, 0x6e29de22d164e478ull},
    {Mode::WFM, 0x734f85789b3260d3ull, 0x4aa5597f4fa42ae8ull, 0xd883148a79bb7d54ull, 0x19cc83edf84695b5ull},
  };
  // The checks do not stop at the first mismatch, so one run lists every mode and direction that
  // moved.
  for (const Pinned& p : pinned) {
    EXPECT_EQ(receive(p.mode, false), p.rx) << static_cast<int>(p.mode);
    EXPECT_EQ(receive(p.mode, true), p.rx_extras) << static_cast<int>(p.mode);
    EXPECT_EQ(transmit(p.mode, false), p.tx) << static_cast<int>(p.mode);
    EXPECT_EQ(transmit(p.mode, true), p.tx_extras) << static_cast<int>(p.mode);
  }
}

}  // namespace
}  // namespace tamrix::dsp_lite
