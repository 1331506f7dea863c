#pragma once
// The seam between the USB layer and the kernel: every operation on a usbfs device node goes
// through a backend, so tests can put a fake kernel behind the layer. Timer descriptors and
// epoll are always the real ones.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tamrix::usb {

class UsbfsBackend {
 public:
  virtual ~UsbfsBackend() = default;

  // Opens a device node read-write, close-on-exec. Returns the descriptor or -errno.
  virtual int open_node(const std::string& path) = 0;
  virtual void close_node(int fd) = 0;
  // Seeks to offset 0 and reads to the end. Returns 0 or -errno.
  virtual int read_node(int fd, std::vector<std::uint8_t>& out) = 0;
  // One usbfs ioctl. Returns the ioctl's non-negative result or -errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // A shared read-write mapping of len bytes of the node at offset 0; nullptr with *error set
  // on failure.
  virtual void* map(int fd, std::size_t len, int* error) = 0;
  virtual void unmap(void* addr, std::size_t len) = 0;
  // The epoll events that mean "finished URBs wait to be reaped" on this node.
  virtual std::uint32_t node_ready_events() const = 0;
};

// The kernel's usbfs.
std::shared_ptr<UsbfsBackend> kernel_backend();

}  // namespace tamrix::usb
