// Product photos: finding a product's photo in the photos folder, storing an
// uploaded one in its place, and scaling a photo into a thumbnail; plus the
// small raster image type and PNG encoder the shop's documents share.
//
// A photo is a plain file in the photos folder named after the product's SKU
// with one of the extensions ".jpg", ".jpeg", ".png", ".webp"; names are
// matched without regard to case. There is no table of photos.
//
// Uploads are checked before anything is stored: the SKU must be a safe file
// name, the file name's extension must be a photo extension, the bytes must
// be at most 15 MiB and start like a JPEG, PNG, GIF or WebP image whose
// dimensions are within kMaxPhotoPixels. A refused upload leaves the old photo
// in place.
//
// Thread-safety: free functions without shared state; two uploads for one
// SKU at the same time may leave either photo.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"

namespace shop {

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

// Photo extensions, in the order they are listed to the owner.
inline constexpr std::string_view kPhotoExts[] = {".jpg", ".jpeg", ".png", ".webp"};
// Bytes read of an upload; a longer upload is refused.
inline constexpr uint64_t kMaxPhotoBytes = 15ull << 20;
// Largest width times height decoded or accepted (decompression bombs).
inline constexpr uint64_t kMaxPhotoPixels = 64ull << 20;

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
// not decode or declare more than kMaxPhotoPixels pixels (checked first).
std::optional<Image> decodeImage(std::string_view bytes);

// PNG bytes of `img` (RGB when every pixel is opaque, else RGBA), default
// compression.
base::Result<std::string> EncodePNG(const Image& img);

// True when the (already trimmed) SKU may name a photo file: 1 to 64 of
// A-Z a-z 0-9 . _ blank -, and no "..".
bool validSKU(std::string_view sku);

// The path of the SKU's photo in `folder`, or empty when there is none (empty
// folder or SKU, folder not listable, no match). The first matching entry in
// name order wins; the SKU is trimmed and compared without regard to case.
std::string ProductImage(const std::string& folder, std::string_view sku,
                         base::Env* env = base::Env::Default());

// Reads up to `n` bytes into `buf`; returns the count, 0 at the end.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Stores an uploaded photo for the SKU as <SKU><lower-case extension> in
// `folder` (created 0755 when missing), replacing every other photo of the
// SKU. Errors: "product ID %q cannot be used as a file name", "use a .jpg,
// .png or .webp photo", "that file is not a photo we can read", the size
// refusals, and file system errors as they are.
base::Error SaveProductImage(const std::string& folder, std::string_view sku,
                             std::string_view filename, const ByteReader& read,
                             base::Env* env = base::Env::Default());
// The same for bytes already in memory.
base::Error SaveProductImage(const std::string& folder, std::string_view sku,
                             std::string_view filename, std::string_view data,
                             base::Env* env = base::Env::Default());

// The photo at `path` scaled (Catmull-Rom) to fit a `size` square, keeping
// its aspect; nullopt for an empty path, an unreadable file or bytes that do
// not decode.
std::optional<Image> thumb(const std::string& path, int size,
                           base::Env* env = base::Env::Default());

}  // namespace shop
