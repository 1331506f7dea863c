/*
 * Opens an RTL-SDR dongle, configures it and delivers its byte stream as blocks of complex
 * samples. Opening goes through the host provider if there is one and through sysfs otherwise,
 * then sets rate, ppm, gain, bias tee and frequency and resets the buffer before an RtlSource
 * takes over the device. Reading starts the bulk reader on demand and converts bytes through a
 * lookup table. A failed step comes back as an RtlError whose code names it, except for the bias
 * tee, which is only logged.
 */
#include <cmath>
#include <cstring>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/devices/rtl.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/rtlsdr/zero_if.hpp"

namespace tamrix::devices {
namespace {

using namespace std::chrono_literals;
using rtlsdr::RtlSdrDevice;
using rtlsdr::RtlSdrError;
using rtlsdr::RtlTunerKind;

constexpr const char* kTarget = "tamrix_devices::rtl";
constexpr usb::VidPid kIds[] = {{0x0BDA, 0x2832}, {0x0BDA, 0x2838}};
constexpr std::uint8_t kBulkIn = 0x81;

// Gains are in tenths of a dB, so 496 means 49.6 dB.
constexpr std::int32_t kR82xxGains[] = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
                                        280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
constexpr std::int32_t kE4000Gains[] = {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420};
constexpr std::int32_t kFc0012Gains[] = {-99, -40, 71, 179, 192};
constexpr std::int32_t kFc0013Gains[] = {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67,
                                         68,  70,  71,  179, 181, 182, 184, 186, 188, 191, 197};

// Maps an unsigned byte onto -1 to 1 around the midpoint 127.5: 0 gives -1, 255 gives 1, and 127
// and 128 give about -0.004 and 0.004. No byte maps to exactly zero.
const std::array<double, 256> kIqTable = [] {
  std::array<double, 256> t{};
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = (b - 127.5) / 127.5;
  return t;
}();

using C = RtlError::Code;

template <class E>
RtlError fail(C code, const E& e) { return RtlError{.code = code, .detail = fmt::format("{}", e)}; }
// The serial is stored already quoted, so RtlError::message can print it as it is.
RtlError no_serial(const std::string& serial, const RtlSdrError& e) {
  return RtlError{.code = C::NoSerial, .serial = rtlsdr::debug_quoted(serial), .detail = fmt::format("{}", e)};
}

// A value selects manual tuner gain with the RTL AGC off; no value turns both automatic controls
// on. The first failure returns at once, and steps already taken are not undone.
Result<void, RtlError> apply_gain(RtlSdrDevice& dev, std::optional<std::int32_t> gain) {
  if (gain) {
    if (auto r = dev.rtl_set_tuner_gain_mode(true); !r) return Err{fail(C::ManualGain, r.error())};
    if (auto r = rtlsdr::rtl_demod_write(dev.interface, 0, 0x19, 0x05, 1); !r)
      return Err{fail(C::DisableRtlAgc, r.error())};
    const std::int32_t snapped = rtl_snap_gain(dev.tuner_kind, *gain);
    // The tuner is reached through the demodulator's I2C repeater, which must be open only around
    // the tuner access. It is closed again even when set_gain fails, and the result of closing is
    // dropped so that `set` keeps the tuner's error.
    Result<void, RtlSdrError> set = rtlsdr::rtl_set_i2c_repeater(dev.interface, true);
    if (set) {
      set = dev.tuner->set_gain(dev.interface, snapped);
      (void)rtlsdr::rtl_set_i2c_repeater(dev.interface, false);
    }
    // The error carries the snapped gain, the value the tuner was actually asked for.
    if (!set) return Err{RtlError{.code = C::TunerGain, .number = snapped, .detail = fmt::format("{}", set.error())}};
    return {};
  }
  if (auto r = dev.rtl_set_tuner_gain_mode(false); !r) return Err{fail(C::TunerAgc, r.error())};
  if (auto r = rtlsdr::rtl_demod_write(dev.interface, 0, 0x19, 0x25, 1); !r)
    return Err{fail(C::EnableRtlAgc, r.error())};
  return {};
}

// Opens the dongle itself: through the host provider, else by serial or index in sysfs. The
// provider's keep-alive goes out through `kept`.
Result<RtlSdrDevice, RtlError> find_and_open(const RtlRadioEntry& entry, const std::shared_ptr<usb::UsbfsBackend>& backend,
                                                const std::filesystem::path& sysfs_root, const UsbHost& host,
                                                std::shared_ptr<void>& kept) {
  const std::optional<std::string> serial = trimmed_copy(entry.serial);
  // On this path the provider picks the device by ids and serial; device_index plays no part.
  if (host) {
    auto opened = usb_host::open_device(host, kIds, serial);
    if (!opened) return Err{RtlError{.code = C::HostProvider, .detail = opened.error().message()}};
    // Handed to the caller before the steps that can fail, so the provider's handle stays alive as
    // long as the device opened on its descriptor.
    kept = opened->keep_alive;
    const bool blog_v4 = rtlsdr::is_rtlsdr_blog_v4(opened->manufacturer, opened->product);
    auto dev = usb::Device::from_fd(opened->fd, backend);
    if (!dev) return Err{fail(C::OpenFailed, RtlSdrError::open_failed(dev.error()))};
    auto rtl = RtlSdrDevice::open(*dev, blog_v4);
    if (!rtl) return Err{fail(C::OpenFailed, rtl.error())};
    return std::move(rtl).value();
  }

  std::uint32_t index = entry.device_index;
  // A serial takes precedence over device_index. The first device whose serial equals the trimmed
  // text wins, and its position in the listing becomes the index.
  if (serial) {
    auto listed = usb::list_matching(kIds, sysfs_root);
    if (!listed) return Err{no_serial(*serial, RtlSdrError::open_failed(listed.error()))};
    std::optional<std::uint32_t> found;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      if ((*listed)[i].serial_number == *serial) {
        found = static_cast<std::uint32_t>(i);
        break;
      }
    }
    if (!found) return Err{no_serial(*serial, RtlSdrError::no_device_with_serial(*serial))};
    index = *found;
  }
  // From here on errors name the index, even when a serial led to it.
  auto fail_at = [&](const RtlSdrError& e) {
    return Err{RtlError{.code = C::OpenIndex, .number = index, .detail = fmt::format("{}", e)}};
  };
  auto listed = usb::list_matching(kIds, sysfs_root);
  if (!listed) return fail_at(RtlSdrError::open_failed(listed.error()));
  // Also covers an empty listing, where even index 0 is refused.
  if (index >= listed->size()) return fail_at(RtlSdrError::no_device_at_index(index));
  const usb::DeviceInfo& info = (*listed)[index];
  const bool blog_v4 = rtlsdr::is_rtlsdr_blog_v4(info.manufacturer_string, info.product_string);
  auto dev = info.open(backend);
  if (!dev) return fail_at(RtlSdrError::open_failed(dev.error()));
  auto rtl = RtlSdrDevice::open(*dev, blog_v4);
  if (!rtl) return fail_at(rtl.error());
  return std::move(rtl).value();
}

}  // namespace

