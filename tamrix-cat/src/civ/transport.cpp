/*
 * Runs a CI-V link on one I/O task that owns the port and has at most one request in flight.
 * CivTransport operations queue encoded requests, each with a one-shot reply slot, and wait on
 * that slot; control line changes use a second queue that is served first. A reader task hands
 * received bytes to the I/O task, which parses them and either answers the waiting request or
 * broadcasts the frame. A read error, end of stream or a closed request queue ends the I/O task,
 * and operations still waiting then get Closed.
 */
#include <array>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"
#include "tamrix/runtime/fd_watch.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::cat {
namespace {

constexpr const char* kTarget = "tamrix_cat::civ::transport";

// Writes straight through the port's descriptor, beside the I/O task and without the runtime.
class SerialLastResort final : public CivLastResort {
 public:
  explicit SerialLastResort(int port_fd) noexcept : writer_(port_fd) {}
  bool write(std::span<const std::uint8_t> frame) const noexcept override {
    return writer_.write(frame, std::chrono::milliseconds(200));
  }

 private:
  serial::LastResortWriter writer_;
};

using Reply = CatResult<CivFrame>;
using IoSize = Result<std::size_t, std::error_code>;
using IoVoid = Result<void, std::error_code>;

// Not a failure: the descriptor has no data, or no room, at the moment. Callers wait on the watch
// and try again.
bool would_block(const std::error_code& ec) { return ec == std::errc::resource_unavailable_try_again; }

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", unsigned{bytes[i]});
  return out + "]";
}

// ---- ports ----

class SerialLinkPort final : public CivLinkPort {
 public:
  SerialLinkPort(serial::SerialPort port, std::unique_ptr<serial::LineControl> lines)
      : port_(std::move(port)), lines_(std::move(lines)), watch_(port_.fd()) {}

  // Tries the port first and waits only when it would block. A read of zero bytes is returned as
  // it is; reader_task takes it as end of stream.
  runtime::Task<IoSize> read(std::span<std::uint8_t> out) override {
    for (;;) {
      auto n = port_.read_some(out);
      if (n.ok()) co_return *n;
      if (!would_block(n.error())) co_return Err{n.error()};
      co_await watch_.readable();
    }
  }
  runtime::Task<IoVoid> write_all(std::span<const std::uint8_t> in) override {
    // A write may take only part of the bytes, so the loop goes on with the rest: if 4 of 10 are
    // taken, the next call offers the last 6.
    while (!in.empty()) {
      auto n = port_.write_some(in);
      if (n.ok()) {
        // Without this a port that accepts nothing would keep the loop spinning.
        if (*n == 0) co_return Err{std::make_error_code(std::errc::io_error)};
        in = in.subspan(*n);
        continue;
      }
      if (!would_block(n.error())) co_return Err{n.error()};
      co_await watch_.writable();
    }
    co_return IoVoid{};
  }
  Result<void, std::string> set_line(CwKeyLine line, bool level) override {
    // A separate LineControl, when given, takes the place of the port's own DTR and RTS.
    serial::LineControl& l = lines_ ? *lines_ : static_cast<serial::LineControl&>(port_);
    auto r = line == CwKeyLine::Dtr ? l.set_dtr(level) : l.set_rts(level);
    if (!r.ok()) return Err{r.error().message};
    return {};
  }
  bool has_lines() const noexcept override { return true; }

 private:
  serial::SerialPort port_;
  std::unique_ptr<serial::LineControl> lines_;
  runtime::FdWatch watch_;  // after the port: goes before it closes
};

class HostStreamPort final : public CivLinkPort {
 public:
  explicit HostStreamPort(std::unique_ptr<SerialHostStream> s) : s_(std::move(s)) {}

