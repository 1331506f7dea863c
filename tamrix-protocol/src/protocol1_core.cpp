/*
 * Turns commands, clock times and datagrams into protocol-1 frames and decoded receiver samples,
 * without touching a socket itself. Commands change params_, which both the outgoing control words
 * and the incoming sample layout are read from. On transmit, send_tick weighs the clock against
 * the waiting samples, and pack_ep2_subframe fills the frame from local_, a linear buffer refilled
 * in bulk from the ring. On receive, on_datagram checks source, type and sequence, then
 * parse_ep6_subframe feeds the status and sample sinks. Nothing here takes a lock, so calls must
 * not overlap.
 */
#include "protocol1_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tamrix/base/log.hpp"

namespace tamrix::protocol::detail {

namespace {
constexpr const char* kTarget = "tamrix_protocol::protocol1";
constexpr double kTxRate = 48000.0;
constexpr auto kUnderrunRetry = std::chrono::microseconds(500);
// Keyed CW follows its samples, which come at the radio's clock, not the send timer's. A frame
// short of samples is held back (a frame of zeros would key a gap into an element) unless none
// have come for this long, when the fixed pace resumes; and what the pace left waiting beyond
// 30 ms goes out back to back, so the key edges reach the radio in step with the keyer and
// nothing of an over is left behind for the next.
constexpr auto kCwShortfallWait = std::chrono::milliseconds(25);
// Counted in samples: 1440 / 48000 s is the 30 ms named above.
constexpr double kCwBacklogLimit = 1440.0;

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// Adds without signed overflow, then limits the result to 32 bits. For example, 144000000 with an
// offset of 4200000000 makes 4344000000 and comes back as 4294967295, while 7100000 with an offset
// of -10000000 falls below 1 and gives 0.
std::uint32_t offset_frequency(std::int64_t hz, std::int64_t offset) {
  const std::int64_t sum = (offset > 0 && hz > std::numeric_limits<std::int64_t>::max() - offset) ||
                                   (offset < 0 && hz < std::numeric_limits<std::int64_t>::min() - offset)
                               ? (offset > 0 ? std::numeric_limits<std::int64_t>::max() : 0)
                               : hz + offset;
  if (sum < 1) return 0;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

Clock::duration seconds_to_duration(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A total of zero is raised to 1, so an over that sent no samples reports 0% rather than dividing
// by zero.
double percent(std::uint64_t part, std::uint64_t total) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(std::max<std::uint64_t>(total, 1));
}
}  // namespace

// The unit is chosen by magnitude, so negative durations scale the same way: 2625000 ns passes the
// 1e6 test and prints as 2.625ms.
std::string format_duration(Clock::duration d) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (std::abs(ns) >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (std::abs(ns) >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (std::abs(ns) >= 1e3) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", ns);
}

// The offset is added to the starting frequencies here; apply() stores the frequencies of later
// commands as they come. Entries past kMaxReceiverFrequencies are ignored.
RadioParams initial_params(const LinkSettings& s, HpsdrBoard board) {
  RadioParams p;
  p.board = board;
  p.sample_rate = s.sample_rate;
  for (std::size_t k = 0; k < s.rx_frequencies.size() && k < kMaxReceiverFrequencies; ++k)
    p.rx_frequency[k] = offset_frequency(s.rx_frequencies[k], s.frequency_offset);
  p.tx_frequency = offset_frequency(s.tx_frequency, s.frequency_offset);
  p.drive = s.drive;
  return p;
}

Protocol1Core::Protocol1Core(DiscoveredDevice radio, RadioParams params)
    : radio_(std::move(radio)), params_(params) {
  if (params_.nddc == 0) params_.nddc = 1;
}

// Samples already moved to local_ came from the old ring and are dropped with it. A refill happens
// with fewer than kEp2Slots samples left, so the reserved size holds that remainder plus a full
// ring without reallocating in the send path.
TxIqProducer Protocol1Core::make_tx_ring(std::size_t capacity) {
  if (ring_) TAMRIX_WARN(kTarget, "tx_iq_sink called again — previous consumer will be orphaned");
  ring_ = std::make_shared<SpscRing<Iq>>(capacity);
  local_.clear();
  local_pos_ = 0;
  local_.reserve(capacity + kEp2Slots);
  return TxIqProducer(ring_);
}

// Commands other than PTT just store a value; the radio learns of it when rotation_word next
// builds the control word that carries it.
bool Protocol1Core::apply(const Protocol1Command& cmd) {
  using C = Protocol1Command;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::SetRxFrequency>) {
          if (c.index < kMaxReceiverFrequencies) params_.rx_frequency[c.index] = c.hz;
          TAMRIX_DEBUG(kTarget, "P1 RX {} freq -> {} Hz", c.index, c.hz);
        } else if constexpr (std::is_same_v<T, C::SetTxFrequency>) {
          params_.tx_frequency = c.hz;
          TAMRIX_DEBUG(kTarget, "P1 TX freq -> {} Hz", c.hz);
        } else if constexpr (std::is_same_v<T, C::SetSampleRate>) {
          params_.sample_rate = c.hz;
          TAMRIX_DEBUG(kTarget, "P1 Sample rate -> {}", c.hz);
        } else if constexpr (std::is_same_v<T, C::SetNddc>) {
          // Zero is stored as 1, since the count sets the slot size used to decode received
          // subframes.
          params_.nddc = std::max<std::uint8_t>(c.count, 1);
          TAMRIX_DEBUG(kTarget, "P1 NDDC -> {}", c.count);
        } else if constexpr (std::is_same_v<T, C::SetDrive>) {
          params_.drive = c.level;
          TAMRIX_DEBUG(kTarget, "P1 TX drive -> {}", c.level);
        } else if constexpr (std::is_same_v<T, C::SetPtt>) {
          set_ptt(c.on);
        } else if constexpr (std::is_same_v<T, C::SetCwMode>) {
          params_.cw_mode = c.on;
          TAMRIX_DEBUG(kTarget, "P1 TX CW mode -> {}", c.on);
        } else if constexpr (std::is_same_v<T, C::SetAttenuation>) {
          params_.attenuation = c.db;
          TAMRIX_DEBUG(kTarget, "P1 RX attenuation -> {} dB", c.db);
        } else if constexpr (std::is_same_v<T, C::SetLnaGain>) {
          // Keeps the low six bits and does not clamp: 63 stays 63, but 70 becomes 6.
          params_.lna_gain = c.gain & 0x3F;
          TAMRIX_DEBUG(kTarget, "P1 RX gain (HL2 AD9866 LNA) -> {} (0..60)", params_.lna_gain);
        } else {
          // Every alternative without a branch above lands here and is reported as Stop, so a new
          // command type needs its own branch.
          return true;
        }
        return false;
      },
      cmd.v);
}

