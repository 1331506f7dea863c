// Eight loopback clients, each asking 20,000 questions one after another, against this server
// and against Hamlib's rigctld with its dummy rig (started here on another port). Counters:
// queries per second over the whole run and the 99th percentile of the round trip. The dummy rig
// takes about 21 ms per "F" even with one client, so the anchor's alternating row asks 200
// questions per client: both counters are rates, not totals.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/rigctl/server.hpp"
#include "tamrix/runtime/runtime.hpp"

// Times question-and-answer traffic over loopback TCP against two servers, one running inside this
// process and one spawned as a child. Each benchmark builds a server object, passes its port to
// the load driver and turns the result into counters or a skip message. The server objects stop
// what they started in their destructors, so they must outlive the load run. Client threads share
// only a start latch and two failure flags; each fills its own latency list, and the lists are
// merged after all threads have joined.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamrix;

constexpr int kClients = 8;
constexpr int kQueriesPerClient = 20000;
// Half of the 200 questions are "F", so at about 21 ms each one client needs at least 100 x 21 ms
// = 2.1 s; with 20,000 questions it would be 210 s.
constexpr int kAnchorQueriesSetGet = 200;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without TCP_NODELAY the kernel could hold back a short query while earlier data is
  // unacknowledged, and that wait would count as round-trip time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The address is bound with port 0, so the kernel picks an unused port and getsockname reads it
// back. The socket is closed again so that the child process can bind the same number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads one reply line; false when the server went away.
bool read_line(int fd, std::string& buf) {
  // Looks in buf before receiving, because one recv may bring more than a line or only part of
  // one. Bytes after the newline stay in buf for the next call, so a connection must keep using
  // the same buf.
  for (;;) {
    const std::size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[512];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Load {
  double qps = 0;
  double p99_us = 0;
  bool failed = false;
  // Gets a text even when the run succeeded, so it means something only if failed is true.
  std::string why;
};

Load run_load(std::uint16_t port, bool alternate, int per_client) {
  std::vector<std::vector<std::uint32_t>> latencies(kClients);
  std::atomic<bool> failed{false};
  std::atomic<bool> connect_failed{false};
  // One place per client plus one for the calling thread, which takes the start time once everyone
  // has arrived.
  std::latch ready(kClients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Connected and answered once before the clock starts (rigctld now and then closes a
      // connection it has just accepted).
      int fd = -1;
      std::string buf;
      for (int attempt = 0; fd < 0 && attempt < 50; ++attempt) {
        fd = connect_loopback(port);
        if (fd >= 0 && (::send(fd, "f\n", 2, MSG_NOSIGNAL) != 2 || !read_line(fd, buf))) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A client that never connected must arrive too, otherwise the latch would never open and
      // the other threads would wait forever.
      ready.arrive_and_wait();
      if (fd < 0) {
        connect_failed = true;
        return;
      }
      std::vector<std::uint32_t>& lat = latencies[static_cast<std::size_t>(c)];
      lat.reserve(static_cast<std::size_t>(per_client));
      const std::string set = "F " + std::to_string(7000000 + c) + "\n";
      for (int i = 0; i < per_client; ++i) {
        // With alternate set, even turns set and odd turns ask: client 3 sends "F 7000003", then
        // "f", and so on.
        const std::string_view q = alternate && i % 2 == 0 ? std::string_view(set) : std::string_view("f\n");
        const auto t0 = Clock::now();
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE, which would end the whole benchmark.
        if (::send(fd, q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size()) || !read_line(fd, buf)) {
          failed = true;
          break;
        }
        // Nanoseconds in 32 bits cover round trips up to about 4.29 s.
        lat.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      }
      ::close(fd);
    });
  }
  ready.arrive_and_wait();
  const auto start = Clock::now();
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load r;
  r.failed = failed || connect_failed || all.empty();
  r.why = connect_failed ? "a client could not connect" : "a client lost its connection";
  if (r.failed) return r;
  // For 8 x 20,000 = 160,000 samples this is index 158,400. nth_element puts the value that
  // belongs there in place without sorting the rest.
  const std::size_t at = all.size() * 99 / 100;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  r.p99_us = all[at] / 1000.0;
  r.qps = static_cast<double>(all.size()) / seconds;
  return r;
}

// This server with a forwarder that takes every request as a radio would.
class OurServer {
 public:
  OurServer() : rt_(std::move(runtime::Runtime::create()).value()) {
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(64);
    drain_ = rt_.handle().spawn(drain(std::move(rx)));
    rigctl::ServerOptions o;
    // Port 0 leaves the choice to the system; the port actually bound comes back in the start
    // result.
    o.port = 0;
    auto started = rigctl::RigctlServer::start(rt_.handle(), o, std::make_shared<rigctl::SharedSnapshot>(), std::move(tx));
    if (started) {
      port_ = started.value().port;
      task_ = started.value().task;
    }
  }
  ~OurServer() {
    task_.abort();
    drain_.abort();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Empties the 64-place command queue so that it does not fill up during a run. The receiver is
  // taken by value so that the coroutine frame owns it across suspensions.
  static runtime::Task<void> drain(runtime::Receiver<types::RadioCommand> rx) {
    for (;;) {
      auto next = rx.recv();
      auto c = co_await std::move(next);
      if (!c) break;
    }
  }
  log::CaptureSink quiet_{"error"};  // the connection records would swamp the timing
  // Declared before the task handles, so it is destroyed after them, and after the destructor body
  // has aborted both tasks.
  runtime::Runtime rt_;
  runtime::TaskHandle<void> task_;
  runtime::TaskHandle<void> drain_;
  std::uint16_t port_ = 0;
};

// Hamlib's rigctld with the dummy rig on a free loopback port.
class HamlibRigctld {
 public:
  HamlibRigctld() : port_(free_port()) {
    const std::string port = std::to_string(port_);
    std::vector<std::string> args{"/usr/bin/rigctld", "-m", "1", "-T", "127.0.0.1", "-t", port};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Tries for about 5 s (500 x 10 ms) until a connection is accepted; after a failed spawn pid_
    // is -1 and the loop is skipped.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~HamlibRigctld() {
    // The check matters: kill with pid -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
  bool ready_ = false;
};

void report(benchmark::State& state, const Load& r) {
  if (r.failed) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  state.counters["qps"] = r.qps;
  state.counters["p99_us"] = r.p99_us;
}

// arg 0: only "f"; arg 1: "F" and "f" alternating.
void BM_TamrixRigctl(benchmark::State& state) {
  OurServer server;
  Load r;
  for (auto _ : state) r = run_load(server.port(), state.range(0) == 1, kQueriesPerClient);
  report(state, r);
}

void BM_HamlibRigctldDummy(benchmark::State& state) {
  HamlibRigctld server;
  if (!server.ready()) {
    state.SkipWithError("Hamlib's rigctld did not start (libhamlib-utils)");
    return;
  }
  Load r;
  const bool alternate = state.range(0) == 1;
  for (auto _ : state) r = run_load(server.port(), alternate, alternate ? kAnchorQueriesSetGet : kQueriesPerClient);
  report(state, r);
}

// One iteration is one complete load run, and real time is used because the work happens in other
// threads and, here, another process.
BENCHMARK(BM_HamlibRigctldDummy)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TamrixRigctl)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