  runtime::Task<IoSize> read(std::span<std::uint8_t> out) override { return s_->read(out); }
  runtime::Task<IoVoid> write_all(std::span<const std::uint8_t> in) override {
    // Same contract as the serial port: all bytes go out or an error comes back, and a write of
    // zero bytes counts as an error so the loop cannot spin.
    while (!in.empty()) {
      auto n = co_await s_->write(in);
      if (!n.ok()) co_return Err{n.error()};
      if (*n == 0) co_return Err{std::make_error_code(std::errc::io_error)};
      in = in.subspan(*n);
    }
    co_return IoVoid{};
  }
  Result<void, std::string> set_line(CwKeyLine line, bool level) override {
    auto r = line == CwKeyLine::Dtr ? s_->set_dtr(level) : s_->set_rts(level);
    if (!r.ok()) return Err{r.error().message()};
    return {};
  }
  bool has_lines() const noexcept override { return true; }

 private:
  std::unique_ptr<SerialHostStream> s_;
};

class PipePort final : public CivLinkPort {
 public:
  explicit PipePort(runtime::PipeEnd end) : end_(std::move(end)) {}

  runtime::Task<IoSize> read(std::span<std::uint8_t> out) override {
    const std::size_t n = co_await end_.read(out);
    co_return n;
  }
  runtime::Task<IoVoid> write_all(std::span<const std::uint8_t> in) override {
    auto r = co_await end_.write(in);
    if (!r.ok()) co_return Err{std::make_error_code(std::errc::broken_pipe)};
    co_return IoVoid{};
  }
  // A pipe has no lines, so setting one succeeds without effect; has_lines tells callers that
  // nothing happened.
  Result<void, std::string> set_line(CwKeyLine, bool) override { return {}; }
  bool has_lines() const noexcept override { return false; }

 private:
  runtime::PipeEnd end_;
};

// ---- the I/O task ----

// What the reader task hands over: bytes, end of stream (empty, no error) or a read error.
struct ReadEvent {
  std::vector<std::uint8_t> bytes;
  std::error_code error;
};

