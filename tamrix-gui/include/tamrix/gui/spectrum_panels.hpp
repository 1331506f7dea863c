#pragma once
// The frame's calls for the central spectrum panel and the "TX monitor" window. UI thread only.
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui {
class FontSet;
}

namespace tamrix::gui {

class SettingsModel;
struct PanadapterRecord;
struct SessionRecord;
namespace frame {
struct FrameState;
}

// Whether the panel shows "Spectrum disabled": a remote session runs with its waterfall off.
bool spectrum_disabled(const SessionRecord& session, const SettingsModel& settings);

// What the central panel draws from besides the panadapter.
struct CentralPanelInputs {
  const SessionRecord& session;
  SettingsModel& settings;
  const frame::FrameState& frame;  // its clock and the status of this frame
  ui::RepaintHandle repaint;
  viewmodel::CommandSink& sink;
  const ui::FontSet* fonts = nullptr;
};
// The central panel, with its 8-point inner margin, in the rest of the current window.
void central_spectrum_panel(PanadapterRecord& panadapter, const CentralPanelInputs& in);

// The "TX monitor" window while "monitor_show_spectrum_window" is on: the transmit monitor's
// spectrum is its own state.
struct TxMonitorWindow {
  ui::spectrum::MonitorSpectrum spectrum;
  void draw(viewmodel::ViewState& view, const ui::FontSet* fonts);
};

}  // namespace tamrix::gui
