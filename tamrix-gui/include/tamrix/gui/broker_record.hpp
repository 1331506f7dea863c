#pragma once
// The broker and its proxies as the window holds them (the broker status line is the settings
// model's). UI thread only.
#include <optional>

#include "tamrix/gui/app_services.hpp"
#include "tamrix/runtime/channel.hpp"

namespace tamrix::gui {

struct BrokerRecord {
  std::optional<runtime::Receiver<ProxyListResult>> proxy_list_rx;
};

}  // namespace tamrix::gui
