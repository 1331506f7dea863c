#pragma once
// A networked Icom radio on loopback for tests: control, CI-V and audio streams on three UDP
// sockets of 127.0.0.1, served by one thread. Written from the protocol's byte offsets only;
// it shares no code with the client it talks to.
//
//   IcomSim sim(table);                  // the test's own credential table
//   sim.options.password = "secret";     // a login with another password is refused
//   sim.start();
//   ... connect to 127.0.0.1:sim.control_port() ...
//   sim.wait_for([&] { return sim.count_token_kind(1) > 0; });
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamrix::cat::testing {

using SimPacket = std::vector<std::uint8_t>;

class IcomSim {
 public:
  struct Options {
    std::string user = "ham";
    std::string password = "secret";
    enum class Status : std::uint8_t { Ok, Refused, Dropped, None };
    bool silent = false;                   // answers nothing at all
    bool handshake_disconnect = false;     // answers the first probe with a disconnect
    bool login_reply = true;
    std::uint32_t login_code = 0;          // the reply's code when the credentials are right
    Status status = Status::Ok;
    bool status_before_capabilities = false;
    bool in_use = false;                   // an in-use report before the capabilities
    bool stray_login_reply = true;         // a 96-byte reply with another request id first
    bool refuse_renewal = false;
    std::uint16_t id_form = 0;             // 0x8010: the radio wants to be named by its MAC
    std::uint16_t tx_word = 2;
    std::uint8_t civ_addr = 0x94;
    std::string radio_name = "IC-705";
    double loss = 0.0;                     // share of datagrams dropped, both ways
    std::uint32_t seed = 7;
    std::uint64_t frequency = 14074000;    // answered to CI-V cmd 0x03
    bool split_replies = true;             // each reply cut across two packets
    std::chrono::milliseconds audio_every{20};  // a receive audio packet this often, once running
  };

  // What arrived, per stream: 0 control, 1 CI-V, 2 audio; client datagrams in order (after the
  // loss injection: what the radio really received).
  struct Seen {
    std::vector<SimPacket> control, civ, audio;
    std::array<std::uint16_t, 3> client_port{};  // where each stream's first datagram came from
  };

  explicit IcomSim(std::array<std::uint8_t, 159> table);
  ~IcomSim();
  IcomSim(const IcomSim&) = delete;
  IcomSim& operator=(const IcomSim&) = delete;

  Options options;
  void start();

  std::uint16_t control_port() const { return streams_[0].port; }
  std::uint16_t civ_port() const { return streams_[1].port; }
  std::uint16_t audio_port() const { return streams_[2].port; }

  Seen seen() const;
  // Control requests of a kind (offset 21) among 64-byte token packets.
  std::size_t count_token_kind(std::uint8_t kind) const;
  std::size_t count_disconnects(int stream) const;
  // Tracked packets the client sent again because the radio asked.
  std::size_t retransmits_served_by_client() const { return filled_gaps_.load(); }
  std::size_t retransmit_requests_from_client() const { return client_requests_.load(); }
  std::size_t dropped() const { return dropped_.load(); }
  // The last 144-byte stream request, if any.
  std::optional<SimPacket> stream_request() const;
  // The PTT state last set by CI-V 1C 00 in a data packet that carried the session's ids; none
  // before the first.
  std::optional<bool> ptt() const;
  // Transmit audio payloads (bytes 24 on) in arrival order, and their headers' 16..23.
  std::vector<SimPacket> tx_audio() const;
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;

  // The substitution of a credential field, from the table.
  std::array<std::uint8_t, 16> encode_field(const std::string& text) const;

 private:
  struct Stream {
    int fd = -1;
    std::uint16_t port = 0;
    std::uint32_t id = 0;
    bool have_peer = false;
    std::uint32_t peer_ip = 0;  // network order
    std::uint16_t peer_port = 0;
    std::uint32_t peer_id = 0;
    bool running = false;       // handshake done
    std::uint16_t next_seq = 1;
    std::map<std::uint16_t, SimPacket> sent;
    std::uint16_t last_rx = 0;  // the client's tracked packets start at 1
    std::map<std::uint16_t, int> missing;  // seq -> requests sent
  };

  void loop();
  void handle(int which, SimPacket p);
  void handle_control(const SimPacket& p);
  void handle_civ(const SimPacket& p);
  void send_status();
  void track_rx(Stream& s, std::uint16_t seq);
  // spared: never dropped by the loss injection
  void send_raw(int which, SimPacket p, bool spared = false);
  void send_tracked(int which, SimPacket p, bool spared = false);
  SimPacket header(int which, std::uint32_t len, std::uint16_t type, std::uint16_t seq) const;
  bool lose();

  std::array<std::uint8_t, 159> table_;
  std::array<Stream, 3> streams_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Seen seen_;
  std::mt19937 rng_;
  std::atomic<std::size_t> filled_gaps_{0};
  std::atomic<std::size_t> client_requests_{0};
  std::atomic<std::size_t> dropped_{0};
  std::uint32_t token_ = 0xABCD1234;
  std::uint16_t request_id_ = 0;
  bool caps_sent_ = false;
  std::uint16_t audio_seq_ = 0;
  std::optional<bool> ptt_;  // guarded by m_
  std::chrono::steady_clock::time_point next_audio_{};
};

}  // namespace tamrix::cat::testing
