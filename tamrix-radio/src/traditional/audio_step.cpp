// The traditional radio's command service and audio step.
#include "audio_step.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "tamrix/base/log.hpp"
#include "tamrix/types/mode_traits.hpp"
#include "tamrix/dsp/tx/tx_mic.hpp"
#include "tamrix/radio/loop_helpers.hpp"
#include "tamrix/radio/state_apply.hpp"
#include "transmit.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::radio::detail {
namespace {

// This is the step between 1 and the next larger float. A gain no further than this from 1 counts
// as unity, and its multiply loop is skipped.
constexpr float kEpsilon = 1.1920929e-7f;

// What a mode keeps of the audio spectrum: its lower half mirrored, its upper half, or both.
enum class Side : std::uint8_t { Lower, Upper, Both };
// A mode without a case here gets Both, so its audio spectrum is drawn on each side of the centre.
Side side_of(types::Mode m) {
  using types::Mode;
  switch (m) {
    case Mode::LSB:
    case Mode::CWL:
    case Mode::DIGL: return Side::Lower;
    case Mode::USB:
    case Mode::DSB:
    case Mode::CWU:
    case Mode::DIGU:
    case Mode::SPEC:
    case Mode::TUNE: return Side::Upper;
    default: return Side::Both;
  }
}

// The radio frequency of audio 0 Hz. In CW the rig plays a carrier on its dial at the pitch, so
// audio f lies at dial + (f - pitch) in CWU and at dial - (f - pitch) in CWL.
std::uint64_t audio_zero_hz(const types::RxState& rx) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t pitch = rx.cw_pitch;
  // The comparisons come before the unsigned arithmetic so that it saturates instead of wrapping.
  // With a pitch of 600, a dial of 7030000 gives 7029400 in CWU and 7030600 in CWL, and a dial of
  // 500 in CWU gives 0.
  switch (rx.mode) {
    case types::Mode::CWU: return rx.frequency > pitch ? rx.frequency - pitch : 0;
    case types::Mode::CWL: return rx.frequency > kTop - pitch ? kTop : rx.frequency + pitch;
    default: return rx.frequency;
  }
}

// The transmit settings the pipeline reads; keying and tuning are not among them.
types::TxState pipeline_view(types::TxState s) {
  // serve_command compares two of these views to decide whether the pipeline needs new settings.
  // Clearing these fields keeps a retune, a key press or a new origin from counting as a change.
  s.frequency = 0;
  s.ptt = false;
  s.tune_enabled = false;
  s.origin.reset();
  return s;
}

}  // namespace

// process_tx handles whole blocks only, so this size also decides how much transmit audio can be
// left waiting for a block to fill: up to 63 samples in CW and 1023 otherwise, while the ring has
// room.
std::uint64_t block_size_for(types::Mode mode) { return types::is_cw(mode) ? 64 : 1024; }

// The window is a Hann window, and norm_ is the inverse of its sum, so levels do not depend on the
// transform size. A constant input of 1 reads 0 dB at bin 0, and a sine of amplitude 1 centred on
// a bin reads about -6 dB, since half of it belongs to the negative frequency.
AudioPanadapter::AudioPanadapter() : window_(kPanadapterSize), fft_(kPanadapterSize), db_(kPanadapterSize / 2 + 1, -180.0f) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kPanadapterSize; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(kPanadapterSize - 1));
    sum += window_[i];
  }
  norm_ = sum > 0.0 ? 1.0 / sum : 1.0;
  acc_.reserve(kPanadapterSize);
}

// Samples collect in acc_ until one transform is full. Frames do not overlap, and a remainder
// waits for the next call. acc_ is never full on entry, so each pass takes at least one sample and
// the loop ends.
void AudioPanadapter::feed(TraditionalRadio& r, std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), kPanadapterSize - acc_.size());
    acc_.insert(acc_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (acc_.size() == kPanadapterSize) {
      frame(r);
      acc_.clear();
    }
  }
}

