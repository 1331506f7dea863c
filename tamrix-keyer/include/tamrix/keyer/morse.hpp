#pragma once
// The International Morse Code with the usual punctuation: the one table that the keyer sends
// from, the CW reader decodes with and the rigctl server times text by. Light header: no fmt.
#include <array>
#include <optional>
#include <string_view>

namespace tamrix::keyer {

struct MorseCode {
  char character;            // upper case
  std::string_view pattern;  // '.' dit, '-' dah
};

inline constexpr std::array<MorseCode, 54> kMorseTable{{
    {'A', ".-"},      {'B', "-..."},    {'C', "-.-."},    {'D', "-.."},     {'E', "."},
    {'F', "..-."},    {'G', "--."},     {'H', "...."},    {'I', ".."},      {'J', ".---"},
    {'K', "-.-"},     {'L', ".-.."},    {'M', "--"},      {'N', "-."},      {'O', "---"},
    {'P', ".--."},    {'Q', "--.-"},    {'R', ".-."},     {'S', "..."},     {'T', "-"},
    {'U', "..-"},     {'V', "...-"},    {'W', ".--"},     {'X', "-..-"},    {'Y', "-.--"},
    {'Z', "--.."},    {'0', "-----"},   {'1', ".----"},   {'2', "..---"},   {'3', "...--"},
    {'4', "....-"},   {'5', "....."},   {'6', "-...."},   {'7', "--..."},   {'8', "---.."},
    {'9', "----."},   {'.', ".-.-.-"},  {',', "--..--"},  {'?', "..--.."},  {'\'', ".----."},
    {'!', "-.-.--"},  {'/', "-..-."},   {'(', "-.--."},   {')', "-.--.-"},  {'&', ".-..."},
    {':', "---..."},  {';', "-.-.-."},  {'=', "-...-"},   {'+', ".-.-."},   {'-', "-....-"},
    {'_', "..--.-"},  {'"', ".-..-."},  {'$', "...-..-"}, {'@', ".--.-."},
}};

// The pattern of an upper-case character (callers upper-case letters first); none when the
// character has no code.
constexpr std::optional<std::string_view> morse_pattern(char c) noexcept {
  for (const auto& m : kMorseTable)
    if (m.character == c) return m.pattern;
  return std::nullopt;
}

// The character whose whole pattern is exactly `pattern`.
constexpr std::optional<char> morse_character(std::string_view pattern) noexcept {
  for (const auto& m : kMorseTable)
    if (m.pattern == pattern) return m.character;
  return std::nullopt;
}

}  // namespace tamrix::keyer