// Reads run on a task of their own so the I/O task can wait on them beside its queues; the I/O
// task polls the hand-over in its fixed order.
runtime::Task<void> reader_task(std::shared_ptr<CivLinkPort> port, runtime::Sender<ReadEvent> tx) {
  std::array<std::uint8_t, CivConstants::kReadBlock> block{};
  for (;;) {
    auto n = co_await port->read(block);
    ReadEvent ev;
    // An error or an empty read is still handed over before the task ends, because that event is
    // what makes the I/O task stop.
    const bool last = !n.ok() || *n == 0;
    if (!n.ok()) {
      ev.error = n.error();
    } else {
      ev.bytes.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The queue holds one event, so a busy I/O task pauses reading instead of letting blocks pile
    // up.
    auto sent = co_await tx.send(std::move(ev));
    if (!sent.ok() || last) co_return;
  }
}

// The request waiting for its reply, with what is needed to recognise that reply.
struct InFlight {
  runtime::OneShotSender<Reply> reply;
  bool has_sub = false;
  std::uint8_t sub = 0;
  std::uint8_t cmd = 0;

  bool matches(const CivFrame& f) const {
    // OK and NG frames do not name the command they answer, so they match whatever is in flight.
    // That is sound only because there is one request at a time.
    if (f.cmd == civ::kNg || f.cmd == civ::kOk) return true;
    if (f.cmd != cmd) return false;
    // A request that carried data also needs its first data byte echoed: after 14 0A, the frame 14
    // 0A 01 28 matches and 14 0B 01 28 does not. A request without data matches on the command
    // alone.
    return !has_sub || (!f.data.empty() && f.data[0] == sub);
  }
};

// Everything the I/O task works on. Only that task touches it, so there are no locks; the port
// alone is shared, with the reader task.
struct IoState {
  std::shared_ptr<CivLinkPort> port;
  runtime::Receiver<CivRequest> requests;
  runtime::Receiver<ControlLineCommand> control;
  runtime::Receiver<ReadEvent> reads;
  runtime::BroadcastSender<CivFrame> frames;
  runtime::TaskHandle<void> reader;
  std::uint8_t radio = 0;
  CivConstants constants;

  std::vector<std::uint8_t> buffer;
  std::optional<InFlight> in_flight;
  // Instant::max() while nothing is in flight; on_request arms it, and a reply or a timeout puts
  // it back.
  runtime::Deadline deadline{runtime::Instant::max()};
  bool warned = false;

  void apply(const ControlLineCommand& c) { civ::set_control_lines(*port, c.line, c.level, warned); }

  void dispatch(CivFrame f) {
    TAMRIX_DEBUG(kTarget, "CI-V rx: {}", f);
    // The controller's own frames heard back from the bus. They carry the same command as the
    // request and must not pass for its reply.
    if (f.from == civ::kController) {
      TAMRIX_TRACE(kTarget, "echo: {}", f);
      return;
    }
    // A frame addressed to the controller that does not match the request in flight goes to the
    // subscribers. So does a reply that arrives after its request timed out, unless it happens to
    // match the next one.
    if (f.from == radio && f.to == civ::kController) {
      if (in_flight && in_flight->matches(f)) {
        (void)std::move(in_flight->reply).send(std::move(f));
        in_flight.reset();
        deadline.reset(runtime::Instant::max());
        return;
      }
      (void)frames.send(std::move(f));
      return;
    }
    // Reports to the broadcast address never answer a request, even when the command is the same.
    if (f.from == radio && f.to == civ::kBroadcast) {
      (void)frames.send(std::move(f));
      return;
    }
    TAMRIX_TRACE(kTarget, "foreign frame: {}", f);
  }

  // False when the link ends.
  bool on_read(ReadEvent ev) {
    // Tested before the empty check: an error event has no bytes either and would be logged as end
    // of stream.
    if (ev.error) {
      TAMRIX_ERROR(kTarget, "CI-V serial read error: {}", ev.error.message());
      return false;
    }
    if (ev.bytes.empty()) {
      TAMRIX_WARN(kTarget, "CI-V serial closed (EOF)");
      return false;
    }
    // A read can end in the middle of a frame or hold several, so bytes collect here and
    // parse_frames leaves the unfinished rest for the next read.
    buffer.insert(buffer.end(), ev.bytes.begin(), ev.bytes.end());
    for (CivFrame& f : civ::parse_frames(buffer)) dispatch(std::move(f));
    return true;
  }

  runtime::Task<void> on_request(CivRequest req) {
    // A key edge queued before this request reaches the line before its bytes.
    for (;;) {
      auto c = control.try_recv();
      if (!c.ok()) break;
      apply(*c);
    }
    TAMRIX_DEBUG(kTarget, "CI-V tx: {}", byte_list(req.bytes));
    auto written = co_await port->write_all(req.bytes);
    // A failed write is reported to this caller only. Nothing goes in flight and the link stays
    // up; it ends when reading fails.
    if (!written.ok()) {
      (void)std::move(req.reply).send(Err{CatError::io(written.error())});
      co_return;
    }
    // The reply time starts once the bytes are written, so a slow write does not eat into it.
    deadline.reset(runtime::detail::saturating_after(runtime::Clock::now(), constants.reply_timeout));
    // Set after the write without risk of missing the reply: received bytes are handled by this
    // same task, which does so only after returning to its loop.
    in_flight.emplace(InFlight{std::move(req.reply), req.has_sub, req.sub, req.cmd});
  }
};

runtime::Task<void> civ_io_task(std::unique_ptr<IoState> s) {
  for (;;) {
    // While a request is in flight the request queue is not looked at, so later requests wait
    // there in order. For the same reason a closed queue is noticed only after the reply or the
    // timeout.
    if (s->in_flight) {
      // Order matters: key edges come first, and reads come before the deadline, so a reply
      // already handed over wins against a timeout due at the same moment.
      auto r = co_await runtime::select(runtime::biased, s->control, s->reads, s->deadline);
      if (r.index() == 0) {
        s->apply(std::move(r).get<0>());
      } else if (r.index() == 1) {
        if (!s->on_read(std::move(r).get<1>())) break;
      } else if (r.index() == 2) {
        (void)std::move(s->in_flight->reply).send(Err{CatError::timeout()});
        s->in_flight.reset();
        s->deadline.reset(runtime::Instant::max());
      } else {
        break;
      }
    } else {
      auto r = co_await runtime::select(runtime::biased, s->control, s->reads, runtime::or_closed(s->requests));
      if (r.index() == 0) {
        s->apply(std::move(r).get<0>());
      } else if (r.index() == 1) {
        if (!s->on_read(std::move(r).get<1>())) break;
      } else if (r.index() == 2) {
        std::optional<CivRequest> req = std::move(r).get<2>();
        // An empty optional means the queue has closed: no transport or running operation holds a
        // sender any more.
        if (!req) {
          TAMRIX_DEBUG(kTarget, "CI-V request channel closed; driver exiting");
          break;
        }
        co_await s->on_request(std::move(*req));
      } else {
        break;
      }
    }
  }
  // The reader may be waiting in a read and shares ownership of the port; left running, it would
  // keep the port open.
  s->reader.abort();
  // Dropping the state answers a request in flight with Closed (its slot goes unanswered).
}

// ---- request operations ----

CatTask<CivFrame> exchange_task(runtime::Sender<CivRequest> tx, std::uint8_t radio, CivFrame f, std::size_t preamble) {
  // The addresses are filled in here, whatever the caller put in the frame.
  f.to = radio;
  f.from = civ::kController;
  // Encoded before queueing, so data holding FD or FE is refused without reaching the radio.
  auto encoded = f.encode();
  if (!encoded.ok()) co_return Err{encoded.error()};
  // Extra FE bytes ahead of the frame's own two: a preamble of 3 sends five FE in a row.
  std::vector<std::uint8_t> bytes(preamble, civ::kPreamble);
  bytes.insert(bytes.end(), encoded->begin(), encoded->end());
  auto slot = runtime::oneshot<Reply>();
  runtime::OneShotReceiver<Reply> reply_rx = std::move(slot.second);
  // The first data byte travels along as the sub-command that InFlight::matches compares with the
  // reply.
  CivRequest req{std::move(bytes), !f.data.empty(), f.data.empty() ? std::uint8_t{0} : f.data[0], f.cmd,
                 std::move(slot.first)};
  auto queued = co_await tx.send(std::move(req));
  if (!queued.ok()) co_return Err{CatError::closed()};
  std::optional<Reply> reply = co_await reply_rx.recv();
  // An empty result means the slot was dropped unanswered because the I/O task ended.
  if (!reply) co_return Err{CatError::closed()};
  co_return std::move(*reply);
}

// For queries: NG becomes an error, while any other frame, a bare OK included, goes back to the
// caller to examine.
CatResult<CivFrame> refuse_ng(CatResult<CivFrame> r) {
  if (r.ok() && r->cmd == civ::kNg) return Err{CatError::nak()};
  return r;
}

// For commands: OK is success, and so is a reply repeating the command, unless its last data byte
// is the NG code.
CatResult<void> command_rule(const CatResult<CivFrame>& r) {
  if (!r.ok()) return Err{r.error()};
  if (r->cmd == civ::kOk) return {};
  if (r->cmd == civ::kNg || (!r->data.empty() && r->data.back() == civ::kNg)) return Err{CatError::nak()};
  return {};
}

// Frames are built as named locals: g++ 12 destroys a temporary inside a co_await twice.
CatTask<CivFrame> query_task(CivTransport link, std::uint8_t cmd, std::vector<std::uint8_t> data) {
  // The two zero addresses are placeholders that exchange_task overwrites.
  CivFrame f{0, 0, cmd, std::move(data)};
  auto r = co_await link.exchange(std::move(f));
  co_return refuse_ng(std::move(r));
}

CatTask<void> command_task(CivTransport link, std::uint8_t cmd, std::vector<std::uint8_t> data) {
  CivFrame f{0, 0, cmd, std::move(data)};
  auto r = co_await link.exchange(std::move(f));
  co_return command_rule(r);
}

CatTask<std::uint8_t> read_sub_byte_task(CivTransport link, std::uint8_t cmd, std::uint8_t sub) {
  auto r = co_await link.query_sub(cmd, sub);
  if (!r.ok()) co_return Err{r.error()};
  // Checked again although the reply was matched, because a bare OK matches any request and
  // carries no value.
  if (r->cmd != cmd || r->data.empty() || r->data[0] != sub) co_return Err{CatError::unexpected_reply(r->cmd, sub)};
  if (r->data.size() < 2) co_return Err{CatError::malformed("civ: sub-byte reply too short")};
  co_return r->data[1];
}

// The value is two BCD bytes behind the sub-command, high pair first: 01 28 gives 1 * 100 + 28 =
// 128.
CatTask<std::uint16_t> read_pair_bcd_task(CivTransport link, std::uint8_t cmd, std::uint8_t sub) {
  auto r = co_await link.query_sub(cmd, sub);
  if (!r.ok()) co_return Err{r.error()};
  if (r->cmd != cmd) co_return Err{CatError::unexpected_reply(r->cmd, sub)};
  if (r->data.size() < 3) co_return Err{CatError::malformed("civ: pair-BCD reply too short")};
  auto hi = civ::bcd_be_decode_byte(r->data[1]);
  if (!hi.ok()) co_return Err{hi.error()};
  auto lo = civ::bcd_be_decode_byte(r->data[2]);
  if (!lo.ok()) co_return Err{lo.error()};
  co_return static_cast<std::uint16_t>(*hi * 100 + *lo);
}

CatTask<void> preamble_task(runtime::Sender<CivRequest> tx, std::uint8_t radio, std::uint8_t cmd,
                            std::vector<std::uint8_t> data, std::size_t preamble) {
  CivFrame f{0, 0, cmd, std::move(data)};
  auto r = co_await exchange_task(tx, radio, std::move(f), preamble);
  // A timeout counts as success here, since a radio changing its power state may not answer. NG
  // and the other errors are still reported.
  if (!r.ok() && r.error().kind() == CatError::Kind::Timeout) {
    TAMRIX_DEBUG(kTarget, "CI-V: cmd 0x{:02X} drew no reply (expected for a power state change); treating as sent",
                 unsigned{cmd});
    co_return CatResult<void>{};
  }
  co_return command_rule(r);
}

// Done when the change is queued, not when the line has moved; a failure to set the line shows
// only in the log.
CatTask<void> control_task(runtime::Sender<ControlLineCommand> tx, ControlLineCommand c) {
  auto sent = co_await tx.send(c);
  if (!sent.ok()) co_return Err{CatError::closed()};
  co_return CatResult<void>{};
}

// A port that cannot set its lines still opens: the failure is logged and nothing is returned.
void initial_line(CivLinkPort& port, CwKeyLine line, bool level) {
  auto r = port.set_line(line, level);
  if (r.ok()) return;
  if (line == CwKeyLine::Dtr) {
    TAMRIX_DEBUG(kTarget, "CI-V: initial DTR={} failed: {}", level, r.error());
  } else {
    TAMRIX_DEBUG(kTarget, "CI-V: initial RTS={} failed: {}", level, r.error());
  }
}

}  // namespace

