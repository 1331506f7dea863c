#include "tamrix/cat/icom_net.hpp"

namespace tamrix::cat::icom_net {

std::optional<CredentialTable> credential_table() {
  // Generated at configure time from the table file (data/icom-credential-table.txt by default).
  static constexpr CredentialTable kTable{{
#include "icom_credential_table.inc"
  }};
  return kTable;
}

}  // namespace tamrix::cat::icom_net
