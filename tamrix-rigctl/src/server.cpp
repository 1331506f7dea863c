/*
 * Serves rigctl clients over TCP: accept_loop takes connections, and each gets a handle_client
 * task that reads lines, dispatches them and writes the replies, plus a close_if_silent task that
 * ends it if it sends nothing. start runs the loop in a task and returns a StartedServer to stop
 * it, while run awaits the loop in the caller's own task. The tasks share one ServerState, whose
 * mutex guards the stop flag, the ids and the map of open clients. stop sets its flag under that
 * mutex and accept_loop checks it before and after spawning, so a client accepted during a stop is
 * aborted too.
 */
#include "tamrix/rigctl/server.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/runtime/asio_bridge.hpp"

namespace tamrix::rigctl {

namespace {

using asio::ip::tcp;
namespace bridge = runtime::asio_bridge;

}  // namespace

// What the listener and every client task share.
struct ServerState {
  // make_state fills in options, snapshot and requests before a task sees them; afterwards they
  // are read without the mutex.
  ServerOptions options;
  std::shared_ptr<SharedSnapshot> snapshot;
  runtime::Sender<types::RadioCommand> requests;
  // Raised by accept_loop before the task is spawned and lowered by ClientSlot, so it cannot drop
  // below zero in between.
  std::atomic<std::size_t> clients{0};
  // One flag for all clients of this server, handed to each DispatchContext. stop takes true to
  // mean that the transmitter is still keyed on their behalf.
  std::shared_ptr<std::atomic<bool>> holds_key = std::make_shared<std::atomic<bool>>(false);

  struct Client {
    // Empty between the making of the entry and the return of spawn, hence the valid() tests
    // before an abort.
    runtime::TaskHandle<void> task;
    // Shared with the client's task, which can set it without taking the mutex or looking itself
    // up.
    std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
  };
  // Guards stopped, next_id and open.
  std::mutex m;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Client> open;  // by id
};

namespace {

// Counts a client for as long as its task lives, and takes it off the open list at the end.
class ClientSlot {
 public:
  ClientSlot(std::shared_ptr<ServerState> state, std::uint64_t id, std::string peer)
      : state_(std::move(state)), id_(id), peer_(std::move(peer)) {}
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  // Runs whichever way handle_client ends. It takes the state's mutex, so code that holds the
  // mutex must not destroy a client's frame.
  ~ClientSlot() {
    {
      std::lock_guard lock(state_->m);
      state_->open.erase(id_);
    }
    state_->clients.fetch_sub(1);
    TAMRIX_INFO(kServerTarget, "rigctld client disconnected: {}", peer_);
  }

