/*
 * Opens the control link to a radio and returns its driver. An entry with network settings goes to
 * the Icom network code; otherwise the port is opened through the host's serial provider if there
 * is one, and directly if not. The direct way makes several attempts with a pause between them,
 * and after the last one lists the ports present and picks the error from the system's own error
 * code. Calls that open or list ports directly run on the blocking pool, and their results are
 * unwrapped by shared helpers. The provider way makes a single attempt and serves only the CI-V
 * radios, as they alone have a driver that runs on a byte stream.
 */
#include "tamrix/devices/cat_open.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tamrix/base/log.hpp"
#include "tamrix/cat/civ.hpp"
#include "tamrix/cat/kenwood.hpp"
#include "tamrix/cat/model_info.hpp"
#include "tamrix/cat/radios/civ_radios.hpp"
#include "tamrix/cat/radios/fx4cr.hpp"
#include "tamrix/cat/radios/qmx.hpp"
#include "tamrix/cat/radios/yaesu_newcat.hpp"
#include "tamrix/devices/serial_host.hpp"

namespace tamrix::devices {
namespace {

constexpr const char* kTarget = "tamrix_devices::cat";
// Used when the network model is chosen in an entry without network settings, as open_cat_radio
// sends it down the serial road.
constexpr std::string_view kMissingHost = "Icom network radio is missing its `host` setting";

using TransceiverPtr = std::shared_ptr<cat::Transceiver>;

// Why an attempt failed: its text, and the system's error where there was one, which tells a
// port in use or off limits from one that is not there.
struct Failure {
  std::string text;
  // Stays empty when the failure did not come from the system, for example when the driver has no
  // case for the model.
  std::error_code cause;
};
// Only the Serial and Io kinds carry a system error; for the rest just the text is kept.
Failure failure_of(const cat::CatError& e) {
  std::error_code cause;
  if (e.kind() == cat::CatError::Kind::Serial) cause = e.serial_error().code;
  if (e.kind() == cat::CatError::Kind::Io) cause = e.io_error();
  return Failure{e.message(), cause};
}
using Attempt = Result<TransceiverPtr, Failure>;

// The CI-V radios: address, and for the stock Icom command set its descriptor and name.
struct CivTarget {
  std::uint8_t addr = 0;
  const cat::ModelInfo* stock = nullptr;  // none: a Xiegu driver
  std::string_view name;
};
// Doubles as the test for a CI-V radio: nothing means that the model speaks another protocol and
// cannot run on a provider's byte stream.
std::optional<CivTarget> civ_target(CatModel m) {
  switch (m) {
    case CatModel::X6100: return CivTarget{cat::civ::kX6100, nullptr, {}};
    case CatModel::G90: return CivTarget{cat::civ::kG90, nullptr, {}};
    case CatModel::Ic7300: return CivTarget{cat::civ::kIc7300, &cat::models::ic7300, "IC-7300"};
    case CatModel::Ic705: return CivTarget{cat::civ::kIc705, &cat::models::ic705, "IC-705"};
    default: return std::nullopt;
  }
}

// Builds the driver on a link that is already open. The target must come from civ_target for the
// same model, because the last line takes any remaining radio without a stock descriptor to be the
// G90.
TransceiverPtr civ_driver(const runtime::RuntimeHandle& rt, CatModel m, const CivTarget& t, cat::CivTransport link) {
  if (t.stock) return cat::IcomStock::create(rt, std::move(link), *t.stock, cat::kIcomSmeterCurve, std::string(t.name));
  if (m == CatModel::X6100) return cat::X6100::create(rt, std::move(link));
  return cat::G90::create(rt, std::move(link));
}

// A blocking call's result, or why the pool never ran it.
template <class T>
Result<T, std::string> joined(Result<T, runtime::JoinError> r) {
  if (!r) return Err{fmt::format("the open did not run ({})", runtime::to_string(r.error()))};
  return std::move(r).value();
}

// Peels off two layers: whether the pool ran the job, then whether the open itself worked. A job
// that never ran has no system error to pass on.
template <class T>
Result<T, Failure> opened(Result<cat::CatResult<T>, runtime::JoinError> r) {
  auto j = joined(std::move(r));
  if (!j) return Err{Failure{std::move(j).error(), {}}};
  if (!j->ok()) return Err{failure_of(j->error())};
  return std::move(*j).value();
}

// Serial opens block (the kernel may take a while on a USB adapter): they run on the pool.
runtime::Task<Result<cat::KenwoodTransport, Failure>> open_ascii_link(runtime::RuntimeHandle rt, std::string port,
                                                                      std::uint32_t baud) {
  auto job = rt.spawn_blocking([rt, port, baud] { return cat::KenwoodTransport::open(rt, port, baud); });
  auto r = co_await std::move(job).join_async();
  co_return opened(std::move(r));
}

// AI0; without awaiting a reply; a link that cannot queue it fails the attempt and the driver
// goes with it.
template <class Radio>
runtime::Task<Attempt> newcat_started(std::shared_ptr<Radio> radio) {
  // The shared pointer is a parameter of this coroutine, so the driver stays alive while the
  // command is being queued.
  auto sent = co_await cat::yaesu_newcat::auto_info_off(radio->core());
  if (!sent) co_return Err{failure_of(sent.error())};
  co_return TransceiverPtr(std::move(radio));
}

// One attempt from start to finish; the retries are up to open_direct. Whatever it opened is
// released when it returns a failure.
runtime::Task<Attempt> open_once(runtime::RuntimeHandle rt, CatModel model, std::string port, std::uint32_t baud) {
  if (model == CatModel::IcomNet) co_return Err{Failure{std::string(kMissingHost), {}}};

  if (const std::optional<CivTarget> t = civ_target(model)) {
    const CivTarget target = *t;
    // A stock Icom is opened and wrapped in its driver in one call on the pool. The Xiegu radios
    // open only the link there, and civ_driver adds the driver afterwards.
    if (target.stock) {
      auto job = rt.spawn_blocking([rt, port, baud, target] {
        return cat::IcomStock::open_serial(rt, port, baud, target.addr, *target.stock, std::string(target.name));
      });
      auto r = co_await std::move(job).join_async();
      auto radio = opened(std::move(r));
      if (!radio) co_return Err{std::move(radio).error()};
      co_return TransceiverPtr(std::move(radio).value());
    }
    auto job = rt.spawn_blocking(
        [rt, port, baud, target] { return cat::CivTransport::open_serial(rt, port, baud, target.addr, true, true); });
    auto r = co_await std::move(job).join_async();
    auto link = opened(std::move(r));
    if (!link) co_return Err{std::move(link).error()};
    co_return civ_driver(rt, model, target, std::move(link).value());
  }

  // Every remaining model shares this text link, so the port is opened before the switch looks at
  // which driver goes on top.
  auto link = co_await open_ascii_link(rt, port, baud);
  if (!link) co_return Err{std::move(link).error()};
  switch (model) {
    case CatModel::Qmx: {
      // QB0; and SS0; go out from start(); a link that cannot queue them fails the attempt.
      auto radio = co_await cat::Qmx::start(rt, std::move(link).value());
      if (!radio) co_return Err{failure_of(radio.error())};
      co_return TransceiverPtr(std::move(radio).value());
    }
    case CatModel::Ft991a: {
      auto started = co_await newcat_started(cat::yaesu_newcat::make_ft991a(rt, std::move(link).value()));
      co_return started;
    }
    case CatModel::Ftdx10: {
      auto started = co_await newcat_started(cat::yaesu_newcat::make_ftdx10(rt, std::move(link).value()));
      co_return started;
    }
    case CatModel::Ftdx3000: {
      auto started = co_await newcat_started(cat::yaesu_newcat::make_ftdx3000(rt, std::move(link).value()));
      co_return started;
    }
    // One driver serves both variants; the last argument tells it which one it has.
    case CatModel::Fx4cr:
    case CatModel::Fx4crV2: {
      auto radio = cat::Fx4cr::create(rt, std::move(link).value(), model == CatModel::Fx4crV2);
      co_return TransceiverPtr(std::move(radio));
    }
    default: co_return Err{Failure{"no driver for this model", {}}};
  }
}

std::string joined_or(const std::vector<std::string>& items, std::string_view none) {
  if (items.empty()) return std::string(none);
  return fmt::format("{}", fmt::join(items, ", "));
}

// Listing the ports can block, so it runs on the pool. If the job did not run, the list is empty
// and the error text says that none were detected.
runtime::Task<std::vector<std::string>> ports_present(runtime::RuntimeHandle rt, serial_host::PortEnumerator enumerate) {
  auto job = rt.spawn_blocking([enumerate = std::move(enumerate)] { return serial_host::list_ports(enumerate); });
  auto r = co_await std::move(job).join_async();
  co_return r ? std::move(r).value() : std::vector<std::string>{};
}

// The direct road's final failure by the system error behind it: in use, not permitted, or
// (any other, or none) not there.
CatOpenError::Code direct_failure_code(std::error_code cause) {
  // A default error_code belongs to the system category with value 0. It therefore passes this
  // test and ends in the default case, so a failure without a system error reads as a missing
  // port.
  if (cause.category() != std::system_category()) return CatOpenError::Code::PortMissing;
  switch (cause.value()) {
    case EBUSY: return CatOpenError::Code::PortBusy;
    case EACCES:
    case EPERM: return CatOpenError::Code::PortDenied;
    default: return CatOpenError::Code::PortMissing;
  }
}

}  // namespace

std::string CatOpenError::message() const {
  // `present` is shown only for PortMissing and ProviderFailed, so the code that builds the other
  // errors need not have a useful list.
  switch (code) {
    case Code::PortMissing:
      return fmt::format(
          "can't open {} port {}: {}. That serial device isn't present \u2014 check the rig is powered on and "
          "plugged in, and that the configured port still matches (the usbmodem name can change). Serial ports "
          "available now: {}",
          model, where, detail, present);
    case Code::PortBusy:
      return fmt::format(
          "can't open {} port {}: {}. Another program holds that serial device \u2014 close it (another CAT or "
          "logging program, a second copy of this console, ModemManager) and connect again.",
          model, where, detail);
    case Code::PortDenied:
      return fmt::format(
          "can't open {} port {}: {}. This user may not open that serial device \u2014 join the group that owns it "
          "(usually dialout: sudo usermod -aG dialout $USER), then log out and in again.",
          model, where, detail);
    case Code::ProviderFailed:
      return fmt::format("can't open {} on '{}': {}. Devices visible now: {}", model, where, detail, present);
    case Code::NoStreamTransport:
      return fmt::format(
          "{} can't be driven through a host serial provider yet \u2014 only the CI-V radios (IC-7300, IC-705, X6100, "
          "G90) have a byte-stream transport. Connect this rig through a proxy instead.",
          model);
    case Code::HostUnresolved:
      return fmt::format("can't resolve Icom network host {} \u2014 check the address/DNS", where);
    case Code::NetworkConnect:
      return fmt::format("Icom network connect to {} failed: {}", where, detail);
  }
  return detail;
}

namespace {

// Tries the port until it opens or the attempts are used up. Only the last failure decides the
// error returned; the earlier ones appear in the debug log.
runtime::Task<CatOpenResult> open_direct(runtime::RuntimeHandle rt, CatModel model, std::string port,
                                          std::uint32_t baud, CatOpenOptions options) {
  TAMRIX_INFO(kTarget, "CAT: opening {} on {} @ {} baud", label(model), port, baud);
  Failure failure;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = co_await open_once(rt, model, port, baud);
    if (r) co_return std::move(r).value();
    failure = std::move(r).error();
    // Counting starts at 1 and the test follows the try. With 3 attempts there are three tries and
    // two pauses; with 0 there is still one try.
    if (attempt >= options.attempts) break;
    TAMRIX_DEBUG(kTarget, "CAT: open attempt {} on {} failed ({}); retrying in {}", attempt, port, failure.text,
                 compact_duration(options.retry_delay));
    co_await runtime::sleep_for(options.retry_delay);
  }
  // Listed after the final failure, so the message shows what is plugged in now and not what was
  // there before the retries.
  const std::vector<std::string> ports = co_await ports_present(rt, options.list_ports);
  CatOpenError why{.code = direct_failure_code(failure.cause),
                   .model = std::string(label(model)),
                   .where = port,
                   .detail = std::move(failure.text),
                   .present = joined_or(ports, "(none detected \u2014 is the radio connected and powered on?)")};
  TAMRIX_ERROR(kTarget, "CAT: {}", why.message());
  co_return Err{std::move(why)};
}

// Shows the labels the provider gives its ports, as those are what the user sees. The labels can
// be moved out because the list is a temporary that ends with the loop.
CatOpenError report_provider_failure(SerialHostProvider& provider, CatModel model, const std::string& port,
                                     const std::string& failure) {
  std::vector<std::string> shown;
  for (SerialPortRecord& rec : provider.list_ports()) shown.push_back(std::move(rec.label));
  CatOpenError why{.code = CatOpenError::Code::ProviderFailed,
                   .model = std::string(label(model)),
                   .where = port,
                   .detail = failure,
                   .present = joined_or(shown, "(none \u2014 is the rig powered on, and the OTG cable seated?)")};
  TAMRIX_ERROR(kTarget, "CAT: {}", why.message());
  return why;
}

// Makes one attempt with no retry. The closure keeps its own reference to the provider, so it
// outlives the blocking call.
runtime::Task<CatOpenResult> open_via_provider(runtime::RuntimeHandle rt, SerialHost provider, CatModel model,
                                                std::string port, std::uint32_t baud) {
  TAMRIX_INFO(kTarget, "CAT: opening {} via the host serial provider on '{}' @ {} baud", label(model), port, baud);
  auto job = rt.spawn_blocking([provider, port, baud] { return provider->open_port(port, baud, 0, 0); });
  auto r = co_await std::move(job).join_async();
  auto stream = joined(std::move(r));
  std::string failure;
  if (!stream) {
    failure = std::move(stream).error();
  } else if (!stream->ok()) {
    failure = stream->error().message();
  }
  if (!failure.empty()) co_return Err{report_provider_failure(*provider, model, port, failure)};
  // Two results are nested here: the outer one from the pool, the inner one from the provider.
  std::unique_ptr<cat::SerialHostStream> bytes = std::move(*stream).value();
  const std::optional<CivTarget> target = civ_target(model);
  // Tested after the open, so a port that the provider refuses is reported as that refusal even
  // for a radio that has no stream driver.
  if (!target) {
    CatOpenError why{.code = CatOpenError::Code::NoStreamTransport, .model = std::string(label(model))};
    TAMRIX_ERROR(kTarget, "CAT: {}", why.message());
    co_return Err{std::move(why)};  // the stream closes here
  }
  auto link = cat::CivTransport::spawn_on_stream(rt, std::move(bytes), target->addr);
  co_return civ_driver(rt, model, *target, std::move(link));
}

}  // namespace

