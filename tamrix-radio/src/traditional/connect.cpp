// The traditional radio's run: start-up up to the main loop, and the way out of it.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "detail.hpp"
#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::radio {
namespace {

using detail::contains;
using detail::is_unsupported;
using Outcome = RunResult;

// Both sizes go to make_ring<float>, so they count single floats. Channels are interleaved in the
// rings, so two channels share this room and a 48,000-float ring holds 24,000 stereo frames.
constexpr std::size_t kNetworkRxRing = 48'000;
constexpr std::size_t kNetworkTxRing = 24'000;

// The sender is consumed by the send, so a run may report at most once: either on the failed
// probe, which returns right after, or once start-up is complete. A closed channel drops the
// result quietly and the run carries on.
void send_ready(ReadySender& ready, ReadyResult result) {
  if (!ready.is_closed()) (void)std::move(ready).send(std::move(result));
}

// Nothing was keyed by this run yet: the transmit owner need not send PTT off behind us.
void release_unkeyed(TraditionalRadio& r) {
  // Only the failed-probe exit uses this. It runs before read_keying_and_levels, which sets the
  // same flag to false when the radio reports that it is transmitting.
  if (r.transmit_owner) r.transmit_owner->set_released(true);
}

// Step 3: power-on over CAT and the probes until the radio answers or the deadline passes.
// True when the power-on command was sent.
runtime::Task<bool> power_on(TraditionalRadio& r) {
  // The returned flag also steers open_audio: with false, a missing sound card is accepted at once
  // and not retried.
  if (!r.settings.power_on_connect) co_return false;
  // This copy of the shared pointer keeps the transceiver alive across every suspension below, and
  // the ModelInfo reference is taken from that object.
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  const cat::ModelInfo& m = t->model_info();
  if (!m.has_power_control) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: power-on at connect is enabled but {} has no CAT power command — ignoring", m.name);
    co_return false;
  }
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: powering the radio on over CAT");
  {
    auto call = t->set_power(true);
    cat::CatResult<void> on = co_await std::move(call);
    // A failed command does not end the step. Probing still follows, because the radio may answer
    // anyway, and the function still returns true.
    if (!on.ok()) TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: power-on command failed: {}", on.error().message());
  }
  // A configured timeout of zero means "use the built-in default", not "do not wait".
  const runtime::Duration limit =
      r.settings.power_on_timeout.count() == 0 ? r.timing.power_on_default : runtime::Duration(r.settings.power_on_timeout);
  const runtime::Instant deadline = runtime::Clock::now() + limit;
  std::uint32_t probes = 0;
  bool nak_seen = false;
  // The deadline is checked only after a probe, so even a tiny limit gets one attempt, and the
  // wait can overrun by one pause plus one probe. With a 20 s limit, a 0.5 s pause and a 1 s probe
  // timeout, a check at 19.9 s passes and the last probe may end at 21.4 s.
  for (;;) {
    ++probes;
    auto probe = detail::with_timeout(t->read_frequency(), r.timing.cat_probe_timeout, t);
    std::optional<cat::CatResult<std::uint64_t>> got = co_await std::move(probe);
    // There are two layers here: an empty optional means the probe timed out, while a filled one
    // holding an error means the driver returned a failure. Only a frequency that was really read
    // counts as an answer.
    if (got && got->ok()) {
      TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: radio answered CAT after power-on ({} probe(s))", probes);
      co_return true;
    }
    // The flag is sticky: one refusal at any point proves that the CAT link works, and later
    // timeouts do not clear it. It picks between the two warnings below, a radio that is refusing
    // or one that was never heard.
    if (got && got->error().kind() == cat::CatError::Kind::Nak) nak_seen = true;
    if (runtime::Clock::now() >= deadline) break;
    auto pause = runtime::sleep_for(r.timing.power_on_probe_interval);
    co_await std::move(pause);
  }
  const std::string waited = detail::duration_text(limit);
  if (nak_seen) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: radio is answering CI-V but still refusing commands {} after power-on — it is "
                "powered down or still booting. Raise power_on_timeout_secs if the rig is simply slow to come up.",
                waited);
  } else {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: no CI-V response at all {} after power-on — either the wake never reached the "
                "radio, or the CAT port/baud is wrong. Note an IC-705 presents two CDC serial ports and only one of "
                "them carries CI-V.",
                waited);
  }
  // Giving up still returns true and does not fail the connect. The run goes on to audio, and the
  // frequency probe in run decides whether the radio is usable.
  co_return true;
}

