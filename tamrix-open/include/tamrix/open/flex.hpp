#pragma once
// The FLEX-1500 as an HPSDR-style link: the transport task that owns the opened radio and
// streams its I/Q both ways, and the link connector through which the radio actor opens it.
#include <chrono>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/base/result.hpp"
#include "tamrix/base/spsc_ring.hpp"
#include "tamrix/devices/usb_host.hpp"
#include "tamrix/flex1500/calibration.hpp"
#include "tamrix/flex1500/flex1500.hpp"
#include "tamrix/protocol/protocol1_client.hpp"
#include "tamrix/protocol/protocol1_types.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/runtime/channel.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/tarsel/backend.hpp"
#include "tamrix/tarsel/enumeration.hpp"

namespace tamrix::open {

inline constexpr std::uint32_t kFlexSampleRate = 48'000;
inline constexpr std::size_t kFlexCommandQueue = 256;
inline constexpr std::size_t kFlexIqQueue = 64;
inline constexpr std::size_t kFlexStatusQueue = 16;
inline constexpr std::size_t kFlexTxRing = 262'144;
inline constexpr std::size_t kFlexTransfersInFlight = 8;  // per direction

// The loop's waits; tests shorten them and may drive the clock.
struct Flex1500TransportTiming {
  std::chrono::nanoseconds rx_wait = std::chrono::milliseconds(50);
  std::chrono::nanoseconds status_interval = std::chrono::milliseconds(50);
  std::chrono::nanoseconds quiet_after_tx = std::chrono::milliseconds(500);  // no silence check
  std::chrono::nanoseconds reinit_pause = std::chrono::milliseconds(500);
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

enum class Flex1500StopReason : std::uint8_t {
  StopRequested,
  ReceiveStalled,
  ReceiveFailing,
  IqChannelClosed,
  Silence,
  CommandsClosed,
};

// "stop requested", "receive stream stopped delivering", …
std::string_view stop_reason_text(Flex1500StopReason reason) noexcept;

inline constexpr std::uint32_t kStallWarnEvery = 20;
inline constexpr std::uint32_t kStallLimit = 40;
inline constexpr std::uint32_t kFailLimit = 125;
inline constexpr std::uint32_t kSilenceLimit = 250;

// The gain step 0-4 (−10 … +30 dB) nearest to an LNA gain of 0-60 (more counts as 60).
std::uint8_t flex_gain_step(std::uint8_t lna_gain);

// The transport's ends of the link's channels, and what must outlive the device.
struct Flex1500TransportEnds {
  runtime::Receiver<protocol::Protocol1Command> commands;
  runtime::Sender<std::vector<protocol::Iq>> iq;
  runtime::Sender<protocol::Protocol1Status> status;
  std::shared_ptr<SpscRing<protocol::Iq>> tx_ring;  // the consumer side
  std::shared_ptr<void> keep_alive;                 // a host provider's handle, dropped last
};

struct Flex1500TransportSettings {
  std::uint64_t rx_frequency = 0;  // Hz, before the LO offset
  std::uint64_t tx_frequency = 0;
  std::uint32_t lo_offset_hz = 3800;
  bool dc_block = true;
  double drive = 0.5;  // 0-1
  std::optional<flex1500::Flex1500Calibration> calibration;
};

// Owns the opened radio until the link ends. One thread drives it: `run`, or start/turn/stop.
class Flex1500Transport {
 public:
  Flex1500Transport(flex1500::Flex1500 device, usb::Endpoint rx_endpoint, usb::Endpoint tx_endpoint,
                    Flex1500TransportEnds ends, Flex1500TransportSettings settings,
                    Flex1500TransportTiming timing = {});
  // Unkeys a radio left transmitting.
  ~Flex1500Transport();
  Flex1500Transport(const Flex1500Transport&) = delete;
  Flex1500Transport& operator=(const Flex1500Transport&) = delete;

  // Runs the loop on a thread of the blocking pool for the transport's whole life.
  static runtime::TaskHandle<Result<void, protocol::ProtocolError>> spawn(const runtime::RuntimeHandle& rt,
                                                                         std::unique_ptr<Flex1500Transport> transport);
  // Until one of the stop reasons; the radio is unkeyed and every channel end dropped.
  Flex1500StopReason run();

  // The loop in its parts: streams started; one turn (a stop reason ends the loop); the end.
  void start();
  std::optional<Flex1500StopReason> turn();
  void stop(Flex1500StopReason reason);

  Result<void, flex1500::Flex1500Error> set_transmit(bool on);
  // Fills a zeroed transmit buffer from the ring while transmitting.
  void fill_tx_packet(std::span<std::uint8_t> buffer);

