#pragma once
// Fonts baked into the toolkit's atlas: DejaVu Sans, its bold face and DejaVu Sans Mono, each
// with Symbola merged, at every size the window draws.
//
// The toolkit keeps characters in 16 bits, so symbols beyond U+FFFF (📻 🌙 🖥 …) are drawn
// from stand-ins in the C1 controls (U+0080 on): the font set rasterises them from Symbola
// itself, and `display_text` rewrites a label before it reaches the toolkit (and turns any C1
// control already in it into U+FFFD). Widgets of ours call it.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontAtlas;

namespace tamrix::ui {

enum class FontFamily { Proportional, Monospace, Bold };  // Bold: the proportional bold face

inline constexpr std::array<float, 13> kFontSizes{8, 9, 10, 11, 12, 13, 14, 16, 18, 20, 22, 24, 28};
inline constexpr float kDefaultFontSize = 14.0f;

struct FontFiles {
  std::filesystem::path sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::filesystem::path mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::filesystem::path bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  std::filesystem::path symbols = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
};

class FontSet {
 public:
  // Adds every family and size to the atlas and builds it (alpha texture ready for upload).
  // A missing font file leaves the toolkit's built-in font in its place and says so in the log.
  static std::unique_ptr<FontSet> build(ImFontAtlas& atlas, const FontFiles& files = {});
  ~FontSet();

  // The baked font nearest to size (ties take the larger).
  ImFont* get(FontFamily family, float size) const noexcept;
  ImFont* default_font() const noexcept { return get(FontFamily::Proportional, kDefaultFontSize); }
  bool complete() const noexcept { return complete_; }

 private:
  FontSet() = default;
  std::array<std::array<ImFont*, kFontSizes.size()>, 3> fonts_{};  // by FontFamily
  std::vector<std::vector<unsigned char>> files_;  // font data, held only while the atlas is built
  std::vector<unsigned short> ranges_;             // zero-terminated glyph ranges
  bool complete_ = false;
};

// The stand-in the atlas uses for a code point beyond U+FFFF (0 for one it does not know).
unsigned short stand_in_for(char32_t c) noexcept;

// The label as the toolkit must receive it: symbols beyond U+FFFF replaced by their stand-ins,
// C1 controls by U+FFFD. Returns the input unchanged (no copy) when it has neither.
std::string_view display_text(std::string_view label, std::string& scratch);

}  // namespace tamrix::ui