std::unique_ptr<CivLinkPort> CivLinkPort::serial(serial::SerialPort port, std::unique_ptr<serial::LineControl> lines) {
  return std::make_unique<SerialLinkPort>(std::move(port), std::move(lines));
}
std::unique_ptr<CivLinkPort> CivLinkPort::host_stream(std::unique_ptr<SerialHostStream> stream) {
  return std::make_unique<HostStreamPort>(std::move(stream));
}
std::unique_ptr<CivLinkPort> CivLinkPort::pipe(runtime::PipeEnd end) { return std::make_unique<PipePort>(std::move(end)); }

// Builds the queues and the state, then starts the reader and the I/O task. The returned transport
// holds only the sending ends and a subscriber, so the link's life is tied to its copies: when the
// last one goes, the request queue closes and the I/O task ends.
CivTransport CivTransport::spawn(const runtime::RuntimeHandle& rt, std::unique_ptr<CivLinkPort> port,
                                 std::uint8_t radio_addr, const CivConstants& constants) {
  auto [req_tx, req_rx] = runtime::Channel<CivRequest>::bounded(CivConstants::kRequestQueue);
  auto [ctl_tx, ctl_rx] = runtime::Channel<ControlLineCommand>::bounded(CivConstants::kControlQueue);
  auto [read_tx, read_rx] = runtime::Channel<ReadEvent>::bounded(1);
  auto bc = runtime::Broadcast<CivFrame>::make(CivConstants::kFrameBroadcast);
  runtime::BroadcastSender<CivFrame> frames = std::move(bc.first);
  // Read before the port moves into the state.
  const bool lines = port->has_lines();

  auto s = std::make_unique<IoState>();
  // Shared because one task waits in a read while the other writes.
  s->port = std::shared_ptr<CivLinkPort>(std::move(port));
  s->requests = std::move(req_rx);
  s->control = std::move(ctl_rx);
  s->reads = std::move(read_rx);
  // Taken before the sender moves into the state. The transport keeps no sender of its own, so
  // subscribers see the broadcast close when the I/O task ends.
  runtime::BroadcastSubscriber<CivFrame> subscriber = frames.subscriber();
  s->frames = std::move(frames);
  s->radio = radio_addr;
  s->constants = constants;
  s->buffer.reserve(CivConstants::kInitialBuffer);
  s->reader = rt.spawn(reader_task(s->port, std::move(read_tx)));
  (void)rt.spawn(civ_io_task(std::move(s)));
  return CivTransport(std::move(req_tx), std::move(ctl_tx), std::move(subscriber), radio_addr, lines);
}