// Writes a duration in the largest unit that gives a whole part of at least one, with the fraction
// cut to its needed digits. 1,500 ms gives "1.5s" and zero gives "0ns".
std::string compact_duration(runtime::Duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  struct Unit {
    long long size;
    const char* suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}, {1, "ns"}};
  // Units are chosen by magnitude, so negative values work too: minus 1.5 s becomes "-1.5s". The
  // sign comes from the quotient below, which is not zero for any unit chosen, unless the duration
  // itself is zero.
  const long long mag = ns < 0 ? -ns : ns;
  for (const Unit& u : kUnits) {
    // The unit of size 1 is never skipped, so every duration finds a unit in this loop.
    if (mag < u.size && u.size != 1) continue;
    std::string text = fmt::format("{}", ns / u.size);
    if (long long rest = mag % u.size; rest != 0) {
      // Pads the remainder to the number of zeros in the unit, or the leading zeros would be lost.
      // For 2,050,000 ns the unit is 1,000,000, so 50,000 becomes "050000", is trimmed to "05" and
      // gives "2.05ms".
      std::string frac = fmt::format("{:0{}}", rest, fmt::formatted_size("{}", u.size) - 1);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.suffix;
  }
  return "0ns";
}

// Picks the road in a fixed order: network settings win over the serial provider, and the provider
// wins over the direct open. The port and baud rate of a network entry are never looked at.
runtime::Task<CatOpenResult> open_cat_radio(runtime::RuntimeHandle rt, CatRadioEntry entry, CatOpenOptions options) {
  if (entry.network) {
    IcomLanTarget target = *entry.network;
    auto radio = co_await connect_icom_network_radio(rt, std::move(target), std::move(options.network));
    co_return radio;
  }
  const std::string port = path_text(entry.port);
  // A configured rate wins; without one the model's default is used.
  const std::uint32_t baud = entry.baud.value_or(default_baud(entry.model));
  if (options.serial_host) {
    auto radio = co_await open_via_provider(rt, options.serial_host, entry.model, port, baud);
    co_return radio;
  }
  auto radio = co_await open_direct(rt, entry.model, port, baud, options);
  co_return radio;
}

}  // namespace tamrix::devices
