/*
 * Turns an order into a one-page invoice or receipt image and saves it as a PNG. renderDoc gathers
 * the settings, order lines and photo thumbnails into a DocInput, and drawDoc lays that out
 * without touching the store, so the layout can be tried with hand-made input. drawDoc has to wrap
 * the delivery address and choose the row height before it creates the image, because the page
 * height follows from both. WriteInvoice and WriteReceipt run the whole path, and only the
 * receipt's path is recorded in the store.
 */
#include "shop/documents/receipt.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "formats/raster.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop {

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
  // With this extra entry slice(pos, count) can reach the end of the text without a special case.
  at.push_back(text.size());
  auto slice = [&](size_t from, size_t to) { return text.substr(at[from], at[to] - at[from]); };

  std::vector<std::string> lines;
  if (width <= 0) return lines;
  size_t pos = 0;
  while (pos < count) {
    // Text is left over but the lines are used up. The last line is cut to width - 3 code points
    // before the dots go on, so for widths above 3 it still fits; at 3 or less the whole line
    // becomes "...".
    if (static_cast<int>(lines.size()) >= max_lines) {
      // With max_lines of 0 or less there is no line to put the dots on, and the result stays
      // empty.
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
      // Searches backwards for the last break within the width. "aaaa bbbb cccc" at width 10 finds
      // the blank at k = 9 and takes 10, giving "aaaa bbbb" and then "cccc". Position 0 is not
      // tried, and without a break the word is cut at the full width.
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
    // Advances by the untrimmed length, which is at least 1, so the loop ends even when trimming
    // leaves an empty line.
    pos += take;
  }
  return lines;
}

// ---- Drawing ----

namespace {

constexpr int kW = 760;
constexpr formats::Rgb kInk{0x22, 0x22, 0x22};
constexpr formats::Rgb kMuted{0x77, 0x77, 0x77};

// A name longer than `max` bytes keeps the whole characters that fit in
// max - 1 bytes, then ".": a cut inside a UTF-8 sequence would draw as a
// replacement mark.
std::string CutName(const std::string& name, size_t max) {
  // The limit counts bytes, not characters. With max = 34 a 40-byte ASCII name keeps 33 bytes and
  // the "." makes 34. max must be at least 1, as max - 1 is unsigned.
  if (name.size() <= max) return name;
  size_t keep = 0;
  while (keep < name.size()) {
    size_t n;
    base::DecodeRune(name, keep, &n);
    if (keep + n > max - 1) break;
    keep += n;
  }
  return name.substr(0, keep) + ".";
}

// Pairs each drawn text with its DrawnText record, so the recorded layout cannot drift from the
// pixels. Holds references only: the image and the list must outlive it.
class Page {
 public:
  Page(Image& img, std::vector<DrawnText>* texts) : img_(img), texts_(texts) {}

  void Text(formats::Face& f, const char* style, int x, int y, const std::string& s, bool muted) {
    f.Draw(img_, x, y, s, muted ? kMuted : kInk);
    if (texts_ != nullptr) texts_->push_back({s, x, y, style, muted});
  }
  void Right(formats::Face& f, const char* style, int x, int y, const std::string& s, bool muted) {
    // x is the right edge here, and the record gets the computed left edge.
    Text(f, style, x - f.MeasurePx(s), y, s, muted);
  }

 private:
  Image& img_;
  std::vector<DrawnText>* texts_;
};

}  // namespace

