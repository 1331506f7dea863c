#pragma once
// The CI-V sub-stream of a networked Icom radio: bridges a CivTransport running on one end of an
// in-memory pipe to the radio's CI-V UDP stream, one CI-V frame per data packet.
//
//   auto [link_end, stream_end] = runtime::duplex_pipe(16384);
//   auto civ = CivTransport::spawn_on_pipe(rt, std::move(link_end), radio.civ_addr);
//   rt.spawn(icom_net::civ_link::run(std::move(stream), std::move(stream_end), shutdown, "Icom-net"));
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/cat/civ.hpp"
#include "tamrix/cat/icom_stream.hpp"
#include "tamrix/runtime/pipe.hpp"
#include "tamrix/runtime/stop.hpp"

namespace tamrix::cat::icom_net::civ_link {

struct Constants {
  runtime::Duration handshake_timeout = std::chrono::seconds(5);
  runtime::Duration open_for = std::chrono::seconds(2);
  runtime::Duration open_retry = std::chrono::milliseconds(100);
  runtime::Duration ping = std::chrono::milliseconds(500);
  runtime::Duration idle = std::chrono::milliseconds(100);
  runtime::Duration retransmit = std::chrono::milliseconds(100);
};

// 22 bytes: C0 01 00, BE inner sequence, 04 (open) or 00 (close).
std::vector<std::uint8_t> encode_open_close(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                            bool open);
// 21 + n bytes: C1, LE n, BE inner sequence, the frame.
std::vector<std::uint8_t> encode_data(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                      std::span<const std::uint8_t> frame);

// CI-V frames sent at once on the sub-stream's socket, past its task, in the session's framing:
// the last resort when the task can no longer run while the radio transmits. The task keeps the
// framing and the PTT state current; a duplicate of the socket keeps it open for as long as this
// lives. Nothing goes out before the CI-V channel is open or after the task has closed it.
class LastResort final : public CivLastResort {
 public:
  LastResort() = default;
  LastResort(const LastResort&) = delete;
  LastResort& operator=(const LastResort&) = delete;
  // PTT off first when the radio is keyed and the task never reached its close step.
  ~LastResort() override;

  // The task's side: the channel is open on `stream`; the next tracked and inner sequence
  // numbers; a PTT command it carried to `radio_addr`; the channel closed.
  void open(const IcomStream& stream, std::uint16_t inner_seq);
  void note(const IcomStreamState& state, std::uint16_t inner_seq);
  void note_ptt(std::uint8_t radio_addr, bool on);
  void close();

  // A data packet with the next tracked and inner sequence numbers, sent without waiting.
  bool write(std::span<const std::uint8_t> frame) const noexcept override;
  // The driver going while the radio is keyed: waits up to `task_limit` for the task's close
  // step (which unkeys), then writes PTT off itself. False only when it could not be sent.
  bool unkey_if_keyed(std::chrono::milliseconds task_limit) noexcept;

 private:
  bool write_locked(std::span<const std::uint8_t> frame) const noexcept;
  bool write_ptt_off_locked() const noexcept;

  mutable std::mutex m_;
  std::condition_variable closed_cv_;
  int fd_ = -1;
  bool closed_ = false;
  std::uint32_t local_id_ = 0;
  std::uint32_t remote_id_ = 0;
  mutable std::uint16_t next_seq_ = 0;
  mutable std::uint16_t inner_seq_ = 0;
  mutable std::optional<std::uint8_t> keyed_to_;  // the radio's address while keyed
};

// Handshakes the stream, opens the CI-V channel, then carries frames both ways until the
// shutdown, the radio's disconnect, an error, or the link closing its end of the pipe. When the
// last PTT command it carried keyed the radio, its close step sends PTT off first.
// `last_resort`, when given, is kept current while the channel is open.
runtime::Task<void> run(IcomStream stream, runtime::PipeEnd pipe, runtime::StopToken shutdown, std::string label,
                        Constants constants = {}, std::shared_ptr<LastResort> last_resort = nullptr);

}  // namespace tamrix::cat::icom_net::civ_link
