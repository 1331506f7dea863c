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

class SettingsModel;

struct BrokerRecord {
  // The login form; never saved.
  std::string hub_user;
  Secret hub_password;
  // The last list the broker gave.
  std::vector<ProxyListEntry> proxies;
  // What the account itself still lacks or just did (signed in pending approval, claimed), shown
  // before the status line so that the list's refresh beside it does not hide it.
  std::string account_status;
  // Where the running requests answer; a newer request replaces the older one's end.
  std::optional<runtime::Receiver<ProxyListResult>> proxy_list_rx;
  std::optional<runtime::Receiver<LoginResult>> login_result_rx;
  std::optional<runtime::Receiver<ClaimResult>> claim_result_rx;
};

// What the broker's requests and answers reach: the account's settings (address, token, pairing
// code, status line), the broker record, the service the requests go through, the runtime they
// run on and the repaint handle their answers wake.
struct BrokerRecords {
  SettingsModel& settings;
  BrokerRecord& broker;
  RemoteService& remote;
  const runtime::RuntimeHandle& runtime;
  ui::RepaintHandle repaint;
};

// "Signed in", with what the account still lacks.
std::string signed_in_status(const proxy_protocol::LoginResult& login);
// The broker's proxy list asked for with the stored token; its answer replaces any earlier one's.
void refresh_proxy_list(BrokerRecords records);
// Every frame: the broker's answers that have arrived become the status line, the token and the
// proxy list.
void drain_broker_results(BrokerRecords records);

}  // namespace tamrix::gui
