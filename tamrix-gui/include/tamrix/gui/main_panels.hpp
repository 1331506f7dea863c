#pragma once
// The window's meter block, control strip, banners and emulator window as the frame shows them:
// their state in the application record and the calls of the frame's steps.
#include <functional>

#include "tamrix/radio/event.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/ui/panels/panels.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::gui {

class App;
namespace frame {
struct DisplayRecord;
}

struct MainPanelsState {
  ui::meters::MeterState meter;             // the window's one meter block
  ui::panels::LastCopiedBytes last_copied;  // the one-byte values last copied into the view
  double noise_fraction = 1e-4;             // the emulator window's copy of the noise slider
  float strip_height = 0.0f;                // the control strip's height last frame
  bool side_meter = false;                  // this frame shows the S-meter panel beside the spectrum
};

// The radio's capability record as the 16 bytes the window reads.
ui::panels::CapabilityBlock capability_block(const radio::Capabilities& caps);
ui::panels::DisplayRecordView display_record_view(const frame::DisplayRecord& record);

// Step 18: the SWR trip banner, the settings-load error panel and the status banner, each while
// its state exists, with what their buttons ask for.
void draw_banners(App& app);
// The load error's buttons: wipe first, then the banner goes.
void serve_load_error_requests(App& app, bool wipe, bool dismiss);

// Step 20: the window "Emulator Settings" while `open`; its Close clears `open`.
void draw_emulator_window(App& app, const ui::FrameContext& frame, bool& open);

// The meter block with this frame's readings (the S-meter panel, and the status bar in narrow
// windows); asks for the blinking marker's repaint itself.
void draw_meter_block(App& app, const ui::FrameContext& frame);
std::function<void()> meter_block_drawer(App& app, const ui::FrameContext& frame);

// Step 21, around the central spectrum panel: `begin_main_area` opens the area the central panel
// fills (what is left above the control strip, beside the S-meter panel in wide windows);
// `end_main_area` closes it and draws the S-meter panel and the control strip.
void begin_main_area(App& app, const ui::FrameContext& frame);
void end_main_area(App& app, const ui::FrameContext& frame, viewmodel::CommandSink& sink);

}  // namespace tamrix::gui
