/*
 * Reads image headers, decodes files to RGBA and writes PNG. Decoding goes through sniffImage
 * first, so the format and the declared pixel count are known before libwebp or stb_image
 * allocates pixels. Writing runs from writePNG through EncodePNG to EncodeRows, where libpng's
 * callbacks gather the bytes, or the error text, in a PngSink.
 */
#include "formats/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <png.h>
#include <stb_image.h>
#include <webp/decode.h>

namespace formats {

Image Image::Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img;
  img.W = w;
  img.H = h;
  // Widened before multiplying, so the product is not computed in int.
  img.Pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = r;
    img.Pix[i + 1] = g;
    img.Pix[i + 2] = b;
    img.Pix[i + 3] = a;
  }
  return img;
}

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

namespace {

// Big-endian read: 0x01 0x90 gives 400. The inner cast keeps a signed char from sign-extending. No
// bounds check here, so callers test the length first.
uint32_t Be16(std::string_view b, size_t i) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 8) | static_cast<uint8_t>(b[i + 1]);
}
uint32_t Be32(std::string_view b, size_t i) { return (Be16(b, i) << 16) | Be16(b, i + 2); }
uint32_t Le16(std::string_view b, size_t i) {
  return static_cast<uint8_t>(b[i]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1])) << 8);
}

// Walks the JPEG markers up to the frame header, which holds the size.
bool JpegSize(std::string_view b, uint32_t* w, uint32_t* h) {
  // Skips the two-byte start marker that the caller has matched.
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[i]) != 0xff) return false;
    uint8_t m = static_cast<uint8_t>(b[i + 1]);
    if (m == 0xff) {  // fill byte
      i++;
      continue;
    }
    if (m == 0xd8 || m == 0x01 || (m >= 0xd0 && m <= 0xd7)) {  // markers without a length
      i += 2;
      continue;
    }
    if (m == 0xd9 || m == 0xda) return false;  // end or scan before any frame
    // The length counts its own two bytes but not the marker's two, hence the step of 2 + len
    // below: a segment at 2 with length 16 is followed by one at 20.
    uint32_t len = Be16(b, i + 2);
    if (len < 2) return false;
    // C4, C8 and CC lie in the frame range but are not frame headers.
    bool sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (sof) {
      // Eight bytes cover the length, precision, height, width and component count, so the reads
      // up to i + 8 stay inside the data.
      if (len < 8 || i + 2 + len > b.size()) return false;
      *h = Be16(b, i + 5);
      *w = Be16(b, i + 7);
      return true;
    }
    i += 2 + len;
  }
  return false;
}

}  // namespace

std::optional<ImageHeader> sniffImage(std::string_view b) {
  ImageHeader h;
  uint32_t w = 0, ht = 0;
  // The seven letters leave the eighth open, so the plain, lossless and extended chunk names all
  // match.
  if (StartsWith(b, "RIFF") && b.size() >= 15 && b.substr(8, 7) == "WEBPVP8") {
    int iw = 0, ih = 0;
    if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &iw, &ih)) return std::nullopt;
    h.Format = "webp";
    w = static_cast<uint32_t>(iw);
    ht = static_cast<uint32_t>(ih);
  } else if (StartsWith(b, "\xff\xd8")) {
    if (!JpegSize(b, &w, &ht)) return std::nullopt;
    h.Format = "jpeg";
  } else if (StartsWith(b, std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13 and
    // checksum 4. Width and height open the data at offset 16.
    if (b.size() < 33 || b.substr(12, 4) != "IHDR" || Be32(b, 8) != 13) return std::nullopt;
    w = Be32(b, 16);
    ht = Be32(b, 20);
    h.Format = "png";
  } else if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) {
    // Signature and logical screen descriptor, 6 + 7 bytes; unlike PNG and JPEG, GIF stores its
    // sizes little-endian.
    if (b.size() < 13) return std::nullopt;
    w = Le16(b, 6);
    ht = Le16(b, 8);
    h.Format = "gif";
  } else {
    return std::nullopt;
  }
  // PNG sizes are 32-bit unsigned and must fit the int members of ImageHeader; an image without
  // pixels is refused too.
  if (w == 0 || ht == 0 || w > INT32_MAX || ht > INT32_MAX) return std::nullopt;
  h.W = static_cast<int>(w);
  h.H = static_cast<int>(ht);
  return h;
}

