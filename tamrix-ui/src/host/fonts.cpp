#include "tamrix/ui/fonts.hpp"

#include <imgui.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "tamrix/base/log.hpp"
#include "tamrix/ui/strings.hpp"
#include "utf8.hpp"

namespace tamrix::ui {

namespace {

// The toolkit indexes every code point up to a font's highest, so stand-ins high in the 16 bits
// (private use starts at U+E000) cost each baked font a 57 k-entry table. The C1 controls are
// low and are never text: `display_text` turns any that come in into U+FFFD.
constexpr char32_t kStandInBase = 0x80;
constexpr char32_t kStandInEnd = 0xa0;

// Code points of the table beyond U+FFFF, sorted: their index gives the stand-in.
const std::vector<char32_t>& astral_points() {
  static const std::vector<char32_t> points = [] {
    std::vector<char32_t> v;
    for (char32_t c : ui_code_points())
      if (c > 0xffff) v.push_back(c);
    return v;
  }();
  return points;
}

std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<unsigned char> data(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), size)) return {};
  return data;
}

// Every size of a family reads the same file. The atlas copies data it is told it does not own
// (26 sizes would hold 26 copies, 80 MB of Symbola alone), so it is told it owns it, then, once
// added, that it does not: it never frees what `FontSet` keeps.
ImFont* add_shared_font(ImFontAtlas& atlas, std::vector<unsigned char>& data, float size, ImFontConfig cfg,
                        const ImWchar* ranges) {
  cfg.FontDataOwnedByAtlas = true;
  const int before = atlas.ConfigData.Size;
  ImFont* font = atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()), size, &cfg, ranges);
  if (atlas.ConfigData.Size > before) atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return font;
}

struct PendingGlyph {
  ImFont* font;
  int rect_id;
  char32_t code_point;
  float scale;
  int x0, y0;  // bitmap box relative to the pen on the baseline
};

}  // namespace

unsigned short stand_in_for(char32_t c) noexcept {
  const auto& pts = astral_points();
  const auto it = std::lower_bound(pts.begin(), pts.end(), c);
  if (it == pts.end() || *it != c) return 0;
  const char32_t s = kStandInBase + static_cast<char32_t>(it - pts.begin());
  return s < kStandInEnd ? static_cast<unsigned short>(s) : 0;
}

namespace {

bool is_stand_in(char32_t c) noexcept { return c >= kStandInBase && c < kStandInEnd; }

// Bytes the toolkit would read as a symbol beyond U+FFFF or as a stand-in (C1 controls are
// C2 80 to C2 9F; it rejects longer encodings of them).
bool needs_mapping(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xf0) return true;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

}  // namespace

std::string_view display_text(std::string_view label, std::string& scratch) {
  if (!needs_mapping(label)) return label;
  scratch.clear();
  for_each_code_point(label, [&](char32_t c) {
    if (c > 0xffff) {
      const unsigned short s = stand_in_for(c);
      append_utf8(scratch, s ? s : 0xfffd);
    } else if (is_stand_in(c)) {
      append_utf8(scratch, 0xfffd);  // a control in outside text must not draw as a symbol
    } else {
      append_utf8(scratch, c);
    }
  });
  return scratch;
}

FontSet::~FontSet() = default;

