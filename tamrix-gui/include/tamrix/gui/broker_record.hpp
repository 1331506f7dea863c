#pragma once
// The broker and its proxies as the window holds them (the broker address, token, pairing code
// and status line are the settings model's). UI thread only.
#include <optional>
#include <string>
#include <vector>

#include "tamrix/base/secret.hpp"
#include "tamrix/gui/app_services.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::gui {

class App;

struct BrokerRecord {
  // The login form; never saved.
  std::string hub_user;
  Secret hub_password;
  // The last list the broker gave.
  std::vector<ProxyListEntry> proxies;
  // Where the running requests answer; a newer request replaces the older one's end.
  std::optional<runtime::Receiver<ProxyListResult>> proxy_list_rx;
  std::optional<runtime::Receiver<LoginResult>> login_result_rx;
  std::optional<runtime::Receiver<ClaimResult>> claim_result_rx;
};

// "Signed in", with what the account still lacks.
std::string signed_in_status(const proxy_protocol::LoginResult& login);
// Every frame: the broker's answers that have arrived become the status line, the token and the
// proxy list.
void drain_broker_results(App& app);

}  // namespace tamrix::gui
