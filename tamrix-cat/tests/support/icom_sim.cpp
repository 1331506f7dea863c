/*
 * Acts as the radio end of a three-socket UDP session, with one thread doing all the receiving,
 * answering and timed sending. Each datagram that survives the loss injection is recorded in
 * seen_, then handle() deals with handshake, retransmission and numbering before passing data on
 * to the control or CI-V handler. Outgoing data goes through send_tracked(), which numbers each
 * packet and keeps a copy for resending. The thread reads options without a lock, so they are to
 * be set before start(). Tests watch progress through accessors that lock m_ and through atomic
 * counters.
 */
#include "icom_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tamrix::cat::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Little-endian: 34 12 reads as 0x1234. A read past the end gives 0 instead of failing, so short
// packets can be probed; the setters below have no such check.
std::uint16_t get16(const SimPacket& p, std::size_t at) {
  return at + 2 <= p.size() ? static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)) : 0;
}
std::uint32_t get32(const SimPacket& p, std::size_t at) {
  if (at + 4 > p.size()) return 0;
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
void set16(SimPacket& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set32(SimPacket& p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// For the fields sent high byte first: the ports in the status packet and the counter and length
// in the audio header.
void set16be(SimPacket& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
// Writes no terminator and relies on header() having zero-filled the packet. Text longer than max
// is cut.
void put_text(SimPacket& p, std::size_t at, const std::string& s, std::size_t max) {
  std::memcpy(p.data() + at, s.data(), std::min(s.size(), max));
}

constexpr std::uint8_t kController = 0xE0;

}  // namespace

// Binding with port 0 lets the system pick free ports, and getsockname() reads them back, so the
// port accessors work before start() is called.
IcomSim::IcomSim(std::array<std::uint8_t, 159> table) : table_(table) {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind the simulator");
    socklen_t n = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &n);
    s.port = ntohs(a.sin_port);
    s.id = 0x70010000u + static_cast<std::uint32_t>(i);
  }
}

// The thread polls these sockets, so it must be joined before they are closed.
IcomSim::~IcomSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (Stream& s : streams_) ::close(s.fd);
}

// Seeded here and not in the constructor, because the test sets options.seed in between.
void IcomSim::start() {
  rng_.seed(options.seed);
  thread_ = std::thread([this] { loop(); });
}

// Each character's code plus its position picks a table entry. Sums from 127 up are folded: 'z'
// (122) at position 10 gives 132, then 132 % 127 + 32 = 37. The largest folded index is 126 + 32 =
// 158, the table's last entry. Unused positions stay 0.
std::array<std::uint8_t, 16> IcomSim::encode_field(const std::string& text) const {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < std::min<std::size_t>(text.size(), 16); ++i) {
    std::size_t k = i + static_cast<std::uint8_t>(text[i]);
    if (k >= 127) k = k % 127 + 32;
    out[i] = table_[k];
  }
  return out;
}

