// termios2 lives here alone: <asm/termbits.h> and <termios.h> cannot share a translation unit.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "tamrix/cat/serial.hpp"

namespace tamrix::cat::serial::detail {

int configure_raw(int fd, std::uint32_t baud) noexcept {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  // BOTHER makes the kernel use the numbers in c_ispeed and c_ospeed, so rates without a B
  // constant can be asked for. CLOCAL ignores the carrier line.
  t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  for (auto& c : t.c_cc) c = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

// Returns 0 on failure, a rate SerialPort::open refuses.
std::uint32_t read_baud(int fd) noexcept {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

}  // namespace tamrix::cat::serial::detail