void AudioPanadapter::frame(TraditionalRadio& r) {
  std::span<double> in = fft_.input();
  for (std::size_t i = 0; i < kPanadapterSize; ++i) in[i] = static_cast<double>(acc_[i]) * window_[i];
  fft_.execute();
  std::span<const std::complex<double>> out = fft_.output();
  for (std::size_t k = 0; k < db_.size(); ++k) {
    const double mag = std::abs(out[k]) * norm_;
    const double power = mag * mag;
    db_[k] = power > 1e-30 ? static_cast<float>(10.0 * std::log10(power)) : -180.0f;
  }
  SpectrumFrame f;
  // The side that the mode does not keep stays at this floor value, so the frame has the same size
  // in every mode.
  f.bins.assign(kPanadapterSize, -180.0f);
  // Bin `half` is the centre, so audio bin k lies at half + k above it and at half − k below:
  // the mirror shares the centre bin and ends with the Nyquist bin at 0.
  const std::size_t half = kPanadapterSize / 2;
  const Side side = side_of(r.rx[0].mode);
  for (std::size_t k = 0; k <= half; ++k) {
    if (side != Side::Upper) f.bins[half - k] = std::max(f.bins[half - k], db_[k]);
    // Audio bin `half` would land one past the end of the frame, so the upper side leaves it out.
    // With a size of 8, half is 4: audio bin 3 goes to index 7 above and index 1 below, and audio
    // bin 4 exists only as index 0.
    if (side != Side::Lower && k < half) f.bins[half + k] = db_[k];
  }
  f.center_hz = audio_zero_hz(r.rx[0]);
  // The span covers the whole sample rate, half of it on each side of center_hz.
  f.span_hz = kTraditionalSampleRate;
  (void)r.spectrum_tx.try_send(std::move(f));
}

// The block sizes stored here must match the ones the pipelines were built with, because the
// rebuild methods compare against them to decide whether a new pipeline is needed. The current
// radio state is applied in the body, once both pipelines exist.
AudioStep::AudioStep(TraditionalRadio& radio, AudioPaths& audio)
    : r_(radio),
      audio_(audio),
      rx_pipe_(build_rx_pipeline(radio.dsp_profile, radio.rx[0].mode, kTraditionalSampleRate,
                                 block_size_for(radio.rx[0].mode))),
      tx_pipe_(build_tx_pipeline(radio.dsp_profile, radio.tx.mode, block_size_for(radio.tx.mode))),
      rx_block_(block_size_for(radio.rx[0].mode)),
      tx_block_(block_size_for(radio.tx.mode)),
      rx_scratch_(1920, 0.0f),
      mic_scratch_(960, 0.0f) {
  apply_rx_state_to_pipeline(rx_pipe_, r_.rx[0], r_.rx_filter_size);
  tx_pipe_.apply_tx_state(r_.tx, r_.tx_filter_size, r_.rx[0].cw_pitch);
  tx_input_.reserve(2 * tx_block_);
  tx_iq_.resize(tx_block_);
  tx_out_.resize(tx_block_ * r_.tx_channels);
  rx_mono_.reserve(1920);
  produced_.reserve(kStepSamples * kMaxIntakeTicks);
}

AudioStep::~AudioStep() = default;

// A new pipeline is built only when the block size changes, which happens on a move between CW and
// the other modes. Otherwise the existing one is switched over. The receive state is applied again
// in both cases.
void AudioStep::rebuild_rx(types::Mode mode) {
  const std::uint64_t block = block_size_for(mode);
  if (block != rx_block_) {
    rx_pipe_ = build_rx_pipeline(r_.dsp_profile, mode, kTraditionalSampleRate, block);
    rx_block_ = block;
  } else {
    rx_pipe_.set_mode(mode);
  }
  apply_rx_state_to_pipeline(rx_pipe_, r_.rx[0], r_.rx_filter_size);
}

