#pragma once
// UDP helpers shared by the discovery runs, the protocol-1 client and the emulator. Includes
// asio: include from .cpp files only.
#include <asio.hpp>

#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/net.hpp"
#include "tamrix/runtime/asio_bridge.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"

namespace tamrix::protocol::udp {

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a);
SocketAddr from_endpoint(const asio::ip::udp::endpoint& e);
ProtocolError io_error(const std::error_code& ec);

// A socket's readiness for reading as a wait source: ready when a datagram (or a pending
// error) waits. The wait it starts stays in flight until the socket becomes readable or
// closes, so arming and disarming never race with the reactor.
class Readable final : public runtime::detail::WaitSource {
 public:
  explicit Readable(asio::ip::udp::socket& socket) : socket_(socket), st_(std::make_shared<State>()) {}
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;

  bool arm(const runtime::detail::Waker& w) override;
  void disarm(const runtime::detail::Waker& w) noexcept override;
  // Call after a receive found nothing (or consumed the last datagram).
  void consumed() noexcept;

 private:
  struct State {
    std::mutex m;
    runtime::detail::Waker waker;
    bool in_flight = false;
    bool ready = false;
  };
  asio::ip::udp::socket& socket_;
  std::shared_ptr<State> st_;
};

// Non-blocking receive: the datagram's size, or nothing (would block), or an error.
struct Received {
  std::size_t size = 0;
  SocketAddr from;
  std::error_code error;
  bool got = false;
};
Received try_receive(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer, Readable& readable);

// Waits until the socket is readable or `deadline` passes; true when readable.
runtime::Task<bool> wait_readable(Readable& readable, runtime::Instant deadline);
// Waits until the socket is readable.
runtime::Task<void> wait_readable(Readable& readable);
// Waits until any source is ready; an abort and yield point even when one always is.
runtime::Task<void> wait_any(runtime::detail::WaitSource* const* sources, std::size_t count);

// Sends one datagram without waiting (safe from several tasks on a shared socket).
std::error_code send_now(asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes, const SocketAddr& to);

}  // namespace tamrix::protocol::udp
