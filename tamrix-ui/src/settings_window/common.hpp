#pragma once
// What the settings sections share: labelled rows, small notes, greyed-out groups.
#include <string_view>

#include <imgui.h>

#include "tamrix/ui/settings_window.hpp"

namespace tamrix::ui::settings_window::detail {

// A text label with the next widget on the same line.
void label(std::string_view s);
// Small text; `weak` dims it.
void note(const FontSet* fonts, std::string_view s, bool weak = false);
void space(float points);

// While alive, the widgets drawn are greyed out and ignore input (when `disabled`).
class DisabledScope {
 public:
  explicit DisabledScope(bool disabled);
  ~DisabledScope();
  DisabledScope(const DisabledScope&) = delete;
  DisabledScope& operator=(const DisabledScope&) = delete;

 private:
  bool active_;
};

// The sections, each drawn inside its collapsing header.
void remote_proxy_section(const SettingsFrame& f);
void rigctl_section(const SettingsFrame& f);
void appearance_section(const SettingsFrame& f);
void spectrum_section(const SettingsFrame& f);
void audio_devices_section(const SettingsFrame& f);
void dsp_pipeline_section(const SettingsFrame& f);
void calibration_section(const SettingsFrame& f);
void filter_section(const SettingsFrame& f);
void tx_options_section(const SettingsFrame& f);
void cw_keyer_section(const SettingsFrame& f);

}  // namespace tamrix::ui::settings_window::detail
