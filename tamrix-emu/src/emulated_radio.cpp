/*
 * Plays the radio's side of the exchange for one client. Incoming subframes set frequencies, rate,
 * receiver count and drive, and while keyed their samples go to the shared echo recorder. Outgoing
 * frames carry a rotating status word and receive samples made of echo playback plus noise, shaped
 * by those settings. Playback positions and phases live in this object, so each client moves
 * through a recording at its own place. Applying a subframe takes the echo lock itself, while
 * building a frame relies on the lock its caller holds.
 */
#include "tamrix/emu/emulated_radio.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "tamrix/base/log.hpp"
#include "tamrix/base/numeric.hpp"

namespace tamrix::emu {

namespace {
using namespace tamrix::protocol;
constexpr const char* kTarget = "tamrix_emu::protocol1";
constexpr std::uint32_t kRates[4] = {48000, 96000, 192000, 384000};
// One address goes out per subframe, so with two subframes to a frame the full set repeats every
// second frame.
constexpr std::uint8_t kStatusAddress[4] = {0x00, 0x08, 0x10, 0x18};

std::uint64_t os_seed() {
  try {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No entropy source: the noise only has to look random.
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
}

std::uint16_t reading(double v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0.0)) return 0;
  return v >= 65535.0 ? 65535 : static_cast<std::uint16_t>(v);
}

// Writes a signed 24-bit value, high byte first. Full scale is symmetric: 1.0 becomes 8388607 and
// -1.0 becomes -8388607, while 0.5 is cut to 4194303. NaN is replaced first, since clamp would let
// it through and its conversion to an integer is undefined.
void write_sample24(std::uint8_t* p, double v) {
  if (std::isnan(v)) v = 0.0;
  v = std::clamp(v, -1.0, 1.0);
  const auto x = static_cast<std::int32_t>(std::trunc(v * 8388607.0));
  p[0] = static_cast<std::uint8_t>(x >> 16);
  p[1] = static_cast<std::uint8_t>(x >> 8);
  p[2] = static_cast<std::uint8_t>(x);
}

double interp(const Iq& a, const Iq& b, double frac, bool real) {
  return real ? a.real() + (b.real() - a.real()) * frac : a.imag() + (b.imag() - a.imag()) * frac;
}
Iq lerp(const Iq& a, const Iq& b, double frac) { return {interp(a, b, frac, true), interp(a, b, frac, false)}; }

// Subtracts as doubles because unsigned frequencies would wrap when r is below f. At 48000 the
// window reaches 24000 Hz to either side, edges included.
bool in_window(std::uint32_t r, std::uint32_t f, std::uint32_t rate) {
  const double d = std::abs(static_cast<double>(r) - static_cast<double>(f));
  return d <= static_cast<double>(rate) / 2.0;
}
}  // namespace

std::array<std::uint8_t, 60> build_discovery_reply(const EmulatorIdentity& id) {
  std::array<std::uint8_t, 60> r{};
  r[0] = 0xEF;
  r[1] = 0xFE;
  r[2] = kKindDiscovery;
  std::copy(id.mac.begin(), id.mac.end(), r.begin() + 3);
  r[9] = id.firmware;
  r[10] = protocol1_code(id.board);
  std::copy(id.extra.begin(), id.extra.end(), r.begin() + 14);
  r[20] = receiver_count(id.board);
  return r;
}

EmulatedRadio::EmulatedRadio(ClientId client, const EmulatorIdentity& identity, const SignalSettings& settings)
    : client_(client), identity_(identity), sample_rate_(settings.sample_rate), noise_level_(settings.noise_level),
      rng_(os_seed()) {
  rx_frequency_.fill(7074000);
  tx_block_.reserve(kEp2Slots);
  play_.reserve(kEp2Slots);
}