Image drawDoc(const DocInput& in, std::vector<DrawnText>* texts) {
  // The built-in fonts always parse; value() cannot fail on them.
  formats::Face title = formats::face(formats::SansBold(), 30).value();
  formats::Face bold = formats::face(formats::SansBold(), 18).value();
  formats::Face reg = formats::face(formats::SansRegular(), 18).value();

  bool thumbs = false;
  // One photo is enough to give all rows the tall layout, which keeps the columns aligned.
  for (const DocLine& l : in.Lines) thumbs = thumbs || l.Thumb.has_value();
  const int R = thumbs ? 76 : 34;
  std::vector<std::string> deliver;
  if (!in.DeliverTo.empty()) deliver = wrapText("Deliver to: " + in.DeliverTo, 70, 3);
  const int N = static_cast<int>(deliver.size());
  // The shop address's 28 pixels are not counted and come out of the bottom margin: two plain
  // lines give 2 * 34 + 330 = 398, with the footer baseline at 348, or 376 with an address.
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
                               : "Paid " + (in.PaidAt.empty() ? in.Drawn : in.PaidAt);
  page.Text(reg, "regular", 40, Y, pay, true);
  page.Right(reg, "regular", 720, Y, in.InvoiceNo, true);
  for (const std::string& line : deliver) {
    Y += 24;
    page.Text(reg, "regular", 40, Y, line, true);
  }
  formats::FillRect(img, 40, Y + 20, 720, Y + 21, kMuted);

  Y += 50;
  page.Text(bold, "bold", 40, Y, "Item", false);
  page.Right(bold, "bold", 470, Y, "Qty", false);
  page.Right(bold, "bold", 590, Y, "Unit", false);
  page.Right(bold, "bold", 720, Y, "Amount", false);

  for (const DocLine& l : in.Lines) {
    // Y moves before the row is drawn, so after the loop it is the last row's baseline and the
    // rule, total and footer hang from it.
    Y += R;
    int base = Y;
    std::string name;
    int nx = 40;
    if (R == 34) {
      name = CutName(l.Name, 34);
    } else {
      // Centres the photo in a 64-pixel box from x = 40 to 104 and around Y - 38. A photo 64 high
      // covers Y - 70 to Y - 6, inside the 76-pixel row.
      if (l.Thumb) formats::DrawOver(img, *l.Thumb, 40 + (64 - l.Thumb->W) / 2, Y - 38 - l.Thumb->H / 2);
      // The name starts at 120 instead of 40, so it gets fewer bytes before the Qty column.
      name = CutName(l.Name, 26);
      nx = 120;
      base = Y - 24;
    }
    page.Text(reg, "regular", nx, base, name, false);
    page.Right(reg, "regular", 470, base, fmt::format("{}", l.Qty), false);
    page.Right(reg, "regular", 590, base, fmt::format("{:.2f}", l.Price), false);
    // Computed for display only; the total below is the order's stored one, not the sum of these.
    page.Right(reg, "regular", 720, base, fmt::format("{:.2f}", static_cast<double>(l.Qty) * l.Price), false);
  }
  formats::FillRect(img, 40, Y + 20, 720, Y + 21, kMuted);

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
                std::vector<DrawnText>* texts, formats::DecodeBudget* decodes) {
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
  in.Drawn = Stamp(s.Now());
  in.DeliverTo = o.DeliverTo;
  std::map<int64_t, std::string> skus;
  if (!photos.empty()) skus = skuByID(s);
  // Made once per photo file, beside the photos folder (the owner's).
  const std::string thumbs = photos.empty() ? std::string() : base::JoinPath(base::DirName(photos), "thumbs");
  for (const Item& it : o.Items) {
    DocLine l;
    l.Name = it.Name;
    l.Qty = it.Qty;
    l.Price = it.Price;
    if (!photos.empty()) {
      auto sku = skus.find(it.ProductID);
      // A product missing from the map, or one without a usable photo, still gets its line, just
      // without a thumbnail.
      if (sku != skus.end()) l.Thumb = cachedThumb(ProductImage(photos, sku->second, env), 64, thumbs, env, decodes);
    }
    in.Lines.push_back(std::move(l));
  }
  return drawDoc(in, texts);
}

WrittenFile WriteInvoice(Store& s, const Order& o, const std::string& dir, base::Env* env,
                         formats::DecodeBudget* decodes) {
  Image img = renderDoc(s, o, base::JoinPath(dir, "images"), true, env, nullptr, decodes);
  return formats::writePNG(base::JoinPath(dir, "invoices"), fmt::format("invoice-{}.png", o.ID), img, env);
}

WrittenFile WriteReceipt(Store& s, const Order& o, const std::string& dir, base::Env* env,
                         formats::DecodeBudget* decodes) {
  Image img = renderDoc(s, o, base::JoinPath(dir, "images"), false, env, nullptr, decodes);
  WrittenFile w = formats::writePNG(base::JoinPath(dir, "receipts"), fmt::format("receipt-{}.png", o.ID), img, env);
  // The store is told of the receipt only once the file is written, so it does not record a path
  // whose write failed.
  if (!w.Err.ok()) return w;
  w.Err = s.SaveReceipt(o.ID, w.Path);
  return w;
}

}  // namespace shop