// Unlike rebuild_rx, this does not apply the radio's settings; the caller must call apply_tx_state
// afterwards. Samples already in tx_input_ are kept and cut into blocks of the new size.
void AudioStep::rebuild_tx(types::Mode mode) {
  const std::uint64_t block = block_size_for(mode);
  if (block != tx_block_) {
    tx_pipe_ = build_tx_pipeline(r_.dsp_profile, mode, block);
    tx_block_ = block;
    // process_tx indexes tx_iq_ up to tx_block_, so this buffer must change together with the
    // block size.
    tx_iq_.assign(block, Iq{});
    tx_out_.assign(block * r_.tx_channels, 0.0f);
    tx_input_.reserve(2 * block);
  } else {
    tx_pipe_.set_mode(mode);
  }
}

// The radio changes its own state in handle_command. This method compares the state before and
// after, and brings the two pipelines into line with whatever changed.
runtime::Task<void> AudioStep::serve_command(types::RadioCommand command) {
  if (types::refuse_non_finite(command, kTraditionalTarget)) co_return;
  // These are copies because handle_command alters the state in place. The sides and the origin
  // must also be read before that call, since the command is moved into it.
  const types::RxState rx_before = r_.rx[0];
  const types::TxState tx_before = pipeline_view(r_.tx);
  const CommandSides sides = classify_radio_command(command);
  std::optional<types::ChangeOrigin> origin;
  if (auto* a = command.get_if<types::cmd::ApplyRxState>()) origin = a->state.origin;
  if (auto* a = command.get_if<types::cmd::ApplyTxState>()) origin = a->value.origin;

  auto handled = r_.handle_command(std::move(command));
  co_await std::move(handled);

  const types::RxState& rx0 = r_.rx[0];
  // A mode change already applies the receive state through rebuild_rx, so the filter edges are
  // compared only when the mode stayed the same.
  if (rx0.mode != rx_before.mode) {
    rebuild_rx(rx0.mode);
  } else if (rx0.filter_low != rx_before.filter_low || rx0.filter_high != rx_before.filter_high) {
    apply_rx_state_to_pipeline(rx_pipe_, rx0, r_.rx_filter_size);
  }
  if (rx0.squelch_enabled != rx_before.squelch_enabled || rx0.squelch_level != rx_before.squelch_level)
    rx_pipe_.set_squelch(rx0.squelch_enabled, rx0.squelch_level);
  const types::TxState tx_after = pipeline_view(r_.tx);
  if (tx_after.mode != tx_before.mode) {
    rebuild_tx(tx_after.mode);
    tx_pipe_.apply_tx_state(r_.tx, r_.tx_filter_size, rx0.cw_pitch);
  } else if (!(tx_after == tx_before)) {
    tx_pipe_.apply_tx_state(r_.tx, r_.tx_filter_size, rx0.cw_pitch);
  }

  // A command without an origin only marks its side as due, so a run of such commands ends in one
  // report from report_when_caught_up. A command with an origin is answered at once, and the event
  // carries that origin.
  if (!origin) {
    rx_report_due_ = rx_report_due_ || sides.receive_side;
    tx_report_due_ = tx_report_due_ || sides.transmit_side;
    co_return;
  }
  if (sides.receive_side) r_.send_event(ev::RxState{origin, r_.rx[0]});
  if (sides.transmit_side) {
    // The origin is set on a copy, so the radio's own transmit state is not marked with it.
    types::TxState state = r_.tx;
    state.origin = origin;
    r_.send_event(ev::TxState{std::move(state)});
  }
}

// While commands still wait, the flags stay set. The exchange clears each flag as it is read, so
// each side is reported once with its latest state.
void AudioStep::report_when_caught_up(bool queue_empty) {
  if (!queue_empty) return;
  if (std::exchange(rx_report_due_, false)) r_.send_event(ev::RxState{std::nullopt, r_.rx[0]});
  if (std::exchange(tx_report_due_, false)) {
    types::TxState state = r_.tx;
    state.origin.reset();
    r_.send_event(ev::TxState{std::move(state)});
  }
}

void AudioStep::send_stereo(std::span<const float> mono) {
  if (!r_.audio_tx || mono.empty()) return;
  SampleBlock block(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) block[2 * i] = block[2 * i + 1] = mono[i];
  (void)r_.audio_tx->try_send(std::move(block));  // a full queue drops it
}

