// Feeds any bytes to the photo upload's check and to the thumbnail maker:
// PNG and JPEG read row by row (libpng, libjpeg), WebP through a scaled
// decode, a GIF's first frame walked code by code. Nothing they take may
// crash or leak; a file the check takes has a header that names a size
// within the pixel cap; the thumbnail maker takes exactly what the check
// takes; and for a GIF the check agrees with the full decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  const bool decodes = formats::imageDecodes(file);
  auto h = formats::sniffImage(file);
  if (decodes && (!h || static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > formats::kMaxDecodePixels)) {
    std::abort();
  }
  // Whole decodes only of small images, so each input stays quick.
  if (!h || static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > (1u << 20)) return 0;
  if (formats::decodeThumbnail(file, 16).has_value() != decodes) std::abort();
  if (h->Format == "gif" && formats::decodeImage(file).has_value() != decodes) std::abort();
  return 0;
}
