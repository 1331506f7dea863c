/*
 * Bridges a byte pipe and the radio's CI-V sub-stream. After the handshake run() sends an open
 * message, then writes the payload of arriving packets to the pipe and sends each whole frame read
 * from the pipe as one data packet. Channel numbers those packets and remembers whether the radio
 * was left keyed. LastResort holds a second descriptor of the same socket and a locked copy of the
 * numbering, so that PTT off can still be sent from outside when the task does not reach its close
 * step. Once it is closed, it sends nothing more.
 */
#include "tamrix/cat/icom_civ_link.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "sub_stream.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat::icom_net::civ_link {
namespace {

constexpr const char* kTarget = "tamrix_cat::icom_net::civ_link";
constexpr std::size_t kPipeRead = 2048;

// Reads of the pipe as a queue the task can wait on beside its other sources; an empty block
// is the end of the pipe.
runtime::Task<void> pump(std::shared_ptr<runtime::PipeEnd> pipe, runtime::Sender<std::vector<std::uint8_t>> out) {
  std::vector<std::uint8_t> block(kPipeRead);
  for (;;) {
    const std::size_t n = co_await pipe->read(block);
    auto sent = co_await out.send(std::vector<std::uint8_t>(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n)));
    // The check comes after the send, so the empty block that marks the end is delivered before
    // the pump stops.
    if (!sent.ok() || n == 0) co_return;
  }
}

// Ends the pump with run() on each way out; otherwise it could stay waiting in a read and keep the
// shared pipe end alive.
struct PumpGuard {
  runtime::TaskHandle<void> handle;
  ~PumpGuard() { handle.abort(); }
};

// CI-V 1C 00 00: PTT off.
std::array<std::uint8_t, 8> ptt_off_frame(std::uint8_t radio_addr) {
  return {0xFE, 0xFE, radio_addr, civ::kController, 0x1C, 0x00, 0x00, 0xFD};
}
// Looks at the command and its data only, so the addresses do not matter.
bool is_ptt_off(std::span<const std::uint8_t> f) {
  return f.size() == 8 && f[4] == 0x1C && f[5] == 0x00 && f[6] == 0x00;
}

// The open CI-V channel as the task drives it: its inner sequence, and what the radio was last
// told of PTT.
struct Channel {
  IcomStream& stream;
  LastResort* last_resort;
  std::uint16_t seq = 0;
  std::optional<std::uint8_t> keyed_to;  // the radio's address while the last PTT command keyed it

  IcomResult<void> send_frame(std::span<const std::uint8_t> frame) {
    const auto& st = stream.state();
    auto sent = stream.send_tracked(encode_data(st.local_id(), st.remote_id(), seq, frame));
    // Moves on even when the send failed, so a number is not used twice.
    ++seq;
    return sent;
  }
  void send_open(bool open) {
    const auto& st = stream.state();
    (void)stream.send_tracked(encode_open_close(st.local_id(), st.remote_id(), seq, open));
    // Only an open message uses up a number; a close carries the current one and leaves it as it
    // is.
    if (open) ++seq;
  }
  // Every whole frame of `acc` from the link, one data packet each.
  void forward(std::vector<std::uint8_t>& acc) {
    for (const CivFrame& f : civ::parse_frames(acc)) {
      auto bytes = f.encode();
      if (!bytes) continue;  // never a frame that would end early
      // After a failed send the remaining frames of this parse are not sent.
      if (!send_frame(*bytes)) break;
      // data[0] is the sub-command and data[1] the PTT state. A frame without a state byte has
      // size 1 and leaves keyed_to alone. This runs only after a successful send, so it records
      // what was really handed to the stream.
      if (f.cmd == 0x1C && f.data.size() == 2 && f.data[0] == 0x00) {
        keyed_to = f.data[1] != 0 ? std::optional<std::uint8_t>(f.to) : std::nullopt;
        if (last_resort) last_resort->note_ptt(f.to, keyed_to.has_value());
      }
    }
  }
  // The session must not end with the radio transmitting: PTT off first, then close.
  void close(std::string_view label) {
    if (keyed_to && send_frame(ptt_off_frame(*keyed_to))) {
      TAMRIX_WARN(kTarget, "{}: CI-V closing while keyed; PTT off sent first", label);
      if (last_resort) last_resort->note_ptt(*keyed_to, false);
    }
    // Comes after PTT off, which it reports as done to anyone waiting in unkey_if_keyed(), and
    // before the close message, so that no direct write can follow that message.
    if (last_resort) last_resort->close();
    send_open(false);
    (void)stream.send_disconnect();
  }
};

}  // namespace

