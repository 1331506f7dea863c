// Interface descriptors and endpoint reservation.
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include "descriptors.hpp"
#include "platform/linux_usbfs/device_inner.hpp"
#include "tamrix/tarsel/device.hpp"
#include "tamrix/tarsel/transfer.hpp"
#include "transfer/endpoint_impl.hpp"

namespace tamrix::usb {

std::uint8_t Interface::number() const { return inner_->number; }

Device Interface::device() const { return Device(inner_->device); }

std::optional<std::vector<std::uint8_t>> Interface::descriptor() const {
  // Read before the mutex is taken, so the lock covers just the copy of the alternate setting.
  const std::uint8_t active = Device(inner_->device).active_configuration();
  std::uint8_t alternate;
  {
    std::lock_guard lock(inner_->mutex);
    alternate = inner_->alternate_setting;
  }
  std::optional<std::vector<std::uint8_t>> group;
  for_each_config(inner_->device->descriptors, [&](std::span<const std::uint8_t> cfg) {
    // Byte 5 is bConfigurationValue. Returning true moves on to the next configuration; false ends
    // the walk, found or not.
    if (cfg[5] != active) return true;
    std::size_t pos = 0;
    bool found = false;
    for_each_descriptor(cfg, kDescInterface, [&](std::span<const std::uint8_t> d) {
      if (d[2] == inner_->number && d[3] == alternate) {
        // The offset within cfg is kept because the group must extend past this one descriptor.
        pos = static_cast<std::size_t>(d.data() - cfg.data());
        found = true;
        return false;
      }
      return true;
    });
    if (!found) return false;
    std::size_t end = pos + cfg[pos];
    // Extends the group until the next interface descriptor, whatever its number or alternate
    // setting. With a 9-byte interface descriptor at offset 9 and two 7-byte endpoint descriptors
    // after it, end goes 18, 25, 32. The end + 1 test keeps both the length and the type byte
    // readable.
    while (end + 1 < cfg.size()) {
      const std::size_t len = cfg[end];
      if (len < 3 || end + len > cfg.size() || cfg[end + 1] == kDescInterface) break;
      end += len;
    }
    group.emplace(cfg.begin() + static_cast<std::ptrdiff_t>(pos), cfg.begin() + static_cast<std::ptrdiff_t>(end));
    return false;
  });
  return group;
}

Result<Endpoint, Error> Interface::endpoint(std::uint8_t address, TransferType type) const {
  // This local copy must outlive rest and found, which are views into it.
  const auto group = descriptor();
  if (!group) return Err{Error::logged("specified endpoint does not exist on this interface", 0, ErrorKind::NotFound)};
  std::span<const std::uint8_t> rest(*group);
  rest = rest.subspan(rest[0]);  // past the interface descriptor itself
  std::optional<std::span<const std::uint8_t>> found;
  for_each_descriptor(rest, kDescEndpoint, [&](std::span<const std::uint8_t> d) {
    if (d[2] != address) return true;
    found = d;
    return false;
  });
  if (!found) return Err{Error::logged("specified endpoint does not exist on this interface", 0, ErrorKind::NotFound)};
  // The low two bits of bmAttributes hold the transfer type; for isochronous endpoints the higher
  // bits carry other settings, so they are masked off.
  if (((*found)[3] & 3) != static_cast<std::uint8_t>(type))
    return Err{Error::logged("incorrect endpoint type", 0, ErrorKind::Other)};
  const std::uint32_t bit = detail::endpoint_bit(address);
  {
    std::lock_guard lock(inner_->mutex);
    // Test and set happen under one lock, so two threads cannot both reserve the same address. The
    // checks above come first, so a failed lookup leaves no bit set.
    if (inner_->endpoints_in_use & bit) return Err{Error::logged("endpoint already in use", 0, ErrorKind::Busy)};
    inner_->endpoints_in_use |= bit;
  }
  // wMaxPacketSize is little-endian and its low 11 bits are the packet size; bits 11 and 12 count
  // extra transactions per microframe. Bytes 0x00 0x14 make 0x1400, which masks to 1024.
  const std::uint16_t max_packet =
      static_cast<std::uint16_t>(((*found)[4] | ((*found)[5] << 8)) & 0x7FF);
  auto impl = std::make_unique<Endpoint::Impl>();
  impl->state = std::make_shared<detail::EndpointState>();
  impl->state->iface = inner_;
  impl->state->address = address;
  impl->state->type = type;
  impl->state->notifier = std::make_shared<detail::Notifier>();
  impl->max_packet_size = max_packet;
  return Endpoint(std::move(impl));
}

}  // namespace tamrix::usb
