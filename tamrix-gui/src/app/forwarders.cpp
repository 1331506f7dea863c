/*
 * Carries what a radio produces to the window, one coroutine per stream, each running until its
 * source closes. Spectrum frames may be lost in favour of newer ones, whereas events go through an
 * unbounded queue. The event forwarder also keeps the shared status current and opens or shuts the
 * transmit gate. Audio blocks pass only while their own gate, if they have one, is open.
 */
#include "tamrix/gui/sessions.hpp"
#include "tamrix/ui/meters/meters.hpp"

// A radio that is reconnecting has its meter set to this value, which must be the meter's floor
// for the needle to rest at the bottom.
static_assert(tamrix::gui::kNoReadingDbm == tamrix::ui::meters::kSMeterFloorDbm);

namespace tamrix::gui {

// Both structures are filled by position, so the order rx, tx, monitor, events has to match in
// each. Swapping two would still compile for the spectrum queues, as they share a type.
std::pair<SessionSenders, SessionReceivers> make_session_queues() {
  auto rx = runtime::Channel<SpectrumFrame>::bounded(kWindowSpectrumFrames);
  auto tx = runtime::Channel<SpectrumFrame>::bounded(kWindowSpectrumFrames);
  auto monitor = runtime::Channel<SpectrumFrame>::bounded(kWindowSpectrumFrames);
  auto events = runtime::Channel<radio::RadioEvent>::unbounded();
  SessionSenders senders{std::move(rx.first), std::move(tx.first), std::move(monitor.first), std::move(events.first)};
  SessionReceivers receivers{std::move(rx.second), std::move(tx.second), std::move(monitor.second),
                             std::move(events.second)};
  return {std::move(senders), std::move(receivers)};
}

runtime::Task<void> forward_spectrum_frames(runtime::Receiver<SpectrumFrame> source,
                                            runtime::Sender<SpectrumFrame> window,
                                            std::chrono::steady_clock::duration repaint_delay, ui::RepaintHandle gui) {
  for (;;) {
    auto next = source.recv();
    std::optional<SpectrumFrame> frame = co_await std::move(next);
    if (!frame) break;
    // A slow window loses its oldest frame instead of holding up the radio. The loop ends once the
    // window's receiver has gone, as frames have no other use here.
    if (!window.valid() || !window.send_replacing_oldest(std::move(*frame))) break;
    gui.request_repaint_after(repaint_delay);
  }
}

namespace {

// The status stores of one event; true when the window should redraw at once.
bool note_event(const radio::RadioEvent& event, SharedRadioStatus& status, std::uint64_t generation) {
  namespace ev = radio::ev;
  if (event.is<ev::Disconnected>()) {
    // Applied only if this session is still the current one, so a late event from an old session
    // cannot mark its successor as disconnected.
    status.update_if_current(generation, [](RadioStatus& s) {
      s.connected = false;
      s.device.reset();
    });
    return true;
  }
  if (const auto* r = event.get_if<ev::Reconnected>()) {
    status.update_if_current(generation, [r](RadioStatus& s) {
      s.connected = true;
      // A network radio found again at another address is named there; a radio on this
      // computer has no address to show.
      if (s.device) s.device = r->device;
    });
    return true;
  }
  if (event.is<ev::Reconnecting>()) {
    // The lost radio's last reading is not what it hears now: the meter falls to its floor.
    status.update_if_current(generation, [](RadioStatus& s) { s.rx_meter = {kNoReadingDbm, 0.0, 0.0}; });
  } else if (const auto* m = event.get_if<ev::RxMeter>()) {
    status.update_if_current(generation, [m](RadioStatus& s) { s.rx_meter = *m; });
  } else if (const auto* t = event.get_if<ev::TxMeters>()) {
    status.update_if_current(generation, [t](RadioStatus& s) { s.tx_meters = t->readings; });
  }
  return false;
}

}  // namespace

runtime::Task<void> forward_radio_events(runtime::Receiver<radio::RadioEvent> source,
                                         runtime::Sender<radio::RadioEvent> window,
                                         std::chrono::steady_clock::duration repaint_delay,
                                         std::shared_ptr<SharedRadioStatus> status, ui::RepaintHandle gui,
                                         std::uint64_t generation, AudioGate transmitting,
                                         std::optional<radio::ev::RxOnlyBands> rx_only_bands) {
  // Sends the band limits as an ordinary event, and does nothing for a radio without any.
  auto tell_bands = [&] {
    if (rx_only_bands && window.valid()) (void)window.try_send(radio::RadioEvent{*rx_only_bands});
  };
  // Sent before the first event is read, so the window knows the limits from the start.
  tell_bands();
  for (;;) {
    auto next = source.recv();
    std::optional<radio::RadioEvent> event = co_await std::move(next);
    if (!event) break;
    // Noted now because the event is moved into the window's queue before this is needed.
    const bool reconnected = event->is<radio::ev::Reconnected>();
    if (transmitting) {
      // Stored before the window hears of the change. The release order pairs with the acquire
      // load in forward_audio_tap where both hold the same gate.
      if (const auto* p = event->get_if<radio::ev::Ptt>()) transmitting->store(p->on, std::memory_order_release);
    }
    // These sessions' radios and keyer inputs are on this computer.
    if (auto* input = std::get_if<radio::ev::KeymapInput>(&static_cast<radio::RadioEventBase&>(*event)))
      input->origin = radio::ev::InputOrigin::Local;
    // Reads the event, so it has to precede the move below. Connection changes ask for an
    // immediate redraw; meter readings make do with the delayed one at the end of the loop.
    if (status && note_event(*event, *status, generation)) gui.request_repaint();
    // The window may have gone; the status above stays current regardless.
    if (window.valid()) (void)window.try_send(std::move(*event));
    // Follows the Reconnected event in the queue, so the window gets the limits again after it has
    // dealt with the reconnection.
    if (reconnected) tell_bands();
    gui.request_repaint_after(repaint_delay);
  }
}

runtime::Task<void> forward_audio_tap(runtime::Receiver<AudioBlock> source, runtime::Sender<AudioBlock> window,
                                      AudioGate gate) {
  for (;;) {
    auto next = source.recv();
    std::optional<AudioBlock> block = co_await std::move(next);
    if (!block) break;
    // Blocks are still taken from the source while the gate is shut and then thrown away. Waiting
    // instead would let old audio pile up and come out when the gate opens.
    if (gate && !gate->load(std::memory_order_acquire)) continue;
    if (!window.valid() || !window.try_send(std::move(*block))) break;
  }
}

}  // namespace tamrix::gui
