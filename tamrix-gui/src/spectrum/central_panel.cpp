#include <imgui.h>

#include <variant>

#include "tamrix/gui/app.hpp"
#include "tamrix/gui/spectrum_panels.hpp"
#include "tamrix/ui/monitor_spectrum.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/spectrum/panel.hpp"

namespace tamrix::gui {

namespace {

constexpr float kCentralMargin = 8.0f;

// The panel's clock, repaint and GPU paints come from the application record; set once.
void bind_panel_context(App& app) {
  ui::spectrum::PanelContext& ctx = app.spectrum_panel;
  if (ctx.request_repaint) return;
  ctx.now = [&app] { return app.frame_state.now(); };
  ctx.request_repaint = [repaint = app.repaint] { repaint.request_repaint(); };
  // The renderer owns the GPU; the paints share its lifetime.
  if (auto* gl = dynamic_cast<const ui::spectrum::GlSpectrumGpu*>(&app.renderer->gpu()))
    ctx.paints = ui::spectrum::gl_paint_callbacks(std::shared_ptr<const ui::spectrum::GlSpectrumGpu>(app.renderer, gl));
}

}  // namespace

bool spectrum_disabled(const App& app) {
  return std::holds_alternative<RemoteConnection>(app.connection) && !app.settings.proxy_config.waterfall_enabled;
}

void central_spectrum_panel(App& app, viewmodel::CommandSink& sink, const ui::FontSet* fonts) {
  bind_panel_context(app);
  app.spectrum_panel.fonts = fonts;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {kCentralMargin, kCentralMargin});
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  if (ImGui::BeginChild("central_panel", {0, 0}, false, flags))
    ui::spectrum::central_panel(app.spectrum_panel, app.frame_state.status.connected, spectrum_disabled(app),
                                app.settings.view, *app.spectrum, &sink);
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void tx_monitor_window(App& app, const ui::FontSet* fonts) {
  ui::monitor_spectrum::tx_monitor_window(app.settings.view, app.frame_state.monitor, fonts);
}

}  // namespace tamrix::gui
