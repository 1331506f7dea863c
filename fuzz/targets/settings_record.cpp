// One radio's settings record: read, written and read again, then loaded into the live window
// state and taken back out of it as the next save would.
#include "json_round_trip.hpp"
#include "tamrix/viewmodel/settings.hpp"
#include "tamrix/viewmodel/view_state.hpp"

using namespace tamrix;
using namespace tamrix::viewmodel;

namespace {
// Older band memories are read but never written.
bool same_written(const Settings& a, const Settings& b) {
  Settings x = a, y = b;
  x.band_memories = y.band_memories = {};
  x.current_band_index = y.current_band_index = std::nullopt;
  return x == y;
}
}  // namespace

TAMRIX_FUZZ_TARGET(settings_record) {
  const auto text = fuzz::as_text(input);
  auto settings = json::from_json<Settings>(text);
  if (!settings) {
    (void)settings.error().to_string();
    return;
  }
  fuzz::check_round_trip(settings.value(), [](std::string_view t) { return json::from_json<Settings>(t); },
                         &same_written);

  ViewState view = ViewState::default_state();
  std::string custom_ip;
  apply_settings_to_state(settings.value(), view, custom_ip);
  FUZZ_CHECK(custom_ip == settings->custom_ip);
  const Settings saved = snapshot_settings(view, app_fields_of(settings.value()));
  fuzz::check_round_trip(saved, [](std::string_view t) { return json::from_json<Settings>(t); }, &same_written);
  // Loading what was saved changes nothing further.
  ViewState again = ViewState::default_state();
  apply_settings_to_state(saved, again, custom_ip);
  FUZZ_CHECK(snapshot_settings(again, app_fields_of(saved)) == saved);
  (void)parse_rigctl_port(text.substr(0, 16));
}
