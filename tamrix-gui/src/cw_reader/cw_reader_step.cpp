/*
 * Turns the window's settings, receive mode, PTT and elapsed time into one CW reader frame, after
 * setting the audio tap's gate to open only for an enabled reader in a CW mode.
 */
#include <chrono>

#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::gui {

void run_cw_reader_step(CwReaderFront& front, CwAudioTap& tap, const SettingsModel& settings, types::Mode rx_mode,
                        bool ptt, std::chrono::steady_clock::time_point now) {
  const viewmodel::ViewState& view = settings.view;
  CwReaderInputs in;
  in.enabled = view.cw_reader_enabled;
  in.config = settings.cw_reader_config;
  in.generation = front.generation;
  in.rx_mode = rx_mode;
  in.ptt = ptt;
  in.vfo_a_hz = view.frequency;
  in.filter_low = view.filter_low;
  in.filter_high = view.filter_high;
  // The first call sets the zero, so its own now_ms is 0.
  if (!front.clock_start) front.clock_start = now;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *front.clock_start).count();
  // A time before the start would wrap to a huge unsigned count; -5 ms gives 0 instead.
  in.now_ms = since < 0 ? 0 : static_cast<std::uint64_t>(since);
  // A plain store: the session's forwarder only reads it.
  tap.gate->store(in.enabled && types::is_cw(rx_mode), std::memory_order_relaxed);
  (void)cw_reader_frame(front, in, tap.rx);
}

}  // namespace tamrix::gui