std::vector<std::uint8_t> encode_open_close(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                            bool open) {
  auto p = proto::encode_header(22, 0, 0, local_id, remote_id);
  p[16] = 0xC0;
  p[17] = 0x01;
  p[18] = 0x00;
  proto::put_be16(p, 19, inner_seq);
  p[21] = open ? 0x04 : 0x00;
  return p;
}

std::vector<std::uint8_t> encode_data(std::uint32_t local_id, std::uint32_t remote_id, std::uint16_t inner_seq,
                                      std::span<const std::uint8_t> frame) {
  // The frame starts at byte 21: an 8-byte frame makes a 29-byte packet. Its length is
  // little-endian at 17, the inner sequence big-endian at 19.
  auto p = proto::encode_header(static_cast<std::uint32_t>(21 + frame.size()), 0, 0, local_id, remote_id);
  p[16] = 0xC1;
  proto::put_le16(p, 17, static_cast<std::uint16_t>(frame.size()));
  proto::put_be16(p, 19, inner_seq);
  std::copy(frame.begin(), frame.end(), p.begin() + 21);
  return p;
}

// Takes no lock, as nobody else may use the object by now. The descriptor is still open only if
// open() succeeded and close() was never called.
LastResort::~LastResort() {
  if (fd_ < 0) return;
  if (!closed_ && keyed_to_) {
    if (write_ptt_off_locked())
      TAMRIX_WARN(kTarget, "Icom-net: the CI-V task ended without closing while keyed; PTT off written on the socket");
    else
      TAMRIX_ERROR(kTarget, "Icom-net: the CI-V task ended without closing while keyed; PTT off could not be sent");
  }
  ::close(fd_);
}

void LastResort::open(const IcomStream& stream, std::uint16_t inner_seq) {
  // A duplicate shares the socket and its connected peer but stays usable after the stream has
  // closed its own descriptor. If it cannot be made, fd_ is -1 and later writes return false.
  const int fd = stream.native_handle() >= 0 ? ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  local_id_ = stream.state().local_id();
  remote_id_ = stream.state().remote_id();
  next_seq_ = stream.state().next_seq();
  inner_seq_ = inner_seq;
}

// Called after each turn of run()'s loop, so that a direct write goes on from the numbers the task
// last used.
void LastResort::note(const IcomStreamState& state, std::uint16_t inner_seq) {
  std::lock_guard lock(m_);
  next_seq_ = state.next_seq();
  inner_seq_ = inner_seq;
}

void LastResort::note_ptt(std::uint8_t radio_addr, bool on) {
  std::lock_guard lock(m_);
  keyed_to_ = on ? std::optional<std::uint8_t>(radio_addr) : std::nullopt;
}

