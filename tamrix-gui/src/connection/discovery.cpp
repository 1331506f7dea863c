// The local discovery the panel starts: the radios configured on this computer, then the HPSDR
// radios that answer on the local network, handed to the window once.
#include "tamrix/base/log.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/protocol/discovery.hpp"

namespace tamrix::gui {

namespace {

LocalDiscoveryServices with_defaults(LocalDiscoveryServices s) {
  if (!s.interfaces) s.interfaces = [] { return protocol::list_interfaces(); };
  if (!s.at_address)
    s.at_address = [](protocol::SocketAddr address, runtime::Duration listen) {
      return protocol::targeted_discovery(address, listen);
    };
  if (!s.on_interfaces)
    s.on_interfaces = [](std::optional<std::vector<protocol::InterfaceEntry>> interfaces, runtime::Duration listen) {
      return protocol::discover_radios_on(std::move(interfaces), listen);
    };
  return s;
}

}  // namespace

runtime::Task<void> run_discovery(LocalDiscoveryServices services, runtime::OneShotSender<ScanRows> result,
                                  ScanRows configured, std::optional<Ipv4Octets> target,
                                  std::optional<std::string> proxy, ui::RepaintHandle gui) {
  services = with_defaults(std::move(services));
  std::vector<protocol::DiscoveredDevice> found;
  if (target) {
    const Ipv4Octets& a = *target;
    found = co_await services.at_address(protocol::SocketAddr::v4(a[0], a[1], a[2], a[3], protocol::kDiscoveryPort),
                                         services.listen);
  } else {
    found = co_await services.on_interfaces(services.interfaces(), services.listen);
  }
  // The proxy's radios join this list once proxy discovery is built.
  if (proxy) TAMRIX_DEBUG(kAppTarget, "proxy discovery against {} is not available in this build", *proxy);

  ScanRows rows = std::move(configured);
  rows.reserve(rows.size() + found.size());
  for (const protocol::DiscoveredDevice& d : found) rows.push_back(protocol::GenericDevice::from_discovered(d));
  (void)std::move(result).send(std::move(rows));  // a window that stopped listening drops it
  gui.request_repaint();
}

StartDiscovery local_discovery_starter(LocalDiscoveryServices services, ui::RepaintHandle gui) {
  return [services = std::move(services), gui = std::move(gui)](
             const runtime::RuntimeHandle& rt, runtime::OneShotSender<ScanRows> result, ScanRows local,
             std::optional<Ipv4Octets> target, std::optional<std::string> proxy) {
    rt.spawn(run_discovery(services, std::move(result), std::move(local), target, std::move(proxy), gui));
  };
}

void list_local_devices(App& app, std::optional<Ipv4Octets> target, bool via_proxy) {
  frame::DiscoveryState& d = app.frame_state.discovery;
  d.discovery_running = true;
  d.devices.clear();
  d.selected_row.reset();
  ScanContext context;
  context.proxy_url = app.settings.proxy_config.proxy_url;
  if (app.runtime.valid()) context.runtime = app.runtime;
  context.start_discovery = local_discovery_starter(app.connpanel.discovery, app.repaint);
  context.registry = app.connpanel.registry;
  d.result_rx = start_scan(context, target, via_proxy);  // an earlier run's list is no longer received
}

}  // namespace tamrix::gui
