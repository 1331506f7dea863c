// The built-in emulator switch: the emulator on a free loopback port, and at once a connection
// to it as to any radio found by discovery.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <imgui.h>
#include <system_error>

#include "tamrix/base/log.hpp"
#include "tamrix/emu/echo.hpp"
#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/connection_panel.hpp"
#include "tamrix/gui/log_target.hpp"
#include "tamrix/gui/session_record.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/ui/widgets.hpp"

namespace tamrix::gui {

namespace {

const ImVec4 kRunningGreen{0.0f, 200 / 255.0f, 0.0f, 1.0f};
// Loopback only: the emulator is for this computer.
constexpr protocol::SocketAddr kEmulatorBind = protocol::SocketAddr::v4(127, 0, 0, 1, 0);

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// On success the caller owns the descriptor and must close it or pass it on. SOCK_CLOEXEC keeps it
// from programs this process may start.
Result<int, std::string> bind_udp(const protocol::SocketAddr& address) {
  if (!address.is_v4()) return Err(std::string("not an IPv4 address"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(errno_text(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port and address go into the structure in network byte order; socket_address turns them back.
  sa.sin_port = htons(address.port);
  sa.sin_addr.s_addr = htonl(address.bits_v4());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, as close may overwrite errno and the message would then describe the wrong
    // failure.
    const int e = errno;
    ::close(fd);
    return Err(errno_text(e));
  }
  return fd;
}

// Asks the system which address the socket got. Binding to port 0 lets the system pick a free
// port, and this is how that port becomes known.
Result<protocol::SocketAddr, std::string> socket_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Err(errno_text(errno));
  if (sa.sin_family != AF_INET) return Err(std::string("not an IPv4 socket"));
  return protocol::SocketAddr::v4_bits(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

Result<void, std::string> make_non_blocking(int fd) {
  // F_SETFL replaces the whole set of flags, so the current ones are read first and O_NONBLOCK is
  // added to them.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Err(errno_text(errno));
  return {};
}

// The MAC and firmware set here are reused for the device that start_emulator returns. The board
// is written out in both places, so a change to it has to be made twice.
emu::EmulatorIdentity emulator_identity() {
  emu::EmulatorIdentity id;
  id.board = protocol::HpsdrBoard::HermesLite;
  id.mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  id.firmware = 25;
  id.extra = {25, 25, 25, 25, 25, 25};
  return id;
}

// Returns the device to connect to, or nothing after a failure. The panel's task and client count
// are set only once all the socket steps have succeeded, so a failed start leaves the button at
// Off.
std::optional<protocol::GenericDevice> start_emulator(EmulatorRecords r) {
  if (!r.runtime.valid()) return std::nullopt;
  ConnectionPanelState& p = r.panel;
  const emu::EmulatorIdentity identity = emulator_identity();
  auto state = std::make_shared<emu::SharedEcho>();

  // From here on this function holds the descriptor: each failure below closes it, and success
  // hands it to the emulator task.
  auto fd = p.emulator_socket.bind(kEmulatorBind);
  if (!fd) {
    TAMRIX_ERROR(kAppTarget, "Failed to bind emulator socket: {}", fd.error());
    return std::nullopt;
  }
  auto address = p.emulator_socket.local_address(*fd);
  if (!address) {
    TAMRIX_ERROR(kAppTarget, "Failed to get emulator socket addr: {}", address.error());
    ::close(*fd);
    return std::nullopt;
  }
  if (auto nb = p.emulator_socket.set_non_blocking(*fd); !nb) {
    TAMRIX_ERROR(kAppTarget, "Failed to set emulator socket non-blocking: {}", nb.error());
    ::close(*fd);
    return std::nullopt;
  }
  // Each start gets its own count, shared with the task. A stopped emulator that is still winding
  // down can't disturb it.
  p.emulator_clients = std::make_shared<std::atomic<std::size_t>>(0);
  p.emulator_task = r.runtime.spawn(emu::run_emulator_task(emu::BoundSocket{*fd, *address}, identity, r.signal,
                                                           std::move(state), {}, p.emulator_clients));
  TAMRIX_INFO(kAppTarget, "Connecting to local emulator at {}", *address);

  // Filled in by hand because no discovery is run; the address is the one the socket really got.
  protocol::DiscoveredDevice device;
  device.addr = *address;
  device.board = protocol::HpsdrBoard::HermesLite;
  device.mac = identity.mac;
  device.firmware = identity.firmware;
  device.receivers = 1;
  device.protocol = protocol::HpsdrProtocol::Protocol1;
  device.status = 0;
  // A connection that fails reports itself and leaves the emulator running.
  return protocol::GenericDevice::from_discovered(device);
}

}  // namespace

EmulatorSocketOps EmulatorSocketOps::system() { return EmulatorSocketOps{bind_udp, socket_address, make_non_blocking}; }

bool stop_emulator(ConnectionPanelState& panel, std::string_view message) {
  // Taking the task out of the panel turns the button to Off and makes a second call return false.
  std::optional<runtime::TaskHandle<void>> task = std::exchange(panel.emulator_task, std::nullopt);
  panel.emulator_clients.reset();
  if (!task) return false;
  task->abort();
  TAMRIX_INFO(kAppTarget, "{}", message);
  return true;
}

namespace {

// The session's end means its last datagrams were sent, not that the emulator has read them:
// it is stopped once it has also taken the radio's stop (its client is gone).
runtime::Task<void> abort_when_session_ends(runtime::TaskHandle<void> session, runtime::TaskHandle<void> emulator,
                                            std::shared_ptr<std::atomic<std::size_t>> clients) {
  // One deadline covers both waits, for the session's end and for the client's leaving; they don't
  // get the full time each.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownRadioWait;
  // Without a count there is nothing to wait for, so the stop is taken as read.
  const auto stop_taken = [&] { return !clients || clients->load(std::memory_order_acquire) == 0; };
  while (!(session.is_finished() && stop_taken()) && std::chrono::steady_clock::now() < deadline)
    co_await runtime::sleep_for(std::chrono::milliseconds(5));
  // The loop ends on success or at the deadline, and these tests tell which. At most one warning
  // is logged, the session's first.
  if (!session.is_finished())
    TAMRIX_WARN(kAppTarget, "The radio session did not end within {} s; stopping the emulator anyway",
                kShutdownRadioWait.count());
  else if (!stop_taken())
    TAMRIX_WARN(kAppTarget, "The emulator still had a client {} s after the radio's stop; stopping it anyway",
                kShutdownRadioWait.count());
  // Reached on every outcome, so the emulator doesn't outlive the deadline by more than about one
  // polling step.
  emulator.abort();
}

}  // namespace

bool stop_emulator_after_session(ConnectionPanelState& panel, const SessionRecord& session,
                                 const runtime::RuntimeHandle& runtime, std::string_view message) {
  // With no live session there are no last datagrams to wait for, and without a runtime nothing
  // could do the waiting, so the emulator is stopped at once.
  if (!session.task.valid() || session.task.is_finished() || !runtime.valid()) return stop_emulator(panel, message);
  // Taken out now, so the panel shows Off and a new emulator can be started while the old one is
  // still waiting for its session.
  std::optional<runtime::TaskHandle<void>> task = std::exchange(panel.emulator_task, std::nullopt);
  if (!task) return false;
  // The waiting runs as a task of its own, so the caller isn't held up. The client count goes
  // along, leaving the panel free for the next start.
  runtime.spawn(abort_when_session_ends(session.task, std::move(*task), std::exchange(panel.emulator_clients, nullptr)));
  TAMRIX_INFO(kAppTarget, "{}", message);
  // True means there was an emulator to stop; it may go on running for a short while.
  return true;
}

// Draws the switch and returns a device only in the frame in which a start succeeded. Stopping, a
// failed start and no click all give nothing.
std::optional<protocol::GenericDevice> emulator_button(EmulatorRecords r) {
  ConnectionPanelState& p = r.panel;
  // Read once: the text, the click and the settings button all follow this frame's state.
  const bool running = p.emulator_task.has_value();
  bool clicked;
  if (running) {
    // The colour is pushed and popped around this one button, so the widgets after it keep theirs.
    ImGui::PushStyleColor(ImGuiCol_Text, kRunningGreen);
    clicked = ui::button("Emulator (On)");
    ImGui::PopStyleColor();
  } else {
    clicked = ui::button("Emulator (Off)");
  }
  std::optional<protocol::GenericDevice> started;
  if (clicked) {
    if (running)
      stop_emulator(p, "Emulator stopped.");
    else
      started = start_emulator(r);
  }
  if (running) {
    ImGui::SameLine();
    if (ui::button("Emu Settings")) p.show_emulator_settings = !p.show_emulator_settings;
  }
  return started;
}

}  // namespace tamrix::gui
