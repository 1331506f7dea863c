/*
 * Plays the radio's side of the USB link by hooking callbacks onto the endpoints of a fake device.
 * A written command is parsed, recorded and answered into a queue, from which reads on the reply
 * endpoint take the oldest entry; transmit data is captured apart from that. One mutex guards the
 * shared state, since the callbacks and the test may run on different threads. The free functions
 * build the descriptors and convert between complex samples and wire bytes.
 */
#include "sim_flex1500.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace tamrix::flex1500::sim {
namespace {

// The caller must supply four readable bytes. Widening before the shift keeps a top byte of 0x80
// or more out of the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Full scale is 32768, so 1.0 would overflow and is clamped to 32767, while -1.0 fits exactly. The
// low byte goes first: 0.5 becomes 16384, written as 00 40.
void put_i16(std::vector<std::uint8_t>& out, double v) {
  const auto s = static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
  out.push_back(static_cast<std::uint8_t>(s & 0xFF));
  out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
}

}  // namespace

std::vector<std::uint8_t> flex_descriptors(std::uint16_t product, std::vector<std::uint8_t> omit) {
  using namespace tamrix::usb::fake;
  struct Ep {
    std::uint8_t address, attributes;
    std::uint16_t size;
  };
  // The second field is the USB transfer type: 3 for interrupt, 1 for isochronous.
  const Ep all[] = {{kCommandEndpoint, 3, kInterruptPacketSize},
                    {kResponseEndpoint, 3, kInterruptPacketSize},
                    {kRxEndpoint, 1, kIsoPacketSize},
                    {kTxEndpoint, 1, kIsoPacketSize}};
  std::vector<std::uint8_t> eps;
  // Counts only the endpoints that are kept, as the number in the interface descriptor has to
  // agree with the endpoint descriptors that follow it.
  std::uint8_t count = 0;
  for (const Ep& e : all) {
    if (std::find(omit.begin(), omit.end(), e.address) != omit.end()) continue;
    const auto d = endpoint_descriptor(e.address, e.attributes, e.size, 1);
    eps.insert(eps.end(), d.begin(), d.end());
    ++count;
  }
  const auto iface = concat({interface_descriptor(kInterface, 0, count), eps});
  return concat({device_descriptor(kVendorId, product), config_descriptor(1, 1, iface)});
}

std::string Request::text() const {
  if (memory_read()) return fmt::format("read {:#06x} {}", address, length);
  return fmt::format("{:#06x} {} {}", opcode, a, b);
}

// The callbacks hold this, so the simulator must stay alive for as long as the fake device may
// call them.
SimFlex1500::SimFlex1500(usb::fake::FakeDevice& fake) : fake_(fake) {
  fake_.set_out_sink(kCommandEndpoint, [this](std::span<const std::uint8_t> d) { return on_command(d); });
  fake_.set_in_source(kResponseEndpoint, [this](std::span<std::uint8_t> b) { return on_reply_read(b); });
  fake_.set_out_sink(kTxEndpoint, [this](std::span<const std::uint8_t> d) { return on_tx(d); });
}

// Returns a copy taken under the lock, so a test can walk through it while further commands
// arrive.
std::vector<Request> SimFlex1500::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Locks only through requests(). Taking the mutex here as well would deadlock, since it is not
// recursive.
std::vector<std::string> SimFlex1500::texts() const {
  std::vector<std::string> out;
  for (const Request& r : requests()) out.push_back(r.text());
  return out;
}

std::vector<Request> SimFlex1500::sent(Opcode opcode) const {
  std::vector<Request> out;
  for (const Request& r : requests())
    if (!r.memory_read() && r.opcode == static_cast<std::uint32_t>(opcode)) out.push_back(r);
  return out;
}

void SimFlex1500::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void SimFlex1500::set_firmware(std::uint32_t version) {
  std::lock_guard lock(mutex_);
  firmware_ = version;
}

void SimFlex1500::set_status(std::uint8_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

// Addresses wrap at 64 KiB: the second byte written at 0xFFFF lands at 0.
void SimFlex1500::write_memory(std::uint16_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) & 0xFFFF] = bytes[i];
}

