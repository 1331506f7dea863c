/*
 * Carries out the usbfs operations as plain Linux system calls. Failures come back as a negative
 * errno, or through the error pointer for map, so callers need not read errno. kernel_backend()
 * shares one stateless instance across the process.
 */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "tamrix/tarsel/backend.hpp"

namespace tamrix::usb {
namespace {

class KernelBackend final : public UsbfsBackend {
 public:
  int open_node(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }

  void close_node(int fd) override { ::close(fd); }

  int read_node(int fd, std::vector<std::uint8_t>& out) override {
    out.clear();
    // The descriptors start at offset 0, and an earlier read may have moved the position. After a
    // failure, out may hold a partial copy.
    if (::lseek(fd, 0, SEEK_SET) < 0) return -errno;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (n == 0) return 0;
      out.insert(out.end(), chunk, chunk + n);
    }
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    // A signal can interrupt the call, in which case it is repeated with the same argument.
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : r;
  }

  void* map(int fd, std::size_t len, int* error) override {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      *error = errno;
      return nullptr;
    }
    return p;
  }

  void unmap(void* addr, std::size_t len) override { ::munmap(addr, len); }

  // usbfs reports a URB ready to be reaped as writability, not readability.
  std::uint32_t node_ready_events() const override { return EPOLLOUT; }
};

}  // namespace

std::shared_ptr<UsbfsBackend> kernel_backend() {
  static const std::shared_ptr<UsbfsBackend> backend = std::make_shared<KernelBackend>();
  return backend;
}

}  // namespace tamrix::usb
