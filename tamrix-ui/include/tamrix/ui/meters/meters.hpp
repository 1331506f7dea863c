#pragma once
// The meter block: the S-meter bar while receiving; the power readouts and the MIC and ALC bars
// while transmitting; the DSP-load row under either. One MeterState per window, advanced 16 ms
// of meter clock per draw, so hold times count draws rather than wall time.
//
// Each bar is first laid out as a list of shapes (pure, testable), then painted into the
// current window's draw list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "tamrix/types/meter.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::meters {

using theme::Color;
using theme::ThemePalette;
using types::TxMeterReadings;

inline constexpr double kMeterTickMs = 16.0;
inline constexpr double kSMeterFloorDbm = -121.0;
inline constexpr double kSMeterSpanDb = 108.0;  // -121 .. -13 dBm
inline constexpr double kS9Dbm = -73.0;

struct MeterState {
  types::SMeter smeter;
  bool has_coupler = true;    // forward power is measured at a directional coupler
  bool has_reflected = true;  // reflected power and SWR are known
  bool cat_alc = false;       // the ALC reading is a CAT transceiver's own meter, not a level in dB
  types::MeterEventWindow events = types::MeterEventWindow::make(5000.0, -1.0);
  types::SMeterReading last{kSMeterFloorDbm, kSMeterFloorDbm, 0.0, 0.0, 0};
  std::uint64_t event_count = 0;  // microphone clips in the window at the last transmit draw
  double clock_ms = 0.0;
  bool has_reading = false;
};

// The receive and transmit processing loads as fractions of the real-time budget.
struct DspLoads {
  double rx = 0.0;
  double tx = 0.0;
};

// ---- shapes ----

enum class Align : std::uint8_t { Left, Center, Right };

struct Shape {
  enum Kind : std::uint8_t { Rect, Line, Text } kind = Rect;
  ImVec2 a{}, b{};        // Rect: corners; Line: ends; Text: anchor (x per `align`, y top or middle)
  Color color{};
  float rounding = 0.0f;  // Rect
  float thickness = 1.0f; // Line
  std::string text;       // Text
  FontFamily family = FontFamily::Proportional;
  float size = 10.0f;
  Align align = Align::Left;
  bool middle = false;    // Text: `a.y` is the vertical middle instead of the top
  bool widget_text = false;  // Text: the toolkit's current text colour, not `color`
};

// Paints the shapes into the current window's draw list.
void paint(const std::vector<Shape>& shapes, const FontSet& fonts);

// The S-meter's reading text: "S0", "S1" … "S9", "S9+{}".
std::string s_text(double level_dbm);
// "{} ({:.0} dBm)".
std::string s_meter_reading(double level_dbm);

// The S-meter bar at `min`, `width` × 24 points.
void s_meter_shapes(const types::SMeterReading& last, ImVec2 min, float width, const ThemePalette& pal,
                    std::vector<Shape>& out);

// The filled share of a meter row for a level in dB (held in -40..+5 first).
double meter_share(double value_db);
// Levels at or below this (and NaN) are no reading: the row shows "—".
inline constexpr double kNoReadingBelowDb = -150.0;
// "{}: {:>4.0} dB", with " (GR {:>3.0})" when the gain reduction is below -0.1 dB; "{}:    —"
// without a reading.
std::string meter_row_label(std::string_view label, double value_db, const double* gain_reduction_db);
// The row's bar at `min`, `width` × 14 points; `time_s` drives the blinking marker. Returns
// whether the marker blinks (the row then wants a repaint within 33 ms).
bool meter_bar_shapes(double value_db, const double* gain_reduction_db, double time_s, ImVec2 min, float width,
                      const ThemePalette& pal, std::vector<Shape>& out);
// A CAT transceiver's ALC arrives as 20 x the rig's own 0..1 meter. Its share of the rig's scale
// (0 for NaN), held in 0..1; the bar fills that share, so its red zone is the top of the rig's ALC.
double cat_alc_share(double twenty_times);
// "ALC: {:>3.0}%" of the rig's scale.
std::string cat_alc_row_label(double twenty_times);
void cat_alc_bar_shapes(double twenty_times, ImVec2 min, float width, const ThemePalette& pal, std::vector<Shape>& out);

// ---- widgets (current window) ----

// A blinking ALC marker wants the next frame within this time.
inline constexpr int kBlinkRepaintMs = 33;

// The whole block. `rx_extra` is the third value of the receive meter, kept beside the level.
// Returns true when it wants a repaint within kBlinkRepaintMs (a blinking ALC marker); the
// caller asks its window for one.
bool draw_s_meter(MeterState& state, const FontSet& fonts, const TxMeterReadings& tx, const DspLoads& loads,
                  bool transmitting, double rx_level_dbm, double rx_extra);
// MIC row, 2 points, ALC row (on the rig's own scale with `cat_alc`). Returns true as
// draw_s_meter does.
bool draw_mic_alc_meters(const FontSet& fonts, const TxMeterReadings& tx, bool cat_alc = false);
// One labelled bar; `gain_reduction_db` may be null. Returns true while its marker blinks.
bool meter_row(const FontSet& fonts, std::string_view label, double value_db, const double* gain_reduction_db,
               const ThemePalette& pal);

// ---- readout rows ----

// Colour of a DSP load in percent: good below 50, caution below 80, else (NaN too) alert.
Color load_color(double percent, const ThemePalette& pal);
// Colour of an SWR: good below 2, forward-power colour below 3, else (NaN too) high.
Color swr_color(double swr, const ThemePalette& pal);
// "FWD: {:.1}W" with a coupler, else "PWR: {:.0}%" of 5 W full output (not clamped).
std::string power_label(bool has_coupler, double forward_w);
inline constexpr std::string_view kForwardPowerHint = "Forward power, measured at the directional coupler.";
inline constexpr std::string_view kDrivePowerHint =
    "Drive level as a share of full output. This radio has no directional coupler, so this is computed from "
    "the signal being transmitted rather than measured at the antenna.";

// The transmit readout row: forward power or drive, then REV and SWR when known, then the clip
// count when above 0.
void meter_transmit_readouts(const MeterState& state, const TxMeterReadings& tx, const ThemePalette& pal);
// The DSP-load row: "DSP", "RX: {:.2}%", and while transmitting "TX: {:.2}%".
void meter_dsp_load_row(const DspLoads& loads, const ThemePalette& pal, bool transmitting);

// A label in a colour (plain text, never a format).
void add_text_label(Color color, std::string_view text);

}  // namespace tamrix::ui::meters
