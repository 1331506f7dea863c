// The frame's own steps of App::update that are not radio events or state synchronisation.
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "frame/take_once.hpp"

namespace tamrix::gui::frame {

// The first call only records the starting value, so a reader already enabled in the settings
// causes neither a switch call nor a save. Later calls act only when the value flips.
void cw_reader_switch(FrameState& f, SettingsModel& settings, CwReaderFront& reader) {
  const bool enabled = settings.view.cw_reader_enabled;
  if (!f.cw_reader_enabled_kept) {
    f.cw_reader_enabled_kept = enabled;  // the value the settings started with
    return;
  }
  if (enabled == *f.cw_reader_enabled_kept) return;
  f.cw_reader_enabled_kept = enabled;
  cw_reader_switched(reader, enabled);
  settings.persist_settings();
}

void apply_theme(ImGuiContext* gui, SettingsModel& settings, types::UiTheme& kept,
                 const ui::theme::DesktopThemeWatcher* desktop) {
  const types::UiTheme theme = settings.view.ui_theme;
  // Runs on every call, not just when the setting changes, so a new desktop theme is passed on
  // under an unchanged setting. Only the setting itself is compared and saved below.
  ui::theme::apply_theme(gui, theme, desktop ? desktop->current() : ui::theme::DesktopTheme::Unknown);
  if (theme != kept) {
    kept = theme;
    settings.persist_settings();
  }
}

void take_local_audio_devices(SessionRecord& session) {
  // Tested before the take, so under another connection kind the handover is left untouched.
  if (!std::holds_alternative<LocalDeviceConnection>(session.connection)) return;
  if (auto devices = take_once(session.local_audio_handover)) session.local_audio_devices = std::move(*devices);
}

void install_discovery_result(DiscoveryState& d, std::optional<std::string>& status_text) {
  if (auto result = take_once(d.result_rx)) {
    d.devices = std::move(result->rows);
    // A result without a failure leaves the earlier status text standing.
    if (result->failure) status_text = std::move(result->failure);
    d.discovery_running = false;
    // The old index may not fit the new rows: three rows select row 0, none clear the selection.
    d.selected_row = d.devices.empty() ? std::nullopt : std::optional<std::size_t>(0);
  }
}

void take_command_sender(SessionRecord& session) {
  if (session.radio_tx) return;
  if (auto tx = take_once(session.radio_tx_handover)) session.radio_tx = std::move(*tx);
}

void drain_spectrum_frames(SessionRecord& session, PanadapterRecord& panadapter, FrameState& f,
                           ui::spectrum::MonitorSpectrum& monitor) {
  if (!session.receivers || !panadapter.spectrum) return;
  SessionReceivers& rx = *session.receivers;
  // The returned closure borrows the queue, so it must not outlive the session's receivers. An
  // empty and a closed queue both read as nullopt.
  auto next_of = [](runtime::Receiver<SpectrumFrame>& q) {
    return [&q]() -> std::optional<SpectrumFrame> {
      auto r = q.try_recv();
      if (!r) return std::nullopt;
      return std::move(r).value();
    };
  };
  const ui::spectrum::NowFn now = f.now;
  ui::spectrum::intake_main(*panadapter.spectrum, f.last_main_frame_at, next_of(rx.rx_spectrum), now);
  ui::spectrum::intake_second(*panadapter.spectrum, next_of(rx.tx_spectrum));
  ui::spectrum::intake_monitor(monitor, next_of(rx.monitor_spectrum));
}

void publish_out_of_phase(const FrameState& f, const viewmodel::ViewState& view) {
  // Relaxed order publishes the flag alone; a reader cannot infer from it that other writes are
  // visible.
  f.out_of_phase_flag->store(view.out_of_phase, std::memory_order_relaxed);
}

void periodic_persist(std::uint64_t frame_count, SettingsModel& settings) {
  // Counted in frames, not time: saves fall on frames 0, 60, 120.
  if (frame_count % 60 == 0) settings.persist_settings();
}

}  // namespace tamrix::gui::frame
