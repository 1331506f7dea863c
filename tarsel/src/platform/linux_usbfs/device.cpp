// Opening usbfs nodes, the registry of open devices, claiming and control transfers.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptors.hpp"
#include "io/events.hpp"
#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/tarsel/enumeration.hpp"
#include "tamrix/tarsel/transfer.hpp"
#include "transfer/transfer.hpp"

namespace tamrix::usb {

// Each request number carries the size of its argument struct in its upper half, so these values
// pin the struct layouts as well as the codes. USBDEVFS_CONTROL holds 0x18, a 24-byte struct,
// which needs 8-byte pointers; a build for an ABI with other sizes stops here.
static_assert(USBDEVFS_CONTROL == 0xC0185500);
static_assert(USBDEVFS_SUBMITURB == 0x8038550A);
static_assert(USBDEVFS_DISCARDURB == 0x550B);
static_assert(USBDEVFS_REAPURBNDELAY == 0x4008550D);
static_assert(USBDEVFS_RELEASEINTERFACE == 0x80045510);
static_assert(USBDEVFS_DISCONNECT_CLAIM == 0x8108551B);
static_assert(USBDEVFS_IOCTL == 0xC0105512);
static_assert(USBDEVFS_CONNECT == 0x5517);

namespace detail {
namespace {

// A device's id is its index in slots. Slots are emptied but not erased, so the ids of other
// devices stay put. The references are weak so that the table does not keep a device open.
struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<DeviceInner>> slots;
  std::vector<std::size_t> free_ids;  // most recently freed last
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every device, also at exit
  return *r;
}

}  // namespace

// Takes the last freed id, or appends a slot when none is free. With ids 0, 1 and 2 open, closing
// 1 makes the next device 1 again and the one after it 3.
std::size_t registry_insert(const std::shared_ptr<DeviceInner>& device) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.free_ids.empty()) {
    const std::size_t id = r.free_ids.back();
    r.free_ids.pop_back();
    r.slots[id] = device;
    return id;
  }
  r.slots.push_back(device);
  return r.slots.size() - 1;
}

// Call this once per inserted id: the id goes onto free_ids without a check for duplicates, and a
// second entry would give two devices the same slot. An id beyond the table is ignored.
void registry_remove(std::size_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (id >= r.slots.size()) return;
  r.slots[id].reset();
  r.free_ids.push_back(id);
}

// Returns null for an unknown id, an emptied slot, or a device whose last owner is gone but whose
// destructor has not reached registry_remove yet. The result is a strong reference, so the caller
// may end up as the last owner and run the destructor itself.
std::shared_ptr<DeviceInner> registry_lookup(std::size_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (id >= r.slots.size()) return nullptr;
  return r.slots[id].lock();
}

// The watches go before the descriptors are closed, while both numbers still belong to this
// device; after a close the system may give them to another file. An id of -1 means that creation
// failed before registration, so there is no slot to free.
DeviceInner::~DeviceInner() {
  if (id != static_cast<std::size_t>(-1)) {
    TAMRIX_DEBUG(kDeviceTarget, "Closing device {}", id);
    events_unregister(fd);
    events_unregister(timer_fd);
    registry_remove(id);
  }
  // The node is closed through its backend, while the timer came straight from timerfd_create and
  // is closed directly.
  if (fd >= 0) backend->close_node(fd);
  if (timer_fd >= 0) ::close(timer_fd);
}

// The body runs before the members are destroyed, so the device reference still holds the node
// open for these requests. The release comes first, because a kernel driver cannot bind while
// usbfs holds the interface. Failures are logged, as a destructor has no way to return them.
InterfaceInner::~InterfaceInner() {
  // The kernel reads a full int through the pointer, so the 8-bit number is widened into a local
  // first.
  int number_arg = number;
  const int r = device->backend->ioctl(device->fd, USBDEVFS_RELEASEINTERFACE, &number_arg);
  TAMRIX_DEBUG(kDeviceTarget, "Released interface {} on device {}: {}", number, device->id,
               r >= 0 ? "ok" : std::strerror(-r));
  if (r >= 0 && reattach) {
    // USBDEVFS_CONNECT acts on one interface and has to be wrapped in USBDEVFS_IOCTL, where ifno
    // selects that interface.
    usbdevfs_ioctl command{};
    command.ifno = number;
    command.ioctl_code = USBDEVFS_CONNECT;
    command.data = nullptr;
    const int c = device->backend->ioctl(device->fd, USBDEVFS_IOCTL, &command);
    TAMRIX_DEBUG(kDeviceTarget, "Reattached kernel drivers for interface {} on device {}: {}", number, device->id,
                 c >= 0 ? "ok" : std::strerror(-c));
  }
}

