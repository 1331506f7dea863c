// The frame's own steps of App::update that are not radio events or state synchronisation.
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/ui/theme_context.hpp"

namespace tamrix::gui::frame {

namespace {

// Drains a one-shot queue: its item when there is one; the queue is closed (reset) after its
// item or once its sender went away.
template <class T>
std::optional<T> take_one_shot(std::optional<runtime::OneShotReceiver<T>>& rx) {
  if (!rx) return std::nullopt;
  auto r = rx->try_recv();
  if (r) {
    rx.reset();
    return std::move(r).value();
  }
  if (r.error() == runtime::TryRecvError::Closed) rx.reset();
  return std::nullopt;
}

}  // namespace

void cw_reader_switch(App& app) {
  FrameState& f = app.frame_state;
  const bool enabled = app.settings.view.cw_reader_enabled;
  if (!f.cw_reader_enabled_kept) {
    f.cw_reader_enabled_kept = enabled;  // the value the settings started with
    return;
  }
  if (enabled == *f.cw_reader_enabled_kept) return;
  f.cw_reader_enabled_kept = enabled;
  cw_reader_switched(app.cw_reader, enabled);
  app.persist_settings();
}

void apply_theme(App& app) {
  const types::UiTheme theme = app.settings.view.ui_theme;
  ui::theme::apply_theme(app.gui, theme,
                         app.desktop_theme ? app.desktop_theme->current() : ui::theme::DesktopTheme::Unknown);
  if (theme != app.theme_kept) {
    app.theme_kept = theme;
    app.persist_settings();
  }
}

void take_local_audio_devices(App& app) {
  if (!std::holds_alternative<LocalDeviceConnection>(app.connection) || !app.local_audio_handover) return;
  if (auto r = app.local_audio_handover->try_recv()) {
    app.local_audio_devices = std::move(r).value();
    app.local_audio_handover.reset();
  } else if (r.error() == runtime::TryRecvError::Closed) {
    app.local_audio_handover.reset();
  }
}

void install_discovery_result(App& app) {
  DiscoveryState& d = app.frame_state.discovery;
  if (auto devices = take_one_shot(d.result_rx)) {
    d.devices = std::move(*devices);
    d.discovery_running = false;
    d.selected_row = d.devices.empty() ? std::nullopt : std::optional<std::size_t>(0);
  }
}

void take_command_sender(App& app) {
  if (app.radio_tx || !app.radio_tx_handover) return;
  if (auto tx = take_one_shot(app.radio_tx_handover)) app.radio_tx = std::move(*tx);
}

void drain_spectrum_frames(App& app) {
  if (!app.session_rx || !app.spectrum) return;
  SessionReceivers& rx = *app.session_rx;
  auto next_of = [](runtime::Receiver<SpectrumFrame>& q) {
    return [&q]() -> std::optional<SpectrumFrame> {
      auto r = q.try_recv();
      if (!r) return std::nullopt;
      return std::move(r).value();
    };
  };
  FrameState& f = app.frame_state;
  const ui::spectrum::NowFn now = f.now;
  ui::spectrum::intake_main(*app.spectrum, f.last_main_frame_at, next_of(rx.rx_spectrum), now);
  ui::spectrum::intake_second(*app.spectrum, next_of(rx.tx_spectrum));
  ui::spectrum::intake_monitor(f.monitor, next_of(rx.monitor_spectrum));
}

void publish_out_of_phase(App& app) {
  app.frame_state.out_of_phase_flag->store(app.settings.view.out_of_phase, std::memory_order_relaxed);
}

void periodic_persist(App& app) {
  if (app.frame_count % 60 == 0) app.persist_settings();
}

void clear_spectrum_history(App& app) {
  if (!app.spectrum) return;
  ui::spectrum::SpectrumView& v = *app.spectrum;
  v.latest.clear();
  v.smoothed.clear();
  v.second_bins.clear();
  v.trace_points.clear();
}

}  // namespace tamrix::gui::frame
