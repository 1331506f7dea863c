#include "tamrix/protocol/protocol1_client.hpp"

#include <array>
#include <map>
#include <optional>
#include <random>

#include "protocol1_core.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/protocol/udp.hpp"

namespace tamrix::protocol {

namespace {
constexpr const char* kTarget = "tamrix_protocol::protocol1";
constexpr const char* kLinkTarget = "tamrix_radio::link";
constexpr auto kRecvErrorLogEvery = std::chrono::seconds(1);

std::uint8_t byte_of(std::uint32_t v, int shift) { return static_cast<std::uint8_t>(v >> shift); }

// One line per second at most: a vanished radio answers every frame with an ICMP error.
class RateLimitedLog {
 public:
  void error(const ProtocolError& e) {
    const auto now = detail::Clock::now();
    if (last_ && now - *last_ < kRecvErrorLogEvery) {
      ++suppressed_;
      return;
    }
    if (suppressed_ > 0)
      TAMRIX_ERROR(kTarget, "P1 Recv error: {} ({} more since the last report)", e, suppressed_);
    else
      TAMRIX_ERROR(kTarget, "P1 Recv error: {}", e);
    last_ = now;
    suppressed_ = 0;
  }

 private:
  std::optional<detail::Clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};
}  // namespace

struct Protocol1Client::State {
  State(asio::io_context& io, DiscoveredDevice radio, RadioParams params, Protocol1Timing t)
      : socket(io), core(std::move(radio), params), timing(t) {
    auto [stx, srx] = runtime::Channel<Protocol1Status>::bounded(kStatusQueue);
    status_tx = std::move(stx);
    status_rx = std::move(srx);
    core.set_iq_sink([this](std::size_t k, std::vector<Iq>&& v) {
      auto it = iq_senders.find(k);
      if (it != iq_senders.end()) (void)it->second.try_send(std::move(v));  // full: dropped
    });
    core.set_status_sink([this](const Protocol1Status& st) { (void)status_tx.try_send(st); });
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // However the client goes (its task aborted, the runtime shut down, an error), a radio that
  // was started is unkeyed and stopped before the socket closes: a protocol-1 radio keeps
  // transmitting the last state it was given.
  ~State() { goodbye("the link task ended without a stop"); }

  // One last frame with MOX off, then the stop datagram, sent on the spot. Does nothing once
  // the stop went out.
  void goodbye(const char* why) noexcept;

  asio::ip::udp::socket socket;
  detail::Protocol1Core core;
  Protocol1Timing timing;
  bool running = false;
  std::map<std::size_t, runtime::Sender<std::vector<Iq>>> iq_senders;
  runtime::Sender<Protocol1Status> status_tx;
  std::optional<runtime::Receiver<Protocol1Status>> status_rx;
  runtime::Receiver<Protocol1Command> commands;
  Frame paced{};    // [size: 1032]
  Frame command{};  // [size: 1032]
  std::array<std::uint8_t, 2048> rx_buffer{};
};

void Protocol1Client::State::goodbye(const char* why) noexcept {
  if (!running) return;
  running = false;
  const bool keyed = core.params().mox;
  if (keyed) (void)core.apply(Protocol1Command::SetPtt{false});
  const auto to = udp::to_endpoint(core.radio().addr);
  std::error_code frame_error, stop_error;
  // With MOX off the tick always builds a frame (only voice waits for samples).
  if (core.send_tick(detail::Clock::now(), paced))
    socket.send_to(asio::buffer(paced.data(), paced.size()), to, 0, frame_error);
  const StartStopDatagram stop = build_stop_datagram();
  socket.send_to(asio::buffer(stop.data(), stop.size()), to, 0, stop_error);
  if (frame_error || stop_error)
    TAMRIX_WARN(kTarget, "P1 Unkey and stop on close ({}): send failed: {}", why,
                (frame_error ? frame_error : stop_error).message());
  else if (keyed)
    TAMRIX_WARN(kTarget, "P1 MOX off and stop sent: {} while transmitting", why);
  else
    TAMRIX_DEBUG(kTarget, "P1 MOX off and stop sent: {}", why);
}

Protocol1Client::Protocol1Client(std::unique_ptr<State> s) : s_(std::move(s)) {}
Protocol1Client::Protocol1Client(Protocol1Client&&) noexcept = default;
Protocol1Client& Protocol1Client::operator=(Protocol1Client&&) noexcept = default;
Protocol1Client::~Protocol1Client() = default;

runtime::Receiver<std::vector<Iq>> Protocol1Client::rx_iq_stream(std::size_t index) {
  auto [tx, rx] = runtime::Channel<std::vector<Iq>>::bounded(kRxIqQueue);
  if (s_->iq_senders.count(index))
    TAMRIX_WARN(kTarget, "rx_iq_stream called again for DDC {} — previous receiver will be orphaned", index);
  s_->iq_senders[index] = std::move(tx);
  std::vector<bool> registered(s_->iq_senders.rbegin()->first + 1, false);
  for (const auto& [k, _] : s_->iq_senders) registered[k] = true;
  s_->core.set_registered(std::move(registered));
  return std::move(rx);
}

Result<runtime::Receiver<Protocol1Status>, ProtocolError> Protocol1Client::status_stream() {
  if (!s_->status_rx) return Err{ProtocolError::invalid_packet("status_stream already taken")};
  auto rx = std::move(*s_->status_rx);
  s_->status_rx.reset();
  return rx;
}

TxIqProducer Protocol1Client::tx_iq_sink() { return s_->core.make_tx_ring(); }

namespace {

// One command word of the connect sequence. Kept at namespace scope: g++ 12 crashes on some
// local types inside coroutine bodies.
struct ConnectWord {
  std::uint8_t addr, c1, c2, c3, c4;
};

runtime::Task<std::error_code> send_frame(asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                                          const asio::ip::udp::endpoint& to) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                               runtime::asio_bridge::use_task);
  (void)n;
  co_return ec;
}

// The address of the interface that reaches the radio (loopback for a radio on loopback), as
// the kernel's routes choose it for a connected socket; nothing is sent. The client listens
// there only, not on every interface. The wildcard where no route is known: the first send
// then reports why.
asio::ip::address_v4 local_address_towards(asio::ip::udp::socket& like, const asio::ip::udp::endpoint& radio) {
  if (!radio.address().is_v4()) return asio::ip::address_v4::any();
  asio::ip::udp::socket probe(like.get_executor());
  std::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.connect(radio, ec);
  const asio::ip::udp::endpoint local = ec ? asio::ip::udp::endpoint() : probe.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return asio::ip::address_v4::any();
  return local.address().to_v4();
}

runtime::Task<Result<void, ProtocolError>> run_logged(Protocol1Client client) {
  auto r = co_await protocol1_client_loop(std::move(client));
  // The client is gone here: its queues have closed.
  if (!r.ok()) {
    if (r.error().kind == ProtocolError::Kind::ConnectionLost)
      TAMRIX_WARN(kLinkTarget, "Protocol client: connection lost");
    else
      TAMRIX_ERROR(kLinkTarget, "Protocol client error: {}", r.error());
  }
  co_return r;
}

}  // namespace

