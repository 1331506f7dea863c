#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "rtlsdr/receive_path.hpp"
#include <fmt/format.h>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"
#include "tamrix/base/overload.hpp"
#include "tamrix/radio/rtlsdr.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "tamrix/runtime/runtime.hpp"
#include "tamrix/runtime/select.hpp"
#include "tamrix/types/enums_codec.hpp"
#include "tamrix/types/filter.hpp"

namespace tamrix::radio {

namespace {

using types::Mode;
namespace cmd = types::cmd;

// Full-scale manual gain, tenths of a dB: what 100 % of the RF-gain control stands for.
constexpr std::int64_t kFullGain = 496;

std::uint8_t gain_percent(std::int64_t tenth_db) {
  return static_cast<std::uint8_t>(clamp_total<std::int64_t>(tenth_db, 0, kFullGain) * 100 / kFullGain);
}

Capabilities rtl_capabilities() {
  Capabilities c;
  c.mode_mask = 0x03FB;  // LSB, USB, CWL, CWU, FM, AM, SAM, DIGL, DIGU
  c.lna_gain_min_db = 0;
  c.lna_gain_max_db = 49;
  c.flags[6] = true;
  c.flags[8] = c.flags[9] = c.flags[10] = true;
  return c;
}

std::uint8_t squelch_percent(double level) {
  return saturating_cast<std::uint8_t>(std::round(clamp_total(level, 0.0, 1.0) * 100.0));
}

// The receiver state the reset command returns to; frequency and mode stay.
void reset_rx_state(types::RxState& s) {
  const auto [low, high] = default_passband_i32(s.mode);
  s.origin.reset();
  s.gain_db = 0.0;
  s.nr_reduction = 2.0;
  s.nb_threshold = 0.3;
  s.squelch_level = 0.0;
  s.filter_low = low;
  s.filter_high = high;
  s.nr_strength = 1.0f;
  s.nr_release_ms = 100.0f;
  s.nr_threshold_db = 5.0f;
  s.nr_knee_db = 5.0f;
  s.agc_decay_ms = 500.0f;
  s.agc_target_db = -12.0f;
  s.agc_lookahead_ms = 20.0f;
  s.cw_pitch = 600;
  s.click_tune_offset = 1500;
  s.superhet_strength = 1.0f;
  s.anf_enabled = false;
  s.nb_enabled = false;
  s.squelch_enabled = false;
  s.superhet_enabled = false;
  s.fm_deemphasis = types::Deemphasis::Off;
  s.wfm_deemphasis = types::Deemphasis::Us50;
  s.agc_mode = types::AgcMode::Medium;
  s.nr_mode = types::NrMode::Off;
  s.filter = types::FilterPreset::F5;
}

}  // namespace

RtlSdrRadio::RtlSdrRadio(RtlSdrRadio&&) noexcept = default;
RtlSdrRadio& RtlSdrRadio::operator=(RtlSdrRadio&&) noexcept = default;
RtlSdrRadio::~RtlSdrRadio() = default;

RtlSdrRadio RtlSdrRadio::create(std::unique_ptr<RtlSource> source, const RtlRadioParams& params) {
  RtlSdrRadio r;
  types::RxState rx = default_rx_state();
  rx.frequency = params.frequency;
  // A code outside the mode table keeps the receiver's default mode.
  rx.mode = types::from_code<Mode>(params.mode).value_or(rx.mode);
  std::tie(rx.filter_low, rx.filter_high) = default_passband_i32(rx.mode);
  r.receivers.push_back(rx);
  r.vfo.vfo_a_hz = params.frequency;
  r.configured_gain = params.manual_gain;
  r.level_calibration_db = params.level_calibration_db;
  r.dc_block = params.dc_block;
  r.sample_rate = source ? source->sample_rate() : 0;
  r.source = std::move(source);

  auto [cmd_tx, cmd_rx] = runtime::Channel<types::RadioCommand>::bounded(kCommandQueue);
  auto [ev_tx, ev_rx] = runtime::Channel<RadioEvent>::bounded(kEventQueue);
  auto [sp_tx, sp_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  auto [tsp_tx, tsp_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  auto [mon_tx, mon_rx] = runtime::Channel<spectrum::SpectrumFrame>::bounded(kSpectrumQueue);
  r.command_tx = std::move(cmd_tx);
  r.command_rx.emplace(std::move(cmd_rx));
  r.event_tx = std::move(ev_tx);
  r.event_rx.emplace(std::move(ev_rx));
  r.spectrum_tx = std::move(sp_tx);
  r.spectrum_rx.emplace(std::move(sp_rx));
  r.tx_spectrum_tx = std::move(tsp_tx);
  r.tx_spectrum_rx.emplace(std::move(tsp_rx));
  r.monitor_spectrum_tx = std::move(mon_tx);
  r.monitor_spectrum_rx.emplace(std::move(mon_rx));
  return r;
}

void RtlSdrRadio::send_event(RadioEvent event) { (void)event_tx.try_send(std::move(event)); }

std::uint32_t RtlSdrRadio::retune_frequency() const noexcept {
  // Capped first, so the sum stays far inside i64 for every frequency and offset.
  const auto freq = static_cast<std::int64_t>(std::min<std::uint64_t>(receivers[0].frequency, 1ull << 40));
  const std::int64_t sum = freq + qrg_offset_hz;
  return static_cast<std::uint32_t>(clamp_total<std::int64_t>(sum, 0, std::numeric_limits<std::uint32_t>::max()));
}

void RtlSdrRadio::send_retune() {
  if (!capture_tx) return;
  const CaptureControl c{CaptureControl::Retune{retune_frequency()}};
  (void)capture_tx->try_send(c);
}

void RtlSdrRadio::emit_rx_state() { send_event(ev::RxState{receivers[0].origin, receivers[0]}); }
void RtlSdrRadio::emit_vfo() { send_event(ev::VfoChanged{vfo}); }

void RtlSdrRadio::set_frequency(std::uint64_t hz) {
  receivers[0].frequency = hz;
  (vfo.active_vfo == types::Vfo::A ? vfo.vfo_a_hz : vfo.vfo_b_hz) = hz;
  if (path) path->spectrum.center_hz = hz;
  send_retune();
  reset_front_end();
  send_event(ev::RxFrequency{0, hz});
  emit_vfo();
}

void RtlSdrRadio::set_filter(std::int32_t low, std::int32_t high) {
  receivers[0].filter_low = low;
  receivers[0].filter_high = high;
  if (path) path->pipeline.set_filter(low, high);
  send_event(ev::RxFilter{0, low, high});
}

void RtlSdrRadio::build_receive_path() {
  path = std::make_unique<RtlReceivePath>(sample_rate, receivers[0], rx_filter_size, dc_block);
}

void RtlSdrRadio::reset_front_end() {
  if (path) path->reset_front_end();
}

void RtlSdrRadio::process_block(std::span<const std::complex<double>> block) {
  if (!path) return;
  const RtlReceivePath::Sinks sinks{
      [this](spectrum::SpectrumFrame f) { (void)spectrum_tx.try_send(std::move(f)); },
      [this](const RtlMeter& m) { send_event(ev::RxMeter{m.level_dbm, m.s_fraction, m.agc_gain_db}); },
      [this](std::span<const float> audio) {
        if (audio_tx) (void)audio_tx->try_send(SampleBlock(audio.begin(), audio.end()));
      }};
  path->process_block(block, volume, level_calibration_db, sinks);
}

bool RtlSdrRadio::handle_command(const types::RadioCommand& command) {
  types::RxState& rx = receivers[0];
  // Commands can arrive before the path exists only in tests; the state still follows.
  RxPipeline* p = path ? &path->pipeline : nullptr;
  const auto pipe = [&](auto&& fn) {
    if (p) fn(*p);
  };
  const auto set_gain = [&](std::int32_t tenth_db) {
    if (!capture_tx) return;
    const CaptureControl c{CaptureControl::SetGain{tenth_db}};
    (void)capture_tx->try_send(c);
  };
  bool keep_running = true;

  std::visit(
      Overload{
          [&](const cmd::ApplyRxState& c) {
            types::RxState next = c.state;
            if (next.mode != rx.mode)
              TAMRIX_WARN(kRtlTarget,
                          "RTL-SDR ApplyRxState: mode change ({} → {}) ignored — mode is a structural pipeline "
                          "transition; send SetRxMode",
                          rx.mode, next.mode);
            next.frequency = rx.frequency;
            next.squelch_level = rx.squelch_level;
            next.squelch_enabled = rx.squelch_enabled;
            next.mode = rx.mode;
            rx = next;
            pipe([&](RxPipeline& pl) { apply_rx_state_to_pipeline(pl, rx, rx_filter_size); });
            emit_rx_state();
          },
          [&](const cmd::SetRxFrequency& c) { set_frequency(c.freq); },
          [&](const cmd::SetVfoAFrequency& c) { set_frequency(c.value); },
          [&](const cmd::SetVfoBFrequency& c) {
            vfo.vfo_b_hz = c.value;
            emit_vfo();
          },
          [&](const cmd::SetActiveVfo& c) {
            vfo.active_vfo = c.value;
            set_frequency(c.value == types::Vfo::A ? vfo.vfo_a_hz : vfo.vfo_b_hz);
          },
          [&](const cmd::VfoEqualize&) {
            if (vfo.active_vfo == types::Vfo::A)
              vfo.vfo_b_hz = vfo.vfo_a_hz;
            else
              vfo.vfo_a_hz = vfo.vfo_b_hz;
            emit_vfo();
          },
          [&](const cmd::VfoSwap&) {
            std::swap(vfo.vfo_a_hz, vfo.vfo_b_hz);
            set_frequency(vfo.active_vfo == types::Vfo::A ? vfo.vfo_a_hz : vfo.vfo_b_hz);
          },
          [&](const cmd::SetQrgOffset& c) {
            qrg_offset_hz = c.value;
            send_retune();
            reset_front_end();
          },
          [&](const cmd::SetRxMode& c) {
            rx.mode = c.mode;
            std::tie(rx.filter_low, rx.filter_high) = default_passband_i32(c.mode);
            pipe([&](RxPipeline& pl) {
              pl.set_mode(c.mode);
              apply_rx_state_to_pipeline(pl, rx, rx_filter_size);
            });
            send_event(ev::RxMode{0, rx.mode});
            send_event(ev::RxFilter{0, rx.filter_low, rx.filter_high});
            emit_rx_state();
          },
          [&](const cmd::SetRxFilter& c) { set_filter(c.low, c.high); },
          [&](const cmd::SetRxFilterCustom& c) { set_filter(c.low, c.high); },
          [&](const cmd::SetRxFilterPreset& c) {
            rx.filter = c.filter;
            if (const auto table = types::filter_presets_for_mode(rx.mode, rx.click_tune_offset)) {
              const auto& e = (*table)[c.filter];
              set_filter(e.low, e.high);
            }
          },
          [&](const cmd::SetRxFilterSize& c) {
            rx_filter_size = static_cast<std::uint16_t>(types::length(c.value));
            pipe([&](RxPipeline& pl) { pl.set_filter_size(rx_filter_size); });
          },
          [&](const cmd::SetCwPitch& c) {
            rx.cw_pitch = c.value;
            pipe([&](RxPipeline& pl) { pl.set_cw_pitch(c.value); });
          },
          [&](const cmd::SetClickTuneOffset& c) { rx.click_tune_offset = c.value; },
          [&](const cmd::SetNrMode& c) {
            rx.nr_mode = c.mode;
            pipe([&](RxPipeline& pl) { pl.set_nr_mode(c.mode); });
          },
          [&](const cmd::SetNrReduction& c) {
            rx.nr_reduction = c.factor;
            pipe([&](RxPipeline& pl) { pl.set_nr_reduction(c.factor); });
          },
          [&](const cmd::SetNrStrength& c) {
            rx.nr_strength = c.strength;
            pipe([&](RxPipeline& pl) { pl.set_nr_strength(c.strength); });
          },
          [&](const cmd::SetNrReleaseMs& c) {
            rx.nr_release_ms = c.ms;
            pipe([&](RxPipeline& pl) { pl.set_nr_release_ms(c.ms); });
          },
          [&](const cmd::SetNrThresholdDb& c) {
            rx.nr_threshold_db = c.db;
            pipe([&](RxPipeline& pl) { pl.set_nr_threshold_db(c.db); });
          },
          [&](const cmd::SetNrKneeDb& c) {
            rx.nr_knee_db = c.db;
            pipe([&](RxPipeline& pl) { pl.set_nr_knee_db(c.db); });
          },
          [&](const cmd::SetNbEnabled& c) {
            rx.nb_enabled = c.enabled;
            pipe([&](RxPipeline& pl) { pl.set_nb_enabled(c.enabled); });
          },
          [&](const cmd::SetNbThreshold& c) {
            rx.nb_threshold = c.threshold;
            pipe([&](RxPipeline& pl) { pl.set_nb_threshold(c.threshold); });
          },
          [&](const cmd::SetAnfEnabled& c) {
            rx.anf_enabled = c.enabled;
            pipe([&](RxPipeline& pl) { pl.set_anf_enabled(c.enabled); });
          },
          [&](const cmd::SetAgc& c) {
            rx.agc_mode = c.mode;
            pipe([&](RxPipeline& pl) { pl.set_agc_mode(c.mode); });
            emit_rx_state();
          },
          [&](const cmd::SetAgcDecay& c) {
            rx.agc_decay_ms = c.decay_ms;
            pipe([&](RxPipeline& pl) { pl.set_agc_decay_ms(c.decay_ms); });
          },
          [&](const cmd::SetAgcTarget& c) {
            rx.agc_target_db = c.target_db;
            pipe([&](RxPipeline& pl) { pl.set_agc_target(c.target_db); });
          },
          [&](const cmd::SetAgcFixedGain& c) {
            rx.gain_db = c.gain_db;
            pipe([&](RxPipeline& pl) { pl.set_agc_fixed_gain(c.gain_db); });
          },
          [&](const cmd::SetSuperhetEnabled& c) {
            rx.superhet_enabled = c.enabled;
            pipe([&](RxPipeline& pl) { pl.set_superhet_enabled(c.enabled); });
          },
          [&](const cmd::SetSuperhetStrength& c) {
            rx.superhet_strength = c.strength;
            pipe([&](RxPipeline& pl) { pl.set_superhet_strength(c.strength); });
          },
          [&](const cmd::SetRxEqEnabled& c) { pipe([&](RxPipeline& pl) { pl.set_eq_enabled(c.enabled); }); },
          [&](const cmd::SetRxEqGains& c) {
            pipe([&](RxPipeline& pl) { pl.set_eq_gains(c.low_db, c.mid_db, c.high_db); });
          },
          [&](const cmd::SetRxFreqShift& c) {
            pipe([&](RxPipeline& pl) {
              if (pl.is_full()) pl.set_freq_shift(c.offset_hz);
            });
          },
          [&](const cmd::SetSquelch& c) {
            types::apply_squelch_percent(rx, c.value);
            pipe([&](RxPipeline& pl) { pl.set_squelch(rx.squelch_enabled, rx.squelch_level); });
            send_event(ev::SquelchLevel{std::min<std::uint8_t>(c.value, 100)});
          },
          [&](const cmd::SetRfGain& c) {
            set_gain(static_cast<std::int32_t>(std::min<std::int64_t>(c.value, 100) * kFullGain / 100));
          },
          [&](const cmd::SetRxAttenuation& c) {
            if (c.value == 0) return;
            const std::int64_t g = std::max<std::int64_t>(0, kFullGain - 10 * std::int64_t{c.value});
            set_gain(static_cast<std::int32_t>(g));
            send_event(ev::RfGain{gain_percent(g)});
          },
          [&](const cmd::SetVolume& c) {
            if (!std::isnan(c.value)) volume = static_cast<float>(clamp_total(c.value, 0.0, 1.0));
          },
          [&](const cmd::SetAdcGainCalibration& c) { level_calibration_db = c.value; },
          [&](const cmd::SetSpectrumSmoothing& c) {
            if (!path || std::isnan(c.value)) return;
            path->spectrum.averaging = spectrum::averaging::Exponential{clamp_total(double{c.value}, 0.0, 1.0)};
            path->spectrum.average.clear();
          },
          [&](const cmd::ResetSettings&) {
            reset_rx_state(rx);
            pipe([&](RxPipeline& pl) {
              pl.set_mode(rx.mode);
              apply_rx_state_to_pipeline(pl, rx, rx_filter_size);
            });
            reset_front_end();
            emit_rx_state();
            send_event(ev::RxFilter{0, rx.filter_low, rx.filter_high});
          },
          [&](const cmd::Stop&) { keep_running = false; },
          [](const auto&) {}},
      command.base());
  return keep_running;
}

namespace {

// The capture thread as the run holds it. Should the run be torn down before its stop
// sequence (an aborted task), the thread is still stopped and joined, never left running.
struct CaptureThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;

  CaptureThread(std::thread t, std::shared_ptr<std::atomic<bool>> s) : thread(std::move(t)), stop(std::move(s)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) = delete;
  ~CaptureThread() {
    if (!thread.joinable()) return;
    stop->store(true, std::memory_order_release);
    thread.join();
  }
};

// What the run holds besides the record while the capture thread runs.
struct CapturePlumbing {
  runtime::Receiver<IqBuffer> iq_rx;
  runtime::Sender<IqBuffer> return_tx;
  CaptureThread capture;
};

// Set-up steps 1 to 3. The error, and whether `ready` should carry it.
struct SetupFailure {
  StartError error;
  bool tell_ready;
};

Result<CapturePlumbing, SetupFailure> start_capture(RtlSdrRadio& radio) {
  auto source = std::move(radio.source);
  if (!source) return Err{SetupFailure{StartError{.code = StartError::Code::NoSampleSource}, true}};
  radio.sample_rate = source->sample_rate();
  // Below 48 kHz there is nothing to decimate from, and 0 would build a zero-ratio converter.
  if (radio.sample_rate < kRtlAudioRate) {
    StartError refused{.code = StartError::Code::RateTooLow, .rate = radio.sample_rate, .needed = kRtlAudioRate};
    TAMRIX_ERROR(kRtlTarget, "{}", refused.message());
    return Err{SetupFailure{std::move(refused), true}};
  }

  auto [control_tx, control_rx] = runtime::Channel<CaptureControl>::unbounded();
  auto [iq_tx, iq_rx] = runtime::Channel<IqBuffer>::bounded(kRtlIqQueue);
  auto [return_tx, return_rx] = runtime::Channel<IqBuffer>::bounded(kRtlReturnQueue);
  auto stop = std::make_shared<std::atomic<bool>>(false);

  // Shared so the body stays copyable; the thread is its only user.
  auto ends = std::make_shared<CaptureEnds>(
      CaptureEnds{std::move(source), std::move(control_rx), std::move(iq_tx), std::move(return_rx), stop,
                  radio.capture_clock});
  auto spawned = radio.spawn_capture([ends]() mutable {
    CaptureEnds mine = std::move(*ends);
    ends.reset();
    rtl_capture_thread(std::move(mine));
  });
  if (!spawned) {
    StartError failed{.code = StartError::Code::CaptureThread, .detail = std::move(spawned).error()};
    TAMRIX_ERROR(kRtlTarget, "{}", failed.message());
    return Err{SetupFailure{std::move(failed), false}};
  }
  radio.capture_tx.emplace(std::move(control_tx));
  return CapturePlumbing{std::move(iq_rx), std::move(return_tx), CaptureThread(std::move(spawned).value(), std::move(stop))};
}

void announce(RtlSdrRadio& radio) {
  const types::RxState& rx = radio.receivers[0];
  radio.send_event(ev::Capabilities{rtl_capabilities()});
  if (radio.configured_gain) radio.send_event(ev::RfGain{gain_percent(*radio.configured_gain)});
  radio.send_event(ev::SquelchLevel{squelch_percent(rx.squelch_level)});
  radio.emit_vfo();
  radio.emit_rx_state();
  radio.send_event(ev::RxFrequency{0, rx.frequency});
  radio.send_event(ev::RxMode{0, rx.mode});
}

}  // namespace

runtime::Task<Result<void, std::string>> RtlSdrRadio::run(RtlSdrRadio radio, ReadySender ready) {
  std::optional<runtime::Receiver<types::RadioCommand>> taken = std::move(radio.command_rx);
  radio.command_rx.reset();
  if (!taken) {
    std::string text = "RTL-SDR radio run started twice";
    co_return Err{std::move(text)};
  }
  runtime::Receiver<types::RadioCommand> command_rx = std::move(*taken);

  auto started = start_capture(radio);
  if (!started) {
    SetupFailure failure = std::move(started.error());
    if (failure.tell_ready) {
      ReadyResult refused = Err{failure.error};
      (void)std::move(ready).send(std::move(refused));
    }
    co_return Err{failure.error.message()};
  }
  CapturePlumbing capture = std::move(started).value();

  radio.send_retune();
  radio.build_receive_path();
  announce(radio);
  ReadyResult ok{};
  (void)std::move(ready).send(std::move(ok));

  for (;;) {
    auto iq_branch = runtime::or_closed(capture.iq_rx);
    auto command_branch = runtime::or_closed(command_rx);
    auto wait = runtime::select(iq_branch, command_branch);
    auto picked = co_await std::move(wait);
    if (picked.index() == 0) {
      std::optional<IqBuffer>& block = picked.get<0>();
      if (!block) {
        TAMRIX_WARN(kRtlTarget, "RTL-SDR: capture stream ended");
        radio.send_event(ev::StatusText{"RTL-SDR stream ended"});
        break;
      }
      radio.process_block(*block);
      (void)capture.return_tx.try_send(std::move(*block));
    } else if (picked.index() == 1) {
      std::optional<types::RadioCommand>& command = picked.get<1>();
      if (!command || !radio.handle_command(*command)) break;
    } else {
      break;
    }
  }

  TAMRIX_INFO(kRtlTarget, "RTL-SDR: stopping — joining capture thread to release the dongle");
  capture.capture.stop->store(true, std::memory_order_release);
  // The join waits for a USB read: on the blocking pool, never on this worker.
  auto thread = std::make_shared<std::thread>(std::move(capture.capture.thread));
  if (auto rt = runtime::RuntimeHandle::current()) {
    auto job = rt->spawn_blocking([thread] {
      if (thread->joinable()) thread->join();
    });
    auto joined = co_await std::move(job).join_async();
    if (!joined) TAMRIX_DEBUG(kRtlTarget, "RTL-SDR: capture thread join did not complete cleanly");
  }
  if (thread->joinable()) thread->join();
  TAMRIX_DEBUG(kRtlTarget, "RTL-SDR: capture thread joined; device released");
  radio.send_event(ev::Disconnected{});
  co_return Result<void, std::string>{};
}

}  // namespace tamrix::radio
