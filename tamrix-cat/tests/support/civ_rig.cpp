/*
 * Plays the radio's side of a CI-V link against one block of state. Frames from the link arrive
 * through the hook set in the constructor; answer() filters them by address, lets reply_to() read
 * or change the state under m_, and injects the result once the lock is released. Front-panel
 * actions change the same state under the same lock and then announce themselves as broadcast
 * frames. The kind chosen at construction decides which commands are refused and how some values
 * are coded.
 */
#include "civ_rig.hpp"

namespace tamrix::cat::testing {
namespace {

std::uint8_t default_addr(CivRig::Kind k) {
  switch (k) {
    case CivRig::Kind::G90: return civ::kG90;
    case CivRig::Kind::X6100: return civ::kX6100;
    case CivRig::Kind::Icom: return civ::kIc7300;
  }
  return civ::kIc7300;
}

// Five BCD bytes, lowest digits first: 14074000 Hz becomes 00 40 07 14 00.
Bytes freq_bytes(std::uint64_t hz) {
  const auto b = civ::bcd_le_encode_freq(hz);
  return Bytes(b.begin(), b.end());
}

// The caller must have checked that five bytes follow `at`, since the span is built without a
// bounds check. Bytes that do not decode give 0.
std::uint64_t freq_of(const Bytes& d, std::size_t at) {
  auto v = civ::bcd_le_decode(std::span<const std::uint8_t, 5>(d.data() + at, 5));
  return v.ok() ? *v : 0;
}

// Two digits only: 28 becomes 0x28 and hundreds are dropped, so values up to 255 are split into
// hundreds and remainder before they get here.
std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }
unsigned unbcd(std::uint8_t b) { return (b >> 4) * 10u + (b & 0x0F); }

}  // namespace

CivRig::CivRig(Kind kind) : CivRig(kind, default_addr(kind)) {}

CivRig::CivRig(Kind kind, std::uint8_t addr) : kind_(kind), radio_(addr) {
  if (kind_ == Kind::Icom) state_.width_index = 28;   // 2400 Hz in SSB
  if (kind_ == Kind::X6100) state_.width_index = 29;                 // 2450 Hz in SSB
  // No scripted answers are registered on radio_, so each answer the link gets comes from this
  // hook.
  radio_.set_on_frame([this](const CivFrame& f) { answer(f); });
}

CivRig::State CivRig::state() const {
  std::lock_guard lock(m_);
  return state_;
}

// The state changes before the frame goes out, so a request answered in between already reports
// the new frequency.
void CivRig::turn_dial(std::uint64_t hz) {
  {
    std::lock_guard lock(m_);
    (state_.on_b ? state_.freq_b : state_.freq_a) = hz;
  }
  radio_.inject(frame_bytes(civ::kBroadcast, radio_.addr(), 0x00, freq_bytes(hz)));
}

void CivRig::press_mode(std::uint8_t code, std::uint8_t filter) {
  {
    std::lock_guard lock(m_);
    state_.mode = code;
    state_.filter = filter;
  }
  radio_.inject(frame_bytes(civ::kBroadcast, radio_.addr(), 0x01, {code, filter}));
}

void CivRig::answer(const CivFrame& f) {
  if (f.to != radio_.addr() || f.from != civ::kController) return;
  Bytes out;
  {
    std::lock_guard lock(m_);
    // Tested before reply_to() runs, so a silent rig ignores set commands too and its state stays
    // as it was.
    if (state_.silent) return;
    out = reply_to(f);
  }
  if (!out.empty()) radio_.inject(out);
}

