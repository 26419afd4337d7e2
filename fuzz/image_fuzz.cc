// Feeds any bytes to the photo upload's check as an uploaded file: a PNG is
// decoded row by row by libpng, the other formats whole. Nothing it takes
// may crash or leak, and a file it takes has a header that names a size
// within the pixel cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  if (formats::imageDecodes(file)) {
    auto h = formats::sniffImage(file);
    if (!h || static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > formats::kMaxDecodePixels) std::abort();
  }
  return 0;
}