// The lock is taken per table inside write_memory, so it must not be held here.
void SimFlex1500::set_calibration(const Flex1500Calibration& c) {
  for (const calibration::TableSpec& spec : calibration::kTables) {
    std::vector<std::uint8_t> bytes(kMemoryTableBytes);
    const Flex1500Calibration::Table& t = c.*(spec.field);
    for (std::size_t i = 0; i < kBandCount; ++i) {
      std::uint32_t bits = 0;
      // Copies the bit pattern instead of converting the value, so NaN and infinities reach the
      // memory intact. The loop below stores it low byte first: 1.0f is 0x3F800000 and becomes 00
      // 00 80 3F.
      std::memcpy(&bits, &t[i], sizeof bits);
      for (int k = 0; k < 4; ++k) bytes[4 * i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
    write_memory(spec.address, bytes);
  }
}

void SimFlex1500::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// The predicate runs inside on_command with the mutex held, so it must not call a method that
// locks. The same goes for a responder.
void SimFlex1500::fail_writes_if(std::function<bool(const Request&)> predicate) {
  std::lock_guard lock(mutex_);
  fail_write_ = std::move(predicate);
}

void SimFlex1500::set_writes_complete(bool complete) {
  std::lock_guard lock(mutex_);
  writes_complete_ = complete;
}

// A reply starts with status, class, sequence number and 0. Memory reads add their bytes under
// class 2, the firmware query adds four bytes under class 1, and anything else gets the bare
// header with class 0. A responder can call this for requests it does not want to change, because
// the lock is already held there.
std::vector<std::vector<std::uint8_t>> SimFlex1500::answer(const Request& r) const {
  // Called with the lock held.
  std::vector<std::uint8_t> reply = {status_, 0, r.seq, 0};
  if (r.memory_read()) {
    reply[1] = 2;
    for (std::size_t i = 0; i < r.length; ++i) reply.push_back(memory_[(r.address + i) & 0xFFFF]);
  } else if (r.opcode == static_cast<std::uint32_t>(Opcode::FirmwareQuery)) {
    reply[1] = 1;
    for (int k = 3; k >= 0; --k) reply.push_back(static_cast<std::uint8_t>(firmware_ >> (8 * k)));
  }
  return {reply};
}

void SimFlex1500::push_reply(std::vector<std::uint8_t> reply) {
  {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // Called after the lock is released: on_reply_read takes the same mutex and would deadlock if it
  // ran from within this call.
  fake_.offer_in(kResponseEndpoint);
}

std::optional<int> SimFlex1500::on_command(std::span<const std::uint8_t> d) {
  std::lock_guard lock(mutex_);
  Request r;
  r.raw.assign(d.begin(), d.end());
  if (!d.empty()) r.seq = d[0];
  // The length alone tells the two forms apart. A request of another size below 16 bytes is still
  // recorded, with its raw bytes and sequence number but opcode 0.
  if (d.size() == 8) {
    r.address = static_cast<std::uint16_t>((d[1] << 8) | d[2]);
    r.length = d[3];
    r.opcode = be32(&d[4]);
  } else if (d.size() >= 16) {
    r.opcode = be32(&d[4]);
    r.a = be32(&d[8]);
    r.b = be32(&d[12]);
  }
  requests_.push_back(r);
  // Comes after the recording and before the answer, so a failed write shows up in requests() but
  // never produces a reply.
  if (fail_write_ && fail_write_(r)) return -EPIPE;
  auto replies = responder_ ? responder_(r) : answer(r);
  for (auto& rep : replies) replies_.push_back(std::move(rep));
  // By now the replies are queued, so a write that stays pending can still have its answer
  // waiting.
  if (!writes_complete_) return std::nullopt;
  return 0;
}

// With no reply queued the read stays pending. Otherwise one read takes one whole reply, and
// whatever does not fit the buffer is dropped, not kept for the next read.
std::optional<int> SimFlex1500::on_reply_read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return std::nullopt;
  std::vector<std::uint8_t> rep = std::move(replies_.front());
  replies_.erase(replies_.begin());
  const std::size_t n = std::min(rep.size(), buffer.size());
  std::copy_n(rep.begin(), n, buffer.begin());
  return static_cast<int>(n);
}

std::optional<int> SimFlex1500::on_tx(std::span<const std::uint8_t> d) {
  std::lock_guard lock(mutex_);
  // An empty transfer counts as silent too, since all_of is true for an empty range.
  if (std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; })) ++silent_tx_;
  else tx_.emplace_back(d.begin(), d.end());
  return 0;
}

bool SimFlex1500::deliver_rx(const std::vector<usb::fake::IsoPacket>& packets) {
  return fake_.complete_iso(kRxEndpoint, packets);
}

std::vector<std::vector<std::uint8_t>> SimFlex1500::tx_transfers() const {
  std::lock_guard lock(mutex_);
  return tx_;
}

std::size_t SimFlex1500::silent_tx_transfers() const {
  std::lock_guard lock(mutex_);
  return silent_tx_;
}

// The last packet is shorter when the samples do not fill it: 100 samples give packets of 48, 48
// and 4.
std::vector<usb::fake::IsoPacket> rx_packets(std::span<const std::complex<double>> samples) {
  std::vector<usb::fake::IsoPacket> out;
  for (std::size_t i = 0; i < samples.size(); i += kSamplesPerPacket) {
    usb::fake::IsoPacket p;
    for (std::size_t k = i; k < std::min(samples.size(), i + kSamplesPerPacket); ++k) {
      put_i16(p.data, samples[k].real());
      put_i16(p.data, -samples[k].imag());
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The phase is computed from the absolute sample index, so calls join without a jump if start
// grows by 384, the 8 * 48 samples made here. At 48 kHz that is 8 ms.
std::vector<usb::fake::IsoPacket> tone_packets(double hz, double amplitude, std::size_t start) {
  std::vector<std::complex<double>> z(8 * kSamplesPerPacket);
  for (std::size_t n = 0; n < z.size(); ++n)
    z[n] = std::polar(amplitude, 2.0 * std::numbers::pi * hz * static_cast<double>(start + n) / 48000.0);
  return rx_packets(z);
}

std::vector<std::complex<double>> tx_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::complex<double>> out;
  // Stops before an incomplete group, so one to three trailing bytes are ignored.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // The two bytes join to an int between 0 and 65535, and the cast brings back the sign: FF FF
    // is 65535 and becomes -1.
    const auto re = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    const auto im = static_cast<std::int16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
    out.emplace_back(re / 32767.0, im / 32767.0);
  }
  return out;
}

}  // namespace tamrix::flex1500::sim
