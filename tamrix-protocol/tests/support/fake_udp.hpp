#pragma once
// A scripted UDP peer on a loopback address, for tests: it records every datagram it gets and
// answers through a callback. Plain POSIX sockets on its own thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tamrix/protocol/frame.hpp"
#include "tamrix/protocol/net.hpp"

namespace tamrix::protocol::testing {

inline sockaddr_in to_sockaddr(const SocketAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.data(), 4);
  return s;
}

inline SocketAddr from_sockaddr(const sockaddr_in& s) {
  SocketAddr a;
  std::memcpy(a.ip.data(), &s.sin_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

// A loopback address 127.0.0.N that is unlikely to be in use by a parallel test.
inline std::uint8_t random_host() {
  static std::mt19937 rng(std::random_device{}());
  return static_cast<std::uint8_t>(20 + rng() % 230);
}

class FakeUdpPeer {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr from;
    // When the kernel took it in (on loopback: when it was sent), on the steady clock.
    std::chrono::steady_clock::time_point at;
  };
  using Responder = std::function<void(FakeUdpPeer&, const Datagram&)>;

  // Binds the address (127.0.0.N:port); tries other N when that one is taken and `any_host`.
  explicit FakeUdpPeer(SocketAddr addr, bool any_host = true) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      auto s = to_sockaddr(addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) break;
      ::close(fd_);
      fd_ = -1;
      if (!any_host) break;
      addr.ip[3] = random_host();
    }
    if (fd_ < 0) return;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    addr_ = from_sockaddr(bound);
    timeval tv{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeUdpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FakeUdpPeer(const FakeUdpPeer&) = delete;
  FakeUdpPeer& operator=(const FakeUdpPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  SocketAddr address() const { return addr_; }
  void respond(Responder r) {
    std::lock_guard l(m_);
    responder_ = std::move(r);
  }

  void send_to(const std::vector<std::uint8_t>& bytes, const SocketAddr& to) {
    auto s = to_sockaddr(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  template <std::size_t N>
  void send_to(const std::array<std::uint8_t, N>& bytes, const SocketAddr& to) {
    send_to(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), to);
  }

  std::vector<Datagram> received() const {
    std::lock_guard l(m_);
    return got_;
  }
  std::size_t count() const {
    std::lock_guard l(m_);
    return got_.size();
  }
  // Waits until at least n datagrams have arrived.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return got_.size() >= n; });
  }
  // Waits until `pred(received)` holds.
  bool wait_until(const std::function<bool(const std::vector<Datagram>&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return pred(got_); });
  }

 private:
  // The kernel's receive stamp moved onto the steady clock: this thread may run long after the
  // datagram arrived, so the time it reads the datagram says little about when it was sent.
  static std::chrono::steady_clock::time_point kernel_time(msghdr& msg) {
    const auto now = std::chrono::steady_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      const auto stamped = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec)));
      const auto age = std::chrono::system_clock::now() - stamped;
      if (age > std::chrono::system_clock::duration::zero()) return now - age;
      return now;
    }
    return now;
  }

  void run() {
    std::vector<std::uint8_t> buf(4096);
    while (!stop_) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) continue;
      Datagram d{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), from_sockaddr(from), kernel_time(msg)};
      Responder r;
      {
        std::lock_guard l(m_);
        got_.push_back(d);
        r = responder_;
      }
      cv_.notify_all();
      if (r) r(*this, d);
    }
  }

  int fd_ = -1;
  SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
  Responder responder_;
};

// A protocol-1 radio on 127.0.0.N that records what it gets and streams EP6 frames at the 48 kHz pace to whoever sent to
// it last, while streaming is on.
class StreamingRadio {
 public:
  StreamingRadio() : peer_(SocketAddr::v4(127, 0, 0, random_host(), 0)) {
    peer_.respond([this](FakeUdpPeer&, const FakeUdpPeer::Datagram& d) {
      std::lock_guard l(m_);
      client_ = d.from;
    });
    thread_ = std::thread([this] { run(); });
  }
  ~StreamingRadio() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return peer_.ok(); }
  SocketAddr address() const { return peer_.address(); }
  void go_quiet() { streaming_ = false; }
  // Forward and reflected power words in every frame from now on (0, 0: none).
  void report_power(std::uint16_t forward, std::uint16_t reflected) {
    power_ = static_cast<std::uint32_t>(forward) << 16 | reflected;
  }
  FakeUdpPeer& peer() { return peer_; }

 private:
  void run() {
    std::vector<std::uint8_t> f(kFrameSize, 0);
    f[0] = 0xEF;
    f[1] = 0xFE;
    f[2] = 0x01;
    f[3] = 0x06;
    for (std::uint32_t seq = 1; !stop_; ++seq) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::optional<SocketAddr> to;
      {
        std::lock_guard l(m_);
        to = client_;
      }
      if (!streaming_ || !to) continue;
      write_be32(f.data() + 4, seq);
      const std::uint32_t power = power_;
      for (int s = 0; s < 2; ++s) {
        auto* sub = f.data() + kSubframeOffsets[s];
        sub[0] = sub[1] = sub[2] = 0x7F;
        if (power == 0) {
          sub[3] = static_cast<std::uint8_t>(s == 0 ? 0x00 : 0x08);
        } else if (s == 0) {
          sub[3] = 0x08;  // exciter, forward
          write_be16(sub + 6, static_cast<std::uint16_t>(power >> 16));
        } else {
          sub[3] = 0x10;  // reflected
          write_be16(sub + 4, static_cast<std::uint16_t>(power & 0xFFFF));
        }
      }
      peer_.send_to(f, *to);
    }
  }

  FakeUdpPeer peer_;
  std::mutex m_;
  std::optional<SocketAddr> client_;
  std::atomic<bool> streaming_{true};
  std::atomic<std::uint32_t> power_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tamrix::protocol::testing
