/*
 * Draws text and rectangles into RGBA images. A face wraps one FreeType face at a fixed size and
 * keeps the glyphs it has rendered, so a repeated character costs a lookup. Measuring and drawing
 * both walk the text through EachGlyph, which adds kerning between neighbours, so a measured width
 * matches what is drawn. Positions are held in 1/64 pixel and turned into whole pixels when a
 * glyph is placed. Glyph coverage and image alpha are blended with the same integer formula.
 */
#include "formats/raster.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/embed.h"
#include "base/strings.h"

VENDARA_DECLARE_EMBEDDED(font_sans);
VENDARA_DECLARE_EMBEDDED(font_sans_bold);

namespace formats {

std::string_view SansRegular() { return VENDARA_EMBEDDED(font_sans); }
std::string_view SansBold() { return VENDARA_EMBEDDED(font_sans_bold); }

// ---- Faces ----

namespace {

struct Glyph {
  FT_UInt index = 0;            // glyph index in the face
  int64_t advance = 0;          // hinted advance, 26.6
  int left = 0;                 // bitmap left of the pen
  int top = 0;                  // bitmap top above the baseline
  int w = 0;                    // bitmap width
  int h = 0;                    // bitmap rows
  std::vector<uint8_t> cover;   // w*h coverage bytes
};

}  // namespace

// The FreeType state behind a Face. Both handles start null, so the destructor can clean up after
// a set-up that stopped halfway.
struct Face::Rep {
  FT_Library lib = nullptr;
  FT_Face ft = nullptr;
  bool kerning = false;
  // Keyed by code point. Map elements stay in place when the table grows, so a reference returned
  // by Get remains valid while more glyphs are added.
  std::unordered_map<uint32_t, Glyph> glyphs;

  ~Rep() {
    // The face goes before the library: FT_Done_FreeType also frees the faces still open in it,
    // and the face handle would then dangle.
    if (ft != nullptr) FT_Done_Face(ft);
    if (lib != nullptr) FT_Done_FreeType(lib);
  }

  // Renders a glyph on first use and keeps the result even when loading or rendering fails. A
  // failed load is stored with no width and no pixels and is not tried again.
  const Glyph& Get(uint32_t cp) {
    auto it = glyphs.find(cp);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    g.index = FT_Get_Char_Index(ft, cp);  // 0, the missing-glyph box, for unknown code points
    if (FT_Load_Glyph(ft, g.index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
      g.advance = ft->glyph->advance.x;
      if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = ft->glyph->bitmap;
        // With another pixel format the bitmap stays empty, but the advance set above still moves
        // the pen.
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          g.left = ft->glyph->bitmap_left;
          g.top = ft->glyph->bitmap_top;
          g.w = static_cast<int>(bm.width);
          g.h = static_cast<int>(bm.rows);
          g.cover.resize(static_cast<size_t>(g.w) * g.h);
          for (int y = 0; y < g.h; y++) {
            // Rows are pitch bytes apart, which may be more than the width, so they are copied one
            // by one into a tightly packed buffer.
            const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            std::copy(row, row + g.w, g.cover.begin() + static_cast<ptrdiff_t>(y) * g.w);
          }
        }
      }
    }
    return glyphs.emplace(cp, std::move(g)).first->second;
  }

  int64_t Kern(FT_UInt prev, FT_UInt cur) {
    // Index 0 stands for the start of the text as well as for the missing glyph; neither has a
    // kerning pair.
    if (!kerning || prev == 0 || cur == 0) return 0;
    FT_Vector d{0, 0};
    if (FT_Get_Kerning(ft, prev, cur, FT_KERNING_DEFAULT, &d) != 0) return 0;
    return d.x;
  }

  // Calls fn(glyph, kerning before it) for each code point of s in order,
  // so that measuring and drawing lay a text out alike.
  template <typename Fn>
  void EachGlyph(std::string_view s, Fn fn) {
    FT_UInt prev = 0;
    for (size_t i = 0; i < s.size();) {
      size_t n;
      uint32_t cp = base::DecodeRune(s, i, &n);
      i += n;
      const Glyph& g = Get(cp);
      fn(g, Kern(prev, g.index));
      prev = g.index;
    }
  }
};

