#include "shop/documents/receipt.h"

#include <ctime>
#include <unordered_map>

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "base/embed.h"
#include "base/strings.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

VENDARA_DECLARE_EMBEDDED(font_sans);
VENDARA_DECLARE_EMBEDDED(font_sans_bold);

namespace shop {

std::string_view SansRegular() { return VENDARA_EMBEDDED(font_sans); }
std::string_view SansBold() { return VENDARA_EMBEDDED(font_sans_bold); }

// ---- Faces ----

namespace {

struct Glyph {
  FT_UInt index = 0;            // glyph index in the face
  int64_t advance = 0;          // hinted advance, 26.6
  int left = 0;                 // bitmap left of the pen
  int top = 0;                  // bitmap top above the baseline
  int w = 0;                    // bitmap width
  int h = 0;                    // bitmap rows
  std::vector<uint8_t> cover;   // w*h coverage bytes
};

}  // namespace

struct Face::Rep {
  FT_Library lib = nullptr;
  FT_Face ft = nullptr;
  bool kerning = false;
  std::unordered_map<uint32_t, Glyph> glyphs;

  ~Rep() {
    if (ft != nullptr) FT_Done_Face(ft);
    if (lib != nullptr) FT_Done_FreeType(lib);
  }

  const Glyph& Get(uint32_t cp) {
    auto it = glyphs.find(cp);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    g.index = FT_Get_Char_Index(ft, cp);  // 0, the missing-glyph box, for unknown code points
    if (FT_Load_Glyph(ft, g.index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
      g.advance = ft->glyph->advance.x;
      if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = ft->glyph->bitmap;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          g.left = ft->glyph->bitmap_left;
          g.top = ft->glyph->bitmap_top;
          g.w = static_cast<int>(bm.width);
          g.h = static_cast<int>(bm.rows);
          g.cover.resize(static_cast<size_t>(g.w) * g.h);
          for (int y = 0; y < g.h; y++) {
            const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            std::copy(row, row + g.w, g.cover.begin() + static_cast<ptrdiff_t>(y) * g.w);
          }
        }
      }
    }
    return glyphs.emplace(cp, std::move(g)).first->second;
  }

  int64_t Kern(FT_UInt prev, FT_UInt cur) {
    if (!kerning || prev == 0 || cur == 0) return 0;
    FT_Vector d{0, 0};
    if (FT_Get_Kerning(ft, prev, cur, FT_KERNING_DEFAULT, &d) != 0) return 0;
    return d.x;
  }

  // Calls fn(glyph, kerning before it) for each code point of s in order,
  // so that measuring and drawing lay a text out alike.
  template <typename Fn>
  void EachGlyph(std::string_view s, Fn fn) {
    FT_UInt prev = 0;
    for (size_t i = 0; i < s.size();) {
      size_t n;
      uint32_t cp = base::DecodeRune(s, i, &n);
      i += n;
      const Glyph& g = Get(cp);
      fn(g, Kern(prev, g.index));
      prev = g.index;
    }
  }
};

Face::Face(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;
Face::~Face() = default;

base::Result<Face> face(std::string_view ttf, double size) {
  auto rep = std::make_unique<Face::Rep>();
  if (FT_Init_FreeType(&rep->lib) != 0) return base::Error::New("font: cannot start FreeType");
  if (FT_New_Memory_Face(rep->lib, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0,
                         &rep->ft) != 0) {
    return base::Error::New("font: cannot read the font data");
  }
  if (FT_Set_Char_Size(rep->ft, 0, static_cast<FT_F26Dot6>(size * 64 + 0.5), 72, 72) != 0) {
    return base::Error::Format("font: cannot set size {}", size);
  }
  rep->kerning = FT_HAS_KERNING(rep->ft);
  return Face(std::move(rep));
}

int64_t Face::Measure(std::string_view s) {
  int64_t w = 0;
  rep_->EachGlyph(s, [&](const Glyph& g, int64_t kern) { w += kern + g.advance; });
  return w;
}

void Face::Draw(Image& dst, int x, int y, std::string_view s, Rgb ink) {
  int64_t pen = static_cast<int64_t>(x) * 64;
  rep_->EachGlyph(s, [&](const Glyph& g, int64_t kern) {
    pen += kern;
    int gx = static_cast<int>(pen >> 6) + g.left;
    int gy = y - g.top;
    for (int row = 0; row < g.h; row++) {
      int py = gy + row;
      if (py < 0 || py >= dst.H) continue;
      for (int col = 0; col < g.w; col++) {
        int px = gx + col;
        if (px < 0 || px >= dst.W) continue;
        unsigned a = g.cover[static_cast<size_t>(row) * g.w + col];
        if (a == 0) continue;
        uint8_t* p = dst.At(px, py);
        // Ink over the page; the page stays opaque.
        p[0] = static_cast<uint8_t>((ink.R * a + p[0] * (255 - a) + 127) / 255);
        p[1] = static_cast<uint8_t>((ink.G * a + p[1] * (255 - a) + 127) / 255);
        p[2] = static_cast<uint8_t>((ink.B * a + p[2] * (255 - a) + 127) / 255);
        p[3] = static_cast<uint8_t>(a + p[3] * (255 - a) / 255);
      }
    }
    pen += g.advance;
  });
}

// ---- Word wrapping ----

std::vector<std::string> wrapText(std::string_view text, int width, int max_lines) {
  // Byte offset of every code point, and one past the end.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size();) {
    at.push_back(i);
    size_t n;
    base::DecodeRune(text, i, &n);
    i += n;
  }
  const size_t count = at.size();
  at.push_back(text.size());
  auto slice = [&](size_t from, size_t to) { return text.substr(at[from], at[to] - at[from]); };

  std::vector<std::string> lines;
  if (width <= 0) return lines;
  size_t pos = 0;
  while (pos < count) {
    if (static_cast<int>(lines.size()) >= max_lines) {
      if (lines.empty()) break;
      std::string& last = lines.back();
      size_t keep = width > 3 ? static_cast<size_t>(width - 3) : 0;
      if (base::RuneCount(last) > keep) last = std::string(base::TruncateRunes(last, keep));
      last += "...";
      break;
    }
    size_t take;
    if (count - pos > static_cast<size_t>(width)) {
      take = static_cast<size_t>(width);
      for (size_t k = static_cast<size_t>(width); k-- > 1;) {
        char c = text[at[pos + k]];
        if (c == ' ' || c == ',' || c == '/') {
          take = k + 1;
          break;
        }
      }
    } else {
      take = count - pos;
    }
    lines.emplace_back(base::TrimSpace(slice(pos, pos + take)));
    pos += take;
  }
  return lines;
}