// Step 4: the network audio or the sound card. An error text when neither can be had.
runtime::Task<Result<detail::AudioPaths, std::string>> open_audio(TraditionalRadio& r, bool powered_on) {
  using Opened = Result<detail::AudioPaths, std::string>;
  detail::AudioPaths paths;
  // Network audio wins outright: when the transceiver hands it over, the sound card is never
  // tried.
  std::optional<cat::IcomNetAudio> net = r.transceiver->take_network_audio();
  if (net) {
    if (net->sample_rate != kTraditionalSampleRate) {
      TAMRIX_WARN(kTraditionalTarget,
                  "TraditionalRadio: network audio is {} Hz but the pipeline expects {} Hz — audio may be "
                  "pitch-shifted (no resampler yet)",
                  net->sample_rate, kTraditionalSampleRate);
    }
    // Each ring is split between a pump and the run. For receive the pump writes and the main loop
    // reads; for transmit the main loop writes and the pump reads. Swapping the ends would leave a
    // ring with no partner on the other side.
    auto [rx_writer, rx_reader] = audio::make_ring<float>(kNetworkRxRing);
    auto [tx_writer, tx_reader] = audio::make_ring<float>(kNetworkTxRing);
    std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
    // The handles must be stored in paths, because its destructor is what aborts the pumps. Moving
    // paths out below takes the handles along, so the emptied local aborts nothing when it goes.
    paths.pumps.push_back(rt->spawn(network_rx_audio_pump(std::move(net->rx), std::move(rx_writer))));
    paths.pumps.push_back(rt->spawn(network_tx_audio_pump(std::move(tx_reader), std::move(net->tx))));
    paths.rx = std::move(rx_reader);
    paths.tx = std::move(tx_writer);
    // A reported count of zero becomes one, so code that steps through interleaved samples always
    // has a usable stride.
    r.rx_channels = std::max<std::size_t>(net->rx_channels, 1);
    r.tx_channels = std::max<std::size_t>(net->tx_channels, 1);
    TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: network audio bridged: RX {} ch, TX {} ch @ {} Hz",
                r.rx_channels, r.tx_channels, net->sample_rate);
    co_return Opened(std::move(paths));
  }

  auto first = spawn_audio_thread(audio_start_request(r));
  Result<AudioLink, AudioLinkError> link = co_await std::move(first);
  if (!link.ok() && powered_on) {
    // A radio switched on just now may bring its USB sound card up a little after CAT.
    TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: sound card not present yet after power-on; retrying for {}",
                detail::duration_text(r.timing.audio_retry_window));
    // The time is checked before the pause, so the last attempt can start up to one interval after
    // the window closes. Each attempt builds a new start request, and an attempt that fails
    // replaces the earlier error, so the caller sees the latest one.
    const runtime::Instant until = runtime::Clock::now() + r.timing.audio_retry_window;
    while (!link.ok() && runtime::Clock::now() < until) {
      auto pause = runtime::sleep_for(r.timing.audio_retry_interval);
      co_await std::move(pause);
      auto again = spawn_audio_thread(audio_start_request(r));
      link = co_await std::move(again);
    }
    if (link.ok()) TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: sound card appeared after power-on");
  }
  // The failure is returned as text and not thrown; run stores it in no_audio_path and goes on
  // with CAT control alone.
  if (!link.ok()) co_return Opened(Err{link.error().message()});
  AudioLink opened = std::move(link).value();
  r.rx_channels = std::max<std::size_t>(opened.rx.channels, 1);
  r.tx_channels = std::max<std::size_t>(opened.tx.channels, 1);
  // The ring ends and channel counts are taken while opened is still intact, since the emplace
  // below moves it away. The link stays in paths so that the audio thread's side lives as long as
  // the rings are used.
  paths.rx = opened.rx.ring;
  paths.tx = opened.tx.ring;
  paths.link.emplace(std::move(opened));
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio audio opened: RX {} ch, TX {} ch @ {} Hz", r.rx_channels,
              r.tx_channels, kTraditionalSampleRate);
  co_return Opened(std::move(paths));
}