// Everything waiting in the receive ring is taken, brought down to mono and passed to the
// panadapter and the listener. rx_mono_ is cleared first, so an early return leaves no old audio
// in it.
void AudioStep::receive() {
  rx_mono_.clear();
  if (!audio_.rx) return;
  const std::size_t ch = std::max<std::size_t>(r_.rx_channels, 1);
  // Only whole frames are popped, which keeps the channels aligned. With 2 channels and 7 samples
  // waiting, 6 are taken and 1 stays for the next step.
  const std::size_t frames = audio_.rx.size() / ch;
  if (frames == 0) return;
  if (rx_scratch_.size() < frames * ch) rx_scratch_.resize(frames * ch);
  const std::size_t got = audio_.rx.pop(std::span<float>(rx_scratch_.data(), frames * ch)) / ch;
  rx_mono_.resize(got);
  for (std::size_t i = 0; i < got; ++i) {
    if (ch == 1) {
      rx_mono_[i] = rx_scratch_[i];
    } else {
      float sum = 0.0f;
      for (std::size_t c = 0; c < ch; ++c) sum += rx_scratch_[i * ch + c];
      // The channels are averaged, not summed, so the mono signal cannot exceed the loudest
      // channel.
      rx_mono_[i] = sum / static_cast<float>(ch);
    }
  }
  // rx_gain is applied before the panadapter and so moves its trace, whereas volume comes later
  // and changes only what is heard.
  if (std::abs(r_.rx_gain - 1.0f) > kEpsilon)
    for (float& s : rx_mono_) s *= r_.rx_gain;

  if (!r_.scope_enabled) panadapter_.feed(r_, rx_mono_);

  // This test comes after the pop and the panadapter feed, so a muted receiver still empties its
  // ring and still updates the spectrum.
  const bool review = r_.tx_loop_playing && r_.tx_loop && !r_.tx_loop->transmit;
  if (review || r_.rx_audio_source) return;  // a review playback mutes the receiver
  std::span<float> play(rx_mono_);
  if (play.size() > kRxBacklogLimit) {
    const std::size_t dropped_ms = (play.size() * 1000 - kRxBacklogKeep * 1000) / kTraditionalSampleRate;
    TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: RX flush — dropped {} ms audio backlog, kept {} ms",
                dropped_ms, 50);
    // The oldest samples are dropped and the newest kRxBacklogKeep are kept, which brings the
    // listener back close to real time.
    play = play.subspan(play.size() - kRxBacklogKeep);
  }
  if (std::abs(r_.volume - 1.0f) > kEpsilon)
    for (float& s : play) s *= r_.volume;
  send_stereo(play);
}

// The clip joins the end of the queue before the retry, so it cannot overtake an earlier clip that
// is still waiting.
void AudioStep::send_recorded(std::vector<float> samples) {
  recorded_.push_back(std::move(samples));
  retry_recorded();
}

// A recorded clip is what the operator asked for: it waits for room in the event queue
// instead of being lost, in the order the clips were made.
void AudioStep::retry_recorded() {
  while (!recorded_.empty()) {
    auto sent = r_.events_tx.try_send(ev::TxLoopRecorded{std::move(recorded_.front()), kTraditionalSampleRate});
    if (!sent.ok()) {
      // With the channel closed, no clip can be delivered any more, so the whole queue is
      // discarded.
      if (sent.error().closed()) {
        recorded_.clear();
        return;
      }
      RadioEventBase& back = sent.error().item;
      // try_send was given the samples by move, which left the front entry empty. They are taken
      // back out of the returned event so that the next retry sends the full clip.
      if (auto* rec = std::get_if<ev::TxLoopRecorded>(&back)) recorded_.front() = std::move(rec->samples);
      return;
    }
    recorded_.pop_front();
  }
}

