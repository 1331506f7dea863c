/*
 * Serves many clients over one UDP socket. run_emulator_task receives every datagram, answers
 * discovery itself and keeps a map from sender address to client task. A start spawns
 * emulator_client_task, data packets reach it through a bounded queue, and a stop arrives over a
 * separate one-shot channel. Each client task owns its EmulatedRadio, feeds it the queued frames
 * and sends frames back through the shared socket at the pace its settings demand. A task may also
 * end by itself when idle; the receiving side then finds its queue closed and removes the entry.
 */
#include "tamrix/emu/emulator.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <functional>
#include <random>
#include <shared_mutex>
#include <string>

#include "tamrix/base/log.hpp"
#include "tamrix/protocol/udp.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::emu {

namespace {
using namespace tamrix::protocol;
using Socket = asio::ip::udp::socket;
constexpr const char* kTarget = "tamrix_emu::protocol1";
constexpr const char* kAppTarget = "tamrix_gui::app";
constexpr std::uint32_t kSweepEvery = 100;

using Datagram = std::vector<std::uint8_t>;

// A frame has two subframes, so its period is the time 2 * slots samples last: with 63 slots at
// 48000, 126 samples or 2.625 ms. A rate of 0 is taken as 48000 to avoid dividing by zero.
runtime::Duration frame_period(std::uint8_t receivers, std::uint32_t rate) {
  const double slots = static_cast<double>(ep6_slots(receivers));
  const double seconds = 2.0 * slots / static_cast<double>(rate == 0 ? 48000 : rate);
  return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

struct ClientHandle {
  runtime::Sender<Datagram> queue;
  runtime::OneShotSender<bool> stop;
};

// Waits until a source is ready, handles one event, and waits again. The radio is touched by this
// task alone and needs no lock; settings and echo are shared and have theirs. Whether a stop or
// the idle limit ends the loop, control reaches the recorder release at the bottom.
runtime::Task<void> emulator_client_task(SocketAddr client, std::shared_ptr<Socket> socket, EmulatorIdentity identity,
                                         std::shared_ptr<SharedSignalSettings> settings,
                                         std::shared_ptr<SharedEcho> echo, runtime::Receiver<Datagram> queue,
                                         runtime::OneShotReceiver<bool> stop, EmulatorTiming timing,
                                         std::shared_ptr<std::atomic<std::size_t>> running) {
  // Counted down only once the frames queued before the stop are applied: an owner that stops
  // the runtime when the count reaches zero must not lose the unkey.
  struct Running {
    std::shared_ptr<std::atomic<std::size_t>> n;
    ~Running() {
      if (n) n->fetch_sub(1, std::memory_order_acq_rel);
    }
  } counted{std::move(running)};
  const SignalSettings start = settings->read();
  EmulatedRadio radio(client, identity, start);
  std::uint8_t interval_n = radio.receivers();
  std::uint32_t interval_rate = radio.sample_rate();
  runtime::Interval ticks(frame_period(interval_n, interval_rate), runtime::MissedTick::Burst);
  runtime::Deadline idle(runtime::Clock::now() + timing.client_idle);
  bool queue_open = true;
  Frame frame{};
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(std::hash<std::string>{}(client.to_string())));

  enum Source { Tick, Queue, Stop, Idle };
  for (bool stopping = false; !stopping;) {
    runtime::detail::WaitSource* sources[4];
    std::size_t n = 0;
    sources[n++] = &ticks.ready_source();
    // A closed queue is left out of the wait; the remaining sources still wake the task.
    if (queue_open) sources[n++] = &queue.ready_source();
    sources[n++] = &stop.receiver().ready_source();
    sources[n++] = &idle.ready_source();
    co_await udp::wait_any(sources, n);

    // The first source to be checked is drawn at random, so a source that is ready all the time
    // cannot starve the others. Drawing 2 gives the order Stop, Idle, Tick, Queue. The seed comes
    // from the client's address.
    const unsigned first = static_cast<unsigned>(rng() % 4);
    for (unsigned i = 0; i < 4 && !stopping; ++i) {
      const auto src = static_cast<Source>((first + i) % 4);
      if (src == Tick) {
        if (!ticks.poll_tick()) continue;
        radio.set_noise_level(settings->read().noise_level);
        // The client can change both values through its control words. The pace is then set anew,
        // with the first tick one full period from now.
        if (radio.receivers() != interval_n || radio.sample_rate() != interval_rate) {
          TAMRIX_INFO(kTarget, "P1 [{}] Streaming params changed: nddc {} -> {}, rate {} -> {}", client, interval_n,
                      radio.receivers(), interval_rate, radio.sample_rate());
          interval_n = radio.receivers();
          interval_rate = radio.sample_rate();
          ticks = runtime::Interval(runtime::Clock::now() + frame_period(interval_n, interval_rate),
                                    frame_period(interval_n, interval_rate), runtime::MissedTick::Burst);
        }
        {
          // The lock starts out empty and stays so without an echo. The block ends before the
          // send, so the echo is locked just while the frame is filled.
          std::shared_lock<std::shared_mutex> lock;
          const EchoState* playing = nullptr;
          if (echo) {
            lock = std::shared_lock(echo->lock);
            if (echo->state.mode != EchoMode::Off) playing = &echo->state;
          }
          radio.build_ep6_frame(frame, playing);
        }
        if (auto ec = udp::send_now(*socket, frame, client))
          TAMRIX_ERROR(kTarget, "P1 [{}] Send error: {}", client, ec.message());
        break;
      }
      if (src == Queue) {
        if (!queue_open) continue;
        auto d = queue.try_recv();
        if (!d.ok()) {
          if (d.error() == runtime::TryRecvError::Closed) queue_open = false;
          continue;
        }
        // A datagram too short to be a frame still shows that the client is alive, so the deadline
        // moves before the size check.
        idle.reset(runtime::Clock::now() + timing.client_idle);
        if (d->size() < kFrameSize) break;
        for (std::size_t off : kSubframeOffsets)
          if (has_sync(d->data() + off)) radio.apply_ep2_subframe(d->data() + off, echo.get());
        break;
      }
      if (src == Stop) {
        auto s = stop.try_recv();
        // Empty is the one result that means no stop yet; any other, such as a sender that is
        // gone, ends the task too.
        if (!s.ok() && s.error() == runtime::TryRecvError::Empty) continue;
        // Frames that arrived before the stop still count, in order, as on a radio: the last
        // one may be the unkey.
        while (queue_open) {
          auto d = queue.try_recv();
          if (!d.ok()) break;
          if (d->size() < kFrameSize) continue;
          for (std::size_t off : kSubframeOffsets)
            if (has_sync(d->data() + off)) radio.apply_ep2_subframe(d->data() + off, echo.get());
        }
        stopping = true;
        break;
      }
      if (!idle.expired()) continue;
      TAMRIX_INFO(kTarget, "P1 [{}] No datagram for {} s, dropping client", client,
                  std::chrono::duration<double>(timing.client_idle).count());
      stopping = true;
    }
  }
  TAMRIX_INFO(kTarget, "P1 [{}] Client task stopping", client);
  // A client that vanishes while keyed would otherwise stay counted as a recorder, and its
  // recording would not be finished.
  if (radio.release_on_stop(echo.get()))
    TAMRIX_INFO(kTarget, "P1 [{}] Released echo recorder on {} Hz", client, radio.recording_frequency());
}

}  // namespace

