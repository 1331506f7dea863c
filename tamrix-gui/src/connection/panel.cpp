// The top connection panel, its discovery row and device grid.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "spinner.hpp"
#include "tamrix/gui/broker_record.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/window_queues.hpp"
#include "tamrix/ui/fonts.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/viewmodel/display_text.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::gui {

namespace {

const ImVec4 kWipeRed{220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1.0f};
constexpr float kIpFieldWidth = 120.0f;
constexpr float kGridMaxHeight = 180.0f;

// session_stage_text indexes this table by stage number, so the order has to follow the stages.
// SessionStage::Connecting must itself lie within the table, because its text also stands in for
// unknown numbers.
constexpr std::string_view kStageTexts[] = {
    "Contacting hub…", "Requesting session…", "Gathering connection candidates…", "Negotiating…",
    "Establishing media link…", "Starting radio…", "Connecting…",
};

// Handing over the measured label size keeps the selectable to its own text width, so the mode
// entries can share one line. The end pointer goes along because a string_view need not end in a
// zero byte.
bool fit_selectable(std::string_view label, bool selected, bool enabled) {
  const ImVec2 size = ImGui::CalcTextSize(label.data(), label.data() + label.size());
  return ui::selectable(label, selected, enabled, size);
}

void weak_text(std::string_view s) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ui::text(s);
  ImGui::PopStyleColor();
}

void heading_row(const ConnectionPanelRecords& r) {
  ConnectionPanelState& p = r.panel;
  // A null font leaves the current one in place, and the same pointer decides the push and the
  // pop, so the two stay paired.
  ImFont* heading = p.fonts ? p.fonts->get(ui::FontFamily::Proportional, 20.0f) : nullptr;
  if (heading) ImGui::PushFont(heading);
  ui::text("Tamrix Discovery");
  if (heading) ImGui::PopFont();
  ImGui::SameLine();
  ui::row_separator();
  ImGui::SameLine();
  if (auto emulator = emulator_button({p, r.session, r.runtime, r.emulator_signal})) r.actions.connect(std::move(*emulator));
  ImGui::SameLine();
  // Devices, key bindings, profiles and the band list are set before the first connection too.
  if (ui::button("⚙ Settings")) p.show_settings = !p.show_settings;
  ImGui::SameLine();
  ui::row_separator();
  ImGui::SameLine();
  // The first click just sets the flag, and the confirm and cancel buttons take the place of this
  // one from the next frame. One click therefore cannot wipe anything.
  if (!p.confirm_wipe) {
    if (ui::button("Wipe all settings")) p.confirm_wipe = true;
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, kWipeRed);
  ui::text("Wipe all radios + global settings?");
  ImGui::SameLine();
  // The press is remembered rather than acted on here, so the red text colour is popped and the
  // row finished before settings change. The colour covers this button but not Cancel.
  const bool confirmed = ui::button("Confirm wipe");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  const bool cancelled = ui::button("Cancel##wipe");
  if (confirmed) {
    // The flag lives in the panel state, apart from what wipe_all_settings resets, so it has to be
    // cleared separately or the question would stay on screen.
    wipe_all_settings(r);
    p.confirm_wipe = false;
  } else if (cancelled) {
    p.confirm_wipe = false;
  }
}

// Runs the one request chosen for this frame. A monostate action matches none of the branches, so
// a frame without a press does nothing. The action comes by value so that the device can be moved
// out of it.
void carry_out(const ConnectionPanelRecords& r, DiscoveryAction action, bool via_proxy) {
  if (std::holds_alternative<discovery_action::Discover>(action)) {
    list_local_devices(r, std::nullopt, via_proxy);
  } else if (auto* at = std::get_if<discovery_action::DiscoverAt>(&action)) {
    // A bad address starts no discovery. The status text then quotes what was typed together with
    // the parser's reason.
    auto address = parse_discover_address(at->text);
    if (address) {
      list_local_devices(r, *address, via_proxy);
    } else {
      r.session.status_text = fmt::format("Discover at IP: {} is not a valid IPv4 address ({})", at->text, address.error());
    }
  } else if (auto* c = std::get_if<discovery_action::Connect>(&action)) {
    // The DSP placement is not offered yet: only the device goes on.
    r.actions.connect(std::move(c->device));
  }
}

// Stops what is being set up: the radio gets Stop through the reliable path of the disconnect.
void cancel_connection(const ConnectionPanelRecords& r) {
  r.session.connecting = false;
  end_session(r.session, r.rigctl, r.runtime);
  // Cleared after end_session, so that no status text from the abandoned attempt stays behind.
  r.session.status_text.reset();
}

void progress_row(const ConnectionPanelRecords& r) {
  ImGui::Separator();
  // The press is stored and acted on at the end of the row, because cancelling ends the session
  // whose phase is read below.
  const bool cancel = ui::button("Cancel");
  ImGui::SameLine();
  spinner();
  ImGui::SameLine();
  std::uint8_t stage;
  {
    // The lock covers just the copy of the stage; the text is looked up and drawn after it is
    // released.
    std::lock_guard lock(r.session.phase->lock);
    stage = r.session.phase->value;
  }
  ui::text(session_stage_text(stage));
  if (cancel) cancel_connection(r);
}

}  // namespace