// ---- Drawing ----

namespace {

constexpr int kW = 760;
constexpr Rgb kInk{0x22, 0x22, 0x22};
constexpr Rgb kMuted{0x77, 0x77, 0x77};

void FillRect(Image& img, int x0, int y0, int x1, int y1, Rgb c) {
  for (int y = std::max(y0, 0); y < std::min(y1, img.H); y++) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.W); x++) {
      uint8_t* p = img.At(x, y);
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = 0xff;
    }
  }
}

// `src` over `dst` with its top left at (x, y).
void DrawOver(Image& dst, const Image& src, int x, int y) {
  for (int sy = 0; sy < src.H; sy++) {
    int dy = y + sy;
    if (dy < 0 || dy >= dst.H) continue;
    for (int sx = 0; sx < src.W; sx++) {
      int dx = x + sx;
      if (dx < 0 || dx >= dst.W) continue;
      const uint8_t* s = src.At(sx, sy);
      uint8_t* d = dst.At(dx, dy);
      unsigned a = s[3];
      for (int k = 0; k < 3; k++) d[k] = static_cast<uint8_t>((s[k] * a + d[k] * (255 - a) + 127) / 255);
      d[3] = static_cast<uint8_t>(a + d[3] * (255 - a) / 255);
    }
  }
}

std::string CutName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  return name.substr(0, max - 1) + ".";
}

class Page {
 public:
  Page(Image& img, std::vector<DrawnText>* texts) : img_(img), texts_(texts) {}

  void Text(Face& f, const char* style, int x, int y, const std::string& s, bool muted) {
    f.Draw(img_, x, y, s, muted ? kMuted : kInk);
    if (texts_ != nullptr) texts_->push_back({s, x, y, style, muted});
  }
  void Right(Face& f, const char* style, int x, int y, const std::string& s, bool muted) {
    Text(f, style, x - f.MeasurePx(s), y, s, muted);
  }

 private:
  Image& img_;
  std::vector<DrawnText>* texts_;
};

}  // namespace

