// settings.json as the store loads it from disk (an in-memory file system): a file that reads
// is saved and loaded again unchanged; one that does not is set aside byte for byte and the
// defaults are used.
#include <map>

#include "json_round_trip.hpp"
#include "tamrix/gui/settings_file.hpp"

using namespace tamrix;
using namespace tamrix::gui;

namespace {

// Keeps each file as a path-to-bytes map entry, so the target can inspect exactly what the store
// left behind. Directories are not modelled: creating or syncing one does nothing.
class MemoryFs : public FileSystem {
 public:
  std::map<std::string, std::string> files;

  ReadResult read_file(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return {ReadStatus::NotFound, {}, {}};
    return {ReadStatus::Ok, it->second, {}};
  }
  Status create_directories(const std::string&) override { return {}; }
  Status write_private_file(const std::string& path, std::string_view bytes) override {
    files[path] = std::string(bytes);
    return {};
  }
  // Replaces an existing destination, while a missing source fails and leaves the map unchanged.
  Status rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return Err{std::string("No such file or directory (os error 2)")};
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }
  // Unlike rename, refuses an existing destination. The flag separates that case from a missing
  // source, which also returns an error; it is written unconditionally, so the pointer must not be
  // null.
  Status rename_new(const std::string& from, const std::string& to, bool* taken) override {
    *taken = files.count(to) != 0;
    if (*taken) return Err{std::string("File exists (os error 17)")};
    return rename(from, to);
  }
  Status remove(const std::string& path, bool* not_found) override {
    *not_found = files.erase(path) == 0;
    return {};
  }
  bool exists(const std::string& path) override { return files.count(path) != 0; }
  void sync_directory(const std::string&) override {}
  // A constant time keeps runs repeatable for the same input.
  std::int64_t now_seconds() override { return 1700000000; }
};

// Clears the older band fields, which are read but never written, so they would otherwise make a
// loaded root differ from its reloaded copy.
void drop_read_only(std::map<std::string, ProfileSettings>& records) {
  for (auto& [name, p] : records) {
    p.inner.band_memories = {};
    p.inner.current_band_index = std::nullopt;
  }
}

}  // namespace

TAMRIX_FUZZ_TARGET(settings_file) {
  const std::string path = "/config/tamrix-gui/settings.json";
  const std::string original(fuzz::as_text(input));
  MemoryFs fs;
  fs.files[path] = original;
  SettingsStore store(path, fs);
  auto loaded = store.load_settings();
  if (loaded.error) {
    FUZZ_CHECK(loaded.root == PersistedRoot::default_root());
    FUZZ_CHECK(loaded.error->backup_path.has_value());
    // The count comes first because operator[] would insert an empty entry for a missing backup.
    FUZZ_CHECK(fs.files.count(*loaded.error->backup_path) && fs.files[*loaded.error->backup_path] == original);
    FUZZ_CHECK(!fs.exists(path));
    return;
  }
  (void)store.list_profile_names();
  store.save_settings(loaded.root);
  auto again = store.load_settings();
  FUZZ_CHECK(!again.error);
  store.save_settings(again.root);
  // The first save may replace numbers or text, so strict equality is required only between the
  // second and third loads.
  auto third = store.load_settings();
  FUZZ_CHECK(!third.error && third.root == again.root);
  // Cleared only after the save, so the store was given the root exactly as loaded.
  drop_read_only(loaded.root.radios);
  drop_read_only(loaded.root.profiles);
  // Equal unless writing had to replace a number or a text (see the settings_root target).
  if (fuzz::write_json(loaded.root, json::Writer::Style::Pretty).exact) FUZZ_CHECK(again.root == loaded.root);
  FUZZ_CHECK(!fs.exists(path + ".tmp"));
}
