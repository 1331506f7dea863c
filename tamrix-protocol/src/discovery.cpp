#include "tamrix/protocol/discovery.hpp"

#include <algorithm>

#include "tamrix/base/log.hpp"

namespace tamrix::protocol {

namespace {
constexpr const char* kRadioTarget = "tamrix_radio::radio";
}

std::vector<DiscoveredDevice> merge_discovery_results(const DiscoveryResult& protocol1,
                                                      const DiscoveryResult& protocol2) {
  std::vector<DiscoveredDevice> out;
  if (protocol1.ok())
    out = *protocol1;
  else
    TAMRIX_WARN(kRadioTarget, "Protocol 1 discovery failed: {}", protocol1.error());
  if (protocol2.ok()) {
    for (const auto& d : *protocol2)
      if (std::none_of(out.begin(), out.end(), [&](const DiscoveredDevice& e) { return e.mac == d.mac; }))
        out.push_back(d);
  } else {
    TAMRIX_WARN(kRadioTarget, "Protocol 2 discovery failed: {}", protocol2.error());
  }
  return out;
}

}  // namespace tamrix::protocol