// Repeating the current state is allowed: a second ON keeps the running pace and counters, while a
// second OFF logs and clears again. The clip counters are zeroed at the start of an over, not at
// its end, so they can still be read after PTT goes off.
void Protocol1Core::set_ptt(bool on) {
  const bool was = params_.mox;
  TAMRIX_DEBUG(kTarget, "P1 PTT {} -> {} (drive={}, tx_iq_consumer={})", on_off(was), on_off(on), params_.drive,
               ring_ ? "connected" : "NONE");
  if (on) {
    if (!was) {
      // A zero estimate makes the first voice frames go out with no sleep, which fills the radio's
      // buffer quickly.
      fifo_estimate_ = 0.0;
      fifo_updated_.reset();
      stats_.pace_ticks = 0;
      stats_.underrun_skips = 0;
      stats_.total = 0;
      stats_.clipped_re = 0;
      stats_.clipped_im = 0;
      stats_.max_excess = 0.0;
    }
  } else {
    TAMRIX_DEBUG(kTarget, "P1 PTT OFF stats: subframes_with_data={}, subframes_empty={}, underrun_skips={}, buf_remaining={}",
                 stats_.subframes_with_data, stats_.subframes_empty, stats_.underrun_skips, local_buffered());
    TAMRIX_INFO(kTarget,
                "[P1 TX CLIP] session: total={} clipped_re={} ({:.3f}%) clipped_im={} ({:.3f}%) max_excess={:.4f} (1.0 = "
                "wire-pack ceiling)",
                stats_.total, stats_.clipped_re, percent(stats_.clipped_re, stats_.total), stats_.clipped_im,
                percent(stats_.clipped_im, stats_.total), stats_.max_excess);
    local_.clear();
    local_pos_ = 0;
    stats_.mox_subframes = 0;
    stats_.subframes_with_data = 0;
    stats_.subframes_empty = 0;
    stats_.underrun_skips = 0;
  }
  // Forgetting the last keyed frame means an over is not held back for missing samples until it
  // has sent some of its own.
  if (on != was) cw_sent_.reset();
  params_.mox = on;
}

