#pragma once
// Opening a radio configured on this computer: one request in, one record out, whatever the
// kind. The radio's task is running on the current runtime when the record comes back.
//
//   OpenRequest req{LocalDeviceKind::RTL, 0, {}, std::move(taps), false};
//   auto opened = co_await open_configured_radio(std::move(req));
//   if (!opened) show(opened.error().message());
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamrix/audio/buffer_pool.hpp"
#include "tamrix/audio/host.hpp"
#include "tamrix/audio/mic_source.hpp"
#include "tamrix/base/check.hpp"
#include "tamrix/base/result.hpp"
#include "tamrix/devices/audio_host.hpp"
#include "tamrix/devices/cat_open.hpp"
#include "tamrix/open/flex.hpp"
#include "tamrix/devices/registry.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/protocol/device.hpp"
#include "tamrix/radio/composite.hpp"
#include "tamrix/radio/radio.hpp"
#include "tamrix/radio/rtlsdr.hpp"
#include "tamrix/radio/run.hpp"
#include "tamrix/radio/traditional.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/time.hpp"
#include "tamrix/spectrum/frame.hpp"
#include "tamrix/types/command_fwd.hpp"
#include "tamrix/types/radio_set.hpp"

namespace tamrix::open {

// The records radios are opened from.
using devices::AudioTap;
using devices::CatOpenOptions;
using devices::CatOpenParams;
using devices::CatRadioEntry;
using devices::CompositeEntry;
using devices::DeviceRegistry;
using devices::Flex1500Entry;
using devices::FlexAntenna;
using devices::RtlRadioEntry;

inline constexpr const char* kOpenTarget = "tamrix_devices::open";

inline constexpr std::size_t kOpenAudioQueue = 256;  // blocks
inline constexpr std::size_t kAudioTapQueue = 64;    // blocks, made by the session
inline constexpr std::chrono::seconds kReadyDeadline{6};
inline constexpr std::chrono::seconds kHpsdrSearchTimeout{2};
inline constexpr double kRtlLevelCalibrationDb = -73.0;

// The kind of a radio configured on this computer; the value travels in the third octet of a
// local record's placeholder address.
enum class LocalDeviceKind : std::uint8_t { CAT = 0, COMPOSITE = 1, RTL = 2, FLEX = 3 };
inline constexpr std::uint8_t kLocalDeviceKinds = 4;

// The session's taps (audio_host.hpp): a receive-only tap is the radio actor's tap of kind 1,
// the other its tap of kind 0.
inline std::uint8_t tap_kind(const AudioTap& tap) noexcept { return tap.receive_only ? 1 : 0; }

using Ipv4 = std::array<std::uint8_t, 4>;

struct OpenRequest {
  LocalDeviceKind kind = LocalDeviceKind::CAT;
  std::size_t index = 0;
  std::vector<Ipv4> hosts;  // where a composite also looks for HPSDR members known by MAC
  std::vector<AudioTap> audio_taps;
  bool deliver_audio = false;  // FLEX-1500 only: audio to audio_rx instead of played by the radio
};

struct OpenedRadio {
  std::string name;
  types::RangeList rx_only_bands;
  std::vector<AudioTap> audio_taps;
  runtime::Sender<types::RadioCommand> command_tx;
  runtime::Receiver<radio::RadioEvent> event_rx;
  std::shared_ptr<audio::SampleBufferPool> buffer_pool;
  runtime::Receiver<spectrum::SpectrumFrame> spectrum_rx;
  runtime::Receiver<spectrum::SpectrumFrame> monitor_rx;
  runtime::Receiver<spectrum::SpectrumFrame> tx_spectrum_rx;
  runtime::TaskHandle<void> task_handle;
  std::optional<runtime::Receiver<radio::SampleBlock>> audio_rx;
  std::optional<audio::HeadlessMicWriter> mic_producer;
  // The FLEX-1500 actor's path for PTT, TUNE and key releases and Stop past a full command
  // queue; null for the other kinds.
  std::shared_ptr<radio::SafetyLane> safety;
};

// Why a radio configured on this computer did not open: a code with its fixed text, the index
// asked for, and the failing step's own text where the code takes one.
class OpenError {
 public:
  enum class Kind : std::uint8_t { Failed, NotConfigured };
  enum class Code : std::uint8_t {
    NoCatRadio,        // no CAT radio configured at index {index}
    NoCompositeRadio,  // no composite radio configured at index {index}
    NoRtlSdr,          // no RTL-SDR configured at index {index}
    NoFlex1500,        // no FLEX-1500 configured at index {index}
    NoRadioOfKind,     // no radio of kind {index} configured
    Misconfigured,     // a configuration fault found while opening: {detail}
    RtlOpenPanicked,   // RTL-SDR open task panicked: {detail}
    FlexCreate,        // FLEX-1500: {detail}
    Failed,            // a step that failed, in its own words: {detail}
    // The next three are Failed ones a caller may treat apart, in the failing step's words.
    DeviceUnavailable,  // the device could not be opened or reached (absent, busy, unplugged): {detail}
    NotReady,           // the device opened, but its radio stopped, stayed silent or reported a fault: {detail}
    Unsupported,        // the device answered, but is one this console cannot drive: {detail}
  };

