#include "tamrix/gui/signal_generator.hpp"

#include <imgui.h>

#include <mutex>
#include <shared_mutex>

#include "tamrix/emu/emulated_radio.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui {

namespace {

constexpr double kNoiseMin = 1e-7;
constexpr double kNoiseMax = 1.0;
constexpr float kSmallTextSize = 11.0f;

}  // namespace

bool try_write_noise(emu::SharedSignalSettings& settings, double noise_fraction) {
  std::unique_lock lock(settings.lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  settings.value.noise_level = noise_fraction;
  return true;
}

void signal_generator_window(const ui::FontSet* fonts, double& noise_fraction, emu::SharedSignalSettings* settings,
                             bool& close_request) {
  ui::text("Signal Generator Settings");
  // A held lock keeps the old shared value; the next change tries again.
  if (ui::slider_double_log("Noise", noise_fraction, kNoiseMin, kNoiseMax, "%.3e") && settings != nullptr)
    try_write_noise(*settings, noise_fraction);
  if (fonts != nullptr) ImGui::PushFont(fonts->get(ui::FontFamily::Proportional, kSmallTextSize));
  // The console takes no command-line options: the slider is the only way to set the noise.
  ui::text("Fraction of full-scale.");
  if (fonts != nullptr) ImGui::PopFont();
  ImGui::Dummy({0, 8});
  if (ui::button("Close")) close_request = true;
}

}  // namespace tamrix::gui