// The period is two subframes' worth of slots, each slot being 6 bytes per receiver plus 2. A
// period of 126 samples lasts 126 / 48000 s = 2.625 ms. Setting the deadline to now makes the
// first tick due at once.
void Protocol1Core::start_pacing(Clock::time_point now) {
  const unsigned c = std::min<unsigned>(std::max<unsigned>(params_.nddc, 1), 8);
  period_ = 2.0 * static_cast<double>(kSubframeSamplesBytes / (6 * c + 2));
  interval_ = seconds_to_duration(period_ / kTxRate);
  deadline_ = now;
}

void Protocol1Core::refill_local() {
  if (local_pos_ > 0) {
    // Fewer than a subframe remain: move them to the front before appending.
    std::copy(local_.begin() + static_cast<std::ptrdiff_t>(local_pos_), local_.end(), local_.begin());
    local_.resize(local_.size() - local_pos_);
    local_pos_ = 0;
  }
  // The producer may push while this runs, so the size is a snapshot; later samples wait for the
  // next refill. The second resize trims the tail to what pop_bulk really delivered.
  const std::size_t n = ring_->size();
  const std::size_t old = local_.size();
  local_.resize(old + n);
  const std::size_t got = ring_->pop_bulk(std::span<Iq>(local_.data() + old, n));
  local_.resize(old + got);
}

// Voice is paced by an estimate of the radio's buffer fill, keyed CW by its sample supply, and
// everything else by the fixed interval. A skipped tick uses up no sequence number and leaves the
// estimate alone, so the next frame accounts for the whole time since the last one.
bool Protocol1Core::send_tick(Clock::time_point now, std::span<std::uint8_t, kFrameSize> frame) {
  const bool voice = params_.mox && !params_.cw_mode;
  const bool keyed_cw = params_.mox && params_.cw_mode;
  const double available = static_cast<double>(local_buffered() + (ring_ ? ring_->size() : 0));
  // Needs an earlier frame with samples in this over and less than 25 ms since it. Once that time
  // has passed, frames go out again even if short or empty.
  const bool cw_short = keyed_cw && available < period_ && cw_sent_ && now - *cw_sent_ < kCwShortfallWait;
  Clock::duration sleep{};
  bool send = false;
  if ((voice && available < period_) || cw_short) {
    if (stats_.underrun_skips != std::numeric_limits<std::uint64_t>::max()) ++stats_.underrun_skips;
    sleep = kUnderrunRetry;
  } else {
    if (fifo_updated_) {
      // The radio is taken to play 48000 samples per second, so 2 ms between frames removes 96
      // from the estimate; it stops at zero because an empty buffer cannot drain further.
      const double drained = std::chrono::duration<double>(now - *fifo_updated_).count() * kTxRate;
      fifo_estimate_ = std::max(0.0, fifo_estimate_ - drained);
    }
    fifo_updated_ = now;
    // Slots that get no sample must read as zero, and pack_ep2_subframe writes just the ones it
    // has data for.
    std::memset(frame.data(), 0, frame.size());
    write_ep2_header(frame, next_sequence());
    pack_ep2_subframe(frame.data() + kSubframeOffsets[0]);
    pack_ep2_subframe(frame.data() + kSubframeOffsets[1]);
    send = true;
    // Uses the count taken before packing, since packing may have emptied the buffer.
    if (keyed_cw && available > 0) cw_sent_ = now;
    fifo_estimate_ += period_;
    if (voice)
      sleep = fifo_estimate_ > 1440.0 ? Clock::duration(std::chrono::milliseconds(2))
              : fifo_estimate_ > 288.0 ? Clock::duration(kUnderrunRetry)
                                       : Clock::duration::zero();
    else if (keyed_cw && available - period_ > kCwBacklogLimit)
      sleep = Clock::duration::zero();
    else
      sleep = interval_;
  }
  // Adding to the old deadline keeps wake-up jitter from building up as drift. If the sum is
  // already past, the schedule restarts from now, so a long stall is not followed by a burst of
  // overdue ticks.
  deadline_ += sleep;
  if (deadline_ < now) deadline_ = now + sleep;
  if (voice && ++stats_.pace_ticks % 400 == 0)
    TAMRIX_DEBUG(kTarget, "[P1 TX PACE] fifo_est={} samp ({:.1f} ms), next_sleep={}", fifo_estimate_,
                 fifo_estimate_ * 1000.0 / kTxRate, format_duration(sleep));
  return send;
}