runtime::Task<Result<LinkHandles, ProtocolError>> Protocol1Client::connect(DiscoveredDevice radio,
                                                                          LinkSettings settings,
                                                                          Protocol1Timing timing) {
  auto rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "Protocol1Client::connect runs on the runtime");
  const RadioParams params = detail::initial_params(settings, radio.board);
  auto state = std::make_unique<State>(runtime::asio_bridge::current_io_context(), radio, params, timing);
  const auto to = udp::to_endpoint(radio.addr);
  std::error_code ec;
  state->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) state->socket.bind(asio::ip::udp::endpoint(local_address_towards(state->socket, to), 0), ec);
  if (!ec) state->socket.non_blocking(true, ec);
  if (ec) co_return Err{udp::io_error(ec)};

  Protocol1Client client(std::move(state));
  State& s = *client.s_;
  LinkHandles h;
  h.rx_iq = client.rx_iq_stream(0);
  h.status = std::move(client.status_stream()).value();
  h.tx_iq = client.tx_iq_sink();
  auto [cmd_tx, cmd_rx] = runtime::Channel<Protocol1Command>::bounded(kCommandQueue);
  h.commands = std::move(cmd_tx);
  s.commands = std::move(cmd_rx);

  h.local = udp::from_endpoint(s.socket.local_endpoint(ec));
  const auto start = build_start_datagram();
  const std::error_code start_error = co_await send_frame(s.socket, start, to);
  if (start_error) co_return Err{udp::io_error(start_error)};
  s.running = true;
  TAMRIX_DEBUG(kTarget, "P1 Start command sent to {}", radio.addr);

  const RadioParams& p = s.core.params();
  std::vector<ConnectWord> words;
  words.push_back({0x00, sample_rate_code(p.sample_rate), 0, 0, receiver_count_bits(p.nddc)});
  words.push_back({0x02, byte_of(p.tx_frequency, 24), byte_of(p.tx_frequency, 16), byte_of(p.tx_frequency, 8),
                   byte_of(p.tx_frequency, 0)});
  for (std::size_t k = 0; k < std::min<std::size_t>(p.nddc, 8); ++k)
    words.push_back({static_cast<std::uint8_t>(0x04 + 2 * k), byte_of(p.rx_frequency[k], 24),
                     byte_of(p.rx_frequency[k], 16), byte_of(p.rx_frequency[k], 8), byte_of(p.rx_frequency[k], 0)});
  words.push_back({0x12, p.drive, static_cast<std::uint8_t>(p.board.is_hermes_lite() ? 0x08 : 0), 0, 0});
  for (const ConnectWord& w : words) {
    s.core.command_frame(s.command, w.addr, w.c1, w.c2, w.c3, w.c4);
    const std::error_code e = co_await send_frame(s.socket, s.command, to);
    if (e) co_return Err{udp::io_error(e)};
  }
  TAMRIX_DEBUG(kLinkTarget, "Protocol client connected to {}", radio);
  h.task = rt->spawn(run_logged(std::move(client)));
  co_return h;
}

