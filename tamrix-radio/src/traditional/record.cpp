// The traditional radio's record: construction, the transmit owner, teardown and power-off.
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/radio/traditional.hpp"

namespace tamrix::radio {
namespace {

// A separate key port may have been left with either line up (a keyer on the other line, a
// driver that raised both at open): both go down.
void release_key_port_lines(cat::KeyPort& port) {
  cat::serial::LineControl* lines = port.port();
  if (!lines) return;
  if (auto r = lines->set_dtr(false); !r)
    TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: key port DTR release: {}", r.error().message);
  if (auto r = lines->set_rts(false); !r)
    TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: key port RTS release: {}", r.error().message);
}

// The ASCII link reports a write it could not make as success, so an unkey is only trusted
// once the radio says so, where it can.
runtime::Task<void> check_ptt_released(std::shared_ptr<cat::Transceiver> t) {
  auto call = t->read_ptt();
  cat::CatResult<bool> r = co_await std::move(call);
  if (!r.ok()) {
    if (r.error().kind() != cat::CatError::Kind::Unsupported)
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: PTT read-back after release: {}", r.error().message());
    co_return;
  }
  if (r.value()) TAMRIX_ERROR(kTraditionalTarget, "TraditionalRadio: the radio still transmits after PTT off");
}

constexpr std::chrono::milliseconds kFinalUnkeyStart{200};

// What an owner destroyed without a teardown leaves behind on the runtime.
runtime::Task<void> final_unkey(std::shared_ptr<cat::Transceiver> t, std::optional<cat::CwKeyLine> cat_line,
                                std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  if (cat_line) {
    auto key = t->set_cw_key(*cat_line, false);
    cat::CatResult<void> r = co_await std::move(key);
    if (!r.ok()) TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: CW key release on stop: {}", r.error().message());
  }
  auto ptt = t->set_ptt(false);
  cat::CatResult<void> r = co_await std::move(ptt);
  if (!r.ok()) {
    TAMRIX_WARN(kTraditionalTarget, "CAT set_ptt({}): {}", false, r.error().message());
    co_return;
  }
  auto check = check_ptt_released(t);
  co_await std::move(check);
}

}  // namespace

TransmitOwner::TransmitOwner(std::shared_ptr<cat::Transceiver> transceiver,
                             std::optional<runtime::RuntimeHandle> rt)
    : runtime(std::move(rt)), transceiver_(std::move(transceiver)) {}

TransmitOwner::~TransmitOwner() {
  if (released_ || !transceiver_) return;
  std::optional<cat::CwKeyLine> cat_line;
  if (auto* serial = std::get_if<CwKeyMethod::SerialLine>(&cw_key.method)) {
    release_key_port_lines(serial->port);
  } else if (auto* by_cat = std::get_if<CwKeyMethod::Cat>(&cw_key.method)) {
    cat_line = by_cat->line;
  }
  std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  const bool on_runtime_thread = rt.has_value();
  if (!rt || !rt->valid()) rt = runtime;
  if (rt && rt->valid()) {
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: stopped without teardown; releasing the key and sending PTT off");
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    // A runtime that is shutting down starts nothing more: it finishes at once, unrun.
    if (!rt->spawn(final_unkey(transceiver_, cat_line, std::move(started))).is_finished()) {
      // From a plain thread (the program ending), a runtime whose workers are all held up would
      // never start the task: then the driver writes PTT off itself. Once the task runs, the
      // driver's own path sends it, and a second writer on the port would only garble it.
      if (on_runtime_thread || running.wait_for(kFinalUnkeyStart) == std::future_status::ready) return;
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: the final PTT off did not start within {} ms",
                  kFinalUnkeyStart.count());
    }
  }
  // The program is ending: the driver writes PTT off on the port itself, if it can.
  if (transceiver_->unkey_now())
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: stopped without teardown at exit; PTT off written on the port");
  else
    TAMRIX_ERROR(kTraditionalTarget, "TraditionalRadio: PTT off could not be sent: no runtime runs any more");
}