// Clears the stored settings along with the broker and discovery state built from them. The
// settings go first, because the registry rebuild at the end reads the local radio lists as the
// wipe leaves them.
void wipe_all_settings(const ConnectionPanelRecords& r) {
  r.settings.wipe_settings();
  r.broker = BrokerRecord{};
  // A discovery still running would bring the wiped radios back with its rows.
  r.discovery = frame::DiscoveryState{};
  r.device_lists.registry_notes = r.actions.build_registry(r.settings.local_radios);
}

// A stage past the end of the table reads as Connecting instead of indexing out of bounds: with
// seven texts, stage 5 gives "Starting radio…" and stage 7 or 200 gives "Connecting…".
std::string_view session_stage_text(std::uint8_t stage) noexcept {
  return stage < std::size(kStageTexts) ? kStageTexts[stage] : kStageTexts[static_cast<int>(SessionStage::Connecting)];
}

// The row wins when both hold a request, so at most one is carried out per frame. The grid's
// request counts when the row is still monostate.
DiscoveryAction choose_discovery_request(DiscoveryAction row, DiscoveryAction grid) {
  return std::holds_alternative<std::monostate>(row) ? std::move(grid) : std::move(row);
}

Result<Ipv4Octets, std::string> parse_discover_address(std::string_view text) {
  const std::string_view host = trim_ascii(text.substr(0, text.find(':')));
  if (auto octets = parse_dotted_ipv4(host)) return *octets;
  return Err(std::string("invalid IPv4 address syntax"));
}