  // The not-configured codes that name an index.
  static OpenError missing(Code code, std::size_t index) { return OpenError(code, index, {}); }
  static OpenError with_detail(Code code, std::string detail) { return OpenError(code, 0, std::move(detail)); }
  static OpenError failed(std::string text) { return with_detail(Code::Failed, std::move(text)); }
  static OpenError device_unavailable(std::string text) { return with_detail(Code::DeviceUnavailable, std::move(text)); }
  static OpenError not_ready(std::string text) { return with_detail(Code::NotReady, std::move(text)); }
  static OpenError unsupported(std::string text) { return with_detail(Code::Unsupported, std::move(text)); }
  static OpenError not_configured(std::string text) { return with_detail(Code::Misconfigured, std::move(text)); }

  Code code() const noexcept { return code_; }
  Kind kind() const noexcept;
  std::size_t index() const noexcept { return index_; }
  const std::string& detail() const noexcept { return detail_; }
  // The display: the code's text with its values, for either kind.
  std::string message() const;

 private:
  OpenError(Code c, std::size_t index, std::string detail) : code_(c), index_(index), detail_(std::move(detail)) {}
  Code code_;
  std::size_t index_;
  std::string detail_;
};
// The fixed text of a code, "{index}" and "{detail}" where its values go.
std::string_view open_error_text(OpenError::Code code) noexcept;

using OpenResult = Result<OpenedRadio, OpenError>;

// Takes a receiver out of a radio record. The constructors always fill the slots, so a missing
// one is a programming error.
template <class T>
runtime::Receiver<T> take_receiver(std::optional<runtime::Receiver<T>>& slot, const char* what) {
  TAMRIX_CHECK(slot.has_value(), what);
  runtime::Receiver<T> rx = std::move(*slot);
  slot.reset();
  return rx;
}

// ---- Readiness ----------------------------------------------------------------------------

using radio::ReadyResult;
using radio::ReadySender;
using radio::ReadyReceiver;

enum class ReadyOutcome : std::uint8_t { Ok, Error, Dropped, Deadline };
struct ReadyReport {
  ReadyOutcome outcome = ReadyOutcome::Ok;
  std::string error;  // the radio's text, for Error
};
// Waits for the one report of a starting radio, at most `deadline` from now.
runtime::Task<ReadyReport> await_ready_report(ReadyReceiver& ready, runtime::Duration deadline);

// Why a single starting radio was not taken: it ended first, stayed silent past the deadline,
// or reported a start-up failure (its own text).
struct ReadyError {
  enum class Code : std::uint8_t {
    Stopped,   // {label} stopped before it reported being ready
    Late,      // {label} did not come up within {deadline}
    NotReady,  // {label} is not ready — {detail}
  };
  Code code = Code::Stopped;
  std::string label;
  runtime::Duration deadline{};
  std::string detail;

