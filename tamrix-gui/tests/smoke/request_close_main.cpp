// Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
//   tamrix-x11-request-close <window id, e.g. 0x200007>
#include <cstdio>
#include <cstdlib>

#include "x11_peer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <window id>\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const unsigned long window = std::strtoul(argv[1], &end, 0);
  if (!end || *end || window == 0) {
    std::fprintf(stderr, "not a window id: %s\n", argv[1]);
    return 2;
  }
  tamrix::gui::testing::X11Peer x;
  if (!x.connected()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  x.request_close(window);
  return 0;
}
