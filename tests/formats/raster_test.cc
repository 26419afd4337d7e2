// The rasteriser: measuring and drawing with the built-in faces, and the
// rectangle fill and compositing, clipped at the image's edges.
#include "formats/raster.h"

#include <gtest/gtest.h>

#include <string>

namespace formats {
namespace {

bool White(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] == 0xff && p[1] == 0xff && p[2] == 0xff && p[3] == 0xff;
}

// The columns [left, right] and count of pixels that are not white.
struct Ink {
  int left = -1, right = -1, count = 0;
};
Ink InkOf(const Image& img) {
  Ink ink;
  for (int y = 0; y < img.H; y++) {
    for (int x = 0; x < img.W; x++) {
      if (White(img, x, y)) continue;
      ink.count++;
      if (ink.left < 0 || x < ink.left) ink.left = x;
      if (x > ink.right) ink.right = x;
    }
  }
  return ink;
}

TEST(FaceTest, MeasuresWithKerningAndSize) {
  Face reg = face(SansRegular(), 18).value();
  Face big = face(SansBold(), 30).value();
  EXPECT_EQ(reg.Measure(""), 0);
  EXPECT_LT(reg.Measure("AV"), reg.Measure("A") + reg.Measure("V"));  // kerned pair
  EXPECT_EQ(reg.Measure("AB") % 64, 0);                               // hinted: whole pixels
  EXPECT_GT(big.MeasurePx("Item"), reg.MeasurePx("Item"));
  EXPECT_GT(reg.Measure("\xff"), 0);  // an invalid byte still takes room
  EXPECT_FALSE(face("not a font", 18).ok());
}

TEST(FaceTest, DrawsTheMeasuredWidthFromTheOrigin) {
  Face reg = face(SansRegular(), 18).value();
  Image img = Image::Filled(200, 40, 0xff, 0xff, 0xff, 0xff);
  reg.Draw(img, 10, 28, "Hello", Rgb{0, 0, 0});
  Ink ink = InkOf(img);
  ASSERT_GT(ink.count, 0);
  // The glyphs' side bearings sit inside the advance.
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.left, 13);
  EXPECT_LE(ink.right, 10 + reg.MeasurePx("Hello"));
  EXPECT_GE(ink.right, 10 + reg.MeasurePx("Hello") - 4);
  // Over an opaque page the page stays opaque.
  for (size_t i = 3; i < img.Pix.size(); i += 4) ASSERT_EQ(img.Pix[i], 0xff);
}

TEST(FaceTest, ClipsWhatFallsOutsideTheImage) {
  Face bold = face(SansBold(), 30).value();
  struct Case {
    int x, y;
    bool inks;  // some of the text lands on the image
  } cases[] = {
      {-1000, 30, false}, {1000, 30, false}, {5, -100, false}, {5, 1000, false},
      {-12, 30, true},    {50, 30, true},    {5, 8, true},     {5, 50, true},
  };
  for (const Case& c : cases) {
    Image img = Image::Filled(60, 40, 0xff, 0xff, 0xff, 0xff);
    bold.Draw(img, c.x, c.y, "Wide text", Rgb{0, 0, 0});
    EXPECT_EQ(img.Pix.size(), 60u * 40 * 4);
    EXPECT_EQ(InkOf(img).count > 0, c.inks) << c.x << "," << c.y;
  }
}

TEST(FillRect, PaintsTheRectangleClippedToTheImage) {
  struct Case {
    int x0, y0, x1, y1;
    int painted;
  } cases[] = {
      {2, 3, 5, 4, 3},        // a row of three
      {0, 0, 10, 10, 100},    // the whole image
      {-5, -5, 3, 2, 6},      // over the top left corner
      {8, 8, 20, 20, 4},      // over the bottom right corner
      {4, 4, 4, 9, 0},        // no width
      {6, 6, 2, 2, 0},        // reversed
      {-10, -10, -1, -1, 0},  // wholly outside
  };
  for (const Case& c : cases) {
    Image img = Image::Filled(10, 10, 0xff, 0xff, 0xff, 0x40);
    FillRect(img, c.x0, c.y0, c.x1, c.y1, Rgb{10, 20, 30});
    int painted = 0;
    for (int y = 0; y < 10; y++) {
      for (int x = 0; x < 10; x++) {
        const uint8_t* p = img.At(x, y);
        bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        if (inside) {
          painted++;
          EXPECT_EQ(p[0], 10);
          EXPECT_EQ(p[1], 20);
          EXPECT_EQ(p[2], 30);
          EXPECT_EQ(p[3], 0xff);  // painted pixels are opaque
        } else {
          EXPECT_EQ(p[0], 0xff);
          EXPECT_EQ(p[3], 0x40);
        }
      }
    }
    EXPECT_EQ(painted, c.painted) << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1;
  }
}

TEST(DrawOver, BlendsBySourceAlpha) {
  struct Case {
    uint8_t alpha;
    uint8_t want_r, want_g, want_b;  // (200, 77, 0) over opaque white, rounded to nearest
  } cases[] = {
      {255, 200, 77, 0},
      {0, 255, 255, 255},
      {128, 227, 166, 127},
  };
  for (const Case& c : cases) {
    Image dst = Image::Filled(4, 4, 255, 255, 255, 255);
    DrawOver(dst, Image::Filled(2, 2, 200, 77, 0, c.alpha), 1, 1);
    for (const uint8_t* p : {dst.At(1, 1), dst.At(2, 2)}) {
      EXPECT_EQ(p[0], c.want_r) << int(c.alpha);
      EXPECT_EQ(p[1], c.want_g) << int(c.alpha);
      EXPECT_EQ(p[2], c.want_b) << int(c.alpha);
      EXPECT_EQ(p[3], 255) << int(c.alpha);
    }
    EXPECT_TRUE(White(dst, 0, 0));
    EXPECT_TRUE(White(dst, 3, 3));
  }
  // Over a transparent pixel the source's alpha is what remains.
  Image clear = Image::Filled(1, 1, 0, 0, 0, 0);
  DrawOver(clear, Image::Filled(1, 1, 9, 9, 9, 100), 0, 0);
  EXPECT_EQ(clear.At(0, 0)[3], 100);
}

TEST(DrawOver, ClipsAtEveryEdge) {
  struct Case {
    int x, y;
    int covered;  // destination pixels the 3x3 source lands on
  } cases[] = {{0, 0, 9}, {-1, -1, 4}, {3, 3, 4}, {-2, 1, 3}, {5, 0, 0}, {-3, -3, 0}};
  for (const Case& c : cases) {
    Image dst = Image::Filled(5, 5, 255, 255, 255, 255);
    DrawOver(dst, Image::Filled(3, 3, 0, 0, 0, 255), c.x, c.y);
    EXPECT_EQ(InkOf(dst).count, c.covered) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace formats
