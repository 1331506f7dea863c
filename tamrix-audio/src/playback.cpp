/*
 * Fills the device's output buffer from the sample ring and adds a keyed sidetone on top. Each
 * callback trims the backlog, plays once enough is queued or prebuffering is off, pads with
 * silence and then mixes the tone. PlaybackState keeps the counters between callbacks, while the
 * shared Sidetone keeps phase, envelope and key state, so a later stream carries on from them.
 */
#include "tamrix/audio/playback.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include "tamrix/base/numeric.hpp"

namespace tamrix::audio {
namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

void mix_sidetone(PlaybackState& s, std::span<float> out) {
  Sidetone& tone = *s.sidetone;
  SidetoneTiming& t = *s.timing;
  // The owner stores whatever a command or a settings file held: the tone stays within 0..1.
  const float given = tone.volume.load(std::memory_order_relaxed);
  const double volume = std::isnan(given) ? 0.0 : std::clamp(static_cast<double>(given), 0.0, 1.0);
  const double freq = tone.frequency_hz.load(std::memory_order_relaxed);
  if (!(freq == s.last_frequency)) {  // also when either is NaN
    s.phase_increment = freq * kTwoPi / s.rate;
    s.last_frequency = freq;
  }
  double phase = tone.phase.load(std::memory_order_relaxed);
  double envelope = tone.envelope.load(std::memory_order_relaxed);
  const std::size_t frames = s.channels == 0 ? 0 : out.size() / s.channels;
  for (std::size_t i = 0; i < frames; ++i) {
    KeyEdge edge;
    if (!t.pending && t.edges.pop(edge)) {
      // The delay counts from the previous edge: 60 ms at 48000 Hz is 2880 frames. If that much
      // time has already passed, the edge applies at once.
      t.pending = PendingEdge{edge.key_down, static_cast<std::uint64_t>(edge.delay_ms) * t.rate / 1000};
    }
    if (t.pending && t.frames_since_edge >= t.pending->delay_frames) {
      t.key_down = t.pending->key_down;
      t.pending.reset();
      t.frames_since_edge = 0;
    }
    if (t.frames_since_edge != std::numeric_limits<std::uint64_t>::max()) ++t.frames_since_edge;
    // The ramp moves one step per frame and turns back from wherever it stands; with the cosine
    // below rounding its ends, key changes don't click.
    envelope = t.key_down ? std::min(envelope + s.envelope_step, 1.0) : std::max(envelope - s.envelope_step, 0.0);
    const double gain = (1.0 - std::cos(envelope * std::numbers::pi)) * 0.5;
    const float sample = static_cast<float>(std::sin(phase) * gain * volume);
    for (std::size_t c = 0; c < s.channels; ++c) out[i * s.channels + c] += sample;
    phase += s.phase_increment;
    if (phase >= kTwoPi) phase -= kTwoPi;
  }
  tone.phase.store(phase, std::memory_order_relaxed);
  tone.envelope.store(envelope, std::memory_order_relaxed);
  tone.key_down.store(t.key_down, std::memory_order_relaxed);
}

}  // namespace

// Levels count samples, not frames: 48000 Hz stereo gives 38400 for trimming (400 ms), 11520 for
// starting (120 ms) and 1920 for an underrun (20 ms). The 64-bit product keeps high rates from
// overflowing, and multiplying by the channels last keeps whole frames.
PlaybackState::PlaybackState(std::uint32_t rate_hz, std::uint16_t ch, std::shared_ptr<Sidetone> tone,
                             bool no_prebuf, SampleReader reader)
    : ring(std::move(reader)),
      trim_level(static_cast<std::size_t>(static_cast<std::uint64_t>(rate_hz) * 19200 / 48000) * ch),
      start_level(static_cast<std::size_t>(static_cast<std::uint64_t>(rate_hz) * 5760 / 48000) * ch),
      underrun_level(static_cast<std::size_t>(rate_hz / 50) * ch),
      sidetone(std::move(tone)),
      rate(rate_hz),
      channels(ch),
      envelope_step(1.0 / (0.005 * rate_hz)),
      no_prebuffer(no_prebuf) {
  if (sidetone) {
    timing.emplace();
    timing->edges = sidetone->install_queue();
    timing->rate = rate_hz;
    timing->key_down = sidetone->key_down.load(std::memory_order_relaxed);
    last_frequency = sidetone->frequency_hz.load(std::memory_order_relaxed);
    phase_increment = kTwoPi * last_frequency / rate;
  }
}

void playback_callback(PlaybackState& s, std::span<float> out) noexcept {
  const std::size_t n_out = out.size();
  std::size_t queued = s.ring.size();
  // Bound the latency: the oldest samples beyond 400 ms go.
  if (queued > s.trim_level) s.ring.discard(queued - s.trim_level);
  queued = s.ring.size();

  bool play;
  if (s.no_prebuffer || s.started) {
    play = true;
  } else if (queued >= s.start_level) {
    s.started = true;
    s.shortfall_count = 0;
    play = true;
  } else {
    play = false;
  }
  std::size_t n = 0;
  if (play) n = s.ring.pop(out.first(std::min(queued, n_out)));

  if (!s.no_prebuffer && s.started) {
    if (n == n_out) {
      s.shortfall_count = 0;
    } else {
      s.shortfall_count = saturating_add(s.shortfall_count, n_out - n);
      // Shortfalls add up until a callback is filled completely. At 48000 Hz stereo, two empty
      // callbacks of 960 samples reach 1920, and playback then waits for the start level again.
      if (s.shortfall_count >= s.underrun_level) {
        s.started = false;
        s.shortfall_count = 0;
      }
    }
  }
  // Silence has to be in place first, because mix_sidetone adds to what the buffer holds.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
  if (s.sidetone) mix_sidetone(s, out);
}

}  // namespace tamrix::audio
