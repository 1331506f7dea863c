/*
 * Connects a FLEX-1500 over USB and presents it as a protocol link like that of a network radio.
 * Flex1500Link::connect moves the blocking work to a pool thread, where open_flex1500 finds the
 * device, queries its firmware, configures it, loads the image calibration and claims both
 * isochronous endpoints, in that order. It then splits a set of channels and a ring between the
 * transport, which takes over the device, and the LinkHandles the caller gets. The transport is
 * spawned last, so a failure before that returns an error with no task left behind. Rediscovery
 * looks for an attached device without opening it.
 */
#include "tamrix/base/log.hpp"
#include "tamrix/open/flex.hpp"
#include "tamrix/open/open.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/radio/event.hpp"

namespace tamrix::open {

using namespace devices;  // the records radios are opened from
namespace {

using flex1500::Flex1500;
using flex1500::Flex1500Antenna;
using flex1500::Flex1500Error;

constexpr const char* kTarget = "tamrix_devices::flex";
constexpr std::uint8_t kOpenGainStep = 1;  // 0 dB

// The capability entries this radio changes.
constexpr std::int8_t kLnaGainMinDb = -10;
constexpr std::int8_t kLnaGainMaxDb = 30;

// Adds in 128 bits, so no pair of 64-bit inputs can overflow, and floors a negative result at
// zero. 7000000 with an offset of 500 gives 7000500; 7000000 with -8000000 gives 0. The largest
// possible sum, 2^64 - 2, still fits the return type.
std::uint64_t floored_sum(std::int64_t hz, std::int64_t offset) {
  const __int128 sum = static_cast<__int128>(hz) + offset;
  return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
}

// The provider's keep-alive goes out through `kept`.
Result<Flex1500, std::string> find_and_open(const Flex1500UsbAccess& usb, const UsbHost& host, std::shared_ptr<void>& kept) {
  // An injected backend takes precedence; otherwise the kernel's is used.
  const std::shared_ptr<usb::UsbfsBackend> backend = usb.backend ? usb.backend : usb::kernel_backend();
  std::optional<usb::Device> device;
  if (host) {
    auto opened = devices::usb_host::open_device(host, flex1500::kUsbIds, std::nullopt);
    if (!opened) return Err{opened.error().message()};
    // Handed to the caller before the descriptor is used, so the provider's grant is held from
    // here on, also when a later step fails.
    kept = opened->keep_alive;
    auto dev = usb::Device::from_fd(opened->fd, backend);
    if (!dev) return Err{Flex1500Error::usb_open(dev.error()).to_string()};
    device.emplace(std::move(dev).value());
  } else {
    auto listed = usb::list_matching(flex1500::kUsbIds, usb.sysfs_root);
    if (!listed) return Err{Flex1500Error::usb_open(listed.error()).to_string()};
    if (listed->empty()) return Err{Flex1500Error::not_found().to_string()};
    // With several matching radios attached, the first one listed is opened.
    auto dev = listed->front().open(backend);
    if (!dev) return Err{Flex1500Error::usb_open(dev.error()).to_string()};
    device.emplace(std::move(dev).value());
  }
  auto flex = Flex1500::open_interface(*device);
  if (!flex) return Err{flex.error().to_string()};
  return std::move(flex).value();
}

// Applies the settings in sequence; the first failure ends it and the remaining steps are not
// sent. rx and tx are the wanted frequencies, with the offset from the settings already added.
Result<void, Flex1500Error> configure(Flex1500& dev, const Flex1500Link& link, std::uint64_t rx, std::uint64_t tx) {
  TAMRIX_TRY(dev.set_rx_antenna(link.rx_antenna));
  TAMRIX_TRY(dev.set_gain_step(kOpenGainStep));
  // The receiver is tuned below the wanted frequency by the LO offset, and the transport's mixer
  // shifts the signal back. With an offset of 9000, 14100000 tunes to 14091000, while 5000 gives 0
  // instead of wrapping around.
  TAMRIX_TRY(dev.set_rx_frequency(rx > link.lo_offset_hz ? rx - link.lo_offset_hz : 0));
  Flex1500Antenna tx_antenna = link.tx_antenna;
  if (!flex1500::antenna_may_transmit(tx_antenna)) {
    TAMRIX_WARN(kTarget, "FLEX-1500 tx_antenna {} cannot transmit; using {}", tx_antenna, Flex1500Antenna::Pa);
    tx_antenna = Flex1500Antenna::Pa;
  }
  TAMRIX_TRY(dev.set_tx_antenna(tx_antenna));
  // Has to look at the antenna after the substitution above: the filter is bypassed for each one
  // but the PA.
  dev.set_tx_filter_bypass(tx_antenna != Flex1500Antenna::Pa);
  TAMRIX_TRY(dev.select_tx_filter());
  return dev.set_tx_frequency(tx);
}

// Takes its arguments by value, since they must outlive the suspension, and copies them again into
// the job for the pool thread. Without a current runtime the check below fails.
runtime::Task<radio::LinkResult> open_on_pool(Flex1500Link link, protocol::DiscoveredDevice radio,
                                              protocol::LinkSettings settings) {
  const std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  TAMRIX_CHECK(rt.has_value(), "the FLEX-1500 connects from a runtime task");
  const runtime::RuntimeHandle handle = *rt;
  // The runtime handle goes along because open_flex1500 spawns the transport's task from the pool
  // thread.
  auto job = handle.spawn_blocking(
      [link, radio, settings, handle]() { return open_flex1500(link, radio, settings, handle); });
  auto joined = co_await std::move(job).join_async();
  // There are two layers of failure: the job itself may not have completed, or it completed and
  // returned an open error. Both become an I/O error of the protocol.
  if (!joined.ok())
    co_return Err{protocol::ProtocolError::io(fmt::format("FLEX-1500 open: {}", runtime::to_string(joined.error())))};
  Result<protocol::LinkHandles, FlexOpenError> opened = std::move(joined).value();
  if (!opened.ok()) co_return Err{protocol::ProtocolError::io(opened.error().message())};
  co_return std::move(opened).value();
}


}  // namespace

std::string FlexOpenError::message() const {
  switch (code) {
    case Code::Open: return fmt::format("FLEX-1500 open: {}", detail);
    case Code::Firmware: return fmt::format("FLEX-1500 firmware query: {}", detail);
    case Code::Setup: return fmt::format("FLEX-1500 setup: {}", detail);
    case Code::RxEndpoint: return fmt::format("FLEX-1500 RX endpoint: {}", detail);
    case Code::TxEndpoint: return fmt::format("FLEX-1500 TX endpoint: {}", detail);
  }
  // Reached for a code outside the named ones.
  return detail;
}

// Blocks on USB traffic, so it belongs on a pool thread, as in open_on_pool. The step that failed
// is recorded in the error's code, which message() turns into the prefix of its text.
Result<protocol::LinkHandles, FlexOpenError> open_flex1500(const Flex1500Link& link, const protocol::DiscoveredDevice& radio,
                                                           const protocol::LinkSettings& settings,
                                                           const runtime::RuntimeHandle& rt) {
  using C = FlexOpenError::Code;
  if (settings.sample_rate != kFlexSampleRate)
    TAMRIX_WARN(kTarget, "FLEX-1500 runs at {} Hz only; ignoring requested {} Hz", kFlexSampleRate,
                settings.sample_rate);

  std::shared_ptr<void> host;  // declared before the device: released after it
  auto opened = find_and_open(link.usb_access, link.usb_host, host);
  if (!opened) return Err{FlexOpenError{C::Open, std::move(opened).error()}};
  Flex1500 dev = std::move(opened).value();

  auto firmware = dev.query_firmware();
  if (!firmware) return Err{FlexOpenError{C::Firmware, fmt::format("{}", firmware.error())}};
  TAMRIX_DEBUG(kTarget, "FLEX-1500 firmware {:#010x}", *firmware);

  // The first receive frequency is the one that counts; an empty list is treated as 0 before the
  // offset is added.
  const std::int64_t first_rx = settings.rx_frequencies.empty() ? 0 : settings.rx_frequencies.front();
  const std::uint64_t rx = floored_sum(first_rx, settings.frequency_offset);
  const std::uint64_t tx = floored_sum(settings.tx_frequency, settings.frequency_offset);
  if (auto r = configure(dev, link, rx, tx); !r) return Err{FlexOpenError{C::Setup, fmt::format("{}", r.error())}};

  std::optional<flex1500::Flex1500Calibration> calibration;
  if (link.iq_balance) {
    auto loaded = flex1500::calibration::load(dev);
    // Unusable calibration data does not fail the open: the optional stays empty and the transport
    // runs without correction.
    if (loaded) calibration = *loaded;
    else TAMRIX_WARN(kTarget, "FLEX-1500 image calibration unusable, running uncorrected: {}", loaded.error());
  } else {
    TAMRIX_INFO(kTarget, "FLEX-1500 image rejection disabled by config");
  }

  auto rx_ep = dev.interface().endpoint(flex1500::kRxEndpoint, usb::TransferType::Isochronous);
  if (!rx_ep)
    return Err{FlexOpenError{C::RxEndpoint, fmt::format("{}", Flex1500Error::missing_endpoint(flex1500::kRxEndpoint, rx_ep.error()))}};
  auto tx_ep = dev.interface().endpoint(flex1500::kTxEndpoint, usb::TransferType::Isochronous);
  if (!tx_ep)
    return Err{FlexOpenError{C::TxEndpoint, fmt::format("{}", Flex1500Error::missing_endpoint(flex1500::kTxEndpoint, tx_ep.error()))}};

  // Each channel is split, one end for the transport and the other for the caller's handles. The
  // ring is shared instead: the producer in the handles fills it and the transport drains it.
  auto [command_tx, command_rx] = runtime::Channel<protocol::Protocol1Command>::bounded(kFlexCommandQueue);
  auto [iq_tx, iq_rx] = runtime::Channel<std::vector<protocol::Iq>>::bounded(kFlexIqQueue);
  auto [status_tx, status_rx] = runtime::Channel<protocol::Protocol1Status>::bounded(kFlexStatusQueue);
  auto ring = std::make_shared<SpscRing<protocol::Iq>>(kFlexTxRing);

  const std::uint32_t version = *firmware;
  // The provider's keep-alive moves to the transport, which releases it after the device.
  Flex1500TransportEnds ends{std::move(command_rx), std::move(iq_tx), std::move(status_tx), ring, std::move(host)};
  Flex1500TransportSettings ts;
  ts.rx_frequency = rx;
  ts.tx_frequency = tx;
  ts.lo_offset_hz = link.lo_offset_hz;
  ts.dc_block = link.dc_block;
  // Maps the drive byte to 0..1; 51 becomes 0.2.
  ts.drive = settings.drive / 255.0;
  ts.calibration = calibration;
  auto transport = std::make_unique<Flex1500Transport>(std::move(dev), std::move(rx_ep).value(), std::move(tx_ep).value(),
                                                       std::move(ends), std::move(ts), link.usb_access.timing);

  protocol::LinkHandles handles;
  handles.rx_iq = std::move(iq_rx);
  handles.status = std::move(status_rx);
  handles.tx_iq = protocol::TxIqProducer(ring);
  handles.commands = std::move(command_tx);
  // Starts the transport's loop, so the transport and its channel ends have to be complete by now.
  handles.task = Flex1500Transport::spawn(rt, std::move(transport));
  TAMRIX_INFO(kTarget, "FLEX-1500 connected ({}), firmware {:#010x}", radio, version);
  return handles;
}

// Not a coroutine itself: the link is copied and the state turned into settings during the call,
// so neither has to outlive it.
runtime::Task<radio::LinkResult> Flex1500Link::connect(protocol::DiscoveredDevice device, const radio::RadioState& state) {
  return open_on_pool(*this, std::move(device), radio::link_settings(state));
}

void Flex1500Link::adjust_capabilities(radio::Capabilities& caps) {
  caps.lna_gain_min_db = kLnaGainMinDb;
  caps.lna_gain_max_db = kLnaGainMaxDb;
  caps.flags.has_rf_gain = true;
  // These flags describe hardware the generic capabilities may claim and are all cleared for this
  // radio.
  caps.flags.has_attenuator = caps.flags.has_coupler = caps.flags.has_reflected = false;
}

runtime::Task<std::optional<protocol::DiscoveredDevice>> Flex1500Link::rediscover(protocol::SocketAddr last_address,
                                                                                   protocol::MacAddress mac) {
  // Found again once it is attached again (a host provider is asked by the next connect).
  const std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  // Gives up quietly when there is no runtime, where connecting would fail a check.
  if (!rt) co_return std::nullopt;
  // Captures a copy of the path and a flag instead of the link, so the pool job holds no reference
  // to it.
  auto job = rt->spawn_blocking([root = usb_access.sysfs_root, from_host = usb_host != nullptr] {
    if (from_host) return true;
    auto listed = usb::list_matching(flex1500::kUsbIds, root);
    return listed.ok() && !listed->empty();
  });
  auto joined = co_await std::move(job).join_async();
  if (!joined.ok() || !joined.value()) co_return std::nullopt;
  protocol::DiscoveredDevice again = flex1500_discovery_record();
  // The fresh record takes the caller's address and MAC, so the radio keeps the identity it had
  // before.
  again.addr = last_address;
  again.mac = mac;
  TAMRIX_DEBUG(kTarget, "FLEX-1500 is attached again");
  co_return again;
}

}  // namespace tamrix::open