namespace {

// What one round of the loop asks the task to do after polling its sources.
enum class Step { None, SendPaced, SendStop, Lost, OwnerGone };

// The loop's sources, polled from a random start (namespace scope for the same compiler reason).
enum LoopSource { Send, Socket, Commands, Silence };

struct LoopState {
  using Source = LoopSource;

  LoopState(Protocol1Client::State& st, detail::Protocol1Core& c)
      : s(st), core(c), limit(st.timing.silence_limit), readable(st.socket),
        rng(static_cast<std::minstd_rand::result_type>(detail::Clock::now().time_since_epoch().count())) {}

  // Handles the first ready source, starting from a random one so none starves the others.
  Step poll() {
    const unsigned first = static_cast<unsigned>(rng() % 4);
    for (unsigned i = 0; i < 4; ++i) {
      switch (static_cast<Source>((first + i) % 4)) {
        case Send: {
          const auto now = detail::Clock::now();
          if (now < core.next_deadline()) break;
          return core.send_tick(now, s.paced) ? Step::SendPaced : Step::None;
        }
        case Socket: {
          auto r = udp::try_receive(s.socket, s.rx_buffer, readable);
          if (r.error) {
            recv_errors.error(udp::io_error(r.error));
            return Step::None;
          }
          if (!r.got) break;
          core.on_datagram(std::span<const std::uint8_t>(s.rx_buffer.data(), r.size), r.from, detail::Clock::now());
          return Step::None;
        }
        case Commands: {
          if (!commands_open) break;
          auto c = s.commands.try_recv();
          if (!c.ok()) {
            if (c.error() != runtime::TryRecvError::Closed) break;
            commands_open = false;
            return Step::OwnerGone;
          }
          return core.apply(*c) ? Step::SendStop : Step::None;
        }
        case Silence:
          if (detail::Clock::now() < core.last_received() + limit) break;
          return Step::Lost;
      }
    }
    return Step::None;
  }

