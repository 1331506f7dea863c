#pragma once
// A simulated FLEX-1500 on the fake usbfs kernel. It records every request written to the
// command endpoint, answers on the reply endpoint the way the radio does (firmware query,
// memory reads, a short acknowledgement for everything else) or as a test script says,
// synthesises receive packets on demand and captures the transmit stream.
#include <complex>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fake_usbfs.hpp"
#include "tamrix/flex1500/calibration.hpp"
#include "tamrix/flex1500/flex1500.hpp"

namespace tamrix::flex1500::sim {

inline constexpr std::uint16_t kIsoPacketSize = 192;  // 48 samples, one millisecond
inline constexpr std::uint16_t kInterruptPacketSize = 64;
inline constexpr std::size_t kSamplesPerPacket = kIsoPacketSize / 4;

// Device and configuration descriptors; endpoints named in `omit` are left out.
std::vector<std::uint8_t> flex_descriptors(std::uint16_t product = 0x1502, std::vector<std::uint8_t> omit = {});

struct Request {
  std::vector<std::uint8_t> raw;
  std::uint8_t seq = 0;
  std::uint32_t opcode = 0;
  std::uint32_t a = 0, b = 0;  // 20-byte commands
  std::uint16_t address = 0;   // memory reads
  std::uint8_t length = 0;

  bool memory_read() const { return raw.size() == 8; }
  // "0x04fe 0 0" for commands, "read 0x3050 38" for memory reads.
  std::string text() const;
};

// The replies (whole reply packets) the radio sends for one request.
using Responder = std::function<std::vector<std::vector<std::uint8_t>>(const Request&)>;

class SimFlex1500 {
 public:
  explicit SimFlex1500(usb::fake::FakeDevice& fake);

  usb::fake::FakeDevice& fake() { return fake_; }

  // ---- what the radio was told
  std::vector<Request> requests() const;
  std::vector<std::string> texts() const;  // Request::text of each, in order
  // The 20-byte commands with this opcode, in order.
  std::vector<Request> sent(Opcode opcode) const;
  void clear_requests();

  // ---- how it answers
  void set_firmware(std::uint32_t version);
  void set_status(std::uint8_t status);  // byte 0 of every reply
  void write_memory(std::uint16_t address, std::span<const std::uint8_t> bytes);
  void set_calibration(const Flex1500Calibration& c);
  // Replaces the radio's own answers (nullptr restores them).
  void set_responder(Responder responder);
  // The radio's own answers.
  std::vector<std::vector<std::uint8_t>> answer(const Request& r) const;
  // False: writes to the command endpoint never complete.
  void set_writes_complete(bool complete);
  // Requests for which this says true fail their write with a stall (they are still recorded).
  void fail_writes_if(std::function<bool(const Request&)> predicate);
  // Sends a reply now (it waits for a read when none is pending).
  void push_reply(std::vector<std::uint8_t> reply);

  // ---- streams
  // Completes the oldest receive transfer with these packets.
  bool deliver_rx(const std::vector<usb::fake::IsoPacket>& packets);
  // Transmit transfers holding any non-zero byte, in order, and the count of silent ones.
  std::vector<std::vector<std::uint8_t>> tx_transfers() const;
  std::size_t silent_tx_transfers() const;

 private:
  std::optional<int> on_command(std::span<const std::uint8_t> data);
  std::optional<int> on_reply_read(std::span<std::uint8_t> buffer);
  std::optional<int> on_tx(std::span<const std::uint8_t> data);

  usb::fake::FakeDevice& fake_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::vector<std::uint8_t>> replies_;  // queued, oldest first
  std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(0x10000, 0);
  std::uint32_t firmware_ = 0x00010203;
  std::uint8_t status_ = 0xFF;
  bool writes_complete_ = true;
  std::function<bool(const Request&)> fail_write_;
  Responder responder_;
  std::vector<std::vector<std::uint8_t>> tx_;
  std::size_t silent_tx_ = 0;
};

// Samples as the console should see them, as the radio puts them on the wire (Q negated),
// 16-bit little-endian, cut into full packets.
std::vector<usb::fake::IsoPacket> rx_packets(std::span<const std::complex<double>> samples);
// 8 packets of a tone at `hz` with amplitude `amplitude`, continuing from sample `start`.
std::vector<usb::fake::IsoPacket> tone_packets(double hz, double amplitude, std::size_t start);
// The transmit samples of a captured transfer (I, Q as written), scaled by 1/32767.
std::vector<std::complex<double>> tx_samples(std::span<const std::uint8_t> bytes);

}  // namespace tamrix::flex1500::sim
