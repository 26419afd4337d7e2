// QR images read back by a real scanner (zbarimg), with the module grid,
// the quiet zone and the size rule checked on the pixels.
#include "formats/qr.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"

namespace formats {
namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// What zbarimg reads from the image, without the trailing line feed.
std::string Scan(const Image& img, const std::string& dir) {
  WrittenFile w = writePNG(dir, "qr.png", img);
  if (!w.Err.ok()) return "<" + w.Err.message() + ">";
  testshell::ShellResult r = testshell::RunShell("(zbarimg --quiet --raw -Sbinary '" + w.Path + "' 2>/dev/null)");
  if (r.status != 0) return "<zbarimg exit " + std::to_string(r.status) + ">";
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(QRImage, ScansBackAtTheAskedSize) {
  TempDir d;
  struct Case {
    std::string text;
    int size;
  } cases[] = {
      {"upi://pay?pa=shop@bank&am=1.00", 360},
      {"caf\xc3\xa9 \xe0\xa4\xb9\xe0\xa4\xb0", 320},
      {std::string(300, 'x'), 400},
  };
  for (const Case& c : cases) {
    auto img = QRImage(c.text, c.size);
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->W, c.size);
    EXPECT_EQ(img->H, c.size);
    EXPECT_EQ(Scan(*img, d.str()), c.text);
  }
}

TEST(QRImage, ModulesAreWholePixelsInsideAWhiteQuietZone) {
  // "hi" fits version 1: 21 modules, 29 with the quiet zone; at 100 pixels
  // each module is 3 pixels and the 87-pixel code sits 6 pixels in.
  auto img = QRImage("hi", 100);
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(img->W, 100);
  const int ppm = 3, offset = 6, quiet = 4;
  int dark = 0;
  for (int y = 0; y < img->H; y++) {
    for (int x = 0; x < img->W; x++) {
      const uint8_t* p = img->At(x, y);
      ASSERT_EQ(p[3], 255);
      ASSERT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 255 && p[1] == 255 && p[2] == 255));
      bool in_code = x >= offset + quiet * ppm && x < offset + (quiet + 21) * ppm && y >= offset + quiet * ppm &&
                     y < offset + (quiet + 21) * ppm;
      if (p[0] == 0) {
        dark++;
        EXPECT_TRUE(in_code) << x << "," << y;
        // A module is one colour over all its pixels.
        int mx = (x - offset) / ppm * ppm + offset, my = (y - offset) / ppm * ppm + offset;
        EXPECT_EQ(img->At(mx, my)[0], 0) << x << "," << y;
      }
    }
  }
  // The finder pattern's corner: the first module of the code is dark.
  EXPECT_EQ(img->At(offset + quiet * ppm, offset + quiet * ppm)[0], 0);
  EXPECT_GT(dark, 0);
}

TEST(QRImage, ASizeBelowTheModulesGivesOnePixelAModule) {
  for (int size : {0, 1, 28, 29}) {
    auto img = QRImage("hi", size);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img->W, 29) << size;
    EXPECT_EQ(img->H, 29) << size;
  }
  EXPECT_EQ(QRImage("hi", 58)->W, 58);
}

TEST(QRImage, TextTooLongForAnyVersionIsAnError) {
  auto img = QRImage(std::string(8000, 'x'), 360);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().message(), "qr: cannot encode a text of 8000 bytes");
}

}  // namespace
}  // namespace formats
