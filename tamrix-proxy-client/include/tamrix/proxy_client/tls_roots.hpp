#pragma once
// Root certificates of the broker and hub connections. The product always uses the system's
// store; tests point this at the CA they made, so the check stays on.
#include <string>

#include "tamrix/base/result.hpp"

namespace tamrix::proxy_client {

// Test seam: trust only the certificates of this PEM file from now on; an empty path goes back
// to the system's store. The error is the TLS library's text.
Result<void, std::string> use_root_certificates_for_tests(const std::string& pem_path);

}  // namespace tamrix::proxy_client