// The active VFO must be settled before this is called, because it picks the slot that is written:
// with B active, 7,074,000 goes to vfo_b_hz and vfo_a_hz is untouched. The receiver and
// transmitter frequencies are set either way, also in split.
void seed_frequency(TraditionalRadio& r, std::uint64_t hz) {
  if (r.vfo.active_vfo == types::Vfo::B) {
    r.vfo.vfo_b_hz = hz;
  } else {
    r.vfo.vfo_a_hz = hz;
  }
  r.rx[0].frequency = hz;
  r.tx.frequency = hz;
  r.send_event(ev::RxFrequency{0, hz});
}

// Step 7, the VFOs, frequencies and mode.
runtime::Task<void> read_tuning(TraditionalRadio& r) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  const cat::ModelInfo& m = t->model_info();
  types::RxState& rx0 = r.rx[0];

  // A model that cannot report its active VFO is put on A, so that the state and the radio start
  // from the same place. A is assumed even when the command fails, since the frequency reads below
  // need some answer.
  if (!detail::can_read_vfo(m)) {
    auto call = t->set_vfo(cat::Vfo::A);
    cat::CatResult<void> set = co_await std::move(call);
    if (!set.ok()) TAMRIX_DEBUG(kTraditionalTarget, "assert VFO A at connect: {}", set.error().message());
    r.vfo.active_vfo = types::Vfo::A;
  }
  {
    // This is asked of every model. Where the driver cannot tell, the error leaves active_vfo as
    // it stands, which is the A set above.
    auto call = t->read_vfo();
    cat::CatResult<cat::Vfo> vfo = co_await std::move(call);
    if (vfo.ok()) {
      r.vfo.active_vfo = detail::from_cat(vfo.value());
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read_vfo: {}", vfo.error().message());
    }
  }
  {
    auto call = t->read_split();
    cat::CatResult<bool> split = co_await std::move(call);
    if (split.ok()) {
      r.vfo.split = split.value();
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read_split: {}", split.error().message());
    }
  }
  {
    auto call = t->read_frequency();
    cat::CatResult<std::uint64_t> hz = co_await std::move(call);
    if (hz.ok()) {
      seed_frequency(r, hz.value());
    } else {
      TAMRIX_WARN(kTraditionalTarget, "read_frequency: {}", hz.error().message());
    }
  }
  {
    // This depends on active_vfo being final: with B active the inactive VFO is A, and the reading
    // lands in vfo_a_hz. The active slot was already filled by seed_frequency.
    const cat::Vfo inactive = detail::other(detail::to_cat(r.vfo.active_vfo));
    auto call = t->read_vfo_frequency(inactive);
    cat::CatResult<std::uint64_t> hz = co_await std::move(call);
    if (hz.ok()) {
      (inactive == cat::Vfo::B ? r.vfo.vfo_b_hz : r.vfo.vfo_a_hz) = hz.value();
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read inactive VFO ({}) freq: {}", cat::to_string(inactive),
                   hz.error().message());
    }
  }
  {
    auto call = t->read_mode();
    cat::CatResult<cat::ModeAndData> mode = co_await std::move(call);
    if (mode.ok()) {
      // The CAT mode and its data flag together give one mode. It has to be stored before
      // sync_pitch_iq_and_filter runs, which turns the filter width into a passband by rx0.mode.
      const types::Mode m0 = mode_from_cat(mode.value().mode, mode.value().data);
      rx0.mode = m0;
      r.tx.mode = m0;
      r.send_event(ev::RxMode{0, m0});
    } else {
      TAMRIX_WARN(kTraditionalTarget, "read_mode: {}", mode.error().message());
    }
  }
}

