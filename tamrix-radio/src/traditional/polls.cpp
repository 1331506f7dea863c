// The traditional radio's CAT poll tasks: the meters, and the readings the run loop compares
// with what the console set.
#include <cmath>

#include "detail.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::radio {
namespace {

using detail::contains;
using Liveness = std::shared_ptr<CatLiveness>;

// A call that finished, well or badly, is passed to the silence watch here; one cut off by the
// time limit never gets this far and is counted by the caller. A null liveness turns the counting
// off.
template <class T>
void heard(const Liveness& liveness, const cat::CatResult<T>& result) {
  if (liveness) liveness->note(result);
}

using detail::kSmeterFloorDbm;
using detail::kSmeterRangeDb;

// One pass of meter reads; none when there is nothing to report.
runtime::Task<std::optional<RadioEvent>> read_meters(bool transmitting, std::optional<double> peak_db,
                                                     std::shared_ptr<cat::Transceiver> t, Liveness liveness) {
  const cat::ModelInfo& m = t->model_info();
  if (transmitting) {
    types::TxMeterReadings tx;
    if (contains(m.meters, cat::CatMeter::Power)) {
      auto fwd = t->read_meter(cat::CatMeter::Power);
      cat::CatResult<float> r1 = co_await std::move(fwd);
      heard(liveness, r1);
      if (r1.ok()) {
        // The meter gives a fraction: a reading of 0.5 becomes 5.0 in forward_w, while aux keeps
        // the plain 0.5.
        tx.forward_w = 10.0 * r1.value();
        tx.aux = r1.value();
      }
      auto swr = t->read_meter(cat::CatMeter::Swr);
      cat::CatResult<float> r2 = co_await std::move(swr);
      heard(liveness, r2);
      // Maps the fraction linearly onto 1 to 5: 0.0 gives 1.0, 0.5 gives 3.0, 1.0 gives 5.0.
      if (r2.ok()) tx.swr = 1.0 + 4.0 * r2.value();
      auto alc = t->read_meter(cat::CatMeter::Alc);
      cat::CatResult<float> r3 = co_await std::move(alc);
      heard(liveness, r3);
      if (r3.ok()) tx.alc_db = 20.0 * r3.value();
    }
    // The microphone peak is measured by the console, not read over CAT, so it is reported even
    // when every meter read failed.
    if (peak_db) tx.mic_db = *peak_db;
    // A standing wave ratio below 1 does not exist, so whatever the reads left in the field is
    // raised to at least that.
    tx.swr = std::max(tx.swr, 1.0);
    co_return RadioEvent(ev::TxMeters{tx});
  }
  // Without a signal meter nothing is asked, so this pass counts neither as an answer nor as
  // silence.
  if (!contains(m.meters, cat::CatMeter::Signal)) co_return std::nullopt;
  double dbm = 0.0;
  auto smeter = t->read_smeter();
  cat::CatResult<float> s = co_await std::move(smeter);
  heard(liveness, s);
  if (s.ok()) {
    dbm = s.value();
  } else if (detail::is_unsupported(s.error())) {
    auto raw = t->read_meter(cat::CatMeter::Signal);
    cat::CatResult<float> r = co_await std::move(raw);
    heard(liveness, r);
    if (!r.ok()) co_return std::nullopt;
    // The inverse of the level below, so that the level is the meter's own fraction.
    dbm = kSmeterRangeDb * clamp_total(static_cast<double>(r.value()), 0.0, 1.0) + kSmeterFloorDbm;
  } else {
    co_return std::nullopt;
  }
  // Places dbm on the meter's scale as 0 to 1; readings beyond either end stick there, while dbm
  // itself is sent unclamped.
  const double level = clamp_total((dbm - kSmeterFloorDbm) / kSmeterRangeDb, 0.0, 1.0);
  co_return RadioEvent(ev::RxMeter{dbm, level, 0.0});
}

// Common body of the single-value polls. The main loop sets in_flight before it spawns the task,
// and the guard holds the flag while the read runs, so a slow radio does not collect a second poll
// of the same kind. Only a good reading reaches the results queue, sent without waiting.
template <class Msg, class T>
runtime::Task<void> poll_value(runtime::Task<cat::CatResult<T>> read, std::shared_ptr<cat::Transceiver> t,
                               runtime::Sender<Msg> results, std::shared_ptr<std::atomic<bool>> in_flight,
                               runtime::Duration limit, Liveness liveness, std::function<Msg(T)> make) {
  detail::InFlightGuard guard(std::move(in_flight));
  auto bounded = detail::with_timeout(std::move(read), limit, t);
  std::optional<cat::CatResult<T>> got = co_await std::move(bounded);
  // Empty means the limit ran out before the call returned, so there is no result to note and the
  // silence is counted directly.
  if (!got) {
    if (liveness) liveness->unanswered();
    co_return;
  }
  heard(liveness, *got);
  // On failure the loop hears nothing and keeps its old value. For the frequency,
  // frequency_unanswered then stays set, and the next poll carries that older time.
  if (!got->ok()) co_return;
  (void)results.try_send(make(std::move(*got).value()));
}

}  // namespace

void CatLiveness::answered() {
  std::lock_guard lock(m_);
  heard_.last_answer = std::chrono::steady_clock::now();
  ++heard_.answers;
  heard_.unanswered = 0;
}

// last_answer stays as it was: the main loop reports silence only when both this count and the
// time since the last answer are large enough.
void CatLiveness::unanswered() {
  std::lock_guard lock(m_);
  ++heard_.unanswered;
}

