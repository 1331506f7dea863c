#pragma once
// The TX monitor: the audio spectrum of the transmit-audio monitor stream as a small plot on a
// dBFS scale, with a short waterfall of the last monitor frames below it in a colour map of its
// own. Draws only; no input, no commands. UI thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/spectrum/view.hpp"
#include "tamrix/ui/theme.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::monitor_spectrum {

using spectrum::MonitorSpectrum;

inline constexpr float kMinDbfs = -90.0f;
inline constexpr float kMaxDbfs = 6.0f;
inline constexpr float kMinWidth = 120.0f;
inline constexpr float kMinHeight = 110.0f;
inline constexpr float kMinPlotHeight = 48.0f;
inline constexpr float kMinWaterfallHeight = 32.0f;
inline constexpr float kMinShownHz = 500.0f;
inline constexpr float kMaxShownHz = 24000.0f;

// Position of a level on the −90 … +6 dBFS scale, 0 … 1.
float level_position(float dbfs) noexcept;
// The waterfall's colour for a position (six stops, black to orange-red).
theme::Color monitor_colour(float t) noexcept;

// What the plot shows of the newest frame at a display limit.
struct MonitorScale {
  std::size_t half = 0;    // first shown bin
  std::size_t count = 0;   // bins shown, from `half`
  float fmax = 0.0f;       // Hz at the right edge
  float ratio = 0.0f;      // fmax / nyquist
  float grid_step = 0.0f;  // Hz between vertical grid lines
  std::vector<float> grid_hz;
  struct Label {
    std::string text;
    float hz;  // where it is centred
  };
  std::vector<Label> labels;  // "1k", "2k", … below fmax − 250
  std::string right_label;    // "6.0k" or "800"
};
// Nothing (waiting) without a frame or with fewer than 3 bins.
std::optional<MonitorScale> monitor_scale(const MonitorSpectrum& monitor);

// Twice the wider transmit filter edge, 1000 … 24000 Hz: the frame sets it before the window.
float monitor_max_hz(std::int32_t tx_filter_low, std::int32_t tx_filter_high) noexcept;

// The plot and waterfall in the available area (at least 120 × 110).
void monitor_spectrum_widget(const MonitorSpectrum& monitor, const FontSet* fonts = nullptr);
// A weak centred "waiting for monitor audio…" until monitor audio arrives.
void monitor_waiting_label();

// The floating window "TX monitor", while "monitor_show_spectrum_window" is on: sets the
// monitor's display limit from the transmit filter, then draws the widget. Its close button
// turns the setting off.
void tx_monitor_window(viewmodel::ViewState& view, MonitorSpectrum& monitor, const FontSet* fonts = nullptr);

}  // namespace tamrix::ui::monitor_spectrum
