// The running emulator on loopback: each input is a series of datagrams sent from a new client
// socket. Afterwards the service must still answer discovery, and everything it sent back must
// be a whole EP6 frame or the discovery reply.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "fuzz_target.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/runtime/runtime.hpp"

using namespace tamrix;
using namespace std::chrono_literals;

namespace {

struct Service {
  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  protocol::SocketAddr address;
  runtime::TaskHandle<void> task;
};

Service& service() {
  static Service* s = [] {
    auto* svc = new Service;  // lives as long as the process: its threads serve every input
    auto bound = emu::bind_emulator_socket();
    FUZZ_CHECK(bound.ok());
    svc->address = bound->address;
    svc->task = svc->rt.handle().spawn(emu::run_emulator_task(
        *bound, emu::EmulatorIdentity{}, std::make_shared<emu::SharedSignalSettings>(), std::make_shared<emu::SharedEcho>()));
    return svc;
  }();
  return *s;
}

sockaddr_in to_sockaddr(const protocol::SocketAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.bits_v4());
  return sa;
}

class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0);
    sockaddr_in local = to_sockaddr(protocol::SocketAddr::v4(127, 0, 0, 1, 0));
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  }
  ~Client() { ::close(fd_); }
  void send(std::span<const std::uint8_t> bytes, const protocol::SocketAddr& to) const {
    const sockaddr_in sa = to_sockaddr(to);
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // The next datagram within `limit`, or nothing.
  std::optional<std::size_t> receive(std::span<std::uint8_t> buf, std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_ = -1;
};

}  // namespace

TAMRIX_FUZZ_TARGET(emu_service) {
  Service& svc = service();
  Client client;
  // Each datagram: a two-byte big-endian length (at most 2048), then its bytes.
  for (std::size_t at = 0; at + 2 <= input.size();) {
    const std::size_t len = std::min<std::size_t>((std::size_t{input[at]} << 8 | input[at + 1]) & 0x7FF, input.size() - at - 2);
    client.send(input.subspan(at + 2, len), svc.address);
    at += 2 + len;
  }
  const auto probe = std::array<std::uint8_t, 63>{0xEF, 0xFE, 0x02};
  client.send(probe, svc.address);
  std::array<std::uint8_t, 4096> buf;
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !answered && std::chrono::steady_clock::now() < until;) {
    auto n = client.receive(buf, 1000ms);
    if (!n) continue;
    const std::span<const std::uint8_t> d(buf.data(), *n);
    FUZZ_CHECK(d.size() == protocol::kFrameSize || d.size() == 60);
    answered = d.size() == 60;
  }
  FUZZ_CHECK(answered);
  const auto stop = protocol::build_stop_datagram();
  client.send(stop, svc.address);
}
