/*
 * Runs one task that owns the serial port and serves queued requests one at a time: it writes the
 * command, waits for the output queue to drain, then keeps a single pending slot until a matching
 * frame, an error frame or the deadline settles it. No further request leaves the queue while the
 * slot is taken. Frames that do not answer the pending request are broadcast to subscribers.
 * Callers reach the task through the bounded queue and get each answer on a one-shot channel.
 */
#include <array>
#include <chrono>
#include <random>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"
#include "tamrix/runtime/fd_watch.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat {
namespace {

constexpr const char* kTarget = "tamrix_cat::kenwood::transport";

using Reply = CatResult<std::string>;

// The one request whose answer is awaited; a frame that starts with the prefix settles it.
struct Pending {
  runtime::OneShotSender<Reply> reply;
  std::string prefix;
};

// The slot must be filled. The send result is ignored because the requester may have given up in
// the meantime.
void complete(std::optional<Pending>& pending, Reply r) {
  (void)std::move(pending->reply).send(std::move(r));
  pending.reset();
}

void broadcast(const runtime::BroadcastSender<std::string>& tx, std::string frame) { (void)tx.send(std::move(frame)); }

// Routes one frame. With prefix "FA", "FA00014074000" settles the request while "FB00007030000" is
// broadcast. The error frames are tested before the prefix, so that even an empty prefix cannot
// take "?" for an answer.
void deliver(std::optional<Pending>& pending, const runtime::BroadcastSender<std::string>& tx, std::string frame) {
  if (!pending) return broadcast(tx, std::move(frame));
  // A requester that gave up no longer claims frames; what arrives now goes to the subscribers.
  if (pending->reply.is_closed()) {
    pending.reset();
    return broadcast(tx, std::move(frame));
  }
  if (frame == "?") return complete(pending, Err{CatError::unsupported("kenwood: ? — command not recognized")});
  if (frame == "E" || frame == "O") return complete(pending, Err{CatError::nak()});
  if (frame.size() >= pending->prefix.size() && frame.compare(0, pending->prefix.size(), pending->prefix) == 0) {
    return complete(pending, std::move(frame));
  }
  broadcast(tx, std::move(frame));
}

bool would_block(const std::error_code& ec) { return ec == std::errc::resource_unavailable_try_again; }

// Sends the whole command across partial writes and waits for the port when it would block. The
// coroutine keeps references, so port, watch and command must live until it ends.
runtime::Task<Result<void, std::error_code>> write_all(serial::SerialPort& port, runtime::FdWatch& watch,
                                                       const std::string& command) {
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
  while (!data.empty()) {
    auto n = port.write_some(data);
    if (n.ok()) {
      // A write that accepts nothing counts as an error, or the loop would spin without progress.
      if (*n == 0) co_return Err{std::make_error_code(std::errc::io_error)};
      data = data.subspan(*n);
      continue;
    }
    if (!would_block(n.error())) co_return Err{n.error()};
    co_await watch.writable();
  }
  co_return Result<void, std::error_code>{};
}

// Polls the driver's output queue instead of tcdrain(), which would hold a runtime worker for as
// long as the bytes take on the wire. A failing query counts as drained.
runtime::Task<void> drain(serial::SerialPort& port, runtime::Duration step) {
  for (;;) {
    auto q = port.output_pending();
    if (!q.ok() || *q == 0) co_return;
    co_await runtime::sleep_for(step);
  }
}

// Ends when the request channel closes while no reply is pending, or on a read error or EOF. A
// failed write only fails its own request, and the loop goes on.
runtime::Task<void> run(serial::SerialPort port, runtime::Receiver<KenwoodRequest> requests,
                        runtime::BroadcastSender<std::string> unsolicited, KenwoodConstants constants) {
  runtime::FdWatch watch(port.fd());  // declared after the port, so it goes first
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(std::random_device{}() | 1u));
  std::array<std::uint8_t, KenwoodConstants::kReadChunk> scratch{};
  std::string buffer;
  buffer.reserve(KenwoodConstants::kInitialBuffer);
  std::optional<Pending> pending;
  // Read only while a request is pending; each request with a reply slot resets it.
  runtime::Deadline deadline(runtime::Instant::max());

