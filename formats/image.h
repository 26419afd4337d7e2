// Raster images and their file formats: an 8-bit RGBA image type, reading
// the header of JPEG, PNG, GIF and WebP bytes, decoding them with a cap on
// the pixel count checked before any pixel is decoded (decompression
// bombs), encoding and writing PNG, and Catmull-Rom scaling.
//
// Thread-safety: free functions without shared state; an Image is a plain
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os/env.h"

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
// format allows: a PNG is decoded one row at a time (a few rows' memory
// however large the image), the others whole.
bool imageDecodes(std::string_view bytes);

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
