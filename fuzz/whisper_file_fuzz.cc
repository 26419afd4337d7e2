// Feeds any bytes to the speech model file check as a model file's content.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shop/voice/whisper_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  shop::voice::ModelBytes read = [&](uint64_t offset, size_t n, char* out) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(out, data + offset, n);
    return true;
  };
  (void)shop::voice::checkWhisperLayout(size, read);  // any answer will do; no crash
  return 0;
}
