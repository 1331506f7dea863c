// Connecting the radio's link, noticing its loss, and getting the radio back.
#include <algorithm>
#include <cmath>

#include "run/loop.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/radio/link.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/runtime/select.hpp"

namespace tamrix::radio::run_detail {

namespace cmd = types::cmd;
using Clock = std::chrono::steady_clock;

namespace {

std::uint8_t squelch_percent(double level) {
  const double l = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
  return static_cast<std::uint8_t>(std::round(l * 100.0));
}

void announce_first_connection(RunLoop& loop) {
  Radio& radio = loop.radio;
  radio.has_connected = true;
  send_event(radio, ev::Connected{radio.device});
  Capabilities caps = build_capabilities(radio.state.dsp_profile, radio.state.sample_rate, radio.state.board);
  radio.link->adjust_capabilities(caps);
  const bool lna = caps.flags.has_rf_gain;
  send_event(radio, ev::Capabilities{caps});
  send_event(radio, ev::SampleRates{radio.link->supported_sample_rates()});
  if (lna) send_event(radio, ev::RfGain{50});
  send_event(radio, ev::SquelchLevel{squelch_percent(radio.state.receivers.at(0).squelch_level)});
}

Clock::duration backoff_duration(const RunLoop& loop, double seconds) {
  const auto d = std::chrono::duration<double, Clock::period>(loop.options.timing.backoff_unit) * seconds;
  return std::chrono::duration_cast<Clock::duration>(d);
}

enum class WaitOutcome : std::uint8_t { Elapsed, Stopped };

// The backoff sleep: commands are applied to the state meanwhile, Stop ends it.
runtime::Task<WaitOutcome> backoff_wait(RunLoop& loop, double seconds) {
  runtime::Deadline sleep = runtime::Deadline::after(backoff_duration(loop, seconds));
  for (;;) {
    if (loop.safety->stop_requested()) co_return WaitOutcome::Stopped;
    report_when_caught_up(loop);
    auto waiting = runtime::select(loop.rng, sleep, loop.commands, loop.safety->doorbell());
    auto fired = co_await std::move(waiting);
    switch (fired.index()) {
      case 0: co_return WaitOutcome::Elapsed;
      case 1: {
        types::RadioCommand command = std::move(fired.get<1>());
        // Nothing keys while disconnected; the count of commands queued before a release moves on.
        if (loop.queued_before_release > 0) --loop.queued_before_release;
        (void)stale_paddle_press(loop, command);
        if (types::refuse_non_finite(command, kRadioTarget)) break;
        if (command.is<cmd::Stop>()) {
          TAMRIX_DEBUG(kRadioTarget, "Stop command received");
          co_return WaitOutcome::Stopped;
        }
        if (keyer_setting_while_disconnected(loop, command)) break;
        const std::uint64_t block_before = loop.block_size;
        const std::uint32_t rate_before = loop.radio.state.sample_rate;
        CommandSides due;
        apply_state(loop.radio, command, loop.rx, loop.tx, loop.rx_spectrum, loop.tx_signal_spectrum,
                    loop.radio.state.sample_rate, loop.block_size, &due);
        loop.rx_report_due = loop.rx_report_due || due.receive_side;
        loop.tx_report_due = loop.tx_report_due || due.transmit_side;
        loop.limiter.carry(loop.radio.state, command);
        if (loop.radio.state.sample_rate != rate_before)
          follow_rate_change(loop);  // the next connection asks the link for the new rate
        else
          follow_block_changes(loop, block_before);
        break;
      }
      case 2:
        if (serve_safety_lane_disconnected(loop)) co_return WaitOutcome::Stopped;
        break;
      default: co_return WaitOutcome::Elapsed;  // unreachable: the deadline always fires
    }
  }
}

}  // namespace

runtime::Task<ConnectOutcome> connect_once(RunLoop& loop, bool from_backoff) {
  Radio& radio = loop.radio;
  resolve_vfos(radio.state);
  auto connecting = connect_link(radio);
  LinkResult result = co_await std::move(connecting);
  if (!result) {
    RadioError error = RadioError::protocol(std::move(result).error());
    if (from_backoff)
      TAMRIX_WARN(kRadioTarget, "Reconnect failed: {}", error);
    else
      TAMRIX_ERROR(kRadioTarget, "Failed to connect: {}", error);
    loop.last_error = std::move(error);
    co_return ConnectOutcome::Failed;
  }

  loop.link = std::move(result).value();
  loop.connected = true;
  loop.link_lost = false;
  loop.received_since_connect = 0;
  loop.last_heard = Clock::now();
  loop.last_error.reset();
  if (!radio.has_connected) {
    loop.reconnect_backoff = kFirstBackoffSeconds;
    announce_first_connection(loop);
    publish_all_receivers(radio);
  } else {
    // A link connects whether or not the radio answers: the reconnection counts once the radio
    // has been heard (note_link_alive).
    loop.reconnect_unannounced = true;
  }
  loop.rx_acc.emplace(loop.rx_input_block);
  loop.rx_spectrum_acc.emplace(kSpectrumFft);
  loop.spectrum_decimation = std::max<std::uint64_t>(1, radio.state.sample_rate / 48'000);
  loop.spectrum_skip_counter = 0;
  co_await resend_link_settings(loop);
  TAMRIX_DEBUG(kRadioTarget, "Radio run loop started (sample_rate={}, nddc={})", radio.state.sample_rate,
               radio.state.receivers.size());
  co_return ConnectOutcome::Connected;
}

void note_link_alive(RunLoop& loop) {
  loop.last_heard = Clock::now();
  if (loop.received_since_connect++ != 0) return;
  loop.in_backoff = false;
  loop.reconnect_backoff = kFirstBackoffSeconds;
  loop.reconnect_attempt = 0;
  if (!loop.reconnect_unannounced) return;
  loop.reconnect_unannounced = false;
  send_event(loop.radio, ev::Reconnected{loop.radio.device});
  TAMRIX_DEBUG(kRadioTarget, "Reconnected to {}", loop.radio.device);
  publish_all_receivers(loop.radio);
}

runtime::Task<void> close_link(RunLoop& loop) {
  if (!loop.link) co_return;
  co_await send_link_bounded(loop, protocol::Protocol1Command::Stop{});
  loop.connected = false;
  const Clock::time_point deadline = Clock::now() + loop.options.timing.link_task_wait;
  auto& task = loop.link->task;
  while (task.valid() && !task.is_finished() && Clock::now() < deadline) {
    const auto left = deadline - Clock::now();
    co_await runtime::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(2)));
  }
  // Its result is of no use any more; a task that has not finished runs on detached.
  loop.link.reset();
}