// The lowest bit of the first control byte carries MOX whatever register the other bits address,
// so keying is handled before the register. The register comes before the echo part, so a transmit
// frequency sent in the same subframe as the key-down is the one recorded.
void EmulatedRadio::apply_ep2_subframe(const std::uint8_t* sub, SharedEcho* echo) {
  const std::uint8_t c0 = sub[3];
  const std::uint8_t* c = sub + 4;
  const bool mox = (c0 & 1) != 0;
  const bool mox_changed = mox != mox_;
  if (mox_changed) {
    TAMRIX_INFO(kTarget, "P1 [{}] MOX -> {}", client_, mox);
    mox_ = mox;
  }
  const std::uint8_t addr = c0 & 0xFE;
  if (addr == 0x00) {
    const std::uint32_t rate = kRates[c[0] & 3];
    if (rate != sample_rate_) {
      sample_rate_ = rate;
      TAMRIX_INFO(kTarget, "P1 [{}] Sample rate -> {} Hz", client_, rate);
    }
    // Three bits hold the count less one, giving 1 to 8: a byte of 0x18 means 4 receivers.
    const std::uint8_t n = static_cast<std::uint8_t>(((c[3] >> 3) & 7) + 1);
    if (n != nddc_) {
      nddc_ = n;
      TAMRIX_INFO(kTarget, "P1 [{}] Active DDCs -> {}", client_, n);
    }
    const std::uint8_t oc = c[1] >> 1;
    if (oc != oc_outputs_) {
      oc_outputs_ = oc;
      TAMRIX_DEBUG(kTarget, "P1 [{}] OC outputs -> 0x{:02x}", client_, oc);
    }
  } else if (addr == 0x02) {
    const std::uint32_t f = read_be32(c);
    if (f != tx_frequency_) {
      tx_frequency_ = f;
      TAMRIX_INFO(kTarget, "P1 [{}] TX freq -> {} Hz", client_, f);
    }
  } else if (addr >= 0x04 && addr <= 0x10) {
    // Addresses are even, so 0x04 to 0x10 map to receivers 0 to 6.
    const std::size_t k = (addr - 4) >> 1;
    const std::uint32_t f = read_be32(c);
    if (f != rx_frequency_[k]) {
      rx_frequency_[k] = f;
      TAMRIX_INFO(kTarget, "P1 [{}] RX{} freq -> {} Hz", client_, k, f);
    }
  } else if (addr == 0x12) {
    if (c[0] != drive_) {
      drive_ = c[0];
      TAMRIX_INFO(kTarget, "P1 [{}] TX drive -> {}", client_, drive_);
    }
    const bool pa = (c[1] & 0x08) != 0;
    if (pa != pa_enable_) {
      pa_enable_ = pa;
      TAMRIX_INFO(kTarget, "P1 [{}] PA enable -> {}", client_, pa);
    }
  }

  tx_block_.clear();
  if (mox_) {
    double peak = 0.0;
    for (std::size_t s = 0; s < kEp2Slots; ++s) {
      const std::uint8_t* slot = sub + 8 + 8 * s;
      const Iq v(static_cast<std::int16_t>(read_be16(slot + 4)) / 32768.0,
                 static_cast<std::int16_t>(read_be16(slot + 6)) / 32768.0);
      tx_block_.push_back(v);
      peak = std::max(peak, std::abs(v));
    }
    // The level jumps up to a new peak and falls slowly: after 1.0, silent subframes give 0.95,
    // then 0.9025.
    tx_level_ = peak > tx_level_ ? peak : 0.95 * tx_level_ + 0.05 * peak;
  } else {
    tx_level_ = 0.0;
  }

  if (!echo) return;
  std::unique_lock lock(echo->lock);
  EchoState& st = echo->state;
  if (st.mode == EchoMode::Off) return;
  // Recording follows changes of MOX, not its state, so switching the echo on during a
  // transmission records nothing until the next key-down. The frequency is fixed here; retuning
  // while keyed leaves the recording where it began, and the release names the same one.
  if (mox_changed && mox_) {
    recording_ = true;
    recording_frequency_ = tx_frequency_;
    st.start_recording(recording_frequency_, client_, echo->clock());
  } else if (mox_changed && !mox_ && recording_) {
    recording_ = false;
    st.release_recorder(recording_frequency_, client_, echo->clock());
  }
  if (recording_ && !tx_block_.empty()) st.append(recording_frequency_, client_, tx_block_);
}

bool EmulatedRadio::release_on_stop(SharedEcho* echo) {
  if (!echo || !recording_) return false;
  std::unique_lock lock(echo->lock);
  if (echo->state.mode == EchoMode::Off) return false;
  recording_ = false;
  echo->state.release_recorder(recording_frequency_, client_, echo->clock());
  return true;
}

