#pragma once
// Opening a configured RTL-SDR dongle, and the sample source the RTL-SDR radio reads.
#include <array>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/devices/persist.hpp"
#include "tamrix/devices/rtl_error.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/rtlsdr/rtl2832.hpp"
#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/enumeration.hpp"

namespace tamrix::devices {

// (0x0BDA, 0x2832) and (0x0BDA, 0x2838).
std::span<const usb::VidPid> rtl_usb_ids();

// Bytes of one block at a sample rate: 16,384 × clamp(rate >> 19, 1, 4).
std::size_t rtl_block_bytes(std::uint32_t rate_hz);
// Byte b as (b − 127.5) / 127.5.
const std::array<double, 256>& rtl_iq_table();
// Interleaved I/Q bytes to samples (a trailing odd byte is ignored); `out` keeps its capacity.
void rtl_convert_iq(std::span<const std::uint8_t> bytes, std::vector<std::complex<double>>& out);

// The manual gain tables by tuner; empty for the tuners that take any value.
std::span<const std::int32_t> rtl_gain_table(rtlsdr::RtlTunerKind kind);
// The table entry nearest to a gain (a tie goes to the lower entry); unchanged without a table.
std::int32_t rtl_snap_gain(rtlsdr::RtlTunerKind kind, std::int32_t tenth_db);

class RtlSource {
 public:
  RtlSource(RtlSource&&) noexcept = default;
  RtlSource& operator=(RtlSource&&) noexcept = default;
  ~RtlSource();

  std::uint32_t sample_rate() const { return sample_rate_hz_; }
  Result<void, RtlError> retune(std::uint32_t hz);
  // Manual gain in tenths of a dB, or automatic gain.
  Result<void, RtlError> set_gain(std::optional<std::int32_t> tenth_db);
  // The next block into `out`; the sample count, 0 after a read time-out (out untouched).
  Result<std::size_t, RtlError> read_block(std::vector<std::complex<double>>& out);

  const rtlsdr::RtlSdrDevice& device() const { return *device_; }
  std::size_t block_bytes() const { return buf_.size(); }

 private:
  friend Result<RtlSource, RtlError> open_rtlsdr_with(const RtlRadioEntry&, std::shared_ptr<usb::UsbfsBackend>,
                                                        const std::filesystem::path&, const UsbHost&);
  RtlSource(std::shared_ptr<void> host, rtlsdr::RtlSdrDevice device, std::uint32_t rate);

  // Declared first so that it goes last, after the device.
  std::shared_ptr<void> host_handle_;
  std::vector<std::uint8_t> buf_;
  std::optional<rtlsdr::RtlSdrDevice> device_;
  std::uint32_t sample_rate_hz_ = 0;
};

// Finds, opens and configures the dongle of one entry: through `host` when there is one, else
// by serial or index in sysfs. Blocking: run it on the blocking pool.
Result<RtlSource, RtlError> open_rtlsdr(const RtlRadioEntry& entry, const UsbHost& host = {});
// The same with another usbfs backend and sysfs directory (tests).
Result<RtlSource, RtlError> open_rtlsdr_with(const RtlRadioEntry& entry, std::shared_ptr<usb::UsbfsBackend> backend,
                                                const std::filesystem::path& sysfs_root, const UsbHost& host = {});

}  // namespace tamrix::devices
