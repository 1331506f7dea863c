#pragma once
// Protocol-1 wire format: start/stop datagrams, 1032-byte EP2 (host to radio) and EP6 (radio
// to host) frames, sample encodings and the EP2 command-and-control rotation. Big-endian.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tamrix/protocol/device.hpp"

namespace tamrix::protocol {

inline constexpr std::size_t kFrameSize = 1032;
inline constexpr std::size_t kSubframeSize = 512;
inline constexpr std::size_t kSubframeOffsets[2] = {8, 520};
inline constexpr std::size_t kSubframeSamplesBytes = 504;
inline constexpr std::size_t kStartStopSize = 64;
inline constexpr std::size_t kEp2Slots = 63;
inline constexpr std::size_t kRotationLength = 13;
inline constexpr std::size_t kMaxReceiverFrequencies = 12;

// Datagram kinds (byte 2).
inline constexpr std::uint8_t kKindData = 0x01;
inline constexpr std::uint8_t kKindDiscovery = 0x02;
inline constexpr std::uint8_t kKindDiscoveryStreaming = 0x03;
inline constexpr std::uint8_t kKindStartStop = 0x04;

using Frame = std::array<std::uint8_t, kFrameSize>;
using StartStopDatagram = std::array<std::uint8_t, kStartStopSize>;
using Iq = std::complex<double>;

// EF FE 04 01 (start) or EF FE 04 00 (stop), zeros to 64 bytes.
StartStopDatagram build_start_datagram();
StartStopDatagram build_stop_datagram();

// EP2 sample: clamped to [-1, 1], times 32767, truncated toward zero; NaN gives 0.
std::int16_t encode_ep2_sample(double v) noexcept;
// EP6 sample: the 24-bit big-endian value as a fraction of 2^23.
double decode_ep6_sample(const std::uint8_t* p) noexcept;
// Slots per EP6 subframe for n receivers (n = 0 counts as 1): floor(504 / (6n + 2)).
std::size_t ep6_slots(unsigned receivers) noexcept;

// 48000 -> 0, 96000 -> 1, 192000 -> 2, 384000 -> 3, anything else 0.
std::uint8_t sample_rate_code(std::uint32_t rate) noexcept;
std::uint8_t hermes_lite_band_bits(std::uint32_t hz) noexcept;
std::uint8_t high_pass_bits(std::uint32_t hz) noexcept;
std::uint8_t low_pass_bits(std::uint32_t hz) noexcept;

// The radio parameters from which every EP2 word is made.
struct RadioParams {
  std::uint32_t sample_rate = 48000;
  std::uint8_t nddc = 1;
  std::uint32_t tx_frequency = 7074000;
  std::array<std::uint32_t, kMaxReceiverFrequencies> rx_frequency{7074000, 7074000, 7074000, 7074000, 7074000, 7074000,
                                                                   7074000, 7074000, 7074000, 7074000, 7074000, 7074000};
  std::uint8_t drive = 128;
  std::uint8_t attenuation = 0;
  std::uint8_t lna_gain = 30;
  bool mox = false;
  bool cw_mode = false;
  HpsdrBoard board;
};

// C0 (address | MOX) and C1-C4.
struct ControlWord {
  std::uint8_t c[5] = {};
  friend bool operator==(const ControlWord&, const ControlWord&) = default;
};

// The word at rotation index 0..12.
ControlWord rotation_word(const RadioParams& p, std::size_t index) noexcept;
// C4 of address 0x00: receiver count and the duplex bit.
std::uint8_t receiver_count_bits(std::uint8_t nddc) noexcept;

// Bytes 0-7 of an EP2 frame: EF FE 01 02 and the sequence number.
void write_ep2_header(std::span<std::uint8_t, kFrameSize> frame, std::uint32_t seq) noexcept;
// Sync and C0-C4 at the start of a 512-byte subframe.
void write_subframe_control(std::uint8_t* subframe, const ControlWord& w) noexcept;
// One 8-byte EP2 slot: left, right, I, negated Q.
void encode_ep2_slot(std::uint8_t* slot, Iq sample, bool cw_mode) noexcept;
// A whole command frame carrying one chosen word; samples zero, the rotation untouched.
void build_command_frame(std::span<std::uint8_t, kFrameSize> frame, std::uint32_t seq, const RadioParams& p,
                         std::uint8_t address, std::uint8_t c1, std::uint8_t c2, std::uint8_t c3,
                         std::uint8_t c4) noexcept;

inline std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t read_be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void write_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void write_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline bool has_sync(const std::uint8_t* subframe) noexcept {
  return subframe[0] == 0x7F && subframe[1] == 0x7F && subframe[2] == 0x7F;
}

}  // namespace tamrix::protocol