 private:
  std::shared_ptr<ServerState> state_;
  std::uint64_t id_;
  std::string peer_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  const asio::ip::address a = ep.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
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

// Keeps a reply of several lines on one line of the log.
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

Result<std::unique_ptr<tcp::acceptor>, ListenError> bind_listener(asio::io_context& io, const ServerOptions& o) {
  std::error_code ec;
  // Takes numeric addresses only; a host name ends as BadAddress.
  const asio::ip::address address = asio::ip::make_address(o.address, ec);
  if (ec) return Err(ListenError{ListenError::Kind::BadAddress, o.address, 0, {}});
  const tcp::endpoint endpoint(address, o.port);
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  acceptor->open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so ec still holds the first failure when it is sorted
  // below. The option has to come before bind; on POSIX systems it lets a restarted server take
  // its port while old connections are still in TIME_WAIT.
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) return Err(ListenError{ListenError::Kind::PortInUse, {}, o.port, {}});
  if (ec == asio::error::access_denied) return Err(ListenError{ListenError::Kind::PortDenied, {}, o.port, {}});
  if (ec) return Err(ListenError::other(ec.message()));
  return acceptor;
}

}  // namespace

std::string ListenError::message() const {
  switch (kind) {
    case Kind::BadAddress: return fmt::format("\"{}\" is not an IP address", address);
    case Kind::PortInUse: return fmt::format("port {} is already in use", port);
    case Kind::PortDenied: return fmt::format("port {} may not be used (permission denied)", port);
    case Kind::Other: return text;
  }
  return text;
}

namespace {

std::string log_listening(const tcp::acceptor& acceptor) {
  std::error_code ec;
  // Asks the socket rather than the options, because with port 0 the system picks the number.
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
  // async_write finishes only when all the text is out or an error occurs. The text is not copied,
  // so the caller must keep it alive across the await.
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(text.data(), text.size()), bridge::use_task);
  (void)n;
  co_return !ec;
}

runtime::Task<void> handle_client(tcp::socket sock, std::string peer, std::shared_ptr<ServerState> state, std::uint64_t id,
                                  std::shared_ptr<std::atomic<bool>> heard) {
  // Comes first so that each later way out of the function removes the client from the map and the
  // count.
  ClientSlot slot(state, id, peer);
  DispatchContext ctx{state->snapshot, state->requests, state->options.clock};
  ctx.holds_key = state->holds_key;
  bool told_no_radio = false;
  // buf[pos..len) holds bytes received but not yet used. One read may bring several lines, or only
  // part of one, so both positions outlive a single line.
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
        // The end of the stream does not discard what has been collected: a last command without a
        // newline is still run, and the next round then finds an empty line and leaves.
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
        // Any byte counts as a sign of life, even before a line is complete.
        heard->store(true);
      }
      const char* start = buf.data() + pos;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len - pos));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : len - pos;
      line.append(start, take);
      pos += take;
      if (newline) {
        ++pos;
        complete = true;
        // The newline counts towards the limit: with 4096 bytes, 4095 characters and a newline
        // pass, and one character more is too long.
        oversized = line.size() + 1 > kMaxLineBytes;
        break;
      }
      // Stops a client that never sends a newline. As one pass adds at most a buffer's worth, the
      // line cannot grow past twice the limit.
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
    // A bare newline gets no reply. A carriage return before the newline is still in the line here
    // and is trimmed by parse_line.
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
    // Logged once per connection, and only after a command was really handed over, so clients that
    // merely read do not cause it.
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
}

// Closes a connection that is still silent when the limit has passed.
runtime::Task<void> close_if_silent(std::weak_ptr<ServerState> weak, std::uint64_t id, std::string peer,
                                    std::chrono::milliseconds limit) {
  auto sleeping = runtime::sleep_for(limit);
  co_await std::move(sleeping);
  // The timer holds only a weak pointer while it sleeps, so it does not keep a stopped server's
  // state alive.
  const std::shared_ptr<ServerState> state = weak.lock();
  if (!state) co_return;
  runtime::TaskHandle<void> client;
  {
    std::lock_guard lock(state->m);
    auto it = state->open.find(id);
    // Either the client has gone or it has spoken; ids are not reused, so the entry cannot belong
    // to a later client.
    if (it == state->open.end() || it->second.heard->load()) co_return;
    // The handle is copied so that the abort happens after the mutex is released; ClientSlot's
    // destructor locks the same mutex.
    client = it->second.task;
  }
  TAMRIX_INFO(kServerTarget, "rigctld client {} sent nothing for {} s, closing", peer,
              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  if (client.valid()) client.abort();
}

// Accepts until an I/O error and returns its text.
runtime::Task<std::string> accept_loop(std::unique_ptr<tcp::acceptor> acceptor, std::shared_ptr<ServerState> state) {
  const std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  if (!rt) co_return std::string("no runtime");
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(bridge::use_task);
    // These errors pass by themselves. Any other ends the loop, and its text goes back to the
    // caller.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return ec.message();
    std::error_code peer_ec;
    // The peer may have left already; the error code form then gives an empty endpoint for the log
    // instead of throwing.
    const std::string peer = endpoint_text(sock.remote_endpoint(peer_ec));
    // Only this loop raises the count, so it cannot pass the limit between this test and the
    // increment below.
    if (state->clients.load() >= state->options.max_clients) {
      TAMRIX_WARN(kServerTarget, "rigctld client refused: {} ({} clients already connected)", peer,
                  state->options.max_clients);
      sock.close(peer_ec);
      continue;
    }
    std::uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> heard;
    {
      std::lock_guard lock(state->m);
      if (state->stopped) co_return std::string("stopped");
      id = state->next_id++;
      // The entry is made before the task starts, so a client that ends at once finds it and
      // removes it.
      heard = state->open[id].heard;
    }
    TAMRIX_INFO(kServerTarget, "rigctld client connected: {}", peer);
    // Turns off Nagle's algorithm, so short replies are not held back. A failure here is ignored.
    sock.set_option(tcp::no_delay(true), peer_ec);
    state->clients.fetch_add(1);
    runtime::TaskHandle<void> task = rt->spawn(handle_client(std::move(sock), peer, state, id, heard));
    bool stopped = false;
    {
      std::lock_guard lock(state->m);
      // The client may have come and gone already.
      if (auto it = state->open.find(id); it != state->open.end()) it->second.task = task;
      stopped = state->stopped;
    }
    // A stop that came meanwhile did not see this task.
    if (stopped) task.abort();
    rt->spawn(close_if_silent(state, id, peer, state->options.silent_client_limit));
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
  // A caller that sets no clock gets the steady one, so each DispatchContext has a clock to use.
  if (!options.clock) options.clock = &steady_morse_clock();
  state->options = std::move(options);
  state->snapshot = std::move(snapshot);
  state->requests = std::move(requests);
  return state;
}

}  // namespace

