// The Cloud mode of the connection panel: signing in to the broker, claiming a proxy, its list
// of proxies and their radios, and connecting to one of them through the hub.
#include <fmt/format.h>
#include <imgui.h>

#include <variant>

#include "tamrix/base/log.hpp"
#include "tamrix/gui/broker_record.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/gui/window_queues.hpp"
#include "tamrix/ui/theme_context.hpp"
#include "tamrix/ui/widgets.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::gui {

namespace {

constexpr float kPairingFieldWidth = 110.0f;

// Scales the byte channels to the 0 to 1 range ImGui works with: 51 becomes 0.2 and 255 becomes 1.
ImVec4 colour(const ui::theme::Color& c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void styled_text(std::string_view s, const ui::theme::Color& c) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour(c));
  ui::text(s);
  ImGui::PopStyleColor();
}
void strong_text(std::string_view s) { styled_text(s, ui::theme::theme_palette().text_strong); }
void weak_text(std::string_view s) { styled_text(s, ui::theme::theme_palette().grey_text); }

// A field over a secret: the text is edited in a scratch copy and shown masked.
bool masked_field(std::string_view label, Secret& secret, const char* hint = nullptr) {
  std::string text = secret.expose();
  const bool changed = ui::input_text(label, text, ImGuiInputTextFlags_Password, hint);
  // Written back only after an edit, so merely drawing the field doesn't replace the secret.
  if (changed) secret = Secret(std::move(text));
  return changed;
}

// Fills the label column and stops in the second one at full width. It must be called inside a
// two-column table, and the caller draws the field straight after it.
void label_cell(std::string_view s) {
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ui::text(s);
  ImGui::TableNextColumn();
  ImGui::SetNextItemWidth(-1.0f);
}

namespace hub_action {
// The buttons only note one of these choices while the rows are drawn; cloud_connection_rows
// carries it out after the last row.
struct Login {};
struct Logout {};
struct RefreshProxies {};
struct Claim {};
struct ConnectProxyRadio {
  // Copies of the row's texts, so the choice doesn't depend on the proxy list staying unchanged.
  std::string proxy_id, addr, hw_type, mac;
};
}  // namespace hub_action
using HubAction = std::variant<std::monostate, hub_action::Login, hub_action::Logout, hub_action::RefreshProxies,
                               hub_action::Claim, hub_action::ConnectProxyRadio>;

void sign_in_rows(const SettingsModel& settings, BrokerRecord& broker, HubAction& action) {
  // Any token that isn't blank counts as signed in, including one pasted under Advanced. It isn't
  // checked with the hub here.
  if (!trim_ascii(settings.hub_token_text.expose()).empty()) {
    strong_text("Signed in ✓");
    ImGui::SameLine();
    if (ui::button("Log out")) action = hub_action::Logout{};
    return;
  }
  if (ImGui::BeginTable("tamrix_gui_hub_login_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##field", ImGuiTableColumnFlags_WidthStretch);
    label_cell("Callsign or email");
    ui::input_text("##hub_user", broker.hub_user);
    label_cell("Password");
    masked_field("##hub_password", broker.hub_password);
    // ImGui wants EndTable only when BeginTable returned true, hence its place inside the branch.
    ImGui::EndTable();
  }
  if (ui::button("Log in")) action = hub_action::Login{};
  ImGui::SameLine();
  weak_text("No account? Open the hub URL in a browser to sign up.");
}

