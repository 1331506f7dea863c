#pragma once
// Opening an Icom transceiver reached over the network: the configured host to one IPv4
// address (with a deadline on the look-up), then the network connect.
//
//   CatOpenResult radio = co_await connect_icom_network_radio(rt, *entry.network);
//   if (!radio) ...   // radio.error().message(): the reason, as logged
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/cat/icom_net_client.hpp"
#include "tamrix/cat/transceiver.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/runtime/runtime.hpp"

namespace tamrix::devices {

// Why a name look-up gave no addresses.
struct ResolveError {
  enum class Code : std::uint8_t {
    LookupFailed,  // the resolver's own text: {detail}
  };
  Code code = Code::LookupFailed;
  std::string detail;

  static ResolveError failed(std::string text) { return ResolveError{.code = Code::LookupFailed, .detail = std::move(text)}; }
  const std::string& message() const noexcept { return detail; }
};

// A blocking name look-up: the IPv4 addresses (host byte order, in the resolver's order) of
// `host`, or why not. Run on the blocking pool.
using Ipv4Resolver = std::function<Result<std::vector<std::uint32_t>, ResolveError>(const std::string& host,
                                                                                   std::uint16_t port)>;
// The system resolver (getaddrinfo); IPv6 answers are left out.
Result<std::vector<std::uint32_t>, ResolveError> system_resolve_ipv4(const std::string& host, std::uint16_t port);

struct IcomNetworkOptions {
  std::chrono::steady_clock::duration resolve_timeout = std::chrono::seconds(5);
  Ipv4Resolver resolver;  // empty: system_resolve_ipv4
  std::optional<cat::icom_net::CredentialTable> credentials = cat::icom_net::credential_table();
  cat::icom_net::IcomNetConstants connect;
};

// Why a CAT radio did not open: a code with its fixed text and the values the text names.
struct CatOpenError {
  enum class Code : std::uint8_t {
    // can't open {model} port {where}: {detail}. That serial device isn't present — check the
    // rig is powered on and plugged in, … Serial ports available now: {present}
    PortMissing,
    // can't open {model} port {where}: {detail}. Another program holds that serial device — …
    PortBusy,
    // can't open {model} port {where}: {detail}. This user may not open that serial device — …
    PortDenied,
    // can't open {model} on '{where}': {detail}. Devices visible now: {present}
    ProviderFailed,
    // {model} can't be driven through a host serial provider yet — only the CI-V radios …
    NoStreamTransport,
    // can't resolve Icom network host {where} — check the address/DNS
    HostUnresolved,
    // Icom network connect to {where} failed: {detail}
    NetworkConnect,
  };
  Code code = Code::PortMissing;
  std::string model;    // the model's label
  std::string where;    // port, host, or address:port
  std::string detail;   // the failing step's own text
  std::string present;  // the ports or devices listed now

  std::string message() const;
};

// A driver, or why there is none (the reason that was logged).
using CatOpenResult = Result<std::shared_ptr<cat::Transceiver>, CatOpenError>;

// Resolves `target.host` and connects; the error is the reason, as logged. The password never
// reaches a log line.
runtime::Task<CatOpenResult> connect_icom_network_radio(runtime::RuntimeHandle rt,
                                                                           IcomLanTarget target,
                                                                           IcomNetworkOptions options = {});

}  // namespace tamrix::devices
