#pragma once
// The connection side of the window: the top connection panel shown while no radio is
// connected (mode selector, discovery row and device grid, the built-in emulator switch, the
// settings wipe, the connection progress row), the local discovery it starts, and the status
// bar shown while a radio is connected. UI thread only, except the discovery task.
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <imgui.h>

#include "tamrix/base/result.hpp"
#include "tamrix/gui/cw_reader_front.hpp"
#include "tamrix/gui/local_devices.hpp"
#include "tamrix/gui/local_radios.hpp"
#include "tamrix/gui/settings_records.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/protocol/interfaces.hpp"
#include "tamrix/proxy_protocol/broker.hpp"
#include "tamrix/proxy_client/connect_stage.hpp"
#include "tamrix/proxy_client/unified_discovery.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/task.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/types/enums.hpp"
#include "tamrix/types/radio_set.hpp"
#include "tamrix/types/remote_target.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/window_host.hpp"
#include "tamrix/viewmodel/display_text.hpp"

namespace tamrix::emu {
struct SharedSignalSettings;
}

namespace tamrix::gui {

class RemoteService;
class SettingsModel;
struct BrokerRecord;
struct RadioStatus;
struct RigctlRecord;
struct SessionRecord;
struct WindowQueues;
namespace frame {
struct DiscoveryState;
}

// ---- modes and stages ----

enum class ConnectionMode : std::uint8_t { Direct = 0, LocalProxy = 1, Cloud = 2 };

struct ConnectionModeEntry {
  ConnectionMode mode;
  std::string_view label;
  bool available;
};
inline constexpr std::array<ConnectionModeEntry, 3> kConnectionModes{{
    {ConnectionMode::Direct, "Direct", true},
    {ConnectionMode::LocalProxy, "Local proxy", true},
    {ConnectionMode::Cloud, "☁ Cloud", true},
}};

// The stage a remote session being set up has reached (the shared byte of SessionPhase).
using SessionStage = proxy_client::ConnectStage;
// "Contacting hub…" … "Connecting…"; a byte beyond the table reads as Connecting.
std::string_view session_stage_text(std::uint8_t stage) noexcept;

// ---- discovery row and grid ----

namespace discovery_action {
struct Discover {};
struct DiscoverAt {
  std::string text;  // as typed
};
struct Connect {
  protocol::GenericDevice device;
  bool server_dsp = false;
};
}  // namespace discovery_action
using DiscoveryAction = std::variant<std::monostate, discovery_action::Discover, discovery_action::DiscoverAt,
                                     discovery_action::Connect>;

DiscoveryAction discovery_row(bool discovery_running, std::string& discover_ip_text);
// The labels are monospace when the window's fonts are given.
DiscoveryAction discovery_grid(const std::vector<protocol::GenericDevice>& devices, bool show_dsp_choice,
                               const ui::FontSet* fonts = nullptr);

// The one request of a frame: the row's, else the grid's.
DiscoveryAction choose_discovery_request(DiscoveryAction row, DiscoveryAction grid);

// The address of "Discover at IP": the text before its first ':', trimmed, as a dotted IPv4
// address; the error is the parser's text.
Result<Ipv4Octets, std::string> parse_discover_address(std::string_view text);

// ---- local discovery ----

// What the discovery task reaches outside; tests replace them so nothing is ever broadcast.
using LocalDiscoveryServices = proxy_client::LanSearch;

// The discovery task: the radios configured on this computer, then what answers on the local
// network (at `target`:1024 when given, else on every IPv4 interface), then what the proxy at
// `proxy` reports, sent once on `result`.
runtime::Task<void> run_discovery(LocalDiscoveryServices services, runtime::OneShotSender<ScanResult> result,
                                  ScanRows configured, std::optional<Ipv4Octets> target,
                                  std::optional<std::string> proxy, ui::RepaintHandle gui);
StartDiscovery local_discovery_starter(LocalDiscoveryServices services, ui::RepaintHandle gui);

struct ConnectionPanelRecords;

// Starts a discovery from the panel: the list emptied, the selection cleared, the task started;
// its result reaches the list in the frame's discovery step.
void list_local_devices(const ConnectionPanelRecords& records, std::optional<Ipv4Octets> target, bool via_proxy);

// ---- the built-in emulator ----

// The socket steps of the emulator start; tests make one of them fail.
struct EmulatorSocketOps {
  std::function<Result<int, std::string>(const protocol::SocketAddr& address)> bind;  // a UDP socket
  std::function<Result<protocol::SocketAddr, std::string>(int fd)> local_address;
  std::function<Result<void, std::string>(int fd)> set_non_blocking;
  static EmulatorSocketOps system();
};

struct ConnectionPanelState;

// What the emulator switch reaches: the panel (the emulator's task, its socket steps, the
// settings window's flag), the session whose end a stop waits for, the runtime and the signal
// settings the emulator serves.
struct EmulatorRecords {
  ConnectionPanelState& panel;
  const SessionRecord& session;
  const runtime::RuntimeHandle& runtime;
  const std::shared_ptr<emu::SharedSignalSettings>& signal;
};

// Draws "Emulator (On)"/"Emulator (Off)" and, while it runs, "Emu Settings"; a click starts the
// emulator on loopback, whose device the caller connects to at once, or stops it.
std::optional<protocol::GenericDevice> emulator_button(EmulatorRecords records);
// Aborts a running emulator and logs `message`; false when none ran.
bool stop_emulator(ConnectionPanelState& panel, std::string_view message);
// The same once the radio session has ended (at most kShutdownRadioWait): the radio's Stop,
// with MOX off before it, reaches the emulator first.
bool stop_emulator_after_session(ConnectionPanelState& panel, const SessionRecord& session,
                                 const runtime::RuntimeHandle& runtime, std::string_view message);

// ---- the broker (Cloud mode) ----

// The entry's name when it has one (even an empty one), else the first eight characters of its
// id and "…".
std::string proxy_display_name(const proxy_protocol::ProxyListEntry& entry);
// "{name}  [{role}]", with " — offline" after it for an entry that is not online.
std::string proxy_entry_label(const proxy_protocol::ProxyListEntry& entry);
// Sign-in, "Advanced" (hub address, token), claim, refresh and the proxy list with a Connect
// per radio; carries out the one request of the frame.
void cloud_connection_rows(const ConnectionPanelRecords& records);

// ---- the panel ----

// The lists the radios editor offers, read at start-up and on its rescan.
struct DeviceLists {
  std::vector<std::string> serial_ports;
  std::vector<std::string> capture_devices;
  std::vector<std::string> playback_devices;
  std::vector<std::string> registry_notes;  // entries the registry skipped
};

// What the panel asks of the window beyond its records.
struct ConnectionPanelActions {
  // A listed radio or the emulator: the window switches to its settings and opens the session.
  std::function<void(protocol::GenericDevice)> connect;
  // A radio behind the broker's hub, its target already remembered for reconnects.
  std::function<void(const types::RemoteTarget&)> start_remote;
  // The registry rebuilt from an edited list of radios on this computer; its notes.
  std::function<std::vector<std::string>(const types::RadioSet&)> build_registry;
  // The serial ports and sound cards read again into the device lists.
  std::function<void()> rescan_devices;
};

// What the panel reaches: its own state, the discovery's list, the session it shows the
// progress of and ends (with the rigctld keyer slot and the runtime the radio's Stop goes on),
// the settings, the broker's record and service, the radios editor's device lists, the
// emulator's signal settings and the repaint handle the tasks it starts wake.
struct ConnectionPanelRecords {
  ConnectionPanelState& panel;
  frame::DiscoveryState& discovery;
  SessionRecord& session;
  RigctlRecord& rigctl;
  SettingsModel& settings;
  BrokerRecord& broker;
  DeviceLists& device_lists;
  RemoteService& remote;
  const runtime::RuntimeHandle& runtime;
  const std::shared_ptr<emu::SharedSignalSettings>& emulator_signal;
  ui::RepaintHandle repaint;
  std::string_view default_hub_url;  // the hint of the hub address field
  ConnectionPanelActions actions;
};

// Draws the panel in the current window and carries out its request.
void top_connection_panel(ConnectionPanelRecords records, bool connected);
// "Wipe all settings": the settings, and what was built from them: the listed radios and the
// registry of radios on this computer (Connect would still open a wiped one), and the account's
// record with any answer still due.
void wipe_all_settings(const ConnectionPanelRecords& records);
// The Direct mode's "Radios on this computer" header with its editor.
void radios_on_this_computer(const ConnectionPanelRecords& records);

// ---- the status bar ----

// "PCM 16 · 48 kHz · 770 kbps" …; AdaptivePcm by its rate class (0..6).
std::string codec_text(ProxyAudioCodec codec, std::uint8_t rate_class);
// The adaptive-PCM rate class for the receive filter: 0..6 over 1500 … 12000 Hz.
std::uint8_t choose_rate_class(types::Mode mode, std::int32_t filter_low, std::int32_t filter_high,
                               std::uint32_t cw_pitch);
std::uint32_t rate_class_hz(std::uint8_t rate_class) noexcept;

// One decoded CW signal as the bar shows it.
struct CwStripChannel {
  std::string text;
  std::uint16_t pitch_hz = 0;
  std::uint8_t wpm = 0;  // 0: not measured yet
};
struct CwStripRow {
  std::string prefix;
  std::string text;
  friend bool operator==(const CwStripRow&, const CwStripRow&) = default;
};
inline constexpr std::size_t kCwStripChars = 96;
// The rows of the CW reader strip: "CW reader ▏ listening…" alone when nothing is decoded, else
// one row per channel by pitch (stable), each text cut to its last 96 characters.
std::vector<CwStripRow> cw_strip_rows(std::vector<CwStripChannel> channels);

// The two freshness classes the overlay row gets: the link to the radio (or proxy) and, in a
// remote session, the proxy's link to its radio (3: not classified).
struct FreshnessClasses {
  std::uint8_t first = 3;
  std::optional<std::uint8_t> second;
};

// What the overlay row and the S-meter get from the bar.
struct StatusBarRowInputs {
  std::string codec_text;  // empty without a remote session
  float level = 0.0f;      // the larger of the two level values
  std::uint32_t remote_value = 0;
  FreshnessClasses freshness;
};

struct StatusBarInputs {
  std::string connection_label;  // "{} ({})" board and address of a network radio, else empty
  bool connected = true;
  std::array<float, 2> levels{};
  bool narrow = false;  // the window is under 700 points wide
  // Stand-ins for the overlay row and the S-meter (tests); empty: the window's own.
  std::function<void(const StatusBarRowInputs&)> overlay_row;
  std::function<void()> s_meter;
  std::vector<CwStripChannel> cw_channels;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// "HermesLite (127.0.0.1:50123)" for a connected network radio, else empty.
std::string connection_label(const SessionRecord& session);
// The inputs of this frame's bar: its label, the connected flag (of `status`, this frame's), the
// CW reader's lines, and narrow below 700 points.
StatusBarInputs status_bar_inputs(const SessionRecord& session, const RadioStatus& status, const CwReaderFront& reader,
                                  ImVec2 window_size);
// What the bar reaches: the session it shows and ends (with the rigctld keyer slot, the runtime
// the radio's Stop goes on and a running emulator), the panel's flags, the view and the link
// settings, the window's queues for its own sink, the repaint handle of the link dots.
struct StatusBarRecords {
  SessionRecord& session;
  ConnectionPanelState& panel;
  SettingsModel& settings;
  RigctlRecord& rigctl;
  WindowQueues& queues;
  const runtime::RuntimeHandle& runtime;
  ui::RepaintHandle repaint;
};
// Draws the bar's rows in the current window and acts on its buttons.
void status_bar(StatusBarRecords records, const StatusBarInputs& inputs);
// The bar in its floating area: the window's whole width, margins 8, 8, 4, 4, theme fill.
void status_bar_area(StatusBarRecords records, const StatusBarInputs& inputs);

// ---- the record ----

struct ConnectionPanelState {
  ConnectionMode connection_mode = ConnectionMode::Direct;
  bool show_dsp_choice = false;  // nothing sets it: the two-button form is not offered yet
  bool confirm_wipe = false;
  std::optional<runtime::TaskHandle<void>> emulator_task;
  std::shared_ptr<std::atomic<std::size_t>> emulator_clients;  // the running emulator's started clients
  bool show_emulator_settings = false;
  bool show_settings = false;  // the settings window's open flag
  LocalDiscoveryServices discovery;
  LocalRadiosEditor local_radios;  // the editor under "Radios on this computer"
  bool local_radios_open = false;  // that header
  EmulatorSocketOps emulator_socket = EmulatorSocketOps::system();
  const devices::DeviceRegistry* registry = nullptr;  // null: the process-wide one
  const ui::FontSet* fonts = nullptr;  // the window's; null: the toolkit's current font
  std::uint8_t proxy_radio_link = 2;   // what the proxy last said of its radio: 0 down, 1 up, 2 unknown
  float status_bar_height = 0.0f;      // the bar's height last frame, for its fill
  float content_height = 0.0f;         // the connection panel's contents last frame; 0: not measured yet
  float banners_height = 0.0f;         // the banners below the panel last frame
  bool progress_shown = false;         // the progress row was drawn last frame
  std::optional<std::chrono::steady_clock::time_point> link_anim_start;  // the link dots' pulse
};

}  // namespace tamrix::gui
