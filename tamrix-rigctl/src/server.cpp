#include "tamrix/rigctl/server.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>

#include "tamrix/base/log.hpp"
#include "tamrix/runtime/asio_bridge.hpp"

namespace tamrix::rigctl {

namespace {

using asio::ip::tcp;
namespace bridge = runtime::asio_bridge;

// What the listener and every client task share.
struct ServerState {
  ServerOptions options;
  std::shared_ptr<SharedSnapshot> snapshot;
  runtime::Sender<types::RadioCommand> requests;
  std::atomic<std::size_t> clients{0};
};

// Counts a client for as long as its task lives.
class ClientSlot {
 public:
  explicit ClientSlot(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot() { state_->clients.fetch_sub(1); }

 private:
  std::shared_ptr<ServerState> state_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<tcp::acceptor>, std::string> bind_listener(asio::io_context& io, const ServerOptions& o) {
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(o.address, ec);
  if (ec) return Err(fmt::format("\"{}\" is not an IP address", o.address));
  const tcp::endpoint endpoint(address, o.port);
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err(ec.message());
  return acceptor;
}

std::string log_listening(const tcp::acceptor& acceptor) {
  std::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  const std::string bound = endpoint_text(local);
  TAMRIX_INFO(kServerTarget, "rigctld server listening on {}", bound);
  if (!local.address().is_loopback())
    TAMRIX_WARN(kServerTarget,
                "rigctld server on {} is reachable from the network: it has no login, and any host on the network "
                "can key the radio",
                bound);
  return bound;
}

runtime::Task<bool> write_all(tcp::socket& sock, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(text.data(), text.size()), bridge::use_task);
  (void)n;
  co_return !ec;
}

runtime::Task<void> handle_client(tcp::socket sock, std::string peer, std::shared_ptr<ServerState> state) {
  ClientSlot slot(state);
  DispatchContext ctx{state->snapshot, state->requests, state->options.clock};
  bool told_no_radio = false;
  std::array<char, kMaxLineBytes> buf;  // [size: 4096] the buffered reader
  std::size_t pos = 0;
  std::size_t len = 0;
  bool at_end = false;
  std::string line;  // reused for every line
  line.reserve(256);

  for (;;) {
    // One line: up to and including its newline, or what is left at the end of the stream.
    line.clear();
    bool complete = false;
    bool oversized = false;
    bool failed = false;
    for (;;) {
      if (pos == len) {
        if (at_end) break;
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), bridge::use_task);
        if (ec == asio::error::eof || (!ec && n == 0)) {
          at_end = true;
          break;
        }
        if (ec) {
          failed = true;
          break;
        }
        pos = 0;
        len = n;
      }
      const char* start = buf.data() + pos;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len - pos));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : len - pos;
      line.append(start, take);
      pos += take;
      if (newline) {
        ++pos;
        complete = true;
        oversized = line.size() + 1 > kMaxLineBytes;
        break;
      }
      if (line.size() > kMaxLineBytes) {
        oversized = true;
        break;
      }
    }
    if (failed) break;
    if (oversized) {
      TAMRIX_WARN(kServerTarget, "rigctld [{}] oversized line ({} bytes), dropping", peer, line.size() + (complete ? 1 : 0));
      break;
    }
    if (!complete && line.empty()) break;  // the client has closed
    if (line.empty()) continue;