namespace {

// Byte 5 of a configuration descriptor is its bConfigurationValue. The result is 0, the USB value
// for an unconfigured device, when the descriptors list no configuration.
std::uint8_t first_configuration_value(const DeviceInner& dev) {
  std::optional<std::uint8_t> value;
  for_each_config(dev.descriptors, [&](std::span<const std::uint8_t> cfg) {
    value = cfg[5];
    return false;
  });
  if (!value) {
    TAMRIX_ERROR(kDeviceTarget, "no configurations for device fd {}", dev.fd);
    return 0;
  }
  return *value;
}

// The active configuration when the device has no sysfs directory.
std::uint8_t configuration_from_device(const DeviceInner& dev) {
  // Uses the kernel's synchronous control request, with a timeout of 50 ms, because create_device
  // calls this before the device is registered with the events thread.
  std::uint8_t value = 0;
  usbdevfs_ctrltransfer ctrl{};
  ctrl.bRequestType = 0x80;
  ctrl.bRequest = 0x08;
  ctrl.wValue = 0;
  ctrl.wIndex = 0;
  ctrl.wLength = 1;
  ctrl.timeout = 50;
  ctrl.data = &value;
  const int r = dev.backend->ioctl(dev.fd, USBDEVFS_CONTROL, &ctrl);
  // On success the ioctl returns the number of data bytes, and this request has exactly one. Any
  // other result is logged and replaced by the first configuration in the descriptors, which is an
  // assumption and not something the device reported.
  if (r == 1) {
    TAMRIX_DEBUG(kDeviceTarget, "Obtained active configuration for fd {} from GET_CONFIGURATION request: {}", dev.fd,
                 value);
    return value;
  }
  if (r >= 0) TAMRIX_WARN(kDeviceTarget, "GET_CONFIGURATION request returned unexpected length: {}, expected 1", r);
  else
    TAMRIX_WARN(kDeviceTarget, "GET_CONFIGURATION request failed: {}",
                transfer_error_from_status(r).value_or(TransferError::unknown(-r)).variant_name());
  return first_configuration_value(dev);
}

// Takes ownership of fd in every outcome.
Result<Device, Error> create_device(int fd, std::shared_ptr<UsbfsBackend> backend,
                                    std::optional<std::filesystem::path> sysfs_path) {
  auto dev = std::make_shared<DeviceInner>();
  dev->backend = std::move(backend);
  dev->fd = fd;  // closed by the destructor from here on
  dev->sysfs_path = std::move(sysfs_path);

  // The descriptors have to be loaded before the configuration is determined, because the fallback
  // in configuration_from_device searches them.
  if (const int r = dev->backend->read_node(fd, dev->descriptors); r < 0)
    return Err{Error::logged("failed to read descriptors", static_cast<std::uint32_t>(-r), ErrorKind::Other)};
  if (!validate_device_descriptor(dev->descriptors))
    return Err{Error::unlogged("invalid device descriptor", 0, ErrorKind::Other)};

  if (dev->sysfs_path) {
    auto text = sysfs::read_attribute(*dev->sysfs_path, "bConfigurationValue");
    if (!text) {
      const SysfsError e{(*dev->sysfs_path / "bConfigurationValue").string(), text.error(), {}};
      TAMRIX_WARN(kDeviceTarget, "failed to read sysfs bConfigurationValue: {}", e);
      return Err{Error::unlogged("failed to read sysfs bConfigurationValue", 0, ErrorKind::Other)};
    }
    // A failed read of the attribute fails the open, but text that is empty or not a number counts
    // as configuration 0.
    dev->active_configuration = sysfs::parse_dec_u8(*text).value_or(0);
  } else {
    dev->active_configuration = configuration_from_device(*dev);
  }

  dev->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (dev->timer_fd < 0)
    return Err{Error::logged("failed to create timerfd", static_cast<std::uint32_t>(errno), ErrorKind::Other)};

  // Registration precedes both watches because each watch carries the id, and an event may arrive
  // as soon as the watch exists. If adding a watch fails, dropping dev runs the destructor, which
  // undoes the registration and closes both descriptors.
  dev->id = registry_insert(dev);
  TAMRIX_DEBUG(kDeviceTarget, "Opened device fd={} with id {}", fd, dev->id);
  if (auto r = events_thread_start(fd, kWatchNode, dev->id, dev->backend->node_ready_events()); !r)
    return Err{std::move(r).error()};
  if (auto r = events_thread_start(dev->timer_fd, kWatchTimer, dev->id, EPOLLIN); !r)
    return Err{std::move(r).error()};
  return Device(std::move(dev));
}

}  // namespace
}  // namespace detail

