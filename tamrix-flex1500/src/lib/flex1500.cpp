/*
 * Runs the radio's command channel: requests leave on one interrupt endpoint and replies arrive in
 * reads kept pending on another. open_interface claims the interface and primes those reads before
 * handing the object out. Firmware and memory queries write a request and then wait in command for
 * the reply with the same sequence number and class. Settings go through send, which does not
 * wait; poll_responses or a later command collects whatever comes back. The object remembers the
 * filters it has sent, to skip repeats and to refuse keying before a TX filter has gone out.
 */
#include "tamrix/flex1500/flex1500.hpp"

#include <algorithm>
#include <cmath>

#include "tamrix/base/check.hpp"
#include "tamrix/flex1500/bands.hpp"
#include "tamrix/flex1500/calibration.hpp"

namespace tamrix::flex1500 {
namespace {

using Clock = std::chrono::steady_clock;

struct FilterStep {
  double below_mhz;
  std::uint8_t code;
};

// The first row whose bound lies above the frequency gives the code; above them all, the last.
constexpr std::array<FilterStep, 11> kRxFilters = {{
    {0.48, 0}, {0.88, 11}, {1.6, 10}, {2.3, 9}, {3.5, 8}, {5.2, 7}, {7.7, 6}, {11.4, 5}, {17.0, 4}, {25.3, 3}, {37.6, 2},
}};
constexpr std::uint8_t kRxFilterAbove = 1;

constexpr std::array<FilterStep, 6> kTxFilters = {{
    {2.5, 7}, {5.0, 6}, {8.8, 5}, {17.5, 4}, {24.0, 3}, {35.0, 2},
}};
constexpr std::uint8_t kTxFilterAbove = 1;
// No row of kTxFilters holds 0, so bypass differs from the code of any frequency and
// select_tx_filter notices the change.
constexpr std::uint8_t kTxFilterBypass = 0;

// Rows must ascend, since the first bound above the frequency wins. For receive, 7.1 MHz passes
// 5.2, stops at 7.7 and gives 6; 50 MHz passes them all and gives 1. Bounds are exclusive: 2.5 MHz
// on transmit gives 6, not 7.
template <std::size_t N>
std::uint8_t filter_code(std::uint64_t hz, const std::array<FilterStep, N>& table, std::uint8_t above) {
  const double m = static_cast<double>(hz) / 1'000'000.0;
  for (const FilterStep& s : table)
    if (m < s.below_mhz) return s.code;
  return above;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t op(Opcode o) { return static_cast<std::uint32_t>(o); }

}  // namespace

// An opcode looked up here needs a row in kOpcodes, or the check fails.
const OpcodeInfo& opcode_info(Opcode o) {
  for (const OpcodeInfo& i : kOpcodes)
    if (i.opcode == o) return i;
  TAMRIX_CHECK(false, "opcode missing from the table");
  return kOpcodes[0];
}

std::array<std::uint8_t, 20> command_bytes(std::uint8_t seq, std::uint32_t opcode, std::uint32_t a, std::uint32_t b) {
  // Zeroing supplies bytes 1 to 3 and 16 to 19, which are not written below.
  std::array<std::uint8_t, 20> out{};
  out[0] = seq;
  put_be32(&out[4], opcode);
  put_be32(&out[8], a);
  put_be32(&out[12], b);
  return out;
}

// The opcode sits at offset 4, as in the 20-byte command; address and length use the three bytes
// that are zero there.
std::array<std::uint8_t, 8> memory_read_bytes(std::uint8_t seq, std::uint16_t address, std::uint8_t length) {
  std::array<std::uint8_t, 8> out{};
  out[0] = seq;
  out[1] = static_cast<std::uint8_t>(address >> 8);
  out[2] = static_cast<std::uint8_t>(address);
  out[3] = length;
  put_be32(&out[4], op(Opcode::ReadMemory));
  return out;
}

// 96 MHz gives 2147483647.5, cut to 2147483647; from 192 MHz up the word saturates. Both range
// tests must precede the cast, because converting an out-of-range double to an integer is
// undefined.
std::uint32_t tuning_word(std::uint64_t hz) {
  constexpr double kMax = 4'294'967'295.0;
  const double word = static_cast<double>(hz) * kMax * 2.0 / kDdsClockHz;
  if (!(word > 0.0)) return 0;
  if (word >= kMax) return 0xFFFF'FFFFu;
  return static_cast<std::uint32_t>(word);
}

std::uint8_t rx_filter_code(std::uint64_t hz) { return filter_code(hz, kRxFilters, kRxFilterAbove); }
std::uint8_t tx_filter_code(std::uint64_t hz) { return filter_code(hz, kTxFilters, kTxFilterAbove); }

// ---- Flex1500 -----------------------------------------------------------------------------------

Flex1500::Flex1500(usb::Interface interface, usb::Endpoint responses, usb::Endpoint commands)
    : interface_(std::move(interface)), responses_(std::move(responses)), commands_(std::move(commands)) {}

Result<Flex1500, Flex1500Error> Flex1500::open_interface(const usb::Device& device) {
  auto iface = device.detach_and_claim_interface(kInterface);
  if (!iface) return Err{Flex1500Error::claim_interface(kInterface, iface.error())};
  auto responses = iface->endpoint(kResponseEndpoint, usb::TransferType::Interrupt);
  if (!responses) return Err{Flex1500Error::missing_endpoint(kResponseEndpoint, responses.error())};
  auto commands = iface->endpoint(kCommandEndpoint, usb::TransferType::Interrupt);
  if (!commands) return Err{Flex1500Error::missing_endpoint(kCommandEndpoint, commands.error())};
  // The interface is moved last, after both endpoints have been taken from it.
  Flex1500 dev(std::move(iface).value(), std::move(responses).value(), std::move(commands).value());
  // Reads must be pending before the first request, so that its reply has somewhere to land.
  dev.prime_responses();
  return dev;
}

// Each call uses up a number, so call it once per request. The first is 1, and 255 is followed by
// 1 because 0 is skipped.
std::uint8_t Flex1500::next_sequence() {
  sequence_ = static_cast<std::uint8_t>(sequence_ + 1);
  if (sequence_ == 0) sequence_ = 1;
  return sequence_;
}

// The request must begin with its sequence number, because a timeout reports byte 0 as the index.
// The opcode is not parsed here and is reported as 0.
Result<void, Flex1500Error> Flex1500::write_command(std::span<const std::uint8_t> request) {
  TAMRIX_CHECK(!request.empty(), "empty FLEX-1500 request");
  usb::TransferBuffer buf = commands_.allocate(request.size());
  buf.append(request);
  commands_.submit(std::move(buf));
  auto done = commands_.wait_next_complete(kWriteTimeout);
  if (!done) return Err{Flex1500Error::no_response(0, request[0], kWriteTimeout)};
  if (!done->ok()) return Err{Flex1500Error::command_transfer(*done->status)};
  return {};
}

Result<void, Flex1500Error> Flex1500::send(Opcode opcode, std::uint32_t a, std::uint32_t b) {
  const auto bytes = command_bytes(next_sequence(), op(opcode), a, b);
  return write_command(bytes);
}

// Tops the pending reads up to four, so a repeated call adds nothing until some have completed.
void Flex1500::prime_responses() {
  while (responses_.pending() < kPrimedReads) responses_.submit(responses_.allocate(responses_.max_packet_size()));
}

// Byte 0 of a reply is its status. Failed or shorter completions leave the previous value, which
// starts as 0xFF.
void Flex1500::keep_status(const usb::Completion& c) {
  if (c.ok() && c.buffer.len() >= 4) last_status_ = c.buffer.bytes()[0];
}

// Payloads are dropped here, so do not call this between writing a request and waiting for its
// reply in command.
void Flex1500::poll_responses() {
  prime_responses();
  // Nothing is resubmitted inside the loop, so it ends after the reads already pending, even if
  // replies keep arriving.
  while (responses_.pending() > 0) {
    auto c = responses_.wait_next_complete(std::chrono::nanoseconds(0));
    if (!c) break;
    keep_status(*c);
  }
  prime_responses();
}

Result<std::vector<std::uint8_t>, Flex1500Error> command(Flex1500& dev, Opcode opcode, std::uint8_t seq,
                                                         std::uint8_t reply_class, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so unrelated replies cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    dev.prime_responses();
    const auto now = Clock::now();
    if (now >= deadline) return Err{Flex1500Error::no_response(op(opcode), seq, timeout)};
    // With 20 ms left the wait is 20 ms, otherwise at most 50 ms before the reads are topped up
    // again.
    const auto slice = std::min<Clock::duration>(deadline - now, kReplySlice);
    auto c = dev.responses_.wait_next_complete(slice);
    if (!c) continue;
    dev.keep_status(*c);
    // A failed read is not reported; the loop replaces it and goes on until the deadline.
    if (!c->ok()) continue;
    const auto bytes = c->buffer.bytes();
    // Byte 1 is the reply class and byte 2 the echoed sequence number. Replies to earlier requests
    // fail this test and are discarded, though their status has been kept.
    if (bytes.size() < 4 || bytes[2] != seq || bytes[1] != reply_class) continue;
    return std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end());
  }
}

