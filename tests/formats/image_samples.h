// Small image files of every format the image codecs read, made in memory
// with the real encoders (libpng through EncodePNG, stb for JPEG, libwebp),
// for the tests of the codecs and of the photo store.
#pragma once

#include <cstdint>
#include <string>

#include <stb_image_write.h>
#include <webp/encode.h>

#include "formats/image.h"

namespace formats::samples {

// An opaque w-by-h image of one colour.
inline Image Solid(int w, int h, uint8_t r = 200, uint8_t g = 30, uint8_t b = 30) {
  return Image::Filled(w, h, r, g, b, 0xff);
}

// PNG, JPEG and WebP files of a Solid image.
inline std::string Png(int w, int h) { return EncodePNG(Solid(w, h)).value(); }

inline std::string Jpeg(int w, int h) {
  Image img = Solid(w, h);
  std::string out;
  stbi_write_jpg_to_func([](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
                         &out, w, h, 4, img.Pix.data(), 90);
  return out;
}

inline std::string Webp(int w, int h) {
  Image img = Solid(w, h);
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGBA(img.Pix.data(), w, h, w * 4, 90, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// A 1x1 GIF89a.
inline const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
                              ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                              43);

// A PNG whose header claims w x h pixels (the chunk CRC is left stale, which
// header readers do not check).
inline std::string PngClaiming(uint32_t w, uint32_t h) {
  std::string p = Png(1, 1);
  for (int i = 0; i < 4; i++) {
    p[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    p[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return p;
}

}  // namespace formats::samples
