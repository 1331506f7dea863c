#pragma once
// settings.json on disk: where it lives, loading (a file that cannot be used is set aside and
// defaults are used), atomic saving (private temporary file, flushed, renamed), the one
// background writer, and profile names. Every operation reads or writes the whole file.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/gui/settings_records.hpp"

namespace tamrix::gui {

// The operating-system calls the settings file needs, so tests can make them fail.
class FileSystem {
 public:
  enum class ReadStatus : std::uint8_t { Ok, NotFound, Unreadable };
  struct ReadResult {
    ReadStatus status = ReadStatus::Ok;
    std::string bytes;
    std::string error;  // the system's text for Unreadable
  };
  using Status = Result<void, std::string>;

  virtual ~FileSystem() = default;
  virtual ReadResult read_file(const std::string& path) = 0;
  // Creates the folder and missing ancestors, each new one 0700; an existing folder of this
  // user loses its group and other bits.
  virtual Status create_directories(const std::string& dir) = 0;
  // Creates or truncates the file with mode 0600 (also when it existed with wider bits),
  // writes every byte and flushes it to stable storage.
  virtual Status write_private_file(const std::string& path, std::string_view bytes) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Renames only when `to` does not exist yet; `taken` tells that it did.
  virtual Status rename_new(const std::string& from, const std::string& to, bool* taken) = 0;
  // Deletes a file; `not_found` tells whether it was missing.
  virtual Status remove(const std::string& path, bool* not_found) = 0;
  virtual bool exists(const std::string& path) = 0;
  // Makes a completed rename durable; best effort.
  virtual void sync_directory(const std::string& dir) = 0;
  // Wall-clock seconds since 1970 (0 before it).
  virtual std::int64_t now_seconds() = 0;
  // Starts the background writer; false when no thread can be started.
  virtual bool start_thread(std::thread& out, std::function<void()> fn);
};

// The process's real file system.
FileSystem& real_file_system();

// Where the configuration directory is looked up.
struct Environment {
  std::function<std::optional<std::string>(const char*)> get;  // environment variable
  std::function<std::optional<std::string>()> user_home;       // from the user database
  static Environment process();
};

// XDG_CONFIG_HOME when absolute, else $HOME/.config, else the user's home/.config, else ".";
// then "tamrix-gui/settings.json".
std::string settings_path(const Environment& env = Environment::process());
// The folder of settings.json, and the recordings folder inside it.
std::string settings_folder(const Environment& env = Environment::process());
std::string recordings_folder(const Environment& env = Environment::process());
// The same lookup on XDG_CACHE_HOME and .cache: what may be rebuilt at any time (FFT wisdom).
std::string cache_folder(const Environment& env = Environment::process());

struct SettingsLoadError {
  std::string path;
  std::string error;                       // the reader's message with line and column
  std::optional<std::string> backup_path;  // where the file was set aside
  friend bool operator==(const SettingsLoadError&, const SettingsLoadError&) = default;
};

struct LoadResult {
  PersistedRoot root;
  std::optional<SettingsLoadError> error;
};

class SettingsStore {
 public:
  explicit SettingsStore(std::string path, FileSystem& fs = real_file_system());
  ~SettingsStore();  // waits for the background writer
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Waits for a pending background write, then reads the file. A missing file gives the
  // defaults; a file that does not parse, or cannot be read as UTF-8 text, is set aside as
  // settings.json.corrupt.N and reported. When it cannot be set aside, saves refuse to
  // overwrite it until a later load finds it usable or gone.
  LoadResult load_settings();
  // Serialises and writes on the calling thread.
  void save_settings(const PersistedRoot& root);
  // Serialises on the calling thread; one background writer writes the newest pending text.
  // An older write never replaces a newer one.
  void save_settings_async(const PersistedRoot& root);
  // Writes through settings.json.tmp (0600, flushed) and renames it over `path`; never at the
  // same time as another write of this store. Outside the save order: saves use save_settings.
  void write_settings_atomic(const std::string& path, std::string_view bytes);
  // Profile names of a fresh load, sorted byte-wise.
  std::vector<std::string> list_profile_names();
  // Deletes the file (for a wipe), dropping any pending background write. Gives why it could
  // not, when the file is still there.
  std::optional<std::string> remove_file();
  // Returns when no background write is pending or running.
  void wait_idle();
  // Why the settings could not be saved, once for each run of failed saves (a save that
  // succeeds ends the run); nothing while saves succeed.
  std::optional<std::string> take_write_error();

 private:
  struct Pending {
    std::uint64_t generation;
    std::string text;
  };
  void writer_loop();
  void write_generation(std::uint64_t generation, std::string_view text);
  // Holds write_mutex_; gives why the write failed.
  std::optional<std::string> write_atomic_locked(const std::string& path, std::string_view bytes);
  std::optional<std::string> set_aside(std::string* rename_error);

  std::string path_;
  FileSystem& fs_;
  std::mutex state_mutex_;
  std::condition_variable idle_cv_;
  std::optional<Pending> pending_;
  bool writer_running_ = false;
  std::thread writer_;
  std::uint64_t next_generation_ = 0;
  std::mutex write_mutex_;            // one write at a time on the temporary file
  std::uint64_t written_generation_ = 0;  // guarded by write_mutex_
  bool protect_existing_ = false;         // guarded by write_mutex_
  bool write_failing_ = false;            // guarded by write_mutex_
  std::optional<std::string> write_error_;  // guarded by state_mutex_
};

}  // namespace tamrix::gui
