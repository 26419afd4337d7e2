#include "shop/documents/images.h"

#include <csetjmp>
#include <cstring>

#include <png.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <webp/decode.h>

#include "base/strings.h"
#include "base/unicase.h"

namespace shop {

Image Image::Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img;
  img.W = w;
  img.H = h;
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

bool IsPhotoExt(std::string_view ext_lower) {
  for (std::string_view e : kPhotoExts) {
    if (e == ext_lower) return true;
  }
  return false;
}

// Every entry of `folder` that is a photo of `sku` (trimmed), in name order.
std::vector<std::string> PhotoNames(const std::string& folder, std::string_view sku, base::Env* env) {
  std::vector<std::string> out;
  sku = base::TrimSpace(sku);
  if (folder.empty() || sku.empty()) return out;
  auto names = env->ListDir(folder);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    if (!IsPhotoExt(base::ToLowerAscii(ext)) || !base::EqualFoldUnicode(stem, sku)) continue;
    auto st = env->Stat(base::JoinPath(folder, name));
    if (!st.ok() || !st->exists || st->is_dir) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace

namespace {

uint32_t Be16(std::string_view b, size_t i) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 8) | static_cast<uint8_t>(b[i + 1]);
}
uint32_t Be32(std::string_view b, size_t i) { return (Be16(b, i) << 16) | Be16(b, i + 2); }
uint32_t Le16(std::string_view b, size_t i) {
  return static_cast<uint8_t>(b[i]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1])) << 8);
}

// Walks the JPEG markers up to the frame header, which holds the size.
bool JpegSize(std::string_view b, uint32_t* w, uint32_t* h) {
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
    uint32_t len = Be16(b, i + 2);
    if (len < 2) return false;
    bool sof = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
    if (sof) {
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
    if (b.size() < 33 || b.substr(12, 4) != "IHDR" || Be32(b, 8) != 13) return std::nullopt;
    w = Be32(b, 16);
    ht = Be32(b, 20);
    h.Format = "png";
  } else if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) {
    if (b.size() < 13) return std::nullopt;
    w = Le16(b, 6);
    ht = Le16(b, 8);
    h.Format = "gif";
  } else {
    return std::nullopt;
  }
  if (w == 0 || ht == 0 || w > INT32_MAX || ht > INT32_MAX) return std::nullopt;
  h.W = static_cast<int>(w);
  h.H = static_cast<int>(ht);
  return h;
}

std::optional<Image> decodeImage(std::string_view b) {
  auto h = sniffImage(b);
  if (!h) return std::nullopt;
  if (b.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  if (static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > kMaxPhotoPixels) return std::nullopt;
  Image img;
  if (h->Format == "webp") {
    int w = 0, ht = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &w, &ht);
    if (px == nullptr) return std::nullopt;
    img.W = w;
    img.H = ht;
    img.Pix.assign(px, px + static_cast<size_t>(w) * ht * 4);
    WebPFree(px);
    return img;
  }
  int w = 0, ht = 0, comp = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size()), &w,
                                      &ht, &comp, 4);
  if (px == nullptr) return std::nullopt;
  // A header that lied about its size must not slip past the check above.
  if (w <= 0 || ht <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(ht) > kMaxPhotoPixels) {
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

struct PngSink {
  std::string out;
  std::string error;
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out.append(reinterpret_cast<const char*>(data), n);
}
void PngFlush(png_structp) {}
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
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img->W), static_cast<png_uint_32>(img->H), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop the alpha byte of each pixel
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
  if (img.W <= 0 || img.H <= 0 || img.Pix.size() != static_cast<size_t>(img.W) * img.H * 4) {
    return base::Error::Format("png: invalid image size {}x{}", img.W, img.H);
  }
  bool opaque = true;
  for (size_t i = 3; i < img.Pix.size(); i += 4) {
    if (img.Pix[i] != 0xff) {
      opaque = false;
      break;
    }
  }
  std::vector<png_bytep> rows(static_cast<size_t>(img.H));
  for (int y = 0; y < img.H; y++) rows[y] = const_cast<png_bytep>(img.At(0, y));
  PngSink sink;
  if (!EncodeRows(&sink, &img, opaque, &rows)) return base::Error::New("png: " + sink.error);
  return std::move(sink.out);
}

bool validSKU(std::string_view sku) {
  if (sku.empty() || sku.size() > 64) return false;
  for (char c : sku) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ' ' || c == '-';
    if (!ok) return false;
  }
  return sku.find("..") == std::string_view::npos;
}

std::string ProductImage(const std::string& folder, std::string_view sku, base::Env* env) {
  std::vector<std::string> names = PhotoNames(folder, sku, env);
  return names.empty() ? std::string() : base::JoinPath(folder, names.front());
}

base::Error SaveProductImage(const std::string& folder, std::string_view sku_in, std::string_view filename,
                             const ByteReader& read, base::Env* env) {
  std::string sku(base::TrimSpace(sku_in));
  if (!validSKU(sku)) return base::Error::Format("product ID {} cannot be used as a file name", base::Quote(sku));
  std::string ext = base::ToLowerAscii(base::Extension(filename));
  if (!IsPhotoExt(ext)) return base::Error::New("use a .jpg, .png or .webp photo");
  if (base::Error e = env->MkdirAll(folder, 0755)) return e;

  // One byte past the cap tells an over-long upload apart; it is refused
  // rather than stored cut short.
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxPhotoBytes) {
    size_t want = std::min<uint64_t>(sizeof buf, kMaxPhotoBytes + 1 - data.size());
    auto n = read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buf, std::min(*n, want));
  }
  if (data.size() > kMaxPhotoBytes) return base::Error::New("that photo is larger than 15 MiB");

  auto header = sniffImage(data);
  if (!header) return base::Error::New("that file is not a photo we can read");
  if (static_cast<uint64_t>(header->W) * static_cast<uint64_t>(header->H) > kMaxPhotoPixels) {
    return base::Error::Format("that photo is too large ({}x{} pixels)", header->W, header->H);
  }

  // The new photo is written first, so a failed write keeps the old one.
  std::string name = sku + ext;
  std::vector<std::string> old = PhotoNames(folder, sku, env);
  if (base::Error e = env->WriteFile(base::JoinPath(folder, name), data, 0644)) return e;
  for (const std::string& o : old) {
    if (o == name) continue;
    if (base::Error e = env->Remove(base::JoinPath(folder, o))) return e;
  }
  return base::Error();
}

base::Error SaveProductImage(const std::string& folder, std::string_view sku, std::string_view filename,
                             std::string_view data, base::Env* env) {
  size_t off = 0;
  ByteReader r = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  return SaveProductImage(folder, sku, filename, r, env);
}

std::optional<Image> thumb(const std::string& path, int size, base::Env* env) {
  if (path.empty() || size <= 0) return std::nullopt;
  auto bytes = env->ReadFile(path);
  if (!bytes.ok()) return std::nullopt;
  auto src = decodeImage(*bytes);
  if (!src) return std::nullopt;
  int64_t w = src->W, h = src->H, s = size;
  int64_t tw, th;
  if (h < w) {
    tw = s;
    th = h * s / w;
  } else {
    tw = w * s / h;
    th = s;
  }
  tw = std::max<int64_t>(tw, 1);
  th = std::max<int64_t>(th, 1);
  Image out = Image::Filled(static_cast<int>(tw), static_cast<int>(th), 0, 0, 0, 0);
  int ok = stbir_resize_uint8_generic(src->Pix.data(), src->W, src->H, src->W * 4, out.Pix.data(), out.W, out.H,
                                      out.W * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace shop
