#pragma once
// What a window manager sees of a window, through Xlib; kept out of files that include the
// toolkit or the test framework, whose names Xlib's macros collide with.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tamrix::gui::testing {

class X11Peer {
 public:
  X11Peer();
  ~X11Peer();
  bool connected() const;
  // The top-level window with this title, if it is mapped yet.
  std::optional<unsigned long> find_window(const std::string& title);
  struct Geometry {
    int width = 0, height = 0, min_width = 0, min_height = 0;
  };
  Geometry geometry(unsigned long window);
  // The window's top-left corner on the screen.
  std::pair<int, int> origin(unsigned long window);
  bool viewable(unsigned long window);
  // Width and height of the first icon in _NET_WM_ICON, or none.
  std::optional<std::pair<unsigned long, unsigned long>> icon_size(unsigned long window);
  // Whether the top-left w x h pixels hold more than one colour.
  bool varied(unsigned long window, int w, int h);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrix::gui::testing