  Protocol1Client::State& s;
  detail::Protocol1Core& core;
  const detail::Clock::duration limit;
  udp::Readable readable;
  std::minstd_rand rng;
  RateLimitedLog recv_errors;
  bool commands_open = true;
  bool keyed_on_air = false;  // the last frame sent carried MOX
};

}  // namespace

runtime::Task<Result<void, ProtocolError>> protocol1_client_loop(Protocol1Client client) {
  Protocol1Client::State& s = *client.s_;
  detail::Protocol1Core& core = s.core;
  const auto to = udp::to_endpoint(core.radio().addr);
  const auto started = detail::Clock::now();
  core.start_pacing(started);
  core.set_last_received(started);
  LoopState loop(s, core);
  loop.commands_open = s.commands.valid();
  runtime::Deadline send_at(core.next_deadline());
  runtime::Deadline silence(started + loop.limit);

  while (s.running) {
    send_at.reset(core.next_deadline());
    silence.reset(core.last_received() + loop.limit);
    runtime::detail::WaitSource* sources[4];
    std::size_t n = 0;
    sources[n++] = &send_at.ready_source();
    sources[n++] = &loop.readable;
    if (loop.commands_open) sources[n++] = &s.commands.ready_source();
    sources[n++] = &silence.ready_source();
    co_await udp::wait_any(sources, n);

    const Step step = loop.poll();
    if (step == Step::Lost) {
      TAMRIX_ERROR(kTarget, "P1 No data received for {}, connection lost", detail::format_duration(loop.limit));
      s.goodbye("connection lost");
      co_return Err{ProtocolError::of(ProtocolError::Kind::ConnectionLost)};
    }
    // Nobody can send a Stop any more: the radio that owned the link has gone.
    if (step == Step::OwnerGone) {
      s.goodbye("the radio let go of the link");
      break;
    }
    // A Stop while still keyed unkeys first: the stop must never leave MOX on at the radio.
    if (step == Step::SendStop && core.params().mox) (void)core.apply(Protocol1Command::SetPtt{false});
    // A stop right after an unkey: the radio hears MOX off in one more frame before the stop,
    // instead of being left to notice the silence while it transmits.
    if (step == Step::SendStop && loop.keyed_on_air && !core.params().mox &&
        core.send_tick(detail::Clock::now(), s.paced)) {
      const std::error_code e = co_await send_frame(s.socket, std::span<const std::uint8_t>(s.paced), to);
      if (e) co_return Err{udp::io_error(e)};
      loop.keyed_on_air = false;
    }
    if (step == Step::SendPaced || step == Step::SendStop) {
      if (step == Step::SendPaced) loop.keyed_on_air = core.params().mox;
      const StartStopDatagram stop = build_stop_datagram();
      const std::span<const std::uint8_t> bytes =
          step == Step::SendPaced ? std::span<const std::uint8_t>(s.paced) : std::span<const std::uint8_t>(stop);
      const std::error_code e = co_await send_frame(s.socket, bytes, to);
      if (e) co_return Err{udp::io_error(e)};
      if (step == Step::SendStop) {
        s.running = false;
        TAMRIX_DEBUG(kTarget, "P1 Stop command sent");
      }
    }
  }
  co_return Result<void, ProtocolError>{};
}

}  // namespace tamrix::protocol
