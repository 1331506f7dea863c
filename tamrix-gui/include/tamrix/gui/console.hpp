#pragma once
// The console's start-up and window runner: logger, MIDI probe, window with its icon and
// adapter, the application record, frames until the window closes, then the record's end.
// `main` is exactly run_console(); measuring programs pass a hook to watch each frame.
#include <chrono>
#include <functional>

namespace tamrix::ui {
class WindowHost;
}

namespace tamrix::gui {

class App;

struct ConsoleHooks {
  // After each App::update, with the time the update took. May ask the window to close.
  std::function<void(App&, ui::WindowHost&, std::chrono::steady_clock::duration update_time)> after_update;
};

// Returns the process's exit status: 0 after a normal close, 1 when the window or its GPU
// state cannot be had (the reason is printed on standard error).
int run_console(const ConsoleHooks& hooks = {});

}  // namespace tamrix::gui
