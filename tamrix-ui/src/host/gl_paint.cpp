/*
 * Runs a caller's OpenGL painting at its place within an ImGui draw list. add_gl_paint stores the
 * box and function per thread and queues run_paint, which the back end calls while rendering. The
 * entries must live until then, so neither frame function may run between queueing and rendering.
 */
#include "tamrix/ui/gl_paint.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "gl.hpp"

namespace tamrix::ui {

namespace {

struct PaintEntry {
  ImVec2 min, max;
  std::function<void()> paint;
};

// Draw lists keep raw pointers to the entries; unique_ptr holds each at a fixed address while the
// vector grows.
thread_local std::vector<std::unique_ptr<PaintEntry>> g_paints;

void run_paint(const ImDrawList*, const ImDrawCmd* cmd) {
  const auto* e = static_cast<const PaintEntry*>(cmd->UserCallbackData);
  const ImDrawData* dd = ImGui::GetDrawData();
  if (!e || !dd) return;
  const ImVec2 pos = dd->DisplayPos;
  const ImVec2 scale = dd->FramebufferScale;
  const float fb_h = dd->DisplaySize.y * scale.y;
  auto fb_x = [&](float x) { return (x - pos.x) * scale.x; };
  auto fb_y = [&](float y) { return fb_h - (y - pos.y) * scale.y; };  // GL counts from the bottom

  const float x0 = std::round(fb_x(e->min.x)), x1 = std::round(fb_x(e->max.x));
  // The flip swaps top and bottom: at scale 1 and height 600, a box from y 100 to 250 gives y0 350
  // and y1 500.
  const float y0 = std::round(fb_y(e->max.y)), y1 = std::round(fb_y(e->min.y));
  if (!(x1 > x0) || !(y1 > y0)) return;
  // Scissor: the rectangle inside the clip the toolkit gave this command.
  const float cx0 = std::max(x0, std::round(fb_x(cmd->ClipRect.x)));
  const float cx1 = std::min(x1, std::round(fb_x(cmd->ClipRect.z)));
  const float cy0 = std::max(y0, std::round(fb_y(cmd->ClipRect.w)));
  const float cy1 = std::min(y1, std::round(fb_y(cmd->ClipRect.y)));
  if (!(cx1 > cx0) || !(cy1 > cy0)) return;

  // The viewport spans the whole box, so a partly clipped painting is cut, not squeezed.
  glViewport(static_cast<GLint>(x0), static_cast<GLint>(y0), static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
  glEnable(GL_SCISSOR_TEST);
  glScissor(static_cast<GLint>(cx0), static_cast<GLint>(cy0), static_cast<GLsizei>(cx1 - cx0), static_cast<GLsizei>(cy1 - cy0));
  e->paint();
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace

void add_gl_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::function<void()> paint) {
  g_paints.push_back(std::make_unique<PaintEntry>(PaintEntry{min, max, std::move(paint)}));
  list->AddCallback(&run_paint, g_paints.back().get());
  // The back end sets its program, buffers, blending, viewport and scissor up again.
  list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void begin_gl_paint_frame() { g_paints.clear(); }
void end_gl_paint_frame() { g_paints.clear(); }

}  // namespace tamrix::ui
