#pragma once
// A fake usbfs kernel behind the layer's backend seam, for tests of the USB layer and of the
// drivers above it. Each opened fake device's node is an eventfd that is readable while
// finished URBs wait to be reaped (epoll rejects regular files and memfds); timerfds and epoll
// stay real. URBs are parsed as the kernel would, and control transfers are recorded.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/tarsel/backend.hpp"

namespace tamrix::usb::fake {

struct ControlSetup {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data;  // what an OUT transfer carried

  bool in() const { return (request_type & 0x80) != 0; }
  bool operator==(const ControlSetup&) const = default;
};

struct ControlReply {
  int status = 0;                  // 0 or a negative OS error (-EPIPE: a stall)
  std::vector<std::uint8_t> data;  // IN: the bytes the device answers (cut to the length asked)
};

// nullopt: the device never answers; the URB stays in flight until it is discarded.
using ControlHandler = std::function<std::optional<ControlReply>(const ControlSetup&)>;
// Called when an IN URB is submitted on the endpoint: fills the buffer and returns the byte
// count or a negative status; nullopt leaves the URB in flight.
using InSource = std::function<std::optional<int>(std::span<std::uint8_t> buffer)>;
// Called when an OUT URB is submitted: returns the status, nullopt leaves it in flight.
using OutSink = std::function<std::optional<int>(std::span<const std::uint8_t> data)>;

struct Submission {
  void* urb = nullptr;
  std::uint8_t type = 0;
  std::uint8_t endpoint = 0;
  int buffer_length = 0;
  int packets = 0;
  std::vector<std::uint8_t> out_data;  // OUT transfers (control: the whole setup + data)
};

struct IsoPacket {
  std::vector<std::uint8_t> data;
  int status = 0;
  std::optional<unsigned> reported_length;  // what the kernel claims, when not the bytes copied
};

class FakeKernel;

class FakeDevice {
 public:
  // ---- what the layer did
  std::vector<ControlSetup> controls() const;
  void clear_controls();
  // Claims, releases and driver re-attachments in order: "claim 0 flags=2 driver=usbfs",
  // "release 0", "connect 0".
  std::vector<std::string> calls() const;
  std::vector<Submission> submissions() const;
  std::vector<void*> discards() const;  // every DISCARDURB, in order
  std::size_t in_flight() const;
  std::size_t in_flight(std::uint8_t endpoint) const;
  bool is_open() const;
  int fd() const;
  std::size_t in_flight_at_close() const;  // URBs the kernel still held when the node closed

  // ---- how the device behaves
  void set_control_handler(ControlHandler handler);
  void set_claim_error(std::uint8_t interface, int os_error);
  void set_in_source(std::uint8_t endpoint, InSource source);
  void set_out_sink(std::uint8_t endpoint, OutSink sink);
  void set_read_error(int os_error);
  void set_open_error(int os_error);
  // false: DISCARDURB is accepted but the URB stays in flight until completed (a device that
  // is slow to give cancelled transfers back).
  void set_discards_complete(bool complete);
  // Finishes the n-th oldest URB in flight on the endpoint (IN: with these bytes). False if
  // there is none.
  bool complete(std::uint8_t endpoint, std::span<const std::uint8_t> data = {}, int status = 0, std::size_t nth = 0);
  bool complete_iso(std::uint8_t endpoint, const std::vector<IsoPacket>& packets, int status = 0);
  // The device goes away: URBs in flight end with `status`, later calls fail with ENODEV.
  void unplug(int status = -ENODEV);
  // Asks the endpoint's IN source again for every bulk or interrupt IN URB still waiting on it
  // (oldest first). This also happens after every OUT submission, so a device can answer a
  // command on its reply endpoint at once.
  void offer_in(std::uint8_t endpoint);

 private:
  friend class FakeKernel;
  struct Pending {
    usbdevfs_urb* urb;
  };
  void finish_locked(usbdevfs_urb* urb, int status);
  void signal_locked();
  void offer_in_locked(std::optional<std::uint8_t> endpoint);

  FakeKernel* kernel_ = nullptr;
  std::string path_;
  std::vector<std::uint8_t> descriptors_;
  int fd_ = -1;
  bool signalled_ = false;
  bool unplugged_ = false;
  int read_error_ = 0;
  int open_error_ = 0;
  bool discards_complete_ = true;
  std::size_t in_flight_at_close_ = 0;
  std::deque<usbdevfs_urb*> in_flight_;
  std::deque<usbdevfs_urb*> completed_;
  std::vector<ControlSetup> controls_;
  std::vector<std::string> calls_;
  std::vector<Submission> submissions_;
  std::vector<void*> discards_;
  std::map<std::uint8_t, int> claim_errors_;
  std::map<std::uint8_t, InSource> in_sources_;
  std::map<std::uint8_t, OutSink> out_sinks_;
  ControlHandler control_handler_;
};

class FakeKernel final : public UsbfsBackend {
 public:
  FakeKernel() = default;
  ~FakeKernel() override;

  // A device whose node is at `node_path` (such as "/dev/bus/usb/001/004").
  FakeDevice& add_device(std::string node_path, std::vector<std::uint8_t> descriptors);
  FakeDevice* device(const std::string& node_path);
  void set_map_fails(bool fails);
  std::size_t map_calls() const;
  std::size_t live_mappings() const;

  int open_node(const std::string& path) override;
  void close_node(int fd) override;
  int read_node(int fd, std::vector<std::uint8_t>& out) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* map(int fd, std::size_t len, int* error) override;
  void unmap(void* addr, std::size_t len) override;
  std::uint32_t node_ready_events() const override;

 private:
  friend class FakeDevice;
  FakeDevice* by_fd_locked(int fd);

  mutable std::mutex mutex_;
  std::condition_variable closed_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  bool map_fails_ = false;
  std::size_t map_calls_ = 0;
  std::size_t live_mappings_ = 0;
};

// Descriptor bytes for tests: a device descriptor, then configurations built from parts.
std::vector<std::uint8_t> device_descriptor(std::uint16_t vendor = 0x0BDA, std::uint16_t product = 0x2838,
                                            std::uint8_t num_configurations = 1);
std::vector<std::uint8_t> interface_descriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t num_endpoints,
                                               std::uint8_t cls = 0xFF);
std::vector<std::uint8_t> endpoint_descriptor(std::uint8_t address, std::uint8_t attributes,
                                              std::uint16_t max_packet_size, std::uint8_t interval = 0);
// A configuration descriptor with the given value followed by `body`, wTotalLength filled in.
std::vector<std::uint8_t> config_descriptor(std::uint8_t value, std::uint8_t num_interfaces,
                                            const std::vector<std::uint8_t>& body);
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts);

}  // namespace tamrix::usb::fake