// Step 7, PTT and the levels the model reads.
runtime::Task<void> read_keying_and_levels(TraditionalRadio& r) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  const cat::ModelInfo& m = t->model_info();
  types::RxState& rx0 = r.rx[0];

  {
    auto call = t->read_ptt();
    cat::CatResult<bool> ptt = co_await std::move(call);
    if (ptt.ok()) {
      r.tx.ptt = ptt.value();
      // Keyed from the front panel: whatever stops this run must unkey it.
      if (ptt.value() && r.transmit_owner) r.transmit_owner->set_released(false);
      r.send_event(ev::Ptt{ptt.value()});
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read_ptt: {}", ptt.error().message());
    }
  }
  // Levels the model does not list are not requested. After a failed read rf_gain_known is left
  // alone and no event goes out, so a stale gain is not announced as a reading.
  if (contains(m.readable_levels, cat::CatLevel::RfGain)) {
    auto call = t->read_level(cat::CatLevel::RfGain);
    cat::CatResult<float> level = co_await std::move(call);
    if (level.ok()) {
      r.rf_gain_known = true;
      r.rf_gain = level_percent(level.value());
      r.send_event(ev::RfGain{r.rf_gain});
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read_level(RfGain): {}", level.error().message());
    }
  }
  bool squelch_read = false;
  if (contains(m.readable_levels, cat::CatLevel::Squelch)) {
    auto call = t->read_level(cat::CatLevel::Squelch);
    cat::CatResult<float> level = co_await std::move(call);
    if (level.ok()) {
      r.squelch_known = true;
      r.squelch = level_percent(level.value());
      r.send_event(ev::SquelchLevel{r.squelch});
      squelch_read = true;
    } else {
      TAMRIX_DEBUG(kTraditionalTarget, "read_level(Squelch): {}", level.error().message());
    }
  }
  // Unlike RF gain, squelch is always announced: without a reading the window gets the console's
  // own level. squelch_known is not set here, which keeps this value apart from one the radio
  // gave.
  if (!squelch_read) r.send_event(ev::SquelchLevel{level_percent(rx0.squelch_level)});
}

// Step 7, what follows the console: CW pitch, IQ output and the radio's filter width.
runtime::Task<void> sync_pitch_iq_and_filter(TraditionalRadio& r) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  const cat::ModelInfo& m = t->model_info();
  types::RxState& rx0 = r.rx[0];

  {
    // Here the direction turns round: the console's pitch is written to the radio instead of being
    // read from it. A model without the command is passed over silently, and other failures are
    // logged.
    auto call = t->set_cw_pitch_hz(rx0.cw_pitch);
    cat::CatResult<void> pitch = co_await std::move(call);
    if (pitch.ok()) {
      TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: pushed cw_pitch={} Hz to radio", rx0.cw_pitch);
    } else if (!is_unsupported(pitch.error())) {
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: set_cw_pitch_hz({}): {}", rx0.cw_pitch,
                  pitch.error().message());
    }
  }
  if (m.has_iq_mode) {
    auto call = t->read_iq_mode();
    cat::CatResult<bool> iq = co_await std::move(call);
    // run has cleared iq_source before this point, so rx_audio_source comes out false even when
    // the radio reports IQ on. The reading still matters for the switch-off below.
    if (iq.ok()) {
      // No IQ source can be configured, so receive audio stays the radio's demodulated audio.
      r.rx_audio_source = iq.value() && r.settings.iq_source.has_value();
      TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: synced rx_audio_source = {} from radio IQ mode ({})",
                  r.rx_audio_source ? "on" : "off", iq.value() ? "on" : "off");
      // A radio left in IQ mode would deliver IQ samples where the receive path expects
      // demodulated audio, so the mode is turned off. If that fails, the connect continues with a
      // warning.
      if (iq.value()) {
        auto off = t->set_iq_mode(false);
        cat::CatResult<void> forced = co_await std::move(off);
        if (!forced.ok())
          TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: forcing IQ off (no --iq-source): {}",
                      forced.error().message());
      }
    } else {
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: read_iq_mode at connect: {}", iq.error().message());
    }
  }
  if (!r.rx_audio_source) {
    auto call = t->read_filter_bw_hz();
    cat::CatResult<std::uint32_t> width = co_await std::move(call);
    if (width.ok()) {
      const std::uint32_t w = width.value();
      if (w != 0) {  // 0 is no reading: the console's passband stays
        r.radio_filter_width = w;
        // A width alone has no position, so the mode and click-tune offset place it. For 2,400 Hz
        // in USB the edges become 100 and 2,500. The transmit filter takes the same edges, keeping
        // both sides equal at the start.
        const auto [low, high] = passband_for_mode(rx0.mode, w, rx0.click_tune_offset);
        rx0.filter_low = low;
        rx0.filter_high = high;
        r.tx.filter_low = low;
        r.tx.filter_high = high;
        r.send_event(ev::RxFilter{0, low, high});
        TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: seeded RX filter from radio: {} Hz", w);
      }
    } else if (!is_unsupported(width.error())) {
      TAMRIX_DEBUG(kTraditionalTarget, "read_filter_bw_hz: {}", width.error().message());
    }
  }
}