// A refusal or a garbled or unexpected reply still proves that the radio is talking, so it ends a
// run of silence. Errors outside the listed kinds, such as an unsupported call, say nothing either
// way and change no count.
void CatLiveness::note(const cat::CatError& error) {
  using Kind = cat::CatError::Kind;
  switch (error.kind()) {
    case Kind::Nak:
    case Kind::Malformed:
    case Kind::UnexpectedReply: answered(); break;
    case Kind::Timeout: unanswered(); break;
    default: break;
  }
}

// Copied under the lock, so that the time and both counts belong to the same moment while poll
// tasks go on updating them.
CatLiveness::Heard CatLiveness::heard() const {
  std::lock_guard lock(m_);
  return heard_;
}

// Turns a 0 to 1 reading into whole percent: 0.256 gives 26, 1.2 gives 100, and NaN gives 0.
std::uint8_t level_percent(double reading) noexcept {
  const double v = std::isnan(reading) ? 0.0 : clamp_total(reading, 0.0, 1.0);
  return saturating_cast<std::uint8_t>(std::round(v * 100.0));
}

runtime::Task<void> TraditionalRadio::poll_meters(bool transmitting, std::optional<double> tx_peak_db,
                                                  std::shared_ptr<cat::Transceiver> transceiver,
                                                  runtime::Sender<RadioEvent> events,
                                                  std::shared_ptr<std::atomic<bool>> in_flight,
                                                  runtime::Duration limit, std::shared_ptr<CatLiveness> liveness) {
  detail::InFlightGuard guard(std::move(in_flight));
  auto reads = read_meters(transmitting, tx_peak_db, transceiver, liveness);
  // One limit covers the whole pass, so the three transmit reads share it. If it runs out after
  // the first answer, that reading is dropped with the rest, though its answer has already been
  // counted.
  auto bounded = detail::with_timeout(std::move(reads), limit, transceiver);
  std::optional<std::optional<RadioEvent>> got = co_await std::move(bounded);
  if (!got) {
    if (liveness) liveness->unanswered();
    TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: meter poll timed out");
    co_return;
  }
  // The outer optional tells a finished pass from a timeout, the inner one whether there is
  // anything to report.
  if (*got) (void)events.try_send(std::move(**got));
}

// issued travels with the reading so that accept_frequency can drop one asked for before the
// console last tuned. It may be older than this poll, when earlier ones went unanswered.
runtime::Task<void> poll_frequency_task(std::shared_ptr<cat::Transceiver> t, runtime::Sender<PolledFrequency> results,
                                        std::shared_ptr<std::atomic<bool>> in_flight,
                                        std::chrono::steady_clock::time_point issued, runtime::Duration limit,
                                        std::shared_ptr<CatLiveness> liveness) {
  auto read = t->read_frequency();
  std::function<PolledFrequency(std::uint64_t)> make = [issued](std::uint64_t hz) { return PolledFrequency{issued, hz}; };
  auto poll = poll_value<PolledFrequency, std::uint64_t>(std::move(read), t, std::move(results), std::move(in_flight),
                                                         limit, std::move(liveness), std::move(make));
  co_await std::move(poll);
}

namespace {
// The result does not say which level it holds: the main loop knows by the queue it came from, so
// each level needs its own sender.
runtime::Task<void> poll_level(cat::CatLevel level, std::shared_ptr<cat::Transceiver> t,
                               runtime::Sender<PolledLevel> results, std::shared_ptr<std::atomic<bool>> in_flight,
                               std::chrono::steady_clock::time_point issued, runtime::Duration limit,
                               Liveness liveness) {
  auto read = t->read_level(level);
  // Rounding before the comparison in accept_level hides jitter: 0.501 and 0.504 both become 50,
  // and no event follows.
  std::function<PolledLevel(float)> make = [issued](float v) { return PolledLevel{issued, level_percent(v)}; };
  auto poll = poll_value<PolledLevel, float>(std::move(read), t, std::move(results), std::move(in_flight), limit,
                                             std::move(liveness), std::move(make));
  co_await std::move(poll);
}
}  // namespace

runtime::Task<void> poll_rf_gain_task(std::shared_ptr<cat::Transceiver> t, runtime::Sender<PolledLevel> results,
                                      std::shared_ptr<std::atomic<bool>> in_flight,
                                      std::chrono::steady_clock::time_point issued, runtime::Duration limit,
                                      std::shared_ptr<CatLiveness> liveness) {
  return poll_level(cat::CatLevel::RfGain, std::move(t), std::move(results), std::move(in_flight), issued, limit,
                    std::move(liveness));
}

runtime::Task<void> poll_squelch_task(std::shared_ptr<cat::Transceiver> t, runtime::Sender<PolledLevel> results,
                                      std::shared_ptr<std::atomic<bool>> in_flight,
                                      std::chrono::steady_clock::time_point issued, runtime::Duration limit,
                                      std::shared_ptr<CatLiveness> liveness) {
  return poll_level(cat::CatLevel::Squelch, std::move(t), std::move(results), std::move(in_flight), issued, limit,
                    std::move(liveness));
}

// The width goes on in hertz as read, zero included; accept_width ignores a zero.
runtime::Task<void> poll_filter_width_task(std::shared_ptr<cat::Transceiver> t, runtime::Sender<PolledWidth> results,
                                           std::shared_ptr<std::atomic<bool>> in_flight,
                                           std::chrono::steady_clock::time_point issued, runtime::Duration limit,
                                           std::shared_ptr<CatLiveness> liveness) {
  auto read = t->read_filter_bw_hz();
  std::function<PolledWidth(std::uint32_t)> make = [issued](std::uint32_t hz) { return PolledWidth{issued, hz}; };
  auto poll = poll_value<PolledWidth, std::uint32_t>(std::move(read), t, std::move(results), std::move(in_flight),
                                                     limit, std::move(liveness), std::move(make));
  co_await std::move(poll);
}

}  // namespace tamrix::radio
