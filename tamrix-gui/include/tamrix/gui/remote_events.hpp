#pragma once
// A remote session's streams into the window's own path for radio data: the main spectrum into
// the first spectrum queue, every proxy event into radio events, the other two spectrum queues
// and the status record, exactly as a radio on this computer feeds them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tamrix/gui/radio_status.hpp"
#include "tamrix/gui/sessions.hpp"
#include "tamrix/proxy_client/session_task.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/ui/window_host.hpp"

namespace tamrix::gui {

using DualWatchFlag = std::shared_ptr<std::atomic<bool>>;

// The window-side effect of one proxy event, worked out without sending anything.
struct ProxyEventEffect {
  std::optional<radio::RadioEvent> event;
  std::optional<SpectrumFrame> second_spectrum;  // the proxy's second spectrum
  std::optional<SpectrumFrame> third_spectrum;   // frames of its compact spectrum lines
  std::optional<bool> dual_watch;
  bool repaint_now = false;
  bool link_lost = false;
};
ProxyEventEffect translate_proxy_event(proxy_client::ProxyEvent&& event);

// Ends when the session's queue closes or the window's first spectrum queue is gone.
runtime::Task<void> forward_proxy_spectrum(runtime::Receiver<SpectrumFrame> source, runtime::Sender<SpectrumFrame> first,
                                           ui::RepaintHandle gui,
                                           std::chrono::steady_clock::duration repaint_delay = kRepaintDelay);

// Status first, then the event. Ends after LinkLost (status disconnected, the device and the
// remote-radio flag cleared) or when the session's queue closes (status left as it was). A
// window queue that is gone only drops that item. Status stores are made only while the record
// belongs to `generation`.
runtime::Task<void> translate_proxy_events(runtime::Receiver<proxy_client::ProxyEvent> source,
                                           runtime::Sender<radio::RadioEvent> events,
                                           runtime::Sender<SpectrumFrame> third, runtime::Sender<SpectrumFrame> second,
                                           std::shared_ptr<SharedRadioStatus> status, DualWatchFlag dual_watch,
                                           ui::RepaintHandle gui, std::uint64_t generation,
                                           std::chrono::steady_clock::duration repaint_delay = kRepaintDelay);

}  // namespace tamrix::gui