std::optional<Image> decodeImage(std::string_view b) {
  auto h = sniffImage(b);
  if (!h) return std::nullopt;
  // stb_image takes the length as an int.
  if (b.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  // The product is taken in 64 bits. The cap is 67108864 pixels, so 8192x8192 passes and 8193x8192
  // does not.
  if (static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > kMaxDecodePixels) return std::nullopt;
  Image img;
  if (h->Format == "webp") {
    int w = 0, ht = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &ht);
    if (px == nullptr) return std::nullopt;
    img.W = w;
    img.H = ht;
    img.Pix.assign(px, px + static_cast<size_t>(w) * ht * 4);
    // The pixels were copied into Pix, so libwebp's buffer is released with its own function.
    WebPFree(px);
    return img;
  }
  int w = 0, ht = 0, comp = 0;
  // The final 4 asks for four channels whatever the file holds, matching the RGBA layout of Pix;
  // comp only receives the file's own count.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size()), &w,
                                      &ht, &comp, 4);
  if (px == nullptr) return std::nullopt;
  // A header that lied about its size must not slip past the check above.
  if (w <= 0 || ht <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(ht) > kMaxDecodePixels) {
    stbi_image_free(px);
    return std::nullopt;
  }
  img.W = w;
  img.H = ht;
  img.Pix.assign(px, px + static_cast<size_t>(w) * ht * 4);
  stbi_image_free(px);
  return img;
}

namespace {

// Target of one encode, handed to libpng as both its error pointer and its write pointer.
struct PngSink {
  std::string out;
  std::string error;
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), n);
}
// Nothing to flush, as PngWrite appends straight to the string.
void PngFlush(png_structp) {}
// libpng requires that its error handler not return, so this saves the message and jumps to the
// setjmp in EncodeRows.
void PngError(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = msg ? msg : "png error";
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Kept free of C++ objects with destructors: libpng leaves it by longjmp.
bool EncodeRows(PngSink* sink, const Image* img, bool opaque, std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, PngError, PngWarning);
  if (png == nullptr) {
    sink->error = "cannot create png writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    sink->error = "cannot create png info";
    return false;
  }
  // Reached a second time when a later libpng call fails; PngError has filled sink->error by then,
  // so only the structs remain to be freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img->W), static_cast<png_uint_32>(img->H), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows keep four bytes a pixel while the header declares three channels; without the filler
  // setting libpng would read the rows with the wrong pixel width.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop the alpha byte of each pixel
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
  // The row pointers below rely on Pix holding exactly H rows of W*4 bytes.
  if (img.W <= 0 || img.H <= 0 || img.Pix.size() != static_cast<size_t>(img.W) * img.H * 4) {
    return base::Error::Format("png: invalid image size {}x{}", img.W, img.H);
  }
  bool opaque = true;
  // Starts at the first alpha byte; a single value below 255 selects RGBA.
  for (size_t i = 3; i < img.Pix.size(); i += 4) {
    if (img.Pix[i] != 0xff) {
      opaque = false;
      break;
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(img.H));
  // Rows point into img without a copy; the cast only suits libpng's non-const parameter.
  for (int y = 0; y < img.H; y++) rows[y] = const_cast<png_bytep>(img.At(0, y));
  PngSink sink;
  if (!EncodeRows(&sink, &img, opaque, &rows)) return base::Error::New("png: " + sink.error);
  return std::move(sink.out);
}

// Path is set only after the write succeeds. The folder is made before encoding, so it can exist
// even when the image is refused.
WrittenFile writePNG(const std::string& folder, const std::string& name, const Image& img, base::Env* env) {
  WrittenFile out;
  if (base::Error e = env->MkdirAll(folder, 0755)) {
    out.Err = e;
    return out;
  }
  auto png = EncodePNG(img);
  if (!png.ok()) {
    out.Err = png.error();
    return out;
  }
  std::string path = base::JoinPath(folder, name);
  if (base::Error e = env->WriteFile(path, *png, 0666)) {
    out.Err = e;
    return out;
  }
  out.Path = path;
  return out;
}

}  // namespace formats