// On success the caller owns the descriptor; on failure nothing is left open.
Result<BoundSocket, ProtocolError> bind_emulator_socket(SocketAddr address) {
  if (!address.is_v4() || !address.is_loopback())
    return Err{ProtocolError::io("the emulator listens on loopback addresses only")};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{ProtocolError::io(std::error_code(errno, std::system_category()).message(), errno)};
  asio::ip::udp::endpoint ep = udp::to_endpoint(address);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Err{ProtocolError::io(std::error_code(e, std::system_category()).message(), e)};
  }
  // With port 0 the system picks the port, so the real address is read back. The length goes in as
  // the room available and comes out as the size used.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  ::getsockname(fd, ep.data(), &len);
  ep.resize(len);
  return BoundSocket{fd, udp::from_endpoint(ep)};
}

runtime::Task<void> run_emulator_task(BoundSocket bound, EmulatorIdentity identity,
                                      std::shared_ptr<SharedSignalSettings> settings, std::shared_ptr<SharedEcho> echo,
                                      EmulatorTiming timing, std::shared_ptr<std::atomic<std::size_t>> clients_now) {
  TAMRIX_INFO(kAppTarget, "Starting emulator task on {}...", bound.address);
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "the emulator runs on the runtime");
  auto socket = std::make_shared<Socket>(runtime::asio_bridge::current_io_context());
  std::error_code ec;
  socket->assign(asio::ip::udp::v4(), bound.fd, ec);
  // As long as assign has not succeeded, the socket object does not own the descriptor, so it is
  // closed by hand. The early return further down needs no close, since the object does it.
  if (ec) {
    ::close(bound.fd);
    TAMRIX_ERROR(kAppTarget, "Failed to convert emulator socket: {}", ec.message());
    co_return;
  }
  // Asks the socket itself, because a BoundSocket can be filled in without going through
  // bind_emulator_socket.
  const auto local = socket->local_endpoint(ec);
  if (ec || !local.address().is_loopback()) {
    // The emulator is for this computer only.
    TAMRIX_ERROR(kAppTarget, "Failed to convert emulator socket: {} is not a loopback address",
                 ec ? ec.message() : local.address().to_string());
    co_return;
  }
  socket->non_blocking(true, ec);
  if (!settings) settings = std::make_shared<SharedSignalSettings>();

  std::map<SocketAddr, ClientHandle> clients;
  std::uint32_t data_count = 0;
  std::array<std::uint8_t, 2048> buf{};
  udp::Readable readable(*socket);
  const auto reply = build_discovery_reply(identity);

  // A closed queue means the receiving task has ended. erase returns the next entry, so the loop
  // advances by itself only when it keeps one.
  auto remove_exited = [&] {
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->second.queue.is_closed()) {
        TAMRIX_INFO(kTarget, "P1 [{}] Client task exited, removing", it->first);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  };

  for (;;) {
    co_await udp::wait_readable(readable);
    auto r = udp::try_receive(*socket, buf, readable);
    if (r.error) {
      TAMRIX_ERROR(kTarget, "P1 Recv error: {}", udp::io_error(r.error));
      continue;
    }
    if (!r.got) continue;
    const SocketAddr from = r.from;
    const std::uint8_t* b = buf.data();
    if (r.size >= 3) TAMRIX_DEBUG(kTarget, "P1 Recv {} bytes from {} type=0x{:02x}", r.size, from, b[2]);
    // Four bytes are the least that the checks below read.
    if (r.size < 4 || b[0] != 0xEF || b[1] != 0xFE) continue;
    if (b[2] == kKindDiscovery) {
      TAMRIX_INFO(kTarget, "P1 Discovery request from {}", from);
      (void)udp::send_now(*socket, reply, from);
      TAMRIX_INFO(kTarget, "P1 Discovery response sent ({} bytes)", reply.size());
    } else if (b[2] == kKindStartStop && b[3] == 0x01) {
      auto existing = clients.find(from);
      if (existing != clients.end() && existing->second.queue.is_closed()) {
        // Its task has ended (dropped while idle): a new start begins a new client.
        TAMRIX_INFO(kTarget, "P1 [{}] Client task exited, removing", from);
        clients.erase(existing);
        existing = clients.end();
      }
      if (existing != clients.end()) {
        TAMRIX_INFO(kTarget, "P1 [{}] Already connected, ignoring start", from);
        continue;
      }
      // Tasks that ended while idle may still hold places, so they are cleared before a newcomer
      // is refused.
      if (clients.size() >= kMaxClients) remove_exited();
      if (clients.size() >= kMaxClients) {
        TAMRIX_WARN(kTarget, "P1 [{}] Rejected: client limit reached ({})", from, kMaxClients);
        continue;
      }
      auto [qtx, qrx] = runtime::Channel<Datagram>::bounded(kClientQueue);
      auto [stx, srx] = runtime::oneshot<bool>();
      // Counted before the spawn, so that an owner does not read zero while a task is about to
      // begin. The Running object in the task counts it down again.
      if (clients_now) clients_now->fetch_add(1, std::memory_order_acq_rel);
      rt->spawn(emulator_client_task(from, socket, identity, settings, echo, std::move(qrx), std::move(srx), timing,
                                     clients_now));
      clients.emplace(from, ClientHandle{std::move(qtx), std::move(stx)});
      TAMRIX_INFO(kTarget, "P1 [{}] Client connected ({} total)", from, clients.size());
    } else if (b[2] == kKindStartStop && b[3] == 0x00) {
      auto it = clients.find(from);
      if (it == clients.end()) {
        TAMRIX_INFO(kTarget, "P1 [{}] Stop (not connected)", from);
        continue;
      }
      // Taking the handle out of the map frees the address at once: a new start from it is
      // accepted even while the old task is still working through its queue.
      ClientHandle h = std::move(it->second);
      clients.erase(it);
      (void)std::move(h.stop).send(true);
      TAMRIX_INFO(kTarget, "P1 [{}] Client disconnected ({} remain)", from, clients.size());
    } else if (b[2] == kKindData) {
      auto it = clients.find(from);
      if (it != clients.end()) {
        // The bytes are copied because buf is reused for the next datagram. try_send does not
        // wait, so one slow client cannot hold up the others; when its 64 places are taken, the
        // packet is lost.
        if (!it->second.queue.try_send(Datagram(b, b + r.size)).ok())
          TAMRIX_WARN(kTarget, "P1 [{}] Command channel full, dropping packet", from);
      } else {
        TAMRIX_DEBUG(kTarget, "P1 [{}] Pre-start data packet (no client yet)", from);
      }
      // Every 100th data packet, from connected senders or not, triggers a sweep for clients whose
      // task has ended without a stop.
      if (++data_count > kSweepEvery - 1) {
        data_count = 0;
        remove_exited();
      }
    }
  }
}

}  // namespace tamrix::emu
