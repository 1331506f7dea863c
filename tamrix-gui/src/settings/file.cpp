/*
 * Finds the program's folders and keeps the settings file, with disk access going through a
 * FileSystem that the store is given. Saves are serialised to text, numbered, and written by the
 * caller or by a background thread that exists while there is work. write_generation is where both
 * paths meet: it drops a text older than the last one handled, and refuses to replace a bad file
 * that could not be moved aside. state_mutex_ guards the queue and the numbering, write_mutex_ the
 * file itself; where both are held, write_mutex_ is taken first.
 */
#include "tamrix/gui/settings_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/base/private_files.hpp"
#include "tamrix/base/utf8.hpp"

namespace tamrix::gui {

namespace {

constexpr const char* kTarget = "tamrix_gui::settings";

std::string os_error(int err) { return std::system_category().message(err) + fmt::format(" (os error {})", err); }

// Yields "/" for "/settings.json", "/a/b" for "/a/b/settings.json", and an empty string for a bare
// file name, which the callers read as the current folder.
std::string parent_of(const std::string& path) {
  std::size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return {};
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// settings.json -> settings.json<suffix>: the "json" extension is replaced by "json" + suffix.
std::string with_suffix(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }

class RealFileSystem final : public FileSystem {
 public:
  ReadResult read_file(const std::string& path) override {
    // O_NONBLOCK: a FIFO in the file's place must not stall the start-up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // Kept apart from other errors because load_settings treats a missing file as a plain first
      // start, with defaults and no error to show.
      if (err == ENOENT) return {ReadStatus::NotFound, {}, os_error(err)};
      return {ReadStatus::Unreadable, {}, os_error(err)};
    }
    struct stat st {};
    // Asks about the opened descriptor, not the path, so the type checked belongs to the very file
    // that is read below.
    if (::fstat(fd, &st) != 0) {
      // Saved before ::close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return {ReadStatus::Unreadable, {}, os_error(err)};
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (S_ISDIR(st.st_mode)) return {ReadStatus::Unreadable, {}, os_error(EISDIR)};
      return {ReadStatus::Unreadable, {}, std::string("not a regular file")};
    }
    std::string out;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data came; it is not an error.
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return {ReadStatus::Unreadable, {}, os_error(err)};
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {ReadStatus::Ok, std::move(out), {}};
  }

  Status create_directories(const std::string& dir) override {
    if (dir.empty()) return {};
    if (auto made = files::create_private_directories(dir); !made) return Err{os_error(made.error())};
    // Another part of the program (or an older version) may have made it with the umask's bits.
    files::tighten_own_folder(dir, kTarget);
    return {};
  }

  Status write_private_file(const std::string& path, std::string_view bytes) override {
    // An older temporary file may carry wider bits; the text holds credentials.
    if (auto written = files::write_private_file(path, bytes); !written) return Err{os_error(written.error())};
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err{os_error(errno)};
    return {};
  }

  // Renames without replacing an existing target. *taken tells the caller that the name was in
  // use, so another one is worth trying; other failures leave it false.
  Status rename_new(const std::string& from, const std::string& to, bool* taken) override {
    *taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace flag: check first (a race is then possible).
      if (exists(to)) {
        *taken = true;
        return Err{os_error(EEXIST)};
      }
      return rename(from, to);
    }
    if (err == EEXIST) *taken = true;
    return Err{os_error(err)};
  }

  // A missing file still comes back as an error; *not_found lets a caller that wants the file gone
  // count that as success. The pointer may be null.
  Status remove(const std::string& path, bool* not_found) override {
    if (not_found) *not_found = false;
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      if (err == ENOENT && not_found) *not_found = true;
      return Err{os_error(err)};
    }
    return {};
  }

