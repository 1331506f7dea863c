// The fixed capability texts: the console presents itself as rig model 2, 150 kHz to 54 MHz.
#include "tamrix/rigctl/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "levels.hpp"

namespace tamrix::rigctl {

namespace {

constexpr std::string_view kDumpCaps =
    "Caps dump for model: 2\n"
    "Mfg name: Tamrix\n"
    "Model name: Tamrix\n"
    "Backend version: 0.1\n"
    "Backend status: Beta\n"
    "Rig type: Transceiver\n"
    "PTT type: RIG\n"
    "DCD type: None\n"
    "Port type: Network\n"
    "Can set Frequency: Y\n"
    "Can get Frequency: Y\n"
    "Can set Mode: Y\n"
    "Can get Mode: Y\n"
    "Can set VFO: Y\n"
    "Can get VFO: Y\n"
    "Can set Split: Y\n"
    "Can get Split: Y\n"
    "Can set PTT: Y\n"
    "Can get PTT: Y\n"
    "Can get Level: Y\n"
    "Can set Level: Y\n"
    "Can send Morse: Y\n"
    "Can get Power Stat: Y\n"
    "Can set RIT: Y\n"
    "Can get RIT: Y\n"
    "Can set XIT: Y\n"
    "Can get XIT: Y\n";

// Filters announced in dump_state: Hamlib mode bits and width. The first width of a mode is the
// one Hamlib calls its normal passband.
struct FilterRow {
  std::uint64_t modes;
  std::int32_t width;
};
// The order of the rows matters: normal_passband_width takes the first row that shares a bit with
// the mode, and dump_state announces the rows in this same order. Moving {0x82, 250} ahead of
// {0x82, 500} would change the normal width of both modes in 0x82 to 250.
constexpr std::array<FilterRow, 11> kFilters{{
    {0xc0c, 2700}, {0xc0c, 1800}, {0xc0c, 3300}, {0x82, 500}, {0x82, 250}, {0x82, 2400},
    {0x10001, 6000}, {0x10001, 4000}, {0x10001, 8000}, {0x20, 12000}, {0x80000, 6000},
}};

// Yields 0 for a mode that has no row in the mode table; callers test for that, since 0 shares no
// bit with a filter row.
std::uint64_t mode_bit(types::Mode mode) {
  for (const ModeEntry& m : mode_table())
    if (m.mode == mode) return m.hamlib_bit;
  return 0;
}

// Hamlib's dump_state layout, protocol version 1. Modes, levels and functions are announced
// exactly as the server's own tables answer them.
std::string make_dump_state() {
  const AnnouncedCapabilities caps = announced_capabilities();
  // The same line serves as the receive range and the transmit range. Each of the two lists ends
  // at its own row of seven zeros, so a reader would run on into the next section without it.
  const std::string range = fmt::format("150000.000000 54000000.000000 {:#x} -1 -1 0x16000003 0x3\n", caps.modes);
  std::string out = "1\n2\n0\n";
  out += range;
  out += "0 0 0 0 0 0 0\n";
  out += range;
  out += "0 0 0 0 0 0 0\n";
  // One row per tuning step, valid for all announced modes; the "0 0" row closes the list, as it
  // does for the filters below.
  for (int step : {1, 10, 100, 1000}) out += fmt::format("{:#x} {}\n", caps.modes, step);
  out += "0 0\n";
  for (const FilterRow& f : kFilters) out += fmt::format("{:#x} {}\n", f.modes, f.width);
  out += "0 0\n";
  out += "9999\n9999\n0\n0\n\n\n";
  out += fmt::format("{:#x}\n{:#x}\n{:#x}\n{:#x}\n", caps.get_functions, caps.set_functions, caps.get_levels,
                     caps.set_levels);
  out +=
      "0x0\n"
      "0x0\n"
      "vfo_ops=0x1863\n"
      "ptt_type=0x5\n"
      "targetable_vfo=0x3\n"
      "has_set_vfo=1\n"
      "has_get_vfo=1\n"
      "has_set_freq=1\n"
      "has_get_freq=1\n"
      "has_set_conf=0\n"
      "has_get_conf=0\n"
      "has_power2mW=1\n"
      "has_mW2power=1\n"
      "has_get_ant=1\n"
      "has_set_ant=1\n"
      "timeout=2000\n"
      "rig_model=2\n"
      "done\n";
  return out;
}

// Pins the length of the text at compile time: an edit that changes its size does not build until
// this number is changed too.
static_assert(kDumpCaps.size() == 473);

}  // namespace

std::string_view dump_caps_text() { return kDumpCaps; }
std::string_view dump_state_text() {
  // Built on the first call and kept until the program ends, so the returned view stays valid for
  // callers that hold on to it.
  static const std::string text = make_dump_state();
  return text;
}

AnnouncedCapabilities announced_capabilities() {
  AnnouncedCapabilities c;
  for (const ModeEntry& m : mode_table()) c.modes |= m.hamlib_bit;
  for (const LevelEntry& l : level_table()) {
    c.get_levels |= l.hamlib_bit;
    // A level without a command can be read but not set, so its bit goes into the get mask alone.
    // set_level refuses such a level by the same test.
    if (l.command) c.set_levels |= l.hamlib_bit;
  }
  for (const FuncEntry& f : func_table()) {
    c.get_functions |= f.hamlib_bit;
    c.set_functions |= f.hamlib_bit;
  }
  return c;
}

std::vector<NamedBit> answered_levels() {
  std::vector<NamedBit> out;
  for (const LevelEntry& l : level_table()) out.push_back({l.name, l.hamlib_bit, l.command != nullptr});
  return out;
}

std::vector<NamedBit> answered_functions() {
  std::vector<NamedBit> out;
  for (const FuncEntry& f : func_table()) out.push_back({f.name, f.hamlib_bit, true});
  return out;
}

// With bit 0x2 the first matching row is {0x82, 500}, so the result is 500. A mode without a
// Hamlib bit, or whose bit is in no filter row, gets default_passband_width instead.
std::int32_t normal_passband_width(types::Mode mode) {
  const std::uint64_t bit = mode_bit(mode);
  for (const FilterRow& f : kFilters)
    if (bit != 0 && (f.modes & bit) != 0) return f.width;
  return default_passband_width(mode);
}

}  // namespace tamrix::rigctl