CatResult<CivTransport> CivTransport::open_serial(const runtime::RuntimeHandle& rt, std::string_view path,
                                                  std::uint32_t baud, std::uint8_t radio_addr, bool dtr, bool rts,
                                                  const CivConstants& constants) {
  auto port = serial::SerialPort::open(path, serial::SerialOptions{baud, true});
  if (!port.ok()) return Err{CatError::serial(std::move(port).error())};
  (void)port->set_dtr(false);  // held low while the port comes up
  // Needs the descriptor, so it is made before the port moves into the link.
  auto last_resort = std::make_shared<SerialLastResort>(port->fd());
  auto link_port = CivLinkPort::serial(std::move(port).value());
  // Both lines get their starting levels before the tasks run, hence before any request or queued
  // key edge.
  initial_line(*link_port, CwKeyLine::Dtr, dtr);
  initial_line(*link_port, CwKeyLine::Rts, rts);
  CivTransport t = spawn(rt, std::move(link_port), radio_addr, constants);
  t.last_resort_ = std::move(last_resort);
  return t;
}

// DTR and RTS both start low here, and no last resort is set, so write_now returns false on such a
// link.
CivTransport CivTransport::spawn_on_stream(const runtime::RuntimeHandle& rt, std::unique_ptr<SerialHostStream> stream,
                                           std::uint8_t radio_addr, const CivConstants& constants) {
  auto port = CivLinkPort::host_stream(std::move(stream));
  initial_line(*port, CwKeyLine::Dtr, false);
  initial_line(*port, CwKeyLine::Rts, false);
  return spawn(rt, std::move(port), radio_addr, constants);
}

