/*
 * Turns what a proxy session reports into the events, status fields and spectrum frames that the
 * window takes from a radio. `translate_proxy_event` maps one event to a `ProxyEventEffect` and
 * touches no shared state; `translate_proxy_events` carries the effect out in a fixed order, with
 * status and flags first, then the event, the spectra and the repaint. `forward_proxy_spectrum`
 * moves another stream of frames on its own. Status changes carry the session's generation, and a
 * lost link ends the translating task.
 */
#include "tamrix/gui/remote_events.hpp"

#include <algorithm>
#include <array>

#include "tamrix/base/overload.hpp"
#include "tamrix/base/variant.hpp"

namespace tamrix::gui {

namespace {

namespace pe = proxy_client::proxy_event;
namespace ev = radio::ev;

// The other fields keep their defaults, so a plain event brings no spectrum and no dual-watch
// change.
ProxyEventEffect with_event(radio::RadioEvent e) {
  ProxyEventEffect out;
  out.event.emplace(std::move(e));
  return out;
}

radio::Capabilities capabilities_of(const pe::ModeCapabilities& m) {
  radio::Capabilities c;
  c.mode_mask = m.mode_mask;
  // The gain limits are signed: a byte of 244 (0xF4) becomes -12 dB.
  c.lna_gain_min_db = static_cast<std::int8_t>(m.byte5);
  c.lna_gain_max_db = static_cast<std::int8_t>(m.byte6);
  // The wire carries the record's flags in record order, split over two groups.
  std::array<bool, radio::CapabilityFlags::kCount> flags{};
  // The two groups must fill the array exactly: more would make the copies below run past its end,
  // fewer would leave flags silently false.
  static_assert(std::tuple_size_v<decltype(m.flags)> + std::tuple_size_v<decltype(m.extra_flags)> == flags.size());
  std::copy(m.flags.begin(), m.flags.end(), flags.begin());
  // Starts where the first group ended, which keeps the record order that `from_record_order`
  // expects.
  std::copy(m.extra_flags.begin(), m.extra_flags.end(), flags.begin() + m.flags.size());
  c.flags = radio::CapabilityFlags::from_record_order(flags);
  return c;
}

// One record per width, as a radio on this computer reports its width tables: the mode byte and
// the width in four little-endian bytes.
std::vector<std::vector<std::uint8_t>> width_records_of(const pe::StateReport16& r) {
  // Two modes with three widths each give six records. A width of 2700 (0x0A8C) in mode 1 becomes
  // the bytes 1, 0x8C, 0x0A, 0, 0; each cast keeps the low eight bits.
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& e : r.entries)
    for (std::uint32_t w : e.values)
      out.push_back({e.mode, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
  return out;
}

radio::VfoState vfo_of(const pe::VfoBlock& b) {
  radio::VfoState v;
  v.vfo_a_hz = b.vfo_a_hz;
  v.vfo_b_hz = b.vfo_b_hz;
  v.rit_hz = b.rit_hz;
  v.xit_hz = b.xit_hz;
  v.active_vfo = b.vfo_b_active ? types::Vfo::B : types::Vfo::A;
  v.split = b.split;
  v.dual_watch = b.dual_watch;
  v.rit_enabled = b.rit_on;
  v.xit_enabled = b.xit_on;
  v.reverse = b.reverse;
  return v;
}

// The status stores an effect makes before its event goes out.
void store_status(const radio::RadioEvent& e, RadioStatus& s) {
  // Only the two meter events change the status; any other event leaves it as it is.
  if (const auto* m = e.get_if<ev::RxMeter>())
    s.rx_meter = *m;
  else if (const auto* t = e.get_if<ev::TxMeters>())
    s.tx_meters = t->readings;
}

}  // namespace

// The visitor moves contents out of `event`, so the caller must read whatever else it needs
// beforehand.
ProxyEventEffect translate_proxy_event(proxy_client::ProxyEvent&& event) {
  return std::visit(
      Overload{
          // A report a radio here sends the same way goes on as it came.
          []<class E>(E& e) -> ProxyEventEffect {
            // This template takes each type without a lambda of its own, since a non-template
            // overload wins an equal match. A new proxy event that is not also a radio event
            // therefore stops the build here.
            static_assert(is_alternative_v<E, radio::RadioEventBase>, "a proxy event with no way into the window");
            return with_event(std::move(e));
          },
          [](pe::ModeCapabilities& e) { return with_event(ev::Capabilities{capabilities_of(e)}); },
          [](pe::StateReport16& e) { return with_event(ev::ModelRecords{width_records_of(e)}); },
          // Nothing in the window reads this report yet.
          [](pe::StateReport15&) { return ProxyEventEffect{}; },
          [](pe::TxLoopStatus& e) {
            // The window's loop status is (recorded length, capacity): the proxy reports the
            // playback position and the loop's length.
            return with_event(ev::TxLoopStatus{e.position_s, e.length_s, e.recording, e.playing});
          },
          [](pe::ProxyFlag&) { return ProxyEventEffect{.repaint_now = true}; },
          [](pe::VfoBlock& e) {
            ProxyEventEffect out = with_event(ev::VfoChanged{vfo_of(e)});
            // Carried beside the event so that the loop can store the shared flag without looking
            // into the event again.
            out.dual_watch = e.dual_watch;
            out.repaint_now = true;
            return out;
          },
          [](pe::CompactSpectrum& e) { return ProxyEventEffect{.third_spectrum = std::move(e.frame)}; },
          [](pe::SecondSpectrum& e) { return ProxyEventEffect{.second_spectrum = std::move(e.frame)}; },
          [](pe::LinkLost&) {
            ProxyEventEffect out = with_event(ev::Disconnected{});
            out.repaint_now = true;
            out.link_lost = true;
            return out;
          },
      },
      event);
}

// Ends when the source closes, or when the receiving queue is not valid or refuses a frame. The
// repaint is asked for only after a frame has been handed over.
runtime::Task<void> forward_proxy_spectrum(runtime::Receiver<SpectrumFrame> source, runtime::Sender<SpectrumFrame> first,
                                           ui::RepaintHandle gui, std::chrono::steady_clock::duration repaint_delay) {
  for (;;) {
    auto next = source.recv();
    std::optional<SpectrumFrame> frame = co_await std::move(next);
    if (!frame) break;
    if (!first.valid() || !first.send_replacing_oldest(std::move(*frame))) break;
    gui.request_repaint_after(repaint_delay);
  }
}

// Handles one event at a time until the source closes or the link is lost. The status, the flag
// and the queues may each be absent, and only the step that needs them is then skipped.
runtime::Task<void> translate_proxy_events(runtime::Receiver<proxy_client::ProxyEvent> source,
                                           runtime::Sender<radio::RadioEvent> events,
                                           runtime::Sender<SpectrumFrame> third, runtime::Sender<SpectrumFrame> second,
                                           std::shared_ptr<SharedRadioStatus> status, DualWatchFlag dual_watch,
                                           ui::RepaintHandle gui, std::uint64_t generation,
                                           std::chrono::steady_clock::duration repaint_delay) {
  for (;;) {
    auto next = source.recv();
    std::optional<proxy_client::ProxyEvent> item = co_await std::move(next);
    if (!item) co_return;  // closed or aborted without LinkLost: the status stays as it is
    // Read before the translation, which moves the item away and whose effect for a `ProxyFlag`
    // holds only a repaint.
    const bool remote_flag = std::holds_alternative<pe::ProxyFlag>(*item);
    // The first test guards `std::get`, which throws when the variant holds another type.
    const bool flag_value = remote_flag && std::get<pe::ProxyFlag>(*item).on;
    ProxyEventEffect fx = translate_proxy_event(std::move(*item));

    if (fx.link_lost) {
      // The window must see the record disconnected no later than the event.
      if (status)
        status->update_if_current(generation, [](RadioStatus& s) {
          s.connected = false;
          s.device.reset();
          s.remote_radio_connected.reset();
        });
      // The effect of `LinkLost` always holds an event, so it is dereferenced without a check.
      if (events.valid()) (void)events.try_send(std::move(*fx.event));
      gui.request_repaint();
      co_return;
    }
    // The status comes before the send: `store_status` reads the event that is moved into the
    // queue further down, and a window woken by the event finds the status already updated.
    if (status) {
      if (remote_flag)
        status->update_if_current(generation, [&](RadioStatus& s) { s.remote_radio_connected = flag_value; });
      else if (fx.event)
        status->update_if_current(generation, [&](RadioStatus& s) { store_status(*fx.event, s); });
    }
    if (fx.dual_watch && dual_watch) dual_watch->store(*fx.dual_watch, std::memory_order_relaxed);
    // `try_send` does not wait, and its result is ignored: an event the queue does not accept is
    // lost, though its status change stays.
    if (fx.event && events.valid()) (void)events.try_send(std::move(*fx.event));
    if (fx.second_spectrum && second.valid()) (void)second.send_replacing_oldest(std::move(*fx.second_spectrum));
    if (fx.third_spectrum && third.valid()) (void)third.send_replacing_oldest(std::move(*fx.third_spectrum));
    // Changes that should show at once ask for a repaint now; the delayed request below follows
    // each event that did not end the task.
    if (fx.repaint_now) gui.request_repaint();
    gui.request_repaint_after(repaint_delay);
  }
}

}  // namespace tamrix::gui
