#pragma once
// The frame's calls for the central spectrum panel (step 21) and the "TX monitor" window
// (step 20). UI thread only.
#include "tamrix/viewmodel/command_sink.hpp"

namespace tamrix::ui {
class FontSet;
}

namespace tamrix::gui {

class App;

// Whether the panel shows "Spectrum disabled": a remote session runs with its waterfall off.
bool spectrum_disabled(const App& app);
// The central panel, with its 8-point inner margin, in the rest of the current window.
void central_spectrum_panel(App& app, viewmodel::CommandSink& sink, const ui::FontSet* fonts);
// While "monitor_show_spectrum_window" is on.
void tx_monitor_window(App& app, const ui::FontSet* fonts);

}  // namespace tamrix::gui
