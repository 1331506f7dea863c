/*
 * Draws the central spectrum area in an ImGui child window and clears the trace data held for it.
 * The first call to central_spectrum_panel binds the panel to the window's clock, repaint handle
 * and renderer; each call then passes on the connection state, view, spectrum and command sink.
 */
#include <imgui.h>

#include <variant>

#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/panadapter_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/spectrum_panels.hpp"
#include "tamrix/ui/monitor_spectrum.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/panel.hpp"

namespace tamrix::gui {

namespace {

constexpr float kCentralMargin = 8.0f;

// The panel's clock, repaint and GPU paints come from the window's records; set once.
void bind_panel_context(PanadapterRecord& panadapter, const frame::FrameState& f, const ui::RepaintHandle& repaint) {
  ui::spectrum::PanelContext& ctx = panadapter.panel;
  // The repaint callback doubles as the mark that binding is done, so later calls keep the first
  // call's frame and handle.
  if (ctx.request_repaint) return;
  // The frame state is captured by reference and must outlive the panel context; the repaint
  // handle below is copied.
  ctx.now = [&f] { return f.now(); };
  ctx.request_repaint = [repaint] { repaint.request_repaint(); };
  // The renderer owns the GPU; the paints share its lifetime.
  if (auto* gl = dynamic_cast<const ui::spectrum::GlSpectrumGpu*>(&panadapter.renderer->gpu()))
    ctx.paints = ui::spectrum::gl_paint_callbacks(std::shared_ptr<const ui::spectrum::GlSpectrumGpu>(panadapter.renderer, gl));
}

}  // namespace

// Empties the buffers but keeps the spectrum object itself, and does nothing when there is none.
void PanadapterRecord::clear_history() {
  if (!spectrum) return;
  spectrum->latest.clear();
  spectrum->smoothed.clear();
  spectrum->second_bins.clear();
  spectrum->trace_points.clear();
}

// The waterfall switch belongs to the proxy link, so it has no effect on a local connection.
bool spectrum_disabled(const SessionRecord& session, const SettingsModel& settings) {
  return std::holds_alternative<RemoteConnection>(session.connection) && !settings.proxy_config.link.waterfall;
}

void central_spectrum_panel(PanadapterRecord& panadapter, const CentralPanelInputs& in) {
  bind_panel_context(panadapter, in.frame, in.repaint);
  panadapter.panel.fonts = in.fonts;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {kCentralMargin, kCentralMargin});
  // A child window without a border ignores WindowPadding unless AlwaysUseWindowPadding is set, so
  // the margin pushed above would be lost.
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  if (ImGui::BeginChild("central_panel", {0, 0}, false, flags))
    ui::spectrum::central_panel(panadapter.panel, in.frame.status.connected, spectrum_disabled(in.session, in.settings),
                                in.settings.view, *panadapter.spectrum, &in.sink);
  // ImGui requires EndChild even when BeginChild returned false.
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void TxMonitorWindow::draw(viewmodel::ViewState& view, const ui::FontSet* fonts) {
  ui::monitor_spectrum::tx_monitor_window(view, spectrum, fonts);
}

}  // namespace tamrix::gui
