// Invoice and receipt images: one PNG page per document, drawn by the shop
// itself with the two built-in DejaVu faces of formats/raster.h, written to
// invoices/invoice-<order>.png and receipts/receipt-<order>.png under the
// data folder.
//
// Page layout (W = 760, row height R = 76 when a line has a thumbnail, else
// 34, N delivery-address lines): the page is R * lines + 24 * N + 330 pixels
// high. Baselines, without a shop address or delivery address: title 100,
// pay line 126, column heads 176, rows 210, 244, ..., total 298 and footer
// 348 for two lines; a shop address moves everything from the title down by
// 28, each delivery line everything from the first rule by 24.
//
// Thread-safety: the functions build their own faces and may run side by
// side, but share the store's connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "shop/documents/images.h"

namespace shop {

class Store;
struct Order;

// The lines of `text` wrapped at `width` code points (breaking after the
// last blank, comma or slash), at most `max_lines`; text left over ends the
// last line with "...".
std::vector<std::string> wrapText(std::string_view text, int width, int max_lines);

// One order line of a document.
struct DocLine {
  std::string Name;            // product name as ordered
  int64_t Qty = 0;             // quantity
  double Price = 0;            // unit price
  std::optional<Image> Thumb;  // thumbnail, at most 64x64
};

// Everything a document shows, read from the store and the order.
struct DocInput {
  bool Invoice = true;          // invoice (true) or receipt (false)
  std::string ShopName;         // setting shop_name
  std::string Address;          // setting address
  std::string Currency;         // setting currency
  std::string Footer;           // setting receipt_footer (receipts)
  int64_t OrderID = 0;          // order number
  std::string InvoiceNo;        // the order's invoice number
  double Total = 0;             // the order's total
  std::string PaidAt;           // paid time; Drawn when empty
  std::string Drawn;            // the time stamp of the drawing (the store's clock)
  std::string DeliverTo;        // delivery address, or empty
  std::vector<DocLine> Lines;   // order lines in order
};

// One text drawn on a page (kept for checking the layout).
struct DrawnText {
  std::string Text;   // as drawn
  int X = 0;          // left edge of the text
  int Y = 0;          // baseline
  std::string Style;  // "title", "bold" or "regular"
  bool Muted = false;  // muted ink instead of ink
};

// The page of `in`; when `texts` is given, every drawn text is appended.
Image drawDoc(const DocInput& in, std::vector<DrawnText>* texts = nullptr);

// SKUs of the active products by product id (a failed read gives none).
std::map<int64_t, std::string> skuByID(Store& s);

// The page of `o`: settings from the store, thumbnails from `photos`
// (empty for none), kept in the folder "thumbs" beside it; a photo decoded
// for a thumbnail reserves its memory from `decodes` when given.
Image renderDoc(Store& s, const Order& o, const std::string& photos, bool invoice,
                base::Env* env = base::Env::Default(), std::vector<DrawnText>* texts = nullptr,
                formats::DecodeBudget* decodes = nullptr);

// Draws the invoice of `o` and writes <dir>/invoices/invoice-<id>.png.
WrittenFile WriteInvoice(Store& s, const Order& o, const std::string& dir, base::Env* env = base::Env::Default(),
                         formats::DecodeBudget* decodes = nullptr);

// Draws the receipt of `o`, writes <dir>/receipts/receipt-<id>.png and
// records it with SaveReceipt; when only the recording fails, the path is
// returned with that error.
WrittenFile WriteReceipt(Store& s, const Order& o, const std::string& dir, base::Env* env = base::Env::Default(),
                         formats::DecodeBudget* decodes = nullptr);

}  // namespace shop
