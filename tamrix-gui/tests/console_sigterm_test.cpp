// SIGTERM to a console process while it transmits on its built-in emulator: what reaches the
// radio is recorded from outside the process, stamped by the kernel, on the loopback interface.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include "app_support.hpp"
#include "e2e/x_pointer.hpp"
#include "gl_host.hpp"
#include "support/console_process.hpp"
#include "tamrix/protocol/frame.hpp"
#include "tamrix/ui/spectrum/gl_renderer.hpp"
#include "tamrix/ui/widgets.hpp"
#include "x11_peer.hpp"

namespace tamrix::gui {
namespace {

using namespace std::chrono_literals;
using testing::read_text_file;

// The UDP datagrams that arrive at one loopback port, as the kernel saw them. The console's
// emulator runs inside the console process, so this is the only outside view of its wire.
class LoopbackRecorder {
 public:
  enum class Kind { Ep2, Stop, Other };
  struct Datagram {
    Kind kind;
    bool mox;
    timespec at;
  };

  LoopbackRecorder() {
    // Protocol 0 takes nothing until bound: the filter is in place before the first packet.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    const int on = 1, size = 8 << 20;
    if (!filter_port(0) || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Room for bursts while this thread is not scheduled.
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void watch_port(std::uint16_t port) {
    port_ = port;
    (void)filter_port(port);
    (void)dropped();  // the count starts here
  }
  // Datagrams the kernel had to drop since the last call: the record has gaps.
  unsigned dropped() {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
    return stats.tp_drops;
  }
  std::vector<Datagram> received() {
    std::lock_guard l(m_);
    return got_;
  }
  // Command frames with MOX on, and whether the latest command frame has it.
  std::pair<std::size_t, bool> keyed() {
    std::lock_guard l(m_);
    return {keyed_frames_, last_mox_};
  }
  std::size_t frames() {
    std::lock_guard l(m_);
    return got_.size();
  }
  // The process may be gone before this thread has read its last datagrams.
  bool wait_for_stop(std::chrono::steady_clock::duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard l(m_);
        if (std::any_of(got_.begin(), got_.end(), [](const Datagram& d) { return d.kind == Kind::Stop; })) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // Only arriving IPv4 UDP datagrams to `port` (none for 0) reach the socket: other tests' traffic
  // on the interface never fills its buffer.
  bool filter_port(std::uint16_t port) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 8, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 4, 0),  // a later fragment has no UDP header
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port == 0 ? 0x10000u : port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }

  static Datagram classify(const std::uint8_t* p, std::size_t n, timespec at) {
    static const auto stop = protocol::build_stop_datagram();
    if (n == protocol::kFrameSize && p[0] == 0xEF && p[1] == 0xFE && p[2] == 0x01 && p[3] == 0x02)
      return {Kind::Ep2, (p[8 + 3] & 1) != 0 || (p[520 + 3] & 1) != 0, at};
    if (n == stop.size() && std::equal(stop.begin(), stop.end(), p)) return {Kind::Stop, false, at};
    return {Kind::Other, false, at};
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &m, 0);
      // Loopback shows each packet twice, leaving and arriving: keep the arrival.
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const std::uint8_t* ip = buf.data();
      const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
      if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < header + 8) continue;
      const std::uint16_t to = static_cast<std::uint16_t>(ip[header + 2] << 8 | ip[header + 3]);
      if (to == 0 || to != port_.load()) continue;
      timespec at{};
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) std::memcpy(&at, CMSG_DATA(c), sizeof at);
      const Datagram d = classify(ip + header + 8, static_cast<std::size_t>(n) - header - 8, at);
      std::lock_guard l(m_);
      got_.push_back(d);
      if (d.kind == Kind::Ep2) {
        keyed_frames_ += d.mox;
        last_mox_ = d.mox;
      }
    }
  }

  int fd_ = -1;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Datagram> got_;
  std::size_t keyed_frames_ = 0;
  bool last_mox_ = false;
  std::thread thread_;
};

// One thread of a child held still by ptrace while the others run on, until released.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) : tid_(tid) {
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return;
    int st = 0;
    held_ = ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && ::waitpid(tid, &st, __WALL) == tid &&
            WIFSTOPPED(st);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  ~HeldThread() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    held_ = false;
  }

 private:
  pid_t tid_;
  bool held_ = false;
};