void AudioStep::capture_and_record() {
  if ((!r_.mic_capture.buffer && !r_.tx_loop_recording) || !r_.mic_source) return;
  const std::size_t avail = r_.mic_source->available();
  if (mic_scratch_.size() < avail) mic_scratch_.resize(avail);
  // The read runs first, and the count it returns limits the span that is checked for non-finite
  // values.
  const std::size_t n =
      zero_non_finite(std::span<float>(mic_scratch_.data(), r_.mic_source->read(std::span<float>(mic_scratch_.data(), avail))));
  const std::span<const float> got(mic_scratch_.data(), n);

  if (r_.mic_capture.buffer) {
    std::vector<float>& buf = *r_.mic_capture.buffer;
    // The min keeps the unsigned subtraction from wrapping if the buffer is already past its
    // target. With a target of 1000, a buffer of 900 and 480 new samples, 100 are taken.
    const std::size_t missing = r_.mic_capture.target_samples - std::min(buf.size(), r_.mic_capture.target_samples);
    const std::size_t take = std::min(missing, got.size());
    buf.insert(buf.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
    if (buf.size() >= r_.mic_capture.target_samples) {
      auto sent = r_.events_tx.try_send(ev::MicCaptured{std::move(buf), kTraditionalSampleRate});
      if (!sent.ok()) TAMRIX_WARN(kTraditionalTarget, "TraditionalRadio: microphone capture lost: event queue full");
      // The capture ends here even if the event could not be queued. The samples have been moved
      // out, and unlike a recorded clip they are not tried again.
      r_.mic_capture.buffer.reset();
    }
  }
  if (r_.tx_loop_recording && r_.tx_loop) {
    TxLoopBuffer& loop = *r_.tx_loop;
    const std::size_t room = loop.capacity - std::min(loop.samples.size(), loop.capacity);
    const std::size_t take = std::min(room, got.size());
    loop.samples.insert(loop.samples.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take));
    if (loop.samples.size() >= loop.capacity) {
      // A full buffer stops the recording by itself. The flag is cleared before the status goes
      // out, and the clip is passed as a copy, so the loop keeps its samples for playback.
      r_.tx_loop_recording = false;
      send_tx_loop_status(r_);
      send_recorded(loop.samples);
    } else if (loop.samples.size() - loop.reported_len >= kRecordReportEvery) {
      // Remembering the reported length spaces the progress events at least kRecordReportEvery
      // samples apart.
      loop.reported_len = loop.samples.size();
      send_tx_loop_status(r_);
    }
  }
}

// Appends up to n samples from the loop and returns true once a one-shot clip has been used up.
// The caller must have checked that r_.tx_loop is set. A repeating loop plays its gap as zeros:
// with 4 samples, a gap of 2 and n = 8, the output is 4 samples, 2 zeros and the first 2 samples
// again, and play_position ends at 2.
bool AudioStep::take_loop(std::size_t n, std::vector<float>& out) {
  TxLoopBuffer& loop = *r_.tx_loop;
  const std::size_t len = loop.samples.size();
  const std::size_t period = len + (loop.one_shot ? 0 : loop.repeat_gap);
  while (n > 0) {
    if (loop.play_position >= period) {
      // A one-shot clip that runs out early leaves the output shorter than n.
      if (loop.one_shot) return true;
      loop.play_position = 0;
    }
    if (loop.play_position < len) {
      const std::size_t take = std::min(n, len - loop.play_position);
      const auto from = loop.samples.begin() + static_cast<std::ptrdiff_t>(loop.play_position);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
      loop.play_position += take;
      n -= take;
    } else {
      const std::size_t take = std::min(n, period - loop.play_position);
      out.insert(out.end(), take, 0.0f);
      loop.play_position += take;
      n -= take;
    }
  }
  // A one-shot clip that ends exactly with this request is reported now and not one step later.
  return loop.one_shot && loop.play_position >= period;
}

// Plays the loop to the listener without transmitting it. The condition is the opposite of the one
// that mutes the receiver in receive(), so the two must be changed together.
void AudioStep::review_playback() {
  if (!r_.tx_loop_playing || !r_.tx_loop || r_.tx_loop->transmit) return;
  produced_.clear();
  const bool ended = take_loop(kStepSamples, produced_);
  send_stereo(produced_);
  if (ended) {
    r_.tx_loop_playing = false;
    send_tx_loop_status(r_);
  }
}

