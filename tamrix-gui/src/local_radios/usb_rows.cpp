// The bodies of an RTL-SDR dongle entry and of the FLEX-1500 entry.
#include <fmt/format.h>
#include <imgui.h>

#include <iterator>
#include <limits>

#include "rows.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/rtlsdr/sample_rates.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui::local_radios {

namespace {

using types::Flex1500Config;
using types::RtlConfig;

// Written by tuner_gain when the manual box is ticked. It lies inside the slider's range of 0 to
// 49.6 dB.
constexpr double kManualGainDb = 30.0;
constexpr double kMaxTunerGainDb = 49.6;

constexpr auto& kRtlRates = rtlsdr::kSampleRateRanges;

// The label is what the combo shows and the key is what goes into the configuration, so a label
// can be reworded without touching saved settings, while a changed key would stop matching them.
struct Antenna {
  std::string_view label;
  std::string_view key;
};
// In the order of devices::FlexAntenna.
constexpr Antenna kAntennas[] = {
    {"Antenna jack (PA)", "pa"},
    {"Transverter RX", "xvrx"},
    {"Transverter TX / COM", "xvtx"},
    {"Internal test loop (BITE)", "bite"},
};

// Returns true only when an entry was picked in this frame. A missing or unknown key is shown as
// the first antenna but left as it is in the field, so merely drawing the row never alters the
// configuration.
bool antenna_selector(const char* id, std::size_t i, std::optional<std::string>& field) {
  bool changed = false;
  const std::size_t current = antenna_index(field);
  // The combo's own id is the same for each selector. The id string keeps the RX and TX selectors
  // of one radio apart, and the index keeps one radio apart from the next.
  ImGui::PushID(id);
  ImGui::PushID(static_cast<int>(i));
  if (ui::begin_combo("##antenna", antenna_label(current))) {
    for (std::size_t a = 0; a < std::size(kAntennas); ++a) {
      if (ui::selectable(kAntennas[a].label, a == current)) {
        field = std::string(kAntennas[a].key);
        changed = true;
      }
    }
    ui::end_combo();
  }
  ImGui::PopID();
  ImGui::PopID();
  return changed;
}

// An empty gain_db is the unticked state and a value is the manual gain in dB; no separate flag is
// stored.
bool tuner_gain(RtlConfig& e) {
  bool changed = false;
  bool manual = e.gain_db.has_value();
  if (ui::checkbox("manual##gain", manual)) {
    // Ticking starts at 30.0 dB and unticking drops the value, so a gain of 42 dB that is switched
    // off and on again comes back as 30.
    if (manual)
      e.gain_db = kManualGainDb;
    else
      e.gain_db.reset();
    changed = true;
  }
  // Tested again after the checkbox, because the click may just have filled or emptied the value.
  // The slider thus appears or goes in the same frame and never dereferences an empty optional.
  if (e.gain_db) {
    ImGui::SameLine();
    ImGui::SetNextItemWidth(200.0f);
    changed |= ui::slider_double("##gain_db", *e.gain_db, 0.0, kMaxTunerGainDb, "%.1f dB");
  }
  return changed;
}

}  // namespace

// The enumerator's value is used directly as an index into kAntennas, so the table and
// devices::FlexAntenna must keep the same order. Both an absent key and one that names no antenna
// give the antenna jack.
std::size_t antenna_index(const std::optional<std::string>& key) {
  const std::optional<devices::FlexAntenna> antenna = key ? devices::flex_antenna_named(*key) : std::nullopt;
  return static_cast<std::size_t>(antenna.value_or(devices::FlexAntenna::AntennaJack));
}

std::string_view antenna_label(std::size_t index) {
  // An index past the end falls back to entry 0: with four entries, index 4 gives "Antenna jack
  // (PA)".
  return kAntennas[index < std::size(kAntennas) ? index : 0].label;
}

// Empty means there is nothing to report, either because no rate is set or because the rate is
// supported. The text names exactly two ranges, so a change in the number of ranges needs a change
// here.
std::optional<std::string> rtl_rate_problem(const RtlConfig& e) {
  if (!e.sample_rate) return std::nullopt;
  if (rtlsdr::supported_sample_rate(*e.sample_rate)) return std::nullopt;
  return fmt::format("The dongle refuses {} Hz: it runs at {}–{} Hz or {}–{} Hz.", *e.sample_rate, kRtlRates[0].low,
                     kRtlRates[0].high, kRtlRates[1].low, kRtlRates[1].high);
}

