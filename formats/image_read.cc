// The decodes that hold little memory: the check whether bytes decode
// (imageDecodes) and thumbnails (decodeThumbnail). Each estimates the peak
// it holds from the file's header and reserves it from the caller's
// DecodeBudget before it decodes.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>

#include <jpeglib.h>
#include <jerror.h>
#include <stb_image_resize.h>
#include <png.h>
#include <webp/decode.h>

#include "formats/decode_budget.h"
#include "formats/image.h"

namespace formats {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// How a decode takes its turn in its budget.
struct Turn {
  DecodeBudget* budget = nullptr;  // null: nothing to hold
  bool mayRefuse = false;          // TryReserve: refused when the line is full
  bool refused = false;            // set when it was
};

// Reserves `bytes` of the turn's budget into `*held`; false (and the turn
// marked refused) when TryReserve found the line full.
bool Hold(Turn* turn, uint64_t bytes, DecodeBudget::Reservation* held) {
  if (turn->budget == nullptr) return true;
  if (!turn->mayRefuse) {
    *held = turn->budget->Reserve(bytes);
    return true;
  }
  std::optional<DecodeBudget::Reservation> got = turn->budget->TryReserve(bytes);
  if (!got) {
    turn->refused = true;
    return false;
  }
  *held = std::move(*got);
  return true;
}

// Holds a whole decode's peak without refusal: the waiting form.
void Hold(DecodeBudget* budget, uint64_t bytes, DecodeBudget::Reservation* held) {
  Turn turn{budget};
  (void)Hold(&turn, bytes, held);
}

uint64_t Pixels(int w, int h) { return static_cast<uint64_t>(w) * static_cast<uint64_t>(h); }

// The intermediate scale of a thumbnail: its longer side at least this
// many times the thumbnail's, so the final Catmull-Rom pass still has
// detail to work with.
constexpr int kThumbDetail = 4;

// The size a w-by-h image takes fitted to a `size` square, keeping its
// aspect: the longer side becomes `size`, the shorter one is rounded down
// but at least 1.
void FitDims(int w, int h, int size, int* tw, int* th) {
  int64_t W = w, H = h, s = size;
  int64_t x, y;
  if (H < W) {
    x = s;
    y = H * s / W;
  } else {
    x = W * s / H;
    y = s;
  }
  *tw = static_cast<int>(std::max<int64_t>(x, 1));
  *th = static_cast<int>(std::max<int64_t>(y, 1));
}

// `src` scaled to exactly tw x th (Catmull-Rom, linear colour space).
std::optional<Image> ResizeTo(const Image& src, int tw, int th) {
  Image out = Image::Filled(tw, th, 0, 0, 0, 0);
  int ok = stbir_resize_uint8_generic(src.Pix.data(), src.W, src.H, src.W * 4, out.Pix.data(), out.W, out.H,
                                      out.W * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

// ---- Averaging rows into a smaller image --------------------------------

// Reduces RGBA rows, given top to bottom, by a whole factor on both axes:
// each output pixel is the alpha-weighted mean of its block.
class RowShrinker {
 public:
  RowShrinker(int w, int h, int factor)
      : w_(w), f_(std::max(factor, 1)), sums_(static_cast<size_t>((w + f_ - 1) / f_) * 4, 0),
        counts_(sums_.size() / 4, 0) {
    out_ = Image::Filled((w + f_ - 1) / f_, (h + f_ - 1) / f_, 0, 0, 0, 0);
  }

  // Takes the next row (w RGBA pixels).
  void Row(const uint8_t* px) {
    for (int x = 0; x < w_; x++, px += 4) {
      uint64_t* s = &sums_[static_cast<size_t>(x / f_) * 4];
      const uint64_t a = px[3];
      s[0] += px[0] * a;
      s[1] += px[1] * a;
      s[2] += px[2] * a;
      s[3] += a;
      counts_[x / f_]++;
    }
    if (++y_ % f_ == 0) Flush();
  }

  // The reduced image, with any last partial band of rows.
  Image Take() {
    if (y_ % f_ != 0) Flush();
    return std::move(out_);
  }

 private:
  void Flush() {
    const int oy = (y_ - 1) / f_;
    if (oy >= out_.H) return;
    for (int ox = 0; ox < out_.W; ox++) {
      uint64_t* s = &sums_[static_cast<size_t>(ox) * 4];
      uint8_t* p = out_.At(ox, oy);
      const uint64_t n = std::max<uint64_t>(counts_[ox], 1);
      if (s[3] > 0) {
        for (int c = 0; c < 3; c++) p[c] = static_cast<uint8_t>((s[c] + s[3] / 2) / s[3]);
      }
      p[3] = static_cast<uint8_t>((s[3] + n / 2) / n);
      s[0] = s[1] = s[2] = s[3] = 0;
      counts_[ox] = 0;
    }
  }

  int w_, f_, y_ = 0;
  std::vector<uint64_t> sums_;
  std::vector<uint32_t> counts_;
  Image out_;
};

// ---- PNG (libpng, row by row) -------------------------------------------

// PNG bytes read by libpng from memory; a short read ends the decode.
struct PngSource {
  std::string_view data;
  size_t off = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->data.size() - src->off < n) png_error(png, "unexpected end of data");
  std::memcpy(out, src->data.data() + src->off, n);
  src->off += n;
}
void PngReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngReadWarning(png_structp, png_const_charp) {}

// What a PNG read does with the pixels: with no shrinker the rows are
// decoded into one row buffer and dropped; with one, they are made RGBA
// and fed to it (an interlaced image is gathered whole in `whole` first).
struct PngJob {
  PngSource src;
  std::vector<uint8_t>* row = nullptr;    // one row, or the whole image
  RowShrinker* shrink = nullptr;          // null: only check
  bool interlaced = false;                // set by the read
};

// Reads every row of the PNG, each pass of an interlaced one in turn. Kept
// free of C++ objects with destructors: libpng leaves it by longjmp.
bool ReadPngRows(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngReadError, PngReadWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job->src, PngRead);
  // As the full decoder reads them: checksums are not checked, and the
  // size is bounded by the pixel cap alone.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  if (job->shrink != nullptr) {
    // 8-bit RGBA, 16-bit samples cut to their high byte, as the full
    // decoder gives them.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const size_t rowbytes = png_get_rowbytes(png, info);
  job->interlaced = passes > 1;
  // Passes fill in each row bit by bit: a shrunk interlaced image is read
  // whole first.
  const bool whole = job->interlaced && job->shrink != nullptr;
  job->row->resize(whole ? rowbytes * h : rowbytes);
  for (int p = 0; p < passes; p++) {
    for (png_uint_32 y = 0; y < h; y++) {
      png_bytep row = job->row->data() + (whole ? rowbytes * y : 0);
      png_read_row(png, row, nullptr);
      if (job->shrink != nullptr && !whole) job->shrink->Row(row);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (whole) {
    for (png_uint_32 y = 0; y < h; y++) job->shrink->Row(job->row->data() + rowbytes * y);
  }
  return true;
}

// The peak of a PNG read: a few rows, or the whole RGBA image when an
// interlaced one is shrunk (the header's interlace byte says).
uint64_t PngPeak(std::string_view b, const ImageHeader& h, bool shrink) {
  const bool interlaced = b.size() > 28 && b[28] != 0;
  uint64_t rows = static_cast<uint64_t>(h.W) * 8 * 4;
  if (shrink && interlaced) rows += Pixels(h.W, h.H) * 4;
  return rows + kMiB;
}

// ---- JPEG (libjpeg, scanline by scanline) -------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// Corrupt entropy-coded data is a warning to libjpeg, which goes on with
// grey blocks, as the full decoder goes on. A file that ends before its end
// marker, or whose scans do not fit its kind, the full decoder refuses, and
// so does this one.
void JpegMessage(j_common_ptr c, int level) {
  if (level >= 0) return;
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_NOT_SEQUENTIAL || code == JWRN_BOGUS_PROGRESSION) JpegFail(c);
}

// What a JPEG read does: scale the image down by 1/`denom` (DCT scaling)
// and hand its RGBA rows to the shrinker, or, with none, decode the rows
// and drop them. `hold` is told the peak before any pixel is decoded.
struct JpegJob {
  std::string_view data;
  int denom = 1;                                  // 1, 2, 4 or 8
  RowShrinker* shrink = nullptr;                  // null: only check
  std::vector<uint8_t>* row = nullptr;            // scratch for one row
  std::vector<uint8_t>* rgba = nullptr;           // one row as RGBA
  const std::function<bool(uint64_t)>* hold = nullptr;  // false: give up
  int outW = 0, outH = 0;                         // the scaled size, set by the read
};

// Coefficients, for a progressive or multi-scan file, else a few rows of
// each component, plus the libjpeg tables.
uint64_t JpegPeak(jpeg_decompress_struct* c) {
  uint64_t bytes = kMiB;
  const bool buffered = c->progressive_mode || jpeg_has_multiple_scans(c);
  for (int i = 0; i < c->num_components; i++) {
    const jpeg_component_info& ci = c->comp_info[i];
    if (buffered) {
      bytes += static_cast<uint64_t>(ci.width_in_blocks) * ci.height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
    } else {
      bytes += static_cast<uint64_t>(ci.width_in_blocks) * DCTSIZE * ci.v_samp_factor * DCTSIZE * 3;
    }
  }
  bytes += static_cast<uint64_t>(c->output_width) * 8 * 4;  // output rows
  return bytes;
}

// Kept free of C++ objects with destructors: libjpeg leaves it by longjmp.
bool ReadJpegRows(JpegJob* job) {
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.emit_message = JpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(job->data.data()),
               static_cast<unsigned long>(job->data.size()));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) JpegFail(reinterpret_cast<j_common_ptr>(&c));
  // What the full decoder takes: 8-bit Huffman-coded files of one, three
  // or four components.
  if (c.arith_code || c.data_precision != 8 ||
      (c.num_components != 1 && c.num_components != 3 && c.num_components != 4)) {
    JpegFail(reinterpret_cast<j_common_ptr>(&c));
  }
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned int>(job->denom);
  if (job->shrink == nullptr) {
    c.dct_method = JDCT_IFAST;
    c.do_fancy_upsampling = FALSE;  // the rows are dropped: the cheaper path
  }
  jpeg_calc_output_dimensions(&c);
  job->outW = static_cast<int>(c.output_width);
  job->outH = static_cast<int>(c.output_height);
  if (!(*job->hold)(JpegPeak(&c))) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_start_decompress(&c);
  const int comps = c.output_components;
  job->row->resize(static_cast<size_t>(c.output_width) * comps);
  job->rgba->resize(static_cast<size_t>(c.output_width) * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW rows[1] = {job->row->data()};
    if (jpeg_read_scanlines(&c, rows, 1) != 1) JpegFail(reinterpret_cast<j_common_ptr>(&c));
    if (job->shrink == nullptr) continue;
    const uint8_t* in = job->row->data();
    uint8_t* out = job->rgba->data();
    for (JDIMENSION x = 0; x < c.output_width; x++, in += comps, out += 4) {
      if (comps == 1) {
        out[0] = out[1] = out[2] = in[0];
      } else if (comps == 4) {
        // CMYK as Adobe writes it (inverted), multiplied out with K.
        for (int k = 0; k < 3; k++) out[k] = static_cast<uint8_t>((in[k] * in[3] + 127) / 255);
      } else {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      out[3] = 0xff;
    }
    job->shrink->Row(job->rgba->data());
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// ---- WebP (libwebp, scaled) ----------------------------------------------

// A lossy WebP is decoded a few macroblock rows at a time and its alpha
// plane whole; a lossless one holds every pixel (4 bytes) while it decodes,
// however small the output.
uint64_t WebpPeak(const WebPBitstreamFeatures& f, int outW, int outH) {
  uint64_t bytes = 4 * kMiB + Pixels(outW, outH) * 4;
  if (f.format == 1) {
    bytes += static_cast<uint64_t>(f.width) * 16 * 8;
    if (f.has_alpha) bytes += Pixels(f.width, f.height) * 2;
  } else {
    bytes += Pixels(f.width, f.height) * 4 + static_cast<uint64_t>(f.width) * 17 * 4;
  }
  return bytes;
}

// The WebP decoded by libwebp at outW x outH (its own area scaling). With
// `out` null the pixels are dropped.
bool DecodeWebpScaled(std::string_view b, int outW, int outH, Image* out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  if (WebPGetFeatures(data, b.size(), &config.input) != VP8_STATUS_OK) return false;
  config.options.use_scaling = 1;
  config.options.scaled_width = outW;
  config.options.scaled_height = outH;
  config.output.colorspace = MODE_RGBA;
  const bool ok = WebPDecode(data, b.size(), &config) == VP8_STATUS_OK;
  if (ok && out != nullptr) {
    *out = Image::Filled(outW, outH, 0, 0, 0, 0);
    const WebPRGBABuffer& px = config.output.u.RGBA;
    for (int y = 0; y < outH; y++) {
      std::memcpy(out->At(0, y), px.rgba + static_cast<size_t>(y) * px.stride, static_cast<size_t>(outW) * 4);
    }
  }
  WebPFreeDecBuffer(&config.output);
  return ok;
}

// ---- GIF (its first frame's codes walked) --------------------------------

// Bytes read as the full decoder reads them: past the end, zeros.
struct GifCursor {
  std::string_view b;
  size_t i = 0;
  int Get8() { return i < b.size() ? static_cast<uint8_t>(b[i++]) : 0; }
  int Get16() {
    int lo = Get8();
    return lo | (Get8() << 8);
  }
  void Skip(size_t n) { i = std::min(b.size(), i + n); }
};

// Walks the LZW codes of a frame's pixels with the full decoder's rules for
// what is broken, writing nothing.
bool GifRasterDecodes(GifCursor* s) {
  const int lzwSize = s->Get8();
  if (lzwSize > 12) return false;
  const int clear = 1 << lzwSize;
  bool first = true;
  int codesize = lzwSize + 1;
  int codemask = (1 << codesize) - 1;
  int avail = clear + 2;
  int oldcode = -1;
  int32_t bits = 0;
  int validBits = 0;
  int len = 0;
  for (;;) {
    if (validBits < codesize) {
      if (len == 0) {
        len = s->Get8();
        if (len == 0) return true;
      }
      --len;
      bits |= static_cast<int32_t>(s->Get8()) << validBits;
      validBits += 8;
      continue;
    }
    const int code = bits & codemask;
    bits >>= codesize;
    validBits -= codesize;
    if (code == clear) {
      codesize = lzwSize + 1;
      codemask = (1 << codesize) - 1;
      avail = clear + 2;
      oldcode = -1;
      first = false;
    } else if (code == clear + 1) {
      return true;
    } else if (code <= avail) {
      if (first) return false;
      if (oldcode >= 0) {
        if (++avail > 8192) return false;
      } else if (code == avail) {
        return false;
      }
      if ((avail & codemask) == 0 && avail <= 0x0fff) {
        codesize++;
        codemask = (1 << codesize) - 1;
      }
      oldcode = code;
    } else {
      return false;
    }
  }
}

// Whether the full decoder takes the GIF's first frame: the blocks before
// it, its place inside the screen, a colour table, and its codes.
bool GifDecodes(std::string_view b) {
  GifCursor s{b};
  s.Skip(6);  // "GIF87a" or "GIF89a"
  const int w = s.Get16();
  const int h = s.Get16();
  const int flags = s.Get8();
  s.Skip(2);  // background colour, aspect
  if (flags & 0x80) s.Skip(3u * (2u << (flags & 7)));
  for (;;) {
    const int tag = s.Get8();
    if (tag == 0x2c) {  // image descriptor
      const int x = s.Get16(), y = s.Get16(), fw = s.Get16(), fh = s.Get16();
      if (x + fw > w || y + fh > h) return false;
      const int local = s.Get8();
      if (local & 0x80) {
        s.Skip(3u * (2u << (local & 7)));
      } else if (!(flags & 0x80)) {
        return false;  // no colour table at all
      }
      return GifRasterDecodes(&s);
    }
    if (tag != 0x21) return false;  // the end before any frame, or unknown
    if (s.Get8() == 0xf9) {         // graphic control
      const int len = s.Get8();
      if (len != 4) {
        s.Skip(static_cast<size_t>(len));
        continue;
      }
      s.Skip(4);
    }
    for (int len = s.Get8(); len != 0; len = s.Get8()) s.Skip(static_cast<size_t>(len));
  }
}

// What the full decoder holds for a GIF: the screen three times over
// (frame, background, history) and the copy it returns.
uint64_t WholePeak(const ImageHeader& h) { return Pixels(h.W, h.H) * 13 + kMiB; }

// The longer side of a thumbnail's intermediate image for a `size` square.
int ThumbDetail(int size) { return size > INT32_MAX / kThumbDetail ? INT32_MAX : size * kThumbDetail; }

// (w, h) scaled to fit a `side` square, keeping the aspect, never larger.
void FitInside(int w, int h, int side, int* ow, int* oh) {
  if (std::max(w, h) <= side) {
    *ow = w;
    *oh = h;
    return;
  }
  FitDims(w, h, side, ow, oh);
}

// The header of bytes within the cap and the size limits of the decoders.
std::optional<ImageHeader> CappedHeader(std::string_view b) {
  auto h = sniffImage(b);
  if (!h || Pixels(h->W, h->H) > kMaxDecodePixels || b.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  return h;
}

}  // namespace

namespace {

// The check of imageDecodes and tryImageDecodes.
bool CheckDecodes(std::string_view b, Turn* turn) {
  auto h = CappedHeader(b);
  if (!h) return false;
  DecodeBudget::Reservation held;
  if (h->Format == "png") {
    if (!Hold(turn, PngPeak(b, *h, false), &held)) return false;
    std::vector<uint8_t> row;
    PngJob job{PngSource{b}, &row};
    return ReadPngRows(&job);
  }
  if (h->Format == "jpeg") {
    std::vector<uint8_t> row, rgba;
    const std::function<bool(uint64_t)> hold = [&](uint64_t bytes) { return Hold(turn, bytes, &held); };
    // Scaled by 1/8 every code is still decoded; only the transform is
    // cheaper and the rows smaller.
    JpegJob job{b, 8, nullptr, &row, &rgba, &hold};
    return ReadJpegRows(&job);
  }
  if (h->Format == "webp") {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &f) != VP8_STATUS_OK) return false;
    // Every pixel is decoded; the copy kept is a small one.
    int ow = 0, oh = 0;
    FitInside(f.width, f.height, 64, &ow, &oh);
    if (!Hold(turn, WebpPeak(f, ow, oh), &held)) return false;
    return DecodeWebpScaled(b, ow, oh, nullptr);
  }
  return GifDecodes(b);
}

}  // namespace

bool imageDecodes(std::string_view b, DecodeBudget* budget) {
  Turn turn{budget};
  return CheckDecodes(b, &turn);
}

ImageCheck tryImageDecodes(std::string_view b, DecodeBudget* budget) {
  Turn turn{budget, true};
  if (CheckDecodes(b, &turn)) return ImageCheck::kDecodes;
  return turn.refused ? ImageCheck::kBusy : ImageCheck::kBroken;
}

std::optional<Image> decodeThumbnail(std::string_view b, int size, DecodeBudget* budget) {
  if (size <= 0) return std::nullopt;
  auto h = CappedHeader(b);
  if (!h) return std::nullopt;
  const int detail = ThumbDetail(size);
  const int longer = std::max(h->W, h->H);
  // The whole factor that brings the longer side down towards `detail`.
  const int factor = std::max(1, longer / detail);
  DecodeBudget::Reservation held;
  std::optional<Image> reduced;
  if (h->Format == "png") {
    RowShrinker shrink(h->W, h->H, factor);
    const uint64_t out = Pixels(h->W / factor + 1, h->H / factor + 1) * 4 * 3;
    Hold(budget, PngPeak(b, *h, true) + out, &held);
    std::vector<uint8_t> rows;
    PngJob job{PngSource{b}, &rows, &shrink};
    if (!ReadPngRows(&job)) return std::nullopt;
    reduced = shrink.Take();
  } else if (h->Format == "jpeg") {
    // DCT scaling by up to 1/8 leaves the longer side at `detail` or more.
    int denom = 1;
    while (denom < 8 && longer / (denom * 2) >= detail) denom *= 2;
    std::vector<uint8_t> row, rgba;
    std::optional<RowShrinker> shrink;
    const int w = (h->W + denom - 1) / denom, ht = (h->H + denom - 1) / denom;
    const int rest = std::max(1, std::max(w, ht) / detail);
    shrink.emplace(w, ht, rest);
    const std::function<bool(uint64_t)> hold = [&](uint64_t bytes) {
      Hold(budget, bytes + Pixels(w / rest + 1, ht / rest + 1) * 4 * 3, &held);
      return true;
    };
    JpegJob job{b, denom, &*shrink, &row, &rgba, &hold};
    // The sizes libjpeg scales to are those computed above (rounded up).
    if (!ReadJpegRows(&job) || job.outW != w || job.outH != ht) return std::nullopt;
    reduced = shrink->Take();
  } else if (h->Format == "webp") {
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &f) != VP8_STATUS_OK) {
      return std::nullopt;
    }
    int ow = 0, oh = 0;
    FitInside(f.width, f.height, detail, &ow, &oh);
    Hold(budget, WebpPeak(f, ow, oh), &held);
    Image img;
    if (!DecodeWebpScaled(b, ow, oh, &img)) return std::nullopt;
    reduced = std::move(img);
  } else {
    Hold(budget, WholePeak(*h), &held);
    reduced = decodeImage(b);
  }
  if (!reduced) return std::nullopt;
  // Fitted by the photo's own size, which the reduced copy only rounds.
  int tw = 0, th = 0;
  FitDims(h->W, h->H, size, &tw, &th);
  return ResizeTo(*reduced, tw, th);
}

std::optional<Image> ResizeToFit(const Image& src, int size) {
  if (size <= 0 || src.W <= 0 || src.H <= 0 || src.Pix.size() != static_cast<size_t>(src.W) * src.H * 4) {
    return std::nullopt;
  }
  int tw = 0, th = 0;
  FitDims(src.W, src.H, size, &tw, &th);
  return ResizeTo(src, tw, th);
}

}  // namespace formats
