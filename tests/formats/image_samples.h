// Image files of every format the image codecs read, made in memory with
// the real encoders (libpng through EncodePNG, stb and libjpeg for JPEG,
// libwebp, and a GIF writer here), for the tests of the codecs and of the
// photo store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <jpeglib.h>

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

// A w-by-h image: one colour when `busy` is false, else a gradient with
// some noise, which leaves the encoders real work (and the files bytes).
inline Image Pattern(int w, int h, bool busy) {
  Image img = Solid(w, h);
  if (!busy) return img;
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(h - 1, 1));
      p[2] = static_cast<uint8_t>((seed >> 16) & 0x3f);
    }
  }
  return img;
}

// A w-by-h image of smooth gradients in every channel and many colours, but
// no noise: the encoders' predictors make it a small file at any size.
inline Image Gradient(int w, int h) {
  Image img = Solid(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x + y) / 2);
    }
  }
  return img;
}

// A JPEG of Pattern(w, h, busy) written by libjpeg: colour (4:2:0) or grey,
// baseline or progressive.
inline std::string JpegOf(const Image& img, bool progressive, bool grey = false) {
  const int w = img.W, h = img.H;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * c.input_components);
  while (c.next_scanline < c.image_height) {
    const uint8_t* px = img.At(0, static_cast<int>(c.next_scanline));
    for (int x = 0; x < w; x++) {
      if (grey) {
        row[x] = px[x * 4 + 1];
      } else {
        for (int k = 0; k < 3; k++) row[x * 3 + k] = px[x * 4 + k];
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}
inline std::string JpegOf(int w, int h, bool busy, bool progressive, bool grey = false) {
  return JpegOf(Pattern(w, h, busy), progressive, grey);
}

// A WebP of Pattern(w, h, busy): lossless, or lossy with an alpha plane
// when `alpha` (the left half half-transparent).
inline std::string WebpOf(Image img, bool lossless, bool alpha = false) {
  const int w = img.W, h = img.H;
  if (alpha) {
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w / 2; x++) img.At(x, y)[3] = 128;
    }
  }
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless ? 1 : 0;
  config.method = 0;  // fastest
  config.quality = lossless ? 0 : 75;
  WebPPicture pic;
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = w;
  pic.height = h;
  std::string out;
  if (!WebPPictureImportRGBA(&pic, img.Pix.data(), w * 4)) return out;
  img = Image{};  // the picture holds its own copy
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (WebPEncode(&config, &pic)) out.assign(reinterpret_cast<char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}
inline std::string WebpOf(int w, int h, bool busy, bool lossless, bool alpha = false) {
  return WebpOf(Pattern(w, h, busy), lossless, alpha);
}

// A GIF89a of w x h pixels, one frame in a four-colour global table, its
// pixel indices from `index(x, y)` and LZW-coded as GIF writers do
// (variable code size, a clear code when the table fills).
template <typename F>
std::string GifOf(int w, int h, F index) {
  std::string out = "GIF89a";
  auto put16 = [&](int v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  put16(w);
  put16(h);
  out += std::string("\x81\x00\x00", 3);  // global table of 4 colours
  out += std::string("\xc8\x1e\x1e\x00\x00\x00\xff\xff\xff\x0a\xc8\x0a", 12);
  out += ',';
  put16(0);
  put16(0);
  put16(w);
  put16(h);
  out.push_back('\0');
  const int minSize = 2, clear = 1 << minSize, end = clear + 1;
  out.push_back(static_cast<char>(minSize));
  std::string data;
  uint32_t bits = 0;
  int nbits = 0, size = minSize + 1, next = end + 1;
  auto emit = [&](int code) {
    bits |= static_cast<uint32_t>(code) << nbits;
    nbits += size;
    while (nbits >= 8) {
      data.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  std::unordered_map<uint32_t, int> table;  // (prefix << 8 | index) -> code
  emit(clear);
  bool fresh = true;  // no code sent since the last clear code
  int prefix = -1;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int k = index(x, y) & 3;
      if (prefix < 0) {
        prefix = k;
        continue;
      }
      auto it = table.find(static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(k));
      if (it != table.end()) {
        prefix = it->second;
        continue;
      }
      emit(prefix);
      fresh = false;
      if (next == 4096) {
        emit(clear);
        fresh = true;
        table.clear();
        size = minSize + 1;
        next = end + 1;
      } else {
        table[static_cast<uint32_t>(prefix) << 8 | static_cast<uint32_t>(k)] = next++;
        if (next > (1 << size) && size < 12) size++;
      }
      prefix = k;
    }
  }
  emit(prefix);
  // The reader adds a table entry for the last code too, which may widen
  // the end code.
  if (!fresh && next < 4096 && ++next > (1 << size) && size < 12) size++;
  emit(end);
  if (nbits > 0) data.push_back(static_cast<char>(bits & 0xff));
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(static_cast<char>(n));
    out.append(data, i, n);
  }
  out.push_back('\0');
  out.push_back(';');
  return out;
}

}  // namespace formats::samples