using detail::kDeviceTarget;

// Without a sysfs path, the configuration is asked from the device once here, and
// active_configuration() then returns the cached value.
Result<Device, Error> Device::from_fd(int fd, std::shared_ptr<UsbfsBackend> backend) {
  TAMRIX_DEBUG(kDeviceTarget, "Wrapping fd {} as usbfs device", fd);
  return detail::create_device(fd, std::move(backend), std::nullopt);
}

// Bus 1 with address 12 gives /dev/bus/usb/001/012. open_node reports failure as a negative errno,
// which is negated before it is sorted into an error kind. A missing node counts as Disconnected.
Result<Device, Error> DeviceInfo::open(std::shared_ptr<UsbfsBackend> backend) const {
  const std::string node = fmt::format("/dev/bus/usb/{:03}/{:03}", busnum, device_address);
  const int fd = backend->open_node(node);
  if (fd < 0) {
    const auto e = static_cast<std::uint32_t>(-fd);
    if (e == ENOENT) return Err{Error::logged_debug("device not found", e, ErrorKind::Disconnected)};
    if (e == EACCES || e == EPERM) return Err{Error::logged_debug("permission denied", e, ErrorKind::PermissionDenied)};
    return Err{Error::logged_debug("failed to open device", e, ErrorKind::Other)};
  }
  return detail::create_device(fd, std::move(backend), path);
}

std::size_t Device::id() const { return inner_->id; }

// The span points into the shared DeviceInner, so it is valid while a handle keeps that object
// alive.
std::span<const std::uint8_t> Device::descriptors() const { return inner_->descriptors; }

// With a sysfs path the attribute is read anew on each call, since the configuration can change
// outside this process, and the cache is refreshed. A failed read falls back to the cache, while
// unparsable text yields 0 and stores it.
std::uint8_t Device::active_configuration() const {
  detail::DeviceInner& dev = *inner_;
  if (!dev.sysfs_path) return dev.active_configuration.load();
  auto text = sysfs::read_attribute(*dev.sysfs_path, "bConfigurationValue");
  if (!text) {
    const SysfsError e{(*dev.sysfs_path / "bConfigurationValue").string(), text.error(), {}};
    TAMRIX_ERROR(kDeviceTarget, "Failed to read sysfs bConfigurationValue: {}, using cached value", e);
    return dev.active_configuration.load();
  }
  const std::uint8_t value = sysfs::parse_dec_u8(*text).value_or(0);
  dev.active_configuration.store(value);
  return value;
}

// One ioctl detaches the kernel driver and claims the interface, leaving no gap in which another
// driver could bind. Excluding "usbfs" protects an interface that is already claimed through
// usbfs: it is reported as busy and not taken away from its holder.
Result<Interface, Error> Device::detach_and_claim_interface(std::uint8_t number) const {
  usbdevfs_disconnect_claim claim{};
  claim.interface = number;
  claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
  // claim was zeroed and the copy stops one byte short of the array, so the name stays terminated.
  std::strncpy(claim.driver, "usbfs", sizeof claim.driver - 1);
  const int r = inner_->backend->ioctl(inner_->fd, USBDEVFS_DISCONNECT_CLAIM, &claim);
  if (r < 0) {
    const auto e = static_cast<std::uint32_t>(-r);
    switch (e) {
      case ENODEV: return Err{Error::logged("device disconnected", e, ErrorKind::Disconnected)};
      case EINVAL:
      case ENOENT: return Err{Error::logged("interface not found", e, ErrorKind::NotFound)};
      case EBUSY: return Err{Error::logged("interface is busy", e, ErrorKind::Busy)};
      default: return Err{Error::logged("failed to claim interface", e, ErrorKind::Other)};
    }
  }
  TAMRIX_DEBUG(kDeviceTarget, "Claimed interface {} on device id {}", number, inner_->id);
  // Created after the claim has succeeded, because the destructor issues a release
  // unconditionally. The stored device reference keeps the node open until that release, even if
  // the Device handle goes first.
  auto iface = std::make_shared<detail::InterfaceInner>();
  iface->device = inner_;
  iface->number = number;
  iface->reattach = true;
  return Interface(std::move(iface));
}

