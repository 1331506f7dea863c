#pragma once
// The central spectrum panel: panadapter over waterfall, the grid, labels, passbands and
// markers drawn over the panadapter, and tuning by mouse (click, swipe with fling, horizontal
// scroll, dragging the receive filter's edges). Changes go into the live state first and leave
// as commands through the sink. UI thread only; every time comes from the context's clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <imgui.h>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/spectrum/renderer.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::spectrum {

class GlSpectrumGpu;

// The GPU paints of the two rectangles; an empty member paints nothing there.
struct PaintCallbacks {
  std::function<void(ImDrawList*, ImVec2 min, ImVec2 max)> spectrum;
  std::function<void(ImDrawList*, ImVec2 min, ImVec2 max)> waterfall;
};
PaintCallbacks gl_paint_callbacks(std::shared_ptr<const GlSpectrumGpu> gpu);
// The GL paints when `gpu` is the GL implementation, else none (a recording GPU in tests).
PaintCallbacks paint_callbacks_for(const std::shared_ptr<SpectrumGpu>& gpu);

// Pointer state of the panel's widgets between frames (the gesture maths lives in SpectrumView).
struct PanelPointer {
  bool swipe_held = false;      // the swipe area was pressed and is still held
  bool swipe_dragging = false;  // that press became a drag
  bool low_held = false;        // the low filter handle is being dragged
  bool high_held = false;
  double grab_offset_hz = 0.0;  // the pointer's distance from the held edge when it was pressed
};

// What the application keeps for the panel besides the spectrum view.
struct PanelContext {
  const FontSet* fonts = nullptr;  // null: the current font, scaled to each size
  PaintCallbacks paints;
  NowFn now = [] { return std::chrono::steady_clock::now(); };
  std::function<void()> request_repaint;  // asked on every fling tick
  PanelPointer pointer;
};

// Horizontal wheel notches in points of movement (the toolkit reports notches).
inline constexpr float kScrollPointsPerNotch = 50.0f;
inline constexpr float kHandleHalfWidth = 6.0f;
inline constexpr std::int32_t kMinFilterGap = 50;  // Hz between the edges

// Fills the current window's remaining area with the panel (the central panel's contents).
void central_panel(PanelContext& ctx, bool connected, bool spectrum_disabled, viewmodel::ViewState& view,
                   SpectrumView& spectrum, viewmodel::CommandSink* sink);
// The panel in the available area of the current window; `sink` may be null (changes stay in
// `view`, commands are dropped).
void spectrum_panel(PanelContext& ctx, bool connected, bool spectrum_disabled, viewmodel::ViewState& view,
                    SpectrumView& spectrum, viewmodel::CommandSink* sink);

// Ends every tuning gesture: no swipe, no fling, the accumulator 0 and no pending tune. For
// code that retunes VFO A itself during a frame (the control strip).
void end_gestures(SpectrumView& spectrum);

// ---- the maths, for the panel and its tests ----

// Moves `f` in whole steps of `step` onto the step grid while `accumulator` covers the distance;
// the remainder stays in the accumulator. Saturates at 0 and at the top of the u64 range.
std::uint64_t snap_to_steps(std::uint64_t f, double& accumulator, std::uint64_t step) noexcept;
// Click to tune: the nearest whole number of steps from `f` towards `clicked_hz` (≥ 0).
std::uint64_t click_tune(std::uint64_t f, double clicked_hz, std::uint64_t step) noexcept;
// The five frequency-axis texts of a view ("7.048 MHz", "950.0 kHz").
std::string frequency_label(double hz);

// The VFO the gestures tune (VFO B while it is active) and where the receive passband sits.
std::uint64_t tuned_frequency(const viewmodel::ViewState& view) noexcept;
std::uint64_t receive_marker_frequency(const viewmodel::ViewState& view) noexcept;

}  // namespace tamrix::ui::spectrum
