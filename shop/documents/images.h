// Product photos: finding a product's photo in the photos folder, storing an
// uploaded one in its place, and scaling a photo into a thumbnail. The image
// type and codecs are those of formats/image.h.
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
// Thread-safety: free functions without shared state (a DecodeBudget they
// are given is shared as its header says); two uploads for one SKU at the
// same time may leave either photo, and two thumbnails of one photo made at
// once write the same cache file twice (whole each time).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "formats/image.h"

namespace shop {

// The image types of formats/image.h, which the shop's documents share.
using formats::Image;
using formats::WrittenFile;

// Photo extensions, in the order they are listed to the owner.
inline constexpr std::string_view kPhotoExts[] = {".jpg", ".jpeg", ".png", ".webp"};
// Bytes read of an upload; a longer upload is refused.
inline constexpr uint64_t kMaxPhotoBytes = 15ull << 20;
// Largest width times height accepted (decompression bombs): the cap
// formats::decodeImage applies when decoding.
inline constexpr uint64_t kMaxPhotoPixels = formats::kMaxDecodePixels;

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
// SKU. Where file names ignore case, an old photo whose name differs only in
// case is the new file itself and stays; a failed write keeps the old photos.
// Errors: "product ID %q cannot be used as a file name", "use a .jpg,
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
// its aspect, decoded through a smaller copy where its format allows
// (formats::decodeThumbnail); nullopt for an empty path, an unreadable file
// or bytes that do not decode. With `decodes`, the decode's memory is
// reserved from it first (the call may wait).
std::optional<Image> thumb(const std::string& path, int size,
                           base::Env* env = base::Env::Default(),
                           formats::DecodeBudget* decodes = nullptr);

// The same, kept in the folder `cache` (made 0755 when missing) as a PNG
// named after the photo's file name, `size`, and the photo file's length,
// modification time and inode: a photo is decoded once, and again when its file
// changes, which also drops its older thumbnails there. A cache that cannot
// be read or written only costs the decode.
std::optional<Image> cachedThumb(const std::string& path, int size, const std::string& cache,
                                 base::Env* env = base::Env::Default(),
                                 formats::DecodeBudget* decodes = nullptr);

}  // namespace shop