// Moves audio from tx_input_ through the pipeline to the card in whole blocks. What does not fill
// a block, or finds no room in the ring, stays in tx_input_ for the next step.
void AudioStep::process_tx() {
  // The tune tone and audio already processed by the client skip both the microphone gain and the
  // DSP chain. tx_gain and the clamp still apply to them.
  const bool bypass = r_.tx.tune_enabled || r_.client_tx_dsp;
  const double gain = bypass ? 1.0 : db_to_gain(r_.tx.mic_gain_db);
  const std::size_t ch = std::max<std::size_t>(r_.tx_channels, 1);
  if (tx_out_.size() != tx_block_ * ch) tx_out_.assign(tx_block_ * ch, 0.0f);
  std::size_t consumed = 0;
  float peak = 0.0f;
  // Room for a complete block is required before any work is done, so the push does not have to
  // cut one. A CW block on 2 channels needs 128 free samples.
  while (tx_input_.size() - consumed >= tx_block_ && audio_.tx &&
         audio_.tx.capacity() - audio_.tx.size() >= tx_block_ * ch) {
    for (std::size_t i = 0; i < tx_block_; ++i) tx_iq_[i] = Iq(tx_input_[consumed + i] * gain, 0.0);
    consumed += tx_block_;
    if (!bypass) {
      if (auto* full = std::get_if<TxPipeline::Full>(&tx_pipe_.variant())) {
        dsp::TxDsp& d = full->dsp;
        for (auto& stage : d.chain.blocks()) {
          // The card gets plain audio, so the chain is run only up to its modulator. The stage is
          // found by its name, and renaming it would let the modulator and everything after it run
          // here.
          if (stage->name() == "Modulator") break;
          stage->process(std::span<Iq>(tx_iq_));
        }
        if (const auto* meter = d.chain.find<dsp::MicMeter>()) {
          const double level = meter->mean_power();
          // The floor matches the threshold, since a power of 1e-40 is -400 dB, and it keeps the
          // logarithm away from zero.
          d.mic_level_db = level > 1e-40 ? 10.0 * std::log10(level) : -400.0;
        }
        if (std::abs(d.output_gain - 1.0) > 1e-10)
          for (Iq& s : tx_iq_) s *= d.output_gain;
      }
    }
    for (std::size_t i = 0; i < tx_block_; ++i) {
      const float v = static_cast<float>(tx_iq_[i].real()) * r_.tx_gain;
      // The peak is taken before the clamp, so a value above 1 shows that the output was limited.
      peak = std::max(peak, std::abs(v));
      const float out = std::clamp(v, -1.0f, 1.0f);
      for (std::size_t c = 0; c < ch; ++c) tx_out_[i * ch + c] = out;
    }
    (void)audio_.tx.push(std::span<const float>(tx_out_));
  }
  if (consumed > 0) tx_input_.erase(tx_input_.begin(), tx_input_.begin() + static_cast<std::ptrdiff_t>(consumed));
  // The stored peak is only ever raised here; lowering it is left to whoever reads it.
  if (peak > r_.tx_peak->load()) r_.tx_peak->store(peak);
}

void AudioStep::write_silence() {
  // Audio left over from the last transmission is thrown away, so it does not go out when the
  // radio is next keyed.
  tx_input_.clear();
  if (!audio_.tx) return;
  const std::size_t ch = r_.tx_channels;
  const std::size_t want = ch == 0 ? kStepSamples : kStepSamples * ch;
  const std::size_t room = audio_.tx.capacity() - audio_.tx.size();
  // mic_scratch_ supplies the zeros, so its size limits the amount along with the free room in the
  // ring.
  const std::size_t n = std::min({want, room, mic_scratch_.size()});
  if (n == 0) return;
  std::fill_n(mic_scratch_.begin(), n, 0.0f);
  (void)audio_.tx.push(std::span<const float>(mic_scratch_.data(), n));
}

