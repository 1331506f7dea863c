/*
 * Collects what clients transmit, by frequency, and prepares it for playback. A recording opens
 * with start_recording, grows through append and closes with release_recorder. In Loop mode the
 * last release turns the samples into a seamless loop; in Live mode append writes into a buffer
 * that readers follow by absolute index. Recorders, loops and live buffers use the frequency as
 * their key, and nothing here locks, so the caller must hold the lock of the shared state.
 */
#include "tamrix/emu/echo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tamrix/base/log.hpp"

namespace tamrix::emu {

namespace {
constexpr const char* kTarget = "tamrix_emu::radio";
constexpr auto kResumeWindow = std::chrono::seconds(30);

bool is_zero(const Iq& s) { return s.real() == 0.0 && s.imag() == 0.0; }
}  // namespace

const char* echo_mode_label(EchoMode m) noexcept {
  switch (m) {
    case EchoMode::Loop: return "Loop";
    case EchoMode::Live: return "Live";
    case EchoMode::Off: break;
  }
  return "Off";
}

// The default 10 s gives 480000 samples. A negative max_seconds counts as 0, and the cap keeps the
// conversion to an integer in range.
std::size_t EchoState::max_len() const noexcept {
  const double n = std::floor(static_cast<double>(kRate) * std::max(max_seconds, 0.0));
  return static_cast<std::size_t>(std::min(n, 1e9));
}

void EchoState::make_room_for_recorder(std::uint32_t f) {
  if (recorders.count(f) || recorders.size() < kMaxFrequencies) return;
  // Drop the idle recorder that left longest ago; recorders in use are never dropped.
  auto victim = recorders.end();
  for (auto it = recorders.begin(); it != recorders.end(); ++it) {
    if (it->second.count != 0) continue;
    // An empty last_stop compares less than a set one, so an idle recorder without a stop time
    // goes first.
    if (victim == recorders.end() || it->second.last_stop < victim->second.last_stop) victim = it;
  }
  if (victim != recorders.end()) recorders.erase(victim);
}

void EchoState::make_room_for_live(std::uint32_t f) {
  if (live.count(f) || live.size() < kMaxFrequencies) return;
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->second.write_pos.empty()) {
      live.erase(it);
      return;
    }
  }
}

// The first recorder on f decides what becomes of the old samples; later ones raise the count and,
// in Live mode, get their own write position. The count decides when a recording ends, so each
// start needs one release with the same f and client.
void EchoState::start_recording(std::uint32_t f, const ClientId& client, Clock::time_point now) {
  make_room_for_recorder(f);
  EchoRecorder& rec = recorders[f];
  if (rec.count > 0) {
    TAMRIX_INFO(kTarget, "Echo: additional recorder on {} Hz (count={})", f, rec.count + 1);
  } else {
    if (mode == EchoMode::Live) {
      rec.samples.clear();
      // The new number tells readers that the buffer was emptied and that positions they kept from
      // before are void.
      const std::uint64_t gen = generation++;
      make_room_for_live(f);
      LiveBuffer& lb = live[f];
      lb.samples.clear();
      lb.oldest = 0;
      lb.max_len = max_len();
      lb.generation = gen;
      lb.write_pos.clear();
    } else if (rec.last_stop && now - *rec.last_stop < kResumeWindow) {
      const auto since = std::max(now - *rec.last_stop, Clock::duration::zero());
      const double elapsed = std::chrono::duration<double>(since).count();
      // The pause becomes zeros, but no more than fit, so resuming pushes out no old audio. A 2 s
      // pause asks for 96000 samples; with 450000 of 480000 stored, 30000 are added.
      const std::size_t room = max_len() > rec.samples.size() ? max_len() - rec.samples.size() : 0;
      const std::size_t gap = std::min(static_cast<std::size_t>(elapsed * kRate), room);
      rec.samples.resize(rec.samples.size() + gap, Iq{});
      TAMRIX_INFO(kTarget, "Echo: resuming recording on {} Hz (+{} ms silence, total {:.2f}s)", f,
                  static_cast<std::uint64_t>(elapsed * 1000.0), static_cast<double>(rec.samples.size()) / kRate);
    } else {
      rec.samples.clear();
    }
    TAMRIX_INFO(kTarget, "Echo: recording started on {} Hz @ {} Hz (mode={})", f, kRate, echo_mode_label(mode));
  }
  ++rec.count;
  if (mode == EchoMode::Live) {
    make_room_for_live(f);
    LiveBuffer& lb = live[f];
    if (lb.max_len == 0) lb.max_len = max_len();
    lb.write_pos[client] = lb.end();
  }
}

