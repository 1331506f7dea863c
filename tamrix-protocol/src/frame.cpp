/*
 * Turns radio settings and transmit samples into the bytes of protocol 1 datagrams, and decodes
 * received samples. rotation_word maps an index and the current parameters to one five-byte
 * control word, taking filter bits from the threshold tables. The header, subframe and slot
 * writers each fill their own part of a caller's buffer, and build_command_frame combines them for
 * one chosen word. No state is kept here, so the sequence number and the rotation index come from
 * the caller.
 */
#include "tamrix/protocol/frame.hpp"

#include <cmath>
#include <cstring>

namespace tamrix::protocol {

namespace {

// Rows must stand in rising order of limit, because both lookups stop at the first match.
struct Threshold {
  std::uint32_t limit;
  std::uint8_t bits;
};

// Inclusive upper limits: the first row whose limit is at or above f applies.
constexpr Threshold kBandBits[] = {
    {2'000'000, 0x02}, {4'000'000, 0x84}, {8'000'000, 0x88}, {15'000'000, 0x90}, {22'000'000, 0xA0}, {30'000'000, 0xC0},
};
constexpr std::uint8_t kBandBitsAbove = 0x80;

constexpr Threshold kLowPassBits[] = {
    {2'500'000, 0x08}, {5'000'000, 0x04}, {8'000'000, 0x02}, {16'500'000, 0x01}, {24'000'000, 0x40}, {35'600'000, 0x20},
};
constexpr std::uint8_t kLowPassAbove = 0x10;

// Strict upper limits: the first row whose limit is above f applies.
constexpr Threshold kHighPassBits[] = {
    {1'500'000, 0x20}, {6'500'000, 0x10}, {9'500'000, 0x08}, {13'000'000, 0x04}, {20'000'000, 0x01}, {50'000'000, 0x02},
};
constexpr std::uint8_t kHighPassAbove = 0x42;

// A frequency equal to a limit belongs to that row: in kBandBits 4'000'000 gives 0x84 and
// 4'000'001 gives 0x88.
template <std::size_t N>
std::uint8_t inclusive_lookup(const Threshold (&table)[N], std::uint8_t above, std::uint32_t f) {
  for (const auto& t : table)
    if (f <= t.limit) return t.bits;
  return above;
}

// A frequency equal to a limit belongs to the next row: in kHighPassBits 6'499'999 gives 0x10 and
// 6'500'000 gives 0x08.
template <std::size_t N>
std::uint8_t strict_lookup(const Threshold (&table)[N], std::uint8_t above, std::uint32_t f) {
  for (const auto& t : table)
    if (f < t.limit) return t.bits;
  return above;
}

// The low bit of the first byte carries MOX, so addresses must be even: 0x12 goes out as 0x13
// while transmitting.
ControlWord word(std::uint8_t address, bool mox, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3, std::uint8_t c4) {
  return ControlWord{{static_cast<std::uint8_t>(address | (mox ? 1 : 0)), c1, c2, c3, c4}};
}

// The frequency goes out highest byte first: 7'100'000 is 0x006C5660, sent as 00 6C 56 60.
ControlWord frequency_word(std::uint8_t address, bool mox, std::uint32_t f) {
  return word(address, mox, static_cast<std::uint8_t>(f >> 24), static_cast<std::uint8_t>(f >> 16),
              static_cast<std::uint8_t>(f >> 8), static_cast<std::uint8_t>(f));
}

// The datagram starts zeroed, so the bytes after the fourth go out as zero.
StartStopDatagram start_stop(std::uint8_t what) {
  StartStopDatagram d{};
  d[0] = 0xEF;
  d[1] = 0xFE;
  d[2] = kKindStartStop;
  d[3] = what;
  return d;
}

}  // namespace

StartStopDatagram build_start_datagram() { return start_stop(0x01); }
StartStopDatagram build_stop_datagram() { return start_stop(0x00); }

// Full scale is 32767 both ways, so -32768 is never produced. The fraction is cut towards zero:
// 0.5 gives 16383.5 and is sent as 16383.
std::int16_t encode_ep2_sample(double v) noexcept {
  // NaN must be caught first: it fails both comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(v)) return 0;
  if (v > 1.0) v = 1.0;
  if (v < -1.0) v = -1.0;
  return static_cast<std::int16_t>(std::trunc(v * 32767.0));
}

// Reads three bytes, highest first. Placing them at the top of the word puts their sign bit at bit
// 31, so no separate sign extension is needed: 40 00 00 gives 0.5 and 80 00 00 gives -1.0.
double decode_ep6_sample(const std::uint8_t* p) noexcept {
  const std::uint32_t top = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8);
  return static_cast<double>(static_cast<std::int32_t>(top)) * 0x1p-31;
}

// A slot holds six bytes per receiver plus two shared ones, so two receivers make 14-byte slots.
// The division drops a partial slot at the end.
std::size_t ep6_slots(unsigned receivers) noexcept {
  const unsigned n = receivers == 0 ? 1 : receivers;
  return kSubframeSamplesBytes / (6 * std::size_t{n} + 2);
}

