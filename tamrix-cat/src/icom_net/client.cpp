#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/icom_net_client.hpp"
#include "tamrix/cat/model_info.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"

namespace tamrix::cat::icom_net {
namespace {

constexpr const char* kControlTarget = "tamrix_cat::icom_net::control_stream";
constexpr const char* kClientTarget = "tamrix_cat::icom_net::client";
constexpr const char* kRadioTarget = "tamrix_cat::radios::icom_net";
constexpr const char* kLabel = "Icom-net";

using Packet = IcomStream::Packet;

// Once the login is out the radio may hold a session for us: a connect that ends early (an
// error, a deadline, the caller dropping it) gives it back, or the next attempt finds the
// radio "in use".
struct SessionEnder {
  IcomControlStream* control = nullptr;
  SessionEnder() = default;
  SessionEnder(const SessionEnder&) = delete;
  SessionEnder& operator=(const SessionEnder&) = delete;
  ~SessionEnder() {
    if (control) control->end_session();
  }
};

// Held by the driver: its release ends the session's three tasks. A keyed radio is unkeyed by the
// CI-V task's close step, or, when that task cannot run within the wait, on its socket directly.
struct SessionGuard {
  static constexpr std::chrono::milliseconds kCloseStepWait{100};
  runtime::StopSource shutdown;
  std::shared_ptr<civ_link::LastResort> last_resort;
  ~SessionGuard() {
    shutdown.request_stop();
    if (last_resort && !last_resort->unkey_if_keyed(kCloseStepWait))
      TAMRIX_ERROR(kRadioTarget, "Icom-net: released while keyed; PTT off could not be sent");
  }
};

struct StatusPorts {
  std::uint16_t civ = 0;
  std::uint16_t audio = 0;
};

// A status reply: the radio's two ports, or why it will not have us.
IcomResult<StatusPorts> read_status(const Packet& p, bool have_radio) {
  if (proto::le32(p, 48) == control::kRefused) return Err{net_error(IcomNetErrc::ConnectionFailure)};
  if (p[64] == 1) return Err{net_error(IcomNetErrc::SessionDropped)};
  if (!have_radio) return Err{net_error(IcomNetErrc::StatusBeforeCapabilities)};
  return StatusPorts{proto::be16(p, 66), proto::be16(p, 70)};
}

void log_in_use(const Packet& p) {
  if (proto::le32(p, 96) == 0) return;
  TAMRIX_WARN(kControlTarget, "Icom-net: radio '{}' is in use by '{}' — connecting anyway",
              printable(proto::read_cstr(p, p.size(), 64, 32)), printable(proto::read_cstr(p, p.size(), 100, 16)));
}

// 9, 10. The session's tasks (the control task owns the session from here on), then the driver
// over the CI-V pipe.
std::shared_ptr<IcomStock> start_session(const runtime::RuntimeHandle& rt, const IcomNetConfig& cfg,
                                         const IcomNetConstants& c, IcomStream civ, IcomStream audio_stream,
                                         IcomControlStream control, const control::IcomRadioInfo& radio) {
  runtime::StopSource shutdown = control.shutdown;
  auto [link_end, stream_end] = runtime::duplex_pipe(c.pipe_capacity);
  auto [net_audio, audio_ends] = make_icom_net_audio();
  // PTT off can still reach the radio when the CI-V task no longer runs.
  auto last_resort = std::make_shared<civ_link::LastResort>();
  rt.spawn(civ_link::run(std::move(civ), std::move(stream_end), shutdown.token(), kLabel, c.civ, last_resort));
  rt.spawn(audio::run(std::move(audio_stream), std::move(audio_ends.rx), std::move(audio_ends.tx), shutdown.token(),
                      cfg.sample_rate, kLabel, c.audio));
  rt.spawn(IcomControlStream::run(std::move(control)));

  TAMRIX_INFO(kRadioTarget, "Icom-net: connected to '{}' at {} (civ 0x{:02x})", printable(radio.name),
              format_ipv4(cfg.address), radio.civ_addr);
  auto link = CivTransport::spawn_on_pipe(rt, std::move(link_end), radio.civ_addr, c.link, last_resort);
  auto stock = IcomStock::create(rt, std::move(link), models::icom_lan, kIcomSmeterCurve, kLabel);
  auto guard = std::make_shared<SessionGuard>();
  guard->shutdown = shutdown;
  guard->last_resort = std::move(last_resort);
  stock->install_network(std::move(net_audio), std::move(guard));
  return stock;
}

runtime::Task<IcomResult<std::shared_ptr<IcomStock>>> connect_steps(runtime::RuntimeHandle rt, IcomNetConfig cfg,
                                                                    CredentialTable table, IcomNetConstants c) {
  // 1. Sockets: the sub-streams' ports go into the stream request.
  auto civ_bound = IcomStream::bind(c.stream);
  if (!civ_bound) co_return Err{civ_bound.error()};
  IcomStream civ = std::move(civ_bound).value();
  auto audio_bound = IcomStream::bind(c.stream);
  if (!audio_bound) co_return Err{audio_bound.error()};
  IcomStream audio_stream = std::move(audio_bound).value();
  auto control_bound = IcomStream::bind(c.stream);
  if (!control_bound) co_return Err{control_bound.error()};
  IcomControlStream control(std::move(control_bound).value(), 0, c);
  if (auto r = control.stream().connect(cfg.address, cfg.control_port); !r) co_return Err{r.error()};

  // 2. Handshake.
  auto hs = co_await control.stream().handshake(c.handshake_timeout);
  if (!hs) co_return Err{hs.error()};
  TAMRIX_INFO(kControlTarget, "Icom-net: control stream ready ({}:{})", format_ipv4(cfg.address), cfg.control_port);

  // 3, 4. Login.
  control.token_request_id = control::new_token_request_id();
  control.inner_seq = 48;
  control.token = 0;
  {
    const auto& st = control.stream().state();
    auto login = control::encode_login(st.local_id(), st.remote_id(), control.inner_seq, control.token_request_id,
                                       cfg.user, cfg.password, cfg.client, table);
    if (auto r = control.stream().send_tracked(std::move(login)); !r) co_return Err{r.error()};
  }
  ++control.inner_seq;
  SessionEnder ender;
  ender.control = &control;

  // 5. The login reply: exactly 96 bytes, answering our request id.
  const runtime::Instant login_until = runtime::Clock::now() + c.login_timeout;
  for (;;) {
    auto got = co_await control.next_packet(login_until);
    if (!got) co_return Err{got.error()};
    if (!*got) co_return Err{net_error(IcomNetErrc::NoLoginResponse)};
    const Packet& p = **got;
    if (p.size() != control::kLoginReplyLen || proto::le16(p, 26) != control.token_request_id) continue;
    const std::uint32_t code = proto::le32(p, 48);
    if (code == control::kRejectedCredentials) co_return Err{net_error(IcomNetErrc::InvalidCredentials)};
    if (code != 0) TAMRIX_WARN(kControlTarget, "Icom-net: login reply carries error code 0x{:08x}; going on", code);
    control.token = proto::le32(p, 28);
    control.connection_class = proto::read_cstr(p, p.size(), 64, 16);
    break;
  }

  // 6. Token kind 2.
  if (auto r = control.send_token(control::RequestKind::AfterLogin); !r) co_return Err{r.error()};
  TAMRIX_INFO(kControlTarget, "Icom-net: authenticated (connection class {})", printable(control.connection_class));

  // 7. Capabilities, the stream request, status.
  std::optional<control::IcomRadioInfo> radio;
  bool requested = false;
  StatusPorts ports;
  const runtime::Instant status_until = runtime::Clock::now() + c.status_timeout;
  for (;;) {
    auto got = co_await control.next_packet(status_until);
    if (!got) co_return Err{got.error()};
    if (!*got) co_return Err{net_error(IcomNetErrc::NoStreamStatus)};
    const Packet& p = **got;
    const std::uint32_t len = proto::le32(p, 0);  // the stream layer has checked it against the size
    if (len == control::kConnInfoLen) {
      log_in_use(p);
      continue;
    }
    if (len == control::kStatusLen) {
      auto status = read_status(p, radio.has_value());
      if (!status) co_return Err{status.error()};
      ports = *status;
      break;
    }
    if (!control::is_capabilities(p)) continue;
    auto radios = control::parse_capabilities(p);
    if (radios.empty()) continue;
    radio = std::move(radios.front());
    if (requested) continue;
    const auto request = control::IcomConnInfoRequest::for_radio(*radio, cfg.user, control.token, control.inner_seq,
                                                                 control.token_request_id, civ.local_port(),
                                                                 audio_stream.local_port(), cfg.transmit_wanted);
    const auto& st = control.stream().state();
    auto packet = control::encode_conninfo(st.local_id(), st.remote_id(), request, table);
    if (auto r = control.stream().send_tracked(std::move(packet)); !r) co_return Err{r.error()};
    ++control.inner_seq;
    requested = true;
    TAMRIX_INFO(kControlTarget, "Icom-net: requesting stream for '{}' (civ addr 0x{:02x}, tx={})",
                printable(radio->name), radio->civ_addr, request.tx_enable != 0);
  }

  // 8. The sub-streams, towards the radio's ports.
  TAMRIX_INFO(kClientTarget, "Icom-net: status OK — CI-V port {}, audio port {}", ports.civ, ports.audio);
  if (auto r = civ.connect(cfg.address, ports.civ); !r) co_return Err{r.error()};
  if (auto r = audio_stream.connect(cfg.address, ports.audio); !r) co_return Err{r.error()};

  ender.control = nullptr;
  co_return start_session(rt, cfg, c, std::move(civ), std::move(audio_stream), std::move(control), *radio);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7F) continue;
    // C1 controls, U+0080 to U+009F, as UTF-8.
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string format_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

runtime::Task<CatResult<std::shared_ptr<IcomStock>>> IcomNetClient::connect(runtime::RuntimeHandle rt,
                                                                            IcomNetConfig config,
                                                                            std::optional<CredentialTable> table,
                                                                            IcomNetConstants constants) {
  // Without the table the login would be garbage to the radio: say so before sending anything.
  if (!table) co_return Err{CatError::io(make_error_code(IcomNetErrc::NoCredentialTable))};
  auto r = co_await connect_steps(std::move(rt), std::move(config), *table, std::move(constants));
  if (!r) co_return Err{CatError::io(r.error().code)};
  co_return std::move(r).value();
}

}  // namespace tamrix::cat::icom_net