std::span<const usb::VidPid> rtl_usb_ids() { return kIds; }

// The shift divides the rate by 524288, and the result is held between 1 and 4 units of 16384
// bytes. 250000 Hz gives 0 and so 16384 bytes, 2048000 Hz gives 3 and 49152 bytes, 2400000 Hz
// gives 4 and 65536 bytes.
std::size_t rtl_block_bytes(std::uint32_t rate_hz) {
  const std::uint32_t k = rate_hz >> 19;
  return 16384u * (k == 0 ? 1u : std::min<std::uint32_t>(k, 4));
}

const std::array<double, 256>& rtl_iq_table() { return kIqTable; }

void rtl_convert_iq(std::span<const std::uint8_t> bytes, std::vector<std::complex<double>>& out) {
  const std::size_t n = bytes.size() / 2;
  out.resize(n);
  const std::uint8_t* p = bytes.data();
  std::complex<double>* o = out.data();
  for (std::size_t i = 0; i < n; ++i) o[i] = {kIqTable[p[2 * i]], kIqTable[p[2 * i + 1]]};
}

std::span<const std::int32_t> rtl_gain_table(RtlTunerKind kind) {
  switch (kind) {
    case RtlTunerKind::R820T:
    case RtlTunerKind::R828D: return kR82xxGains;
    case RtlTunerKind::E4000: return kE4000Gains;
    case RtlTunerKind::FC0012: return kFc0012Gains;
    case RtlTunerKind::FC0013: return kFc0013Gains;
    case RtlTunerKind::FC2580:
    case RtlTunerKind::None: break;
  }
  return {};
}

// For an R820T, 300 becomes 297, the closest entry. A tuner without a table gets the requested
// value unchanged.
std::int32_t rtl_snap_gain(RtlTunerKind kind, std::int32_t g) {
  const auto table = rtl_gain_table(kind);
  if (table.empty()) return g;
  return table[rtlsdr::nearest_index(table, g)];
}

RtlSource::RtlSource(std::shared_ptr<void> host, RtlSdrDevice device, std::uint32_t rate)
    : host_handle_(std::move(host)), buf_(rtl_block_bytes(rate), 0), device_(std::move(device)), sample_rate_hz_(rate) {}

RtlSource::~RtlSource() {
  device_.reset();  // the device first (its release), then the provider's keep-alive
  host_handle_.reset();
}

Result<void, RtlError> RtlSource::retune(std::uint32_t hz) {
  if (auto r = device_->set_center_freq(hz); !r) return Err{RtlError{.code = C::Retune, .hz = hz, .detail = fmt::format("{}", r.error())}};
  return {};
}

Result<void, RtlError> RtlSource::set_gain(std::optional<std::int32_t> tenth_db) { return apply_gain(*device_, tenth_db); }

