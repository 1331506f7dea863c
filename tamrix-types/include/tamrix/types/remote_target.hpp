#pragma once
// Where a remote session connects: a proxy directly, or through the broker (hub) with its
// token. The token is a secret: the diagnostic text shows only whether it is present.
#include <optional>
#include <string>

#include "tamrix/base/json_record.hpp"
#include "tamrix/base/secret.hpp"

namespace tamrix::types {

namespace remote_target {
struct Direct {
  static constexpr std::string_view kName = "Direct";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::string proxy_url;
  std::string target_addr;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Direct&, const Direct&) = default;
};
struct Hub {
  static constexpr std::string_view kName = "Hub";
  static constexpr json::Shape kShape = json::Shape::Struct;
  std::string hub_url;
  std::string proxy_id;
  std::optional<Secret> token;  // the broker token
  std::string target_addr;
  static const json::RecordSpec& json_record();
  friend bool operator==(const Hub&, const Hub&) = default;
};
}  // namespace remote_target

struct RemoteTarget : json::TaggedVariant<remote_target::Direct, remote_target::Hub> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view kTypeName = "RemoteTarget";
  friend bool operator==(const RemoteTarget& a, const RemoteTarget& b) { return a.base() == b.base(); }
};

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::RemoteTarget);