std::chrono::nanoseconds since(const timespec& from, const timespec& to) {
  return std::chrono::seconds(to.tv_sec - from.tv_sec) + std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

// Where a console of 1200 x 800 on these settings draws the widget with this label: the same
// record drawn in this process on a window of that size.
std::optional<ImVec2> console_widget_centre(const PersistedRoot& settings, std::string_view label) {
  struct Find final : ui::ItemObserver {
    std::string_view label;
    std::optional<ImVec2> centre;
    void on_item(const ui::DrawnItem& item) override {
      if (item.label == label) centre = ImVec2{(item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2};
    }
  } find;
  find.label = label;
  testing::AppHarness h;
  h.write_settings(settings);
  auto window = ui::testing::open_test_window(1200, 800);
  auto gpu = ui::spectrum::GlSpectrumGpu::create();
  if (window && gpu) {
    ui::set_item_observer(window->imgui_context(), &find);
    AppCreation creation{window->imgui_context(), window->repaint_handle(), std::move(gpu).value(), window->gl_renderer()};
    auto app = create_app(std::move(creation), h.services());
    for (int i = 0; i < 3; ++i) ui::testing::draw_and_read(*window, [&](ui::FrameContext& f) { app->update(f); });
  }
  return find.centre;
}

// How the operator keys the radio: PTT from Hamlib's rigctl through the console's rigctld,
// TUNE from a key bound to it, and the dit paddle held down on the keyboard (the mode is CW).
enum class Keying { Ptt, Tune, CwKey };

const char* name_of(Keying k) {
  switch (k) {
    case Keying::Ptt: return "Ptt";
    case Keying::Tune: return "Tune";
    case Keying::CwKey: return "CwKeyDown";
  }
  return "?";
}
void PrintTo(Keying k, std::ostream* os) { *os << name_of(k); }
std::string keying_name(const ::testing::TestParamInfo<Keying>& info) { return name_of(info.param); }

class SigtermWhileKeyed : public ::testing::TestWithParam<Keying> {};

// The radio hears MOX off and then the stop datagram within 100 ms of the signal, and the
// console ends as its close button ends it. The window's thread is held still for 300 ms as the
// signal comes, as a long frame holds it (a software rasteriser under load takes tens of
// milliseconds to present one): the transmitter must not wait for it.
TEST_P(SigtermWhileKeyed, UnkeysTheRadioBeforeItStops) {
  const Keying keying = GetParam();
  if (keying == Keying::Ptt && !std::filesystem::exists("/usr/bin/rigctl"))
    GTEST_SKIP() << "Hamlib's rigctl is not installed (libhamlib-utils)";
  LoopbackRecorder wire;
  if (!wire.ok()) GTEST_SKIP() << "no packet socket on the loopback interface (needs CAP_NET_RAW)";

  // The record of the built-in emulator's radio: connecting to it keeps rigctld on.
  const std::uint16_t rigctld_port = testing::free_loopback_port();
  ProfileSettings record;
  record.inner.mode = types::Mode::CWU;
  record.keymap.assign(types::Action::of(types::ActionKind::TuneToggle), types::TriggerSlot::Primary,
                       types::Trigger::key(types::KeyCode::T));
  PersistedRoot settings = testing::rigctld_on_radio("02:AA:BB:CC:DD:EE", rigctld_port, record);
  settings.global.keymap = record.keymap;

  const std::optional<ImVec2> button = console_widget_centre(settings, "Emulator (Off)");
  ASSERT_TRUE(button) << "the console draws no \"Emulator (Off)\" switch";

  testing::AppHarness h;  // for its temporary folder: the console's configuration folder
  h.write_settings(settings);
  const std::string log_path = (h.dir / "stderr.txt").string();
  testing::X11Peer x;
  testing::XPointer input;
  ASSERT_TRUE(x.connected() && input.usable()) << "no display with XTest";
  const pid_t pid = testing::spawn_console(h.dir.string(), log_path);
  ASSERT_NE(pid, 0);
  int status = 0;
  bool ended = false;
  struct Reaper {
    pid_t pid;
    bool& ended;
    ~Reaper() {
      if (ended) return;
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  } reaper{pid, ended};
  auto log = [&] { return read_text_file(log_path); };

  // Start-up under a loaded software rasteriser can take long: generous deadlines until keyed.
  const auto until = std::chrono::steady_clock::now() + 200s;
  const std::string listening = "rigctld server listening on 127.0.0.1:" + std::to_string(rigctld_port);
  std::optional<unsigned long> win;
  while (!(win && x.viewable(*win) && log().find(listening) != std::string::npos) &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << "the console ended early\n" << log();
    win = x.find_window("Tamrix SDR Radio");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(win && x.viewable(*win)) << "no window titled \"Tamrix SDR Radio\"\n" << log();
  ASSERT_NE(log().find(listening), std::string::npos) << log();

  // The switch, clicked as a user does; each step given time to reach a frame of its own.
  const std::string connecting = "Connecting to local emulator at 127.0.0.1:";
  const auto [wx, wy] = x.origin(*win);
  for (int attempt = 0; attempt < 5 && log().find(connecting) == std::string::npos; ++attempt) {
    input.move_to(wx + static_cast<int>(button->x), wy + static_cast<int>(button->y));
    std::this_thread::sleep_for(500ms);
    input.button(1, true);
    std::this_thread::sleep_for(500ms);
    input.button(1, false);
    for (int i = 0; i < 100 && log().find(connecting) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  }
  const std::string text = log();
  const auto at = text.find(connecting);
  ASSERT_NE(at, std::string::npos) << "the emulator switch was not clicked\n" << text;
  wire.watch_port(static_cast<std::uint16_t>(std::stoi(text.substr(at + connecting.size()))));

  // The radio is open once command frames flow; until then keying is dropped.
  while (wire.frames() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_GE(wire.frames(), 200u) << "no command frames reach the emulator\n" << log();

  // Keyed on the wire for a while (not merely asked to be), and still keyed.
  auto keyed = [&] {
    const auto [frames, last] = wire.keyed();
    return frames >= 50 && last;
  };
  auto wait_keyed = [&](std::chrono::steady_clock::duration d) {
    const auto end = std::min(until, std::chrono::steady_clock::now() + d);
    while (!keyed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return keyed();
  };
  std::string asked;
  const char* held = nullptr;
  for (int attempt = 0; attempt < 5 && !wait_keyed(attempt == 0 ? 0s : 20s); ++attempt) {
    // Only a radio never keyed is asked again: a second TUNE press would toggle it off.
    if (attempt > 0 && wire.keyed().first > 0) continue;
    switch (keying) {
      case Keying::Ptt: {
        int rc = -1;
        asked = testing::run_rigctl(rigctld_port, {"T", "1"}, &rc) + " (rigctl status " + std::to_string(rc) + ")";
        break;
      }
      case Keying::Tune:
        input.key("t", true);
        std::this_thread::sleep_for(100ms);
        input.key("t", false);
        break;
      case Keying::CwKey:
        if (held) input.key(held, false);
        held = "z";
        input.key(held, true);
        break;
    }
  }
  ASSERT_TRUE(keyed()) << "never keyed on the wire " << asked << "; keyed frames " << wire.keyed().first << "\n"
                       << log();

  // The console's main thread is its window's thread.
  HeldThread window_thread(pid);
  if (!window_thread.held()) std::cerr << "cannot hold the window's thread (no ptrace here): signalled while it runs\n";
  timespec signalled{};
  clock_gettime(CLOCK_REALTIME, &signalled);
  kill(pid, SIGTERM);
  if (window_thread.held()) {
    std::this_thread::sleep_for(300ms);
    window_thread.release();
  }
  ended = testing::exited(pid, &status, 60s);
  if (held) input.key(held, false);
  ASSERT_TRUE(ended) << "the console did not end after SIGTERM\n" << log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  (void)wire.wait_for_stop(10s);
  ASSERT_EQ(wire.dropped(), 0u) << "the recorder lost datagrams: its record of the wire has gaps";
  const auto got = wire.received();
  const auto after = std::find_if(got.begin(), got.end(), [&](const auto& d) { return since(signalled, d.at) >= 0ns; });
  const auto last_before = std::find_if(std::make_reverse_iterator(after), got.rend(),
                                        [](const auto& d) { return d.kind == LoopbackRecorder::Kind::Ep2; });
  ASSERT_NE(last_before, got.rend());
  EXPECT_TRUE(last_before->mox) << "not keyed when the signal came";
  const auto stop = std::find_if(after, got.end(), [](const auto& d) { return d.kind == LoopbackRecorder::Kind::Stop; });
  ASSERT_NE(stop, got.end()) << "no stop datagram after the signal\n" << log();
  const auto unkeyed =
      std::find_if(after, stop, [](const auto& d) { return d.kind == LoopbackRecorder::Kind::Ep2 && !d.mox; });
  ASSERT_NE(unkeyed, stop) << "no command frame with MOX off before the stop datagram\n" << log();
  EXPECT_TRUE(std::none_of(unkeyed, stop, [](const auto& d) { return d.kind == LoopbackRecorder::Kind::Ep2 && d.mox; }))
      << "keyed again before the stop datagram";
  RecordProperty("mox_off_after_signal_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(since(signalled, unkeyed->at)).count()));
  EXPECT_LE(since(signalled, unkeyed->at), 100ms)
      << "MOX off " << std::chrono::duration_cast<std::chrono::milliseconds>(since(signalled, unkeyed->at)).count()
      << " ms after the signal";
  EXPECT_NE(log().find("SIGTERM received: closing the window"), std::string::npos) << log();
}

// The terminal the console was started from is closed: the hang-up closes it as the window's
// close button does, so its settings are saved (here the first settings file is written) and it
// ends with status 0, rather than dying with everything since the last background save.
TEST(ConsoleHangup, ClosesTheWindowAndSavesTheSettings) {
  testing::AppHarness h;
  const std::string log_path = (h.dir / "stderr.txt").string();
  const pid_t pid = testing::spawn_console(h.dir.string(), log_path);
  ASSERT_NE(pid, 0);
  const auto log = [&] { return read_text_file(log_path); };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (log().find("window renders on") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(log().find("window renders on"), std::string::npos) << log();
  ASSERT_FALSE(std::filesystem::exists(h.settings_file()));
  kill(pid, SIGHUP);
  int status = 0;
  if (!testing::exited(pid, &status, 60s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the console did not end after SIGHUP\n" << log();
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(log().find("SIGHUP received: closing the window"), std::string::npos) << log();
  EXPECT_TRUE(std::filesystem::exists(h.settings_file()));
}

INSTANTIATE_TEST_SUITE_P(ConsoleStart, SigtermWhileKeyed, ::testing::Values(Keying::Ptt, Keying::Tune, Keying::CwKey),
                         keying_name);

}  // namespace
}  // namespace tamrix::gui
