/*
 * Connects to an Icom radio over the network. The configured host is first turned into one IPv4
 * address, directly if it is a literal and otherwise by a look-up on the blocking pool with a
 * deadline. That address and the user's settings then go to the network client, which is returned
 * as a plain transceiver. A failure at either step is logged and returned as a CatOpenError.
 */
#include "tamrix/devices/icom_network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/text.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::devices {
namespace {

constexpr const char* kTarget = "tamrix_devices::cat";

using Resolved = Result<std::vector<std::uint32_t>, ResolveError>;

// The trimmed host as one IPv4 address, or why it cannot be had (logged).
runtime::Task<Result<std::uint32_t, CatOpenError>> resolve_host(runtime::RuntimeHandle rt, std::string raw_host,
                                                         std::uint16_t port, IcomNetworkOptions& options) {
  // The trimmed form is what gets parsed and looked up; the error below still quotes the host as
  // configured.
  const std::string host(trim_ascii(raw_host));
  if (auto literal = parse_ipv4(host)) {
    const auto& o = *literal;
    // Packs the octets with the first one highest: 1, 2, 3, 4 give 0x01020304. A literal never
    // touches the resolver or its deadline.
    co_return (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  }
  Ipv4Resolver resolver = options.resolver ? options.resolver : Ipv4Resolver(system_resolve_ipv4);
  auto [answer_tx, answer] = runtime::oneshot<Resolved>();
  // The closure below is not mutable, so it could not move from a sender it held by value; through
  // the pointer it can.
  auto tx = std::make_shared<runtime::OneShotSender<Resolved>>(std::move(answer_tx));
  // The look-up cannot be cancelled: on the deadline it is left to finish on its pool thread.
  rt.spawn_blocking([resolver = std::move(resolver), host, port, tx] { (void)std::move(*tx).send(resolver(host, port)); });
  runtime::Deadline until = runtime::Deadline::after(options.resolve_timeout);
  // The answer is listed before the deadline, so with the biased order it wins when both are
  // ready.
  auto got = co_await runtime::select(runtime::biased, answer, until);
  std::optional<std::uint32_t> address;
  if (got.index() == 0) {
    Resolved& r = got.get<0>();
    if (!r) {
      TAMRIX_WARN(kTarget, "CAT: DNS lookup for Icom host {} failed: {}", host, r.error().message());
    } else if (!r->empty()) {
      // The first address is taken and the others are not tried. An empty list is no look-up
      // error, but it leaves `address` unset and fails below.
      address = r->front();
    }
  } else if (got.index() == 1) {
    TAMRIX_WARN(kTarget, "CAT: DNS lookup for Icom host {} failed: no answer within {} ms", host,
                std::chrono::duration_cast<std::chrono::milliseconds>(options.resolve_timeout).count());
  }
  // Every way of ending without an address meets here, so the caller sees one error code and the
  // log lines above hold the particular cause.
  if (!address) {
    CatOpenError why{.code = CatOpenError::Code::HostUnresolved, .where = raw_host};
    TAMRIX_ERROR(kTarget, "CAT: {}", why.message());
    co_return Err{std::move(why)};
  }
  co_return *address;
}

}  // namespace

// Blocks for as long as the system's resolver does, so it belongs on the blocking pool. A name
// that has only IPv6 addresses gives an empty list and not an error.
Result<std::vector<std::uint32_t>, ResolveError> system_resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Err{ResolveError::failed(::gai_strerror(rc))};
  std::vector<std::uint32_t> out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;  // IPv6 answers are of no use to the radio
    // Converted to host byte order, the same form that the literal branch of resolve_host builds.
    out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr));
  }
  ::freeaddrinfo(list);
  return out;
}

// Resolves, then connects, with no retry here. The parameters are taken by value so that they last
// across the awaits.
runtime::Task<CatOpenResult> connect_icom_network_radio(runtime::RuntimeHandle rt, IcomLanTarget target,
                                                        IcomNetworkOptions options) {
  auto address = co_await resolve_host(rt, target.host, target.control_port, options);
  if (!address) co_return Err{std::move(address).error()};
  const std::string shown = cat::icom_net::format_ipv4(*address);
  TAMRIX_INFO(kTarget, "CAT: connecting to Icom network radio at {}:{} (user {})", shown, target.control_port,
              cat::icom_net::printable(target.username));
  cat::icom_net::IcomNetConfig config;
  config.user = target.username;
  config.password = target.password;
  config.client = "tamrix";
  config.address = *address;
  config.sample_rate = 48000;
  config.control_port = target.control_port;
  config.transmit_wanted = true;
  auto radio =
      co_await cat::icom_net::IcomNetClient::connect(rt, std::move(config), options.credentials, options.connect);
  if (!radio) {
    // The error names the resolved address and control port, which shows where the attempt really
    // went when the host was a name.
    CatOpenError why{.code = CatOpenError::Code::NetworkConnect,
                     .where = fmt::format("{}:{}", shown, target.control_port),
                     .detail = radio.error().message()};
    TAMRIX_ERROR(kTarget, "CAT: {}", why.message());
    co_return Err{std::move(why)};
  }
  co_return std::shared_ptr<cat::Transceiver>(std::move(radio).value());
}

}  // namespace tamrix::devices