void EmulatedRadio::build_ep6_frame(std::span<std::uint8_t, kFrameSize> frame, const EchoState* echo) {
  frame[0] = 0xEF;
  frame[1] = 0xFE;
  frame[2] = kKindData;
  frame[3] = 0x06;
  write_be32(frame.data() + 4, seq_++);
  fill_ep6_subframe(frame.data() + kSubframeOffsets[0], echo);
  fill_ep6_subframe(frame.data() + kSubframeOffsets[1], echo);
  // Playback adds an entry for each frequency it meets, so the maps would grow as recordings come
  // and go. Cleaning waits until more than 32 positions are held.
  if (echo && live_pos_.size() + loop_pos_.size() > 4 * EchoState::kMaxFrequencies) {
    // Forget positions of recordings that are gone.
    std::erase_if(loop_pos_, [&](const auto& e) { return !echo->loops.count(e.first); });
    std::erase_if(live_pos_, [&](const auto& e) { return !echo->live.count(e.first); });
    std::erase_if(phase_, [&](const auto& e) { return !echo->loops.count(e.first) && !echo->live.count(e.first); });
  }
}

void EmulatedRadio::fill_ep6_subframe(std::uint8_t* sub, const EchoState* echo) {
  sub[0] = sub[1] = sub[2] = 0x7F;
  const std::uint8_t addr = kStatusAddress[status_index_];
  status_index_ = (status_index_ + 1) % 4;
  sub[3] = static_cast<std::uint8_t>(addr | (mox_ ? 1 : 0));
  std::uint8_t* c = sub + 4;
  std::memset(c, 0, 4);
  const bool keyed = mox_ && drive_ > 0;
  // Level times drive acts as a power and the readings follow its square root. At level 0.25 and
  // drive 255, x is 0.25 and s is 0.5, so forward reads 1900 and the first word of status 0x08
  // reads 400.
  const double x = std::min(std::max(tx_level_, 0.0), 1.0) * drive_ / 255.0;
  const double s = std::sqrt(x);
  const std::uint16_t forward = reading(3800.0 * s);
  switch (addr) {
    case 0x00:
      c[1] = identity_.firmware;
      c[2] = identity_.extra[4];  // identity byte 13
      break;
    case 0x08:
      if (keyed) {
        write_be16(c, reading(800.0 * s));
        write_be16(c + 2, forward);
      }
      break;
    case 0x10:
      write_be16(c, keyed ? reading(std::max(0.13 * forward, 1.0)) : 0);
      write_be16(c + 2, 3200);
      break;
    default:
      write_be16(c, keyed ? reading(5.0 * drive_) : 0);
      write_be16(c + 2, 3200);
      break;
  }

  const std::size_t n = std::max<std::uint8_t>(nddc_, 1);
  const std::size_t slots = ep6_slots(static_cast<unsigned>(n));
  const std::size_t used = std::min<std::size_t>(n, kReceivers);
  for (std::size_t k = 0; k < used; ++k) {
    auto& buf = rx_buffers_[k];
    buf.assign(slots, Iq{});
    if (echo) add_playback(buf, rx_frequency_[k], *echo);
    if (noise_level_ > 0.0)
      for (auto& v : buf) {
        const double re = noise_level_ * normal_(rng_);
        const double im = noise_level_ * normal_(rng_);
        v += Iq(re, im);
      }
  }
  std::uint8_t* p = sub + 8;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    for (std::size_t k = 0; k < n; ++k) {
      const Iq v = k < used ? rx_buffers_[k][slot] : Iq{};
      write_sample24(p, v.real());
      write_sample24(p + 3, v.imag());
      p += 6;
    }
    p[0] = p[1] = 0;
    p += 2;
  }
  // A slot takes 6 bytes per receiver plus 2, and what is left is zeroed. The slot count must fit
  // the subframe: if p passed its end, the negative difference would become a huge size.
  std::memset(p, 0, static_cast<std::size_t>(sub + kSubframeSize - p));
}

