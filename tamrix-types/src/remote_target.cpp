/*
 * Lists the JSON keys for two ways to reach a remote target, directly through a proxy address or
 * through a hub that finds the proxy by its id.
 */
#include "tamrix/types/remote_target.hpp"

namespace tamrix::types::remote_target {

const json::RecordSpec& Direct::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&Direct::proxy_url>("proxy_url"),
      json::field<&Direct::target_addr>("target_addr"),
  };
  static const json::RecordSpec spec{"Direct", "struct variant RemoteTarget::Direct", fields};
  return spec;
}

// Only token may be absent; a missing value for one of the other three keys is a read error.
const json::RecordSpec& Hub::json_record() {
  static const json::FieldSpec fields[] = {
      json::field<&Hub::hub_url>("hub_url"),
      json::field<&Hub::proxy_id>("proxy_id"),
      json::field<&Hub::token>("token", json::Presence::Optional),
      json::field<&Hub::target_addr>("target_addr"),
  };
  static const json::RecordSpec spec{"Hub", "struct variant RemoteTarget::Hub", fields};
  return spec;
}

}  // namespace tamrix::types::remote_target
