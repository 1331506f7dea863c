#include "tamrix/cat/icom_net.hpp"

namespace tamrix::cat::icom_net {

std::optional<CredentialTable> credential_table() {
#ifdef TAMRIX_HAVE_ICOM_CREDENTIAL_TABLE
  return CredentialTable{{
#include "icom_credential_table.inc"
  }};
#else
  return std::nullopt;
#endif
}

}  // namespace tamrix::cat::icom_net
