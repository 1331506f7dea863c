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
std::string six(double v) { return fmt::format("{:.6f}", v); }
// Rounded half away from zero, then held to lo..hi.
template <class T>
T rounded(double raw, double lo, double hi) {
  return saturating_cast<T>(clamp_total(std::round(raw), lo, hi));
}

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
  constexpr std::array<AgcMode, 8> kByCode{AgcMode::Fixed, AgcMode::Fast,   AgcMode::Fast,   AgcMode::Slow,
                                           AgcMode::Fixed, AgcMode::Medium, AgcMode::Medium, AgcMode::Long};
  const double r = std::round(raw);
  if (!(r >= 0.0 && r <= 7.0)) return AgcMode::Medium;
  return kByCode[static_cast<std::size_t>(r)];
}

constexpr std::array<LevelEntry, 17> kLevels{{
    {"AF", [](const RigctlSnapshot& s) { return six(s.af_level); },
     [](double raw) -> RadioCommand { return cmd::SetVolume{unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.af_level = unit(raw); }},
    {"RF", [](const RigctlSnapshot& s) { return six(s.rf_level); },
     [](double raw) -> RadioCommand { return cmd::SetAgcFixedGain{0, unit(raw) * 60.0 - 30.0}; },
     [](RigctlSnapshot& s, double raw) { s.rf_level = unit(raw); }},
    {"NR", [](const RigctlSnapshot& s) { return six(s.nr_level); },
     [](double raw) -> RadioCommand { return cmd::SetNrStrength{0, static_cast<float>(unit(raw))}; },
     [](RigctlSnapshot& s, double raw) { s.nr_level = static_cast<float>(unit(raw)); }},
    {"NB", [](const RigctlSnapshot& s) { return six(s.nb_level); },
     [](double raw) -> RadioCommand { return cmd::SetNbThreshold{0, unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.nb_level = unit(raw); }},
    {"SQL", [](const RigctlSnapshot& s) { return six(s.squelch_level); },
     [](double raw) -> RadioCommand { return cmd::SetSquelch{rounded<std::uint8_t>(unit(raw) * 100.0, 0, 255)}; },
     [](RigctlSnapshot& s, double raw) { s.squelch_level = unit(raw); }},
    {"ATT", [](const RigctlSnapshot& s) { return std::to_string(s.attenuation_db); },
     [](double raw) -> RadioCommand { return cmd::SetRxAttenuation{rounded<std::uint8_t>(raw, 0, 60)}; },
     [](RigctlSnapshot& s, double raw) { s.attenuation_db = rounded<std::uint8_t>(raw, 0, 60); }},
    {"AGC", [](const RigctlSnapshot& s) { return std::to_string(hamlib_agc_code(s.agc_mode)); },
     [](double raw) -> RadioCommand { return cmd::SetAgc{0, agc_from_code(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.agc_mode = agc_from_code(raw); }},
    {"COMP", [](const RigctlSnapshot& s) { return six(s.comp_level); },
     [](double raw) -> RadioCommand { return cmd::SetCompressorThreshold{unit(raw)}; },
     [](RigctlSnapshot& s, double raw) { s.comp_level = unit(raw); }},
    {"KEYSPD", [](const RigctlSnapshot& s) { return std::to_string(s.keyer_wpm); },
     [](double raw) -> RadioCommand { return cmd::SetKeyerSpeed{rounded<std::uint8_t>(raw, 5, 60)}; },
     [](RigctlSnapshot& s, double raw) { s.keyer_wpm = rounded<std::uint8_t>(raw, 5, 60); }},
    {"RFPOWER", [](const RigctlSnapshot& s) { return six(s.rf_power / 255.0); },
     [](double raw) -> RadioCommand { return cmd::SetTxDrive{rounded<std::uint8_t>(unit(raw) * 255.0, 0, 255)}; },
     [](RigctlSnapshot& s, double raw) { s.rf_power = rounded<std::uint8_t>(unit(raw) * 255.0, 0, 255); }},
    {"MICGAIN", [](const RigctlSnapshot& s) { return six(clamp_total((s.mic_gain_db + 10.0) / 50.0, 0.0, 1.0)); },
     [](double raw) -> RadioCommand { return cmd::SetMicGain{unit(raw) * 50.0 - 10.0}; },
     [](RigctlSnapshot& s, double raw) { s.mic_gain_db = unit(raw) * 50.0 - 10.0; }},
    {"CWPITCH", [](const RigctlSnapshot& s) { return std::to_string(s.cw_pitch_hz); },
     [](double raw) -> RadioCommand { return cmd::SetCwPitch{rounded<std::uint32_t>(raw, 100, 3000)}; },
     [](RigctlSnapshot& s, double raw) { s.cw_pitch_hz = rounded<std::uint32_t>(raw, 100, 3000); }},
    {"MONITOR_GAIN", [](const RigctlSnapshot& s) { return six(s.monitor_gain); },
     [](double raw) -> RadioCommand { return cmd::SetMonitorVolume{static_cast<float>(unit(raw))}; },
     [](RigctlSnapshot& s, double raw) { s.monitor_gain = static_cast<float>(unit(raw)); }},
    {"SWR", [](const RigctlSnapshot& s) { return fmt::format("{:.1f}", s.swr); }, nullptr, nullptr},
    {"ALC", [](const RigctlSnapshot& s) { return fmt::format("{:.1f}", s.alc); }, nullptr, nullptr},
    {"RAWSTR",
     [](const RigctlSnapshot& s) {
       return std::to_string(saturating_cast<int>(clamp_total(s.signal_dbm + 127.0, 0.0, 255.0)));
     },
     nullptr, nullptr},
    {"STRENGTH", [](const RigctlSnapshot& s) { return fmt::format("{:.0f}", s.signal_dbm + 73.0); }, nullptr, nullptr},
}};

constexpr std::array<FuncEntry, 12> kFuncs{{
    {"NB", &RigctlSnapshot::nb_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetNbEnabled{0, on}; }},
    {"NR", &RigctlSnapshot::nr_on,
     [](bool on, const RigctlSnapshot&) -> RadioCommand {
       return cmd::SetNrMode{0, on ? types::NrMode::Nr1 : types::NrMode::Off};
     }},
    {"ANF", &RigctlSnapshot::anf_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetAnfEnabled{0, on}; }},
    {"VOX", &RigctlSnapshot::vox_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetVoxEnabled{on}; }},
    {"MON", &RigctlSnapshot::mon_on, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetMonitorEnabled{on}; }},
    {"REV", &RigctlSnapshot::reverse, [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::VfoReverse{on}; }},
    {"RIT", &RigctlSnapshot::rit_on, [](bool on, const RigctlSnapshot& s) -> RadioCommand { return cmd::SetRit{on, s.rit_hz}; }},
    {"XIT", &RigctlSnapshot::xit_on, [](bool on, const RigctlSnapshot& s) -> RadioCommand { return cmd::SetXit{on, s.xit_hz}; }},
    {"COMP", &RigctlSnapshot::comp_on,
     [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetCompressorEnabled{on}; }},
    {"DUAL_WATCH", &RigctlSnapshot::dual_watch,
     [](bool on, const RigctlSnapshot&) -> RadioCommand { return cmd::SetDualWatch{on}; }},
    {"MUTE", &RigctlSnapshot::muted, nullptr, true},
    {"LOCK", &RigctlSnapshot::locked, nullptr},
}};

}  // namespace

std::span<const LevelEntry> level_table() { return kLevels; }
std::span<const FuncEntry> func_table() { return kFuncs; }

const LevelEntry* find_level(std::string_view name) {
  for (const LevelEntry& l : kLevels)
    if (l.name == name) return &l;
  return nullptr;
}

const FuncEntry* find_func(std::string_view name) {
  for (const FuncEntry& f : kFuncs)
    if (f.name == name) return &f;
  return nullptr;
}

RigctlReply get_level(std::span<const std::string> args, const RigctlSnapshot& s) {
  const LevelEntry* l = args.empty() ? nullptr : find_level(args[0]);
  if (!l) return ErrorReply{kBadArgument};
  return ValuesReply{{{"Level Value", l->get(s)}}};
}

RigctlReply get_func(std::span<const std::string> args, const RigctlSnapshot& s) {
  const FuncEntry* f = args.empty() ? nullptr : find_func(args[0]);
  if (!f) return ErrorReply{kBadArgument};
  return ValuesReply{{{"Func Status", s.*(f->flag) ? "1" : "0"}}};
}

double apply_mute(RigctlSnapshot& s, bool on) {
  double level = 0.0;
  if (on) {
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