// The control word is written and the rotation moves on even without PTT, so settings keep
// reaching the radio while it receives. With PTT, up to kEp2Slots samples follow, and a shortage
// leaves the remaining slots zero.
void Protocol1Core::pack_ep2_subframe(std::uint8_t* sub) {
  write_subframe_control(sub, rotation_word(params_, rotation_));
  rotation_ = (rotation_ + 1) % kRotationLength;
  if (!params_.mox) return;
  if (local_buffered() < kEp2Slots && ring_) refill_local();
  const std::size_t m = std::min(kEp2Slots, local_buffered());
  double peak = 0.0;
  if (m == 0) {
    ++stats_.subframes_empty;
  } else {
    for (std::size_t s = 0; s < m; ++s) {
      const Iq v = local_[local_pos_ + s];
      encode_ep2_slot(sub + 8 + 8 * s, v, params_.cw_mode);
      ++stats_.total;
      if (std::abs(v.real()) > 1.0) ++stats_.clipped_re;
      if (std::abs(v.imag()) > 1.0) ++stats_.clipped_im;
      const double mag = std::max(std::abs(v.real()), std::abs(v.imag()));
      // Holds the largest component seen, not the amount above 1.0: a peak of 1.2 is recorded as
      // 1.2, and an over that never clips still shows its peak.
      stats_.max_excess = std::max(stats_.max_excess, mag);
      peak = std::max(peak, mag);
    }
    local_pos_ += m;
    if (local_pos_ == local_.size()) {
      local_.clear();
      local_pos_ = 0;
    }
    if (stats_.subframes_with_data < 3)
      TAMRIX_DEBUG(kTarget, "[P1 TX] Subframe packed: {} IQ samples, peak={:.4f}, buffer_remaining={}", m, peak,
                   local_buffered());
    ++stats_.subframes_with_data;
  }
  if (++stats_.mox_subframes % 50 == 0)
    TAMRIX_DEBUG(kTarget,
                 "[P1 TX WIRE] peak={:.6f} n={} buf={} cw={} drive={} sf_data={} sf_empty={} skips={} clipped={:.3f}% "
                 "max_excess={:.4f}",
                 peak, m, local_buffered(), params_.cw_mode, params_.drive, stats_.subframes_with_data,
                 stats_.subframes_empty, stats_.underrun_skips,
                 static_cast<double>(stats_.clipped_re + stats_.clipped_im) * 100.0 /
                     (2.0 * static_cast<double>(std::max<std::uint64_t>(stats_.total, 1))),
                 stats_.max_excess);
}

void Protocol1Core::command_frame(std::span<std::uint8_t, kFrameSize> frame, std::uint8_t address, std::uint8_t c1,
                                  std::uint8_t c2, std::uint8_t c3, std::uint8_t c4) {
  // Draws on the same counter as send_tick, so command and sample frames share one run of sequence
  // numbers.
  build_command_frame(frame, next_sequence(), params_, address, c1, c2, c3, c4);
}