void EmulatedRadio::add_playback(std::vector<Iq>& out, std::uint32_t r, const EchoState& echo) {
  // Recordings run at 48000, so at 192000 each output sample advances 0.25 of a recorded one and
  // lerp fills in between.
  const double step = static_cast<double>(EchoState::kRate) / static_cast<double>(sample_rate_);
  const std::size_t len = out.size();
  if (echo.mode == EchoMode::Loop) {
    for (const auto& [f, loop] : echo.loops) {
      if (loop.empty() || !in_window(r, f, sample_rate_)) continue;
      const double L = static_cast<double>(loop.size());
      // The loop may have been replaced by a shorter one since the last call, so the saved
      // position is wrapped before it is used as an index.
      double pos = std::fmod(loop_pos_[f], L);
      if (pos < 0) pos += L;
      play_.assign(len, Iq{});
      for (std::size_t m = 0; m < len; ++m) {
        const auto j = static_cast<std::size_t>(pos);
        // The last sample is interpolated towards the first, which keeps the wrap smooth.
        const std::size_t j1 = j + 1 < loop.size() ? j + 1 : 0;
        play_[m] = lerp(loop[j], loop[j1], pos - static_cast<double>(j));
        pos += step;
        if (pos >= L) pos = std::fmod(pos, L);
      }
      loop_pos_[f] = std::fmod(pos, L);
      shift_and_add(out, play_, r, f, echo.gain);
    }
  } else if (echo.mode == EchoMode::Live) {
    for (const auto& [f, lb] : echo.live) {
      if (!in_window(r, f, sample_rate_)) continue;
      LivePos& lp = live_pos_[f];
      // The buffer was emptied since this position was saved. Reading restarts 1024 samples behind
      // the end, about 21.3 ms: with end at 5000 it starts at 3976, and a shorter buffer starts at
      // 0.
      if (lp.generation != lb.generation) {
        lp.generation = lb.generation;
        const std::uint64_t end = lb.end();
        lp.pos = end >= EchoState::kLiveLag ? static_cast<double>(end - EchoState::kLiveLag) : 0.0;
        phase_[f] = 0.0;
      }
      auto rec = echo.recorders.find(f);
      const bool recording = rec != echo.recorders.end() && rec->second.count > 0;
      // During a recording the newest 1024 samples are held back so that reading does not catch up
      // with writing; afterwards the rest may play out.
      const std::size_t playable =
          recording ? (lb.samples.size() > EchoState::kLiveLag ? lb.samples.size() - EchoState::kLiveLag : 0)
                    : lb.samples.size();
      // Samples trimmed from the front are skipped. This also keeps p below from going negative.
      lp.pos = std::max(lp.pos, static_cast<double>(lb.oldest));
      play_.assign(len, Iq{});
      for (std::size_t m = 0; m < len; ++m) {
        const double p = lp.pos - static_cast<double>(lb.oldest);
        const auto j = static_cast<std::size_t>(p);
        // Interpolation needs the sample after j. Without it the rest of the block stays silent
        // and the position waits for the next call.
        if (j + 1 >= playable) break;
        play_[m] = lerp(lb.samples[j], lb.samples[j + 1], p - static_cast<double>(j));
        lp.pos += step;
      }
      shift_and_add(out, play_, r, f, echo.gain);
    }
  }
}

// Rotates the block by r - f hertz and adds it to out, so several recordings can overlap. With r
// 1000 Hz above f at 48000, the phase makes one turn in 48 samples. The phase reached is saved
// under f, wrapped to one turn so that it does not lose precision as it grows.
void EmulatedRadio::shift_and_add(std::vector<Iq>& out, const std::vector<Iq>& block, std::uint32_t r, std::uint32_t f,
                                  double gain) {
  const double offset = static_cast<double>(r) - static_cast<double>(f);
  const double rate = static_cast<double>(sample_rate_);
  double& phase = phase_[f];
  for (std::size_t m = 0; m < block.size(); ++m) {
    const double a = phase + kTwoPi * offset * static_cast<double>(m) / rate;
    out[m] += block[m] * Iq(std::cos(a), std::sin(a)) * gain;
  }
  phase = std::fmod(phase + kTwoPi * offset * static_cast<double>(block.size()) / rate, kTwoPi);
  if (phase < 0) phase += kTwoPi;
}

}  // namespace tamrix::emu