// True when either field changed.
bool advanced_rows(SettingsModel& settings, std::string_view default_hub_url) {
  bool dirty = false;
  if (!ui::collapsing_header("Advanced")) return dirty;
  if (ImGui::BeginTable("tamrix_gui_hub_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("##label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("##field", ImGuiTableColumnFlags_WidthStretch);
    // ImGui needs a terminated string, which a string_view doesn't promise.
    const std::string hint(default_hub_url);
    label_cell("Hub URL");
    // The |= always evaluates its right side, so both fields are drawn in each frame. With a
    // short-circuiting ||, the token field would vanish in a frame where the URL changed.
    dirty |= ui::input_text("##hub_url", settings.hub_url_text, 0, hint.c_str());
    label_cell("Auth token");
    dirty |= masked_field("##hub_token", settings.hub_token_text);
    ImGui::EndTable();
  }
  return dirty;
}

void proxy_rows(const std::vector<ProxyListEntry>& proxies, HubAction& action) {
  if (proxies.empty()) {
    ui::text("No proxies yet — Refresh, or Claim one with its pairing code.");
    return;
  }
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const ProxyListEntry& e = proxies[i];
    // The row number goes into the ImGui ID, as the Connect buttons all share one label. Together
    // with the inner number, radio 1 of proxy 0 and radio 0 of proxy 1 stay different buttons.
    ImGui::PushID(static_cast<int>(i));
    strong_text(proxy_entry_label(e));
    // An offline proxy shows its label alone, so there is no Connect button to press for it.
    if (e.online) {
      if (e.radios.empty()) ui::text("    (no radios reported)");
      for (std::size_t r = 0; r < e.radios.size(); ++r) {
        const RadioInfo& radio = e.radios[r];
        ImGui::PushID(static_cast<int>(r));
        ImGui::AlignTextToFramePadding();
        ui::text(fmt::format("    {} @ {}", radio.hw_type, radio.addr));
        ImGui::SameLine();
        if (ui::button("Connect")) action = hub_action::ConnectProxyRadio{e.proxy_id, radio.addr, radio.hw_type, radio.mac};
        ImGui::PopID();
      }
    }
    ImGui::PopID();
  }
}

// Starts the request and returns at once. The answer comes through the stored receiver, which
// drain_broker_results reads in a later frame.
void login(BrokerRecords r) {
  const std::string user(trim_ascii(r.broker.hub_user));
  // The name is trimmed first, but the password is taken as typed, so one made of blanks isn't
  // empty.
  if (user.empty() || r.broker.hub_password.empty()) {
    r.settings.hub_status = "Enter email and password";
    return;
  }
  // Left before the status changes, or "Signing in…" would stay on screen with no task to end it.
  if (!r.runtime.valid()) return;
  r.settings.hub_status = "Signing in…";
  r.broker.account_status.clear();
  // One place is enough, since the request gives a single result.
  auto [tx, rx] = runtime::Channel<LoginResult>::bounded(1);
  r.runtime.spawn(
      r.remote.login(default_hub_url(r.settings.hub_url_text), user, r.broker.hub_password, r.repaint, std::move(tx)));
  // Replaces the receiver of an earlier attempt, whose answer is then no longer read.
  r.broker.login_result_rx = std::move(rx);
}

void logout(BrokerRecords r) {
  const std::string hub_url = default_hub_url(r.settings.hub_url_text);
  // Takes the token out of the settings but keeps it here, because the hub still needs it to end
  // the login.
  Secret token = std::exchange(r.settings.hub_token_text, Secret());
  r.broker.proxies.clear();
  r.settings.hub_status = "Logged out";
  r.broker.account_status.clear();
  // Every copy of the token goes, not only the active radio's.
  r.settings.forget_hub_token();
  // The sign-out on this computer is complete by now, whether or not the hub can be told. No
  // result channel is passed, so nothing waits for the hub's answer.
  if (r.runtime.valid() && !token.empty()) r.runtime.spawn(r.remote.logout(hub_url, std::move(token)));
}

void claim(BrokerRecords r) {
  const std::string code(trim_ascii(r.settings.pairing_code_text));
  // Claiming needs both a token and a code; blanks alone count as missing for either.
  if (trim_ascii(r.settings.hub_token_text.expose()).empty() || code.empty()) {
    r.settings.hub_status = "Log in first, then enter a pairing code";
    return;
  }
  if (!r.runtime.valid()) return;
  r.settings.hub_status = "Claiming…";
  auto [tx, rx] = runtime::Channel<ClaimResult>::bounded(1);
  r.runtime.spawn(r.remote.claim(default_hub_url(r.settings.hub_url_text), r.settings.hub_token_text, code, r.repaint,
                                 std::move(tx)));
  r.broker.claim_result_rx = std::move(rx);
}

BrokerRecords broker_records(const ConnectionPanelRecords& r) {
  return {r.settings, r.broker, r.remote, r.runtime, r.repaint};
}