bool IcomSim::lose() {
  if (options.loss <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < options.loss;
}

// len is the size of the whole packet, these 16 bytes included, and the rest is zeroed for the
// caller to fill. The peer id is 0 until handle() has learned it from the client.
SimPacket IcomSim::header(int which, std::uint32_t len, std::uint16_t type, std::uint16_t seq) const {
  SimPacket p(len, 0);
  set32(p, 0, len);
  set16(p, 4, type);
  set16(p, 6, seq);
  set32(p, 8, streams_[which].id);
  set32(p, 12, streams_[which].peer_id);
  return p;
}

void IcomSim::send_raw(int which, SimPacket p, bool spared) {
  Stream& s = streams_[which];
  if (!s.have_peer) return;
  if (!spared && lose()) {
    ++dropped_;
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = s.peer_ip;
  to.sin_port = htons(s.peer_port);
  ::sendto(s.fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Overwrites the sequence number given to header(), which is why callers pass 0. The copy is
// stored before the loss is drawn, so a packet dropped on its way out can still be asked for. At
// most 1000 copies are kept.
void IcomSim::send_tracked(int which, SimPacket p, bool spared) {
  Stream& s = streams_[which];
  set16(p, 6, s.next_seq);
  s.sent[s.next_seq] = p;
  if (s.sent.size() > 1000) s.sent.erase(s.sent.begin());
  ++s.next_seq;
  send_raw(which, std::move(p), spared);
}

// Finds gaps in the client's numbering. With last_rx 5, an arriving 8 marks 6 and 7 as missing;
// when 6 turns up later it counts as a filled gap. The difference is taken modulo 65536, so 1
// after 65535 is a step of 2, while 7 after 8 gives 65535 and is ignored as old.
void IcomSim::track_rx(Stream& s, std::uint16_t seq) {
  if (s.missing.erase(seq)) {
    ++filled_gaps_;
    return;
  }
  const auto d = static_cast<std::uint16_t>(seq - s.last_rx);
  if (d == 0 || d > 1000) return;  // a repeat or an old one
  for (auto n = static_cast<std::uint16_t>(s.last_rx + 1); n != seq; ++n) s.missing.emplace(n, 0);
  s.last_rx = seq;
}

void IcomSim::loop() {
  auto next_tick = Clock::now();
  std::uint8_t buf[4096];
  // The 5 ms poll timeout bounds how long an idle loop takes to notice stop_, the idle tick or a
  // due audio packet.
  while (!stop_) {
    pollfd fds[3];
    for (int i = 0; i < 3; ++i) fds[i] = {streams_[i].fd, POLLIN, 0};
    ::poll(fds, 3, 5);
    for (int i = 0; i < 3; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got = ::recvfrom(streams_[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got <= 0) continue;
      Stream& s = streams_[i];
      // The stream's peer is fixed by its first datagram, even if the loss injection then drops
      // that datagram. Later ones do not change it.
      if (!s.have_peer) {
        s.have_peer = true;
        s.peer_ip = from.sin_addr.s_addr;
        s.peer_port = ntohs(from.sin_port);
        std::lock_guard lock(m_);
        seen_.client_port[i] = s.peer_port;
      }
      // Drawn before recording, so seen_ holds only what got through.
      if (lose()) {
        ++dropped_;
        continue;
      }
      SimPacket p(buf, buf + got);
      {
        std::lock_guard lock(m_);
        (i == 0 ? seen_.control : i == 1 ? seen_.civ : seen_.audio).push_back(p);
      }
      cv_.notify_all();
      if (!options.silent) handle(i, std::move(p));
    }
    const auto now = Clock::now();
    // A silent radio still receives and records, but sends nothing.
    if (options.silent) continue;
    if (now >= next_tick) {
      next_tick = now + std::chrono::milliseconds(100);
      for (int i = 0; i < 3; ++i) {
        Stream& s = streams_[i];
        if (!s.running) continue;
        send_tracked(i, header(i, 16, 0, 0));  // idle: lets the client see a gap in ours
        for (auto it = s.missing.begin(); it != s.missing.end();) {
          // A missing number is requested on 20 ticks, about two seconds at 100 ms each, and given
          // up on the next.
          if (++it->second > 20) {
            it = s.missing.erase(it);
            continue;
          }
          send_raw(i, header(i, 16, 1, it->first));
          ++it;
        }
      }
    }
    if (streams_[2].running && now >= next_audio_) {
      // Four 16-bit samples, 8 bytes after a 24-byte header. audio_seq_ counts audio packets only,
      // apart from the stream's sequence number, which idle packets also use up.
      next_audio_ = now + options.audio_every;
      SimPacket a = header(2, 24 + 8, 0, 0);
      a[16] = 0x97;
      a[17] = 0x81;
      set16be(a, 18, audio_seq_++);
      set16be(a, 22, 8);
      const std::int16_t samples[4] = {16384, -16384, 8192, 0};
      for (int k = 0; k < 4; ++k) set16(a, 24 + 2 * k, static_cast<std::uint16_t>(samples[k]));
      send_tracked(2, std::move(a));
    }
  }
}

void IcomSim::handle(int which, SimPacket p) {
  // The declared length must equal the datagram's size; this also makes the fixed header offsets
  // below valid.
  if (p.size() < 16 || get32(p, 0) != p.size()) return;
  Stream& s = streams_[which];
  const std::uint16_t type = get16(p, 4);
  const std::uint16_t seq = get16(p, 6);
  // Must precede the switch, as the first answer already carries this id.
  if (s.peer_id == 0) s.peer_id = get32(p, 8);
  switch (type) {
    case 3:
      send_raw(which, header(which, 16, options.handshake_disconnect ? 5 : 4, 0));
      return;
    case 6:
      // A repeated type 6 is answered again, in case the first answer was lost, but only starts
      // the stream if it is not yet running.
      send_raw(which, header(which, 16, 6, 1));
      if (!s.running) {
        // The client learns where our numbering stands from the first packet it gets; one
        // at once means a lost answer right after the handshake is a gap it can ask for. It
        // is spared the loss: losing it, and an answer sent before the next one got through,
        // is a gap the client cannot see, which no retransmission repairs.
        s.running = true;
        send_tracked(which, header(which, 16, 0, 0), true);
      }
      return;
    // Ends the idle and audio packets for this stream; its numbering and stored copies are kept.
    case 5: s.running = false; return;
    case 7: return;
    case 1: {
      ++client_requests_;
      std::vector<std::uint16_t> asked;
      // A 16-byte request names one number in its header. A longer one lists them in 4-byte
      // entries from offset 16, of which the first two bytes are read: 24 bytes ask for two.
      if (p.size() == 16) {
        asked.push_back(seq);
      } else {
        for (std::size_t at = 16; at + 4 <= p.size(); at += 4) asked.push_back(get16(p, at));
      }
      for (std::uint16_t n : asked) {
        auto it = s.sent.find(n);
        // Resends keep their original number and can be lost again. A number no longer stored is
        // answered with an empty packet bearing it, so the client can still close its gap.
        send_raw(which, it != s.sent.end() ? it->second : header(which, 16, 0, n));
      }
      return;
    }
    case 0: break;
    default: return;
  }
  // Only type 0 gets here. Bare 16-byte packets count in the numbering but carry nothing to
  // handle, and audio is recorded without an answer.
  track_rx(s, seq);
  if (p.size() == 16) return;
  if (which == 0) handle_control(p);
  if (which == 1) handle_civ(p);
}

void IcomSim::handle_control(const SimPacket& p) {
  if (p.size() < 32 || p[20] != 1) return;
  const std::uint8_t kind = p[21];
  if (p.size() == 128 && kind == 0) {
    request_id_ = get16(p, 26);
    const auto user = encode_field(options.user);
    const auto pass = encode_field(options.password);
    const bool good = std::equal(user.begin(), user.end(), p.begin() + 64) &&
                      std::equal(pass.begin(), pass.end(), p.begin() + 80);
    // The id differs in one bit, 0x0012 becoming 0x0112, so a client that matches replies by
    // request id has to skip this one.
    if (options.stray_login_reply) {
      SimPacket stray = header(0, 96, 0, 0);
      set16(stray, 26, static_cast<std::uint16_t>(request_id_ ^ 0x0100));
      set32(stray, 48, 0xFEFFFFFF);  // would fail the connect if it were taken
      send_tracked(0, std::move(stray));
    }
    if (!options.login_reply) return;
    SimPacket reply = header(0, 96, 0, 0);
    reply[20] = 1;
    set16(reply, 26, request_id_);
    set32(reply, 28, token_);
    set32(reply, 48, good ? options.login_code : 0xFEFFFFFF);
    put_text(reply, 64, "FTTH\x01", 16);
    send_tracked(0, std::move(reply));
    return;
  }
  if (p.size() == 64 && kind == 2) {
    if (options.in_use) {
      SimPacket busy = header(0, 144, 0, 0);
      put_text(busy, 64, options.radio_name, 32);
      set32(busy, 96, 1);
      put_text(busy, 100, "other\x07op", 16);
      send_tracked(0, std::move(busy));
    }
    // This request is then answered with the status alone; no capabilities follow.
    if (options.status_before_capabilities) {
      send_status();
      return;
    }
    // A 66-byte head, holding the record count at 64, and one 102-byte radio record.
    SimPacket caps = header(0, 66 + 102, 0, 0);
    set16(caps, 64, 1);
    const std::size_t r = 66;
    for (int k = 0; k < 16; ++k) caps[r + k] = static_cast<std::uint8_t>(0xA0 + k);
    // Has to follow the fill loop, since it replaces two of the bytes A0 to AF written there.
    set16(caps, r + 7, options.id_form);
    put_text(caps, r + 16, options.radio_name, 32);
    caps[r + 82] = options.civ_addr;
    set16(caps, r + 85, options.tx_word);
    send_tracked(0, std::move(caps));
    caps_sent_ = true;
    return;
  }
  if (p.size() == 144 && kind == 3) {
    send_status();
    return;
  }
  // Other token requests get no answer, but they stay in seen_ for count_token_kind().
  if (p.size() == 64 && kind == 5 && options.refuse_renewal) {
    SimPacket no = header(0, 64, 0, 0);
    set32(no, 48, 0xFFFFFFFF);
    send_tracked(0, std::move(no));
  }
}

// Tells the client where the CI-V and audio sockets are. The ports are filled in for the refused
// and dropped variants too, so only the marker at 48 or 64 sets those apart.
void IcomSim::send_status() {
  if (options.status == Options::Status::None) return;
  SimPacket status = header(0, 80, 0, 0);
  if (options.status == Options::Status::Refused) set32(status, 48, 0xFFFFFFFF);
  if (options.status == Options::Status::Dropped) status[64] = 1;
  set16be(status, 66, civ_port());
  set16be(status, 70, audio_port());
  send_tracked(0, std::move(status));
}

void IcomSim::handle_civ(const SimPacket& p) {
  if (p.size() < 22 || p[16] != 0xC1) return;
  const std::size_t n = get16(p, 17);
  // 21 bytes of header plus the CI-V frame must fill the packet exactly: a 6-byte frame needs 27
  // bytes.
  if (21 + n != p.size()) return;
  const SimPacket frame(p.begin() + 21, p.end());
  // FE FE to from cmd ... FD, to us
  if (frame.size() < 6 || frame[2] != options.civ_addr) return;
  if (frame.size() == 8 && frame[4] == 0x1C && frame[5] == 0x00) {
    const Stream& s = streams_[1];
    // A PTT frame with the wrong session ids gets no answer and leaves ptt_ alone.
    if (get32(p, 8) != s.peer_id || get32(p, 12) != s.id) return;
    {
      std::lock_guard lock(m_);
      ptt_ = frame[6] != 0;
    }
    cv_.notify_all();
    const SimPacket ok = {0xFE, 0xFE, kController, options.civ_addr, 0xFB, 0xFD};
    SimPacket d = header(1, static_cast<std::uint32_t>(21 + ok.size()), 0, 0);
    d[16] = 0xC1;
    set16(d, 17, static_cast<std::uint16_t>(ok.size()));
    std::copy(ok.begin(), ok.end(), d.begin() + 21);
    send_tracked(1, std::move(d));
    return;
  }
  if (frame[4] != 0x03) return;
  std::uint8_t bcd[5];
  std::uint64_t f = options.frequency;
  // Two digits per pass, lowest first: 14074000 yields 00 40 07 14 00.
  for (auto& b : bcd) {
    b = static_cast<std::uint8_t>((f % 10) | (((f / 10) % 10) << 4));
    f /= 100;
  }
  const SimPacket reply = {0xFE, 0xFE, kController, options.civ_addr, 0x03, bcd[0], bcd[1], bcd[2], bcd[3], bcd[4], 0xFD};
  // The reply cut in two, as the radio may send it.
  const std::size_t cut = options.split_replies ? 7 : reply.size();
  // Split, the first packet ends after two frequency bytes and the second brings the other three
  // and the FD, so the client has to join them. Unsplit, the second range is empty and skipped.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, reply.size()}}) {
    if (from == to) continue;
    SimPacket d = header(1, static_cast<std::uint32_t>(21 + (to - from)), 0, 0);
    d[16] = 0xC1;
    set16(d, 17, static_cast<std::uint16_t>(to - from));
    std::copy(reply.begin() + static_cast<std::ptrdiff_t>(from), reply.begin() + static_cast<std::ptrdiff_t>(to),
              d.begin() + 21);
    send_tracked(1, std::move(d));
  }
}

IcomSim::Seen IcomSim::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

std::size_t IcomSim::count_token_kind(std::uint8_t kind) const {
  std::lock_guard lock(m_);
  std::set<std::uint16_t> seqs;  // resent copies count once
  for (const SimPacket& p : seen_.control) {
    if (p.size() == 64 && get16(p, 4) == 0 && p[20] == 1 && p[21] == kind) seqs.insert(get16(p, 6));
  }
  return seqs.size();
}

std::size_t IcomSim::count_disconnects(int which) const {
  std::lock_guard lock(m_);
  const auto& v = which == 0 ? seen_.control : which == 1 ? seen_.civ : seen_.audio;
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [](const SimPacket& p) { return p.size() == 16 && get16(p, 4) == 5; }));
}

std::optional<bool> IcomSim::ptt() const {
  std::lock_guard lock(m_);
  return ptt_;
}

std::optional<SimPacket> IcomSim::stream_request() const {
  std::lock_guard lock(m_);
  for (auto it = seen_.control.rbegin(); it != seen_.control.rend(); ++it) {
    if (it->size() == 144 && (*it)[21] == 3) return *it;
  }
  return std::nullopt;
}

std::vector<SimPacket> IcomSim::tx_audio() const {
  std::lock_guard lock(m_);
  std::vector<SimPacket> out;
  std::set<std::uint16_t> seqs;
  for (const SimPacket& p : seen_.audio) {
    // The insert comes last so that only packets passing the other tests claim a number; a resent
    // copy fails it and is left out.
    if (p.size() > 24 && get16(p, 4) == 0 && (p[16] == 0x80 || p[16] == 0x81) && seqs.insert(get16(p, 6)).second) {
      out.push_back(p);
    }
  }
  return out;
}

// Runs done() without holding m_, so the condition may call the locking accessors. It is checked
// at least once, even with a limit of zero.
bool IcomSim::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tamrix::cat::testing
