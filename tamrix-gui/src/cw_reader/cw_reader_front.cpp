/*
 * Turns receiver audio into lines of decoded CW text. cw_reader_frame is the entry point: it
 * creates, reconfigures or resets the reader, feeds it the queued audio blocks and merges the
 * resulting pieces into the displayed lines. Samples go into a ring, and once that is full an
 * analysis runs at every hop: bins are measured, peaks picked, known channels fed, and new
 * channels opened from peaks that came back. The steps share the CwReader's magnitudes, floors,
 * channels and candidates, so their order matters. Text waits in a channel until its timing has
 * settled, then passes through the reader's pieces.
 */
#include "tamrix/gui/cw_reader_front.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "tamrix/base/numeric.hpp"
#include "tamrix/types/mode_traits.hpp"

namespace tamrix::gui {

namespace {

using skimmer::CwChannel;
using skimmer::CwReader;

constexpr float kMinFloor = 1e-9f;
constexpr float kMinNoise = 1e-12f;
// The two rates are fractions of the remaining gap closed per analysis, so the noise level follows
// ten times faster than a bin's floor rises.
constexpr float kFloorRise = 0.005f;
constexpr float kNoiseRate = 0.05f;
constexpr std::size_t kMaxPeaks = 3;
// Timing counts as steady when the standard deviation of the dit stays below this fraction of its
// length.
constexpr float kLockSpread = 0.2f;
constexpr std::uint32_t kLockElements = 4;
constexpr std::uint32_t kLockGaps = 4;
constexpr std::int64_t kMinVfoJumpHz = 50;
// A strong tone leaks into the bins up to 400 Hz either side: the skirt of the window's main
// lobe within 200 Hz (6 dB and more down), beyond it the side lobes and the spread of each key
// edge (about 27 dB down at 250 Hz). A peak that much weaker than a tone that near is leakage.
constexpr std::size_t kSidebandBins = 8;
constexpr std::size_t kSkirtBins = 4;
constexpr float kPeakDecay = 0.995f;  // per analysis: about 8 dB a second

// How much stronger (in magnitude) a tone `d` bins away must be for a peak to count as its leakage.
float leakage_ratio(std::size_t d) noexcept { return d <= kSkirtBins ? 2.0f : 10.0f; }
// Distance 0 is excluded so that a tone is not taken for its own leakage. With levels 1.0 and 0.4,
// three bins apart counts as leakage (1.0 >= 0.8), but six bins apart does not (4.0 would be
// needed).
bool leaks_into(float strong, float weak, std::size_t d) noexcept {
  return d != 0 && d <= kSidebandBins && strong >= weak * leakage_ratio(d);
}

std::uint32_t saturating_increment(std::uint32_t v) noexcept { return v == UINT32_MAX ? v : v + 1; }

// The smaller is taken from the larger because an unsigned difference would wrap around.
std::size_t bin_distance(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : b - a; }

// Analyses kept without a matching peak before a channel goes: two seconds of hops.
std::uint32_t keep_limit(const CwReader& r) noexcept { return std::max<std::uint32_t>(2 * r.sample_rate / r.hop, 16); }

bool same_config(const CwReader& r, const types::CwReaderConfig& c) noexcept {
  // NaN never equals: a NaN tolerance always counts as a change.
  return r.min_wpm == c.min_wpm && r.max_wpm == c.max_wpm && r.keying_tolerance == c.keying_tolerance;
}

std::uint8_t channel_wpm(const CwReader& r, const skimmer::CwDecoder& d) noexcept {
  // The limits are put in order first, since std::clamp requires the lower bound not to exceed the
  // upper and the configuration may hold them swapped.
  const std::uint8_t lo = std::min(r.min_wpm, r.max_wpm);
  const std::uint8_t hi = std::max(r.min_wpm, r.max_wpm);
  const float dit = d.dit();
  // Written as a negation so that NaN takes this branch too, as does a dit not yet measured.
  if (!(dit > 0)) return r.min_wpm;
  // A dit lasts 1.2 s divided by the speed, and here it is counted in samples: at 8000 samples a
  // second, a dit of 480 gives 9600 / 480 = 20 WPM.
  const double wpm = std::round(double(r.sample_rate) * 1.2 / double(dit));
  return static_cast<std::uint8_t>(std::clamp(saturating_cast<std::int64_t>(wpm), std::int64_t{lo}, std::int64_t{hi}));
}

// Asks for enough marks and gaps as well as an even dit: for a dit of 480 the deviation must be
// under 96. A variance slightly below zero is raised to 0, so the square root cannot give NaN.
bool ready_to_lock(const skimmer::CwDecoder& d) noexcept {
  const float dit = d.dit();
  return d.marks() >= kLockElements && d.gaps() >= kLockGaps && dit > 0 &&
         std::sqrt(std::max(d.dit_variance(), 0.0f)) < kLockSpread * dit;
}

void keep_last_code_points(std::string& s, std::size_t n) {
  const std::string_view tail = last_code_points(s, n);
  if (tail.size() != s.size()) s.erase(0, s.size() - tail.size());
}

// Feeds one channel for this analysis and moves its text on. The taken flags are shared by the
// channels of the same analysis, so that one peak does not serve two of them.
void track_channel(CwReader& r, CwChannel& ch, std::array<bool, kMaxPeaks>& taken, const std::array<std::size_t, kMaxPeaks>& peaks,
                   std::size_t n_peaks) {
  const std::uint32_t grace = keep_limit(r) / 2;
  std::optional<std::size_t> best;
  for (std::size_t p = 0; p < n_peaks; ++p) {
    if (taken[p]) continue;
    const std::size_t d = bin_distance(peaks[p], ch.bin);
    // The comparison is strict, so of two peaks equally far away the earlier one stays, which is
    // the stronger, as find_peaks orders them by magnitude.
    if (d < kCwPeakSpacing && (!best || d < bin_distance(peaks[*best], ch.bin))) best = p;
  }
  if (best) {
    taken[*best] = true;
    // The channel follows a drifting signal from bin to bin while its id stays the same, so its
    // text keeps going to the same line.
    ch.bin = peaks[*best];
    ch.missed = 0;
  } else {
    ch.missed = saturating_increment(ch.missed);
  }
  // For the first half of the keep time, a channel without a peak still gets its bin's real
  // magnitude, since keying pauses look just like this. After that the decoder is fed the floor,
  // so that stray noise is not read as marks.
  ch.decoder.push_envelope(ch.missed <= grace ? r.mags[ch.bin] : r.bins[ch.bin].floor);
  // Rises at once and fades slowly, so the leakage tests still know how strong a signal is between
  // its key presses.
  ch.peak = std::max(r.mags[ch.bin], ch.peak * kPeakDecay);

  const std::uint8_t wpm = channel_wpm(r, ch.decoder);
  if (!ch.locked && ready_to_lock(ch.decoder)) {
    ch.locked = true;
    // The text held back comes out before anything new, which keeps the characters in order.
    if (!ch.pending.empty()) r.append_text(ch.id, ch.pending, wpm);
    ch.pending.clear();
  }
  const std::string_view text = ch.decoder.new_text();
  if (text.empty()) return;
  if (ch.locked) {
    r.append_text(ch.id, text, wpm);
  } else {
    // Text read before the timing is steady may be wrong, so it is held back, and only its newest
    // part is kept.
    ch.pending.append(text);
    keep_last_code_points(ch.pending, kCwPendingChars);
  }
}

bool near_a_channel(const CwReader& r, std::size_t bin) noexcept {
  return std::any_of(r.channels.begin(), r.channels.end(),
                     [bin](const CwChannel& ch) { return bin_distance(ch.bin, bin) < kCwPeakSpacing; });
}

// Within reach of a tone 20 dB stronger: a bin beside it now, or a signal read nearby.
bool sideband_of_a_stronger_tone(const CwReader& r, std::size_t b, float level) noexcept {
  // The range is cut to the existing bins; for bin 3 the plain subtraction would wrap around, so
  // it starts at 0.
  const std::size_t lo = b > kSidebandBins ? b - kSidebandBins : 0;
  const std::size_t hi = std::min(b + kSidebandBins, CwReader::kBins - 1);
  for (std::size_t s = lo; s <= hi; ++s)
    if (leaks_into(r.mags[s], level, bin_distance(s, b))) return true;
  return std::any_of(r.channels.begin(), r.channels.end(),
                     [&](const CwChannel& ch) { return leaks_into(ch.peak, level, bin_distance(ch.bin, b)); });
}

void discard(runtime::Receiver<std::vector<float>>& audio) {
  while (audio.try_recv()) {
  }
}

}  // namespace

// Returns a view into the given text, which must outlive it. For "aé" and n = 1, the walk passes
// the second byte of é, counts its first byte and stops there, so no character is split. A shorter
// text comes back whole.
std::string_view last_code_points(std::string_view text, std::size_t n) noexcept {
  std::size_t start = text.size();
  std::size_t count = 0;
  while (start > 0 && count < n) {
    --start;
    // Continuation bytes belong to the code point that starts before them.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(start);
}

namespace {

// The magnitude of every bin over the window (Goertzel), and each bin's own floor.
void measure_bins(CwReader& r) {
  constexpr std::size_t N = CwReader::kWindow;
  constexpr std::size_t B = CwReader::kBins;

  // Oldest sample first, windowed once for all bins. [size: N]
  std::array<float, N> x;
  // In a full ring, write_pos is the oldest sample. With a window of 8 and write_pos 3, head is 5:
  // ring 3 to 7 fill x 0 to 4, then ring 0 to 2 fill x 5 to 7.
  const std::size_t head = N - r.write_pos;
  for (std::size_t i = 0; i < head; ++i) x[i] = r.ring[r.write_pos + i] * r.window[i];
  for (std::size_t i = head; i < N; ++i) x[i] = r.ring[i - head] * r.window[i];

  // The bins side by side, so the recursion runs across them; padded to whole vectors.
  constexpr std::size_t P = (B + 3) / 4 * 4;
  // The padding lanes start with coefficient 0 and are computed along with the rest, but their
  // results are not read.
  std::array<double, P> coeff{}, s1{}, s2{};
  for (std::size_t b = 0; b < B; ++b) coeff[b] = r.bins[b].coeff;
  for (std::size_t i = 0; i < N; ++i) {
    const double xi = x[i];
    for (std::size_t b = 0; b < P; ++b) {
      const double s = coeff[b] * s1[b] + xi - s2[b];
      s2[b] = s1[b];
      s1[b] = s;
    }
  }
  for (std::size_t b = 0; b < B; ++b) {
    // The power follows from the last two states of the recursion. Rounding can leave it slightly
    // below zero, hence the max before the square root.
    const double power = s2[b] * s2[b] + s1[b] * s1[b] - s2[b] * coeff[b] * s1[b];
    const float mag = float(std::sqrt(std::max(power, 0.0)) / double(N));
    r.mags[b] = mag;
    float& floor = r.bins[b].floor;
    // The floor drops to a quieter reading at once but rises by 0.5% of the gap: from 0.010, a
    // magnitude of 0.110 lifts it just to 0.0105. Short marks therefore hardly raise it.
    if (mag < floor) {
      floor = std::max(mag, kMinFloor);
    } else {
      floor += (mag - floor) * kFloorRise;
    }
  }
}

// Follows the median bin as the noise level; the level a peak must reach.
float peak_threshold(CwReader& r) {
  constexpr std::size_t B = CwReader::kBins;
  // A copy, because nth_element reorders its input while the magnitudes must stay in bin order.
  std::array<float, B> sorted = r.mags;
  std::nth_element(sorted.begin(), sorted.begin() + B / 2, sorted.end());
  const float median = sorted[B / 2];
  // A noise level of 0 means none has been measured yet, so the first median is taken as it is.
  // Later ones move it by 5% of the gap, which makes each call a step in time: call this once per
  // analysis.
  if (r.noise <= 0) {
    r.noise = std::max(median, kMinNoise);
  } else {
    r.noise += (median - r.noise) * kNoiseRate;
  }
  return std::max(r.noise, kMinNoise) * kCwPeakFactor;
}

struct Peaks {
  std::array<std::size_t, kMaxPeaks> bins{};
  std::size_t count = 0;
  // Entries beyond count are filler zeros and are left out of the search.
  bool contains(std::size_t b) const {
    return std::find(bins.begin(), bins.begin() + std::ptrdiff_t(count), b) != bins.begin() + std::ptrdiff_t(count);
  }
};

// Peaks, never at the edges, largest first (stable), then at most three spaced apart.
Peaks find_peaks(const CwReader& r, float threshold) {
  constexpr std::size_t B = CwReader::kBins;
  std::array<std::size_t, B> found;
  std::size_t n_found = 0;
  // Both neighbours are needed, so the first and last bins are skipped. Strictly above the left
  // but at least equal to the right gives a flat top one peak: in 1, 5, 5, 2 it is the first 5.
  for (std::size_t b = 1; b + 1 < B; ++b) {
    const float m = r.mags[b];
    if (m >= threshold && m >= r.bins[b].floor * kCwPeakFactor && m > r.mags[b - 1] && m >= r.mags[b + 1] &&
        !sideband_of_a_stronger_tone(r, b, m))
      found[n_found++] = b;
  }
  std::stable_sort(found.begin(), found.begin() + std::ptrdiff_t(n_found),
                   [&](std::size_t a, std::size_t b) { return r.mags[a] > r.mags[b]; });
  Peaks peaks;
  for (std::size_t i = 0; i < n_found && peaks.count < kMaxPeaks; ++i) {
    const std::size_t b = found[i];
    const bool spaced = std::none_of(peaks.bins.begin(), peaks.bins.begin() + std::ptrdiff_t(peaks.count),
                                     [b](std::size_t s) { return bin_distance(s, b) < kCwPeakSpacing; });
    // Going from the strongest down, a weaker peak too near one already chosen is passed over, and
    // the search goes on to the next.
    if (spaced) peaks.bins[peaks.count++] = b;
  }
  return peaks;
}

// Channels missed too long, or beside a stronger one, go.
void drop_lost_channels(CwReader& r) {
  const std::uint32_t keep = keep_limit(r);
  const auto beside_a_stronger_channel = [&](const CwChannel& ch) {
    return std::any_of(r.channels.begin(), r.channels.end(), [&](const CwChannel& other) {
      return &other != &ch && leaks_into(other.peak, ch.peak, bin_distance(other.bin, ch.bin));
    });
  };
  for (std::size_t i = 0; i < r.channels.size();) {
    if (r.channels[i].missed > keep || beside_a_stronger_channel(r.channels[i])) {
      // The last channel fills the gap and i stays put, so that channel is checked next. This
      // changes the channel order, and the size test avoids moving an element onto itself.
      if (i + 1 != r.channels.size()) r.channels[i] = std::move(r.channels.back());
      r.channels.pop_back();
    } else {
      ++i;
    }
  }
}

// Candidates: seen again counts up, unseen counts down and goes once it has nothing left; new
// peaks away from every channel join them.
void update_candidates(CwReader& r, const Peaks& peaks) {
  std::erase_if(r.candidates, [&](skimmer::CwCandidate& c) {
    if (peaks.contains(c.bin)) {
      c.count = saturating_increment(c.count);
      return false;
    }
    // A candidate seen three times survives two analyses without its peak (3, 2, 1) and goes at
    // the third.
    if (c.count < 2) return true;
    --c.count;
    return false;
  });
  for (std::size_t p = 0; p < peaks.count; ++p) {
    const std::size_t b = peaks.bins[p];
    if (r.candidates.size() >= CwReader::kMaxCandidates) break;
    // A peak near an open channel is that channel's affair, so no candidate is started for it.
    if (near_a_channel(r, b)) continue;
    if (std::any_of(r.candidates.begin(), r.candidates.end(), [b](const skimmer::CwCandidate& c) { return c.bin == b; }))
      continue;
    r.candidates.push_back({b, 1});
  }
}

// Candidates seen twice open channels, the strongest first.
void open_channels(CwReader& r) {
  // Holds bin numbers rather than references, because candidates are erased in the loop below. The
  // cap in update_candidates is what keeps it from overflowing.
  std::array<std::size_t, CwReader::kMaxCandidates> ready;
  std::size_t n_ready = 0;
  for (const skimmer::CwCandidate& c : r.candidates)
    if (c.count >= 2) ready[n_ready++] = c.bin;
  std::stable_sort(ready.begin(), ready.begin() + std::ptrdiff_t(n_ready),
                   [&](std::size_t a, std::size_t b) { return r.mags[a] > r.mags[b]; });
  for (std::size_t i = 0; i < n_ready && r.channels.size() < CwReader::kMaxChannels; ++i) {
    const std::size_t b = ready[i];
    // A signal far stronger than channels beside it takes their places: they were its leakage,
    // or noise it now covers.
    std::erase_if(r.channels, [&](const CwChannel& ch) {
      return leaks_into(r.mags[b], ch.peak, bin_distance(ch.bin, b));
    });
    // Tested after the weaker channels have gone, or they would block the signal replacing them.
    // It also catches a channel opened earlier in this loop.
    if (near_a_channel(r, b)) continue;
    // The id is the starting frequency rounded to whole Hz, and it stays fixed when the channel
    // later moves to another bin.
    CwChannel ch{skimmer::CwDecoder(r.sample_rate, r.hop, r.min_wpm, r.max_wpm, r.keying_tolerance), {}, b, 0,
                 r.mags[b], static_cast<std::uint16_t>(std::lround(r.bins[b].freq_hz)), false};
    // Tracking has already run for this analysis, so the new decoder gets its first magnitude
    // here.
    ch.decoder.push_envelope(r.mags[b]);
    r.channels.push_back(std::move(ch));
    std::erase_if(r.candidates, [b](const skimmer::CwCandidate& c) { return c.bin == b; });
  }
}

}  // namespace

void cw_reader_analyse(CwReader& r) {
  measure_bins(r);
  // The bins must have been measured by now, since both the threshold and the peaks come from
  // their magnitudes.
  const Peaks peaks = find_peaks(r, peak_threshold(r));
  std::array<bool, kMaxPeaks> taken{};
  for (CwChannel& ch : r.channels) track_channel(r, ch, taken, peaks.bins, peaks.count);
  // Channels are dropped after tracking, when their missed counts and peaks are current, and
  // before new peaks are compared with the ones that remain.
  drop_lost_channels(r);
  update_candidates(r, peaks);
  open_channels(r);
}

void cw_reader_push_samples(CwReader& r, std::span<const float> samples) {
  for (const float s : samples) {
    r.ring[r.write_pos] = s;
    r.write_pos = (r.write_pos + 1) % CwReader::kWindow;
    if (r.filled < CwReader::kWindow) ++r.filled;
    // Successive windows overlap when the hop is shorter than the window. With a hop of 80, an
    // analysis runs at every 80th sample, but not until the ring has filled once.
    if (++r.hop_count >= r.hop) {
      r.hop_count = 0;
      if (r.filled == CwReader::kWindow) cw_reader_analyse(r);
    }
  }
}

// Moves the decoded pieces into the displayed lines by id and leaves pieces empty, so that no text
// is added twice.
void merge_cw_text(std::vector<CwTextLine>& lines, std::vector<skimmer::CwTextPiece>& pieces, std::uint64_t now_ms) {
  for (skimmer::CwTextPiece& piece : pieces) {
    auto it = std::find_if(lines.begin(), lines.end(), [&](const CwTextLine& l) { return l.id == piece.id; });
    if (it != lines.end()) {
      it->text.append(piece.text);
      keep_last_code_points(it->text, kCwLineChars);
      it->wpm = piece.wpm;
      it->last_ms = now_ms;
      continue;
    }
    // When the list is full, the line that has gone longest without new text makes room.
    if (lines.size() >= kCwMaxLines) {
      lines.erase(std::min_element(lines.begin(), lines.end(),
                                   [](const CwTextLine& a, const CwTextLine& b) { return a.last_ms < b.last_ms; }));
    }
    lines.push_back({std::string(last_code_points(piece.text, kCwLineChars)), now_ms, piece.id, piece.wpm});
  }
  pieces.clear();
  // Comparing first protects the unsigned subtraction, which would wrap to a huge age if now_ms
  // were behind last_ms.
  std::erase_if(lines, [now_ms](const CwTextLine& l) { return now_ms > l.last_ms && now_ms - l.last_ms > kCwLineExpiryMs; });
}

// Raises the generation, the number by which cw_reader_frame notices that a reader's configuration
// needs another look.
void cw_reader_switched(CwReaderFront& front, bool enabled) {
  ++front.generation;
  if (!enabled) front.lines.clear();
}

// Runs the reader for one frame and returns whether it was active. Changes of configuration,
// transmit state and frequency are dealt with before the queued audio is decoded, so new audio is
// not mixed with stale state.
bool cw_reader_frame(CwReaderFront& front, const CwReaderInputs& in, runtime::Receiver<std::vector<float>>& audio) {
  const bool cw_mode = types::is_cw(in.rx_mode);
  const bool ptt_released = front.last_ptt && !in.ptt;
  // Updated before the early return, so a release of PTT while the reader is off is not acted on
  // later.
  front.last_ptt = in.ptt;

  if (!in.enabled || !cw_mode) {
    // The queue is emptied even when the reader is off, so old audio is not waiting to be decoded
    // when it comes back.
    discard(audio);
    front.reader.reset();
    front.configured_generation.reset();
    if (!cw_mode) front.lines.clear();
    return false;
  }

  if (!front.reader) {
    types::CwReaderConfig c = in.config;
    c.enabled = in.enabled;
    front.reader.emplace(c);
    front.configured_generation = in.generation;
  } else if (front.configured_generation != in.generation) {
    CwReader& r = *front.reader;
    // Open channels hold decoders built with the old speeds and tolerance, so a real change drops
    // them. The ring, floors and noise level do not depend on these values and are kept.
    if (!same_config(r, in.config)) {
      r.channels.clear();
      r.candidates.clear();
    }
    if (in.enabled && !r.enabled) {
      r.ring.fill(0);
      r.write_pos = r.filled = 0;
      r.hop_count = 0;
      r.noise = 0;
      for (skimmer::CwBin& b : r.bins) b.floor = CwReader::kFloorStart;
      r.channels.clear();
      r.candidates.clear();
    }
    // open_channels hands these values to the decoders it creates from here on.
    r.min_wpm = in.config.min_wpm;
    r.max_wpm = in.config.max_wpm;
    r.keying_tolerance = in.config.keying_tolerance;
    r.enabled = in.enabled;
    front.configured_generation = in.generation;
  }
  CwReader& r = *front.reader;

  // What was heard and queued around the transmission is thrown away along with the decoder state,
  // while the lines already shown stay.
  if (ptt_released) {
    r.reset();
    discard(audio);
  }

  // A last frequency of 0 means none has been seen yet, so the first one does not count as a jump.
  if (front.last_vfo_a_hz != 0) {
    const std::int64_t moved = std::llabs(std::int64_t(in.vfo_a_hz) - std::int64_t(front.last_vfo_a_hz));
    const std::int64_t width = std::llabs(std::int64_t{in.filter_high} - std::int64_t{in.filter_low});
    // A move wider than the filter brings in different signals. With a filter from 400 to 900 Hz,
    // a step of 300 keeps the text and one of 600 clears it. The 50 Hz minimum covers very narrow
    // filters.
    if (moved > std::max(kMinVfoJumpHz, width)) {
      front.lines.clear();
      r.reset();
      discard(audio);
    }
  }
  // Updated on each active frame, so the test sees the step between frames, and slow tuning over a
  // long way does not clear the text.
  front.last_vfo_a_hz = in.vfo_a_hz;

  while (auto block = audio.try_recv()) cw_reader_push_samples(r, *block);
  // Called even when no audio arrived, because this is also where silent lines expire.
  merge_cw_text(front.lines, r.pieces, in.now_ms);
  return true;
}

}  // namespace tamrix::gui