// Ends the listener first, then the clients, then releases the key. A second call finds holds_key
// already false and sends no further release.
void StartedServer::stop() {
  task.abort();
  if (!state) return;
  std::vector<runtime::TaskHandle<void>> clients;
  {
    // Handles are collected under the mutex and aborted outside it, since an ending client locks
    // it in ClientSlot's destructor.
    std::lock_guard lock(state->m);
    state->stopped = true;
    for (auto& [id, c] : state->open)
      if (c.task.valid()) clients.push_back(c.task);
  }
  for (runtime::TaskHandle<void>& c : clients) c.abort();
  if (!clients.empty()) TAMRIX_INFO(kServerTarget, "rigctld server closed {} connection(s)", clients.size());
  // A key this server's clients left down is not the operator's: it goes up with the server.
  if (state->holds_key->exchange(false)) {
    TAMRIX_INFO(kServerTarget, "rigctld server releases the transmitter it keyed");
    // try_send because stop is no coroutine and cannot wait for room in the queue; a failed
    // hand-over is only logged.
    if (!state->requests.try_send(types::RadioCommand{types::cmd::SetPtt{false}}).ok())
      TAMRIX_WARN(kServerTarget, "rigctld server could not hand over the key release");
  }
}

std::size_t StartedServer::connections() const { return state ? state->clients.load() : 0; }

// Binding happens here, before the task is spawned, so a bad address or a taken port comes back as
// an error to the caller. Errors after that reach only the log, through serve_until_error.
Result<StartedServer, ListenError> RigctlServer::start(const runtime::RuntimeHandle& rt, ServerOptions options,
                                                       std::shared_ptr<SharedSnapshot> snapshot,
                                                       runtime::Sender<types::RadioCommand> requests) {
  auto bound = bind_listener(bridge::io_context(rt), options);
  if (!bound) return Err(std::move(bound).error());
  std::unique_ptr<tcp::acceptor> acceptor = std::move(bound).value();
  StartedServer started;
  started.bound = log_listening(*acceptor);
  std::error_code ec;
  // The port really bound, which differs from options.port when that is 0.
  started.port = acceptor->local_endpoint(ec).port();
  started.state = make_state(std::move(options), std::move(snapshot), std::move(requests));
  started.task = rt.spawn(serve_until_error(std::move(acceptor), started.state));
  return started;
}

// Returns only with an error, either from binding or from the accept loop, and has no
// StartedServer through which to stop it.
runtime::Task<Result<void, ListenError>> RigctlServer::run(ServerOptions options, std::shared_ptr<SharedSnapshot> snapshot,
                                                           runtime::Sender<types::RadioCommand> requests) {
  auto bound = bind_listener(bridge::current_io_context(), options);
  if (!bound) co_return Err(std::move(bound).error());
  std::unique_ptr<tcp::acceptor> acceptor = std::move(bound).value();
  (void)log_listening(*acceptor);
  auto accepting = accept_loop(std::move(acceptor), make_state(std::move(options), std::move(snapshot), std::move(requests)));
  std::string error = co_await std::move(accepting);
  co_return Err(ListenError::other(std::move(error)));
}

}  // namespace tamrix::rigctl
