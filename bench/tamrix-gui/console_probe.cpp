// The console's own start path (run_console), watched from inside for the start-up and memory
// benchmarks, which start it as a fresh process each run:
//   tamrix-console-probe first-frame
//     prints "first_frame_ns <steady clock>" at the end of the first App::update, then closes.
//   tamrix-console-probe connected <seconds>
//     starts the built-in emulator on 127.0.0.1, connects the window to it, lets the window
//     run for <seconds> once the connection is up, then prints "vmhwm_kb", "frames" and
//     "update_median_us" and closes.
// Figures go to standard output; the console's log stays on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamrix/emu/emulator.hpp"
#include "tamrix/gui/app.hpp"
#include "tamrix/gui/console.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/ui/window_host.hpp"

namespace {

using namespace tamrix;
using Clock = std::chrono::steady_clock;

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int first_frame() {
  bool printed = false;
  gui::ConsoleHooks hooks;
  hooks.after_update = [&](gui::App&, ui::WindowHost& window, Clock::duration) {
    if (!printed) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      std::printf("first_frame_ns %lld\n", static_cast<long long>(ns));
      std::fflush(stdout);
      printed = true;
    }
    window.request_close();
  };
  const int rc = gui::run_console(hooks);
  return printed ? rc : 1;
}

struct Connected {
  std::chrono::seconds run_for;
  std::optional<runtime::TaskHandle<void>> emulator;
  std::optional<Clock::time_point> connected_at;
  Clock::time_point started = Clock::now();
  std::vector<double> update_us;
  bool reported = false;
  bool failed = false;

  void frame(gui::App& app, ui::WindowHost& window, Clock::duration update_time) {
    if (!emulator) start(app);
    if (failed) return window.request_close();
    if (!connected_at) {
      if (app.session.status->snapshot().connected) connected_at = Clock::now();
      else if (Clock::now() - started > std::chrono::minutes(2)) {
        std::fprintf(stderr, "probe: not connected to the emulator after 2 minutes\n");
        failed = true;
        window.request_close();
      }
      window.repaint_handle().request_repaint_after(std::chrono::milliseconds(50));
      return;
    }
    update_us.push_back(std::chrono::duration<double, std::micro>(update_time).count());
    if (Clock::now() - *connected_at < run_for) {
      // The spectrum's forwarders ask for frames; this keeps the clock checked without them.
      window.repaint_handle().request_repaint_after(std::chrono::milliseconds(250));
      return;
    }
    if (!reported) {
      std::sort(update_us.begin(), update_us.end());
      std::printf("vmhwm_kb %ld\nframes %zu\nupdate_median_us %.1f\n", vm_hwm_kb(), update_us.size(),
                  update_us.empty() ? 0.0 : update_us[update_us.size() / 2]);
      std::fflush(stdout);
      reported = true;
    }
    window.request_close();
  }

  void start(gui::App& app) {
    auto socket = emu::bind_emulator_socket();
    if (!socket) {
      std::fprintf(stderr, "probe: %s\n", socket.error().message().c_str());
      failed = true;
      emulator.emplace();
      return;
    }
    const protocol::SocketAddr address = socket.value().address;
    emulator = app.runtime.spawn(emu::run_emulator_task(std::move(socket).value(), emu::EmulatorIdentity{},
                                                        app.emulator_settings, std::make_shared<emu::SharedEcho>()));
    protocol::DiscoveredDevice d;
    d.addr = address;
    d.mac = emu::EmulatorIdentity{}.mac;
    d.board = protocol::HpsdrBoard::HermesLite;
    d.firmware = 25;
    d.receivers = 1;
    d.protocol = protocol::HpsdrProtocol::Protocol1;
    app.connect_selected_device(protocol::GenericDevice::from_discovered(d));
  }
};

int connected(int seconds) {
  Connected c{std::chrono::seconds(seconds)};
  gui::ConsoleHooks hooks;
  hooks.after_update = [&](gui::App& app, ui::WindowHost& window, Clock::duration t) { c.frame(app, window, t); };
  const int rc = gui::run_console(hooks);
  if (c.emulator && c.emulator->valid()) c.emulator->abort();
  return c.reported ? rc : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "first-frame") return first_frame();
  if (mode == "connected" && argc > 2) return connected(std::max(1, std::atoi(argv[2])));
  std::fprintf(stderr, "usage: %s first-frame | connected <seconds>\n", argv[0]);
  return 2;
}
