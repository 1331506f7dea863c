#pragma once
// The side settings panel under the control strip's tab row: one tab of quick settings drawn
// every frame on the live view state. A changed control writes the view state and, while a
// radio is connected, sends its command through the frame's sink. The value rules are small
// helpers of their own so the window tests (and the settings window) can drive them directly.
// UI thread only; the panel keeps no state between frames.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamrix/types/keyer.hpp"
#include "tamrix/types/spectral.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui {
class FontSet;
}
namespace tamrix::ui::tune_mic {
struct TuneMicState;
}

namespace tamrix::ui::side_panel {

using viewmodel::CommandSink;
using viewmodel::ViewState;

enum class SidePanelTab : std::uint8_t { DspRx, Filter, TxAudio, MonitorRec, Display, Keyer, CwMacros };
inline constexpr std::string_view kTabLabels[] = {"DSP-RX",  "Filter", "TX-Audio", "Monitor/Rec",
                                                  "Display", "Keyer",  "CW Macros"};

// What the host keeps for the panel between frames: the recorder's and the radio's reports it
// refreshes every frame (the panel only reads them) and the few values only the panel sets.
struct SidePanelHostState {
  // TX loop, as the radio reports it.
  bool tx_loop_recording = false;
  bool tx_loop_playing = false;
  float tx_loop_secs = 0.0f;
  float tx_loop_capacity_secs = 0.0f;  // 0: none reported
  // Receive recording, as the recorder reports it.
  bool rx_recording = false;
  float rx_recording_secs = 0.0f;
  std::optional<std::string> last_rx_recording_path;
  // Voice-message slots M1..M4.
  std::array<bool, 4> voice_msg_saved{};
  std::optional<std::uint8_t> voice_msg_recording;
  std::optional<std::uint8_t> voice_msg_sending;
  bool rx_only_band = false;  // the tuned frequency is receive-only on this radio
  // Set by the panel.
  bool voice_msg_repeat = false;
  std::string cw_message;  // the CW Macros tab's "Send:" text, kept until sent
};

// What the host hands the panel for one frame.
struct SettingsPanelContext {
  ViewState& view;
  CommandSink& sink;
  bool connected = false;
  double agc_gain_db = 0.0;                    // the radio's live AGC gain; seeds the fixed gain
  tune_mic::TuneMicState* tune_mic = nullptr;  // null: the "Tune mic" button stays disabled
  std::chrono::steady_clock::time_point now{};
  SidePanelHostState* host = nullptr;  // null: the Monitor/Rec tab shows only the monitor row
  const FontSet* fonts = nullptr;      // null: headings in the current face
};

// The selected tab (the view's settings_tab) into the current window.
void draw_settings_panel(SettingsPanelContext& ctx);

// Side by side from this screen width on; stacked with a separator below it.
inline constexpr float kTwoColumnMinWidth = 728.0f;
inline constexpr float kColumnWidth = 340.0f;
inline constexpr float kColumnGap = 24.0f;
bool two_columns(float screen_width) noexcept;

// Which optional rows of the tabs the connected radio offers.
bool shows_rf_gain_row(const ViewState& view) noexcept;
bool shows_squelch_row(const ViewState& view) noexcept;

// ---- Filter ----

// The passband of a width in the current mode, told to the radio, with the transmit edges
// following. The control bar's mode row picks widths through the same function.
void apply_rx_filter_width(ViewState& view, std::int32_t width, CommandSink& sink);
void apply_rx_filter_preset(ViewState& view, std::uint8_t preset, CommandSink& sink);
// Filter edges are kept in order where they are used: an edge set past the other one stops at
// it, so the radio is never told a passband of negative width, whatever was typed. The settings
// window's filter section uses the same rule. True when the pair changed.
enum class FilterEdge : std::uint8_t { Low, High };
bool set_filter_edge(std::int32_t& low, std::int32_t& high, FilterEdge edge, std::int32_t value) noexcept;
// A typed receive edge (custom passband), kept in order, with the transmit follow-up. Nothing
// is sent when the passband is custom already and does not change.
void apply_rx_filter_edge(ViewState& view, FilterEdge edge, std::int32_t value, CommandSink& sink);
// The transmit edges after a receive-edge change: none in DRM, SPEC and TUNE; FM keeps 50 Hz low.
void tx_filter_follow_up(ViewState& view, CommandSink& sink);
// Pitch snapped down to whole 50 Hz steps (within 100..2000).
std::uint32_t snap_cw_pitch(std::int32_t typed) noexcept;
std::uint32_t clamp_rise_time(std::int32_t typed) noexcept;  // 1..15 ms

// ---- DSP-RX ----

// The RF-gain slider in dB for a radio range; percent = (dB - min) / (max - min) x 100 rounded.
double rf_gain_db_of_pct(std::uint8_t pct, std::int8_t min_db, std::int8_t max_db) noexcept;
std::uint8_t rf_gain_pct_of_db(double db, std::int8_t min_db, std::int8_t max_db) noexcept;
std::uint8_t pct_of_slider(float value) noexcept;  // rounded, 0..100
// The AGC mode picked in the combo: seeds the fixed gain when entering Fixed; nothing is sent
// (and nothing seeded) while disconnected.
void apply_agc_mode_change(ViewState& view, types::AgcMode before, double agc_gain_db, CommandSink& sink,
                           bool connected);
double fixed_gain_seed(double agc_gain_db) noexcept;  // nearest 0.5 dB within -20..80
// Thresholds on the change in one frame under which a direct control sends nothing.
inline constexpr double kAgcTargetSendStep = 0.1;
inline constexpr double kAgcDecaySendStep = 0.5;
inline constexpr double kAgcFixedGainSendStep = 0.05;

// ---- TX-Audio ----

// "Tune mic" may start a capture: idle or after an error, with a radio connected.
bool tune_mic_available(const tune_mic::TuneMicState* state, bool connected) noexcept;
std::string_view compressor_mode_label(types::CompressorMode mode) noexcept;
std::string_view spectral_preset_label(types::SpectralPreset preset) noexcept;

// ---- Monitor/Rec ----

inline constexpr float kTxLoopMaxSeconds = 10.0f;
// "Play" of the TX loop: stop while playing; start only with more than 0.05 s recorded.
bool tx_loop_play_enabled(const SidePanelHostState& s, bool connected) noexcept;
bool tx_loop_record_enabled(const SidePanelHostState& s, bool connected) noexcept;
// The loop's bar: fraction 0..1 of the capacity (10 s when none was reported) and its text.
float tx_loop_fraction(const SidePanelHostState& s) noexcept;
std::string tx_loop_text(const SidePanelHostState& s);
// The receive recording's counter, "REC 5.2s".
std::string rx_recording_text(float secs);
// The enabled state of one voice-message slot's four buttons.
struct VoiceSlotButtons {
  bool record, play, send, del;
};
VoiceSlotButtons voice_slot_buttons(const SidePanelHostState& s, std::uint8_t slot, bool connected) noexcept;
void draw_monitor_rec_tab(SettingsPanelContext& ctx);

// ---- Keyer and CW Macros ----

// Side by side (each 300 points, 24 apart) from this screen width on.
inline constexpr float kKeyerTwoColumnMinWidth = 648.0f;
inline constexpr float kKeyerColumnWidth = 300.0f;
// The free text as keyed: surrounding blanks dropped, then the call variables expanded; empty
// when there is nothing to send.
std::string cw_text_to_send(std::string_view message, const types::KeyerConfig& config);
void draw_keyer_tab(SettingsPanelContext& ctx);
void draw_cw_macros_tab(SettingsPanelContext& ctx);

// ---- Display ----
std::string_view palette_label(types::WaterfallPalette palette) noexcept;

// Column functions of the two-column tabs (column 0 or 1).
void draw_dsp_rx_column(SettingsPanelContext& ctx, int column);
void draw_tx_audio_column(SettingsPanelContext& ctx, int column);
void draw_dsp_rx_tab(SettingsPanelContext& ctx);
void draw_filter_tab(SettingsPanelContext& ctx);
void draw_tx_audio_tab(SettingsPanelContext& ctx);
void draw_display_tab(SettingsPanelContext& ctx);

}  // namespace tamrix::ui::side_panel
