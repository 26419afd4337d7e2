// Raster images and their file formats: an 8-bit RGBA image type, reading
// the header of JPEG, PNG, GIF and WebP bytes, decoding them with a cap on
// the pixel count checked before any pixel is decoded (decompression
// bombs), checking and thumbnailing them in little memory under a
// DecodeBudget, encoding and writing PNG, and Catmull-Rom scaling.
//
// Thread-safety: free functions without shared state (a DecodeBudget they
// are given is shared as its own header says); an Image is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os/env.h"
#include "formats/decode_budget.h"

namespace formats {

// An 8-bit RGBA raster, rows top to bottom, colours not premultiplied.
struct Image {
  int W = 0;                 // width in pixels
  int H = 0;                 // height in pixels
  std::vector<uint8_t> Pix;  // 4 bytes a pixel (R, G, B, A), W*4 bytes a row

  // A w-by-h image filled with the colour (r, g, b, a).
  static Image Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  // The first byte of pixel (x, y); no bounds check.
  uint8_t* At(int x, int y) { return &Pix[(static_cast<size_t>(y) * W + x) * 4]; }
  const uint8_t* At(int x, int y) const { return &Pix[(static_cast<size_t>(y) * W + x) * 4]; }
};

// A written file: its path together with the error of writing it. Where the
// callers' contract says so, the path is set even when writing failed.
struct WrittenFile {
  std::string Path;  // the file's path (may be empty on failure)
  base::Error Err;   // empty on success
};

// Largest width times height that decodeImage decodes.
inline constexpr uint64_t kMaxDecodePixels = 64ull << 20;

// The format and size an image file's header declares.
struct ImageHeader {
  std::string Format;  // "jpeg", "png", "gif" or "webp"
  int W = 0;           // width in pixels
  int H = 0;           // height in pixels
};

// Reads the header of JPEG, PNG, GIF or WebP bytes; nullopt when the bytes do
// not start like one of them. Nothing is decoded.
std::optional<ImageHeader> sniffImage(std::string_view bytes);

// Decodes JPEG, PNG, GIF (first frame) or WebP bytes; nullopt when they do
// not decode or declare more than kMaxDecodePixels pixels (checked first).
std::optional<Image> decodeImage(std::string_view bytes);

// Whether decodeImage takes the bytes, found holding as little as the
// format allows: PNG and baseline JPEG a few rows at a time (libpng,
// libjpeg), a lossy WebP a few macroblock rows into a small scaled copy, a
// GIF by walking its first frame's codes; a lossless WebP holds its pixels
// (4 bytes each) and a progressive JPEG its coefficients (2 bytes a sample)
// while they decode. With a budget, the peak estimated from the header is
// reserved first (the call may wait for it).
//
// Where libjpeg and decodeImage's JPEG decoder differ, corrupt data that
// libjpeg only warns about is refused, as decodeImage refuses it.
bool imageDecodes(std::string_view bytes, DecodeBudget* budget = nullptr);

// What tryImageDecodes found.
enum class ImageCheck {
  kDecodes,  // imageDecodes takes the bytes
  kBroken,   // it refuses them
  kBusy,     // not checked: the budget's line of waiting checks is full
};

// imageDecodes for a caller that must not wait in a long line: the turn in
// `budget` is taken with TryReserve, so the call is kBusy, at once and
// with nothing decoded, when MaxWaiters() such checks already wait. A GIF
// (which holds no budget) and bytes refused from their header are never
// kBusy.
ImageCheck tryImageDecodes(std::string_view bytes, DecodeBudget* budget);

// The bytes decoded and scaled to fit a `size` square as ResizeToFit does,
// through a smaller copy where the format allows: JPEG by libjpeg's DCT
// scaling, WebP by libwebp's scaled decode, a non-interlaced PNG averaged
// row by row; an interlaced PNG is read whole (4 bytes a pixel) and a GIF
// decoded whole by decodeImage. nullopt where decodeImage or imageDecodes
// refuses the bytes or for a size below 1. With a budget, the peak
// estimated from the header is reserved first (the call may wait for it).
std::optional<Image> decodeThumbnail(std::string_view bytes, int size, DecodeBudget* budget = nullptr);

// PNG bytes of `img` (RGB when every pixel is opaque, else RGBA), default
// compression.
base::Result<std::string> EncodePNG(const Image& img);

// Writes `img` as PNG to <folder>/<name> (folder made 0755, file 0666 before
// the umask); the full path, or an empty path and the error. The file is
// replaced whole: a failed write leaves any earlier file as it was.
WrittenFile writePNG(const std::string& folder, const std::string& name, const Image& img,
                     base::Env* env = base::Env::Default());

// `src` scaled (Catmull-Rom, linear colour space) to fit a `size` square,
// keeping its aspect: the longer side becomes `size`, the shorter one is
// rounded down but at least 1. nullopt for a size below 1, an empty or
// malformed image or a failed resize.
std::optional<Image> ResizeToFit(const Image& src, int size);

}  // namespace formats
