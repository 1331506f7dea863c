#pragma once
// Connecting a networked Icom transceiver: the control stream's login and stream set-up, then
// the CI-V, audio and control tasks of the session and the stock Icom driver over them.
//
//   IcomNetConfig cfg{.user = "ham", .password = Secret("pw"), .address = ip, .control_port = 50001};
//   auto radio = co_await IcomNetClient::connect(rt, std::move(cfg));   // IcomStock "Icom-net"
//   auto audio = (*radio)->take_network_audio();
//   radio->reset();   // releasing the driver ends the session (token kind 1, disconnect)
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/base/secret.hpp"
#include "tamrix/cat/civ.hpp"
#include "tamrix/cat/error.hpp"
#include "tamrix/cat/icom_audio.hpp"
#include "tamrix/cat/icom_civ_link.hpp"
#include "tamrix/cat/icom_net.hpp"
#include "tamrix/cat/icom_stream.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/stop.hpp"

namespace tamrix::cat {

class IcomStock;

namespace icom_net {

struct IcomNetConfig {
  std::string user;
  Secret password;  // never logged
  std::string client = "tamrix";
  std::uint32_t address = 0;  // IPv4, host byte order
  std::uint32_t sample_rate = 48000;
  std::uint16_t control_port = 50001;
  bool transmit_wanted = true;
};

// Every wait and period of the connect and of the session; tests shorten them.
struct IcomNetConstants {
  runtime::Duration handshake_timeout = std::chrono::seconds(5);
  runtime::Duration login_timeout = std::chrono::seconds(8);
  runtime::Duration status_timeout = std::chrono::seconds(8);
  runtime::Duration renewal = std::chrono::seconds(60);
  runtime::Duration ping = std::chrono::milliseconds(500);
  runtime::Duration idle = std::chrono::milliseconds(100);
  runtime::Duration retransmit = std::chrono::milliseconds(100);
  std::size_t pipe_capacity = 16384;
  IcomStreamConstants stream;
  civ_link::Constants civ;
  audio::Constants audio;
  CivConstants link;
};

// The control stream once handshaken: the session's token and its inner sequence.
class IcomControlStream {
 public:
  using Packet = IcomStream::Packet;

  IcomControlStream(IcomStream stream, std::uint16_t token_request_id, const IcomNetConstants& constants);

  IcomStream& stream() noexcept { return stream_; }
  std::uint32_t token = 0;
  std::uint16_t inner_seq = 48;
  std::uint16_t token_request_id = 0;
  std::string connection_class;
  runtime::StopSource shutdown;

  // The next payload packet, or none once `deadline` has passed; pings, idle packets and
  // retransmission requests go on meanwhile. The radio's disconnect is "radio disconnected".
  runtime::Task<IcomResult<std::optional<Packet>>> next_packet(runtime::Instant deadline);
  // A token packet of `kind`, tracked; the inner sequence moves on when it went out.
  IcomResult<void> send_token(control::RequestKind kind);
  // Token kind 1 and a disconnect; send errors are of no use to anyone here.
  void end_session();

  // The session's control task: token renewal until the shutdown, a refusal or an error; then
  // it raises the shutdown and ends the session with the radio.
  static runtime::Task<void> run(IcomControlStream self);

 private:
  IcomStream stream_;
  IcomNetConstants constants_;
};

struct IcomNetClient {
  // The whole connect. `table` is the protocol's credential table; without one nothing is sent
  // and the connect fails at once. Failures are CatError::Io with the step's error.
  static runtime::Task<CatResult<std::shared_ptr<IcomStock>>> connect(runtime::RuntimeHandle rt, IcomNetConfig config,
                                                                      std::optional<CredentialTable> table,
                                                                      IcomNetConstants constants = {});
  static runtime::Task<CatResult<std::shared_ptr<IcomStock>>> connect(runtime::RuntimeHandle rt,
                                                                      IcomNetConfig config) {
    return connect(std::move(rt), std::move(config), credential_table());
  }
};

// Text from the radio as it may go into a log line: control characters dropped.
std::string printable(std::string_view text);
// Dotted IPv4 of a host-order address.
std::string format_ipv4(std::uint32_t address);

}  // namespace icom_net
}  // namespace tamrix::cat
