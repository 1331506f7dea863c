// Every text the program can show comes from a string literal somewhere in the product's
// sources (labels, messages, errors that reach the status banner). A character outside the
// font's ranges is drawn as "?", so each one in any literal must be in the glyph table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/utf8.hpp"
#include "tamrix/ui/strings.hpp"

namespace tamrix::ui {
namespace {

namespace fs = std::filesystem;

struct Literal {
  std::string text;
  int line;
};

// The contents of the string literals of one C++ source: comments, character literals and
// raw strings are understood; escapes are kept as written (they are ASCII).
std::vector<Literal> string_literals(const std::string& src) {
  std::vector<Literal> out;
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = src.size();
  auto newline_count = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k)
      if (src[k] == '\n') ++line;
  };
  while (i < n) {
    const char c = src[i];
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      const std::size_t end = src.find('\n', i);
      i = end == std::string::npos ? n : end;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      newline_count(i, stop);
      i = stop;
    } else if (c == 'R' && i + 1 < n && src[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_') ||
                src[i - 1] == '8')) {
      const std::size_t open = src.find('(', i + 2);
      const std::string delim = ")" + src.substr(i + 2, open - (i + 2)) + "\"";
      const std::size_t end = src.find(delim, open);
      const std::size_t stop = end == std::string::npos ? n : end;
      out.push_back({src.substr(open + 1, stop - open - 1), line});
      newline_count(i, stop);
      i = stop + delim.size();
    } else if (c == '"' || c == '\'') {
      std::size_t k = i + 1;
      while (k < n && src[k] != c && src[k] != '\n') k += src[k] == '\\' ? 2 : 1;
      // A digit separator (1'000) is not a character literal.
      const bool separator = c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]));
      if (separator) {
        ++i;
        continue;
      }
      if (c == '"') out.push_back({src.substr(i + 1, k - i - 1), line});
      i = k + 1;
    } else {
      if (c == '\n') ++line;
      ++i;
    }
  }
  return out;
}

TEST(GlyphCoverage, LiteralScannerSkipsCommentsAndReadsRawStrings) {
  const auto lits = string_literals("// “no”\nint a = 1'000; /* «no» */ auto s = \"σ \\\" ≤\";\nauto r = R\"x(≥ \")x\"; char q = '\"';");
  ASSERT_EQ(lits.size(), 2u);
  EXPECT_EQ(lits[0].text, "σ \\\" ≤");
  EXPECT_EQ(lits[0].line, 2);
  EXPECT_EQ(lits[1].text, "≥ \"");
  EXPECT_EQ(lits[1].line, 3);
}

TEST(GlyphCoverage, EveryCharacterOfEveryProductTextHasAGlyphRange) {
  const fs::path root = TAMRIX_SOURCE_ROOT;
  const std::vector<char32_t> table = ui_code_points();
  const std::set<char32_t> baked(table.begin(), table.end());
  std::map<char32_t, std::string> missing;  // code point -> first place it is used
  std::size_t files = 0;
  for (const auto& component : fs::directory_iterator(root)) {
    const std::string name = component.path().filename().string();
    if (!component.is_directory() || !(name.starts_with("tamrix") || name == "tarsel")) continue;
    for (const char* part : {"src", "include"}) {
      const fs::path dir = component.path() / part;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        for (const Literal& lit : string_literals(buf.str()))
          for_each_code_point(lit.text, [&](char32_t c) {
            // Basic Latin and Latin-1 are always in the atlas.
            if (c > 0xff && !baked.count(c))
              missing.try_emplace(c, fs::relative(entry.path(), root).string() + ":" + std::to_string(lit.line));
          });
      }
    }
  }
  EXPECT_GT(files, 100u) << "the sources were not found under " << root;
  for (const auto& [c, where] : missing)
    ADD_FAILURE() << "U+" << std::hex << std::uppercase << static_cast<unsigned>(c) << " (used at " << where
                  << ") is in no glyph range: add it to the window's text table";
}

}  // namespace
}  // namespace tamrix::ui