// One step runs the receive side first and then either keeps the card fed with silence or fills
// tx_input_ from a single source and processes it. The retry comes before the capture so that
// waiting clips leave ahead of a new one.
runtime::Task<void> AudioStep::run(runtime::Instant tick) {
  // Ticks that came late are made up in the transmit intake, up to a latency cap; the receive
  // side takes whatever waits in its ring anyway.
  std::size_t ticks = 1;
  if (last_tick_ && tick > *last_tick_) {
    // The division rounds down and the clamp restores at least one tick. A gap of 2.9 ticks counts
    // as 2, and a gap of half a tick counts as 1.
    ticks = static_cast<std::size_t>((tick - *last_tick_) / kAudioTick);
    ticks = std::clamp<std::size_t>(ticks, 1, kMaxIntakeTicks);
  }
  last_tick_ = tick;

  retry_recorded();
  receive();
  capture_and_record();
  review_playback();

  if (!r_.tx.ptt) {
    // Resetting this while unkeyed allows the missing-microphone message once per transmission.
    no_mic_logged_ = false;
    write_silence();
    co_return;
  }

  const std::size_t budget = kStepSamples * ticks;
  produced_.clear();
  bool loop_finished = false;
  std::size_t mic_avail = 0;
  float mic_peak = 0.0f;
  // Tuning takes priority over loop playback, and loop playback over the microphone.
  if (r_.tx.tune_enabled) {
    drain_mic(r_);
    // tune_power is a percentage and is capped at full scale: 50 gives an amplitude of 0.5, and
    // 150 gives 1.
    const float a = std::min(static_cast<float>(r_.tx.tune_power) / 100.0f, 1.0f);
    for (std::size_t i = 0; i < budget; ++i) {
      produced_.push_back(std::sin(r_.tune_phase) * a);
      // The phase lives in the radio and carries over between steps, so the tone has no jump at a
      // step boundary. Wrapping it keeps the float small enough to stay precise.
      r_.tune_phase += kTunePhaseStep;
      if (r_.tune_phase >= static_cast<float>(kTwoPi)) r_.tune_phase -= static_cast<float>(kTwoPi);
    }
  } else if (r_.tx_loop_playing && r_.tx_loop && r_.tx_loop->transmit) {
    drain_mic(r_);
    // The end of the loop is only noted here. Unkeying waits until process_tx has had the last
    // samples.
    loop_finished = take_loop(budget, produced_);
  } else {
    if (!r_.mic_source) {
      if (!no_mic_logged_) TAMRIX_INFO(kTraditionalTarget, "pump_tx_audio: PTT on but no mic_source attached");
      no_mic_logged_ = true;
      co_return;
    }
    mic_avail = r_.mic_source->available();
    // At most one budget is read per step, even if the source holds more.
    const std::size_t want = std::min(mic_avail, budget);
    if (mic_scratch_.size() < want) mic_scratch_.resize(want);
    const std::size_t n =
        zero_non_finite(std::span<float>(mic_scratch_.data(), r_.mic_source->read(std::span<float>(mic_scratch_.data(), want))));
    for (std::size_t i = 0; i < n; ++i) mic_peak = std::max(mic_peak, std::abs(mic_scratch_[i]));
    produced_.insert(produced_.end(), mic_scratch_.begin(), mic_scratch_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  tx_input_.insert(tx_input_.end(), produced_.begin(), produced_.end());

  ++r_.pump_ticks;
  if (r_.pump_ticks % 50 == 0) {
    TAMRIX_INFO(kTraditionalTarget,
                "pump_tx_audio: mic_avail={} took={} mic_peak={:.3} tx_input={} tx_ring_free={} block={} server_dsp={}",
                mic_avail, produced_.size(), mic_peak, tx_input_.size(),
                audio_.tx ? audio_.tx.capacity() - audio_.tx.size() : 0, tx_block_, !r_.client_tx_dsp);
  }
  process_tx();

  // The PTT release is awaited before the local flag is cleared and the events are sent, so they
  // follow the request to the rig.
  if (loop_finished) {
    r_.tx_loop_playing = false;
    auto unkey = push_ptt(r_, false);
    co_await std::move(unkey);
    r_.tx.ptt = false;
    r_.send_event(ev::Ptt{false});
    send_tx_loop_status(r_);
  }
}

}  // namespace tamrix::radio::detail
