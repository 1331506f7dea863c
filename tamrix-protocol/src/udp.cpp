/*
 * Connects Asio UDP sockets to the runtime's wait sources, so that tasks can await a datagram or a
 * deadline. A caller tries try_receive first and, when it yields nothing, awaits the Readable,
 * whose arm() starts an Asio wait that later fires the stored waker. The ready flag, waker and
 * in_flight mark are shared with that handler under one mutex.
 */
#include "tamrix/protocol/udp.hpp"

#include <cstring>

namespace tamrix::protocol::udp {

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 16);
  return {asio::ip::address_v6(b), a.port};
}

SocketAddr from_endpoint(const asio::ip::udp::endpoint& e) {
  SocketAddr s;
  s.port = e.port();
  const auto addr = e.address();
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    std::memcpy(s.ip.data(), b.data(), 4);
  } else {
    const auto v6 = addr.to_v6();
    // A dual-stack socket reports IPv4 peers as mapped IPv6; unwrapping them lets such an address
    // compare equal to its plain IPv4 form.
    if (v6.is_v4_mapped()) {
      const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
      std::memcpy(s.ip.data(), b.data(), 4);
    } else {
      s.family = SocketAddr::Family::V6;
      const auto b = v6.to_bytes();
      std::memcpy(s.ip.data(), b.data(), 16);
    }
  }
  return s;
}

ProtocolError io_error(const std::error_code& ec) { return ProtocolError::io(ec.message(), ec.value()); }

// True means ready now, with no waker stored. A socket error counts as ready too, so the waiter
// moves on instead of sleeping.
bool Readable::arm(const runtime::detail::Waker& w) {
  std::lock_guard lock(st_->m);
  if (st_->ready) return true;
  std::error_code ec;
  if (socket_.available(ec) > 0 || ec) {
    st_->ready = true;
    return true;
  }
  st_->waker = w;
  // One Asio wait is kept pending at most; arming again just replaces the waker it will fire.
  if (!st_->in_flight) {
    st_->in_flight = true;
    socket_.async_wait(asio::socket_base::wait_read, [st = st_](const std::error_code& e) {
      runtime::detail::Waker waker;
      {
        std::lock_guard l(st->m);
        st->in_flight = false;
        if (e == asio::error::operation_aborted) return;
        st->ready = true;
        waker = std::move(st->waker);
        st->waker = {};
      }
      // Woken after the lock is released, so code run by the waker can take it again.
      if (waker) waker.wake();
    });
  }
  return false;
}

void Readable::disarm(const runtime::detail::Waker& w) noexcept {
  std::lock_guard lock(st_->m);
  if (st_->waker.same_wait(w)) st_->waker = {};
}

void Readable::consumed() noexcept {
  std::lock_guard lock(st_->m);
  st_->ready = false;
}

Received try_receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Readable& readable) {
  Received r;
  asio::ip::udp::endpoint from;
  std::error_code ec;
  // Cleared before the read, so readiness signalled during it is not wiped out.
  readable.consumed();
  const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return r;
  if (ec) {
    r.error = ec;
    return r;
  }
  r.got = true;
  r.size = n;
  r.from = from_endpoint(from);
  return r;
}

runtime::Task<bool> wait_readable(Readable& readable, runtime::Instant deadline) {
  co_await runtime::detail::Checkpoint{};
  runtime::Deadline d(deadline);
  runtime::detail::WaitSource* sources[2] = {&readable, &d.ready_source()};
  co_await runtime::detail::WaitAny(sources, 2);
  // An expired deadline gives false even if the socket became readable as well.
  co_return !d.expired();
}

runtime::Task<void> wait_readable(Readable& readable) {
  co_await runtime::detail::Checkpoint{};
  co_await runtime::detail::WaitOne(readable);
}

runtime::Task<void> wait_any(runtime::detail::WaitSource* const* sources, std::size_t count) {
  co_await runtime::detail::Checkpoint{};
  co_await runtime::detail::WaitAny(sources, count);
}

std::error_code send_now(asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes, const SocketAddr& to) {
  std::error_code ec;
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(to), 0, ec);
  return ec;
}

}  // namespace tamrix::protocol::udp