CivTransport CivTransport::spawn_on_pipe(const runtime::RuntimeHandle& rt, runtime::PipeEnd end, std::uint8_t radio_addr,
                                         const CivConstants& constants,
                                         std::shared_ptr<const CivLastResort> last_resort) {
  // The last resort comes from the caller; when it is null, write_now returns false.
  CivTransport t = spawn(rt, CivLinkPort::pipe(std::move(end)), radio_addr, constants);
  t.last_resort_ = std::move(last_resort);
  return t;
}

// Goes around the queue and the I/O task, so it works when no task runs, but nothing orders it
// against a write in progress. True means the write was reported done; no reply is awaited.
bool CivTransport::write_now(CivFrame frame) const noexcept {
  if (!last_resort_) return false;
  frame.to = radio_addr_;
  frame.from = civ::kController;
  // Encoding allocates and could throw, which would end the program in a noexcept function; it
  // becomes false instead.
  try {
    auto bytes = frame.encode();
    return bytes.ok() && last_resort_->write(*bytes);
  } catch (...) {
    return false;
  }
}

CatTask<CivFrame> CivTransport::exchange(CivFrame frame) const {
  return exchange_task(request_tx_, radio_addr_, std::move(frame), 0);
}
// The task takes a copy of the transport, as do the operations below built on query_task or
// command_task. The copy keeps the request queue open until the await ends, even if this object is
// gone by then.
CatTask<CivFrame> CivTransport::query(std::uint8_t cmd) const { return query_task(*this, cmd, {}); }
CatTask<CivFrame> CivTransport::query_sub(std::uint8_t cmd, std::uint8_t sub) const {
  return query_task(*this, cmd, {sub});
}
CatTask<void> CivTransport::command_sub(std::uint8_t cmd, std::uint8_t b) const { return command_task(*this, cmd, {b}); }
CatTask<void> CivTransport::command_sub2(std::uint8_t cmd, std::uint8_t b1, std::uint8_t b2) const {
  return command_task(*this, cmd, {b1, b2});
}
CatTask<void> CivTransport::command_data(std::uint8_t cmd, std::vector<std::uint8_t> data) const {
  return command_task(*this, cmd, std::move(data));
}
CatTask<std::uint8_t> CivTransport::read_sub_byte(std::uint8_t cmd, std::uint8_t sub) const {
  return read_sub_byte_task(*this, cmd, sub);
}
CatTask<std::uint16_t> CivTransport::read_pair_bcd(std::uint8_t cmd, std::uint8_t sub) const {
  return read_pair_bcd_task(*this, cmd, sub);
}
CatTask<void> CivTransport::command_with_preamble(std::uint8_t cmd, std::vector<std::uint8_t> data,
                                                  std::size_t preamble) const {
  // Calls for its own task because exchange always sends without extra preamble.
  return preamble_task(request_tx_, radio_addr_, cmd, std::move(data), preamble);
}
CatTask<void> CivTransport::set_control_line(ControlLineCommand command) const {
  return control_task(control_tx_, command);
}

namespace civ {

void set_control_lines(CivLinkPort& port, CwKeyLine line, bool level, bool& warned) {
  if (!port.has_lines()) return;
  auto r = port.set_line(line, level);
  if (r.ok()) {
    // A success arms the warning again: fail, fail, success, fail logs two warnings, not three.
    warned = false;
    return;
  }
  if (warned) return;
  TAMRIX_WARN(kTarget,
              "CI-V: setting {}={} failed: {} — CW keying on the CAT port will not work on this port (further "
              "failures suppressed)",
              line == CwKeyLine::Dtr ? "DTR" : "RTS", level, r.error());
  warned = true;
}

}  // namespace civ
}  // namespace tamrix::cat
