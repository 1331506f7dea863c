/*
 * Maps each level or function name to the code that prints it from a RigctlSnapshot, builds the
 * RadioCommand for a new value and writes that value back into the snapshot. level_reply and
 * func_reply look a name up and answer from the snapshot alone, so reading never waits for the
 * radio. Within an entry, command and store limit the raw input in the same way, which keeps the
 * snapshot in step with what was sent. MUTE stands apart: apply_mute changes both its flag and the
 * audio level.
 */
#include "levels.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "tamrix/base/numeric.hpp"

namespace tamrix::rigctl {

namespace {

namespace cmd = types::cmd;
using types::AgcMode;
using types::RadioCommand;

double unit(double raw) { return clamp_total(raw, 0.0, 1.0); }
// MICGAIN's 0..1 is the mic-gain control's range.
constexpr double kMicGainLow = cmd::SetMicGain::kMin;
// A set computes raw * span + low and a get computes (gain - low) / span, so raw 0.0 is kMin and
// raw 1.0 is kMax.
constexpr double kMicGainSpan = cmd::SetMicGain::kMax - cmd::SetMicGain::kMin;
// CWPITCH takes the wider range rigctl clients send; the window's pitch control stops at
// SetCwPitch's 2000 Hz.
constexpr std::uint32_t kCwPitchMinHz = 100;
constexpr std::uint32_t kCwPitchMaxHz = 3000;
std::string six(double v) { return fmt::format("{:.6f}", v); }
// Rounded half away from zero, then held to lo..hi.
template <class T>
T rounded(double raw, double lo, double hi) {
  // The limits are applied before the cast, so a narrow T is given only values within lo..hi. With
  // limits 0..60, a raw 12.5 gives 13 and a raw 300 gives 60.
  return saturating_cast<T>(clamp_total(std::round(raw), lo, hi));
}

// Each code returned here maps back to the same mode in agc_from_code, so a client can read AGC
// and set it again without a change. Keep the two in step when a mode is added.
int hamlib_agc_code(AgcMode m) {
  switch (m) {
    case AgcMode::Fixed: return 0;
    case AgcMode::Long: return 7;
    case AgcMode::Slow: return 3;
    case AgcMode::Medium: return 5;
    case AgcMode::Fast: return 2;
  }
  return 5;
}

// Hamlib's AGC codes 0..7; anything else is Medium.
AgcMode agc_from_code(double raw) {
  // The index is the code. Several codes share a mode, so a code that was set may read back as
  // another: 1 comes back as 2, 4 as 0 and 6 as 5.
  constexpr std::array<AgcMode, 8> kByCode{AgcMode::Fixed, AgcMode::Fast,   AgcMode::Fast,   AgcMode::Slow,
                                           AgcMode::Fixed, AgcMode::Medium, AgcMode::Medium, AgcMode::Long};
  const double r = std::round(raw);
  // Written as a negated range test so that NaN, for which both comparisons are false, also ends
  // as Medium and never reaches the cast to an index. 7.4 rounds to 7 and is Long; 7.5 rounds to 8
  // and is Medium.
  if (!(r >= 0.0 && r <= 7.0)) return AgcMode::Medium;
  return kByCode[static_cast<std::size_t>(r)];
}

// Null command and store pointers mark the meters at the end, so test them before a call.
// Fractions are scaled on the way out: RF 0.75 sends 0.75 * 60 - 30 = 15. RFPOWER is stored as a
// whole step, so 0.5 becomes 127.5, rounds to 128 and reads back as 0.501961. SQL stores the
// fraction itself, so 0.333 reads back as 0.333000 although the command carries 33.
constexpr std::array<LevelEntry, 17> kLevels{{
    {"AF", 0x8, [](const RigctlSnapshot& s) { return six(s.af_level); },
     [](double raw) -> RadioCommand { return cmd::SetVolume{unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.af_level = unit(raw); }},
    {"RF", 0x10, [](const RigctlSnapshot& s) { return six(s.rf_level); },
     [](double raw) -> RadioCommand { return cmd::SetAgcFixedGain{0, unit(raw) * 60.0 - 30.0}; },
     [](RigctlSnapshot& s, double raw) { s.rf_level = unit(raw); }},
    {"NR", 0x100, [](const RigctlSnapshot& s) { return six(s.nr_level); },
     [](double raw) -> RadioCommand { return cmd::SetNrStrength{0, static_cast<float>(unit(raw))}; },
     [](RigctlSnapshot& s, double raw) { s.nr_level = static_cast<float>(unit(raw)); }},
    {"NB", 0x4000000000, [](const RigctlSnapshot& s) { return six(s.nb_level); },
     [](double raw) -> RadioCommand { return cmd::SetNbThreshold{0, unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.nb_level = unit(raw); }},
    {"SQL", 0x20, [](const RigctlSnapshot& s) { return six(s.squelch_level); },
     [](double raw) -> RadioCommand { return cmd::SetSquelch{rounded<std::uint8_t>(unit(raw) * 100.0, 0, 255)}; },
     [](RigctlSnapshot& s, double raw) { s.squelch_level = unit(raw); }},
    {"ATT", 0x2, [](const RigctlSnapshot& s) { return std::to_string(s.attenuation_db); },
     [](double raw) -> RadioCommand { return cmd::SetRxAttenuation{rounded<std::uint8_t>(raw, 0, 60)}; },
     [](RigctlSnapshot& s, double raw) { s.attenuation_db = rounded<std::uint8_t>(raw, 0, 60); }},
    {"AGC", 0x20000, [](const RigctlSnapshot& s) { return std::to_string(hamlib_agc_code(s.agc_mode)); },
     [](double raw) -> RadioCommand { return cmd::SetAgc{0, agc_from_code(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.agc_mode = agc_from_code(raw); }},
    {"COMP", 0x10000, [](const RigctlSnapshot& s) { return six(s.comp_level); },
     [](double raw) -> RadioCommand { return cmd::SetCompressorThreshold{unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.comp_level = unit(raw); }},
    {"KEYSPD", 0x4000, [](const RigctlSnapshot& s) { return std::to_string(s.keyer_wpm); },
     [](double raw) -> RadioCommand { return cmd::SetKeyerSpeed{rounded<std::uint8_t>(raw, cmd::SetKeyerSpeed::kMin, cmd::SetKeyerSpeed::kMax)}; },
     [](RigctlSnapshot& s, double raw) { s.keyer_wpm = rounded<std::uint8_t>(raw, cmd::SetKeyerSpeed::kMin, cmd::SetKeyerSpeed::kMax); }},
    {"RFPOWER", 0x1000, [](const RigctlSnapshot& s) { return six(s.rf_power / 255.0); },
     [](double raw) -> RadioCommand { return cmd::SetTxDrive{rounded<std::uint8_t>(unit(raw) * 255.0, 0, 255)}; },
     [](RigctlSnapshot& s, double raw) { s.rf_power = rounded<std::uint8_t>(unit(raw) * 255.0, 0, 255); }},
    {"MICGAIN", 0x2000, [](const RigctlSnapshot& s) { return six(clamp_total((s.mic_gain_db - kMicGainLow) / kMicGainSpan, 0.0, 1.0)); },
     [](double raw) -> RadioCommand { return cmd::SetMicGain{unit(raw) * kMicGainSpan + kMicGainLow}; },
     [](RigctlSnapshot& s, double raw) { s.mic_gain_db = unit(raw) * kMicGainSpan + kMicGainLow; }},
    {"CWPITCH", 0x800, [](const RigctlSnapshot& s) { return std::to_string(s.cw_pitch_hz); },
     [](double raw) -> RadioCommand {
       return cmd::SetCwPitch{rounded<std::uint32_t>(raw, kCwPitchMinHz, kCwPitchMaxHz)};
     },
     [](RigctlSnapshot& s, double raw) { s.cw_pitch_hz = rounded<std::uint32_t>(raw, kCwPitchMinHz, kCwPitchMaxHz); }},
    {"MONITOR_GAIN", 0x2000000000, [](const RigctlSnapshot& s) { return six(s.monitor_gain); },
     [](double raw) -> RadioCommand { return cmd::SetMonitorVolume{static_cast<float>(unit(raw))}; },
     [](RigctlSnapshot& s, double raw) { s.monitor_gain = static_cast<float>(unit(raw)); }},
    {"SWR", 0x10000000, [](const RigctlSnapshot& s) { return fmt::format("{:.1f}", s.swr); }, nullptr, nullptr},
    {"ALC", 0x20000000, [](const RigctlSnapshot& s) { return fmt::format("{:.1f}", s.alc); }, nullptr, nullptr},
    {"RAWSTR", 0x4000000,
     [](const RigctlSnapshot& s) {
       // Shifts dBm so that -127 is 0: a signal of -73 dBm gives 54, and whatever lies below -127
       // stays at 0.
       return std::to_string(saturating_cast<int>(clamp_total(s.signal_dbm + 127.0, 0.0, 255.0)));
     },
     nullptr, nullptr},
    {"STRENGTH", 0x40000000, [](const RigctlSnapshot& s) { return fmt::format("{:.0f}", s.signal_dbm + 73.0); }, nullptr, nullptr},
}};

// The flag is a pointer to member, which lets func_reply read every function with one expression.
// RIT and XIT take their offset from the snapshot, because their command carries switch and offset
// together and switching must not change the offset. MUTE and LOCK have no command; is_mute marks
// the one that needs apply_mute.
constexpr std::array<FuncEntry, 12> kFuncs{{
    {"NB", 0x2, &RigctlSnapshot::nb_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetNbEnabled{0, on}; }},
    {"NR", 0x200, &RigctlSnapshot::nr_on,
     [](bool on, const RigctlSnapshot&) -> RadioCommand {
       // On selects Nr1 whatever noise reduction mode was in use before.
       return cmd::SetNrMode{0, on ? types::NrMode::Nr1 : types::NrMode::Off};
     }},
    {"ANF", 0x100, &RigctlSnapshot::anf_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetAnfEnabled{0, on}; }},
    {"VOX", 0x8, &RigctlSnapshot::vox_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetVoxEnabled{on}; }},
    {"MON", 0x1000, &RigctlSnapshot::mon_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetMonitorEnabled{on}; }},
    {"REV", 0x80000, &RigctlSnapshot::reverse, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::VfoReverse{on}; }},
    {"RIT", 0x1000000, &RigctlSnapshot::rit_on, [](bool on, const RigctlSnapshot& s) -> RadioCommand { return cmd::SetRit{on, s.rit_hz}; }},
    {"XIT", 0x80000000, &RigctlSnapshot::xit_on, [](bool on, const RigctlSnapshot& s) -> RadioCommand { return cmd::SetXit{on, s.xit_hz}; }},
    {"COMP", 0x4, &RigctlSnapshot::comp_on,
     [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetCompressorEnabled{on}; }},
    {"DUAL_WATCH", 0x2000000000, &RigctlSnapshot::dual_watch,
     [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetDualWatch{on}; }},
    {"MUTE", 0x20000, &RigctlSnapshot::muted, nullptr, true},
    {"LOCK", 0x10000, &RigctlSnapshot::locked, nullptr},
}};

}  // namespace

std::span<const LevelEntry> level_table() { return kLevels; }
std::span<const FuncEntry> func_table() { return kFuncs; }

// Names match exactly, case included. The pointer leads into the constant table, so it stays valid
// and must not be freed.
const LevelEntry* find_level(std::string_view name) {
  for (const LevelEntry& l : kLevels)
    if (l.name == name) return &l;
  return nullptr;
}

// NB, NR and COMP are in both tables with different bits and meanings, so the caller must pick the
// right lookup.
const FuncEntry* find_func(std::string_view name) {
  for (const FuncEntry& f : kFuncs)
    if (f.name == name) return &f;
  return nullptr;
}

RigctlReply level_reply(std::span<const std::string> args, const RigctlSnapshot& s) {
  // Only the first argument counts; a missing one and an unknown name end in the same error.
  const LevelEntry* l = args.empty() ? nullptr : find_level(args[0]);
  if (!l) return ErrorReply{kBadArgument};
  return ValuesReply{{{"Level Value", l->get(s)}}};
}

RigctlReply func_reply(std::span<const std::string> args, const RigctlSnapshot& s) {
  const FuncEntry* f = args.empty() ? nullptr : find_func(args[0]);
  if (!f) return ErrorReply{kBadArgument};
  return ValuesReply{{{"Func Status", s.*(f->flag) ? "1" : "0"}}};
}

// With the level at 0.4, on saves 0.4 and returns 0.0, and off then returns 0.4.
double apply_mute(RigctlSnapshot& s, bool on) {
  double level = 0.0;
  if (on) {
    // A second on must not save again: af_level is already 0.0 by then, and the level to restore
    // would be lost.
    if (!s.muted) s.af_before_mute = s.af_level;
    s.muted = true;
  } else {
    // Without a mute before it there is nothing to restore: the level stays.
    level = s.muted ? s.af_before_mute : s.af_level;
    s.muted = false;
  }
  s.af_level = level;
  return level;
}

}  // namespace tamrix::rigctl