std::uint8_t sample_rate_code(std::uint32_t rate) noexcept {
  switch (rate) {
    case 96000: return 1;
    case 192000: return 2;
    case 384000: return 3;
    default: return 0;
  }
}

std::uint8_t hermes_lite_band_bits(std::uint32_t hz) noexcept { return inclusive_lookup(kBandBits, kBandBitsAbove, hz); }
std::uint8_t high_pass_bits(std::uint32_t hz) noexcept { return strict_lookup(kHighPassBits, kHighPassAbove, hz); }
std::uint8_t low_pass_bits(std::uint32_t hz) noexcept { return inclusive_lookup(kLowPassBits, kLowPassAbove, hz); }

// Three bits hold the count less one, so the range is 1 to 8, with 0 taken as 1. Four receivers
// give 3 << 3 with 0x04 set, which is 0x1C.
std::uint8_t receiver_count_bits(std::uint8_t nddc) noexcept {
  const unsigned n = nddc == 0 ? 1 : nddc;
  return static_cast<std::uint8_t>((((n - 1) & 7) << 3) | 0x04);
}

// Indexes 0 to 11 each have their own word, and a higher one gives the 0x1C word. MOX rides in
// every word, so a key change goes out with whichever comes next.
ControlWord rotation_word(const RadioParams& p, std::size_t index) noexcept {
  const bool hl2 = p.board.is_hermes_lite();
  const unsigned n = p.nddc == 0 ? 1 : p.nddc;
  switch (index) {
    case 0: {
      // The band bits follow the transmit frequency while keyed and the first receiver otherwise.
      const std::uint32_t band_f = p.mox ? p.tx_frequency : p.rx_frequency[0];
      return word(0x00, p.mox, sample_rate_code(p.sample_rate), hl2 ? hermes_lite_band_bits(band_f) : 0, 0,
                  receiver_count_bits(p.nddc));
    }
    case 1: return frequency_word(0x02, p.mox, p.tx_frequency);
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: {
      // Index 5 is receiver 3 at address 0x0A. Receivers beyond the configured count are sent
      // frequency 0.
      const std::size_t k = index - 2;
      return frequency_word(static_cast<std::uint8_t>(0x04 + 2 * k), p.mox, k < n ? p.rx_frequency[k] : 0);
    }
    case 9:
      // A Hermes Lite gets no filter bytes here; its band bits travel in word 0.
      if (hl2) return word(0x12, p.mox, p.drive, 0x08, 0, 0);
      return word(0x12, p.mox, p.drive, 0, high_pass_bits(p.rx_frequency[0]), low_pass_bits(p.tx_frequency));
    // On a Hermes Lite the gain fills the low six bits beside 0x40, so a gain of 20 gives 0x54.
    case 10:
      // Only the attenuator's enable bit is sent; its value never reaches C4's low bits.
      if (hl2) return word(0x14, p.mox, 0, 0, 0, static_cast<std::uint8_t>(0x40 | (p.lna_gain & 0x3F)));
      return word(0x14, p.mox, 0, 0, 0, p.attenuation >= 20 ? 0x20 : 0x00);
    case 11: return word(0x16, p.mox, 0, 0, 0, 0);
    default: return word(0x1C, p.mox, 0, 0, 0, 0);
  }
}

void write_ep2_header(std::span<std::uint8_t, kFrameSize> frame, std::uint32_t seq) noexcept {
  frame[0] = 0xEF;
  frame[1] = 0xFE;
  frame[2] = kKindData;
  frame[3] = 0x02;
  write_be32(frame.data() + 4, seq);
}

// Fills the first eight bytes of the subframe, three sync and five control, and leaves the samples
// after them alone.
void write_subframe_control(std::uint8_t* subframe, const ControlWord& w) noexcept {
  subframe[0] = subframe[1] = subframe[2] = 0x7F;
  std::memcpy(subframe + 3, w.c, 5);
}

void encode_ep2_slot(std::uint8_t* slot, Iq sample, bool cw_mode) noexcept {
  const std::int16_t i = encode_ep2_sample(sample.real());
  const std::int16_t q = encode_ep2_sample(-sample.imag());
  const std::uint16_t audio = cw_mode ? 0 : static_cast<std::uint16_t>(i);
  write_be16(slot, audio);
  write_be16(slot + 2, audio);
  write_be16(slot + 4, static_cast<std::uint16_t>(i));
  write_be16(slot + 6, static_cast<std::uint16_t>(q));
}

void build_command_frame(std::span<std::uint8_t, kFrameSize> frame, std::uint32_t seq, const RadioParams& p,
                         std::uint8_t address, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3,
                         std::uint8_t c4) noexcept {
  // Clearing comes first, because the buffer may hold an earlier frame; the sample slots then go
  // out as zero.
  std::memset(frame.data(), 0, frame.size());
  write_ep2_header(frame, seq);
  write_subframe_control(frame.data() + kSubframeOffsets[0], word(address, p.mox, c1, c2, c3, c4));
  // The second subframe restates the rate and receiver count beside the requested word.
  write_subframe_control(frame.data() + kSubframeOffsets[1],
                         word(0x00, p.mox, sample_rate_code(p.sample_rate), 0, 0, receiver_count_bits(p.nddc)));
}

}  // namespace tamrix::protocol
