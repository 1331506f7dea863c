// The scan start of the connection panel.
#include "tamrix/gui/local_devices.hpp"

#include <fmt/format.h>

#include <charconv>

#include "tamrix/base/log.hpp"

namespace tamrix::gui {

namespace {

// The code tells the kinds apart inside the made-up addresses of local_record, so two kinds must
// not share one; the label is shown as the protocol.
struct KindRow {
  std::uint8_t code;
  const char* label;
};
constexpr KindRow kCat{0, "CAT"};
constexpr KindRow kComposite{1, "COMPOSITE"};
constexpr KindRow kRtl{2, "RTL"};
constexpr KindRow kFlex{3, "FLEX"};

protocol::GenericDevice local_record(KindRow kind, std::size_t position, std::string name) {
  // Position 256 would wrap round to the identity of position 0; the limit in add_records is what
  // bounds the position.
  const auto i = static_cast<std::uint8_t>(position % 256);
  protocol::GenericDevice d;
  d.hw_type = std::move(name);
  d.protocol = kind.label;
  d.addr = fmt::format("0.0.{}.{}:0", kind.code, i);
  d.mac = format_mac({0, 0, kind.code, 0, 0, i});
  d.source = protocol::GenericDevice::Source::Attached;
  return d;
}

template <class Entry, class Name>
void add_records(ScanRows& rows, KindRow kind, const std::vector<Entry>& entries, Name name) {
  const std::size_t listed = std::min(entries.size(), kLocalRecordsPerKind);
  for (std::size_t i = 0; i < listed; ++i) rows.push_back(local_record(kind, i, name(entries[i])));
  if (entries.size() > listed)
    TAMRIX_WARN(kAppTarget, "{} {} radios are configured; only the first {} can be listed", entries.size(), kind.label,
                kLocalRecordsPerKind);
}

// A name that is unset, or that trimming leaves without a value, gives way to the fallback.
std::string name_or(const std::optional<std::string>& name, std::string fallback) {
  auto trimmed = devices::trimmed_copy(name);
  return trimmed ? *trimmed : std::move(fallback);
}

}  // namespace

std::string format_mac(const std::array<std::uint8_t, 6>& b) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Rows are grouped by kind in a fixed order, and within a kind they follow the registry. Position
// is part of the identity, so removing an entry shifts the addresses of those after it.
ScanRows local_device_records(const devices::DeviceRegistry& registry) {
  ScanRows rows;
  add_records(rows, kCat, registry.cat_entries(), [](const auto& e) { return devices::display_name_with_detail(e); });
  add_records(rows, kComposite, registry.composite_entries(),
              [](const auto& e) { return devices::composite_display_name(e); });
  add_records(rows, kRtl, registry.rtl_entries(),
              [](const auto& e) { return name_or(e.name, fmt::format("RTL-SDR [#{}]", e.device_index)); });
  add_records(rows, kFlex, registry.flex1500_entries(), [](const auto& e) { return name_or(e.name, "FLEX-1500"); });
  return rows;
}

// Accepts exactly four decimal parts of one to three digits, each at most 255. Leading zeros are
// read as decimal, so "010" gives 10.
std::optional<Ipv4Octets> parse_dotted_ipv4(std::string_view s) {
  Ipv4Octets out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The last part takes the whole rest, so a fifth part shows up as a dot among the digits:
    // "1.2.3.4.5" leaves "4.5", which is refused.
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned v = 0;
    // Needs no error check: at most three digits are left, so the value cannot exceed 999.
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

runtime::OneShotReceiver<ScanResult> start_scan(const ScanContext& context, std::optional<Ipv4Octets> target,
                                              bool via_proxy) {
  auto [tx, rx] = runtime::oneshot<ScanResult>();
  std::optional<std::string> proxy;
  if (via_proxy && !context.proxy_url.empty()) proxy = context.proxy_url;
  ScanRows local;
  // Radios attached to this machine are not listed for a scan through the proxy.
  if (!via_proxy)
    local = local_device_records(context.registry ? *context.registry : devices::DeviceRegistry::global());

  // Without a task the sender goes here, unsent: the window sees the end at once.
  if (context.runtime && context.start_discovery)
    context.start_discovery(*context.runtime, std::move(tx), std::move(local), target, std::move(proxy));
  return std::move(rx);
}

}  // namespace tamrix::gui