// False means the sender was not the radio. Anything from the radio, even a malformed or unknown
// packet, refreshes last_rx_ and returns true, because it proves the link is alive.
bool Protocol1Core::on_datagram(std::span<const std::uint8_t> b, const SocketAddr& source, Clock::time_point now) {
  if (source != radio_.addr) return false;
  last_rx_ = now;
  if (b.size() < 8 || b[0] != 0xEF || b[1] != 0xFE) return true;
  if (b[2] == kKindDiscovery || b[2] == kKindDiscoveryStreaming) {
    TAMRIX_DEBUG(kTarget, "P1 Discovery response received while streaming");
    return true;
  }
  if (b[2] != kKindData) {
    TAMRIX_WARN(kTarget, "P1 Unknown packet type 0x{:02x} from radio", b[2]);
    return true;
  }
  if (b.size() < kFrameSize) return true;
  const std::uint32_t seq = read_be32(b.data() + 4);
  // Zero means nothing is expected yet, so the first frame sets the sequence. Expecting 10 and
  // getting 13 logs 3 lost; expecting 100 and getting 99 wraps to a huge unsigned gap, which is
  // not logged as loss. Either way the count goes on from the received number.
  if (expected_seq_ != 0 && seq != expected_seq_) {
    const std::uint32_t gap = seq - expected_seq_;
    if (gap >= 1 && gap <= 98)
      TAMRIX_WARN(kTarget, "P1 Packet loss: expected seq {}, got {} ({} lost)", expected_seq_, seq, gap);
  }
  expected_seq_ = seq + 1;
  parse_ep6_subframe(b.data() + kSubframeOffsets[0]);
  parse_ep6_subframe(b.data() + kSubframeOffsets[1]);
  return true;
}

void Protocol1Core::parse_ep6_subframe(const std::uint8_t* sub) {
  if (!has_sync(sub)) return;
  const std::uint8_t c0 = sub[3];
  const std::uint8_t* c = sub + 4;
  status_.ptt = (c0 & 1) != 0;
  const std::uint8_t addr = c0 & 0x7E;
  // Addresses rise within one status round, so one that does not rise starts a new round and the
  // collected status is published first. With 0x00, 0x08, 0x10, 0x18, 0x00, the sink runs at the
  // second 0x00, before its overload byte is stored; the PTT bit is already the new one.
  if (prev_status_addr_ && addr <= *prev_status_addr_ && status_sink_) status_sink_(status_);
  prev_status_addr_ = addr;
  switch (addr) {
    case 0x00: status_.adc_overload = c[0]; break;
    case 0x08:
      status_.exciter_power = read_be16(c);
      status_.forward_power = read_be16(c + 2);
      break;
    case 0x10:
      status_.reverse_power = read_be16(c);
      status_.ain3 = read_be16(c + 2);
      break;
    case 0x18: status_.ain4 = read_be16(c); break;
    default: break;
  }

  const std::size_t n = std::max<unsigned>(params_.nddc, 1);
  const std::size_t stride = 6 * n + 2;
  const std::size_t slots = kSubframeSamplesBytes / stride;
  if (rx_vectors_.size() != n) {
    rx_vectors_.assign(n, {});
    for (auto& v : rx_vectors_) v.reserve(slots);
  } else {
    for (auto& v : rx_vectors_) {
      v.clear();
      v.reserve(slots);
    }
  }
  for (std::size_t s = 0; s < slots; ++s) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = 8 + s * stride + 6 * k;
      if (at + 6 > kSubframeSize) break;
      // Q is negated, so the sinks get the complex conjugate of what is on the wire.
      rx_vectors_[k].emplace_back(decode_ep6_sample(sub + at), -decode_ep6_sample(sub + at + 3));
    }
  }
  if (!iq_sink_) return;
  for (std::size_t k = 0; k < n && k < registered_.size(); ++k) {
    if (!registered_[k] || rx_vectors_[k].empty()) continue;
    // The sink takes over the buffer, so an empty vector replaces it and the reserve above
    // allocates anew at the next subframe. Vectors not handed over keep their storage and are just
    // cleared.
    iq_sink_(k, std::move(rx_vectors_[k]));
    rx_vectors_[k] = std::vector<Iq>();
  }
}

}  // namespace tamrix::protocol::detail