runtime::Task<BackoffOutcome> recover_from_loss(RunLoop& loop) {
  Radio& radio = loop.radio;
  const bool heard = loop.received_since_connect > 0;
  co_await close_link(loop);
  drop_on_link_loss(loop);
  if (loop.mic_thread) loop.mic_thread->stop();
  loop.mic_thread.reset();
  // The session's own microphone stays: a headless radio opens none of its own, so dropping it
  // would leave every later over silent.
  if (loop.active_mic_source != loop.radio.mic_source) loop.active_mic_source.reset();
  TAMRIX_WARN(kRadioTarget, "Connection lost, will attempt to reconnect");
  loop.rx_spectrum_acc.reset();
  loop.rx_acc.reset();
  loop.connected = false;

  if (heard) {
    // The immediate attempt asks first where a radio answers discovery: its answer is the sign of
    // life that makes a connection worth its silence limit. Without one the backoff, and the
    // window's "Reconnecting", start now rather than after a blind link has waited out a second
    // limit. A radio that answers but then streams nothing counts as not found (below).
    bool worth_connecting = true;
    if (radio.link->answers_discovery()) {
      auto searching = radio.link->rediscover(radio.device.addr, radio.device.mac);
      std::optional<protocol::DiscoveredDevice> found = co_await std::move(searching);
      if (found) {
        radio.device = std::move(*found);
      } else {
        TAMRIX_WARN(kRadioTarget, "Device not found during re-discovery");
        worth_connecting = false;
      }
    }
    if (worth_connecting && co_await connect_once(loop, false) == ConnectOutcome::Connected)
      co_return BackoffOutcome::Reconnected;
    loop.reconnect_attempt = 1;
    loop.in_backoff = true;
  } else {
    // A link that never delivered anything is a failed attempt: the radio may be gone or
    // silent, so it is looked for again instead of being reconnected blindly.
    TAMRIX_WARN(kRadioTarget, "Reconnect failed: the radio sent nothing since the link was connected");
    if (loop.in_backoff) {
      loop.reconnect_backoff = std::min(2.0 * loop.reconnect_backoff, kMaxBackoffSeconds);
      ++loop.reconnect_attempt;
    } else {
      loop.reconnect_attempt = 1;
      loop.in_backoff = true;
    }
  }

  for (;;) {
    const double wait = std::min(loop.reconnect_backoff, kMaxBackoffSeconds);
    send_event(radio, ev::Reconnecting{loop.reconnect_attempt, wait});
    TAMRIX_DEBUG(kRadioTarget, "Reconnecting attempt {} (backoff {}s)", loop.reconnect_attempt, wait);
    if (co_await backoff_wait(loop, wait) == WaitOutcome::Stopped) {
      loop.last_error.reset();
      co_return BackoffOutcome::Stopped;
    }
    auto searching = radio.link->rediscover(radio.device.addr, radio.device.mac);
    std::optional<protocol::DiscoveredDevice> found = co_await std::move(searching);
    if (!found) {
      TAMRIX_WARN(kRadioTarget, "Device not found during re-discovery");
    } else {
      radio.device = std::move(*found);
      if (co_await connect_once(loop, true) == ConnectOutcome::Connected) co_return BackoffOutcome::Reconnected;
    }
    loop.reconnect_backoff = std::min(2.0 * loop.reconnect_backoff, kMaxBackoffSeconds);
    ++loop.reconnect_attempt;
  }
}

}  // namespace tamrix::radio::run_detail