// Draws the row and returns what was asked for, or monostate. Later assignments replace earlier
// ones, so a request for an address takes precedence over a plain Discover in the same frame.
DiscoveryAction discovery_row(bool discovery_running, std::string& discover_ip_text) {
  DiscoveryAction action;
  if (ui::button("Discover", !discovery_running)) action = discovery_action::Discover{};
  ImGui::SameLine();
  ui::row_separator();
  ImGui::SameLine();
  ui::text("IP:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kIpFieldWidth);
  ui::input_text("##discover_ip", discover_ip_text, 0, "e.g. 192.168.1.100");
  // Enter leaves the field; that press asks for the address even while a discovery runs.
  const bool entered = ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
  // The deactivation test above refers to the last item drawn, so it has to stay between the input
  // field and the next widget.
  ImGui::SameLine();
  if (ui::button("Discover at IP", !discovery_running && !discover_ip_text.empty()))
    action = discovery_action::DiscoverAt{discover_ip_text};
  if (entered && !discover_ip_text.empty()) action = discovery_action::DiscoverAt{discover_ip_text};
  if (discovery_running) {
    ImGui::SameLine();
    spinner();
    ImGui::SameLine();
    ui::text("Searching...");
  }
  return action;
}

// Draws the devices in a scrolling two-column table and returns the connect request of the button
// pressed, if there was one. An empty list draws nothing and takes no room.
DiscoveryAction discovery_grid(const std::vector<protocol::GenericDevice>& devices, bool show_dsp_choice,
                               const ui::FontSet* fonts) {
  DiscoveryAction action;
  if (devices.empty()) return action;
  ImGui::Dummy(ImVec2(0, 4));
  const ImGuiStyle& style = ImGui::GetStyle();
  // The extra 6 matches the vertical cell padding of 3 above and below that is pushed for the
  // table further down; change them together or the height estimate drifts.
  const float row_height = ImGui::GetFrameHeight() + 6.0f;
  const float content = static_cast<float>(devices.size()) * row_height + style.CellPadding.y * 2;
  // The list grows with its rows up to the cap, then scrolls. With rows of 26, cell padding 2 and
  // window padding 8, three devices need 78 + 4 + 16 = 98, while ten would need 280 and get 180.
  const float height = std::min(kGridMaxHeight, content + 2 * style.WindowPadding.y);
  ImFont* mono = fonts ? fonts->get(ui::FontFamily::Monospace, ui::kDefaultFontSize) : nullptr;
  // The columns get their measured widths every frame. Left to fit themselves they would settle
  // only over the frames after the grid appears, and the window draws on events alone, so the
  // first layout (a few points per column) would stay on screen.
  auto button_width = [&](std::string_view label) {
    return ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 2 * style.FramePadding.x;
  };
  const float buttons = show_dsp_choice ? button_width("Server DSP") + style.ItemSpacing.x + button_width("Client DSP")
                                        : button_width("Connect");
  // Starting at 1 keeps the column from getting a zero width when the labels measure as empty.
  float labels = 1.0f;
  // The labels are measured in the font they are drawn with below; measured in another one, the
  // fixed column could cut them off.
  if (mono) ImGui::PushFont(mono);
  for (const protocol::GenericDevice& d : devices) {
    const std::string label = viewmodel::format_device_label(d);
    labels = std::max(labels, ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
  }
  if (mono) ImGui::PopFont();
  ImGui::BeginChild("discovery_devices_scroll", ImVec2(0, height), false);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 3.0f));  // 12 between columns, 6 between rows
  // EndTable belongs inside this branch, since ImGui wants it only after a BeginTable that
  // returned true. EndChild below is called whatever BeginChild returned.
  if (ImGui::BeginTable("discovery_devices_grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("##connect", ImGuiTableColumnFlags_WidthFixed, std::ceil(buttons));
    ImGui::TableSetupColumn("##device", ImGuiTableColumnFlags_WidthFixed, std::ceil(labels));
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const protocol::GenericDevice& d = devices[i];
      // The rows repeat the same button labels, so the index gives each row its own ID scope;
      // without it ImGui could not tell their buttons apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::BeginGroup();
      if (show_dsp_choice) {
        if (ui::button("Server DSP")) action = discovery_action::Connect{d, true};
        ui::hover_text(
            "Connect with DSP running on the proxy. Decoded audio + waterfall stream over the WebRTC link. Best "
            "for thin clients / slow uplinks.");
        ImGui::SameLine();
        if (ui::button("Client DSP")) action = discovery_action::Connect{d, false};
        ui::hover_text(
            "Connect with DSP running in the browser. Raw IQ streams from the proxy. Higher bandwidth but lower "
            "latency.");
      } else if (ui::button("Connect")) {
        action = discovery_action::Connect{d, false};
      }
      ImGui::EndGroup();
      ImGui::TableSetColumnIndex(1);
      ImGui::AlignTextToFramePadding();
      if (mono) ImGui::PushFont(mono);
      ui::text(viewmodel::format_device_label(d));
      if (mono) ImGui::PopFont();
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  return action;
}

// The proxy on the LAN that Local proxy mode asks for its radios.
void proxy_row(SettingsModel& settings) {
  ui::text("Proxy:");
  ImGui::SameLine();
  // ImGui reads a zero or negative item width as a request for default or right-aligned sizing, so
  // a very narrow panel gets 1 instead: 3 left over would otherwise become -1.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 4.0f, 1.0f));
  if (ui::input_text("##proxy_url", settings.proxy_config.proxy_url, 0, "https://shack-pc.local:8080"))
    settings.persist_settings();
}

void top_connection_panel(ConnectionPanelRecords r, bool connected) {
  ConnectionPanelState& p = r.panel;
  frame::DiscoveryState& d = r.discovery;
  ImGui::PushID("top_panel_discovery");

  heading_row(r);

  // A stored byte outside the three modes reads as Direct.
  if (static_cast<std::uint8_t>(p.connection_mode) > 2) p.connection_mode = ConnectionMode::Direct;
  // Taken after the repair above, so correcting a bad stored byte does not count as a change of
  // mode and leaves the device rows alone.
  const ConnectionMode before = p.connection_mode;
  bool first = true;
  for (const ConnectionModeEntry& m : kConnectionModes) {
    if (!first) ImGui::SameLine();
    first = false;
    if (fit_selectable(m.label, p.connection_mode == m.mode, m.available)) p.connection_mode = m.mode;
  }
  // Direct and Local proxy share one device list, so rows found one way would otherwise be offered
  // for connection under the other.
  if (p.connection_mode != before) {
    // Only the rows and the choice: a discovery already running goes on.
    d.devices.clear();
    d.selected_row.reset();
  }
  ImGui::Dummy(ImVec2(0, 4));

  if (p.connection_mode == ConnectionMode::Direct || p.connection_mode == ConnectionMode::LocalProxy) {
    if (p.connection_mode == ConnectionMode::Direct)
      weak_text("Find radios on the local network (direct UDP, no proxy), plus any radio wired to this computer.");
    else
      proxy_row(r.settings);
    // Both widgets are drawn before either request is carried out, so the device list is not
    // replaced while the grid is walking it.
    DiscoveryAction row = discovery_row(d.discovery_running, r.settings.custom_ip);
    DiscoveryAction grid = discovery_grid(d.devices, p.show_dsp_choice, p.fonts);
    if (p.connection_mode == ConnectionMode::Direct) radios_on_this_computer(r);
    carry_out(r, choose_discovery_request(std::move(row), std::move(grid)), p.connection_mode == ConnectionMode::LocalProxy);
  } else if (p.connection_mode == ConnectionMode::Cloud) {
    cloud_connection_rows(r);
  }

  // A pending target counts as reconnecting until the operator disconnects. The progress row thus
  // also shows between attempts, when connecting itself may be false.
  const bool reconnecting = r.session.pending_connect.target.has_value() && !r.session.pending_connect.operator_disconnected;
  const bool progress = !connected && (r.session.connecting || reconnecting);
  if (progress) {
    progress_row(r);
    // A panel taller than its room scrolls: the row comes into view when it appears, with its Cancel.
    if (!p.progress_shown) ImGui::SetScrollHereY(1.0f);
  }
  // Remembered for the next frame, so the scroll above happens once when the row appears and does
  // not fight the user's own scrolling afterwards.
  p.progress_shown = progress;
  ImGui::PopID();
}

}  // namespace tamrix::gui
