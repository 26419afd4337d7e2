// The console page /products (titled "Services" in a services shop): the
// sellable catalogue as the store holds it, the state of the shop file
// products.xlsx, and the product photos. The owner has the file read again,
// replaces it by an upload, changes a service's price and length, and
// uploads a photo per product.
//
//   ProductsRoutes(*router, deps);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /products               the page "products" (query field msg: feedback)
//   POST /products/reload        read the shop file again
//   POST /products/upload        field file (multipart): replace the shop file
//   GET  /products/{sku}/photo   the SKU's photo, 404 when it has none
//   POST /products/{sku}/photo   field photo (multipart): store the SKU's photo
//   POST /products/service       fields name, price, minutes: a service's row
// Every form route answers 303 with one feedback line in "msg".
//
// An upload is checked before it replaces anything: the body limit of its
// route is refused before the handler runs, the shop file is read on trial
// from "<file>.upload" first (a copy that does not read is deleted and the
// real file is untouched), and a photo must be a photo file name whose bytes
// decode (the declared size is checked before decoding; the check holds
// little memory and reserves it from Decodes, waiting its turn; when
// Decodes' line of waiting checks is full the upload is answered as the
// engine answers a request it has no room for, 503 "server busy, try
// again", and nothing is stored). The photo routes never build a path from
// a SKU that is not a safe file name.
//
// Thread-safety: the handlers take no lock of their own; each shop file
// operation holds that file's lock, and the trial read holds the lock of its
// own ShopFile, so the change watch of the real file may run beside it. The
// routes hold copies of the deps.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http_server.h"
#include "base/os/env.h"
#include "shop/console/web.h"

namespace formats {
class DecodeBudget;
}  // namespace formats

namespace shop {
class ShopFile;
}  // namespace shop

namespace shop::console {

// Body limits of the upload routes, refused with 413 before anything is
// stored: a workbook, and a photo (its 15 MiB plus the form around it).
inline constexpr size_t kShopFileBodyLimit = size_t{32} << 20;
inline constexpr size_t kPhotoBodyLimit = (size_t{15} << 20) + (size_t{1} << 20);

// What the products page works with.
struct ProductsDeps {
  App Frame;                             // the store and the page templates
  std::shared_ptr<ShopFile> File;        // the shop file; absent: "<Dir>/products.xlsx" is opened
  std::string Dir;                       // the data folder (photos live in its "images")
  base::Env* Env = nullptr;              // file access (tests fail calls through it); null: the store's
  std::shared_ptr<formats::DecodeBudget> Decodes;  // bounds the photo checks' memory; absent: unbounded
};

// The photo folder of a data folder: "<dir>/images".
std::string ImagesDir(std::string_view dir);

// Registers the six routes above on `r`. A route that cannot be registered
// ends the process.
void ProductsRoutes(base::Router& r, const ProductsDeps& d);

// The shop-file upload handler (field `file`): failures go back to
// `failPath`, a good upload to `okPath` with "Read %d products and %d
// questions. Your file is kept at %s.". The wizard registers it at
// POST /setup/2 with "/setup/2" and "/setup/3"; register it with
// RouteOptions{kShopFileBodyLimit}.
base::Handler uploadProducts(const ProductsDeps& d, std::string failPath, std::string okPath);

// The warning line about catalogue rows of the kind the shop does not sell
// (`n` of them): "" when n is 0.
std::string ignoredLine(int64_t n, bool services);

}  // namespace shop::console