void connect_proxy_radio(const ConnectionPanelRecords& r, const hub_action::ConnectProxyRadio& c) {
  // Tested before the running session is ended, so a click that can't succeed leaves the current
  // connection alone.
  if (!r.remote.available()) {
    TAMRIX_ERROR(kAppTarget, "{}", kRemoteUnavailable);
    return;
  }
  // A token of blanks still goes along: only the sign-in row and Claim read it trimmed.
  std::optional<Secret> token;
  // An empty token is passed on as no token at all, not as an empty one.
  if (!r.settings.hub_token_text.empty()) token = r.settings.hub_token_text;
  const RemoteTarget target =
      types::remote_target::Hub{default_hub_url(r.settings.hub_url_text), c.proxy_id, std::move(token), c.addr};
  // The old session is ended and its reconnecting given up before the new target is noted, so the
  // two don't compete.
  if (r.session.running()) end_session(r.session, r.rigctl, r.runtime);
  leave_reconnect(r.session);
  r.session.pending_connect.set(target);
  r.actions.start_remote(target);
}

}  // namespace

// A given name is shown whole. Otherwise the ID is cut to its first eight characters, so
// "3f9c21ab77" becomes "3f9c21ab…".
std::string proxy_display_name(const ProxyListEntry& entry) {
  if (entry.name) return *entry.name;
  // Eight code points: a cut inside a character would leave broken UTF-8 on screen.
  std::size_t end = 0, points = 0;
  const std::string& id = entry.proxy_id;
  while (end < id.size() && points < 8) {
    // Steps over the first byte of a character, then over its continuation bytes, those with the
    // top bits 10. For "é", stored as C3 A9, end moves past C3 and then past A9, as A9 & C0 is 80,
    // and this counts as one point.
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    ++points;
  }
  return id.substr(0, end) + "…";
}

std::string proxy_entry_label(const ProxyListEntry& entry) {
  return entry.online ? fmt::format("{}  [{}]", proxy_display_name(entry), entry.role)
                      : fmt::format("{}  [{}] — offline", proxy_display_name(entry), entry.role);
}

// Serves the Refresh button as well as the finished login and claim, so it overwrites whatever
// hub_status they left.
void refresh_proxy_list(BrokerRecords r) {
  if (trim_ascii(r.settings.hub_token_text.expose()).empty()) {
    r.settings.hub_status = "Log in (or paste an auth token) first";
    return;
  }
  if (!r.runtime.valid()) return;
  r.settings.hub_status = "Loading proxies…";
  auto [tx, rx] = runtime::Channel<ProxyListResult>::bounded(1);
  r.runtime.spawn(
      r.remote.list_proxies(default_hub_url(r.settings.hub_url_text), r.settings.hub_token_text, r.repaint, std::move(tx)));
  // A second refresh before the first answer replaces the receiver, so only the newer list is
  // shown.
  r.broker.proxy_list_rx = std::move(rx);
}

// Draws all the rows first and acts last. The action is kept in one variable, so at most one
// request starts per frame, and the proxy list isn't changed while its rows are being drawn.
void cloud_connection_rows(const ConnectionPanelRecords& r) {
  SettingsModel& settings = r.settings;
  HubAction action;
  sign_in_rows(settings, r.broker, action);
  const bool hub_settings_dirty = advanced_rows(settings, r.default_hub_url);

  ImGui::AlignTextToFramePadding();
  ui::text("Pairing code");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kPairingFieldWidth);
  ui::input_text("##pairing_code", settings.pairing_code_text);
  ImGui::SameLine();
  if (ui::button("Claim proxy")) action = hub_action::Claim{};

  if (ui::button("Refresh proxies")) action = hub_action::RefreshProxies{};
  // Both texts go on the Refresh button's line, the account's first. An empty one is skipped
  // before SameLine, so it leaves no gap.
  for (const std::string* status : {&r.broker.account_status, &settings.hub_status}) {
    if (status->empty()) continue;
    ImGui::SameLine();
    ui::text(*status);
  }
  ImGui::Separator();
  proxy_rows(r.broker.proxies, action);

  // Saved once per frame however many of the two fields changed, and before the action, which may
  // use the new values.
  if (hub_settings_dirty) settings.persist_settings();

  // With no button pressed the variant holds monostate, none of the branches match and nothing
  // happens.
  if (std::holds_alternative<hub_action::Login>(action)) {
    login(broker_records(r));
  } else if (std::holds_alternative<hub_action::Logout>(action)) {
    logout(broker_records(r));
  } else if (std::holds_alternative<hub_action::RefreshProxies>(action)) {
    refresh_proxy_list(broker_records(r));
  } else if (std::holds_alternative<hub_action::Claim>(action)) {
    claim(broker_records(r));
  } else if (const auto* c = std::get_if<hub_action::ConnectProxyRadio>(&action)) {
    connect_proxy_radio(r, *c);
  }
}

}  // namespace tamrix::gui
