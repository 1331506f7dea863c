#pragma once
// Settings of the CW keyer and the CW reader.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tamrix/base/json_record.hpp"
#include "tamrix/types/enums_codec.hpp"

namespace tamrix::types {

// One MIDI message that a binding listens to.
struct MidiBinding {
  std::uint8_t channel = 1;  // MIDI channel 1 .. 16
  MidiMessageKind kind = MidiMessageKind::NoteOn;
  std::uint8_t number = 0;  // note or controller number

  static const json::RecordSpec& json_record();
  friend bool operator==(const MidiBinding&, const MidiBinding&) = default;
};

struct KeyerConfig {
  static constexpr std::size_t kMacroCount = 8;

  KeyerMode mode = KeyerMode::IambicB;
  std::uint8_t speed_wpm = 18;
  std::uint8_t weight = 50;  // 50: the standard 1:3 dit/dah ratio
  std::uint32_t sidetone_freq = 600;  // Hz
  float sidetone_volume = 0.7f;       // 0 .. 1
  std::int32_t sidetone_delay_ms = 0;
  std::uint32_t hang_time_ms = 300;
  bool keys_reversed = false;
  bool auto_spacing = false;
  std::optional<std::string> serial_port;
  KeyLine dit_pin = KeyLine::CTS;
  KeyLine dash_pin = KeyLine::DSR;
  std::optional<char32_t> dit_key = U'z';
  std::optional<char32_t> dash_key = U'x';
  std::optional<std::string> midi_device;
  std::optional<MidiBinding> midi_dit;
  std::optional<MidiBinding> midi_dah;
  std::uint8_t iambic_b_timing_percent = 33;
  PaddleMemory paddle_memory = PaddleMemory::Latched;
  std::uint8_t farnsworth_wpm = 0;  // 0: off
  std::uint8_t keying_compensation_ms = 0;
  bool dynamic_ratio = false;
  std::uint8_t dynamic_ratio_low_wpm = 30;
  std::uint8_t dynamic_ratio_high_wpm = 70;
  std::array<std::string, kMacroCount> macros{
      "CQ CQ DE <MYCALL> <MYCALL> K", "<CALL> UR 599 599 BK", "<CALL> TU 73 EE", "QRZ DE <MYCALL>",
      "<MYCALL>",                     "AGN?",                 "RR",              "TU 73 EE"};
  std::string my_call;
  std::string their_call;  // per contact, never saved

  // The keyer's defaults; every absent key of a stored record takes its value from here.
  static KeyerConfig default_config() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const KeyerConfig&, const KeyerConfig&) = default;
};

struct CwReaderConfig {
  bool enabled = false;
  std::uint8_t min_wpm = 8;
  std::uint8_t max_wpm = 50;
  float keying_tolerance = 0.4f;

  // The record a settings file without the key gets.
  static CwReaderConfig default_config() { return {}; }
  static const json::RecordSpec& json_record();
  friend bool operator==(const CwReaderConfig&, const CwReaderConfig&) = default;
};

}  // namespace tamrix::types

TAMRIX_DEBUG_FORMATTER(tamrix::types::MidiBinding);
TAMRIX_DEBUG_FORMATTER(tamrix::types::KeyerConfig);
TAMRIX_DEBUG_FORMATTER(tamrix::types::CwReaderConfig);
