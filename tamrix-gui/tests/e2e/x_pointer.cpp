/*
 * Injects pointer and key events into the X server over a display connection of its own. Each
 * action queues one fake event and then syncs, so the server has processed it before the call
 * returns. Check usable() before the first action, because the actions use the connection without
 * testing it.
 */
#include "x_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>

namespace tamrix::gui::testing {

struct XPointer::Impl {
  Display* d = XOpenDisplay(nullptr);
  bool xtest = false;
};

XPointer::XPointer() : impl_(std::make_unique<Impl>()) {
  if (!impl_->d) std::fprintf(stderr, "test pointer: no connection to the X display\n");
  int event = 0, error = 0, major = 0, minor = 0;
  // The && keeps the extension query from running on a null display.
  impl_->xtest = impl_->d && XTestQueryExtension(impl_->d, &event, &error, &major, &minor);
}

XPointer::~XPointer() {
  if (impl_->d) XCloseDisplay(impl_->d);
}

bool XPointer::usable() const { return impl_->xtest; }

void XPointer::move_to(int x, int y) {
  XTestFakeMotionEvent(impl_->d, DefaultScreen(impl_->d), x, y, CurrentTime);
  XSync(impl_->d, False);
}

void XPointer::button(int number, bool down) {
  XTestFakeButtonEvent(impl_->d, static_cast<unsigned>(number), down ? True : False, CurrentTime);
  XSync(impl_->d, False);
}

void XPointer::key(const char* keysym, bool down) {
  const KeyCode code = XKeysymToKeycode(impl_->d, XStringToKeysym(keysym));
  XTestFakeKeyEvent(impl_->d, code, down ? True : False, CurrentTime);
  XSync(impl_->d, False);
}

}  // namespace tamrix::gui::testing