  bool exists(const std::string& path) override {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a name in use.
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Flushes the folder entry, so that a finished rename can outlast a power loss. Best effort: a
  // failure is not reported.
  void sync_directory(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  std::int64_t now_seconds() override {
    std::time_t t = std::time(nullptr);
    return t < 0 ? 0 : static_cast<std::int64_t>(t);
  }
};

}  // namespace

// Turns the exception of a failed thread start into false, so that save_settings_async can fall
// back to writing on the caller's thread.
bool FileSystem::start_thread(std::thread& out, std::function<void()> fn) {
  try {
    out = std::thread(std::move(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

FileSystem& real_file_system() {
  static RealFileSystem fs;
  return fs;
}

Environment Environment::process() {
  Environment e;
  e.get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  e.user_home = []() -> std::optional<std::string> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd pw {};
    struct passwd* res = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    // pw_dir points into buf, hence the copy into a string below.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr || !pw.pw_dir)
      return std::nullopt;
    return std::string(pw.pw_dir);
  };
  return e;
}

namespace {
// The XDG variable when absolute, else the home folder's default for it, else ".".
std::string xdg_folder(const Environment& env, const char* variable, const char* in_home) {
  std::string dir;
  auto xdg = env.get ? env.get(variable) : std::nullopt;
  auto home = env.get ? env.get("HOME") : std::nullopt;
  if (xdg && !xdg->empty() && xdg->front() == '/') {
    dir = *xdg;
  } else if (home && !home->empty()) {
    dir = *home + in_home;
  } else if (auto user = env.user_home ? env.user_home() : std::nullopt; user && !user->empty()) {
    dir = *user + in_home;
  } else {
    dir = ".";
  }
  return dir + "/tamrix-gui";
}
}  // namespace

std::string settings_folder(const Environment& env) { return xdg_folder(env, "XDG_CONFIG_HOME", "/.config"); }

std::string cache_folder(const Environment& env) { return xdg_folder(env, "XDG_CACHE_HOME", "/.cache"); }

std::string settings_path(const Environment& env) { return settings_folder(env) + "/settings.json"; }

std::string recordings_folder(const Environment& env) { return settings_folder(env) + "/recordings"; }

SettingsStore::SettingsStore(std::string path, FileSystem& fs) : path_(std::move(path)), fs_(fs) {}

// Waiting for idle is not enough: the writer clears its flag shortly before its thread ends, and
// destroying a std::thread that is still joinable terminates the program.
SettingsStore::~SettingsStore() {
  wait_idle();
  if (writer_.joinable()) writer_.join();
}

void SettingsStore::wait_idle() {
  std::unique_lock lock(state_mutex_);
  idle_cv_.wait(lock, [&] { return !writer_running_; });
}

std::optional<std::string> SettingsStore::set_aside(std::string* rename_error) {
  const std::string base = with_suffix(path_, fmt::format(".corrupt.{}", fs_.now_seconds()));
  // Never replace an earlier backup of the same second.
  for (int n = 0;; ++n) {
    const std::string backup = n == 0 ? base : fmt::format("{}.{}", base, n);
    bool taken = false;
    auto r = fs_.rename_new(path_, backup, &taken);
    if (r) {
      fs_.sync_directory(parent_of(path_));
      return backup;
    }
    if (!taken) {
      *rename_error = r.error();
      return std::nullopt;
    }
  }
}

// Yields usable settings whatever the file holds: a missing file gives defaults, a good one its
// content, and a bad one is moved aside and gives defaults plus the error. It waits for the
// background writer first, so a save already queued is on disk, or has failed, before the file is
// read.
LoadResult SettingsStore::load_settings() {
  wait_idle();
  FileSystem::ReadResult file = fs_.read_file(path_);
  if (file.status == FileSystem::ReadStatus::NotFound) {
    std::lock_guard w(write_mutex_);
    protect_existing_ = false;
    return {PersistedRoot::default_root(), std::nullopt};
  }
  std::string problem;
  bool unreadable = false;
  if (file.status == FileSystem::ReadStatus::Unreadable) {
    problem = file.error;
    unreadable = true;
  } else if (!valid_utf8(file.bytes)) {
    problem = "the file is not valid UTF-8 text";
    unreadable = true;
  } else {
    auto parsed = parse_root(file.bytes);
    if (parsed) {
      std::lock_guard w(write_mutex_);
      protect_existing_ = false;
      return {std::move(*parsed), std::nullopt};
    }
    problem = parsed.error().to_string();
  }

  std::string rename_error;
  // An unreadable file can often be moved too, since a rename needs rights on the folder and not
  // on the file's content.
  std::optional<std::string> backup = set_aside(&rename_error);
  const char* what = unreadable ? "Unreadable" : "Corrupt";
  if (backup) {
    TAMRIX_WARN(kTarget, "{} settings file at {}: {}. Backed up to {}", what, path_, problem, *backup);
  } else {
    TAMRIX_WARN(kTarget, "{} settings file at {}: {}. Backup rename failed: {}", what, path_, problem, rename_error);
    TAMRIX_WARN(kTarget, "Settings will not be saved over {} until it is moved away or readable again", path_);
  }
  {
    std::lock_guard w(write_mutex_);
    // Without a backup the original still sits at path_, and this flag makes write_generation
    // leave it alone.
    protect_existing_ = !backup.has_value();
  }
  return {PersistedRoot::default_root(), SettingsLoadError{path_, problem, backup}};
}

void SettingsStore::write_settings_atomic(const std::string& path, std::string_view bytes) {
  std::lock_guard w(write_mutex_);
  (void)write_atomic_locked(path, bytes);
}

// The caller must hold write_mutex_, because writers of one path share the same ".tmp" name. The
// new text goes into that neighbour file and then replaces the target by a rename, so a failure on
// the way leaves the old settings in place. Returns nothing on success, else the text of the
// failure.
std::optional<std::string> SettingsStore::write_atomic_locked(const std::string& path, std::string_view bytes) {
  const std::string dir = parent_of(path);
  if (!dir.empty()) {
    if (auto r = fs_.create_directories(dir); !r) {
      TAMRIX_WARN(kTarget, "Failed to create settings directory: {}", r.error());
      return fmt::format("could not create {}: {}", dir, r.error());
    }
  }
  const std::string tmp = with_suffix(path, ".tmp");
  if (auto r = fs_.write_private_file(tmp, bytes); !r) {
    TAMRIX_WARN(kTarget, "Failed to write settings: {}", r.error());
    (void)fs_.remove(tmp, nullptr);
    return fmt::format("could not write {}: {}", tmp, r.error());
  }
  if (auto r = fs_.rename(tmp, path); !r) {
    TAMRIX_WARN(kTarget, "Failed to rename settings file: {}", r.error());
    (void)fs_.remove(tmp, nullptr);
    return fmt::format("could not rename {} to {}: {}", tmp, path, r.error());
  }
  fs_.sync_directory(dir);
  return std::nullopt;
}

std::optional<std::string> SettingsStore::take_write_error() {
  std::lock_guard lock(state_mutex_);
  // Cleared as it is read, so one failure is reported once.
  return std::exchange(write_error_, std::nullopt);
}

void SettingsStore::write_generation(std::uint64_t generation, std::string_view text) {
  std::lock_guard w(write_mutex_);
  // Numbers follow the order of the saves, not of the writes: if save 6 reaches the disk while 5
  // still waits for the lock, 5 is dropped here.
  if (generation <= written_generation_) return;  // a newer save is already on disk
  if (protect_existing_) {
    TAMRIX_WARN(kTarget, "Not saving settings: {} could not be set aside and would be lost", path_);
    return;
  }
  std::optional<std::string> failed = write_atomic_locked(path_, text);
  // Advanced after a failed write too: that text is not tried again, and an older one cannot land
  // in its place.
  written_generation_ = generation;
  // A disk that fills, or a folder that turns read-only, must not pass unseen: the window is
  // told once, until a save succeeds again.
  if (failed && !write_failing_) {
    std::lock_guard lock(state_mutex_);
    write_error_ = std::move(failed);
  }
  write_failing_ = failed.has_value();
}

// Writes on the caller's thread. A background save still queued has a lower number, so it is
// skipped if this one gets to the file first.
void SettingsStore::save_settings(const PersistedRoot& root) {
  const std::string text = serialize(root);
  std::uint64_t gen;
  {
    std::lock_guard lock(state_mutex_);
    gen = ++next_generation_;
  }
  write_generation(gen, text);
}

void SettingsStore::writer_loop() {
  while (true) {
    Pending job;
    {
      std::lock_guard lock(state_mutex_);
      // The empty queue is seen and the flag cleared under one lock. A concurrent save therefore
      // either finds the writer running and leaves its text to it, or finds it stopped and starts
      // a new one.
      if (!pending_) {
        writer_running_ = false;
        idle_cv_.notify_all();
        return;
      }
      job = std::move(*pending_);
      pending_.reset();
    }
    // Runs without state_mutex_, so callers can queue texts during a slow write.
    write_generation(job.generation, job.text);
  }
}

void SettingsStore::save_settings_async(const PersistedRoot& root) {
  std::string text = serialize(root);
  std::unique_lock lock(state_mutex_);
  const std::uint64_t gen = ++next_generation_;
  // Replaces a text still waiting: if saves 7, 8 and 9 come while 6 is being written, only 9 is
  // written after it.
  pending_ = Pending{gen, std::move(text)};
  if (writer_running_) return;  // the running writer takes the newest text next
  if (writer_.joinable()) {
    // The previous writer has left its loop; joining it is immediate.
    std::thread old = std::move(writer_);
    lock.unlock();
    old.join();
    lock.lock();
    // While the lock was released for the join, another caller may have started a writer, or the
    // text may have been written or dropped.
    if (writer_running_ || !pending_) return;
  }
  writer_running_ = true;
  // Started with state_mutex_ held: the new thread waits at its first lock until this function
  // lets go.
  if (!fs_.start_thread(writer_, [this] { writer_loop(); })) {
    writer_running_ = false;
    Pending job = std::move(*pending_);
    pending_.reset();
    // Must be released before write_generation, which takes write_mutex_ and then possibly
    // state_mutex_; the opposite order could deadlock.
    lock.unlock();
    TAMRIX_WARN(kTarget, "Could not start the settings writer thread; saving synchronously");
    write_generation(job.generation, job.text);
    idle_cv_.notify_all();
  }
}

// Reads through load_settings, with its side effects: a bad file is moved aside and the list comes
// from the defaults, while the load error is not passed on.
std::vector<std::string> SettingsStore::list_profile_names() {
  LoadResult r = load_settings();
  std::vector<std::string> names;
  for (const auto& [name, profile] : r.root.profiles) names.push_back(name);  // std::map: byte-wise order
  return names;
}

// Wipes the settings so that no earlier save brings them back: the waiting text is dropped, a
// running write is allowed to finish, and then the file is removed under write_mutex_. A file that
// is already missing counts as success.
std::optional<std::string> SettingsStore::remove_file() {
  {
    std::lock_guard lock(state_mutex_);
    pending_.reset();
  }
  wait_idle();
  std::lock_guard w(write_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // With next_generation_ at 12, a save that still holds number 12 or lower is refused by
    // write_generation, and the next new one gets 13 and is written.
    written_generation_ = next_generation_;  // nothing serialised before the wipe is written
  }
  bool not_found = false;
  if (auto r = fs_.remove(path_, &not_found); !r && !not_found) {
    TAMRIX_WARN(kTarget, "Failed to wipe settings file: {}", r.error());
    return fmt::format("could not remove {}: {}", path_, r.error());
  }
  // No file is left at path_ to protect, so saving is allowed again.
  protect_existing_ = false;
  return std::nullopt;
}

}  // namespace tamrix::gui