    if (log::enabled(log::Level::Debug, kServerTarget))
      TAMRIX_DEBUG(kServerTarget, "rigctld [{}] rx bytes=[{}] ascii={}", peer, hex_bytes(line), lossy_utf8(line));
    const std::optional<ParsedCommand> parsed = parse_line(line);
    TAMRIX_DEBUG(kServerTarget, "rigctld [{}] parsed={}", peer, parsed);
    if (!parsed) {
      TAMRIX_DEBUG(kServerTarget, "rigctld [{}] unparseable, sending RPRT -1", peer);
      auto writing = write_all(sock, "RPRT -1\n");
      const bool written = co_await std::move(writing);
      if (!written) break;
      continue;
    }
    if (parsed->command.kind == Kind::Quit) {
      TAMRIX_DEBUG(kServerTarget, "rigctld [{}] quit — closing connection", peer);
      break;
    }
    auto dispatching = dispatch(*parsed, ctx);
    const std::string reply = co_await std::move(dispatching);
    if (ctx.handed_over > 0 && !told_no_radio && state->options.radio_open && !state->options.radio_open()) {
      told_no_radio = true;
      TAMRIX_INFO(kServerTarget, "rigctld [{}] no radio open; rigctld command dropped", peer);
    }
    if (log::enabled(log::Level::Debug, kServerTarget))
      TAMRIX_DEBUG(kServerTarget, "rigctld [{}] tx {}", peer, escaped(reply));
    auto writing = write_all(sock, reply);
    const bool written = co_await std::move(writing);
    if (!written) break;
  }
  TAMRIX_INFO(kServerTarget, "rigctld client disconnected: {}", peer);
}

// Accepts until an I/O error and returns its text.
runtime::Task<std::string> accept_loop(std::unique_ptr<tcp::acceptor> acceptor, std::shared_ptr<ServerState> state) {
  const std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  if (!rt) co_return std::string("no runtime");
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(bridge::use_task);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return ec.message();
    std::error_code peer_ec;
    const std::string peer = endpoint_text(sock.remote_endpoint(peer_ec));
    if (state->clients.load() >= state->options.max_clients) {
      TAMRIX_WARN(kServerTarget, "rigctld client refused: {} ({} clients already connected)", peer,
                  state->options.max_clients);
      sock.close(peer_ec);
      continue;
    }
    TAMRIX_INFO(kServerTarget, "rigctld client connected: {}", peer);
    sock.set_option(tcp::no_delay(true), peer_ec);
    state->clients.fetch_add(1);
    rt->spawn(handle_client(std::move(sock), peer, state));
  }
}

runtime::Task<void> serve_until_error(std::unique_ptr<tcp::acceptor> acceptor, std::shared_ptr<ServerState> state) {
  auto accepting = accept_loop(std::move(acceptor), std::move(state));
  const std::string error = co_await std::move(accepting);
  TAMRIX_WARN(kServerTarget, "rigctld server stopped listening: {}", error);
}

std::shared_ptr<ServerState> make_state(ServerOptions options, std::shared_ptr<SharedSnapshot> snapshot,
                                        runtime::Sender<types::RadioCommand> requests) {
  auto state = std::make_shared<ServerState>();
  if (!options.clock) options.clock = &steady_morse_clock();
  state->options = std::move(options);
  state->snapshot = std::move(snapshot);
  state->requests = std::move(requests);
  return state;
}

}  // namespace

Result<StartedServer, std::string> RigctlServer::start(const runtime::RuntimeHandle& rt, ServerOptions options,
                                                       std::shared_ptr<SharedSnapshot> snapshot,
                                                       runtime::Sender<types::RadioCommand> requests) {
  auto bound = bind_listener(bridge::io_context(rt), options);
  if (!bound) return Err(std::move(bound).error());
  std::unique_ptr<tcp::acceptor> acceptor = std::move(bound).value();
  StartedServer started;
  started.bound = log_listening(*acceptor);
  std::error_code ec;
  started.port = acceptor->local_endpoint(ec).port();
  started.task = rt.spawn(serve_until_error(std::move(acceptor), make_state(std::move(options), std::move(snapshot), std::move(requests))));
  return started;
}

runtime::Task<Result<void, std::string>> RigctlServer::run(ServerOptions options, std::shared_ptr<SharedSnapshot> snapshot,
                                                           runtime::Sender<types::RadioCommand> requests) {
  auto bound = bind_listener(bridge::current_io_context(), options);
  if (!bound) co_return Err(std::move(bound).error());
  std::unique_ptr<tcp::acceptor> acceptor = std::move(bound).value();
  (void)log_listening(*acceptor);
  auto accepting = accept_loop(std::move(acceptor), make_state(std::move(options), std::move(snapshot), std::move(requests)));
  const std::string error = co_await std::move(accepting);
  co_return Err(error);
}

}  // namespace tamrix::rigctl