Image drawDoc(const DocInput& in, std::vector<DrawnText>* texts) {
  // The built-in fonts always parse; value() cannot fail on them.
  Face title = face(SansBold(), 30).value();
  Face bold = face(SansBold(), 18).value();
  Face reg = face(SansRegular(), 18).value();

  bool thumbs = false;
  for (const DocLine& l : in.Lines) thumbs = thumbs || l.Thumb.has_value();
  const int R = thumbs ? 76 : 34;
  std::vector<std::string> deliver;
  if (!in.DeliverTo.empty()) deliver = wrapText("Deliver to: " + in.DeliverTo, 70, 3);
  const int N = static_cast<int>(deliver.size());
  const int H = R * static_cast<int>(in.Lines.size()) + 24 * N + 330;

  Image img = Image::Filled(kW, H, 0xff, 0xff, 0xff, 0xff);
  Page page(img, texts);
  const std::string amount = fmt::format("{} {:.2f}", in.Currency, in.Total);

  page.Text(title, "title", 40, 60, in.ShopName, false);
  int U = 60;
  if (!in.Address.empty()) {
    page.Text(reg, "regular", 40, 88, in.Address, true);
    U = 88;
  }
  page.Text(bold, "bold", 40, U + 40, in.Invoice ? "INVOICE" : "RECEIPT", false);
  page.Right(reg, "regular", 720, U + 40, fmt::format("Order {}", in.OrderID), false);

  int Y = U + 66;
  std::string pay = in.Invoice ? fmt::format("To pay {}, order {} in the payment note", amount, in.OrderID)
                               : "Paid " + (in.PaidAt.empty() ? now() : in.PaidAt);
  page.Text(reg, "regular", 40, Y, pay, true);
  page.Right(reg, "regular", 720, Y, in.InvoiceNo, true);
  for (const std::string& line : deliver) {
    Y += 24;
    page.Text(reg, "regular", 40, Y, line, true);
  }
  FillRect(img, 40, Y + 20, 720, Y + 21, kMuted);

  Y += 50;
  page.Text(bold, "bold", 40, Y, "Item", false);
  page.Right(bold, "bold", 470, Y, "Qty", false);
  page.Right(bold, "bold", 590, Y, "Unit", false);
  page.Right(bold, "bold", 720, Y, "Amount", false);

  for (const DocLine& l : in.Lines) {
    Y += R;
    int base = Y;
    std::string name;
    int nx = 40;
    if (R == 34) {
      name = CutName(l.Name, 34);
    } else {
      if (l.Thumb) DrawOver(img, *l.Thumb, 40 + (64 - l.Thumb->W) / 2, Y - 38 - l.Thumb->H / 2);
      name = CutName(l.Name, 26);
      nx = 120;
      base = Y - 24;
    }
    page.Text(reg, "regular", nx, base, name, false);
    page.Right(reg, "regular", 470, base, fmt::format("{}", l.Qty), false);
    page.Right(reg, "regular", 590, base, fmt::format("{:.2f}", l.Price), false);
    page.Right(reg, "regular", 720, base, fmt::format("{:.2f}", static_cast<double>(l.Qty) * l.Price), false);
  }
  FillRect(img, 40, Y + 20, 720, Y + 21, kMuted);

  page.Text(bold, "bold", 40, Y + 54, in.Invoice ? "Total to pay" : "Total paid", false);
  page.Right(bold, "bold", 720, Y + 54, amount, false);

  std::string foot;
  if (in.Invoice) {
    foot = "Pay with the QR or link in the next message. Receipt follows.";
  } else {
    foot = std::string(base::TrimSpace(in.Footer));
    if (foot.empty()) foot = "Thank you.";
  }
  page.Text(reg, "regular", 40, Y + 104, foot, true);
  return img;
}

// ---- Writing ----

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

}  // namespace shop

// ---- Documents of an order ----

namespace shop {

std::map<int64_t, std::string> skuByID(Store& s) {
  std::map<int64_t, std::string> out;
  auto products = s.Products();
  if (!products.ok()) return out;
  for (const Product& p : *products) out[p.ID] = p.SKU;
  return out;
}

Image renderDoc(Store& s, const Order& o, const std::string& photos, bool invoice, base::Env* env,
                std::vector<DrawnText>* texts) {
  DocInput in;
  in.Invoice = invoice;
  in.Currency = s.Get("currency");
  in.ShopName = s.Get("shop_name");
  in.Address = s.Get("address");
  if (!invoice) in.Footer = s.Get("receipt_footer");
  in.OrderID = o.ID;
  in.InvoiceNo = o.Invoice;
  in.Total = o.Total;
  in.PaidAt = o.PaidAt;
  in.DeliverTo = o.DeliverTo;
  std::map<int64_t, std::string> skus;
  if (!photos.empty()) skus = skuByID(s);
  for (const Item& it : o.Items) {
    DocLine l;
    l.Name = it.Name;
    l.Qty = it.Qty;
    l.Price = it.Price;
    if (!photos.empty()) {
      auto sku = skus.find(it.ProductID);
      if (sku != skus.end()) l.Thumb = thumb(ProductImage(photos, sku->second, env), 64, env);
    }
    in.Lines.push_back(std::move(l));
  }
  return drawDoc(in, texts);
}

WrittenFile WriteInvoice(Store& s, const Order& o, const std::string& dir, base::Env* env) {
  Image img = renderDoc(s, o, base::JoinPath(dir, "images"), true, env);
  return writePNG(base::JoinPath(dir, "invoices"), fmt::format("invoice-{}.png", o.ID), img, env);
}

WrittenFile WriteReceipt(Store& s, const Order& o, const std::string& dir, base::Env* env) {
  Image img = renderDoc(s, o, base::JoinPath(dir, "images"), false, env);
  WrittenFile w = writePNG(base::JoinPath(dir, "receipts"), fmt::format("receipt-{}.png", o.ID), img, env);
  if (!w.Err.ok()) return w;
  w.Err = s.SaveReceipt(o.ID, w.Path);
  return w;
}

}  // namespace shop
