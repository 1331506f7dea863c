/*
 * Inspects windows from outside the toolkit, over an X connection of its own. A test looks a
 * window up by title and passes the id it gets to the other methods, which all share the one
 * display opened at construction. The methods that take a window id need an open display, so
 * connected or a successful find_window comes first.
 */
#include "x11_peer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tamrix::gui::testing {

struct X11Peer::Impl {
  // Null when no display can be opened; connected reports this, and find_window then finds
  // nothing.
  Display* d = XOpenDisplay(nullptr);
};

namespace {
// A window that goes away between two requests is an answer, not a reason to end the test.
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

// The handler belongs to the whole process, not to this connection, and stays in place after the
// peer is gone. Xlib's default handler would end the process on a protocol error.
X11Peer::X11Peer() : impl_(std::make_unique<Impl>()) { XSetErrorHandler(&ignore_errors); }
X11Peer::~X11Peer() {
  if (impl_->d) XCloseDisplay(impl_->d);
}
bool X11Peer::connected() const { return impl_->d != nullptr; }

namespace {
// Depth first, the window itself before its children; the title must match exactly and the first
// match ends the search. The whole tree is walked because a window manager may have put the window
// inside a frame of its own.
std::optional<Window> search(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = search(d, children[i], title);
  if (children) XFree(children);
  return found;
}
}  // namespace

std::optional<unsigned long> X11Peer::find_window(const std::string& title) {
  if (!impl_->d) return std::nullopt;
  return search(impl_->d, DefaultRootWindow(impl_->d), title);
}

std::pair<int, int> X11Peer::origin(unsigned long window) {
  int x = 0, y = 0;
  Window child = 0;
  // Translating the window's own (0, 0) to the root gives its screen position even when it sits
  // inside a frame, where its attributes would give a position relative to that frame.
  XTranslateCoordinates(impl_->d, window, DefaultRootWindow(impl_->d), 0, 0, &x, &y, &child);
  return {x, y};
}

X11Peer::Geometry X11Peer::geometry(unsigned long window) {
  Geometry g;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(impl_->d, window, &attrs)) {
    g.width = attrs.width;
    g.height = attrs.height;
  }
  XSizeHints hints{};
  long supplied = 0;
  // The minimum size counts only when the window has flagged it as set; otherwise both values stay
  // 0.
  if (XGetWMNormalHints(impl_->d, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.min_width = hints.min_width;
    g.min_height = hints.min_height;
  }
  return g;
}

bool X11Peer::viewable(unsigned long window) {
  XWindowAttributes attrs{};
  return XGetWindowAttributes(impl_->d, window, &attrs) && attrs.map_state == IsViewable;
}

std::optional<std::pair<unsigned long, unsigned long>> X11Peer::icon_size(unsigned long window) {
  const Atom net_wm_icon = XInternAtom(impl_->d, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads just the first two 32-bit items, the width and height that precede the pixels. Fewer
  // than two means no icon.
  if (XGetWindowProperty(impl_->d, window, net_wm_icon, 0, 2, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
          Success ||
      items != 2) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib delivers items of format 32 as C longs, 8 bytes each on 64-bit Linux, so reading them as
  // 32-bit integers would give wrong values.
  const auto* words = reinterpret_cast<const unsigned long*>(data);
  std::pair<unsigned long, unsigned long> size{words[0], words[1]};
  XFree(data);
  return size;
}

bool X11Peer::varied(unsigned long window, int w, int h) {
  // XGetImage fails on a window that is not viewable, so this is checked first.
  if (!viewable(window)) return false;
  XImage* img = XGetImage(impl_->d, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool different = false;
  for (int y = 0; y < h && !different; ++y)
    for (int x = 0; x < w && !different; ++x) different = XGetPixel(img, x, y) != first;
  XDestroyImage(img);
  return different;
}

// Sends the WM_DELETE_WINDOW message to the client that owns the window, which then decides itself
// what to do; the window is not destroyed from here.
void X11Peer::request_close(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(impl_->d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(impl_->d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl_->d, window, False, NoEventMask, &ev);
  // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
  XFlush(impl_->d);
}

}  // namespace tamrix::gui::testing
