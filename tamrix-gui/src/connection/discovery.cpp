// The discovery the panel starts: the radios configured on this computer, then the HPSDR radios
// that answer on the local network, then the proxy's radios, handed to the window once.
#include "tamrix/base/log.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/frame.hpp"
#include "tamrix/gui/settings_model.hpp"
#include "tamrix/protocol/discovery.hpp"
#include "tamrix/proxy_client/unified_discovery.hpp"

namespace tamrix::gui {

runtime::Task<void> run_discovery(LocalDiscoveryServices services, runtime::OneShotSender<ScanResult> result,
                                  ScanRows configured, std::optional<Ipv4Octets> target,
                                  std::optional<std::string> proxy, ui::RepaintHandle gui) {
  std::optional<protocol::SocketAddr> address;
  std::optional<std::string> address_text;
  if (target) {
    const Ipv4Octets& a = *target;
    address = protocol::SocketAddr::v4(a[0], a[1], a[2], a[3], protocol::kDiscoveryPort);
    address_text = address->ip_string();
  }
  const runtime::Duration listen = services.listen;
  proxy_client::DiscoveredLists found =
      co_await proxy_client::unified_discovery(std::move(services), listen, std::move(proxy), address, address_text);

  // Moved, not filtered: a radio seen on the LAN and behind the proxy is listed twice.
  ScanResult out{std::move(configured), std::move(found.proxy_failure)};
  ScanRows& rows = out.rows;
  rows.reserve(rows.size() + found.local.size() + found.proxy.size());
  for (auto& d : found.local) rows.push_back(std::move(d));
  for (auto& d : found.proxy) rows.push_back(std::move(d));
  (void)std::move(result).send(std::move(out));  // a window that stopped listening drops it
  gui.request_repaint();
}

StartDiscovery local_discovery_starter(LocalDiscoveryServices services, ui::RepaintHandle gui) {
  return [services = std::move(services), gui = std::move(gui)](
             const runtime::RuntimeHandle& rt, runtime::OneShotSender<ScanResult> result, ScanRows local,
             std::optional<Ipv4Octets> target, std::optional<std::string> proxy) {
    rt.spawn(run_discovery(services, std::move(result), std::move(local), target, std::move(proxy), gui));
  };
}

void list_local_devices(const ConnectionPanelRecords& r, std::optional<Ipv4Octets> target, bool via_proxy) {
  frame::DiscoveryState& d = r.discovery;
  d.discovery_running = true;
  d.devices.clear();
  d.selected_row.reset();
  ScanContext context;
  context.proxy_url = r.settings.proxy_config.proxy_url;
  if (r.runtime.valid()) context.runtime = r.runtime;
  context.start_discovery = local_discovery_starter(r.panel.discovery, r.repaint);
  context.registry = r.panel.registry;
  d.result_rx = start_scan(context, target, via_proxy);  // an earlier run's list is no longer received
}

}  // namespace tamrix::gui
