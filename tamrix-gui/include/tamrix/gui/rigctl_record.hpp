#pragma once
// The rigctld side of the window: the request queue into the forwarder, the records the
// forwarder and the server share with the sessions, and the server's handle. UI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tamrix/gui/app_services.hpp"
#include "tamrix/gui/radio_status.hpp"
#include "tamrix/rigctl/snapshot.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/types/command_fwd.hpp"

namespace tamrix::gui {

// The port and listen address a rigctld server was started with.
struct RigctlEndpoint {
  std::uint16_t port = 0;
  std::string address;
  friend bool operator==(const RigctlEndpoint&, const RigctlEndpoint&) = default;
};

// The window's settings that rigctl clients read and set besides the radio's reports.
struct WindowLevels {
  double volume = 0.0;
  std::uint8_t keyer_wpm = 0;
  friend bool operator==(const WindowLevels&, const WindowLevels&) = default;
};

struct RigctlRecord {
  runtime::Sender<types::RadioCommand> requests;  // into the forwarder
  // A volume or keyer speed a client set, back from the forwarder once the radio has it.
  runtime::Receiver<types::RadioCommand> shown;
  // What the snapshot was last told of the window; none: tell it again.
  std::optional<WindowLevels> published;
  std::shared_ptr<RigctlRadioSlot> radio = std::make_shared<RigctlRadioSlot>();
  std::shared_ptr<RigctlKeyerSlot> keyer = std::make_shared<RigctlKeyerSlot>();
  std::shared_ptr<rigctl::SharedSnapshot> rig_state = std::make_shared<rigctl::SharedSnapshot>();
  std::optional<RigctlServerHandle> server;
  std::optional<RigctlEndpoint> running;
  std::optional<RigctlEndpoint> refused;  // a start that failed is not retried every frame
  std::string refused_reason;             // why, as the server said it
};

// What the CAT Control section says of the server: where it listens, or why it does not.
// Empty while it is switched off.
std::string rigctl_status_text(const RigctlRecord& rigctl, bool enabled);

}  // namespace tamrix::gui