// ---- control transfers -------------------------------------------------------------------

namespace {

// Sends one control request and blocks the calling thread until it has finished. For an OUT
// request, out must hold exactly length bytes, because the URB length is computed from length and
// not from out.
Result<Completion, TransferError> control_transfer(const std::shared_ptr<detail::DeviceInner>& ref,
                                                   std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                                                   std::uint16_t index, std::uint16_t length,
                                                   std::span<const std::uint8_t> out, std::chrono::nanoseconds timeout) {
  const bool in = (request_type & 0x80) != 0;
  // The buffer holds the 8-byte setup packet followed by the data. As length has 16 bits, the
  // total is at most 65543.
  const std::size_t total = 8 + static_cast<std::size_t>(length);
  TAMRIX_CHECK(total <= UINT32_MAX, "length overflow");
  TransferBuffer buffer = TransferBuffer::heap(total);
  // USB sends the 16-bit fields low byte first: a value of 0x0302 becomes 02 03, and a length of
  // 300 (0x012C) becomes 2C 01.
  const std::uint8_t setup[8] = {request_type,
                                 request,
                                 static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(index),
                                 static_cast<std::uint8_t>(index >> 8),
                                 static_cast<std::uint8_t>(length),
                                 static_cast<std::uint8_t>(length >> 8)};
  buffer.append(setup);
  if (!in) buffer.append(out);

  auto notifier = std::make_shared<detail::Notifier>();
  detail::Transfer* t = detail::new_transfer(ref, USBDEVFS_URB_TYPE_CONTROL, in ? 0x80 : 0x00, notifier);
  // The address is taken before the buffer moves into the transfer, so this relies on the move
  // leaving the heap block where it is.
  t->urb->buffer = buffer.data();
  t->urb->buffer_length = static_cast<int>(total);
  t->urb->actual_length = 0;
  t->requested_len = static_cast<std::uint32_t>(total);
  t->buffer = std::move(buffer);
  detail::submit_transfer(t, timeout);
  {
    // The wait has no time limit of its own; the timeout was handed to submit_transfer. Leaving
    // earlier would free memory that the kernel may still be using. Testing the predicate first
    // covers a transfer that finished before this thread began to wait.
    std::unique_lock lock(notifier->mutex);
    notifier->cv.wait(lock, [&] { return detail::poll_transfer(t); });
  }
  // The result has to be taken out before the transfer is freed. If a status is set, data that did
  // arrive is dropped with the completion.
  Completion c = detail::take_completion(*t, in, 0);
  detail::free_transfer(t);
  if (c.status) return Err{*c.status};
  return c;
}

// Direction is bit 7, the type starts at bit 5 and the recipient fills the low bits: IN with type
// 2 and recipient 1 gives 0x80 | 0x40 | 0x01 = 0xC1.
std::uint8_t request_type(bool in, ControlType type, Recipient recipient) {
  return static_cast<std::uint8_t>((in ? 0x80 : 0x00) | (static_cast<unsigned>(type) << 5) |
                                   static_cast<unsigned>(recipient));
}

}  // namespace

// A short answer is not an error: asking for 64 bytes and receiving 18 returns a vector of 18.
Result<std::vector<std::uint8_t>, TransferError> Interface::control_in(const ControlIn& r,
                                                                       std::chrono::nanoseconds timeout) const {
  auto& dev = inner_->device;
  auto c = control_transfer(dev, request_type(true, r.control_type, r.recipient), r.request, r.value, r.index,
                            r.length, {}, timeout);
  if (!c) return Err{c.error()};
  // The kernel counts the data only; the setup packet stays in front.
  const std::size_t n = std::min<std::size_t>(c->actual_length, r.length);
  const std::uint8_t* data = c->buffer.data() + 8;
  return std::vector<std::uint8_t>(data, data + n);
}

Result<void, TransferError> Interface::control_out(const ControlOut& r, std::chrono::nanoseconds timeout) const {
  // Checked ahead of the narrowing cast below, which would turn a size of 65536 into 0.
  TAMRIX_CHECK(r.data.size() <= 0xFFFF, "length must fit in u16");
  auto& dev = inner_->device;
  auto c = control_transfer(dev, request_type(false, r.control_type, r.recipient), r.request, r.value, r.index,
                            static_cast<std::uint16_t>(r.data.size()), r.data, timeout);
  if (!c) return Err{c.error()};
  return {};
}

}  // namespace tamrix::usb
