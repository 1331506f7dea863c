/*
 * Checks where the settings, recordings and cache folders are placed, and how SettingsStore loads,
 * saves and removes its file. Most tests pass the store a FaultyFs, whose switches make single
 * file operations fail and whose gate holds a write midway; the store sees switches flipped after
 * its construction. A load that meets an unusable file moves it aside and returns the defaults
 * together with an error. Saves go through a temporary file and a rename, either at once or on a
 * background writer, so tests call wait_idle before they look at the disk after a background save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_fs.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/gui/settings_file.hpp"

using namespace tamrix::gui;
using namespace tamrix::gui::testing;
namespace fs = std::filesystem;

namespace {

// Both lambdas hold copies, so the Environment stays usable after the arguments are gone. An
// absent variable gives nullopt while an empty one gives an empty string, which lets the tests
// tell the two cases apart.
Environment env_of(std::map<std::string, std::string> vars, std::optional<std::string> home = std::nullopt) {
  Environment e;
  e.get = [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  e.user_home = [home] { return home; };
  return e;
}

unsigned mode_of(const std::string& p) {
  // Zeroed first, so a stat that fails on a missing file gives mode 0 and the comparison with 0600
  // or 0700 fails instead of reading garbage.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions.
  return st.st_mode & 0777;
}

// The key serves as a label that tells one save from another when the file is read back.
PersistedRoot root_with(std::string key) {
  PersistedRoot r;
  r.active_key = std::move(key);
  return r;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(out.begin(), out.end());
  return out;
}

// Members are built in the order declared: dir needs tmp, and path needs dir. The folder itself is
// not created here, so a test starts without it unless it makes it or saves. The stores are locals
// of the test bodies and are destroyed before ffs, which their writer may still be using.
struct Fixture : ::testing::Test {
  TempDir tmp;
  FaultyFs ffs;
  std::string dir = tmp.path() + "/cfg/tamrix-gui";
  std::string path = dir + "/settings.json";
};

}  // namespace

TEST(SettingsPath, XdgHomeAndFallbacks) {
  EXPECT_EQ(settings_path(env_of({{"HOME", "/home/u"}})), "/home/u/.config/tamrix-gui/settings.json");
  EXPECT_EQ(settings_path(env_of({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})), "/x/cfg/tamrix-gui/settings.json");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME decides.
  EXPECT_EQ(settings_path(env_of({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}})),
            "/home/u/.config/tamrix-gui/settings.json");
  // Empty variables count as unset, so the user's home from the system is the next choice.
  EXPECT_EQ(settings_path(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "/home/db")),
            "/home/db/.config/tamrix-gui/settings.json");
  // With no home from any source the path is relative to the working directory.
  EXPECT_EQ(settings_path(env_of({})), "./tamrix-gui/settings.json");
  EXPECT_EQ(recordings_folder(env_of({{"HOME", "/home/u"}})), "/home/u/.config/tamrix-gui/recordings");
}

// The cache folder (FFT wisdom) follows the same rules on its own variable.
TEST(SettingsPath, CacheFolderOnXdgCacheHome) {
  // XDG_CONFIG_HOME has no say in the cache folder.
  EXPECT_EQ(cache_folder(env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/cfg"}})), "/home/u/.cache/tamrix-gui");
  EXPECT_EQ(cache_folder(env_of({{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}})), "/x/cache/tamrix-gui");
  // The relative value is ignored and HOME is absent, so this falls through to the user's home
  // from the system.
  EXPECT_EQ(cache_folder(env_of({{"XDG_CACHE_HOME", "cache"}}, "/home/db")), "/home/db/.cache/tamrix-gui");
}

TEST_F(Fixture, MissingFileGivesDefaultsAndCreatesNothing) {
  tamrix::log::CaptureSink cap("trace");
  SettingsStore store(path, ffs);
  LoadResult r = store.load_settings();
  EXPECT_EQ(r.root, PersistedRoot::default_root());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(cap.entries().empty());
  // Looks at the parent folder, so even a half-made path would be noticed.
  EXPECT_FALSE(fs::exists(tmp.path() + "/cfg"));
}

TEST_F(Fixture, SavedFileAndFolderArePrivate) {
  tamrix::log::CaptureSink cap("tamrix_gui::settings=warn");
  SettingsStore store(path, ffs);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // A leftover temporary file with open permissions: were it only rewritten and renamed, the
  // settings would end up with its 0644 instead of 0600.
  write_raw(path + ".tmp", "stale");
  ::chmod((path + ".tmp").c_str(), 0644);
  store.save_settings(root_with("a"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(store.load_settings().root.active_key, "a");
  // The folder someone else made open is closed, once, with one line.
  store.save_settings(root_with("a2"));
  // Two saves ran, yet the line is logged once, because the first had already closed the folder.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(cap.count("it is now private to its owner"), 1u);

  TempDir other;
  const std::string fresh = other.path() + "/new/tamrix-gui/settings.json";
  SettingsStore store2(fresh, ffs);
  store2.save_settings(root_with("b"));
  // Both missing levels are created private, not just the innermost one.
  EXPECT_EQ(mode_of(other.path() + "/new"), 0700u);
  EXPECT_EQ(mode_of(other.path() + "/new/tamrix-gui"), 0700u);
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST_F(Fixture, CorruptFileIsSetAsideWithItsError) {
  tamrix::log::CaptureSink cap("warn");
  fs::create_directories(dir);
  // The reported position is the end of the bad value: on the third line the minus sign is column
  // 34 and the digit 1 is column 35.
  write_raw(path, "{\n  \"radios\": {\n    \"k\": {\"proxy_spectrum_bins\": -1}\n  }\n}");
  SettingsStore store(path, ffs);
  LoadResult r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->path, path);
  EXPECT_EQ(r.error->error, "invalid value: integer `-1`, expected u32 at line 3 column 35");
  // The suffix is the file system's clock in whole seconds, which the fake holds still so the name
  // can be predicted.
  EXPECT_EQ(r.error->backup_path, path + ".corrupt.1700000000");
  EXPECT_EQ(r.root, PersistedRoot::default_root());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(cap.contains("Corrupt settings file at " + path + ": invalid value: integer `-1`, expected u32 at line 3 "
                           "column 35. Backed up to " + path + ".corrupt.1700000000"));

  // A second bad file in the same second keeps the first backup.
  write_raw(path, "   ");
  r = store.load_settings();
  EXPECT_EQ(r.error->backup_path, path + ".corrupt.1700000000.1");
  EXPECT_TRUE(fs::exists(path + ".corrupt.1700000000"));

  ffs.now = 0;  // the clock before 1970 reads as 0
  write_raw(path, "{} trailing");
  cap.clear();
  // Listing the profiles reads the file too, so it sets a bad one aside just as a load does and
  // goes on with the defaults, which have no profiles.
  EXPECT_EQ(store.list_profile_names(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(path + ".corrupt.0"));
  EXPECT_TRUE(cap.contains(": trailing characters at line 1 column 6. Backed up to " + path + ".corrupt.0"));

  write_raw(path, "");  // an empty file is a parse error too, not a missing one
  r = store.load_settings();
  ASSERT_TRUE(r.error);
  // The name ending in .corrupt.0 is already taken by the previous step, so a counter is added.
  EXPECT_EQ(r.error->backup_path, path + ".corrupt.0.1");
}

// A float field beyond the f32 range (an infinite sidetone volume once read) is a bad value
// like any other: the file is set aside with the reader's warning and the defaults apply.
TEST_F(Fixture, AnF32BeyondItsRangeIsABadValue) {
  tamrix::log::CaptureSink cap("warn");
  fs::create_directories(dir);
  // The largest f32 is about 3.4e38, so this number fits a double but not the field. Its last
  // digit is column 70.
  write_raw(path, "{\"radios\": {\"k\": {\"inner\": {\"keyer_config\": {\"sidetone_volume\": 3.5e38}}}}}");
  SettingsStore store(path, ffs);
  LoadResult r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->error, "invalid value: floating point `3.5e38`, expected f32 at line 1 column 70");
  EXPECT_EQ(r.root, PersistedRoot::default_root());
  EXPECT_TRUE(cap.contains("Corrupt settings file at " + path + ": invalid value: floating point `3.5e38`"));
}

TEST_F(Fixture, UnusableFileIsNeverSilentlyOverwritten) {
  tamrix::log::CaptureSink cap("warn");
  fs::create_directories(dir);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file is refused for its encoding and not
  // for its JSON.
  write_raw(path, "{\"active_key\": \"\xff\xfe\"}");
  SettingsStore store(path, ffs);
  LoadResult r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->error, "the file is not valid UTF-8 text");
  EXPECT_TRUE(fs::exists(*r.error->backup_path));

  // A file that cannot be moved away is kept: saves refuse to replace it.
  const std::string precious = "{\"active_key\": 5}";
  write_raw(path, precious);
  ffs.fail_rename_backup = true;
  r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->backup_path);
  EXPECT_TRUE(cap.contains("Backup rename failed: Permission denied (os error 13)"));
  store.save_settings(root_with("x"));
  store.save_settings_async(root_with("y"));
  // Without this wait the background save might not have run yet, and the unchanged file would
  // prove nothing.
  store.wait_idle();
  EXPECT_EQ(read_all(path), precious);
  EXPECT_TRUE(cap.contains("Not saving settings"));

  ffs.fail_rename_backup = false;
  ffs.unreadable = true;  // an unreadable file is set aside too
  r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->error, "Permission denied (os error 13)");
  ffs.unreadable = false;
  EXPECT_FALSE(fs::exists(path));
  // The last load moved the file away, which lifts the refusal to save left by the failed backup.
  store.save_settings(root_with("z"));  // nothing left to protect
  EXPECT_EQ(store.load_settings().root.active_key, "z");
}

TEST_F(Fixture, ADirectoryInThePlaceOfTheFileIsSetAside) {
  // Makes a folder named settings.json, not just the folders above it.
  fs::create_directories(path);
  write_raw(path + "/keep.txt", "mine");
  // The real file system is used because the error must come from actually reading a folder.
  SettingsStore store(path, real_file_system());
  LoadResult r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->error.find("Is a directory"), std::string::npos) << r.error->error;
  ASSERT_TRUE(r.error->backup_path);
  // The backup is a rename, so what the folder held moves along untouched.
  EXPECT_EQ(read_all(*r.error->backup_path + "/keep.txt"), "mine");
  store.save_settings(root_with("fresh"));
  EXPECT_EQ(store.load_settings().root.active_key, "fresh");

  // Nor does a FIFO make the load wait for a writer that never comes.
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until a writer opens it, so a load without a check
  // of the file type would hang the test here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  r = store.load_settings();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->error, "not a regular file");
  EXPECT_TRUE(fs::is_fifo(*r.error->backup_path));
}

TEST_F(Fixture, FailedWriteOrRenameLeavesTheOldFile) {
  tamrix::log::CaptureSink cap("warn");
  SettingsStore store(path, ffs);
  store.save_settings(root_with("old"));
  const std::string before = read_all(path);
  ffs.fail_write = true;
  store.save_settings(root_with("new"));
  EXPECT_TRUE(cap.contains("Failed to write settings: No space left on device (os error 28)"));
  EXPECT_EQ(read_all(path), before);
  // The listing shows that the temporary file is cleaned up after the failure, not only that the
  // old settings survive.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"settings.json"});
  ffs.fail_write = false;
  // Here the temporary file was written in full and only the last step fails; it must still be
  // removed.
  ffs.fail_rename_tmp = true;
  store.save_settings(root_with("new"));
  EXPECT_TRUE(cap.contains("Failed to rename settings file: Permission denied (os error 13)"));
  EXPECT_EQ(read_all(path), before);
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"settings.json"});
  ffs.fail_rename_tmp = false;
  ffs.fail_mkdir = true;
  // A path whose folder does not exist yet, so that the save has to create one and meets the
  // failure.
  SettingsStore elsewhere(tmp.path() + "/nope/settings.json", ffs);
  elsewhere.save_settings(root_with("x"));
  EXPECT_TRUE(cap.contains("Failed to create settings directory: Read-only file system (os error 30)"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/nope"));
}

// A failed save is told to the window once for each run of failures, with the reason; the
// first save that succeeds ends the run.
TEST_F(Fixture, AFailedSaveIsToldOnceUntilASaveSucceeds) {
  SettingsStore store(path, ffs);
  store.save_settings(root_with("old"));
  EXPECT_FALSE(store.take_write_error());
  ffs.fail_write = true;
  store.save_settings(root_with("a"));
  // Taking the error also clears it, so each message is handed out once.
  const auto told = store.take_write_error();
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("No space left on device"), std::string::npos) << *told;
  EXPECT_NE(told->find("settings.json.tmp"), std::string::npos) << *told;
  // The background path belongs to the same run of failures, so it adds no second message.
  store.save_settings_async(root_with("b"));
  store.wait_idle();
  EXPECT_FALSE(store.take_write_error()) << "told again while it still fails";
  ffs.fail_write = false;
  // This success ends the run, so the rename failure below is reported as a new one.
  store.save_settings(root_with("c"));
  EXPECT_FALSE(store.take_write_error());
  ffs.fail_rename_tmp = true;
  store.save_settings(root_with("d"));
  const auto again = store.take_write_error();
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("Permission denied"), std::string::npos) << *again;
}

TEST_F(Fixture, BackgroundSavesEndWithTheNewestSnapshot) {
  SettingsStore store(path, ffs);
  for (int i = 0; i < 200; ++i) store.save_settings_async(root_with("k" + std::to_string(i)));
  EXPECT_EQ(store.load_settings().root.active_key, "k199");  // a load waits for the pending write
  for (int i = 0; i < 50; ++i) store.save_settings_async(root_with("a" + std::to_string(i)));
  // Background saves may still be waiting at this point; none of them may land after this one and
  // replace it.
  store.save_settings(root_with("final"));
  store.wait_idle();
  EXPECT_EQ(read_all(path), serialize(root_with("final")));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Opens the gate after a pause, from another thread, so a caller that should wait for a slow
// write is seen to wait.
struct LateOpener {
  // Must stay above t: members are initialised in order, and the thread starts at once and uses
  // ffs.
  FaultyFs& ffs;
  std::thread t{[this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ffs.open_gate();
  }};
  // Destroying a thread that is still joinable would terminate the program, and the join also
  // keeps the thread from outliving what it refers to.
  ~LateOpener() { t.join(); }
};

TEST_F(Fixture, ALoadWaitsForTheSlowBackgroundWrite) {
  SettingsStore store(path, ffs);
  ffs.close_gate();
  store.save_settings_async(root_with("slow"));
  // Makes sure the writer is already held inside the write. A load that did not wait would then
  // find no file and return the defaults.
  ffs.wait_for_blocked_write();
  LateOpener opener{ffs};
  EXPECT_EQ(store.load_settings().root.active_key, "slow");
}

TEST_F(Fixture, WritesLandInTheOrderTheyWereSaved) {
  SettingsStore store(path, ffs);
  // A slow first write makes later background saves pile up behind it and lets synchronous
  // saves overtake the pending one.
  ffs.close_gate();
  store.save_settings_async(root_with("0"));
  ffs.wait_for_blocked_write();
  store.save_settings_async(root_with("1"));
  // Runs on its own thread because this save may have to wait for the held write, while the gate
  // is opened only by the line after it.
  std::thread sync([&] { store.save_settings(root_with("2")); });
  ffs.open_gate();
  sync.join();
  for (int i = 3; i < 300; ++i) {
    // Every seventh save is synchronous. The last of these is 294, so 295 to 299 are background
    // saves and the wait below is needed.
    if (i % 7 == 0) {
      store.save_settings(root_with(std::to_string(i)));
    } else {
      store.save_settings_async(root_with(std::to_string(i)));
    }
  }
  store.wait_idle();
  int last = -1;
  for (const std::string& text : ffs.landed()) {
    const int n = std::stoi(*parse_root(text)->active_key);
    // Numbers may be missing, since a newer snapshot can replace one still waiting, but they must
    // rise: 0 then 2 is fine, 2 then 1 is not. Starting from -1 lets save 0 pass.
    EXPECT_GT(n, last) << "an older save landed after a newer one";
    last = n;
  }
  EXPECT_EQ(last, 299);
  EXPECT_EQ(read_all(path), serialize(root_with("299")));
}

TEST_F(Fixture, NoWriterThreadMeansASynchronousWrite) {
  tamrix::log::CaptureSink cap("warn");
  ffs.fail_thread = true;
  SettingsStore store(path, ffs);
  store.save_settings_async(root_with("sync"));
  // Read with no wait_idle: when the thread cannot start, the call itself writes the file before
  // it returns.
  EXPECT_EQ(read_all(path), serialize(root_with("sync")));
  EXPECT_TRUE(cap.contains("Could not start the settings writer thread"));
}

TEST_F(Fixture, ProfileNamesSortedAndRemove) {
  SettingsStore store(path, ffs);
  PersistedRoot r;
  for (const char* n : {"b", "A", "a"}) r.profiles[n] = ProfileSettings{};
  store.save_settings(r);
  // The order is by byte value, so the capital A comes before both small letters.
  EXPECT_EQ(store.list_profile_names(), (std::vector<std::string>{"A", "a", "b"}));
  store.save_settings_async(root_with("late"));
  // The save just queued must not bring the file back after the removal, which is why the check
  // comes only after wait_idle.
  EXPECT_EQ(store.remove_file(), std::nullopt);
  store.wait_idle();
  EXPECT_FALSE(fs::exists(path));
  tamrix::log::CaptureSink cap("trace");
  EXPECT_EQ(store.remove_file(), std::nullopt);  // nothing to delete: no warning
  EXPECT_TRUE(cap.entries().empty());

  store.save_settings(root_with("kept"));
  const std::string before = read_all(path);
  ffs.fail_remove = true;
  // Failure returns a text that names the path, while nullopt means the file is gone or was never
  // there.
  EXPECT_EQ(store.remove_file(), "could not remove " + path + ": Device or resource busy (os error 16)");
  EXPECT_TRUE(cap.contains("Failed to wipe settings file: Device or resource busy (os error 16)"));
  EXPECT_EQ(read_all(path), before);
}