  std::string message() const;
};

// The single radio's wait: the task back when it reported success, else (logged, the task
// aborted and joined) the ReadyError.
runtime::Task<Result<runtime::TaskHandle<void>, ReadyError>> wait_child_ready(std::string label,
                                                                               runtime::TaskHandle<void> task,
                                                                               ReadyReceiver ready,
                                                                               runtime::Duration deadline = kReadyDeadline);

// Aborts every task first, then waits for each in order; outcomes are discarded.
runtime::Task<void> abort_and_join_children(std::vector<runtime::TaskHandle<void>> tasks);

// A CAT radio that powers the rig on may take the power-on wait plus the audio retries before
// it reports: base + power-on timeout (20 s when unset) + 10 s; base otherwise. Saturating.
runtime::Duration cat_ready_deadline(const CatOpenParams& params, runtime::Duration base = kReadyDeadline);

// ---- Task bodies --------------------------------------------------------------------------

runtime::Task<void> run_cat_task(radio::TraditionalRadio radio, ReadySender ready);
runtime::Task<void> run_rtl_task(radio::RtlSdrRadio radio, ReadySender ready);
runtime::Task<void> run_flex1500_task(radio::Radio radio, radio::RunOptions options = {});
runtime::Task<void> run_composite_rtl_child(radio::RtlSdrRadio radio, std::string name, ReadySender ready);
runtime::Task<void> run_composite_cat_child(radio::TraditionalRadio radio, std::string name, ReadySender ready);
runtime::Task<void> run_composite_hermes_child(radio::Radio radio, std::string name, radio::RunOptions options = {});
runtime::Task<void> run_composite_orchestrator(radio::CompositeRadio radio);

// ---- Opening ------------------------------------------------------------------------------

// The LAN-wide and the address-aimed HPSDR discovery; empty members use the protocol layer's.
struct HpsdrSearch {
  std::function<runtime::Task<std::vector<protocol::DiscoveredDevice>>(runtime::Duration)> lan;
  std::function<runtime::Task<std::vector<protocol::DiscoveredDevice>>(protocol::SocketAddr, runtime::Duration)> at;
  runtime::Duration timeout = kHpsdrSearchTimeout;
};

// Opens an RTL-SDR entry's dongle; blocking, run on the blocking pool.
using RtlOpener = std::function<Result<std::unique_ptr<radio::RtlSource>, devices::RtlError>(const RtlRadioEntry&)>;
// The product's: open_rtlsdr, boxed.
Result<std::unique_ptr<radio::RtlSource>, devices::RtlError> open_rtl_source(const RtlRadioEntry& entry,
                                                                              const devices::UsbHost& host = {});

// Where opening finds what it needs. The product uses the defaults; tests replace devices,
// searches and waits.
struct OpenContext {
  DeviceRegistry* registry = nullptr;  // null: the process-wide one
  runtime::Duration ready_deadline = kReadyDeadline;
  CatOpenOptions cat;
  audio::HostPtr audio_host;  // the sound layer CAT radios open their cards on; null: ALSA
  RtlOpener open_rtl;        // empty: open_rtl_source through usb_host
  Flex1500UsbAccess flex_usb;
  // A hosting program's USB provider, asked first by the RTL-SDR and FLEX-1500 roads; null:
  // every USB radio is opened through its device node.
  devices::UsbHost usb_host;
  HpsdrSearch hpsdr;
  radio::RunOptions radio_run;  // FLEX-1500 and HPSDR members
  // Starts the FLEX-1500 actor's task; empty: run_flex1500_task on the current runtime.
  std::function<runtime::TaskHandle<void>(radio::Radio)> start_flex;
};

runtime::Task<OpenResult> open_configured_radio(OpenRequest request);
runtime::Task<OpenResult> open_configured_radio(OpenRequest request, const OpenContext& context);

// The FLEX road after the lookup.
runtime::Task<OpenResult> open_flex1500_radio(Flex1500Entry entry, std::vector<AudioTap> audio_taps,
                                              bool deliver_audio, const OpenContext& context);
// The connector's parameters for an entry (antennas re-coded into the driver's order).
Flex1500LinkParams flex1500_link_params(const Flex1500Entry& entry);
flex1500::Flex1500Antenna flex_driver_antenna(FlexAntenna antenna) noexcept;
// The synthetic discovery record the FLEX-1500 actor is built around.
protocol::DiscoveredDevice flex1500_discovery_record();

runtime::Task<OpenResult> open_composite_radio(std::vector<Ipv4> hosts, std::vector<AudioTap> audio_taps,
                                               bool deliver_audio, CompositeEntry entry, const OpenContext& context);

// A failed search: the text, and whether it is a configuration fault.
struct LocateError {
  std::string text;
  bool not_configured = false;
};
runtime::Task<Result<protocol::DiscoveredDevice, LocateError>> locate_hpsdr_child(std::string label,
                                                                                   std::optional<Ipv4> address,
                                                                                   std::optional<protocol::MacAddress> mac,
                                                                                   std::vector<Ipv4> hosts,
                                                                                   HpsdrSearch search = {});

}  // namespace tamrix::open

template <>
struct fmt::formatter<tamrix::open::ReadyError> : fmt::formatter<std::string_view> {
  auto format(const tamrix::open::ReadyError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<tamrix::open::OpenError> : fmt::formatter<std::string_view> {
  auto format(const tamrix::open::OpenError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
