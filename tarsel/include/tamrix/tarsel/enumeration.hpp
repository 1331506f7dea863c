#pragma once
// Discovery of attached USB devices from sysfs.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/error.hpp"

namespace tamrix::usb {

class Device;

inline constexpr const char* kSysfsDevicesRoot = "/sys/bus/usb/devices/";

enum class Speed : std::uint8_t { Low, Full, High, Super, SuperPlus };

struct InterfaceInfo {
  std::uint8_t interface_number = 0;
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<std::string> interface_string;
};

// One attached device, as sysfs describes it. A plain value.
struct DeviceInfo {
  std::filesystem::path path;
  std::uint8_t busnum = 0;
  std::string bus_id;  // busnum, at least three digits
  std::uint8_t device_address = 0;
  std::vector<std::uint8_t> port_chain;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_version = 0;  // BCD as stored
  std::uint16_t usb_version = 0;     // "2.00" -> 0x0200
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::optional<Speed> speed;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::optional<std::string> serial_number;
  std::vector<InterfaceInfo> interfaces;  // by interface number

  // Opens /dev/bus/usb/BBB/DDD of this record.
  Result<Device, Error> open(std::shared_ptr<UsbfsBackend> backend = kernel_backend()) const;
};

// Why one device directory could not be read.
struct SysfsError {
  std::string path;     // the attribute file
  int os_error = 0;     // the read's OS error, or 0 when the content did not parse
  std::string content;  // the trimmed content that did not parse

  // "failed to read sysfs attribute {path}: " then the OS error text or "couldn't parse value {}".
  std::string to_string() const;
};

Result<DeviceInfo, SysfsError> probe_sysfs_device(const std::filesystem::path& dir);

// The devices of a sysfs directory, probed one at a time as the sequence advances; devices that
// cannot be probed are left out with a warning.
class DeviceList {
 public:
  class iterator {
   public:
    using value_type = DeviceInfo;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    const DeviceInfo& operator*() const { return *current_; }
    const DeviceInfo* operator->() const { return &*current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return list_ == o.list_; }

   private:
    friend class DeviceList;
    explicit iterator(DeviceList* list);
    DeviceList* list_ = nullptr;
    std::optional<DeviceInfo> current_;
  };

  DeviceList(DeviceList&&) noexcept = default;
  DeviceList& operator=(DeviceList&&) noexcept = default;

  std::optional<DeviceInfo> next();
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  friend Result<DeviceList, Error> list_devices(const std::filesystem::path& root);
  struct DirCloser {
    void operator()(DIR* d) const noexcept;
  };
  DeviceList(std::filesystem::path root, DIR* dir) : root_(std::move(root)), dir_(dir) {}
  std::filesystem::path root_;
  std::unique_ptr<DIR, DirCloser> dir_;
};

// Lists a sysfs USB devices directory (the system's unless tests give another).
Result<DeviceList, Error> list_devices(const std::filesystem::path& root = kSysfsDevicesRoot);

using VidPid = std::pair<std::uint16_t, std::uint16_t>;

// The listed devices whose (vendor, product) pair is in the table, in directory order.
Result<std::vector<DeviceInfo>, Error> list_matching(std::span<const VidPid> table,
                                                      const std::filesystem::path& root = kSysfsDevicesRoot);

namespace sysfs {
// Attribute reading and the number rules of sysfs values (also used for bConfigurationValue).
std::optional<std::uint8_t> parse_dec_u8(std::string_view text) noexcept;
std::optional<std::uint8_t> parse_hex_u8(std::string_view text) noexcept;
std::optional<std::uint16_t> parse_hex_u16(std::string_view text) noexcept;
// The trimmed content of dir/name, or the OS error of the read.
Result<std::string, int> read_attribute(const std::filesystem::path& dir, const char* name);
}  // namespace sysfs

}  // namespace tamrix::usb

template <>
struct fmt::formatter<tamrix::usb::SysfsError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tamrix::usb::SysfsError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