// An empty result means no answer, which differs from NG. The references below are bound to the
// VFO selected when the frame arrives.
Bytes CivRig::reply_to(const CivFrame& f) {
  State& s = state_;
  const Bytes& d = f.data;
  const Bytes ok = radio_.ok();
  const Bytes ng = radio_.ng();
  auto reply = [&](std::uint8_t cmd, Bytes data) { return radio_.reply(cmd, data); };
  std::uint64_t& active = s.on_b ? s.freq_b : s.freq_a;
  std::uint64_t& other = s.on_b ? s.freq_a : s.freq_b;
  const bool xiegu = kind_ != Kind::Icom;

  switch (f.cmd) {
    case 0x00:  // transceive set: no reply
      if (d.size() == 5) active = freq_of(d, 0);
      return {};
    case 0x03:
      if (!d.empty()) return ng;
      return reply(0x03, freq_bytes(active));
    case 0x05:
      // The length test has to come first, because freq_of() reads five bytes unconditionally.
      if (d.size() != 5 || freq_of(d, 0) > s.top_hz) return ng;
      active = freq_of(d, 0);
      return ok;
    case 0x04:
      return reply(0x04, {s.mode, s.filter});
    case 0x06:
      // An unset refused_mode compares unequal to any byte, so by default no mode is refused.
      if (d.empty() || d[0] == s.refused_mode) return ng;
      s.mode = d[0];
      if (d.size() >= 2) s.filter = d[1];
      return ok;
    case 0x07:
      if (d.empty()) return ok;  // the X6100 only acknowledges a bare 07
      if (d[0] == 0x00 || d[0] == 0x01) {
        s.on_b = d[0] == 0x01;
        return ok;
      }
      if (d[0] == 0xB0) {
        std::swap(s.freq_a, s.freq_b);
        return ok;
      }
      return ng;
    case 0x0F:
      if (d.empty()) {
        if (xiegu) {  // the Xiegu radios take a bare 0F as "split on"
          s.split = true;
          return ok;
        }
        return reply(0x0F, {static_cast<std::uint8_t>(s.split ? 1 : 0)});
      }
      if (s.refuses_split && d[0] != 0) return ng;
      s.split = d[0] != 0;
      return ok;
    case 0x1A:
      if (d.empty()) return ng;
      if (d[0] == 0x06) {
        if (kind_ == Kind::G90 && refuse_data_mode_) return ng;
        // The X6100 carries the mode code in this command: 1A 06 01 01 selects mode 01 with data
        // on. The other kinds carry only the data flag and a filter, read back as 0 while data is
        // off.
        if (kind_ == Kind::X6100) {
          if (d.size() == 1) return reply(0x1A, {0x06, s.mode, static_cast<std::uint8_t>(s.data ? 1 : 0)});
          if (d.size() < 3 || d[1] == s.refused_mode) return ng;
          s.mode = d[1];
          s.data = d[2] != 0;
          return ok;
        }
        if (d.size() == 1) return reply(0x1A, {0x06, static_cast<std::uint8_t>(s.data ? 1 : 0), s.data ? s.filter : std::uint8_t{0}});
        s.data = d[1] != 0;
        return ok;
      }
      if (d[0] == 0x03) {
        if (kind_ == Kind::G90) return ng;
        // The same index is coded differently per kind: 28 travels as 0x28 on the Icom, while the
        // X6100 sends 29 as plain binary 0x1D.
        if (d.size() == 1)
          return reply(0x1A, {0x03, kind_ == Kind::Icom ? bcd(s.width_index) : s.width_index});
        s.width_index = kind_ == Kind::Icom ? static_cast<std::uint8_t>(unbcd(d[1])) : d[1];
        return ok;
      }
      return ng;
    case 0x25: {
      if (kind_ == Kind::G90 || d.empty() || d[0] > 1) return ng;
      // The selector is relative to the current VFO, not fixed to A and B: with B selected, 25 00
      // addresses freq_b and 25 01 addresses freq_a.
      std::uint64_t& f25 = d[0] == 0 ? active : other;
      if (d.size() == 1) {
        Bytes r{d[0]};
        const Bytes fb = freq_bytes(f25);
        r.insert(r.end(), fb.begin(), fb.end());
        return reply(0x25, r);
      }
      if (d.size() != 6 || freq_of(d, 1) > s.top_hz) return ng;
      f25 = freq_of(d, 1);
      return ok;
    }
    case 0x1C:
      if (d.empty()) return ng;
      if (d[0] == 0x00) {
        if (d.size() == 1) return reply(0x1C, {0x00, static_cast<std::uint8_t>(s.ptt ? 1 : 0)});
        if (s.refuses_tx && d[1] != 0) return ng;
        s.ptt = d[1] != 0;
        return ok;
      }
      if (d[0] == 0x01) {
        if (d.size() == 1) return reply(0x1C, {0x01, static_cast<std::uint8_t>(s.tuner_running ? 2 : 0)});
        s.tuner_running = d[1] == 0x02;
        return ok;
      }
      return ng;
    case 0x14: {
      if (d.empty()) return ng;
      std::uint16_t* level = nullptr;
      switch (d[0]) {
        case 0x01: level = &s.af; break;
        case 0x02: level = kind_ == Kind::G90 ? nullptr : &s.rf; break;
        case 0x03: level = &s.squelch; break;
        case 0x0A: level = &s.tx_power; break;
        default: break;
      }
      // Null covers both unknown selectors and those this kind lacks.
      if (!level) return ng;
      // Levels travel as two BCD bytes: 255 goes out as 02 55, and a write of 02 55 gives 2 * 100
      // + 55 = 255 again.
      if (d.size() == 1)
        return reply(0x14, {d[0], bcd(*level / 100), bcd(*level % 100)});
      if (d.size() != 3) return ng;
      *level = static_cast<std::uint16_t>(unbcd(d[1]) * 100 + unbcd(d[2]));
      return ok;
    }
    case 0x15: {
      // Meters are read-only, so a frame with a value after the selector is refused.
      if (d.size() != 1) return ng;
      std::uint16_t v = 0;
      switch (d[0]) {
        case 0x02: v = s.s_meter; break;
        case 0x11: v = s.po; break;
        case 0x12: v = s.swr; break;
        case 0x13:
          if (kind_ == Kind::G90) return ng;
          v = s.alc;
          break;
        default: return ng;
      }
      return reply(0x15, {d[0], bcd(v / 100), bcd(v % 100)});
    }
    case 0x16: {
      if (d.empty()) return ng;
      std::uint8_t* fn = nullptr;
      switch (d[0]) {
        case 0x02: fn = &s.preamp; break;
        case 0x22: fn = &s.nb; break;
        case 0x40: fn = kind_ == Kind::G90 ? nullptr : &s.nr; break;
        case 0x44: fn = &s.comp; break;
        case 0x46: fn = kind_ == Kind::G90 ? nullptr : &s.vox; break;
        default: break;
      }
      if (!fn) return ng;
      if (d.size() == 1) return reply(0x16, {d[0], *fn});
      *fn = d[1];
      return ok;
    }
    case 0x17:
      if (kind_ != Kind::Icom) return ng;
      s.cw_text.push_back(d);
      return ok;
    case 0x18:
      if (kind_ != Kind::Icom || d.size() != 1) return ng;
      // Only recorded: the rig goes on answering after a power-off command. The silent flag is
      // what stops the answers.
      s.powered = d[0] == 0x01;
      return ok;
    case 0x27:
      if (kind_ != Kind::Icom) return ng;
      return ok;
    default:
      return ng;
  }
}

}  // namespace tamrix::cat::testing