void LastResort::close() {
  {
    std::lock_guard lock(m_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }
  // Notified after the lock is released, so the woken thread can take it at once.
  closed_cv_.notify_all();
}

bool LastResort::write(std::span<const std::uint8_t> frame) const noexcept {
  std::lock_guard lock(m_);
  return write_locked(frame);
}

// Blocks the calling thread for up to task_limit if the radio is keyed. True means that nothing
// was keyed, that the task has closed the channel, or that PTT off was written here.
bool LastResort::unkey_if_keyed(std::chrono::milliseconds task_limit) noexcept {
  std::unique_lock lock(m_);
  if (!keyed_to_ || closed_) return true;
  // The wait gives up the lock, which the task needs to get through close().
  if (closed_cv_.wait_for(lock, task_limit, [&] { return closed_; })) return true;
  return write_ptt_off_locked();
}

bool LastResort::write_locked(std::span<const std::uint8_t> frame) const noexcept {
  // encode_data() allocates and may throw; an exception leaving this noexcept function would end
  // the program.
  try {
    const bool ptt_off = is_ptt_off(frame);
    if (ptt_off && closed_ && !keyed_to_) return true;  // the task's close step has unkeyed the radio
    if (fd_ < 0 || closed_) return false;
    auto p = encode_data(local_id_, remote_id_, inner_seq_, frame);
    // encode_data() leaves the outer sequence at 0, and this path goes round send_tracked(), so it
    // is filled in here.
    proto::put_le16(p, 6, next_seq_);
    // The lock is held, so the send must not block; MSG_NOSIGNAL turns a SIGPIPE into an error
    // return. On failure the numbers stay as they were.
    const ssize_t n = ::send(fd_, p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(p.size())) return false;
    // A second frame must not repeat these numbers.
    ++next_seq_;
    ++inner_seq_;
    if (ptt_off) keyed_to_.reset();
    return true;
  } catch (...) {
    return false;
  }
}

// True also when there is nothing to unkey.
bool LastResort::write_ptt_off_locked() const noexcept {
  return !keyed_to_ || write_locked(ptt_off_frame(*keyed_to_));
}

runtime::Task<void> run(IcomStream stream, runtime::PipeEnd pipe_end, runtime::StopToken shutdown, std::string label,
                        Constants c, std::shared_ptr<LastResort> last_resort) {
  // A return here leaves last_resort unopened and with no key noted, so unkey_if_keyed() does not
  // wait.
  if (auto hs = co_await stream.handshake(c.handshake_timeout); !hs) {
    TAMRIX_ERROR(kTarget, "{}: CI-V handshake failed: {}", label, hs.error().message());
    co_return;
  }
  TAMRIX_INFO(kTarget, "{}: CI-V sub-stream ready", label);
  Channel channel{stream, last_resort.get()};
  channel.send_open(true);
  // Follows the open message, which used inner number 0, so the copy starts at 1.
  if (last_resort) last_resort->open(stream, channel.seq);
  const runtime::Instant open_until = runtime::Clock::now() + c.open_for;
  bool data_seen = false;

  // Shared because the pump reads from this end while the loop below writes to it.
  auto pipe = std::make_shared<runtime::PipeEnd>(std::move(pipe_end));
  // With four blocks queued the pump waits, which holds back the writer of the pipe instead of
  // growing memory.
  auto [chunk_tx, chunks] = runtime::Channel<std::vector<std::uint8_t>>::bounded(4);
  PumpGuard pump_guard{runtime::RuntimeHandle::current()->spawn(pump(pipe, std::move(chunk_tx)))};

  runtime::Interval open_iv(c.open_retry), ping_iv(c.ping), idle_iv(c.idle), rtx_iv(c.retransmit);
  std::vector<std::uint8_t> buf(IcomStreamConstants::kRecvBuffer);
  // Kept across turns, since a frame can be split over two pipe reads.
  std::vector<std::uint8_t> acc;

  for (;;) {
    auto r = co_await runtime::select(shutdown, runtime::fd_readable(stream.watch()), runtime::or_closed(chunks),
                                      open_iv, ping_iv, idle_iv, rtx_iv);
    bool teardown = false;
    switch (r.index()) {
      case 0: teardown = true; break;
      case 1: {
        auto got = read_ready_datagram(stream, buf, kTarget, label, "CI-V");
        if (got.teardown) {
          teardown = true;
          break;
        }
        if (!got.data) break;
        const auto& p = got.data->packet;
        const std::uint32_t len = proto::le32(p, 0);
        // 21 header bytes and at least one of payload. A length of 29 passes 8 bytes on; anything
        // after the stated length is ignored.
        if (len < 22 || len > p.size()) break;
        data_seen = true;
        auto w = co_await pipe->write(std::span(p).subspan(21, len - 21));
        if (!w.ok()) teardown = true;
        break;
      }
      case 2: {
        std::optional<std::vector<std::uint8_t>> chunk = std::move(r).get<2>();
        // No value means the queue has closed, an empty block that the pipe has ended; either way
        // no more commands can come.
        if (!chunk || chunk->empty()) {
          teardown = true;
          break;
        }
        acc.insert(acc.end(), chunk->begin(), chunk->end());
        channel.forward(acc);
        break;
      }
      case 3:
        // The open message is repeated until the radio's first data arrives or open_for has
        // passed, each time with a new inner number.
        if (!data_seen && runtime::Clock::now() < open_until) channel.send_open(true);
        break;
      case 4: (void)stream.send_ping(); break;
      case 5: (void)stream.send_idle(); break;
      case 6: (void)stream.request_retransmit(); break;
      default: teardown = true; break;
    }
    if (teardown) break;
    if (last_resort) last_resort->note(stream.state(), channel.seq);
  }
  channel.close(label);
  TAMRIX_DEBUG(kTarget, "{}: CI-V sub-stream closed", label);
}

}  // namespace tamrix::cat::icom_net::civ_link
