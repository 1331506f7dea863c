/*
 * Exercises the serial port class on a pseudo-terminal, where the test holds the master side and
 * the port opens the slave path. The tests cover speed and raw transfer in both directions,
 * exclusive opening, the wording of open errors and the refusal of modem line changes.
 */
#include "tamrix/cat/serial.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pty_radio.hpp"

namespace tamrix::cat::serial {
namespace {

using cat::testing::Pty;

// Gathers at least want bytes, or whatever has come after 200 waits of up to 10 ms, so missing
// output shows up as a failed comparison instead of a hang.
std::string read_master(int fd, std::size_t want) {
  std::string out;
  char buf[256];
  for (int i = 0; i < 200 && out.size() < want; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

TEST(SerialPort, OpensRawAtAnyBaudRate) {
  Pty pty;
  // 250000 and 1234567 have no standard termios speed constant, so they need support for arbitrary
  // rates.
  for (std::uint32_t baud : {9600u, 38400u, 250000u, 1234567u}) {
    auto port = SerialPort::open(pty.path(), {baud, false});
    ASSERT_TRUE(port.ok()) << port.error().message;
    EXPECT_EQ(detail::read_baud(port->fd()), baud);
  }
  auto port = SerialPort::open(pty.path(), {38400, true});
  ASSERT_TRUE(port.ok());
  // Raw: control bytes and line ends pass both ways untouched, nothing is echoed.
  const std::string bytes("A\r\n\x03\x11\x7f;", 7);
  // In a cooked terminal \x03 would raise an interrupt, \x11 would be taken as flow control and
  // \x7f would erase.
  ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string got;
  std::uint8_t buf[64];
  for (int i = 0; i < 200 && got.size() < bytes.size(); ++i) {
    auto n = port->read_some(buf);
    if (n.ok()) {
      got.append(reinterpret_cast<const char*>(buf), *n);
    } else {
      // Reads do not block, so this error only means that the bytes have not arrived yet.
      ASSERT_EQ(n.error(), std::errc::resource_unavailable_try_again);
      ::usleep(2000);
    }
  }
  EXPECT_EQ(got, bytes);
  const std::string out("FA;\n\r", 5);
  auto w = port->write_some({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, out.size());
  // With echo on, the seven bytes written to the master earlier would come back ahead of these
  // five.
  EXPECT_EQ(read_master(pty.master(), out.size()), out);
  auto empty = port->read_some(buf);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);
  auto pending = port->output_pending();
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, 0u);
}

TEST(SerialPort, ExclusiveOpenShutsOutASecondOpener) {
  Pty pty;
  auto first = SerialPort::open(pty.path(), {9600, true});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // As root TIOCEXCL is no obstacle; the lock is.
  auto second = SerialPort::open(pty.path(), {9600, true});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, pty.path() + " is in use by another program");
  // Closing must release the lock even though the first object still exists.
  first->close();
  auto third = SerialPort::open(pty.path(), {9600, true});
  EXPECT_TRUE(third.ok()) << third.error().message;
}

TEST(SerialPort, OpenErrorsNameThePort) {
  auto missing = SerialPort::open("/nonexistent/ttyX", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "could not open /nonexistent/ttyX: No such file or directory");
  // /dev/null opens without trouble, so the refusal has to come from a separate terminal check.
  auto not_tty = SerialPort::open("/dev/null", {});
  ASSERT_FALSE(not_tty.ok());
  EXPECT_EQ(not_tty.error().message, "/dev/null is not a serial port");
  Pty pty;
  auto zero = SerialPort::open(pty.path(), {0, false});
  ASSERT_FALSE(zero.ok());
}

TEST(SerialPort, ModemLinesOnAPtyReportTheDriversRefusal) {
  Pty pty;
  auto port = SerialPort::open(pty.path(), {});
  ASSERT_TRUE(port.ok());
  auto r = port->set_dtr(true);
  ASSERT_FALSE(r.ok());
  // The doubled "on" is intended: the first is the requested state, the second introduces the
  // path.
  EXPECT_NE(r.error().message.find("set DTR on on " + pty.path()), std::string::npos) << r.error().message;
  EXPECT_TRUE(port->set_rts(false).error().code);
}

}  // namespace
}  // namespace tamrix::cat::serial