// Step 7: what the radio is set to now, each read on its own; failures are skipped.
runtime::Task<void> connect_reads(TraditionalRadio& r) {
  // Each group is awaited to its end before the next starts. Tuning must come first, because the
  // filter step needs the mode it stores.
  auto tuning = read_tuning(r);
  co_await std::move(tuning);
  auto levels = read_keying_and_levels(r);
  co_await std::move(levels);
  auto sync = sync_pitch_iq_and_filter(r);
  co_await std::move(sync);
}

// Steps 8 to 10: the state the window starts from, and the radio's own scope.
runtime::Task<void> announce(TraditionalRadio& r) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  const cat::ModelInfo& m = t->model_info();
  emit_vfo_state(r);
  r.connected = true;
  r.send_event(ev::Capabilities{radio_capabilities(r)});
  r.send_event(ev::ModelRecords{width_table_records(filter_width_tables(r))});
  // The flag starts false and turns true only when the scope was wanted and the radio accepted the
  // command. Any failure therefore falls back to the audio panadapter and its single span.
  r.scope_enabled = false;
  if (m.has_scope) {
    const bool want = r.settings.cat_spectrum;
    // The command is sent even when the scope is not wanted, so that one left running from earlier
    // is switched off.
    auto call = t->set_scope(want);
    cat::CatResult<void> scope = co_await std::move(call);
    if (want && scope.ok()) {
      r.scope_enabled = true;
      TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: CI-V scope panadapter enabled");
    } else if (want) {
      TAMRIX_WARN(kTraditionalTarget,
                  "TraditionalRadio: enabling CI-V scope failed ({}); using the RX-audio FFT panadapter instead",
                  scope.error().message());
    } else if (!scope.ok()) {
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: connect set_scope(false): {}", scope.error().message());
    }
  }
  std::vector<std::uint32_t> spans;
  if (r.scope_enabled) {
    for (std::uint32_t s : m.scope_spans_hz)
      if (s != 0) spans.push_back(s);
    // std::unique drops only neighbouring duplicates, so the sort must come first. Spans of 50000,
    // 0, 25000 and 50000 end up as 25000 and 50000.
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  } else {
    // The panadapter of the received audio has the one span of the audio. An empty list would
    // have the window offer the network radios' rates, which change nothing here.
    spans.push_back(kTraditionalSampleRate);
  }
  r.send_event(ev::SampleRates{std::move(spans)});
}

// Different names can lead to one device, for instance a symbolic link and the tty it points to,
// so the resolved paths are compared when the text differs. canonical fails on a path that does
// not exist; the error codes turn that into "not the same" instead of an exception.
bool same_port(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const std::filesystem::path ca = std::filesystem::canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Releasing the key doubles as the test for support: it is harmless when accepted and leaves the
// key up. If the radio refuses, the empty method returned here means no keyer, and the connect
// goes on.
runtime::Task<CwKeyMethod> key_on_cat_port(TraditionalRadio& r, cat::CwKeyLine line) {
  std::shared_ptr<cat::Transceiver> t = r.transceiver;
  auto call = t->set_cw_key(line, false);
  cat::CatResult<void> up = co_await std::move(call);
  if (!up.ok()) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: CW keyer disabled — this radio can't key on the CAT port ({}); set a separate "
                "cw_key_port",
                up.error().message());
    co_return CwKeyMethod{};
  }
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: CW keyer on CAT port ({} keying)", cat::to_string(line));
  co_return CwKeyMethod{CwKeyMethod::Cat{line}};
}

using KeyPortResult = Result<cat::KeyPort, cat::CatError>;