  for (;;) {
    if (pending && pending->reply.is_closed()) pending.reset();

    bool readable = false;
    if (pending) {
      auto r = co_await runtime::select(rng, runtime::fd_readable(watch), deadline);
      // Index 1 is the deadline, the second argument of this select; the other select has the
      // request queue there.
      if (r.index() == 1) {
        complete(pending, Err{CatError::timeout()});
        continue;
      }
      readable = true;
    } else {
      auto r = co_await runtime::select(rng, runtime::fd_readable(watch), runtime::or_closed(requests));
      if (r.index() == 0) {
        readable = true;
      } else {
        std::optional<KenwoodRequest> req = std::move(r).get<1>();
        if (!req) {
          TAMRIX_DEBUG(kTarget, "kenwood request channel closed; driver exiting");
          break;
        }
        auto written = co_await write_all(port, watch, req->command);
        if (!written.ok()) {
          if (req->reply) {
            (void)std::move(*req->reply).send(Err{CatError::io(written.error())});
          } else {
            // Nobody waits for this one: say so, or a dead port goes unnoticed.
            TAMRIX_WARN(kTarget, "kenwood serial write failed: {}", written.error().message());
          }
          continue;
        }
        co_await drain(port, constants.drain_poll);
        if (req->reply) {
          // The clock starts after the drain, so reply_timeout does not include the time the
          // command spent in the output queue.
          deadline.reset(runtime::detail::saturating_after(runtime::Clock::now(), constants.reply_timeout));
          pending.emplace(Pending{std::move(*req->reply), std::move(req->prefix)});
        }
        continue;
      }
    }

    if (!readable) continue;
    auto n = port.read_some(scratch);
    if (!n.ok()) {
      // The watch can report readable with nothing to read; that is no error, just another wait.
      if (would_block(n.error())) continue;
      TAMRIX_ERROR(kTarget, "kenwood serial read error: {}", n.error().message());
      break;
    }
    if (*n == 0) {
      TAMRIX_WARN(kTarget, "kenwood serial closed (EOF)");
      break;
    }
    // A read can end in the middle of a frame or bring several. The unfinished part stays in
    // buffer for the next read; of the complete ones, the first match settles the request and
    // later ones are broadcast.
    buffer.append(reinterpret_cast<const char*>(scratch.data()), *n);
    for (std::string& frame : kenwood::frame::take_frames(buffer)) deliver(pending, unsolicited, std::move(frame));
  }
  // Dropping the pending slot, the queue and the port tells every waiting requester Closed.
}

// Takes its strings by value because the task may run after the caller's are gone. The reply
// timeout runs in the driver, from the moment the command is out, so time spent in the queue does
// not count.
CatTask<std::string> request_task(runtime::Sender<KenwoodRequest> tx, std::string command, std::string prefix) {
  auto slot = runtime::oneshot<Reply>();
  runtime::OneShotReceiver<Reply> reply_rx = std::move(slot.second);
  KenwoodRequest req{kenwood::frame::append_terminator(command), std::move(slot.first), std::move(prefix)};
  auto queued = co_await tx.send(std::move(req));
  if (!queued.ok()) co_return Err{CatError::closed()};
  std::optional<Reply> reply = co_await reply_rx.recv();
  // No value means that the driver dropped the slot without answering, as it does when it exits.
  if (!reply) co_return Err{CatError::closed()};
  co_return std::move(*reply);
}

// Success means the command is queued, not written; with no reply slot, a later write failure is
// only logged by the driver.
CatTask<void> send_task(runtime::Sender<KenwoodRequest> tx, std::string command) {
  KenwoodRequest req{kenwood::frame::append_terminator(command), std::nullopt, {}};
  auto queued = co_await tx.send(std::move(req));
  if (!queued.ok()) co_return Err{CatError::closed()};
  co_return CatResult<void>{};
}

}  // namespace

CatResult<KenwoodTransport> KenwoodTransport::open(const runtime::RuntimeHandle& rt, std::string_view path,
                                                   std::uint32_t baud, const KenwoodConstants& constants) {
  auto port = serial::SerialPort::open(path, serial::SerialOptions{baud, true});
  if (!port.ok()) return Err{CatError::serial(std::move(port).error())};
  // Some interfaces key PTT or CW on these lines; the radio's own interface wants them up.
  (void)port->set_dtr(true);
  (void)port->set_rts(true);
  return start(rt, std::move(port).value(), constants);
}

bool KenwoodTransport::write_now(std::string_view command) const noexcept {
  if (!last_resort_) return false;
  // Goes past the queue, so the driver may be in the middle of a command. The leading ';' ends
  // that fragment, and this command then stands alone.
  std::string bytes = ";";
  bytes.append(command);
  bytes.push_back(';');
  return last_resort_->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             std::chrono::milliseconds(200));
}

KenwoodTransport KenwoodTransport::start(const runtime::RuntimeHandle& rt, serial::SerialPort port,
                                         const KenwoodConstants& constants) {
  // The descriptor must be read before the port moves into the task, and likewise the subscriber
  // handle taken before bc.first moves.
  auto last_resort = std::make_shared<serial::LastResortWriter>(port.fd());
  auto [req_tx, req_rx] = runtime::Channel<KenwoodRequest>::bounded(KenwoodConstants::kRequestQueue);
  auto bc = runtime::Broadcast<std::string>::make(KenwoodConstants::kUnsolicitedCapacity);
  runtime::BroadcastSubscriber<std::string> frames = bc.first.subscriber();
  (void)rt.spawn(run(std::move(port), std::move(req_rx), std::move(bc.first), constants));
  return KenwoodTransport(std::move(req_tx), std::move(frames), std::move(last_resort));
}

CatTask<std::string> KenwoodTransport::request(std::string command, std::string prefix) const {
  return request_task(requests_, std::move(command), std::move(prefix));
}

CatTask<void> KenwoodTransport::send(std::string command) const { return send_task(requests_, std::move(command)); }

}  // namespace tamrix::cat
