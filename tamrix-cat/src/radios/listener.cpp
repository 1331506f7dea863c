/*
 * Turns FA and FB frames from a broadcast of received text into frequency events until the
 * broadcast closes. Falling behind loses frames but does not end the loop.
 */
#include "ascii_common.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/cat/kenwood.hpp"

namespace tamrix::cat::radios::detail {

runtime::Task<void> listen_frequency_reports(runtime::BroadcastReceiver<std::string> frames,
                                             runtime::BroadcastSender<CatEvent> events, const char* log_target,
                                             std::string name) {
  for (;;) {
    auto r = co_await frames.recv();
    if (!r.ok()) {
      if (r.error().kind != runtime::BroadcastError::Lagged) co_return;  // closed
      TAMRIX_WARN(log_target, "{} event listener lagged {} frames", name, r.error().missed);
      continue;
    }
    const std::string& f = *r;
    if (f.size() < 2 || (f.compare(0, 2, "FA") != 0 && f.compare(0, 2, "FB") != 0)) continue;
    // FA00014074000 gives 14074000. Digits that do not parse produce no event, and the event does
    // not tell which VFO it came from.
    auto hz = kenwood::frame::parse_u64(std::string_view(f).substr(2));
    if (hz.ok()) (void)events.send(CatEvent{CatEvent::Frequency{*hz}});
  }
}

}  // namespace tamrix::cat::radios::detail
