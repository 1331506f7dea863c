/*
 * Builds DeviceInfo records from the USB device directories in sysfs, without opening a device
 * node. list_devices opens the root directory and hands the stream to a DeviceList, whose next()
 * filters the names and probes one device at a time; list_matching drains such a list and keeps
 * the devices found in its table. A probe reads one text file per attribute and parses it
 * strictly. A bad required attribute ends the probe and the device is skipped with a warning,
 * while a missing optional one just leaves its field empty.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tamrix/base/log.hpp"
#include "tamrix/tarsel/enumeration.hpp"
#include "tamrix/base/text.hpp"

namespace tamrix::usb {
namespace {

constexpr const char* kTarget = "tarsel::platform::linux_usbfs::enumeration";

// The whole text must be digits after an optional single '+'; empty text, spaces and stray
// characters give nullopt.
template <class T>
std::optional<T> parse_digits(std::string_view text, unsigned base) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : text) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    v = v * base + d;
    // Testing after every digit also keeps v from wrapping: for 16 bits it is at most 65535 before
    // the next step, and 65535 * 16 + 15 fits easily in 32 bits. "1ff" as a hex byte goes 1, 31,
    // 511 and is rejected.
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

// Strips a lowercase "0x" alone. The bare text "0x" becomes empty, which parse_digits then
// rejects.
std::string_view strip_hex_prefix(std::string_view text) noexcept {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  return text;
}

// Accepts the rate in Mbit/s, as sysfs writes it, or the matching word. An unlisted rate such as
// "20000" leaves the speed unknown and does not fail the probe.
std::optional<Speed> parse_speed(std::string_view t) noexcept {
  struct Row {
    std::string_view number, word;
    Speed speed;
  };
  static constexpr Row kSpeeds[] = {
      {"1.5", "low", Speed::Low},        {"12", "full", Speed::Full},
      {"480", "high", Speed::High},      {"5000", "super", Speed::Super},
      {"10000", "super+", Speed::SuperPlus},
  };
  for (const Row& r : kSpeeds) {
    if (t == r.number || t == r.word) return r.speed;
  }
  return std::nullopt;
}

// Probing: every required attribute either yields its value or ends the probe.
class Prober {
 public:
  explicit Prober(const std::filesystem::path& dir) : dir_(dir) {}

  Result<std::string, SysfsError> text(const char* name) const {
    auto r = sysfs::read_attribute(dir_, name);
    if (!r) return Err{SysfsError{(dir_ / name).string(), r.error(), {}}};
    return std::move(r).value();
  }

  template <class T>
  Result<T, SysfsError> number(const char* name, std::optional<T> (*parse)(std::string_view) noexcept) const {
    auto t = text(name);
    if (!t) return Err{std::move(t).error()};
    if (auto v = parse(*t)) return *v;
    return Err{unparsable(name, *t)};
  }

  // An os_error of 0 marks a value that was read but not understood; SysfsError::to_string relies
  // on this to choose its message.
  SysfsError unparsable(const char* name, std::string content) const {
    return SysfsError{(dir_ / name).string(), 0, std::move(content)};
  }

  std::optional<std::string> optional_text(const char* name) const {
    auto r = sysfs::read_attribute(dir_, name);
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

 private:
  // Held by reference, so the path must outlive the Prober.
  const std::filesystem::path& dir_;
};

// Accepts names such as "1-2.3" and thereby passes over root hubs ("usb1") and interfaces
// ("1-2:1.0").
bool is_device_name(const char* name) noexcept {
  // "." and ".." are readdir's own entries, not the directory's.
  if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || *p == '-' || *p == '.')) return false;
  }
  return true;
}

bool entry_is_directory(const std::filesystem::path& dir, const dirent* e, bool* known) {
  *known = true;
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  // Some filesystems do not fill in d_type. lstat is used because it describes a link itself, as
  // d_type does. If it fails, known becomes false, so that the caller can tell "no directory" from
  // "could not find out".
  struct stat st {};
  if (::lstat((dir / e->d_name).c_str(), &st) != 0) {
    *known = false;
    return false;
  }
  return S_ISDIR(st.st_mode);
}

// Works on a best-effort basis: an unreadable directory gives an empty list, and an interface
// lacking one of its four numbers is left out without failing the device. A colon in the name, as
// in "1-2:1.0", marks an interface directory.
std::vector<InterfaceInfo> probe_interfaces(const std::filesystem::path& dir) {
  std::vector<InterfaceInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    bool known = false;
    const bool is_dir = entry_is_directory(dir, e, &known);
    if (!known || !is_dir || std::strchr(e->d_name, ':') == nullptr) continue;
    const std::filesystem::path sub = dir / e->d_name;
    Prober p(sub);
    auto number = p.number<std::uint8_t>("bInterfaceNumber", sysfs::parse_hex_u8);
    auto cls = p.number<std::uint8_t>("bInterfaceClass", sysfs::parse_hex_u8);
    auto subclass = p.number<std::uint8_t>("bInterfaceSubClass", sysfs::parse_hex_u8);
    auto protocol = p.number<std::uint8_t>("bInterfaceProtocol", sysfs::parse_hex_u8);
    if (!number || !cls || !subclass || !protocol) continue;
    out.push_back(InterfaceInfo{*number, *cls, *subclass, *protocol, p.optional_text("interface")});
  }
  ::closedir(d);
  // readdir promises no order, so the interfaces are sorted by number; equal numbers keep the
  // order in which they were read.
  std::stable_sort(out.begin(), out.end(), [](const InterfaceInfo& a, const InterfaceInfo& b) {
    return a.interface_number < b.interface_number;
  });
  return out;
}

}  // namespace

namespace sysfs {

std::optional<std::uint8_t> parse_dec_u8(std::string_view text) noexcept {
  return parse_digits<std::uint8_t>(text, 10);
}

std::optional<std::uint8_t> parse_hex_u8(std::string_view text) noexcept {
  return parse_digits<std::uint8_t>(strip_hex_prefix(text), 16);
}

std::optional<std::uint16_t> parse_hex_u16(std::string_view text) noexcept {
  return parse_digits<std::uint16_t>(strip_hex_prefix(text), 16);
}

Result<std::string, int> read_attribute(const std::filesystem::path& dir, const char* name) {
  const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{errno};
  std::string content;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Err{e};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Sysfs values usually end in a newline, which the strict number parsers would reject if it were
  // not trimmed here.
  return std::string(trim_unicode(content));
}

}  // namespace sysfs

std::string SysfsError::to_string() const {
  if (os_error != 0) return fmt::format("failed to read sysfs attribute {}: {}", path, std::strerror(os_error));
  return fmt::format("failed to read sysfs attribute {}: couldn't parse value {}", path, content);
}

Result<DeviceInfo, SysfsError> probe_sysfs_device(const std::filesystem::path& dir) {
  TAMRIX_DEBUG(kTarget, "Probing device {}", dir.string());
  Prober p(dir);
  DeviceInfo info;
  info.path = dir;

// On failure this returns from the enclosing function. The field's own type selects the number
// type, so pairing a field with a parser of another width does not compile.
#define TAMRIX_PROBE(field, name, parse)                              \
  do {                                                                \
    auto r_ = p.number<decltype(info.field)>(name, parse);            \
    if (!r_) return Err{std::move(r_).error()};                       \
    info.field = *r_;                                                 \
  } while (0)

  TAMRIX_PROBE(busnum, "busnum", sysfs::parse_dec_u8);
  TAMRIX_PROBE(device_address, "devnum", sysfs::parse_dec_u8);

  // "1.4.2" becomes the ports 1, 4, 2. A root hub has "0" and keeps an empty chain.
  if (auto devpath = p.optional_text("devpath"); devpath && *devpath != "0") {
    std::string_view rest = *devpath;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const auto port = sysfs::parse_dec_u8(rest.substr(0, dot));
      if (!port) {
        // A partial chain would point to a different port, so one bad piece discards all of it.
        info.port_chain.clear();
        break;
      }
      info.port_chain.push_back(*port);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  info.bus_id = fmt::format("{:03}", info.busnum);

  TAMRIX_PROBE(vendor_id, "idVendor", sysfs::parse_hex_u16);
  TAMRIX_PROBE(product_id, "idProduct", sysfs::parse_hex_u16);
  TAMRIX_PROBE(device_version, "bcdDevice", sysfs::parse_hex_u16);

  {
    auto version = p.text("version");
    if (!version) return Err{std::move(version).error()};
    // Each piece is read as hex and shifted in as one byte, which keeps the BCD form: "2.10" gives
    // 0x02, then 0x0210.
    std::uint16_t folded = 0;
    std::string_view rest = *version;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const auto piece = sysfs::parse_hex_u16(rest.substr(0, dot));
      if (!piece) return Err{p.unparsable("version", *version)};
      folded = static_cast<std::uint16_t>((folded << 8) | *piece);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    info.usb_version = folded;
  }

  TAMRIX_PROBE(class_code, "bDeviceClass", sysfs::parse_hex_u8);
  TAMRIX_PROBE(subclass, "bDeviceSubClass", sysfs::parse_hex_u8);
  TAMRIX_PROBE(protocol, "bDeviceProtocol", sysfs::parse_hex_u8);
#undef TAMRIX_PROBE

  if (auto speed = p.optional_text("speed")) info.speed = parse_speed(*speed);
  info.manufacturer_string = p.optional_text("manufacturer");
  info.product_string = p.optional_text("product");
  info.serial_number = p.optional_text("serial");
  info.interfaces = probe_interfaces(dir);
  return info;
}

void DeviceList::DirCloser::operator()(DIR* d) const noexcept { ::closedir(d); }

// At the end the stream is closed and dir_ becomes null, so further calls keep returning nullopt.
// A device can vanish between readdir and its probe, so a failed probe moves on to the next entry.
std::optional<DeviceInfo> DeviceList::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    // readdir gives no way past an entry it cannot read: that ends the list like its end.
    const dirent* e = ::readdir(dir_.get());
    if (!e) {
      dir_.reset();
      return std::nullopt;
    }
    if (!is_device_name(e->d_name)) continue;
    auto probed = probe_sysfs_device(root_ / e->d_name);
    if (!probed) {
      TAMRIX_WARN(kTarget, "{}; ignoring device", probed.error());
      continue;
    }
    return std::move(probed).value();
  }
}

// Advances at once so that a new iterator already holds the first device. The position lives in
// the DeviceList, so iterators over the same list share it.
DeviceList::iterator::iterator(DeviceList* list) : list_(list) { ++*this; }

DeviceList::iterator& DeviceList::iterator::operator++() {
  current_ = list_ ? list_->next() : std::nullopt;
  // A null list_ marks the finished state, in which another increment has no effect.
  if (!current_) list_ = nullptr;
  return *this;
}

Result<DeviceList, Error> list_devices(const std::filesystem::path& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    // Copied right away, before another call can change errno.
    const int e = errno;
    if (e == EPERM || e == EACCES)
      return Err{Error::unlogged("/sys/bus/usb/devices/ permission denied", static_cast<std::uint32_t>(e), ErrorKind::PermissionDenied)};
    if (e == ENOENT)
      return Err{Error::unlogged("/sys/bus/usb/devices/ not found", static_cast<std::uint32_t>(e), ErrorKind::Other)};
    return Err{Error::unlogged("failed to open /sys/bus/usb/devices/", static_cast<std::uint32_t>(e), ErrorKind::Other)};
  }
  return DeviceList(root, d);
}

// A device is added once even if the table repeats its id pair, and an empty table matches
// nothing.
Result<std::vector<DeviceInfo>, Error> list_matching(std::span<const VidPid> table, const std::filesystem::path& root) {
  auto list = list_devices(root);
  if (!list) return Err{std::move(list).error()};
  std::vector<DeviceInfo> out;
  while (auto info = list->next()) {
    const VidPid id{info->vendor_id, info->product_id};
    if (std::find(table.begin(), table.end(), id) != table.end()) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace tamrix::usb