// These members are defined here because Rep is incomplete in the header, and the unique_ptr needs
// the full type to destroy it.
Face::Face(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

base::Result<Face> face(std::string_view ttf, double size) {
  auto rep = std::make_unique<Face::Rep>();
  if (FT_Init_FreeType(&rep->lib) != 0) return base::Error::New("font: cannot start FreeType");
  if (FT_New_Memory_Face(rep->lib, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0,
                         &rep->ft) != 0) {
    return base::Error::New("font: cannot read the font data");
  }
  // FreeType takes sizes in 1/64 point, rounded here to the nearest: 10.01 becomes 641. The width
  // of 0 means the same as the height.
  if (FT_Set_Char_Size(rep->ft, 0, static_cast<FT_F26Dot6>(size * 64 + 0.5), 72, 72) != 0) {
    return base::Error::Format("font: cannot set size {}", size);
  }
  rep->kerning = FT_HAS_KERNING(rep->ft);
  return Face(std::move(rep));
}

int64_t Face::Measure(std::string_view s) {
  int64_t w = 0;
  rep_->EachGlyph(s, [&](const Glyph& g, int64_t kern) { w += kern + g.advance; });
  return w;
}

void Face::Draw(Image& dst, int x, int y, std::string_view s, Rgb ink) {
  int64_t pen = static_cast<int64_t>(x) * 64;
  rep_->EachGlyph(s, [&](const Glyph& g, int64_t kern) {
    pen += kern;
    // The shift rounds down to a whole pixel, also for negative positions: a pen at 700 lands on
    // pixel 10. The fraction stays in the pen, so rounding does not add up along the text.
    int gx = static_cast<int>(pen >> 6) + g.left;
    int gy = y - g.top;
    for (int row = 0; row < g.h; row++) {
      int py = gy + row;
      if (py < 0 || py >= dst.H) continue;
      for (int col = 0; col < g.w; col++) {
        int px = gx + col;
        if (px < 0 || px >= dst.W) continue;
        // Coverage acts as the ink's alpha. Black ink on white at coverage 128 gives (0 + 255 x
        // 127 + 127) / 255 = 127, where the added 127 rounds to the nearest value.
        unsigned a = g.cover[static_cast<size_t>(row) * g.w + col];
        if (a == 0) continue;
        uint8_t* p = dst.At(px, py);
        // Ink over the page; the page stays opaque.
        p[0] = static_cast<uint8_t>((ink.R * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<uint8_t>((ink.G * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<uint8_t>((ink.B * a + p[2] * (255 - a) + 127) / 255);
        // Over an opaque pixel this is a + (255 - a), exactly 255.
        p[3] = static_cast<uint8_t>(a + p[3] * (255 - a) / 255);
      }
    }
    pen += g.advance;
  });
}

// ---- Shapes ----

void FillRect(Image& img, int x0, int y0, int x1, int y1, Rgb c) {
  // Clamping the bounds clips the rectangle, and one whose end is not past its start paints
  // nothing.
  for (int y = std::max(y0, 0); y < std::min(y1, img.H); y++) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.W); x++) {
      uint8_t* p = img.At(x, y);
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = 0xff;
    }
  }
}

// `src` over `dst` with its top left at (x, y).
void DrawOver(Image& dst, const Image& src, int x, int y) {
  for (int sy = 0; sy < src.H; sy++) {
    int dy = y + sy;
    if (dy < 0 || dy >= dst.H) continue;
    for (int sx = 0; sx < src.W; sx++) {
      int dx = x + sx;
      if (dx < 0 || dx >= dst.W) continue;
      const uint8_t* s = src.At(sx, sy);
      uint8_t* d = dst.At(dx, dy);
      unsigned a = s[3];
      // The source colour is not premultiplied, so it is weighted by its alpha here: 200 at alpha
      // 51 over 100 gives 120.
      for (int k = 0; k < 3; k++) d[k] = static_cast<uint8_t>((s[k] * a + d[k] * (255 - a) + 127) / 255);
      d[3] = static_cast<uint8_t>(a + d[3] * (255 - a) / 255);
    }
  }
}

}  // namespace formats
