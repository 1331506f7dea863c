#pragma once
// Everything the protocol-1 client decides, apart from the sockets and the waiting: command
// application, the paced send tick, EP2 packing, and the EP6 receive path. The loop task
// feeds it time, commands and datagrams and sends what it builds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/protocol/protocol1_types.hpp"

namespace tamrix::protocol::detail {

using Clock = std::chrono::steady_clock;

struct TxStats {
  std::uint64_t subframes_with_data = 0;
  std::uint64_t subframes_empty = 0;
  std::uint64_t underrun_skips = 0;
  std::uint64_t total = 0;
  std::uint64_t clipped_re = 0;
  std::uint64_t clipped_im = 0;
  double max_excess = 0.0;
  std::uint64_t mox_subframes = 0;
  std::uint64_t pace_ticks = 0;
};

// "10s", "2.625ms", "500µs", "0ns".
std::string format_duration(Clock::duration d);

// Builds the client's starting parameters from the radio record.
RadioParams initial_params(const LinkSettings& s, HpsdrBoard board);

class Protocol1Core {
 public:
  using IqSink = std::function<void(std::size_t receiver, std::vector<Iq>&& samples)>;
  using StatusSink = std::function<void(const Protocol1Status&)>;

  Protocol1Core(DiscoveredDevice radio, RadioParams params);

  const DiscoveredDevice& radio() const noexcept { return radio_; }
  const RadioParams& params() const noexcept { return params_; }
  RadioParams& params() noexcept { return params_; }
  const TxStats& stats() const noexcept { return stats_; }
  double fifo_estimate() const noexcept { return fifo_estimate_; }
  std::size_t local_buffered() const noexcept { return local_.size() - local_pos_; }

  // The transmit ring; a second call orphans the previous producer.
  TxIqProducer make_tx_ring(std::size_t capacity = kTxRingCapacity);
  bool has_tx_ring() const noexcept { return ring_ != nullptr; }

  // Applies one command; true for Stop (the caller then sends the stop datagram).
  bool apply(const Protocol1Command& cmd);

  // Pacing, fixed when the loop starts.
  void start_pacing(Clock::time_point now);
  double period_samples() const noexcept { return period_; }
  Clock::duration interval() const noexcept { return interval_; }
  Clock::time_point next_deadline() const noexcept { return deadline_; }

  // One send tick: builds the next paced frame into `frame` and returns true when it must be
  // sent, or counts an underrun and returns false. Either way the next deadline moves on.
  bool send_tick(Clock::time_point now, std::span<std::uint8_t, kFrameSize> frame);

  // A command frame for a chosen word (the rotation does not move).
  void command_frame(std::span<std::uint8_t, kFrameSize> frame, std::uint8_t address, std::uint8_t c1,
                     std::uint8_t c2, std::uint8_t c3, std::uint8_t c4);

  // Receive path. Returns true when the datagram came from the radio (it refreshes the
  // silence deadline).
  bool on_datagram(std::span<const std::uint8_t> bytes, const SocketAddr& source, Clock::time_point now);
  Clock::time_point last_received() const noexcept { return last_rx_; }
  void set_last_received(Clock::time_point t) noexcept { last_rx_ = t; }

  void set_iq_sink(IqSink sink) { iq_sink_ = std::move(sink); }
  void set_status_sink(StatusSink sink) { status_sink_ = std::move(sink); }
  // Whether receiver k has a queue (only registered receivers get vectors).
  void set_registered(std::vector<bool> registered) { registered_ = std::move(registered); }

  std::uint32_t next_sequence() noexcept { return seq_++; }
  std::uint32_t expected_ep6_sequence() const noexcept { return expected_seq_; }

 private:
  void pack_ep2_subframe(std::uint8_t* subframe);
  void parse_ep6_subframe(const std::uint8_t* subframe);
  void set_ptt(bool on);
  void refill_local();

  DiscoveredDevice radio_;
  RadioParams params_;
  std::size_t rotation_ = 0;
  std::uint32_t seq_ = 0;

  // Transmit side.
  std::shared_ptr<SpscRing<Iq>> ring_;
  std::vector<Iq> local_;  // [size: ring capacity + 63], samples from local_pos_ on are unsent
  std::size_t local_pos_ = 0;
  TxStats stats_;

  // Pacing.
  double period_ = 126.0;
  Clock::duration interval_{};
  Clock::time_point deadline_{};
  double fifo_estimate_ = 0.0;
  std::optional<Clock::time_point> fifo_updated_;
  std::optional<Clock::time_point> cw_sent_;  // the last keyed CW frame that carried samples

  // Receive side.
  std::uint32_t expected_seq_ = 0;
  std::optional<std::uint8_t> prev_status_addr_;
  Protocol1Status status_;
  std::vector<std::vector<Iq>> rx_vectors_;
  std::vector<bool> registered_;
  Clock::time_point last_rx_{};
  IqSink iq_sink_;
  StatusSink status_sink_;
};

}  // namespace tamrix::protocol::detail