// Step 12: how CW is keyed.
runtime::Task<CwKeyMethod> choose_cw_key(TraditionalRadio& r) {
  if (!r.settings.cw_key_line) co_return CwKeyMethod{};
  const cat::CwKeyLine line = *r.settings.cw_key_line;
  // An unset port and an empty one are treated alike: both mean keying on the CAT port.
  const std::string key_port = r.settings.cw_key_port.value_or(std::string());
  if (key_port.empty()) {
    auto on_cat = key_on_cat_port(r, line);
    co_return co_await std::move(on_cat);
  }
  // The CAT connection already has this device in use, so the case is caught before a second open
  // is tried.
  if (r.settings.serial_port && same_port(key_port, *r.settings.serial_port)) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: cw_key_port {} is this radio's CAT port — keying on the CAT port instead (clear "
                "cw_key_port to silence this)",
                key_port);
    auto on_cat = key_on_cat_port(r, line);
    co_return co_await std::move(on_cat);
  }
  // Opening a tty can wait on the device: keep it off the workers.
  KeyPortOpener opener = r.open_key_port ? r.open_key_port : KeyPortOpener(open_serial_key_port);
  std::optional<runtime::RuntimeHandle> rt = runtime::RuntimeHandle::current();
  // The lambda captures copies, so the blocking job does not depend on this coroutine's frame
  // staying alive.
  auto job = rt->spawn_blocking([opener, key_port, line]() -> KeyPortResult { return opener(key_port, line); });
  auto joined = std::move(job).join_async();
  // Two failures are nested here: the outer one says the job itself did not finish, the inner one
  // that the opener could not open the port. Both become one text, and an empty text means
  // success.
  Result<KeyPortResult, runtime::JoinError> opened = co_await std::move(joined);
  std::string failure;
  if (!opened.ok()) {
    failure = fmt::format("open keying port {}: {}", key_port, runtime::to_string(opened.error()));
  } else if (!opened.value().ok()) {
    failure = fmt::format("open keying port {}: {}", key_port, opened.value().error().message());
  }
  if (!failure.empty()) {
    TAMRIX_ERROR(kTraditionalTarget,
                 "TraditionalRadio: CW keyer disabled — {}. If that device is this radio's CAT port, clear "
                 "`cw_key_port` (an empty value means \"key on the CAT port\", which is what an Icom IC-7300 / "
                 "IC-705 wants); otherwise another process is holding it.",
                 failure);
    co_return CwKeyMethod{};
  }
  cat::KeyPort port = std::move(opened.value()).value();
  // Opening a tty raises both DTR and RTS, and the other line may key PTT on the interface.
  if (cat::serial::LineControl* lines = port.port()) {
    if (auto d = lines->set_dtr(false); !d)
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: key port DTR release: {}", d.error().message);
    if (auto s = lines->set_rts(false); !s)
      TAMRIX_DEBUG(kTraditionalTarget, "TraditionalRadio: key port RTS release: {}", s.error().message);
  }
  (void)cat::keying::set_key_line(port, false);  // logs its own failure
  TAMRIX_INFO(kTraditionalTarget, "TraditionalRadio: CW keyer on separate port {} ({} keying)", key_port,
              cat::to_string(line));
  // The port is moved into the method, so it stays open as long as the run keeps that method.
  co_return CwKeyMethod{CwKeyMethod::SerialLine{std::move(port)}};
}

}  // namespace

// Edges are in Hz relative to the tuned frequency, low before high. LSB at 2,400 gives -2,500 to
// -100. DIGU with width 500 and centre 1,500 gives 1,250 to 1,750, and DIGL mirrors it to -1,750
// to -1,250. Modes in the default case are symmetric, so 500 gives -250 to 250, and the centre is
// ignored. A negative width counts as zero, and an odd one loses 1 Hz to the halving outside LSB
// and USB.
std::pair<std::int32_t, std::int32_t> passband_for_mode(types::Mode mode, std::int64_t width_hz,
                                                        std::int64_t centre_hz) {
  const std::int64_t w = std::max<std::int64_t>(width_hz, 0);
  const std::int64_t h = w / 2;
  // The sums are done in 64 bits and narrowed only here, so an extreme width or centre ends at the
  // int32 limit instead of wrapping round to the other sign.
  auto edge = [](std::int64_t v) { return saturating_cast<std::int32_t>(static_cast<double>(v)); };
  switch (mode) {
    case types::Mode::LSB: return {edge(-(w + 100)), -100};
    case types::Mode::USB: return {100, edge(w + 100)};
    case types::Mode::DIGL: return {edge(-centre_hz - h), edge(h - centre_hz)};
    case types::Mode::DIGU: return {edge(centre_hz - h), edge(centre_hz + h)};
    default: return {edge(-h), edge(h)};
  }
}

// choose_cw_key falls back to this when no opener was supplied. It may block on the device, so it
// belongs on a blocking thread, as it is called there.
Result<cat::KeyPort, cat::CatError> open_serial_key_port(const std::string& path, cat::CwKeyLine line) {
  cat::serial::SerialOptions options;
  options.baud = 9600;
  return cat::KeyPort::open(path, line, options);
}