// Edits the entry in place and reports through the result. Removal is only requested here; the
// entry itself is left for the caller to take out.
BodyResult rtl_body(RtlConfig& e, std::size_t i) {
  BodyResult r;
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  ImGui::PushID("tamrix_local_rtl_grid");
  ImGui::PushID(static_cast<int>(i));
  if (begin_grid()) {
    row("Name");
    // The |= form calls the field on each row whatever came before. A short-circuiting || would
    // leave out the remaining widgets once one had changed.
    r.changed |= text_field("##name", e.name, nullptr, BlankText::Absent);
    row("Device index");
    r.changed |= drag_field<std::uint32_t>("##device_index", e.device_index, 0, 0.25f, 0, u32_max);
    row("Serial");
    r.changed |= text_field("##serial", e.serial, "optional — wins over the index", BlankText::Absent);
    row("Start frequency (Hz)");
    r.changed |= drag_field<std::uint64_t>("##frequency", e.frequency, 100'000'000, 1000.0f, 0,
                                           std::numeric_limits<std::uint64_t>::max());
    row("Sample rate (Hz)");
    r.changed |= drag_field<std::uint32_t>("##sample_rate", e.sample_rate, 2'400'000, 10000.0f, 0, u32_max);
    ui::hover_text("The panadapter span. Multiples of 48 kHz decimate cleanly.");
    // Checked after the drag field, so the message already reflects an edit made in this frame.
    row_problem(rtl_rate_problem(e));
    row("Tuner gain");
    r.changed |= tuner_gain(e);
    row("Frequency trim (ppm)");
    r.changed |= drag_field<std::int32_t>("##ppm", e.ppm, 0, 0.25f, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max());
    row("Bias tee");
    r.changed |= check_field("##bias_tee", e.bias_tee, false);
    ui::hover_text("Powers an external LNA / active antenna");
    row("Notch the centre spike");
    r.changed |= check_field("##dc_block", e.dc_block, true);
    row("Receive-only");
    // The box stands for "the list is not empty". Ticking loads the default bands and unticking
    // clears the list, so a custom list is replaced by the defaults after being switched off and
    // on.
    bool rx_only = !e.rx_only_bands.empty();
    if (ui::checkbox("##rx_only", rx_only)) {
      e.rx_only_bands = rx_only ? types::default_rx_only_bands() : types::RangeList{};
      r.changed = true;
    }
    ui::hover_text("An RTL-SDR has no transmitter; this is what greys out PTT");
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::PopID();
  if (ui::button("Remove this dongle")) r.remove = true;
  return r;
}

// Works as rtl_body does: edits in place, gathers changes, and only requests removal.
BodyResult flex_body(Flex1500Config& e, std::size_t i) {
  BodyResult r;
  ImGui::PushID("tamrix_local_flex_grid");
  ImGui::PushID(static_cast<int>(i));
  if (begin_grid()) {
    row("Name");
    r.changed |= text_field("##name", e.name, nullptr, BlankText::Absent);
    row("Start frequency (Hz)");
    r.changed |= drag_field<std::uint64_t>("##frequency", e.frequency, 14'100'000, 100.0f, 0,
                                           std::numeric_limits<std::uint64_t>::max());
    row("RX antenna");
    r.changed |= antenna_selector("tamrix_local_flex_rx", i, e.rx_antenna);
    row("TX antenna");
    r.changed |= antenna_selector("tamrix_local_flex_tx", i, e.tx_antenna);
    row("LO offset (Hz)");
    r.changed |= drag_field<std::uint32_t>("##lo_offset", e.lo_offset_hz, 3800, 0.25f, 0,
                                           std::numeric_limits<std::uint32_t>::max());
    ui::hover_text(
        "Tunes the hardware below the dial so nothing wanted sits on the receiver's own DC offset. 0 disables.");
    row("Notch the centre spike");
    r.changed |= check_field("##dc_block", e.dc_block, true);
    row("Image rejection");
    r.changed |= check_field("##iq_balance", e.iq_balance, true);
    ui::hover_text("Apply the radio's factory calibration");
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::PopID();
  if (ui::button("Remove this radio")) r.remove = true;
  return r;
}

}  // namespace tamrix::gui::local_radios
