#pragma once
// The window's meter block, control strip, banners and emulator window as the frame shows them:
// their state and the calls of the frame's steps.
#include <functional>

#include "tamrix/gui/radio_status.hpp"
#include "tamrix/radio/event.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/panels/panels.hpp"
#include "tamrix/ui/side_panel.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::tune_mic {
struct TuneMicState;
}

namespace tamrix::emu {
struct SharedSignalSettings;
}

namespace tamrix::gui {

class SettingsModel;
struct SessionRecord;
namespace frame {
struct DisplayRecord;
struct FrameState;
}

struct MainPanelsState {
  ui::meters::MeterState meter;             // the window's one meter block
  ui::panels::LastCopiedBytes last_copied;  // the one-byte values last copied into the view
  float strip_height = 0.0f;                // the control strip's height without its body, last frame
  bool side_meter = false;                  // this frame shows the S-meter panel beside the spectrum
  ui::side_panel::SidePanelHostState side_panel;  // the side panel's reports and its own switches
};

// The radio's capability record as the 16 bytes the window reads.
ui::panels::CapabilityBlock capability_block(const radio::Capabilities& caps);
ui::panels::DisplayRecordView display_record_view(const frame::DisplayRecord& record);

// The SWR trip banner, the settings-load error panel and the status banner, each while its state
// exists, with what their buttons ask for.
void draw_banners(frame::FrameState& f, SettingsModel& settings, SessionRecord& session,
                  const std::function<void()>& wipe_settings);
// The load error's buttons: wipe (`wipe_settings`) first, then the banner goes.
void serve_load_error_requests(SettingsModel& settings, const std::function<void()>& wipe_settings, bool wipe,
                               bool dismiss);

// The window "Emulator Settings": the built-in emulator's noise level.
struct EmulatorWindow {
  double noise_fraction = 1e-4;  // the window's copy of the noise slider
  // While `open`; its Close clears `open`.
  void draw(const ui::FrameContext& frame, emu::SharedSignalSettings* settings, bool& open);
};

// The meter block with this frame's readings (the S-meter panel, and the status bar in narrow
// windows); asks for the blinking marker's repaint itself.
void draw_meter_block(MainPanelsState& panels, const RadioStatus& status, const viewmodel::ViewState& view,
                      const ui::FrameContext& frame);
std::function<void()> meter_block_drawer(MainPanelsState& panels, const RadioStatus& status,
                                         const viewmodel::ViewState& view, const ui::FrameContext& frame);

// Around the central spectrum panel: `begin_main_area` opens the area the central panel fills
// (what is left above the control strip, beside the S-meter panel in wide windows);
// `end_main_area` closes it and draws the S-meter panel and the control strip. `banners_height`:
// the room the banners just above took, which comes off the area rather than moving the strip.
void begin_main_area(MainPanelsState& panels, bool connected, const ui::FrameContext& frame,
                     float banners_height = 0.0f);
// The spectrum's least share of the window's height: a third at 600 points, half from 800.
float spectrum_share(float window_height) noexcept;
// The central area's height from the room the spectrum and the strip's body share.
float central_area_height(float room, float window_height, bool connected) noexcept;
// The connection panel's height while no radio is connected: its contents (`content`, 0 before
// they were measured), at most what `room` leaves after what comes between it and the strip
// (`between`: banners, the key hint), the placeholder, the control strip and its least body, so
// that the strip stays on the screen and a tall panel scrolls in its own area instead;
// `spacing` is the gap between two items.
float connection_panel_height(float content, float room, float strip_height, float between, float spacing) noexcept;
struct ControlStripInputs {
  const frame::FrameState& frame;  // the display record and the status of this frame
  viewmodel::ViewState& view;
  ui::spectrum::SpectrumView* spectrum = nullptr;
  viewmodel::CommandSink& sink;
  ui::tune_mic::TuneMicState* tune_mic = nullptr;  // the side panel's "Tune mic" starts its capture
};
struct RecorderState;
struct RecorderFrame;
// The recorder's and the radio's reports the side panel shows, refreshed before it is drawn.
void refresh_side_panel_reports(ui::side_panel::SidePanelHostState& side, const frame::FrameState& frame,
                                const RecorderState& recorder, const RecorderFrame& recorder_frame);
void end_main_area(MainPanelsState& panels, const ControlStripInputs& in, const ui::FrameContext& frame);

}  // namespace tamrix::gui
