#include <chrono>

#include "tamrix/gui/app.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::gui {

void run_cw_reader_step(App& app, types::Mode rx_mode, bool ptt, std::chrono::steady_clock::time_point now) {
  const viewmodel::ViewState& view = app.settings.view;
  CwReaderInputs in;
  in.enabled = view.cw_reader_enabled;
  in.config = app.settings.cw_reader_config;
  in.rx_mode = rx_mode;
  in.ptt = ptt;
  in.vfo_a_hz = view.frequency;
  in.filter_low = view.filter_low;
  in.filter_high = view.filter_high;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - app.started_at).count();
  in.now_ms = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  // A plain store: the session's forwarder only reads it.
  app.cw_reader_gate->store(in.enabled && types::is_cw(rx_mode), std::memory_order_relaxed);
  (void)cw_reader_frame(app.cw_reader, in, app.cw_audio_rx);
}

}  // namespace tamrix::gui
