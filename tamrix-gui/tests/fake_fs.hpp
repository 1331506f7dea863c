/*
 * Lets a test break or stall the saving of settings on real files. Switches pick the calls that
 * return a canned error, and they are atomic because a save may run on another thread. To act in
 * the middle of a save, call close_gate(), start the save, call wait_for_blocked_write(), then
 * open_gate(); a writer left at a closed gate never finishes. One mutex guards the gate and the
 * list of landed texts.
 */
#pragma once
// A file system that passes through to the real one and fails chosen calls.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tamrix/gui/settings_file.hpp"

namespace tamrix::gui::testing {

class FaultyFs : public FileSystem {
 public:
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_rename_tmp{false};     // rename of the temporary file
  std::atomic<bool> fail_rename_backup{false};  // setting a bad file aside
  std::atomic<bool> fail_mkdir{false};
  std::atomic<bool> fail_thread{false};
  std::atomic<bool> unreadable{false};
  std::atomic<bool> fail_remove{false};
  std::atomic<int> writes{0};
  // A fixed clock that moves only when a test assigns it. It is not atomic, so set it while no
  // other thread can read it.
  std::int64_t now = 1700000000;

  // While closed, writes of the temporary file wait here (a slow disk).
  void close_gate() {
    std::lock_guard l(gate_mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard l(gate_mutex_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }
  // Returns once a write is waiting at the closed gate.
  void wait_for_blocked_write() {
    std::unique_lock l(gate_mutex_);
    // Tests a count, so a write that reached the gate before this call is found too.
    gate_cv_.wait(l, [&] { return blocked_ > 0; });
  }
  // The texts renamed into place, in the order they landed.
  std::vector<std::string> landed() {
    std::lock_guard l(gate_mutex_);
    return landed_;
  }

  ReadResult read_file(const std::string& path) override {
    if (unreadable) return {ReadStatus::Unreadable, {}, "Permission denied (os error 13)"};
    return real().read_file(path);
  }
  Status create_directories(const std::string& dir) override {
    if (fail_mkdir) return Err{std::string("Read-only file system (os error 30)")};
    return real().create_directories(dir);
  }
  Status write_private_file(const std::string& path, std::string_view bytes) override {
    // Counted on entry, so held and failing writes are included.
    ++writes;
    {
      std::unique_lock l(gate_mutex_);
      ++blocked_;
      gate_cv_.notify_all();
      // With the gate open this returns without releasing the lock, so wait_for_blocked_write()
      // cannot mistake a passing write for a blocked one.
      gate_cv_.wait(l, [&] { return gate_open_; });
      --blocked_;
    }
    // Read after the gate, so a test can still choose failure for a write it is holding. Of 11
    // bytes, the first 5 are passed on.
    if (fail_write) {
      // Leave a partial temporary file behind, as a full disk would.
      (void)real().write_private_file(path, bytes.substr(0, bytes.size() / 2));
      return Err{std::string("No space left on device (os error 28)")};
    }
    return real().write_private_file(path, bytes);
  }
  Status rename(const std::string& from, const std::string& to) override {
    const bool tmp = from.ends_with(".tmp");
    if ((tmp && fail_rename_tmp) || (!tmp && fail_rename_backup)) return Err{std::string("Permission denied (os error 13)")};
    // Read before the rename, since the source name is gone afterwards; recorded only if the
    // rename succeeds.
    std::string text = tmp ? real().read_file(from).bytes : std::string();
    Status r = real().rename(from, to);
    if (r && tmp) {
      std::lock_guard l(gate_mutex_);
      landed_.push_back(std::move(text));
    }
    return r;
  }
  Status rename_new(const std::string& from, const std::string& to, bool* taken) override {
    *taken = false;
    if (fail_rename_backup) return Err{std::string("Permission denied (os error 13)")};
    return real().rename_new(from, to, taken);
  }
  Status remove(const std::string& path, bool* not_found) override {
    // Temporary files are exempt, so their removal still reaches the real file system.
    if (fail_remove && !path.ends_with(".tmp")) {
      if (not_found) *not_found = false;
      return Err{std::string("Device or resource busy (os error 16)")};
    }
    return real().remove(path, not_found);
  }
  bool exists(const std::string& path) override { return real().exists(path); }
  void sync_directory(const std::string& dir) override { real().sync_directory(dir); }
  std::int64_t now_seconds() override { return now; }
  bool start_thread(std::thread& out, std::function<void()> fn) override {
    if (fail_thread) return false;
    return FileSystem::start_thread(out, std::move(fn));
  }

 private:
  static FileSystem& real() { return real_file_system(); }
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  int blocked_ = 0;
  std::vector<std::string> landed_;
};

// A fresh folder under the build's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-settings-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_all(const std::string& path) {
  auto r = real_file_system().read_file(path);
  return r.bytes;
}

// Bypasses FaultyFs, so its switches, gate and write count have no effect here. An existing file
// is replaced.
inline void write_raw(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace tamrix::gui::testing
