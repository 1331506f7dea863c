/*
 * Runs the FLEX-1500's streaming loop on one blocking thread. After start() has queued the first
 * transfers, each turn() drains the commands, tops up the transmit queue, waits for one receive
 * completion and reports status when it is due, until some step returns a stop reason. Received
 * packets become I/Q blocks that are corrected, filtered and shifted by the LO offset before they
 * go to the channel; transmit samples come from the ring and are shifted the other way. The
 * transmitting_ flag ties the two halves together, deciding whether ring samples are sent, where
 * the receiver is tuned and whether silence counts. stop() unkeys the radio, cancels the transfers
 * and releases everything, so a transport runs once.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/open/flex.hpp"

namespace tamrix::open {
namespace {

using flex1500::Flex1500;
using flex1500::Flex1500Error;
using flex1500::Opcode;
using protocol::Iq;
using protocol::Protocol1Command;

constexpr const char* kTarget = "tamrix_devices::flex";
// Scales the rms output in report_status: an rms of 1.0 is reported as 3800.
constexpr double kPowerScale = 3800.0;
// An index into the table below, not a value in dB.
constexpr std::uint8_t kGainStepZeroDb = 1;

// Gain steps in dB, by step index.
constexpr std::array<int, 5> kGainStepsDb = {-10, 0, 10, 20, 30};

// Brings an angle back within one turn by a single correction, so 6.5 becomes about 0.217. That
// suffices because each caller adds one step at a time, as long as a step is shorter than a full
// turn. Keeping the angle small preserves the precision of sin and cos on long runs.
double wrap_angle(double a) {
  if (a >= kTwoPi || a <= -kTwoPi) return a > 0 ? a - kTwoPi : a + kTwoPi;
  return a;
}

// Truncates toward zero, so 0.5 gives 16383 and -1.0 gives -32767. The clamp comes before the cast
// because converting an out-of-range double to an integer is undefined.
std::int16_t to_i16(double v) {
  const double scaled = std::trunc(v * 32767.0);
  return static_cast<std::int16_t>(clamp_total(scaled, -32768.0, 32767.0));
}

}  // namespace

std::string_view stop_reason_text(Flex1500StopReason reason) noexcept {
  switch (reason) {
    case Flex1500StopReason::StopRequested: return "stop requested";
    case Flex1500StopReason::ReceiveStalled: return "receive stream stopped delivering";
    case Flex1500StopReason::ReceiveFailing: return "receive stream failing every packet (radio unplugged?)";
    case Flex1500StopReason::IqChannelClosed: return "radio actor dropped the I/Q channel";
    case Flex1500StopReason::Silence: return "receiver delivering silence on a healthy stream";
    case Flex1500StopReason::CommandsClosed: return "radio actor dropped the command channel";
  }
  return "unknown";
}

// Maps a gain of 0..60, larger values capped, to the nearest step. Integer division turns 20 into
// 33 percent, which is 3.2 dB, rounded to 3, and so step 1 at 0 dB; 60 gives 30 dB and step 4.
std::uint8_t flex_gain_step(std::uint8_t lna_gain) {
  const int g = std::min<int>(lna_gain, 60);
  const int p = g * 5 / 3;
  const double db = std::round(static_cast<double>(p) / 100.0 * 40.0 - 10.0);  // half away from zero
  std::uint8_t best = 0;
  // The strict comparison leaves a tie with the lower step: a gain of 23 comes out at 5 dB,
  // halfway between 0 and 10, and stays at step 1.
  for (std::uint8_t i = 1; i < kGainStepsDb.size(); ++i)
    if (std::abs(kGainStepsDb[i] - db) < std::abs(kGainStepsDb[best] - db)) best = i;
  return best;
}

// The receive and transmit mixers turn in opposite directions by the same step: an LO offset of a
// quarter of the sample rate means a quarter turn per sample. With an offset in use the DC filter
// gets the smaller coefficient, which gives a wider notch around the hardware's tuning frequency.
Flex1500Transport::Flex1500Transport(Flex1500 device, usb::Endpoint rx_endpoint, usb::Endpoint tx_endpoint,
                                     Flex1500TransportEnds ends, Flex1500TransportSettings settings,
                                     Flex1500TransportTiming timing)
    : keep_alive_(std::move(ends.keep_alive)),
      device_(std::move(device)),
      rx_endpoint_(std::move(rx_endpoint)),
      tx_endpoint_(std::move(tx_endpoint)),
      commands_(std::move(ends.commands)),
      iq_(std::move(ends.iq)),
      status_(std::move(ends.status)),
      tx_ring_(std::move(ends.tx_ring)),
      timing_(std::move(timing)),
      dc_alpha_(settings.lo_offset_hz != 0 ? 0.99 : 0.9995),
      dc_block_(settings.dc_block),
      rx_frequency_(settings.rx_frequency),
      tx_frequency_(settings.tx_frequency),
      lo_offset_hz_(settings.lo_offset_hz),
      rx_step_(-kTwoPi * settings.lo_offset_hz / kFlexSampleRate),
      tx_step_(kTwoPi * settings.lo_offset_hz / kFlexSampleRate),
      drive_(settings.drive),
      calibration_(std::move(settings.calibration)) {
  // A transfer holds eight packets. One I/Q sample takes four bytes, hence the scratch size:
  // packets of 200 bytes would make a transfer of 1600 bytes and 400 samples.
  transfer_bytes_rx_ = std::size_t{8} * rx_endpoint_->max_packet_size();
  transfer_bytes_tx_ = std::size_t{8} * tx_endpoint_->max_packet_size();
  tx_scratch_.resize(transfer_bytes_tx_ / 4);
}

Flex1500Transport::~Flex1500Transport() {
  // Covers a transport destroyed while keyed. After a normal stop device_ is already empty and
  // nothing is sent.
  if (device_ && transmitting_) (void)device_->set_ptt(false);
}

std::chrono::steady_clock::time_point Flex1500Transport::now() const {
  return timing_.now ? timing_.now() : std::chrono::steady_clock::now();
}

runtime::TaskHandle<Result<void, protocol::ProtocolError>> Flex1500Transport::spawn(
    const runtime::RuntimeHandle& rt, std::unique_ptr<Flex1500Transport> transport) {
  std::shared_ptr<Flex1500Transport> t(std::move(transport));
  // The closure shares ownership, so the transport lives until the task is done with it. The stop
  // reason is not passed on: the task's result is success however the loop ended.
  return rt.spawn_blocking([t]() -> Result<void, protocol::ProtocolError> {
    t->run();
    return {};
  });
}

Flex1500StopReason Flex1500Transport::run() {
  start();
  for (;;) {
    if (auto reason = turn()) {
      stop(*reason);
      return *reason;
    }
  }
}

// Recomputes the corrections from both frequencies, so it has to run again whenever either of them
// changes.
void Flex1500Transport::apply_calibration() {
  Flex1500::apply_calibration(calibration_, rx_frequency_, tx_frequency_, lo_offset_hz_, corrections_);
}

void Flex1500Transport::start() {
  // The first status report is therefore due one full interval after the start.
  last_status_poll_ = now();
  apply_calibration();
  for (std::size_t i = 0; i < kFlexTransfersInFlight; ++i) rx_endpoint_->submit(rx_endpoint_->allocate(transfer_bytes_rx_));
  for (std::size_t i = 0; i < kFlexTransfersInFlight; ++i) {
    usb::TransferBuffer b = tx_endpoint_->allocate(transfer_bytes_tx_);
    // The transmit stream opens with zeros, and the length is set to the full capacity so that
    // whole transfers of silence go out.
    std::memset(b.data(), 0, b.capacity());
    b.set_len(b.capacity());
    tx_endpoint_->submit(std::move(b));
  }
}

// Returns a reason when the loop has to end and nothing when it should go on. The commands come
// first, so a change of keying or tuning takes effect before more samples are queued.
std::optional<Flex1500StopReason> Flex1500Transport::turn() {
  for (;;) {
    auto c = commands_.try_recv();
    // Nobody can send a Stop any more: the link's owner has gone.
    if (!c && c.error() == runtime::TryRecvError::Closed) return Flex1500StopReason::CommandsClosed;
    // The remaining error means the queue is empty for now.
    if (!c) break;
    if (auto stop = handle(*c)) return stop;
  }

  // Done ahead of the receive wait, which can block for up to rx_wait.
  pump_tx();

  while (rx_endpoint_->pending() < kFlexTransfersInFlight) rx_endpoint_->submit(rx_endpoint_->allocate(transfer_bytes_rx_));
  auto done = rx_endpoint_->wait_next_complete(timing_.rx_wait);
  if (!done) {
    const std::uint32_t previous = stall_count_++;
    // Uses the count before the increment, so the first stall already warns; an interval of 10
    // would warn at stalls 1, 11 and 21.
    if (previous % kStallWarnEvery == 0) TAMRIX_WARN(kTarget, "FLEX-1500 RX stream stalled ({} consecutive)", stall_count_);
    if (stall_count_ >= kStallLimit) return Flex1500StopReason::ReceiveStalled;
  } else {
    // Any completion ends the stall, even one whose packets all failed; those are counted
    // separately in process_rx.
    stall_count_ = 0;
    if (auto stop = process_rx(std::move(*done))) return stop;
  }

  if (now() - last_status_poll_ >= timing_.status_interval) report_status();
  return std::nullopt;
}

// Applies one command. A device error is logged and the loop goes on; among the commands, Stop
// alone ends it. The result starts out as success, so commands that are ignored log nothing.
std::optional<Flex1500StopReason> Flex1500Transport::handle(const Protocol1Command& command) {
  Result<void, Flex1500Error> r;
  std::optional<Flex1500StopReason> stop;
  std::visit(Overload{
                 [&](const Protocol1Command::SetRxFrequency& c) {
                   // There is a single receiver, so commands for any other index are dropped.
                   if (c.index != 0) return;
                   rx_frequency_ = c.hz;
                   dc_x_prev_ = dc_y_prev_ = {0, 0};
                   apply_calibration();
                   // While transmitting, the new frequency is just remembered; to_receive() tunes
                   // to it after unkeying.
                   if (!transmitting_) r = device_->set_rx_frequency(below_lo(c.hz));
                 },
                 [&](const Protocol1Command::SetTxFrequency& c) {
                   tx_frequency_ = c.hz;
                   apply_calibration();
                   r = device_->set_tx_frequency(c.hz);
                   // During transmission the receiver follows the transmit frequency, as it does
                   // when keying starts.
                   if (r.ok() && transmitting_) r = device_->set_rx_frequency(below_lo(c.hz));
                 },
                 [&](const Protocol1Command::SetSampleRate& c) {
                   if (c.hz != kFlexSampleRate)
                     TAMRIX_WARN(kTarget, "FLEX-1500 is {} Hz only; ignoring {} Hz", kFlexSampleRate, c.hz);
                 },
                 [&](const Protocol1Command::SetNddc&) {},
                 [&](const Protocol1Command::SetCwMode&) {},
                 [&](const Protocol1Command::SetAttenuation&) {},
                 [&](const Protocol1Command::SetDrive& c) { drive_ = c.level / 255.0; },
                 [&](const Protocol1Command::SetPtt& c) { r = set_transmit(c.on); },
                 [&](const Protocol1Command::SetLnaGain& c) { r = device_->set_gain_step(flex_gain_step(c.gain)); },
                 [&](const Protocol1Command::Stop&) { stop = Flex1500StopReason::StopRequested; },
             },
             command.v);
  if (!r.ok()) TAMRIX_WARN(kTarget, "FLEX-1500 command failed: {}", r.error());
  return stop;
}

// Keys the radio after both frequencies are set. If either tuning step fails, it returns before
// the flag is raised or PTT is sent.
Result<void, Flex1500Error> Flex1500Transport::set_transmit(bool on) {
  if (!on) return to_receive();
  TAMRIX_TRY(device_->set_tx_frequency(tx_frequency_));
  TAMRIX_TRY(device_->set_rx_frequency(below_lo(tx_frequency_)));
  transmitting_ = true;
  auto keyed = device_->set_ptt(true);
  if (!keyed.ok()) {
    // The radio may have taken the first half of the keying: unkey it and stay in receive,
    // rather than report PTT and power for a transmitter that is not (or only half) keyed.
    (void)to_receive();
    return keyed;
  }
  return {};
}

// Carries out each step even when unkeying reports an error, and returns that error ahead of one
// from retuning. The recorded time starts the quiet period in process_rx, and the DC filter begins
// anew because the receiver moves back to its own frequency.
Result<void, Flex1500Error> Flex1500Transport::to_receive() {
  auto unkeyed = device_->set_ptt(false);
  transmitting_ = false;
  last_tx_end_ = now();
  dc_x_prev_ = dc_y_prev_ = {0, 0};
  auto retuned = device_->set_rx_frequency(below_lo(rx_frequency_));
  if (!unkeyed.ok()) return unkeyed;
  return retuned;
}

// Keeps the transmit queue full in two passes: new buffers up to the target, then a non-blocking
// sweep that refills finished ones. While receiving, the buffers go out as zeros.
void Flex1500Transport::pump_tx() {
  usb::Endpoint& ep = *tx_endpoint_;
  while (ep.pending() < kFlexTransfersInFlight) {
    usb::TransferBuffer b = ep.allocate(transfer_bytes_tx_);
    std::memset(b.data(), 0, b.capacity());
    b.set_len(b.capacity());
    fill_tx_packet(std::span<std::uint8_t>(b.data(), b.len()));
    ep.submit(std::move(b));
  }
  // Only those finished now: a device that completes at once must not keep this loop going.
  for (std::size_t n = ep.pending(); n > 0; --n) {
    auto done = ep.wait_next_complete(std::chrono::nanoseconds(0));
    if (!done) break;
    usb::TransferBuffer b = std::move(done->buffer);
    // Clears the samples of the previous use, which would otherwise be sent again wherever the
    // ring cannot fill the buffer.
    std::memset(b.data(), 0, b.capacity());
    b.set_len(b.capacity());
    fill_tx_packet(std::span<std::uint8_t>(b.data(), b.len()));
    ep.submit(std::move(b));
  }
}

// Writes into a buffer that must already be zeroed: when the ring holds fewer samples than fit,
// the rest stays silent.
void Flex1500Transport::fill_tx_packet(std::span<std::uint8_t> buffer) {
  if (!transmitting_ || buffer.size() < 4 || !tx_ring_) return;
  const std::size_t slots = std::min(buffer.size() / 4, tx_scratch_.size());
  const std::size_t n = tx_ring_->pop_bulk(std::span<Iq>(tx_scratch_.data(), slots));
  const double gain = corrections_.tx_gain, phase = corrections_.tx_phase;
  for (std::size_t i = 0; i < n; ++i) {
    const double theta = tx_angle_;
    tx_angle_ = wrap_angle(tx_angle_ + tx_step_);
    const double x = tx_scratch_[i].real(), y = tx_scratch_[i].imag();
    const double c = std::cos(theta), s = std::sin(theta);
    // The complex product of the sample and the oscillator, (x + jy)(c + js), which shifts the
    // signal up by the LO offset.
    const double ip = x * c - y * s;
    const double qp = x * s + y * c;
    const double out_i = clamp_total(gain * ip * drive_, -1.0, 1.0);
    // Q goes out inverted, the counterpart of the negated Q in process_rx. With gain 1, phase 0,
    // drive 0.5 and an angle of 0, a sample of 0.5 + 0.5j becomes 0.25 and -0.25.
    const double out_q = clamp_total((phase * ip - qp) * drive_, -1.0, 1.0);
    // Summed after drive and clamping, so the reported power reflects what is sent; the silent
    // padding is not counted.
    tx_power_sum_ += out_i * out_i + out_q * out_q;
    ++tx_power_count_;
    // Converted to unsigned before the shift, then stored low byte first: 0.25 becomes 8191, sent
    // as FF 1F.
    const auto wi = static_cast<std::uint16_t>(to_i16(out_i));
    const auto wq = static_cast<std::uint16_t>(to_i16(out_q));
    std::uint8_t* p = buffer.data() + 4 * i;
    p[0] = static_cast<std::uint8_t>(wi);
    p[1] = static_cast<std::uint8_t>(wi >> 8);
    p[2] = static_cast<std::uint8_t>(wq);
    p[3] = static_cast<std::uint8_t>(wq >> 8);
  }
}

std::optional<Flex1500StopReason> Flex1500Transport::process_rx(usb::Completion c) {
  // A transfer that failed as a whole (an unplugged radio fails every resubmission) carries
  // no packet worth trusting: it counts as one whose every packet failed.
  bool any_good = false;
  // A successful transfer without packets counts neither as failed nor as good and leaves the
  // streak as it was.
  bool all_failed = !c.ok() || !c.packets.empty();
  if (c.ok()) {
    for (const usb::IsoPacketResult& p : c.packets) {
      if (p.status) continue;
      any_good = true;
      all_failed = false;
    }
  }
  // The increment sits behind the &&, so it happens for failed transfers alone.
  if (all_failed && ++fail_streak_ >= kFailLimit) return Flex1500StopReason::ReceiveFailing;
  if (any_good) fail_streak_ = 0;

  const usb::TransferBuffer& buf = c.buffer;
  std::vector<Iq> block;
  block.reserve(buf.len() / 4);
  if (c.ok()) {
    for (const usb::IsoPacketResult& p : c.packets) {
      // Offsets and lengths come from the kernel: only bytes inside the buffer are read.
      if (p.status || p.actual_length < 4) continue;
      // The sum is taken in 64 bits so that a large offset cannot wrap around and pass the test.
      if (static_cast<std::uint64_t>(p.offset) + p.actual_length > buf.capacity()) continue;
      const std::uint8_t* d = buf.data() + p.offset;
      // A trailing partial sample is skipped: 10 bytes yield two samples.
      for (std::uint32_t k = 0; k + 4 <= p.actual_length; k += 4) {
        const auto i = static_cast<std::int16_t>(d[k] | (d[k + 1] << 8));
        const auto q = static_cast<std::int16_t>(d[k + 2] | (d[k + 3] << 8));
        block.emplace_back(i / 32768.0, -q / 32768.0);
      }
    }
  }
  // The buffer goes back to the device before the signal processing, which keeps the queue filled.
  // The samples have been copied into the block by now, and buf must not be read after this.
  rx_endpoint_->submit(std::move(c.buffer));

  // Zeros are expected while transmitting and shortly afterwards, so they do not count towards the
  // silence limit.
  const bool quiet = transmitting_ || (last_tx_end_ && now() - *last_tx_end_ < timing_.quiet_after_tx);
  if (quiet) {
    silence_count_ = 0;
  } else if (!block.empty()) {
    // Looks at the raw samples, before any correction; a single nonzero one resets the count.
    const bool silent = std::all_of(block.begin(), block.end(), [](const Iq& z) { return z == Iq(0, 0); });
    if (!silent) silence_count_ = 0;
    else if (++silence_count_ >= kSilenceLimit) return Flex1500StopReason::Silence;
  }

  // Adding the weighted conjugate cancels the mirror image around the hardware's tuning frequency.
  // It has to precede the mixer, which would move the point of symmetry.
  const std::complex<double> w = corrections_.rx_w;
  if (w != std::complex<double>(0, 0))
    for (Iq& z : block) z += w * std::conj(z);
  if (dc_block_) {
    for (Iq& z : block) {
      // A one-pole DC blocker whose state carries over from block to block. From rest, a constant
      // 0.5 with a coefficient of 0.99 comes out as 0.5, 0.495, 0.49005 and keeps fading.
      const Iq y(z.real() - dc_x_prev_.real() + dc_alpha_ * dc_y_prev_.real(),
                 z.imag() - dc_x_prev_.imag() + dc_alpha_ * dc_y_prev_.imag());
      dc_x_prev_ = z;
      dc_y_prev_ = y;
      z = y;
    }
  }
  // Moves the wanted signal, which sits one LO offset above the hardware's frequency, down to
  // zero. The angle carries on across blocks, so there is no phase jump between them.
  if (rx_step_ != 0.0) {
    for (Iq& z : block) {
      z *= Iq(std::cos(rx_angle_), std::sin(rx_angle_));
      rx_angle_ = wrap_angle(rx_angle_ + rx_step_);
    }
  }

  if (block.empty()) return std::nullopt;
  auto sent = iq_.try_send(std::move(block));
  // A full channel costs this block and never makes the USB loop wait; a closed one ends the
  // transport.
  if (!sent.ok()) {
    if (sent.error().reason == runtime::SendFailure::Closed) return Flex1500StopReason::IqChannelClosed;
    TAMRIX_TRACE(kTarget, "FLEX-1500 RX block dropped (consumer behind)");
  }
  return std::nullopt;
}

void Flex1500Transport::report_status() {
  last_status_poll_ = now();
  // Comes before last_status() is read, so that the report can use fresh responses.
  device_->poll_responses();
  protocol::Protocol1Status s;
  if (transmitting_) {
    const double rms = tx_power_count_ ? std::sqrt(tx_power_sum_ / static_cast<double>(tx_power_count_)) : 0.0;
    s.forward_power = tx_power_count_ ? saturating_cast<std::uint16_t>(std::round(kPowerScale * rms)) : 0;
    s.ptt = true;
  } else {
    const std::uint8_t st = device_->last_status();
    // Both bits are active low: 0x09 reads as not keyed, while 0x08 or 0x01 reads as keyed.
    s.ptt = (st & 0x01) == 0 || (st & 0x08) == 0;
  }
  // Each report covers its own interval, so the sums start again whichever branch was taken.
  tx_power_sum_ = 0.0;
  tx_power_count_ = 0;
  (void)status_.try_send(s);
}

// Unkeys before anything else, while the device is still held. Errors on the way are at most
// logged, so the transfers are cancelled and everything is released in each case.
void Flex1500Transport::stop(Flex1500StopReason reason) {
  (void)set_transmit(false);
  if (reason == Flex1500StopReason::Silence) {
    TAMRIX_WARN(kTarget, "FLEX-1500 receiver was silent; re-initialising before handing it back");
    auto r = device_->send(Opcode::ReinitReceiver, 0, 0);
    if (r.ok()) {
      // The pause gives the receiver time before the next command; the gain is set again only if
      // the re-initialise was sent.
      std::this_thread::sleep_for(timing_.reinit_pause);
      r = device_->set_gain_step(kGainStepZeroDb);
    }
    if (!r.ok()) TAMRIX_ERROR(kTarget, "FLEX-1500 re-initialise failed: {}", r.error());
  }
  rx_endpoint_->cancel_all();
  tx_endpoint_->cancel_all();
  TAMRIX_INFO(kTarget, "FLEX-1500 transport stopped: {}", stop_reason_text(reason));
  release();
}

// Replacing the channel ends with empty ones lets the other side see them closed. The endpoints go
// before the device and the device before the keep-alive, which has to outlast its use.
void Flex1500Transport::release() {
  iq_ = runtime::Sender<std::vector<Iq>>();
  status_ = runtime::Sender<protocol::Protocol1Status>();
  commands_ = runtime::Receiver<Protocol1Command>();
  tx_ring_.reset();
  rx_endpoint_.reset();
  tx_endpoint_.reset();
  device_.reset();
  keep_alive_.reset();
}

}  // namespace tamrix::open