Result<std::uint32_t, Flex1500Error> Flex1500::query_firmware() {
  const std::uint8_t seq = next_sequence();
  const auto bytes = command_bytes(seq, op(Opcode::FirmwareQuery), 0, 0);
  TAMRIX_TRY(write_command(bytes));
  const OpcodeInfo& info = opcode_info(Opcode::FirmwareQuery);
  // The dereference relies on the opcode's row in kOpcodes naming a reply class.
  auto payload = command(*this, Opcode::FirmwareQuery, seq, *info.reply_class, info.reply_timeout);
  if (!payload) return Err{std::move(payload).error()};
  const std::vector<std::uint8_t>& p = *payload;
  if (p.size() < 4) return Err{Flex1500Error::short_response(p.size(), 4)};
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Result<std::array<std::uint8_t, kMemoryTableBytes>, Flex1500Error> Flex1500::read_memory(std::uint16_t address) {
  std::array<std::uint8_t, kMemoryTableBytes> out{};
  std::size_t collected = 0;
  std::uint16_t a = address;
  const OpcodeInfo& info = opcode_info(Opcode::ReadMemory);
  while (collected < kMemoryTableBytes) {
    // 44 bytes take two requests: 38 from 0x3050, then 6 from 0x3076. Each has its own sequence
    // number, so a late reply to the first cannot pass for the second.
    const std::size_t chunk = std::min(kMemoryTableBytes - collected, kMemoryChunkMax);
    const std::uint8_t seq = next_sequence();
    const auto request = memory_read_bytes(seq, a, static_cast<std::uint8_t>(chunk));
    TAMRIX_TRY(write_command(request));
    auto payload = command(*this, Opcode::ReadMemory, seq, *info.reply_class, info.reply_timeout);
    if (!payload) return Err{std::move(payload).error()};
    // A short chunk would leave a hole in the table: refuse it rather than read on past it.
    if (payload->size() < chunk) return Err{Flex1500Error::short_response(payload->size(), chunk)};
    std::copy_n(payload->begin(), chunk, out.begin() + static_cast<std::ptrdiff_t>(collected));
    collected += chunk;
    a = static_cast<std::uint16_t>(a + chunk);
  }
  return out;
}

Result<void, Flex1500Error> Flex1500::set_rx_antenna(Flex1500Antenna a) {
  return send(Opcode::RxAntenna, antenna_device_code(a), 0);
}

Result<void, Flex1500Error> Flex1500::set_tx_antenna(Flex1500Antenna a) {
  if (!antenna_may_transmit(a)) return Err{Flex1500Error::invalid_tx_antenna(a)};
  return send(Opcode::TxAntenna, antenna_device_code(a), 0);
}

Result<void, Flex1500Error> Flex1500::set_gain_step(std::uint8_t step) { return send(Opcode::GainStep, step, 0); }

Result<void, Flex1500Error> Flex1500::set_rx_frequency(std::uint64_t hz) {
  const std::uint8_t code = rx_filter_code(hz);
  // The known flag is needed because 0 is a real receive code and also the initial rx_filter_.
  // Moving from 7.1 to 7.2 MHz keeps code 6, so just the tuning word is sent.
  if (!(rx_filter_known_ && rx_filter_ == code)) {
    TAMRIX_TRY(send(Opcode::RxFilter, code, 0));
    // Recorded after the send succeeds, so a failed filter request is repeated next time.
    rx_filter_known_ = true;
    rx_filter_ = code;
  }
  return send(Opcode::RxDds, tuning_word(hz), 0);
}

// A change of bypass takes effect here, not when the flag is set. tx_configured_ becomes true
// after the first successful send, which is what set_ptt tests.
Result<void, Flex1500Error> Flex1500::select_tx_filter() {
  const std::uint8_t code = tx_filter_bypass_ ? kTxFilterBypass : tx_filter_code(tx_frequency_);
  if (tx_configured_ && tx_filter_ == code) return {};
  TAMRIX_TRY(send(Opcode::TxFilter, code, 0));
  tx_configured_ = true;
  tx_filter_ = code;
  return {};
}

Result<void, Flex1500Error> Flex1500::set_tx_frequency(std::uint64_t hz) {
  // Stored first because select_tx_filter derives its code from it.
  tx_frequency_ = hz;
  TAMRIX_TRY(select_tx_filter());
  return send(Opcode::TxDds, tuning_word(hz), 0);
}

Result<void, Flex1500Error> Flex1500::set_ptt(bool on) {
  // Only keying is tested, so a release is attempted whatever the TX state.
  if (on && !tx_configured_) return Err{Flex1500Error::tx_not_configured()};
  TAMRIX_TRY(send(Opcode::PttPrepare, kPttRegister, on ? kPttTransmitValue : kPttReceiveValue));
  return send(Opcode::Key, on ? 1 : 0, 0);
}

void Flex1500::apply_calibration(const std::optional<Flex1500Calibration>& calibration, std::uint64_t rx_hz,
                                 std::uint64_t tx_hz, std::uint32_t lo_offset_hz, Flex1500Corrections& out) {
  if (!calibration) return;
  // A frequency at or below the offset becomes 0, and so the first band, instead of wrapping round
  // as an unsigned value.
  const auto below_lo = [&](std::uint64_t hz) { return hz > lo_offset_hz ? hz - lo_offset_hz : 0; };
  const std::size_t b = band_for_frequency(below_lo(rx_hz));
  out.rx_w = {static_cast<double>(calibration->rx_image_gain[b]), -static_cast<double>(calibration->rx_image_phase[b])};
  // Transmit looks up its own band, so the two directions may be on different bands. A table value
  // of 50 gives a gain of 1.05 or a phase of 0.05.
  const std::size_t t = band_for_frequency(below_lo(tx_hz));
  out.tx_gain = static_cast<double>(calibration->tx_image_gain[t]) * 0.001 + 1.0;
  out.tx_phase = static_cast<double>(calibration->tx_image_phase[t]) * 0.001;
}

}  // namespace tamrix::flex1500
