/*
 * Shifts frequencies by a fixed offset plus a ppm calibration, merges the capabilities of a
 * transmitter and a receiver into one set, and runs the coroutines that carry audio, spectrum
 * frames and events from one channel to another. Both frequency functions share the same shift and
 * the same clamp, one adding and the other subtracting. The spectrum relay uses the subtracting
 * one on each frame it forwards. The audio and spectrum relays read a shared transmit flag anew
 * for every item, so a change takes effect with the next one received.
 */
#include "composite/relays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tamrix/base/numeric.hpp"

namespace tamrix::radio {

namespace {

// round(f * ppm / 1e6) + offset as the shift it stands for, wide enough that nothing wraps.
__int128 shift_of(std::uint64_t f, std::int64_t offset_hz, double cal_ppm) noexcept {
  // Example: 14,200,000 Hz at 1.5 ppm gives 21.3, rounded to 21; with an offset of 100 Hz the
  // shift is 121 Hz.
  const double product = static_cast<double>(f) * cal_ppm / 1'000'000.0;
  // Converting a double beyond the 64-bit range is undefined in C++, hence the saturating cast.
  const auto cal = saturating_cast<std::int64_t>(std::round(product));  // half away from zero
  return static_cast<__int128>(cal) + offset_hz;
}

// The signed 64-bit result, never below 0 Hz.
std::uint64_t to_frequency(__int128 v) noexcept {
  // Capped at the signed maximum although the return type is unsigned, so the result also fits an
  // int64_t. At the other end, a base of 100 Hz with an offset of -200 Hz gives 0.
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (v <= 0) return 0;
  return static_cast<std::uint64_t>(v > kMax ? kMax : v);
}

}  // namespace

std::uint64_t offset_frequency(std::uint64_t base, std::int64_t offset_hz, double cal_ppm) noexcept {
  return to_frequency(static_cast<__int128>(base) + shift_of(base, offset_hz, cal_ppm));
}

// The shift is computed from f itself, not from the base that led to it. 10,000,000 Hz at 100 ppm
// becomes 10,001,000; the way back computes 1000.1, rounds to 1000 and lands on 10,000,000. With a
// larger ppm value the two rounded shifts can differ.
std::uint64_t corrected_frequency(std::uint64_t f, std::int64_t offset_hz, double cal_ppm) noexcept {
  return to_frequency(static_cast<__int128>(f) - shift_of(f, offset_hz, cal_ppm));
}

Capabilities merge_capabilities(const std::optional<Capabilities>& tx, const std::optional<Capabilities>& rx) {
  Capabilities m;
  // A mode must be supported by both members: 0x00FF and 0x0FF0 leave 0x00F0. A missing member
  // counts as all ones and so restricts nothing.
  m.mode_mask = static_cast<std::uint16_t>((tx ? tx->mode_mask : 0xFFFF) & (rx ? rx->mode_mask : 0xFFFF));
  m.lna_gain_min_db = rx ? rx->lna_gain_min_db : 0;
  m.lna_gain_max_db = rx ? rx->lna_gain_max_db : 0;
  m.selects_vfo_b = tx ? tx->selects_vfo_b : true;  // the transmitter holds the VFOs
  // Transmit-side flags come from the transmitter, receive-side ones from the receiver.
  CapabilityFlags& f = m.flags;
  // Split and VFO B are reported whatever the members offer. For the flags below, a missing member
  // gives a fixed default that differs from flag to flag.
  f.has_split = f.has_vfo_b = true;
  f.has_tx_audio_gain = tx ? tx->flags.has_tx_audio_gain : false;
  f.has_rf_gain = rx ? rx->flags.has_rf_gain : false;
  f.has_attenuator = rx ? rx->flags.has_attenuator : true;
  f.has_coupler = tx ? tx->flags.has_coupler : true;
  f.has_reflected = tx ? tx->flags.has_reflected : true;
  f.has_squelch = rx ? rx->flags.has_squelch : true;
  f.squelch_in_data_modes = rx ? rx->flags.squelch_in_data_modes : false;
  return m;
}

namespace composite {

runtime::Task<void> relay_rx_audio(runtime::Receiver<SampleBlock> in, runtime::Sender<SampleBlock> out,
                                   SharedFlag tx_active, bool rx_mute_on_tx) {
  for (;;) {
    auto block = co_await in.recv();
    if (!block) co_return;
    if (rx_mute_on_tx && tx_active->load(std::memory_order_acquire)) {
      // The silent block is still sent, so the consumer gets as many samples as without muting.
      std::fill(block->begin(), block->end(), 0.0f);
    }
    auto sent = co_await out.send(std::move(*block));
    if (!sent) co_return;
  }
}

// Reading on keeps the channel from filling up and holding back whoever feeds it.
runtime::Task<void> drain_rx_audio(runtime::Receiver<SampleBlock> in) {
  for (;;) {
    auto block = co_await in.recv();
    if (!block) co_return;
  }
}

runtime::Task<void> relay_spectrum(runtime::Receiver<SpectrumFrame> in, runtime::Sender<SpectrumFrame> out,
                                   SharedFlag tx_active, bool spectrum_freeze_on_tx, std::int64_t offset_hz,
                                   double cal_ppm) {
  for (;;) {
    auto frame = co_await in.recv();
    if (!frame) co_return;
    // Frames are still taken from the input while frozen, so no backlog of old ones appears when
    // the freeze ends.
    if (spectrum_freeze_on_tx && tx_active->load(std::memory_order_acquire)) continue;
    frame->center_hz = corrected_frequency(frame->center_hz, offset_hz, cal_ppm);
    auto sent = co_await out.send(std::move(*frame));
    if (!sent) co_return;
  }
}

// Passes frames on unchanged, with neither freeze nor frequency correction.
runtime::Task<void> relay_frames(runtime::Receiver<SpectrumFrame> in, runtime::Sender<SpectrumFrame> out) {
  for (;;) {
    auto frame = co_await in.recv();
    if (!frame) co_return;
    auto sent = co_await out.send(std::move(*frame));
    if (!sent) co_return;
  }
}

runtime::Task<void> relay_child_events(std::size_t index, runtime::Receiver<RadioEvent> in,
                                       runtime::Sender<MergedEvent> out) {
  for (;;) {
    auto event = co_await in.recv();
    if (!event) co_return;
    // The index lets events from several children share one queue and still be told apart.
    MergedEvent item(index, std::move(*event));
    auto sent = co_await out.send(std::move(item));
    if (!sent) co_return;
  }
}

}  // namespace composite
}  // namespace tamrix::radio