TraditionalRadio TraditionalRadio::create(devices::CatOpenParams params, std::shared_ptr<cat::Transceiver> transceiver) {
  TraditionalRadio r;
  r.tx = default_tx_state();
  r.rx.assign(1, default_rx_state());
  r.sample_rate = kTraditionalSampleRate;
  const double tx_db = clamp_total(params.tx_audio_gain_db, -kTraditionalGainLimitDb, kTraditionalGainLimitDb);
  const double rx_db = clamp_total(params.rx_audio_gain_db, -kTraditionalGainLimitDb, kTraditionalGainLimitDb);
  r.tx.tx_audio_gain_db = tx_db;
  r.tx_gain = static_cast<float>(db_to_gain(tx_db));
  r.rx_gain = static_cast<float>(db_to_gain(rx_db));
  r.settings = std::move(params);
  r.transceiver = transceiver;
  r.transmit_owner = std::make_unique<TransmitOwner>(std::move(transceiver), runtime::RuntimeHandle::current());

  auto [cmd_tx, cmd_rx] = runtime::Channel<types::RadioCommand>::bounded(kTraditionalCommandQueue);
  r.cmd_tx = std::move(cmd_tx);
  r.cmd_rx.emplace(std::move(cmd_rx));
  auto [events_tx, events_rx] = runtime::Channel<RadioEvent>::bounded(kTraditionalEventQueue);
  r.events_tx = std::move(events_tx);
  r.events_rx.emplace(std::move(events_rx));
  auto [spectrum_tx, spectrum_rx] = runtime::Channel<SpectrumFrame>::bounded(kTraditionalSpectrumQueue);
  r.spectrum_tx = std::move(spectrum_tx);
  r.spectrum_rx.emplace(std::move(spectrum_rx));
  auto [tx_spectrum_tx, tx_spectrum_rx] = runtime::Channel<SpectrumFrame>::bounded(kTraditionalSpectrumQueue);
  r.tx_spectrum_tx = std::move(tx_spectrum_tx);
  r.tx_spectrum_rx.emplace(std::move(tx_spectrum_rx));
  auto [monitor_tx, monitor_rx] = runtime::Channel<SpectrumFrame>::bounded(kTraditionalSpectrumQueue);
  r.monitor_tx = std::move(monitor_tx);
  r.monitor_rx.emplace(std::move(monitor_rx));
  return r;
}

TraditionalRadio::TraditionalRadio(TraditionalRadio&&) noexcept = default;
TraditionalRadio& TraditionalRadio::operator=(TraditionalRadio&&) noexcept = default;
TraditionalRadio::~TraditionalRadio() {
  // Gone without its teardown while keyed: the transmit owner sends PTT off to the radio as it
  // goes (after this body), and the window hears of it here.
  if (!transmit_owner || transmit_owner->released() || !events_tx.valid()) return;
  if (!tx.ptt && !tx.tune_enabled) return;
  if (tx.tune_enabled) (void)events_tx.try_send(RadioEvent{ev::Tune{false}});
  (void)events_tx.try_send(RadioEvent{ev::Ptt{false}});
}

runtime::Task<void> TraditionalRadio::teardown() {
  std::shared_ptr<cat::Transceiver> t = transceiver;
  if (transmit_owner) {
    CwKeyMethod& key = transmit_owner->cw_key;
    if (auto* by_cat = std::get_if<CwKeyMethod::Cat>(&key.method)) {
      auto call = t->set_cw_key(by_cat->line, false);
      cat::CatResult<void> r = co_await std::move(call);
      if (!r.ok())
        TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: CW key release on stop: {}", r.error().message());
    } else if (auto* serial = std::get_if<CwKeyMethod::SerialLine>(&key.method)) {
      (void)cat::keying::set_key_line(serial->port, false);  // logs its own failure
      release_key_port_lines(serial->port);
    }
  }
  {
    auto ptt = push_ptt(*this, false);
    co_await std::move(ptt);
    auto check = check_ptt_released(t);
    co_await std::move(check);
  }
  // A run that ends by itself (the cable pulled while keyed) tells the window too, or its TX
  // button stays lit for a radio that is gone.
  if (tx.tune_enabled) send_event(ev::Tune{false});
  if (tx.ptt || tx.tune_enabled) send_event(ev::Ptt{false});
  tx.ptt = false;
  tx.tune_enabled = false;
  const cat::ModelInfo& m = t->model_info();
  if (m.has_iq_mode) {
    auto call = t->set_iq_mode(false);
    cat::CatResult<void> r = co_await std::move(call);
    if (!r.ok())
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: teardown set_iq_mode(false): {}", r.error().message());
  }
  if (scope_enabled && m.has_scope) {
    auto call = t->set_scope(false);
    cat::CatResult<void> r = co_await std::move(call);
    if (!r.ok())
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: teardown set_scope(false): {}", r.error().message());
  }
  if (transmit_owner) transmit_owner->set_released(true);
}

runtime::Task<void> TraditionalRadio::power_off_at_disconnect() {
  if (!settings.power_off_disconnect) co_return;
  std::shared_ptr<cat::Transceiver> t = transceiver;
  const cat::ModelInfo& m = t->model_info();
  if (!m.has_power_control) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: power-off at disconnect is enabled but {} has no CAT power command — ignoring",
                m.name);
    co_return;
  }
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: powering the radio off over CAT");
  auto call = t->set_power(false);
  cat::CatResult<void> r = co_await std::move(call);
  if (!r.ok()) TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: power-off command failed: {}", r.error().message());
}

}  // namespace tamrix::radio
