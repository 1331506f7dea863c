// The root record of settings.json with its per-radio and per-profile records and the shared
// values, and the copies of the shared values between the root and a profile.
#include "json_round_trip.hpp"
#include "tamrix/gui/settings_records.hpp"

using namespace tamrix;
using namespace tamrix::gui;

namespace {
// Older band memories are read but never written.
void drop_read_only(std::map<std::string, ProfileSettings>& records) {
  for (auto& [name, p] : records) {
    p.inner.band_memories = {};
    p.inner.current_band_index = std::nullopt;
  }
}
bool same_written(const PersistedRoot& a, const PersistedRoot& b) {
  PersistedRoot x = a, y = b;
  for (auto* r : {&x, &y}) {
    drop_read_only(r->radios);
    drop_read_only(r->profiles);
  }
  return x == y;
}
}  // namespace

TAMRIX_FUZZ_TARGET(settings_root) {
  auto root = parse_root(fuzz::as_text(input));
  if (!root) {
    (void)root.error().to_string();
    return;
  }
  fuzz::check_round_trip(root.value(), &parse_root, &same_written);
  // The file's own writer (pretty, no final newline) reads back as well.
  auto back = parse_root(serialize(root.value()));
  FUZZ_CHECK(back.ok());
  auto again = parse_root(serialize(back.value()));
  FUZZ_CHECK(again.ok() && again.value() == back.value());

  // Loading the shared values into a profile and storing them back leaves them as they were.
  for (const auto& [name, stored] : root->profiles) {
    ProfileSettings profile = stored;
    load_profile_fields(profile, root->global);
    GlobalSettings global = root->global;
    store_profile_fields(profile, global);
    // A global record of an older file takes the console-wide values from the record in use.
    GlobalSettings expected = root->global;
    if (!expected.rigctl_enabled) expected.rigctl_enabled = stored.inner.rigctl_enabled;
    if (!expected.rigctl_port) expected.rigctl_port = stored.inner.rigctl_port;
    if (!expected.rigctl_listen_address) expected.rigctl_listen_address = stored.inner.rigctl_listen_address;
    if (!expected.ui_theme) expected.ui_theme = stored.inner.ui_theme;
    FUZZ_CHECK(global == expected);
  }
}
