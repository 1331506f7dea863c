#pragma once
// Small rigs of the window's records for tests of one step or panel, without an application
// record: the settings as the window starts them (a temporary folder, the store, the model) and
// a session whose radio queue the test holds, with the window's own queues for a sink on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_file.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/window_queues.hpp"

namespace tamrix::gui::testing {

// The settings record on a settings.json of its own, started up as the window starts it.
class SettingsRig {
 public:
  explicit SettingsRig(SettingsModel::Options options = {})
      : dir(make_folder()),
        store((dir / "tamrix-gui" / "settings.json").string()),
        settings(store, std::move(options)) {
    settings.start_up();
  }
  ~SettingsRig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SettingsRig(const SettingsRig&) = delete;
  SettingsRig& operator=(const SettingsRig&) = delete;

  // Returns once the background save has landed.
  void wait_saved() { store.wait_idle(); }
  PersistedRoot on_disk() const {
    std::ifstream in(store.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = parse_root(text);
    EXPECT_TRUE(r) << text;
    return r ? std::move(r).value() : PersistedRoot{};
  }

  std::filesystem::path dir;
  SettingsStore store;
  SettingsModel settings;

 private:
  static std::filesystem::path make_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-records-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
  }
};

// A connected-looking session: the radio's command queue and safety lane held by the test, and
// the window's queues a sink on the session needs.
struct SessionRig {
  explicit SessionRig(std::size_t command_capacity = 256) {
    auto [tx, rx] = runtime::Channel<types::RadioCommand>::bounded(command_capacity);
    session.radio_tx = RadioTx{std::move(tx), lane};
    radio_commands = std::move(rx);
  }

  std::unique_ptr<viewmodel::CommandSink> sink() { return session_command_sink(session, queues); }
  // What reached the radio's queue since the last call.
  std::vector<types::RadioCommand> sent() {
    std::vector<types::RadioCommand> out;
    while (auto c = radio_commands.try_recv()) out.push_back(std::move(c).value());
    return out;
  }

  std::shared_ptr<radio::SafetyLane> lane = std::make_shared<radio::SafetyLane>();
  SessionRecord session;
  WindowQueues queues = WindowQueues::open();
  runtime::Receiver<types::RadioCommand> radio_commands;
};

}  // namespace tamrix::gui::testing
