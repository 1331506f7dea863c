/*
 * Turns the frames a CI-V link broadcasts into CatEvents. Each spawn function starts a task that
 * holds its own subscription and ends when the broadcast closes; lagging only costs the missed
 * frames. One task reports frequencies, the other feeds a ScopeAssembler, which joins the numbered
 * parts of a sweep and yields a line with the last part.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"

namespace tamrix::cat::civ {
namespace {

constexpr const char* kEventTarget = "tamrix_cat::civ::icom";
constexpr const char* kScopeTarget = "tamrix_cat::civ::scope";
constexpr std::uint8_t kScopeCmd = 0x27;

// Anything but command 00 with exactly five valid BCD bytes is no frequency report and is passed
// over without a log entry.
std::optional<std::uint64_t> transceive_frequency(const CivFrame& f) {
  if (f.cmd != 0x00 || f.data.size() != 5) return std::nullopt;
  auto hz = bcd_le_decode(std::span<const std::uint8_t, 5>(f.data.data(), 5));
  if (!hz.ok()) return std::nullopt;
  return *hz;
}

// The listeners keep only their receiver, the event sender and the name: not the link.
runtime::Task<void> civ_event_listener(runtime::BroadcastReceiver<CivFrame> rx, runtime::BroadcastSender<CatEvent> events,
                                       std::string name) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r.ok()) {
      if (r.error().kind != runtime::BroadcastError::Lagged) co_return;
      TAMRIX_WARN(kEventTarget, "{} event listener lagged {} frames", name, r.error().missed);
      continue;
    }
    if (auto hz = transceive_frequency(*r)) (void)events.send(CatEvent{CatEvent::Frequency{*hz}});
  }
}

runtime::Task<void> civ_scope_listener(runtime::BroadcastReceiver<CivFrame> rx, runtime::BroadcastSender<CatEvent> events,
                                       std::string name) {
  // Lives across frames because a sweep spans several.
  ScopeAssembler scope(160);
  for (;;) {
    auto r = co_await rx.recv();
    if (!r.ok()) {
      if (r.error().kind != runtime::BroadcastError::Lagged) co_return;
      TAMRIX_WARN(kScopeTarget, "{} scope listener lagged {} frames", name, r.error().missed);
      continue;
    }
    if (auto line = scope.push(*r)) (void)events.send(CatEvent{CatEvent::Scope{std::move(*line)}});
  }
}

}  // namespace

void spawn_civ_event_listener(const runtime::RuntimeHandle& rt, const CivTransport& link,
                              runtime::BroadcastSender<CatEvent> events, std::string name) {
  (void)rt.spawn(civ_event_listener(link.subscribe(), std::move(events), std::move(name)));
}

void spawn_civ_scope_listener(const runtime::RuntimeHandle& rt, const CivTransport& link,
                              runtime::BroadcastSender<CatEvent> events, std::string name) {
  (void)rt.spawn(civ_scope_listener(link.subscribe(), std::move(events), std::move(name)));
}

// Data layout: 00, receiver, part number, part count (both BCD), then the part's content.
// expected_ is the next part number, or 0 while no sweep is being collected.
std::optional<ScopeLine> ScopeAssembler::push(const CivFrame& f) {
  const auto& d = f.data;
  if (f.cmd != kScopeCmd || d.size() < 4 || d[0] != 0x00) return std::nullopt;
  auto p = bcd_be_decode_byte(d[2]);
  auto n = bcd_be_decode_byte(d[3]);
  if (!p.ok() || !n.ok()) return std::nullopt;
  if (*p < 1 || *p > *n) return std::nullopt;  // ignored, the sweep goes on

  auto append = [&](std::size_t from) {
    // The buffer never grows past kMaxPoints, so this cannot wrap; surplus points are cut off and
    // the sweep still completes.
    const std::size_t room = ScopeLine::kMaxPoints - buffer_.size();
    const std::size_t take = std::min(room, d.size() - from);
    buffer_.insert(buffer_.end(), d.begin() + static_cast<std::ptrdiff_t>(from),
                   d.begin() + static_cast<std::ptrdiff_t>(from + take));
  };
  auto line = [&] { return ScopeLine{buffer_, center_, span_, receiver_, max_amplitude_}; };

  if (*p == 1) {
    if (d.size() < 16) {
      expected_ = 0;
      return std::nullopt;
    }
    auto a = bcd_le_decode(std::span<const std::uint8_t, 5>(d.data() + 5, 5));
    auto b = bcd_le_decode(std::span<const std::uint8_t, 5>(d.data() + 10, 5));
    if (!a.ok() || !b.ok()) return std::nullopt;
    // Centre 14100000 with B 25000 gives a span of 50000; edges 14000000 and 14350000 give centre
    // 14175000 and span 350000.
    if (d[4] == 0x00) {  // centre mode: B is the half-width
      center_ = *a;
      span_ = 2 * *b;
    } else {  // fixed edges
      center_ = (*a + *b) / 2;
      span_ = *a > *b ? *a - *b : *b - *a;
    }
    receiver_ = d[1];
    count_ = *n;
    buffer_.clear();
    // Stays 0 until the range check below has passed, so the later parts of a dropped sweep are
    // ignored.
    expected_ = 0;
    if (d[15] != 0x00) return std::nullopt;  // out of range: this sweep is dropped
    append(16);
    if (*n == 1) return line();
    expected_ = 2;
    return std::nullopt;
  }

  // A gap, a repeat, another receiver or a changed count drops the sweep; collecting resumes at
  // the next part 1.
  if (expected_ == 0 || d[1] != receiver_ || *n != count_ || *p != expected_) {
    expected_ = 0;
    return std::nullopt;
  }
  append(4);
  ++expected_;
  // With a count of 3, parts 1 and 2 return nothing and part 3 returns the line.
  if (*p != *n) return std::nullopt;
  expected_ = 0;
  return line();
}

}  // namespace tamrix::cat::civ