namespace detail {

// Whole seconds are tested first, so zero prints as "0s" and not "0ms". The value is cut to
// milliseconds before that: 1,500 ms gives "1.5s", 500 ms gives "500ms", and 900 microseconds also
// gives "0s".
std::string duration_text(runtime::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace detail

// The radio is taken by value, so the coroutine frame owns it for the whole run and the helpers
// can hold references to it across their suspensions. There are two ways out after start-up
// begins: a failed probe returns early without teardown, and everything later passes through
// teardown and power-off.
runtime::Task<RunResult> TraditionalRadio::run(TraditionalRadio radio, ReadySender ready) {
  TraditionalRadio& r = radio;
  TAMRIX_CHECK(r.cmd_rx.has_value(), "cmd_rx already taken");
  if (r.transmit_owner && !r.transmit_owner->runtime) r.transmit_owner->runtime = runtime::RuntimeHandle::current();

  // This must happen before connect_reads, which consults iq_source when it decides what the
  // receive audio carries.
  if (r.settings.iq_source) {
    TAMRIX_WARN(kTraditionalTarget,
                "TraditionalRadio: IQ RX is globally disabled — ignoring the configured IQ source and using "
                "audio-only RX.");
    r.settings.iq_source.reset();
  }

  auto powering = power_on(r);
  const bool powered_on = co_await std::move(powering);

  auto opening = open_audio(r, powered_on);
  Result<detail::AudioPaths, std::string> audio = co_await std::move(opening);
  detail::AudioPaths paths;
  if (audio.ok()) {
    paths = std::move(audio).value();
  } else {
    // Many stations use CAT for control only, with the radio's own speaker and microphone: the
    // radio is still opened, without an audio path.
    r.no_audio_path = std::move(audio).error();
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: no audio path ({}); CAT control only", *r.no_audio_path);
  }

  {
    // This probe alone decides whether the connect succeeds, whatever power_on found. A timeout
    // and an error from the driver are reported under different codes, and only the latter has a
    // detail text.
    std::shared_ptr<cat::Transceiver> t = r.transceiver;
    auto probe = detail::with_timeout(t->read_frequency(), r.timing.cat_probe_timeout, t);
    std::optional<cat::CatResult<std::uint64_t>> got = co_await std::move(probe);
    if (!got || !got->ok()) {
      const StartError failure =
          got ? StartError{.code = StartError::Code::CatReadFailed, .detail = got->error().message()}
              : StartError{.code = StartError::Code::CatReadTimedOut};
      TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: {}", failure.message());
      // Power-off is awaited before the failure is reported, so whoever waits on ready hears of it
      // only after that step is over. Returning then destroys paths, which aborts any network
      // pumps already started.
      auto off = r.power_off_at_disconnect();
      co_await std::move(off);
      send_ready(ready, Err{failure});
      release_unkeyed(r);
      co_return Outcome();
    }
  }

  // The subscription comes before the reads, so changes the radio reports while they run wait for
  // the main loop instead of being missed.
  runtime::BroadcastReceiver<cat::CatEvent> cat_events = r.transceiver->subscribe();
  auto reads = connect_reads(r);
  co_await std::move(reads);
  auto announcing = announce(r);
  co_await std::move(announcing);
  emit_tx_state(r);
  if (r.no_audio_path)
    r.send_event(ev::StatusText{fmt::format("No audio path ({}): the radio is under CAT control only; use its own "
                                            "speaker and microphone",
                                            *r.no_audio_path)});
  // Ready is sent after the initial state events, but before the CW key is chosen. A slow key port
  // therefore does not hold up whoever is waiting for the connect.
  send_ready(ready, ReadyResult());

  auto keying = choose_cw_key(r);
  r.cw_key() = co_await std::move(keying);

  try {
    auto loop = detail::main_loop(r, paths, cat_events);
    co_await std::move(loop);
  } catch (const std::exception& e) {
    // Whatever ended the loop, the transmitter is unkeyed before anything else happens.
    TAMRIX_ERROR(kTraditionalTarget, "TraditionalRadio: main loop failed: {}", e.what());
  }

  // A normal end and a caught exception meet here. Teardown is awaited in full before power-off,
  // so the transmitter is unkeyed while the radio can still take commands.
  auto down = r.teardown();
  co_await std::move(down);
  auto off = r.power_off_at_disconnect();
  co_await std::move(off);
  co_return Outcome();
}

}  // namespace tamrix::radio
