#pragma once
// The main window's panels and banners besides the spectrum: the control strip (control bar plus
// the copy of what the radio reports into the live state), the settings-load error banner, the
// SWR trip banner, the status banner and the S-meter panel. Each lays out its widgets and reports
// the buttons pressed through its flags; the frame decides when to show it and acts on the flags.
// UI thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tamrix/types/filter.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/meters/meters.hpp"
#include "tamrix/viewmodel/command_sink.hpp"
#include "tamrix/viewmodel/view_state.hpp"

namespace tamrix::ui::spectrum {
struct SpectrumView;
}

namespace tamrix::ui::panels {

using viewmodel::CommandSink;
using viewmodel::ViewState;

// The radio's 16-byte capability block: supported modes (16-bit, little-endian), then 14
// one-byte values. The window reads these bytes.
using CapabilityBlock = std::array<std::uint8_t, 16>;
namespace cap_byte {
inline constexpr std::size_t kRfGainMinDb = 2;  // signed
inline constexpr std::size_t kRfGainMaxDb = 3;  // signed
inline constexpr std::size_t kSplit = 4;
inline constexpr std::size_t kVfoB = 5;
inline constexpr std::size_t kRit = 6;
inline constexpr std::size_t kXit = 7;
inline constexpr std::size_t kDualWatch = 8;
inline constexpr std::size_t kTxAudioGain = 9;  // transmit audio through a sound-card input with a makeup gain
inline constexpr std::size_t kRfGain = 10;
inline constexpr std::size_t kAttenuator = 11;
inline constexpr std::size_t kCoupler = 12;    // forward power measured at a directional coupler
inline constexpr std::size_t kReflected = 13;  // reflected power and SWR reported
inline constexpr std::size_t kSquelch = 14;
inline constexpr std::size_t kSquelchInDataModes = 15;
}  // namespace cap_byte
// Every mode; bytes 4 to 8 and 11 to 14 set.
inline constexpr CapabilityBlock kDefaultCapabilityBlock{0xFF, 0xFF, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0};
std::uint16_t supported_modes(const CapabilityBlock& block) noexcept;

using FrequencyRange = std::pair<std::uint64_t, std::uint64_t>;  // Hz, both ends inclusive

// What the strip reads of the window's display record, for one frame.
struct DisplayRecordView {
  CapabilityBlock capabilities = kDefaultCapabilityBlock;
  std::span<const types::ModeWidths> filter_widths;  // per-mode widths the radio can select
  std::span<const std::uint32_t> sample_rates;     // the rates the radio offers, Hz
  std::uint8_t rf_gain_pct = 50;                    // the one-byte value of the radio's RF-gain report
  std::uint8_t squelch_pct = 0;
  std::uint64_t rx_frequency = 0;
  std::span<const FrequencyRange> rx_only_bands;
};

// The two one-byte values last copied into the live state, so a value the radio repeats does not
// undo the operator's change.
struct LastCopiedBytes {
  std::uint8_t rf_gain_pct = 50;
  std::uint8_t squelch_pct = 0;
};

// Step 2 of the strip: the display record into `view` and the meter state.
void copy_display_record(const DisplayRecordView& record, ViewState& view, meters::MeterState& meter,
                         LastCopiedBytes& last);
// Step 3: saves the memory of the band left and makes the new one current when VFO A moved into
// another band (or out of every band).
void track_band(ViewState& view);
bool in_rx_only_band(std::uint64_t hz, std::span<const FrequencyRange> ranges) noexcept;

struct ControlStripArgs {
  const FontSet& fonts;
  ViewState& view;
  spectrum::SpectrumView* spectrum = nullptr;  // its tuning gestures end when the strip retunes VFO A
  meters::MeterState& meter;
  const DisplayRecordView& record;
  LastCopiedBytes& last_copied;
  CommandSink& sink;
  bool connected = false;
  // The selected settings tab's contents, drawn inside the strip's body frame; empty: neither the
  // settings tabs nor the body are drawn.
  std::function<void()> tab_contents;
  // Set to the strip's height without its body, which fills the rest of the window: the host
  // sizes the spectrum from it, so no tab's contents can move the panels above.
  float* height_without_body = nullptr;
};

// The least height the settings body keeps, scrolling what does not fit.
inline constexpr float kMinBodyHeight = 72.0f;

// The control strip in the current window, full width.
void control_strip(const ControlStripArgs& args);

// The banner texts.
std::string settings_load_error_line(std::string_view path, std::string_view error);
inline constexpr std::string_view kBackupFailedLine =
    "(Backup rename failed \u2014 the bad file is still in place and will not be overwritten until you "
    "wipe the settings.)";
std::string backed_up_line(std::string_view backup_path);
std::string swr_trip_line(double swr, double threshold);
std::string status_banner_line(std::string_view text);

// Contents of the top panel "settings_load_error_panel". `backup_path` empty: the rename failed.
void settings_load_error_panel(std::string_view path, std::string_view error,
                               const std::optional<std::string>& backup_path, bool& wipe_request,
                               bool& dismiss_request);
// Contents of the SWR trip banner; the frame gives its panel the fill kSwrTripFill.
inline constexpr theme::Color kSwrTripFill{120, 20, 20};
void swr_trip_banner(double swr, double threshold, bool& reset_request);
void status_banner(std::string_view text, bool& dismiss_request);
// A status the operator asked for (their own Disconnect): plain text, no error mark.
void status_notice(std::string_view text, bool& dismiss_request);

// The S-meter panel's contents with the receive meter values; returns true as draw_s_meter does.
inline constexpr float kSMeterPanelWidth = 410.0f;
bool s_meter_panel(meters::MeterState& state, const FontSet& fonts, const meters::TxMeterReadings& tx,
                   const meters::DspLoads& loads, bool transmitting, double rx_level_dbm, double rx_extra);

}  // namespace tamrix::ui::panels