  bool transmitting() const { return transmitting_; }
  const flex1500::Flex1500Corrections& corrections() const { return corrections_; }
  double dc_alpha() const { return dc_alpha_; }
  double rx_step() const { return rx_step_; }
  double drive() const { return drive_; }
  flex1500::Flex1500& device() { return *device_; }
  Flex1500TransportTiming& timing() { return timing_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  std::uint64_t below_lo(std::uint64_t hz) const { return hz > lo_offset_hz_ ? hz - lo_offset_hz_ : 0; }
  void apply_calibration();
  std::optional<Flex1500StopReason> handle(const protocol::Protocol1Command& command);
  Result<void, flex1500::Flex1500Error> to_receive();
  void pump_tx();
  std::optional<Flex1500StopReason> process_rx(usb::Completion c);
  void report_status();
  void release();

  // Declared first so that it goes last.
  std::shared_ptr<void> keep_alive_;
  std::optional<flex1500::Flex1500> device_;
  std::optional<usb::Endpoint> rx_endpoint_;
  std::optional<usb::Endpoint> tx_endpoint_;
  runtime::Receiver<protocol::Protocol1Command> commands_;
  runtime::Sender<std::vector<protocol::Iq>> iq_;
  runtime::Sender<protocol::Protocol1Status> status_;
  std::shared_ptr<SpscRing<protocol::Iq>> tx_ring_;
  Flex1500TransportTiming timing_;

  std::optional<std::chrono::steady_clock::time_point> last_tx_end_;
  std::complex<double> dc_x_prev_{0, 0}, dc_y_prev_{0, 0};
  double dc_alpha_;
  bool dc_block_;
  std::uint64_t rx_frequency_, tx_frequency_;
  std::uint32_t lo_offset_hz_;
  flex1500::Flex1500Corrections corrections_;
  double rx_step_, rx_angle_ = 0.0;
  double tx_step_, tx_angle_ = 0.0;
  double drive_;
  double tx_power_sum_ = 0.0;
  std::uint64_t tx_power_count_ = 0;
  std::optional<flex1500::Flex1500Calibration> calibration_;
  bool transmitting_ = false;
  std::uint32_t stall_count_ = 0, fail_streak_ = 0, silence_count_ = 0;
  std::chrono::steady_clock::time_point last_status_poll_{};
  std::size_t transfer_bytes_rx_ = 0, transfer_bytes_tx_ = 0;
  std::vector<protocol::Iq> tx_scratch_;  // [size: transmit transfer bytes / 4]
};

// Where the radio is looked for (tests point it at a fake kernel and a fixture tree).
struct Flex1500UsbAccess {
  std::shared_ptr<usb::UsbfsBackend> backend;  // null: the kernel's usbfs
  std::filesystem::path sysfs_root = usb::kSysfsDevicesRoot;
  Flex1500TransportTiming timing;
};

// What the connector opens the radio with.
struct Flex1500LinkParams {
  std::uint32_t lo_offset_hz = 3800;
  flex1500::Flex1500Antenna rx_antenna = flex1500::Flex1500Antenna::Pa;
  flex1500::Flex1500Antenna tx_antenna = flex1500::Flex1500Antenna::Pa;  // Xvrx becomes Pa at opening
  bool dc_block = true;
  bool iq_balance = true;
  friend bool operator==(const Flex1500LinkParams&, const Flex1500LinkParams&) = default;
};

// The radio actor's connector for a FLEX-1500.
class Flex1500Link final : public radio::ProtocolLink, public Flex1500LinkParams {
 public:
  Flex1500Link() = default;
  explicit Flex1500Link(const Flex1500LinkParams& params, Flex1500UsbAccess access = {}, devices::UsbHost host = {})
      : Flex1500LinkParams(params), usb_access(std::move(access)), usb_host(std::move(host)) {}

  Flex1500UsbAccess usb_access;
  devices::UsbHost usb_host;  // asked for the radio first; null: it is looked for in sysfs

  // Opens the radio on the blocking pool (its USB waits take up to several seconds).
  runtime::Task<radio::LinkResult> connect(protocol::DiscoveredDevice device, const radio::RadioState& state) override;
  // LNA gain −10 … +30 dB; flags 7 to 10 become 1, 0, 0, 0.
  void adjust_capabilities(radio::Capabilities& caps) override;
  std::vector<std::uint32_t> supported_sample_rates() const override { return {kFlexSampleRate}; }
  // The radio again (the synthetic record at `last_address`) once it is attached again; none
  // while it is not. Runs the USB listing on the blocking pool.
  runtime::Task<std::optional<protocol::DiscoveredDevice>> rediscover(protocol::SocketAddr last_address,
                                                                     protocol::MacAddress mac) override;
  bool answers_discovery() const override { return false; }
};

// Why the radio did not open: the step that failed, with that step's own text.
struct FlexOpenError {
  enum class Code : std::uint8_t {
    Open,        // FLEX-1500 open: {detail}
    Firmware,    // FLEX-1500 firmware query: {detail}
    Setup,       // FLEX-1500 setup: {detail}
    RxEndpoint,  // FLEX-1500 RX endpoint: {detail}
    TxEndpoint,  // FLEX-1500 TX endpoint: {detail}
  };
  Code code = Code::Open;
  std::string detail;

  std::string message() const;
};

// Finds, opens and configures the radio and starts its transport on `rt`. Blocking: call it on
// the blocking pool.
Result<protocol::LinkHandles, FlexOpenError> open_flex1500(const Flex1500Link& link,
                                                           const protocol::DiscoveredDevice& radio,
                                                           const protocol::LinkSettings& settings,
                                                           const runtime::RuntimeHandle& rt);

}  // namespace tamrix::open
