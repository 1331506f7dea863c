#pragma once
// Generated CW for the decoder tests and the error-rate table: keying timelines from text,
// clean per-hop envelopes, keyed tones in white noise and a Goertzel detector like the reader's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tamrix/keyer/morse.hpp"
#include "tamrix/skimmer/cw_decoder.hpp"

namespace tamrix::skimmer::testing {

inline constexpr std::uint32_t kRate = 48'000;
inline constexpr std::uint32_t kHop = 256;

struct Segment {
  bool on;
  std::uint64_t samples;
};

// Keying of `text` at `wpm` (PARIS timing); each element and gap is scaled by a factor drawn
// from 1 ± jitter. Half a second of silence before, two after.
inline std::vector<Segment> key_timeline(std::string_view text, double wpm, double jitter = 0, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  auto scale = [&] { return jitter == 0 ? 1.0 : 1.0 - jitter + 2 * jitter * (double(gen()) / 4294967296.0); };
  const double dit = 1.2 / wpm * kRate;
  std::vector<Segment> out{{false, kRate / 2}};
  auto add = [&](bool on, double units) {
    const auto n = static_cast<std::uint64_t>(std::llround(units * dit * scale()));
    if (!out.empty() && out.back().on == on) {
      out.back().samples += n;
    } else {
      out.push_back({on, n});
    }
  };
  bool first_in_word = true;
  for (char c : text) {
    if (c == ' ') {
      add(false, 7);
      first_in_word = true;
      continue;
    }
    const auto pattern = keyer::morse_pattern(c);
    if (!pattern) continue;
    if (!first_in_word) add(false, 3);
    for (std::size_t i = 0; i < pattern->size(); ++i) {
      if (i > 0) add(false, 1);
      add(true, (*pattern)[i] == '.' ? 1 : 3);
    }
    first_in_word = false;
  }
  add(false, 2.0 * kRate / dit);
  return out;
}

// Fraction of each hop during which the key is down.
inline std::vector<float> clean_envelope(const std::vector<Segment>& segments) {
  std::vector<float> env;
  std::uint64_t in_hop = 0;
  double acc = 0;
  for (const auto& s : segments) {
    for (std::uint64_t left = s.samples; left > 0;) {
      const std::uint64_t take = std::min<std::uint64_t>(left, kHop - in_hop);
      if (s.on) acc += double(take);
      in_hop += take;
      left -= take;
      if (in_hop == kHop) {
        env.push_back(float(acc / kHop));
        acc = 0;
        in_hop = 0;
      }
    }
  }
  return env;
}

// A keyed tone (5 ms raised-cosine edges) in white Gaussian noise whose power in 500 Hz is
// `snr_db` below the tone's.
inline std::vector<float> keyed_tone(const std::vector<Segment>& segments, double tone_hz, double snr_db,
                                     std::uint32_t seed = 7) {
  std::uint64_t total = 0;
  for (const auto& s : segments) total += s.samples;
  std::vector<float> key(total);
  std::uint64_t pos = 0;
  for (const auto& s : segments) {
    std::fill_n(key.begin() + std::ptrdiff_t(pos), s.samples, s.on ? 1.0f : 0.0f);
    pos += s.samples;
  }
  // Shape the edges: a moving raised-cosine average of the key.
  const std::size_t ramp = kRate / 200;
  std::vector<float> shaped(total);
  std::vector<double> kernel(ramp);
  double ksum = 0;
  for (std::size_t i = 0; i < ramp; ++i) ksum += kernel[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (double(i) + 0.5) / double(ramp));
  for (std::size_t n = 0; n < total; ++n) {
    double acc = 0;
    for (std::size_t i = 0; i < ramp && i <= n; ++i) acc += kernel[i] * key[n - i];
    shaped[n] = float(acc / ksum);
  }
  const double amplitude = 0.5;
  const double signal_power = amplitude * amplitude / 2;
  const double noise_in_500 = signal_power / std::pow(10.0, snr_db / 10);
  const double sigma = std::sqrt(noise_in_500 * (kRate / 2.0) / 500.0);
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, sigma);
  std::vector<float> out(total);
  for (std::size_t n = 0; n < total; ++n)
    out[n] = float(amplitude * shaped[n] * std::sin(2 * std::numbers::pi * tone_hz * double(n) / kRate) + noise(gen));
  return out;
}

// The magnitude of one Goertzel bin over the last 512 Hann-windowed samples, every 256 samples.
inline std::vector<float> goertzel_envelope(const std::vector<float>& audio, double tone_hz) {
  constexpr std::size_t kWin = 512;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * tone_hz / kRate);
  std::vector<float> env;
  for (std::size_t end = kWin; end <= audio.size(); end += kHop) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < kWin; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / kWin);
      const double s = coeff * s1 + audio[end - kWin + i] * w - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s2 * s2 + s1 * s1 - s2 * coeff * s1;
    env.push_back(float(std::sqrt(std::max(power, 0.0)) / kWin));
  }
  return env;
}

// Everything the decoder printed, collected step by step (its history keeps only 48 bytes).
inline std::string decode(CwDecoder& decoder, const std::vector<float>& envelope) {
  std::string text;
  for (float x : envelope) {
    decoder.push_envelope(x);
    text.append(decoder.new_text());
  }
  return text;
}

inline std::string decode(const std::vector<float>& envelope, std::uint8_t min_wpm = 10, std::uint8_t max_wpm = 40,
                          float tolerance = 0.4f) {
  CwDecoder decoder(kRate, kHop, min_wpm, max_wpm, tolerance);
  return decode(decoder, envelope);
}

inline std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Trailing spaces do not count as errors.
inline std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace tamrix::skimmer::testing
