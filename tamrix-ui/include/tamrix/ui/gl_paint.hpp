#pragma once
// GL drawing inside the toolkit's render pass: a paint callback placed in a rectangle of a
// draw list. When the toolkit's GL back end reaches it, the viewport is the rectangle, the
// scissor is the rectangle within the current clip, the paint runs, and the back end's GL state
// is set up again for the rest of the list.
#include <functional>

#include <imgui.h>

namespace tamrix::ui {

void add_gl_paint(ImDrawList* list, ImVec2 min, ImVec2 max, std::function<void()> paint);

// Frees the previous frame's paints; the window host (and the headless harness) call it at the
// start of each frame.
void begin_gl_paint_frame();

// Frees this frame's paints once they have run. The window host calls it right after rendering,
// so that what a paint holds (a renderer's textures, buffers, programs) is released while its own
// window's context is current: GL names are per context, and released in the next window's they
// would delete that window's objects of the same numbers.
void end_gl_paint_frame();

}  // namespace tamrix::ui
