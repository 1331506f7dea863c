#pragma once
// A headless application record for tests: a temporary configuration folder, a runtime owned by
// the test, a toolkit context without a window, a recording GPU, fake device lists, a rigctld
// service that records its starts, a file system that counts what touches settings.json, and
// an opener of radios on this computer whose radios are queues the test holds.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.hpp"
#include "recording_gpu.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::emu {
struct SharedSignalSettings;
}

namespace tamrix::gui::testing {

// A playback start for machines without a sound card: the radio runs on without sound.
inline runtime::Task<radio::PlaybackStart> no_sound_card(std::optional<std::string>, std::shared_ptr<audio::Sidetone>) {
  co_return radio::PlaybackStart{std::string("no sound card in this test")};
}

// Passes through to the real file system and counts the calls on settings files.
class CountingFs final : public FileSystem {
 public:
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> renames{0};
  // Called after a temporary file was renamed into place.
  std::function<void()> on_landed;
  // Writes fail as on a full disk.
  std::atomic<bool> disk_full{false};
  // The settings file cannot be removed, as in a folder turned read-only.
  std::atomic<bool> remove_refused{false};

  ReadResult read_file(const std::string& path) override;
  Status create_directories(const std::string& dir) override;
  Status write_private_file(const std::string& path, std::string_view bytes) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status rename_new(const std::string& from, const std::string& to, bool* taken) override;
  Status remove(const std::string& path, bool* not_found) override;
  bool exists(const std::string& path) override;
  void sync_directory(const std::string& dir) override;
  std::int64_t now_seconds() override;
  int touches() const { return reads + writes + renames; }
};

// Starts report success with a task that idles until aborted; `refuse` makes them fail.
class FakeRigctl final : public RigctlService {
 public:
  struct Start {
    std::uint16_t port;
    std::string address;
  };
  std::vector<Start> starts;
  std::vector<runtime::TaskHandle<void>> handles;
  std::optional<std::string> refuse;

  Result<RigctlServerHandle, rigctl::ListenError> start(const runtime::RuntimeHandle& rt,
                                                runtime::Sender<types::RadioCommand> requests,
                                                std::shared_ptr<rigctl::SharedSnapshot> state,
                                                const RigctlListen& listen) override;
  bool aborted(std::size_t i) const;
};

// A radio of this computer as a session sees it, with the other ends kept by the test.
struct FakeLocalRadio {
  LocalRadioKind kind;
  std::size_t index;
  runtime::Receiver<types::RadioCommand> commands;
  std::shared_ptr<radio::SafetyLane> safety;
  runtime::Sender<radio::RadioEvent> events;  // dropping it ends the radio
};

class FakeOpener final : public LocalRadioOpener {
 public:
  runtime::Task<Result<LocalRadioHandle, std::string>> open(LocalRadioKind kind, std::size_t index,
                                                            std::vector<devices::AudioTap> taps) override;
  // Waits until the n-th radio (0 = first) was opened; false after `timeout`.
  bool wait_opened(std::size_t n, std::chrono::steady_clock::duration timeout);
  FakeLocalRadio take(std::size_t n);
  // Handed to every radio it opens, as the registry's entry would give them.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rx_only_bands;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::optional<FakeLocalRadio>> radios_;
};

class AppHarness {
 public:
  AppHarness();
  ~AppHarness();

  std::filesystem::path dir;
  std::filesystem::path settings_file() const { return dir / "tamrix-gui" / "settings.json"; }
  std::filesystem::path recordings() const { return dir / "tamrix-gui" / "recordings"; }

  runtime::Runtime rt;
  ImGuiContext* ctx = nullptr;
  std::shared_ptr<ui::testing::RecordingGpu> gpu = std::make_shared<ui::testing::RecordingGpu>();
  std::shared_ptr<FakeRigctl> rigctl = std::make_shared<FakeRigctl>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  CountingFs fs;
  std::vector<std::string> midi_ports{"MIDI Mix 20:0"};

  AppServices services();
  std::unique_ptr<App> make();
  std::unique_ptr<App> make(AppServices s);

  void write_settings(const PersistedRoot& root);
  void write_text(const std::string& text);
  PersistedRoot on_disk();
  // Returns once the record's background save has landed.
  static void store_wait(App& app) { app.store->wait_idle(); }
};

// A device of the connection panel's list.
protocol::GenericDevice attached_device(std::string addr, std::string name = "Test radio");
protocol::GenericDevice local_device_without_discovery(std::string addr, std::string mac);
// A Hermes-Lite with one receiver as discovery reports it at `addr`, its MAC ending in `mac_last`.
protocol::GenericDevice discovered_hermes_lite(protocol::SocketAddr addr, std::uint8_t mac_last);

// A TCP port on 127.0.0.1 that was free a moment ago, for a server a test starts.
std::uint16_t free_loopback_port();
// One request line to a rigctld server on 127.0.0.1:`port`, on a connection of its own, as a
// logger speaking its protocol sends it; the reply's first line, newline included ("" when no
// reply came within 20 s).
std::string ask_rigctld(std::uint16_t port, std::string_view request);

// Settings whose active radio is the one with this MAC, its record (`record` otherwise) serving
// rigctld on 127.0.0.1:`port`. The server follows the active radio's record, so it stays on when
// the console connects to that radio.
PersistedRoot rigctld_on_radio(std::string_view mac, std::uint16_t port, ProfileSettings record = {});

// The built-in emulator serving on a random loopback address, its MAC ending in `mac_last`.
struct LoopbackEmulator {
  runtime::TaskHandle<void> task;
  protocol::SocketAddr address;
};
std::optional<LoopbackEmulator> start_loopback_emulator(runtime::RuntimeHandle rt, std::uint8_t mac_last,
                                                        std::shared_ptr<emu::SharedSignalSettings> signal = nullptr);

}  // namespace tamrix::gui::testing