void EchoState::append(std::uint32_t f, const ClientId& client, const std::vector<Iq>& block) {
  if (mode == EchoMode::Loop) {
    auto it = recorders.find(f);
    if (it == recorders.end()) return;
    auto& s = it->second.samples;
    s.insert(s.end(), block.begin(), block.end());
    while (s.size() > max_len()) s.pop_front();
    return;
  }
  if (mode != EchoMode::Live) return;
  make_room_for_live(f);
  auto [it, fresh] = live.try_emplace(f);
  LiveBuffer& lb = it->second;
  if (fresh) lb.max_len = max_len();
  auto wp = lb.write_pos.find(client);
  if (wp == lb.write_pos.end()) return;
  // If trimming has overtaken this client, it moves up to the oldest sample kept; otherwise the
  // unsigned subtraction below would wrap.
  std::uint64_t pos = std::max(wp->second, lb.oldest);
  const std::size_t rel = static_cast<std::size_t>(pos - lb.oldest);
  if (lb.samples.size() < rel + block.size()) lb.samples.resize(rel + block.size(), Iq{});
  for (std::size_t i = 0; i < block.size(); ++i) lb.samples[rel + i] += block[i];  // clients at once are summed
  wp->second = pos + block.size();
  if (lb.samples.size() > lb.max_len) {
    const std::size_t drop = lb.samples.size() - lb.max_len;
    lb.samples.erase(lb.samples.begin(), lb.samples.begin() + static_cast<std::ptrdiff_t>(drop));  // O(drop) on a deque
    // Absolute indexes stay valid through a trim: from oldest 0 and 480063 samples at a limit of
    // 480000, 63 go and samples[0] is now index 63.
    lb.oldest += drop;
  }
}

void EchoState::release_recorder(std::uint32_t f, const ClientId& client, Clock::time_point now) {
  auto it = recorders.find(f);
  if (it == recorders.end() || it->second.count == 0) return;
  EchoRecorder& rec = it->second;
  --rec.count;
  if (mode == EchoMode::Live) {
    auto lb = live.find(f);
    if (lb != live.end()) lb->second.write_pos.erase(client);
  }
  if (rec.count > 0) {
    TAMRIX_INFO(kTarget, "Echo: recorder left {} Hz ({} remain)", f, rec.count);
    return;
  }
  // Starts the resume window. commit_loop copies the samples, so a resumed recording can grow into
  // one longer loop.
  rec.last_stop = now;
  if (mode == EchoMode::Loop) {
    if (f == 0) {
      TAMRIX_DEBUG(kTarget, "Echo: discarding recording with freq=0");
      rec.samples.clear();
    } else {
      commit_loop(f, rec.samples);
    }
  }
  TAMRIX_INFO(kTarget, "Echo: recording stopped on {} Hz (mode={})", f, echo_mode_label(mode));
}

void EchoState::commit_loop(std::uint32_t f, const std::deque<Iq>& recording) {
  const std::size_t limit = max_len();
  const std::size_t take = std::min(recording.size(), limit);
  auto first = std::find_if_not(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(take), is_zero);
  // Also true for an empty recording. An earlier loop on f then stays in place.
  if (first == recording.begin() + static_cast<std::ptrdiff_t>(take)) {
    TAMRIX_DEBUG(kTarget, "Echo: recording on {} Hz was all-zero, discarding", f);
    return;
  }
  // Walking back needs no bound, because a nonzero sample is known to exist at first.
  auto last = recording.begin() + static_cast<std::ptrdiff_t>(take);
  while (is_zero(*(last - 1))) --last;
  std::vector<Iq> loop(first, last);
  // Half a second of silence between repeats, then a raised-cosine blend of the tail into
  // the head so the wrap has no click.
  const std::size_t silence = std::min<std::size_t>(kRate / 2, limit > loop.size() ? limit - loop.size() : 0);
  loop.resize(loop.size() + silence, Iq{});
  // The blend takes 1920 samples (40 ms), or a quarter of a short loop. At k = 0 the weight w is
  // 0, so the new head is the old sample at len - n, which directly follows the last one kept by
  // the cut below. One second of sound becomes 48000 + 24000 - 1920 = 70080 samples.
  const std::size_t n = std::min<std::size_t>(loop.size() / 4, kRate * 4 / 100);
  if (n > 1) {
    const std::size_t len = loop.size();
    for (std::size_t k = 0; k < n; ++k) {
      const double w = (1.0 - std::cos(std::numbers::pi * static_cast<double>(k) / static_cast<double>(n))) / 2.0;
      loop[k] = loop[len - n + k] * (1.0 - w) + loop[k] * w;
    }
    loop.resize(len - n);
  }
  TAMRIX_INFO(kTarget, "Echo: committed {} samples ({:.2f}s) on {} Hz", loop.size(),
              static_cast<double>(loop.size()) / kRate, f);
  if (!loops.count(f) && loops.size() >= kMaxFrequencies) {
    auto oldest = std::min_element(loop_committed_.begin(), loop_committed_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest != loop_committed_.end()) {
      loops.erase(oldest->first);
      loop_committed_.erase(oldest);
    }
  }
  loops[f] = std::move(loop);
  loop_committed_[f] = Clock::now();
}

}  // namespace tamrix::emu
