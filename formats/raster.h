// Text and shapes on raster images: TrueType faces (FreeType, full hinting,
// kerning) that measure and draw UTF-8 text glyph by glyph, the two built-in
// DejaVu faces (Sans and Sans Bold, embedded in the program), and filling
// and compositing rectangles.
//
//   formats::Face f = formats::face(formats::SansRegular(), 18).value();
//   formats::Image page = formats::Image::Filled(200, 40, 255, 255, 255, 255);
//   f.Draw(page, 10, 28, "Hello", formats::Rgb{0x22, 0x22, 0x22});
//
// Thread-safety: a `Face` is used by one thread at a time (it caches
// glyphs); faces, the other functions and the font data may be used from
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "formats/image.h"

namespace formats {

// An opaque colour.
struct Rgb {
  uint8_t R = 0;  // red
  uint8_t G = 0;  // green
  uint8_t B = 0;  // blue
};

// A TrueType face at one size (one point = one pixel), hinted, with kerning.
class Face {
 public:
  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;
  ~Face();

  // Width of `s` in 26.6 fixed point (1/64 pixel): advances plus kerning.
  // Invalid UTF-8 bytes measure as U+FFFD.
  int64_t Measure(std::string_view s);
  // Width of `s` rounded to the nearest pixel.
  int MeasurePx(std::string_view s) { return static_cast<int>((Measure(s) + 32) >> 6); }
  // Draws `s` with its baseline origin at (x, y) over `dst` in `ink`,
  // glyph by glyph; what falls outside `dst` is clipped.
  void Draw(Image& dst, int x, int y, std::string_view s, Rgb ink);

 private:
  friend base::Result<Face> face(std::string_view ttf, double size);
  struct Rep;
  explicit Face(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// A face of the TrueType data `ttf` (which must outlive the face) at `size`
// points for 72 dpi, with full hinting.
base::Result<Face> face(std::string_view ttf, double size);

// The built-in faces' TrueType data (DejaVu Sans and DejaVu Sans Bold).
std::string_view SansRegular();
std::string_view SansBold();

// Paints the pixels [x0, x1) x [y0, y1) of `img` opaque `c`; what falls
// outside `img` is clipped.
void FillRect(Image& img, int x0, int y0, int x1, int y1, Rgb c);

// Composites `src` over `dst` with its top left at (x, y), using the
// source's alpha; what falls outside `dst` is clipped.
void DrawOver(Image& dst, const Image& src, int x, int y);

}  // namespace formats
