#pragma once
// The connection panel on its own records, without an application record: the settings as the
// window starts them, a session with no radio, the panel's state, the discovery list, the broker
// record and a runtime of the test's. The window's own steps it asks for are recorded: a
// connect, a remote start, a registry rebuild, a rescan.
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records_rig.hpp"
#include "tamrix/gui/broker_record.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/rigctl_record.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::gui::testing {

class ConnectionPanelRig {
 public:
  explicit ConnectionPanelRig(std::shared_ptr<RemoteService> remote_service = unavailable_remote_service())
      : remote(std::move(remote_service)) {}
  ConnectionPanelRig(const ConnectionPanelRig&) = delete;
  ConnectionPanelRig& operator=(const ConnectionPanelRig&) = delete;

  ConnectionPanelRecords records() {
    ConnectionPanelActions actions{
        [this](protocol::GenericDevice device) { connects.push_back(std::move(device)); },
        [this](const RemoteTarget& target) { remote_starts.push_back(target); },
        [this](const types::RadioSet& radios) {
          registry_builds.push_back(radios);
          return std::vector<std::string>{};
        },
        [this] { ++rescans; },
    };
    return {panel,   discovery,       session,           rigctl, settings, broker, device_lists, *remote, runtime, signal,
            repaint, default_hub_url, std::move(actions)};
  }
  BrokerRecords broker_records() { return {settings, broker, *remote, runtime, repaint}; }

  std::filesystem::path settings_file() const { return settings_rig.store.path(); }
  void write_settings(const PersistedRoot& root) {
    std::filesystem::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << serialize(root);
  }

  // The panel in a window of `size`, as the window draws it while no radio is connected.
  void draw(bool connected = false, ImVec2 size = ImVec2(1200, 800)) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("main", nullptr, ImGuiWindowFlags_NoDecoration);
    top_connection_panel(records(), connected);
    ImGui::End();
  }

  runtime::Runtime rt = std::move(runtime::Runtime::create()).value();
  runtime::RuntimeHandle runtime = rt.handle();
  SettingsRig settings_rig;
  SettingsModel& settings = settings_rig.settings;
  SessionRecord session;
  RigctlRecord rigctl;
  ConnectionPanelState panel;
  frame::DiscoveryState discovery;
  BrokerRecord broker;
  DeviceLists device_lists;
  std::shared_ptr<RemoteService> remote;
  std::shared_ptr<emu::SharedSignalSettings> signal;
  ui::RepaintHandle repaint;
  std::string default_hub_url = kDefaultBrokerUrl;

  std::vector<protocol::GenericDevice> connects;
  std::vector<RemoteTarget> remote_starts;
  std::vector<types::RadioSet> registry_builds;
  int rescans = 0;
};

// One row of the broker's proxy list.
inline proxy_protocol::ProxyListEntry proxy_entry(std::string id, std::optional<std::string> name, bool online,
                                                  std::vector<proxy_protocol::RadioInfo> radios = {}) {
  proxy_protocol::ProxyListEntry e;
  e.proxy_id = std::move(id);
  e.name = std::move(name);
  e.role = "owner";
  e.online = online;
  e.radios = std::move(radios);
  return e;
}

}  // namespace tamrix::gui::testing
