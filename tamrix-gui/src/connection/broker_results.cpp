// The broker's answers reaching the window: each request's one result, then its queue is dropped.
#include <fmt/format.h>

#include "frame/take_once.hpp"
#include "tamrix/gui/broker_record.hpp"
#include "tamrix/gui/settings_model.hpp"

namespace tamrix::gui {

// The pending state is tested first, so an account that is both pending and unverified shows as
// pending.
std::string signed_in_status(const proxy_protocol::LoginResult& login) {
  if (login.status == "pending") return "Signed in — account pending approval (can't connect yet)";
  if (!login.email_verified) return "Signed in — please verify your email";
  return "Signed in";
}

void drain_broker_results(BrokerRecords r) {
  SettingsModel& s = r.settings;
  BrokerRecord& b = r.broker;
  if (auto login = frame::take_once(b.login_result_rx)) {
    // A failed login keeps the typed password and any token already stored.
    if (!*login) {
      b.account_status.clear();
      s.hub_status = fmt::format("Login failed: {}", login->error().message());
    } else {
      // The token has to be stored before refresh_proxy_list runs, as that function stops at once
      // without one.
      s.hub_token_text = (*login)->token;
      b.hub_password.clear();
      b.account_status = signed_in_status(**login);
      // Cleared before the refresh, which writes its own progress text here.
      s.hub_status.clear();
      s.persist_settings();
      refresh_proxy_list(r);
    }
  }
  if (auto list = frame::take_once(b.proxy_list_rx)) {
    if (!*list) {
      // The earlier list stays on screen when a refresh fails.
      s.hub_status = fmt::format("Refresh failed: {}", list->error().message());
    } else {
      // The size is read before the list is moved out on the next line.
      s.hub_status = fmt::format("{} proxy(ies)", (*list)->size());
      b.proxies = std::move(**list);
    }
  }
  if (auto claim = frame::take_once(b.claim_result_rx)) {
    if (!*claim) {
      s.hub_status = fmt::format("Claim failed: {}", claim->error().message());
    } else {
      b.account_status = "Claimed — refreshing…";
      s.hub_status.clear();
      s.pairing_code_text.clear();
      // Fetches the list again so that the claimed proxy can show up in it.
      refresh_proxy_list(r);
    }
  }
}

}  // namespace tamrix::gui
