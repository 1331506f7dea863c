#pragma once
// The desktop's colour-scheme preference, as the XDG desktop portal publishes it
// (org.freedesktop.appearance color-scheme): read once at start and followed on change, on a
// thread of its own so the window never waits for the bus.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tamrix/ui/theme.hpp"

namespace tamrix::ui::theme {

// The portal's values: 1 prefers dark, 2 prefers light; 0 (no preference) and anything else say
// nothing.
DesktopTheme desktop_theme_from_color_scheme(std::uint32_t value) noexcept;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket
// exists; none otherwise (then nothing is started, so no bus is launched on our behalf).
std::optional<std::string> session_bus_address();

class DesktopThemeWatcher {
 public:
  // Connects to the bus at `address` and follows the preference; `changed` (any thread) is called
  // after each change the portal reports. current() is Unknown until the portal answers, and
  // stays so without a bus or a portal.
  static std::unique_ptr<DesktopThemeWatcher> start(const std::string& address, std::function<void()> changed = {});
  ~DesktopThemeWatcher();
  DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
  DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;

  DesktopTheme current() const noexcept { return current_.load(std::memory_order_acquire); }
  // True once the first read has been answered or has failed.
  bool settled() const noexcept { return settled_.load(std::memory_order_acquire); }

  struct Impl;

 private:
  DesktopThemeWatcher() = default;
  std::atomic<DesktopTheme> current_{DesktopTheme::Unknown};
  std::atomic<bool> settled_{false};
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace tamrix::ui::theme
