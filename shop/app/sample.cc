/*
 * Builds a demo shop from tables compiled into the program. WriteSample turns the product table
 * into rows, writes them with the FAQ and slot rows as a workbook, passes the same product rows on
 * to writeSamplePhotos, and ends with the QR image. samplePhoto paints each missing photo, with
 * its background from sampleColour and its text split by sampleNameLines. The steps exchange rows
 * of CellValue, and the photo step relies on the column order: SKU first, name second.
 */
#include "shop/app/sample.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unicase.h"
#include "formats/qr.h"
#include "formats/raster.h"
#include "shop/documents/shopfile.h"

namespace shop::app {

namespace {

// The field types follow the alternatives of CellValue: price is a double and stock an int64_t, so
// sampleProductRows can pass both on as numbers.
struct SampleProduct {
  const char* sku;
  const char* name;
  const char* description;
  double price;
  int64_t stock;
  const char* keywords;
};

const SampleProduct kProducts[] = {
    {"HON-500", "Raw honey 500g", "Unfiltered wildflower honey", 9.5, 20, "honey, raw, wildflower, sweet"},
    {"HON-250", "Manuka style honey 250g", "Dark forest honey", 14.9, 8, "honey, forest, dark"},
    {"OIL-500", "Cold-pressed coconut oil 500ml", "Virgin, cold-pressed", 7.8, 25, "coconut, oil, cold-pressed"},
    {"OIL-OLV", "Extra virgin olive oil 750ml", "First cold press", 11.4, 15, "olive, oil"},
    {"FLR-MIL", "Millet flour 1kg", "Stone-ground pearl millet", 4.2, 30, "millet, flour, gluten-free"},
    {"FLR-BUC", "Buckwheat flour 1kg", "Stone-ground", 4.6, 18, "buckwheat, flour, gluten-free"},
    {"TEA-HRB", "Herbal tea, chamomile and mint", "20 bags", 5.3, 40, "tea, herbal, chamomile, mint"},
    {"TEA-GRN", "Green tea, loose leaf 100g", "Spring harvest", 6.9, 22, "tea, green, loose"},
    {"SOP-BWX", "Beeswax soap bar", "Handmade, unscented", 4.5, 35, "soap, beeswax, handmade"},
    {"SOP-LAV", "Lavender soap bar", "Handmade with lavender oil", 4.9, 28, "soap, lavender"},
    {"NUT-ALB", "Almond butter 250g", "Roasted, no added sugar", 8.4, 16, "almond, butter, nut"},
    {"NUT-PNB", "Peanut butter 350g", "Crunchy", 5.6, 20, "peanut, butter, nut"},
    {"GRN-OAT", "Rolled oats 1kg", "Whole grain", 3.9, 30, "oats, oat, porridge"},
    {"DRY-DAT", "Medjool dates 500g", "Soft and sweet", 9.9, 12, "dates, dried, fruit"},
    {"SPC-TUR", "Turmeric powder 100g", "Ground turmeric root", 3.4, 26, "turmeric, spice"},
};

// The prefix is compared whole and case-sensitively, without the dash.
struct PrefixColour {
  const char* prefix;
  SampleColour colour;
};

const PrefixColour kColours[] = {
    {"HON", {243, 198, 95}},  {"OIL", {201, 216, 143}}, {"FLR", {232, 220, 196}}, {"TEA", {159, 201, 154}},
    {"SOP", {217, 200, 232}}, {"NUT", {210, 166, 121}}, {"GRN", {230, 211, 163}},
};
// Used when no prefix matches; in the sample table that is DRY-DAT and SPC-TUR.
constexpr SampleColour kOtherColour{221, 221, 221};

constexpr formats::Rgb kInk{34, 34, 34};

// The white panel: opacity 208 of 255, over [40,440) x [300,440).
constexpr int kPanelAlpha = 208;
constexpr int kPanelX0 = 40, kPanelY0 = 300, kPanelX1 = 440, kPanelY1 = 440;

// Gives a cell as text, so a SKU or name stored as a number still works for the photo and its file
// name. A value that is neither string nor int64_t has to be a double, since std::get throws
// otherwise.
std::string cellText(const formats::CellValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return base::FormatFloat(std::get<double>(v));
}

// Non-premultiplied white at kPanelAlpha drawn over an opaque pixel, with
// the 16-bit arithmetic of a Porter-Duff "over".
uint8_t overWhite(uint8_t dst) {
  const uint32_t sa = kPanelAlpha * 0x101u;         // source alpha, 16 bit
  const uint32_t sc = 0xffffu * sa / 0xffffu;       // premultiplied white
  const uint32_t dc = dst * 0x101u;
  // The products stay below 2^32, so uint32_t is wide enough. With alpha 208, sa and sc are 53456:
  // dst 0 gives 208, dst 255 stays 255, and the blue 95 of the HON background gives 24415 * 12079
  // / 65535 + 53456 = 57956, which is 226 after the shift.
  const uint32_t out = dc * (0xffffu - sa) / 0xffffu + sc;
  return static_cast<uint8_t>(out >> 8);
}

// Left edge that centres the text: 100 pixels of text start at (480 - 100) / 2 = 190. Text wider
// than the photo gives a negative start.
int centred(formats::Face& f, std::string_view text) { return (kSamplePhotoSize - f.MeasurePx(text)) / 2; }

}  // namespace

std::vector<std::vector<formats::CellValue>> sampleProductRows() {
  std::vector<std::vector<formats::CellValue>> rows;
  rows.push_back({std::string("sku"), std::string("name"), std::string("description"), std::string("price"),
                  std::string("stock"), std::string("keywords"), std::string("type"), std::string("minutes")});
  for (const SampleProduct& p : kProducts) {
    // The values must stay in the order of the header row above. Price and stock go in as numbers,
    // and the empty last cell leaves minutes blank for products.
    rows.push_back({std::string(p.sku), std::string(p.name), std::string(p.description), p.price, p.stock,
                    std::string(p.keywords), std::string("product"), std::string()});
  }
  return rows;
}

std::vector<std::vector<formats::CellValue>> sampleFAQRows() {
  // Converts the literals to std::string so that each cell holds the string alternative of
  // CellValue.
  auto row = [](const char* q, const char* a, const char* k) {
    return std::vector<formats::CellValue>{std::string(q), std::string(a), std::string(k)};
  };
  return {
      row("question", "answer", "keywords"),
      row("What are your opening hours?",
          "We are open Monday to Saturday, 09:00 to 18:00. Orders by chat are welcome any time.",
          "hours, open, opening, time, closed"),
      row("Where do you deliver?",
          "We deliver within the city and nearby towns. Delivery is free above INR 500, otherwise INR 50.",
          "deliver, delivery, area, ship, shipping, where"),
      row("Can I return an item?",
          "Unopened items can be returned within 14 days. Write to us here with your order number.",
          "return, returns, refund, exchange"),
      row("Are your products certified organic?",
          "Yes. All food items are certified organic under the EU organic label; certificates are available on "
          "request.",
          "organic, certified, certificate, certification, bio"),
  };
}

std::vector<std::vector<formats::CellValue>> sampleSlotRows() {
  return {
      {std::string("label"), std::string("capacity")},
      {std::string("Saturday 10:00-12:00"), int64_t{8}},
      {std::string("Saturday 14:00-16:00"), int64_t{8}},
      {std::string("Monday 17:00-19:00"), int64_t{6}},
  };
}

SampleColour sampleColour(const std::string& sku) {
  // Without a dash, find gives npos and the whole SKU is the prefix. HON-500 becomes HON and
  // matches; HONEY-1 becomes HONEY and does not.
  const std::string prefix = sku.substr(0, sku.find('-'));
  for (const PrefixColour& c : kColours) {
    if (prefix == c.prefix) return c.colour;
  }
  return kOtherColour;
}

NameLines sampleNameLines(const std::string& name) {
  NameLines out;
  for (const std::string& w : base::Fields(name)) {
    if (out.line2.empty() && out.line1.size() + w.size() < 20) {
      if (!out.line1.empty()) out.line1 += ' ';
      out.line1 += w;
    } else {
      if (!out.line2.empty()) out.line2 += ' ';
      out.line2 += w;
    }
  }
  return out;
}

base::Result<Image> samplePhoto(const std::string& sku, const std::string& name) {
  // Both faces are loaded before any painting, so a font error returns without an image being
  // built.
  auto bold = formats::face(formats::SansBold(), 40);
  if (!bold.ok()) return bold.error();
  auto regular = formats::face(formats::SansRegular(), 22);
  if (!regular.ok()) return regular.error();

  const SampleColour bg = sampleColour(sku);
  Image img = Image::Filled(kSamplePhotoSize, kSamplePhotoSize, bg.R, bg.G, bg.B, 255);
  // The panel is blended before any text is drawn; the other way round it would lighten the ink
  // inside it. Alpha is left at the 255 set by Filled.
  for (int y = kPanelY0; y < kPanelY1; ++y) {
    for (int x = kPanelX0; x < kPanelX1; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = overWhite(p[0]);
      p[1] = overWhite(p[1]);
      p[2] = overWhite(p[2]);
    }
  }

  const std::vector<std::string> words = base::Fields(name);
  // A blank name has no words, so the initial is skipped and there is no first word to index.
  if (!words.empty()) {
    size_t n = 0;
    // Decodes a whole code point, not a byte, so a first letter of several bytes stays intact when
    // it is upper-cased.
    uint32_t cp = base::DecodeRune(words[0], 0, &n);
    std::string initial;
    base::AppendRune(initial, base::ToUpperRune(cp));
    bold->Draw(img, centred(*bold, initial), 180, initial, kInk);
  }
  const NameLines lines = sampleNameLines(name);
  regular->Draw(img, centred(*regular, lines.line1), 360, lines.line1, kInk);
  regular->Draw(img, centred(*regular, lines.line2), 395, lines.line2, kInk);
  regular->Draw(img, centred(*regular, sku), 425, sku, kInk);
  return img;
}

base::Error writeSamplePhotos(const std::string& folder, const std::vector<std::vector<formats::CellValue>>& rows,
                              base::Env* env) {
  if (base::Error e = env->MkdirAll(folder, 0755)) return e;
  for (const auto& row : rows) {
    // Both the SKU and the name are read below, so a shorter row is passed over without an error.
    if (row.size() < 2) continue;
    const std::string sku = cellText(row[0]);
    const std::string name = cellText(row[1]);
    if (sku == "sku" && name == "name") continue;  // the header row
    // Checked before painting, so an owner's own picture is kept and a repeated run only fills the
    // gaps.
    if (!ProductImage(folder, sku, env).empty()) continue;
    auto img = samplePhoto(sku, name);
    if (!img.ok()) return img.error();
    auto png = formats::EncodePNG(*img);
    if (!png.ok()) return png.error();
    if (base::Error e = env->WriteFile(base::JoinPath(folder, sku + ".png"), *png, 0666)) return e;
  }
  return {};
}

base::Result<Image> sampleQR(const std::string& text, int size) { return formats::QRImage(text, size); }

base::Error WriteSample(const std::string& folder, base::Env* env) {
  if (base::Error e = env->MkdirAll(folder, 0755)) return e;
  // Kept in a variable because the workbook and the photos both use it, which makes the image
  // names match the SKUs in the sheet.
  const std::vector<std::vector<formats::CellValue>> products = sampleProductRows();
  const std::vector<sheetData> sheets = {
      {"Products", products},
      {"FAQ", sampleFAQRows()},
      {"Delivery slots", sampleSlotRows()},
  };
  if (base::Error e = writeWorkbook(base::JoinPath(folder, "products.xlsx"), sheets, env)) return e;
  if (base::Error e = writeSamplePhotos(base::JoinPath(folder, "images"), products, env)) return e;
  auto qr = sampleQR(kSamplePayLink, kSampleQRSize);
  if (!qr.ok()) return qr.error();
  // Encoded in memory before the file is opened for writing, so a failure here leaves an earlier
  // QR image as it was.
  auto png = formats::EncodePNG(*qr);
  if (!png.ok()) return png.error();
  return env->WriteFile(base::JoinPath(folder, "payment-qr-demo.png"), *png, 0644);
}

}  // namespace shop::app
