/*
 * Checks that the Morse table pairs characters and patterns one to one and that lookups in both
 * directions agree with it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tamrix/keyer/morse.hpp"

using namespace tamrix::keyer;

TEST(MorseTable, OneCodePerCharacterBothWays) {
  std::set<char> chars;
  std::set<std::string_view> patterns;
  for (const auto& m : kMorseTable) {
    chars.insert(m.character);
    patterns.insert(m.pattern);
    EXPECT_EQ(morse_character(m.pattern), m.character);
    EXPECT_EQ(morse_pattern(m.character), m.pattern);
    EXPECT_EQ(m.pattern.find_first_not_of(".-"), std::string_view::npos);
  }
  // Sets drop repeats, so two characters sharing a pattern would leave fewer patterns than
  // characters.
  EXPECT_EQ(chars.size(), 54u);
  EXPECT_EQ(patterns.size(), 54u);
  EXPECT_EQ(morse_pattern('"'), ".-..-.");
  EXPECT_EQ(morse_pattern('@'), ".--.-.");
  EXPECT_EQ(morse_pattern('a'), std::nullopt);  // callers upper-case first
  EXPECT_EQ(morse_pattern('#'), std::nullopt);
  EXPECT_EQ(morse_character("........"), std::nullopt);
  // Both lookups must stay usable in constant expressions, or this stops compiling.
  static_assert(morse_character("...---...") == std::nullopt);
  static_assert(*morse_pattern('S') == "...");
}
