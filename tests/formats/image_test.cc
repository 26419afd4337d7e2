// The image codecs against the real encoders: headers read without
// decoding, every format decoded, decompression bombs refused, PNG written
// and read back, and scaling that keeps the aspect.
#include "formats/image.h"

#include <stdlib.h>

#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "base/os/env.h"
#include "formats/raster.h"
#include "tests/formats/image_samples.h"
#include "tests/common/peak_memory.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace formats {
namespace {

namespace fs = std::filesystem;
using samples::Jpeg;
using samples::kGif;
using samples::Png;
using samples::PngClaiming;
using samples::Webp;

using vendara_test::TempDir;

TEST(SniffImage, RecognisesFormatsByTheirFirstBytes) {
  struct Case {
    std::string name, bytes, format;
    int w, h;
  } cases[] = {
      {"png", Png(7, 3), "png", 7, 3},
      {"jpeg", Jpeg(5, 9), "jpeg", 5, 9},
      {"gif", kGif, "gif", 1, 1},
      {"webp", Webp(12, 4), "webp", 12, 4},
      {"text", "hello, this is not an image", "", 0, 0},
      {"empty", "", "", 0, 0},
      {"png magic only", std::string("\x89PNG\r\n\x1a\n", 8), "", 0, 0},
      {"jpeg magic only", "\xff\xd8\xff\xe0", "", 0, 0},
      {"png of zero width", PngClaiming(0, 5), "", 0, 0},
      {"riff but not webp", "RIFF\x10\x00\x00\x00WAVEfmt ", "", 0, 0},
  };
  for (const Case& c : cases) {
    auto h = sniffImage(c.bytes);
    if (c.format.empty()) {
      EXPECT_FALSE(h.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(h.has_value()) << c.name;
    EXPECT_EQ(h->Format, c.format) << c.name;
    EXPECT_EQ(h->W, c.w) << c.name;
    EXPECT_EQ(h->H, c.h) << c.name;
  }
}

TEST(DecodeImage, DecodesEveryFormatAtItsSizeAndColour) {
  struct Case {
    std::string name, bytes;
    int w, h;
    int r, g, b, a;  // the colour of pixel (0, 0)
    int tolerance;   // per channel, for the lossy formats
  } cases[] = {
      {"png", Png(7, 3), 7, 3, 200, 30, 30, 255, 0},
      {"jpeg", Jpeg(16, 8), 16, 8, 200, 30, 30, 255, 8},
      {"webp", Webp(12, 4), 12, 4, 200, 30, 30, 255, 8},
      {"gif", kGif, 1, 1, 0, 0, 0, 0, 0},  // its one colour is the transparent one
  };
  for (const Case& c : cases) {
    auto img = decodeImage(c.bytes);
    ASSERT_TRUE(img.has_value()) << c.name;
    EXPECT_EQ(img->W, c.w) << c.name;
    EXPECT_EQ(img->H, c.h) << c.name;
    ASSERT_EQ(img->Pix.size(), static_cast<size_t>(c.w) * c.h * 4) << c.name;
    const uint8_t* p = img->At(0, 0);
    EXPECT_LE(std::abs(p[0] - c.r), c.tolerance) << c.name;
    EXPECT_LE(std::abs(p[1] - c.g), c.tolerance) << c.name;
    EXPECT_LE(std::abs(p[2] - c.b), c.tolerance) << c.name;
    EXPECT_EQ(p[3], c.a) << c.name;
  }
}

TEST(DecodeImage, RefusesBombsAndBrokenFiles) {
  std::string cut = Png(30, 30);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"more pixels than the cap", PngClaiming(60000, 60000)},
      {"one row past the cap", PngClaiming(8192, 8193)},
      {"cut short", cut.substr(0, cut.size() / 2)},
      {"not an image", "not an image"},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(decodeImage(c.bytes).has_value()) << c.name;
}

TEST(EncodePNG, RoundTripsPixelsAndAlpha) {
  Image img = Image::Filled(3, 2, 1, 2, 3, 128);
  img.At(2, 1)[0] = 250;
  auto png = EncodePNG(img);
  ASSERT_TRUE(png.ok());
  auto back = decodeImage(*png);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Pix, img.Pix);
  EXPECT_FALSE(EncodePNG(Image{}).ok());
}

TEST(WritePNG, WritesTheFileAndMakesTheFolder) {
  TempDir d;
  Image img = Image::Filled(760, 398, 0xff, 0xff, 0xff, 0xff);
  Face f = face(SansRegular(), 18).value();
  f.Draw(img, 40, 60, "Page 1042", Rgb{0x22, 0x22, 0x22});
  WrittenFile w = writePNG(d.str() + "/a/b", "page-1042.png", img);
  ASSERT_TRUE(w.Err.ok()) << w.Err.message();
  EXPECT_EQ(w.Path, d.str() + "/a/b/page-1042.png");
  auto bytes = base::Env::Default()->ReadFile(w.Path);
  auto back = decodeImage(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->W, 760);
  EXPECT_EQ(back->H, 398);
  EXPECT_EQ(back->Pix, img.Pix);

  ASSERT_TRUE(base::Env::Default()->WriteFile(d.str() + "/file", "x").ok());
  WrittenFile bad = writePNG(d.str() + "/file/sub", "x.png", img);
  EXPECT_FALSE(bad.Err.ok());
  EXPECT_EQ(bad.Path, "");
}

TEST(ResizeToFit, FitsTheSquareKeepingAspect) {
  struct Case {
    int w, h, size;
    int want_w, want_h;
  } cases[] = {
      {200, 100, 64, 64, 32},
      {100, 200, 64, 32, 64},
      {50, 50, 64, 64, 64},
      {1000, 3, 64, 64, 1},  // never below one pixel
      {3, 1000, 64, 1, 64},
      {1, 1, 64, 64, 64},    // small images are scaled up
      {300, 200, 100, 100, 66},  // the short side rounds down
  };
  for (const Case& c : cases) {
    auto out = ResizeToFit(Image::Filled(c.w, c.h, 200, 30, 30, 255), c.size);
    ASSERT_TRUE(out.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(out->W, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out->H, c.want_h) << c.w << "x" << c.h;
    ASSERT_EQ(out->Pix.size(), static_cast<size_t>(c.want_w) * c.want_h * 4);
    // One colour stays that colour, corners included.
    for (const uint8_t* p : {out->At(0, 0), out->At(out->W - 1, out->H - 1)}) {
      EXPECT_EQ(p[0], 200);
      EXPECT_EQ(p[1], 30);
      EXPECT_EQ(p[2], 30);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(ResizeToFit, KeepsTheHalvesOfATwoColourImageApart) {
  Image src = Image::Filled(40, 20, 255, 0, 0, 255);  // red left half, blue right half
  for (int y = 0; y < 20; y++) {
    for (int x = 20; x < 40; x++) {
      uint8_t* p = src.At(x, y);
      p[0] = 0;
      p[2] = 255;
    }
  }
  auto out = ResizeToFit(src, 16);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->W, 16);
  ASSERT_EQ(out->H, 8);
  EXPECT_EQ(out->At(1, 4)[0], 255);
  EXPECT_EQ(out->At(1, 4)[2], 0);
  EXPECT_EQ(out->At(14, 4)[0], 0);
  EXPECT_EQ(out->At(14, 4)[2], 255);
}

TEST(ResizeToFit, GivesNoneForNoImageOrNoSize) {
  Image torn = Image::Filled(4, 4, 1, 2, 3, 255);
  torn.Pix.resize(10);
  EXPECT_FALSE(ResizeToFit(Image::Filled(4, 4, 1, 2, 3, 255), 0).has_value());
  EXPECT_FALSE(ResizeToFit(Image::Filled(4, 4, 1, 2, 3, 255), -5).has_value());
  EXPECT_FALSE(ResizeToFit(Image{}, 64).has_value());
  EXPECT_FALSE(ResizeToFit(torn, 64).has_value());
}

// PNG bytes of a w x h gradient written by libpng in the given colour type,
// bit depth and interlace; `zlevel` 9 makes a flat image a small file.
std::string PngOf(int w, int h, int colorType, int depth, int interlace, int zlevel = 6) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out, [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_compression_level(png, zlevel);
  png_set_IHDR(png, info, w, h, depth, colorType, interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[4] = {{200, 30, 30}, {0, 0, 0}, {255, 255, 255}, {10, 200, 10}};
    png_set_PLTE(png, info, pal, 4);
  }
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  for (int p = 0; p < passes; p++) {
    for (int y = 0; y < h; y++) {
      for (size_t i = 0; i < row.size(); i++) row[i] = w < 1000 ? static_cast<uint8_t>((i + y) % 4) : 0;
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The row-by-row check takes what the full decoder takes, for every kind
// of PNG and for PNGs broken in the ways a bad upload is.
TEST(ImageDecodes, AgreesWithTheFullDecoder) {
  const std::string good = PngOf(40, 30, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE);
  auto broken = [&](size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  // The IDAT chunk's data starts after the 33 bytes of signature and IHDR
  // and its own 8 bytes of length and type.
  const size_t idat = 33 + 8;
  std::string badCrc = good;
  badCrc[29] ^= 0x55;  // in IHDR's checksum
  struct Case {
    std::string name, bytes;
    bool decodes;
  } cases[] = {
      {"rgb", good, true},
      {"rgba", PngOf(33, 17, PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE), true},
      {"grey 1 bit", PngOf(33, 17, PNG_COLOR_TYPE_GRAY, 1, PNG_INTERLACE_NONE), true},
      {"grey 16 bit with alpha", PngOf(33, 17, PNG_COLOR_TYPE_GRAY_ALPHA, 16, PNG_INTERLACE_NONE), true},
      {"palette 2 bit", PngOf(33, 17, PNG_COLOR_TYPE_PALETTE, 2, PNG_INTERLACE_NONE), true},
      {"rgb 16 bit interlaced", PngOf(33, 17, PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_ADAM7), true},
      {"one pixel interlaced", PngOf(1, 1, PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_ADAM7), true},
      {"bad checksum", badCrc, true},
      {"cut in the pixels", good.substr(0, idat + 20), false},
      {"cut before the pixels", good.substr(0, 40), false},
      {"broken compressed stream", broken(idat, '\x7f'), false},
      {"bad filter byte", PngOf(8, 8, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 0), true},
      {"more pixels than the cap", PngClaiming(60000, 60000), false},
      {"not an image", "not an image", false},
      {"empty", "", false},
  };
  // A stored (level 0) stream shows its filter bytes: the first row's,
  // after the zlib header (2) and the stored block's header (5), set past 4.
  cases[11].bytes[idat + 7] = 9;
  cases[11].decodes = false;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeImage(c.bytes).has_value(), c.decodes) << c.name;
    EXPECT_EQ(imageDecodes(c.bytes), c.decodes) << c.name;
  }
  // The other formats are decoded whole.
  EXPECT_TRUE(imageDecodes(Jpeg(20, 10)));
  EXPECT_TRUE(imageDecodes(Webp(20, 10)));
  EXPECT_TRUE(imageDecodes(kGif));
  std::string jpeg = Jpeg(20, 10);
  EXPECT_FALSE(imageDecodes(jpeg.substr(0, jpeg.size() / 3)));
}

// Six checks at once of a PNG at the pixel cap (a small file of 64
// megapixels) hold a few rows each, where one full decode holds the
// 256 MiB of its pixels: the peak stays far below one image, however
// loaded the machine is.
TEST(ImageDecodes, APngAtTheCapIsCheckedInLittleMemory) {
  const std::string big = PngOf(8192, 8192, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, 9);
  ASSERT_FALSE(big.empty());
  ASSERT_LT(big.size(), 1u << 20);
  vendara_test::ResetPeak();
  const long before = vendara_test::PeakKiB();
  ASSERT_GT(before, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] { ok += imageDecodes(big) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  const long rise = vendara_test::PeakKiB() - before;
  EXPECT_LT(rise, 64 * 1024) << "peak rose by " << rise << " KiB";
}

}  // namespace
}  // namespace formats

namespace formats {
namespace {

using samples::GifOf;
using samples::JpegOf;
using samples::WebpOf;

// One sample file of each kind the check reads its own way, small enough
// to break in many places.
struct Sample {
  std::string name, bytes;
};
std::vector<Sample> Samples() {
  return {
      {"jpeg baseline", JpegOf(64, 48, true, false)},
      {"jpeg progressive", JpegOf(64, 48, true, true)},
      {"jpeg grey", JpegOf(40, 24, true, false, true)},
      {"jpeg by stb", samples::Jpeg(20, 10)},
      {"webp lossy", WebpOf(64, 48, true, false)},
      {"webp lossy with alpha", WebpOf(64, 48, true, false, true)},
      {"webp lossless", WebpOf(64, 48, true, true)},
      {"gif", GifOf(50, 40, [](int x, int y) { return (x * 7 + y * 3 + x * y) % 4; })},
      {"gif of one pixel", samples::kGif},
  };
}

// The byte ranges of a JPEG's Huffman tables (DHT segments).
std::vector<std::pair<size_t, size_t>> HuffmanTables(const std::string& b) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 2;
  while (i + 4 <= b.size() && static_cast<uint8_t>(b[i]) == 0xff) {
    const uint8_t m = static_cast<uint8_t>(b[i + 1]);
    const size_t len = (static_cast<uint8_t>(b[i + 2]) << 8) | static_cast<uint8_t>(b[i + 3]);
    if (m == 0xc4) out.emplace_back(i, i + 2 + len);
    if (m == 0xda) break;  // the first scan; a baseline file's tables come before it
    i += 2 + len;
  }
  return out;
}

// The file whole, cut at many lengths, and with one byte changed at many
// places: the check in little memory takes exactly what the full decoder
// takes. Two kinds of JPEG damage are left out, where libjpeg and the full
// decoder check different things: a changed Huffman table (libjpeg refuses
// more) and changed bytes in a progressive file (each refuses some the
// other takes).
TEST(ImageDecodes, AgreesWithTheFullDecoderOnEveryFormatWholeAndBroken) {
  for (const Sample& s : Samples()) {
    const bool jpeg = s.name.rfind("jpeg", 0) == 0;
    const auto tables = jpeg ? HuffmanTables(s.bytes) : std::vector<std::pair<size_t, size_t>>{};
    auto leftOut = [&](size_t at) {
      if (s.name == "jpeg progressive") return true;
      for (const auto& t : tables) {
        if (at >= t.first && at < t.second) return true;
      }
      return false;
    };
    ASSERT_GT(s.bytes.size(), 20u) << s.name;
    EXPECT_TRUE(imageDecodes(s.bytes)) << s.name;
    std::vector<std::pair<std::string, std::string>> variants;
    for (int i = 1; i < 16; i++) {
      const size_t cut = s.bytes.size() * i / 16;
      variants.emplace_back("cut at " + std::to_string(cut), s.bytes.substr(0, cut));
    }
    variants.emplace_back("last byte gone", s.bytes.substr(0, s.bytes.size() - 1));
    variants.emplace_back("last two bytes gone", s.bytes.substr(0, s.bytes.size() - 2));
    for (int i = 0; i < 48; i++) {
      const size_t at = 12 + (s.bytes.size() - 12) * i / 48;
      if (leftOut(at)) continue;
      for (uint8_t mask : {0xffu, 0x10u}) {
        std::string b = s.bytes;
        b[at] = static_cast<char>(b[at] ^ mask);
        variants.emplace_back("byte " + std::to_string(at) + " ^ " + std::to_string(mask), b);
      }
    }
    for (const auto& v : variants) {
      EXPECT_EQ(imageDecodes(v.second), decodeImage(v.second).has_value()) << s.name << ": " << v.first;
    }
  }
}

// A thumbnail made through a smaller copy (DCT scaling, WebP's scaled
// decode, rows averaged) looks like the photo decoded whole and scaled: the
// same size and, pixel by pixel, close colours.
TEST(DecodeThumbnail, LooksLikeTheWholePhotoScaled) {
  const std::vector<Sample> cases = {
      {"jpeg", JpegOf(1200, 700, true, false)},
      {"jpeg progressive", JpegOf(700, 1200, true, true)},
      {"jpeg grey", JpegOf(900, 300, true, false, true)},
      {"webp lossy", WebpOf(1000, 600, true, false)},
      {"webp lossless with alpha", WebpOf(600, 1000, true, true, true)},
      {"png", EncodePNG(samples::Pattern(1100, 500, true)).value()},
      {"png interlaced", PngOf(700, 500, PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7)},
      {"gif", GifOf(500, 300, [](int x, int y) { return (x / 50 + y / 50) % 4; })},
  };
  for (const Sample& c : cases) {
    auto whole = decodeImage(c.bytes);
    ASSERT_TRUE(whole.has_value()) << c.name;
    auto want = ResizeToFit(*whole, 64);
    auto got = decodeThumbnail(c.bytes, 64);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->W, want->W) << c.name;
    ASSERT_EQ(got->H, want->H) << c.name;
    double diff = 0;
    for (size_t i = 0; i < got->Pix.size(); i++) diff += std::abs(got->Pix[i] - want->Pix[i]);
    EXPECT_LT(diff / got->Pix.size(), 6.0) << c.name;
  }
  std::string cut = JpegOf(300, 200, true, false);
  EXPECT_FALSE(decodeThumbnail(cut.substr(0, cut.size() / 2), 64).has_value());
  EXPECT_FALSE(decodeThumbnail(PngClaiming(60000, 60000), 64).has_value());
  EXPECT_FALSE(decodeThumbnail("not an image", 64).has_value());
  EXPECT_FALSE(decodeThumbnail(cut, 0).has_value());
}

// A check that cannot have its turn at once in a budget whose line is full
// is busy, at once and holding nothing, for every kind that reserves (a
// GIF's walk reserves nothing); with room it answers as imageDecodes does.
TEST(TryImageDecodes, IsBusyWhenTheLineIsFullAndElseAnswersAsTheCheck) {
  std::vector<Sample> kinds = Samples();
  kinds.push_back({"png", samples::Png(40, 30)});
  DecodeBudget budget(64ull << 20, 0);
  for (const Sample& k : kinds) {
    SCOPED_TRACE(k.name);
    const bool gif = sniffImage(k.bytes)->Format == "gif";
    std::optional<DecodeBudget::Reservation> all = budget.Reserve(budget.Capacity());
    // Answered while the budget is held, or seen joining the line.
    std::atomic<bool> done{false};
    ImageCheck got = ImageCheck::kBroken;
    std::thread t([&] {
      got = tryImageDecodes(k.bytes, &budget);
      done = true;
    });
    vendara_test::until([&] { return done || budget.Waiting() > 0; });
    const bool queued = !done;
    if (!queued) {
      EXPECT_EQ(budget.Held(), budget.Capacity());
    }
    all.reset();
    t.join();
    EXPECT_FALSE(queued) << "the check waited in a full line";
    if (!queued) {
      EXPECT_EQ(got, gif ? ImageCheck::kDecodes : ImageCheck::kBusy);
    }
  }
  {
    // Refused from the header: nothing to wait for.
    DecodeBudget::Reservation all = budget.Reserve(budget.Capacity());
    EXPECT_EQ(tryImageDecodes("not an image", &budget), ImageCheck::kBroken);
    EXPECT_EQ(tryImageDecodes(samples::PngClaiming(60000, 60000), &budget), ImageCheck::kBroken);
  }
  for (const Sample& k : kinds) {
    EXPECT_EQ(tryImageDecodes(k.bytes, &budget), ImageCheck::kDecodes) << k.name;
    const std::string cut = k.bytes.substr(0, k.bytes.size() * 2 / 3);
    EXPECT_EQ(tryImageDecodes(cut, &budget), imageDecodes(cut) ? ImageCheck::kDecodes : ImageCheck::kBroken)
        << k.name;
    EXPECT_EQ(tryImageDecodes(k.bytes, nullptr), ImageCheck::kDecodes) << k.name;
  }
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace formats