std::unique_ptr<FontSet> FontSet::build(ImFontAtlas& atlas, const FontFiles& files) {
  std::unique_ptr<FontSet> set(new FontSet());
  set->files_.push_back(read_file(files.sans));
  set->files_.push_back(read_file(files.mono));
  set->files_.push_back(read_file(files.symbols));
  set->files_.push_back(read_file(files.bold));
  auto& sans = set->files_[0];
  auto& mono = set->files_[1];
  auto& symbols = set->files_[2];
  auto& bold = set->files_[3];
  set->complete_ = !sans.empty() && !mono.empty() && !symbols.empty() && !bold.empty();
  if (!set->complete_)
    TAMRIX_WARN("tamrix_ui::fonts", "font files missing (DejaVu Sans, DejaVu Sans Bold, DejaVu Sans Mono or Symbola): "
                                       "using the built-in font; install fonts-dejavu-core and fonts-symbola");

  // Basic Latin and Latin-1 but the stand-ins' C1 range, then every code point of the text
  // table inside 16 bits.
  auto& r = set->ranges_;
  r = {0x0020, static_cast<unsigned short>(kStandInBase - 1), static_cast<unsigned short>(kStandInEnd), 0x00ff};
  for (char32_t c : ui_code_points()) {
    if (c <= 0xff || c > 0xffff) continue;
    r.push_back(static_cast<unsigned short>(c));
    r.push_back(static_cast<unsigned short>(c));
  }
  r.push_back(0);

  stbtt_fontinfo sym_info{};
  const bool have_sym = !symbols.empty() && stbtt_InitFont(&sym_info, symbols.data(), stbtt_GetFontOffsetForIndex(symbols.data(), 0));
  std::vector<PendingGlyph> pending;

  for (int fam = 0; fam < 3; ++fam) {
    // Without its bold face the proportional family stands in for it.
    auto& base = fam == 1 ? mono : fam == 2 && !bold.empty() ? bold : sans;
    for (std::size_t si = 0; si < kFontSizes.size(); ++si) {
      const float size = kFontSizes[si];
      ImFont* font = nullptr;
      if (!base.empty()) {
        ImFontConfig cfg;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        font = add_shared_font(atlas, base, size, cfg, r.data());
        if (font && !symbols.empty()) {
          ImFontConfig merge;
          merge.MergeMode = true;
          merge.OversampleH = 2;
          add_shared_font(atlas, symbols, size, merge, r.data());
        }
      }
      if (!font) {
        ImFontConfig cfg;
        cfg.SizePixels = size;
        font = atlas.AddFontDefault(&cfg);
      }
      set->fonts_[fam][si] = font;
      if (!have_sym || base.empty()) continue;
      const float scale = stbtt_ScaleForPixelHeight(&sym_info, size);
      for (char32_t c : astral_points()) {
        const int glyph = stbtt_FindGlyphIndex(&sym_info, static_cast<int>(c));
        if (glyph == 0) continue;
        int x0, y0, x1, y1, advance, lsb;
        stbtt_GetGlyphBitmapBox(&sym_info, glyph, scale, scale, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&sym_info, glyph, &advance, &lsb);
        const int w = std::max(1, x1 - x0);
        const int h = std::max(1, y1 - y0);
        const int id = atlas.AddCustomRectFontGlyph(font, stand_in_for(c), w, h, std::round(advance * scale),
                                                    ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
        pending.push_back({font, id, c, scale, x0, y0});
      }
    }
  }

  // The texture is as tall as the glyphs need, not the next power of two.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas.Build();
  unsigned char* pixels = nullptr;
  int tex_w = 0, tex_h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
  for (const auto& g : pending) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(g.rect_id);
    if (!rect || !rect->IsPacked()) continue;
    stbtt_MakeCodepointBitmap(&sym_info, pixels + rect->Y * tex_w + rect->X, rect->Width, rect->Height, tex_w, g.scale,
                              g.scale, static_cast<int>(g.code_point));
    // Custom glyphs are placed from the line top; the bitmap box is from the baseline.
    for (ImFontGlyph& glyph : g.font->Glyphs) {
      if (glyph.Codepoint == stand_in_for(g.code_point)) {
        glyph.Y0 += g.font->Ascent;
        glyph.Y1 += g.font->Ascent;
      }
    }
  }
  // The glyphs are placed and the pixels made: the atlas's input and the font files (5 MB) are
  // not needed again. The atlas is never rebuilt.
  atlas.ClearInputData();
  set->files_.clear();
  set->files_.shrink_to_fit();
  return set;
}

ImFont* FontSet::get(FontFamily family, float size) const noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < kFontSizes.size(); ++i)
    if (std::abs(kFontSizes[i] - size) <= std::abs(kFontSizes[best] - size)) best = i;
  return fonts_[static_cast<std::size_t>(family)][best];
}

}  // namespace tamrix::ui