// Returns the number of samples written to `out`. Zero means that the read timed out; `out` then
// still holds what it held before, so callers must go by the count.
Result<std::size_t, RtlError> RtlSource::read_block(std::vector<std::complex<double>>& out) {
  RtlSdrDevice& dev = *device_;
  if (!dev.reader) {
    auto ep = dev.interface.endpoint(kBulkIn, usb::TransferType::Bulk);
    if (!ep) return Err{fail(C::Read, RtlSdrError::bulk_endpoint_missing(ep.error()))};
    // The transfer size is the smaller of the device's limit and the buffer rounded down to 512
    // bytes, each raised to at least 512. A limit of 16384 with a 49152 byte buffer gives 16384.
    const std::size_t whole = (buf_.size() / 512) * 512;
    const std::size_t size = std::min<std::size_t>(std::max<std::size_t>(dev.max_transfer_bytes, 512),
                                                   std::max<std::size_t>(whole, 512));
    usb::EndpointRead reader(std::move(ep).value(), size);
    reader.set_read_timeout(2s);
    reader.set_num_transfers(8);
    dev.reader.emplace(std::move(reader));
  }
  auto got = dev.reader->fill();
  if (!got) {
    const usb::IoError e = got.error();
    if (e.kind == usb::IoErrorKind::TimedOut) return std::size_t{0};
    // A reader that failed fails every later call at once: the next call starts a fresh one.
    dev.reader.reset();
    return Err{fail(C::Read, RtlSdrError::bulk_read(e))};
  }
  // The reader may hold more than the buffer takes. Only the copied bytes are consumed, so the
  // rest is left for the next call.
  const std::size_t n = std::min(got->size(), buf_.size());
  std::memcpy(buf_.data(), got->data(), n);
  dev.reader->consume(n);
  rtl_convert_iq(std::span<const std::uint8_t>(buf_.data(), n), out);
  return n / 2;
}

Result<RtlSource, RtlError> open_rtlsdr(const RtlRadioEntry& entry, const UsbHost& host) {
  return open_rtlsdr_with(entry, usb::kernel_backend(), usb::kSysfsDevicesRoot, host);
}

Result<RtlSource, RtlError> open_rtlsdr_with(const RtlRadioEntry& entry, std::shared_ptr<usb::UsbfsBackend> backend,
                                                const std::filesystem::path& sysfs_root, const UsbHost& host) {
  std::shared_ptr<void> kept;  // declared before the device: released after it
  auto opened = find_and_open(entry, backend, sysfs_root, host, kept);
  if (!opened) return Err{std::move(opened).error()};
  RtlSdrDevice dev = std::move(opened).value();

  if (auto r = dev.rtl_set_sample_rate(entry.sample_rate); !r)
    return Err{RtlError{.code = C::SampleRate, .hz = entry.sample_rate, .detail = fmt::format("{}", r.error())}};
  if (auto r = dev.rtl_set_ppm(entry.ppm); !r) return Err{RtlError{.code = C::Ppm, .number = entry.ppm, .detail = fmt::format("{}", r.error())}};
  const std::optional<std::int32_t> gain = entry.gain_tenths_db;
  if (auto r = apply_gain(dev, gain); !r) return Err{std::move(r).error()};
  // The bias tee is set either way, so a port switched off by the user carries no DC.
  if (auto r = dev.rtl_set_bias_tee(entry.bias_tee); !r) {
    // A failure here does not stop the open, unlike the other configuration steps.
    if (entry.bias_tee) TAMRIX_WARN(kTarget, "RTL-SDR: enabling bias-tee failed (continuing): {}", r.error());
    else TAMRIX_WARN(kTarget, "RTL-SDR: disabling bias-tee failed (continuing): {}", r.error());
  }
  // Must precede the cast: 4294967295 Hz is the highest value that fits, and 4294967296 would wrap
  // to 0.
  if (entry.frequency >= (std::uint64_t{1} << 32))
    return Err{RtlError{.code = C::OutOfRange, .hz = entry.frequency}};
  const auto freq = static_cast<std::uint32_t>(entry.frequency);
  if (auto r = dev.set_center_freq(freq); !r) return Err{RtlError{.code = C::Tune, .hz = freq, .detail = fmt::format("{}", r.error())}};
  if (auto r = dev.rtl_reset_buffer(); !r) return Err{fail(C::ResetBuffer, r.error())};

  // Shows the gain as configured, before snapping: 300 is logged as 30.0 dB.
  const std::string gain_text = gain ? fmt::format("{:.1f} dB", *gain / 10.0) : std::string("auto");
  TAMRIX_INFO(kTarget, "RTL-SDR open: {} tuner, {} Hz @ {} Msps, gain {}", rtlsdr::tuner_kind_name(dev.tuner_kind), freq,
              entry.sample_rate / 1e6, gain_text);
  return RtlSource(std::move(kept), std::move(dev), entry.sample_rate);
}

}  // namespace tamrix::devices
