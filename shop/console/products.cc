/*
 * Shows the catalogue on the console and takes changes to it: a reread or uploaded shop file, a
 * service form and product photos. ProductsRoutes completes the deps once through withFile, and
 * its handlers capture copies that share one ShopFile and Env. Product edits go through that file,
 * while the page reads its rows from the store. An uploaded file is first loaded under a second
 * name and only then takes the place of the real one. uploadProducts can also be used apart from
 * these routes, with its own paths for failure and success.
 */
#include "shop/console/products.h"

#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/template/template.h"
#include "formats/image.h"
#include "shop/documents/images.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

std::string ImagesDir(std::string_view dir) { return base::JoinPath(dir, "images"); }

std::string ignoredLine(int64_t n, bool services) {
  // productsPage passes a difference that can be zero or negative; both mean there is nothing to
  // report.
  if (n <= 0) return "";
  const char* verb = n == 1 ? "is" : "are";
  // The flag names the kind of shop, so the rows counted are of the opposite kind: with services
  // true the line speaks of product rows.
  if (services) return fmt::format("{} in your Excel {} ignored in a services shop.", plural(n, "product row"), verb);
  return fmt::format("{} in your Excel {} ignored in a products shop.", plural(n, "service row"), verb);
}

namespace {

// The deps with the shop file filled in.
ProductsDeps withFile(ProductsDeps d) {
  // Env has to be settled first because NewShopFile is given it. Deps that are already complete
  // pass through unchanged, so calling this twice does not make a second ShopFile.
  if (d.Env == nullptr) d.Env = d.Frame.S->Env();
  if (!d.File) d.File = NewShopFile(d.Frame.S, base::JoinPath(d.Dir, "products.xlsx"), d.Env);
  return d;
}

void productsPage(const ProductsDeps& d, Response& w, Request& r) {
  base::Result<std::vector<Product>> all = d.Frame.S->Products();
  if (!all.ok()) {
    w.Error(500, all.error().message());
    return;
  }
  // A failed read of the sellable rows shows as an empty table.
  std::vector<Product> sellable = d.Frame.S->Sellable().value_or({});
  const bool services = d.Frame.S->Get("sells") == "services";
  const std::string images = ImagesDir(d.Dir);

  TemplateList rows;
  TemplateMap photos;
  for (const Product& p : sellable) {
    rows.emplace_back(TemplateMap{{"SKU", p.SKU},
                                  {"Name", p.Name},
                                  {"Description", p.Description},
                                  {"Price", p.Price},
                                  {"Stock", p.Stock},
                                  {"Kind", p.Kind},
                                  {"Minutes", p.Minutes},
                                  {"Service", p.IsService()}});
    // Only SKUs with a photo get a key, so the template can test for a photo by looking the SKU
    // up.
    if (!p.SKU.empty() && !ProductImage(images, p.SKU, d.Env).empty()) photos[p.SKU] = true;
  }
  FileStatus st = d.File->Status();
  TemplateMap file{{"Path", st.Path},         {"Loaded", st.Loaded}, {"Err", st.Err},
                   {"Products", st.Products}, {"FAQ", st.FAQ},       {"Exists", st.Exists}};
  // The sizes are unsigned, so they are cast before subtracting: 12 stored and 9 sellable rows
  // give 3, and 3 against 5 gives -2 instead of a huge number.
  const int64_t ignored = static_cast<int64_t>(all->size()) - static_cast<int64_t>(sellable.size());
  d.Frame.page(w, "products",
               TemplateMap{{"Products", std::move(rows)},
                           {"Photos", std::move(photos)},
                           {"ImagesDir", images},
                           {"File", std::move(file)},
                           {"Ignored", ignoredLine(ignored, services)},
                           {"Msg", r.Query("msg")}});
}

void reloadProducts(const ProductsDeps& d, Response& w, Request& r) {
  if (base::Error e = d.File->Load()) {
    back(w, r, "/products", "Not read: " + e.message());
    return;
  }
  // The status is taken after Load, so the counts are those of this read.
  FileStatus st = d.File->Status();
  back(w, r, "/products", fmt::format("Read {} products and {} questions.", st.Products, st.FAQ));
}

// Writes `data` to `path`, made or emptied first.
base::Error writeCopy(base::Env* env, const std::string& path, std::string_view data) {
  base::Result<std::unique_ptr<base::WritableFile>> f = env->NewWritableFile(path, base::OpenFor::kTruncate);
  if (!f.ok()) return f.error();
  base::Error e = (*f)->Append(data);
  // Syncing before success is reported means the caller renames the copy only once its data has
  // been flushed.
  if (!e) e = (*f)->Sync();
  // The file is closed even after a failed write. The earlier error wins, and a close error is
  // returned only when the rest went well.
  base::Error c = (*f)->Close();
  return e ? e : c;
}

// The order matters: write the upload to a side copy, load that copy as a trial, rename it over
// the real file, then load the real file. A file that cannot be read therefore never replaces the
// owner's working one.
void uploadShopFile(const ProductsDeps& d, const std::string& failPath, const std::string& okPath, Response& w,
                    Request& r) {
  if (base::Error e = r.ParseForm()) {
    back(w, r, failPath, e.message());
    return;
  }
  const base::FormFile* up = r.File("file");
  if (up == nullptr) {
    back(w, r, failPath, "Choose your Excel file first.");
    return;
  }
  // Lowercasing lets "MENU.XLSX" pass. Only the name is tested here; the trial load below finds
  // out whether the content can be read.
  if (!base::ToLowerAscii(up->FileName).ends_with(".xlsx")) {
    back(w, r, failPath, "Use an Excel .xlsx file.");
    return;
  }
  // The copy sits beside the real file, so the later rename stays within one folder.
  const std::string copy = d.File->Path + ".upload";
  if (base::Error e = writeCopy(d.Env, copy, up->Data)) {
    // A copy cut short is of no use to anyone.
    (void)d.Env->Remove(copy);
    back(w, r, failPath, e.message());
    return;
  }
  // This is read before the trial because the trial loads into the same store. Afterwards the
  // store could no longer tell whether there had been products to go back to.
  base::Result<std::vector<Product>> before = d.Frame.S->Products();
  const bool hadProducts = before.ok() && !before->empty();

  std::shared_ptr<ShopFile> trial = NewShopFile(d.Frame.S, copy, d.Env);
  if (base::Error e = trial->Load()) {
    (void)d.Env->Remove(copy);
    if (hadProducts) (void)d.File->Load();  // the store follows the real file again
    back(w, r, failPath, "That file did not read: " + e.message());
    return;
  }
  if (base::Error e = d.Env->Rename(copy, d.File->Path)) {
    back(w, r, failPath, "Could not save the file (is products.xlsx open in Excel?): " + e.message());
    return;
  }
  // A failure of this read is kept in the file's status, shown on the page.
  (void)d.File->Load();
  // The trial object has a status of its own, so the path and counts shown here come from the load
  // just made through d.File.
  FileStatus st = d.File->Status();
  back(w, r, okPath,
       fmt::format("Read {} products and {} questions. Your file is kept at {}.", st.Products, st.FAQ, st.Path));
}

// A decimal integer with an optional sign; 0 when it does not parse.
int64_t parseMinutes(std::string_view s) {
  // from_chars accepts a minus sign but not a plus, so the plus is dropped by hand: "+30" gives
  // 30.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text makes the whole value 0, so "30 min" does not count as 30.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

void saveService(const ProductsDeps& d, Response& w, Request& r) {
  std::optional<double> price = parsePrice(r.FormValue("price"));
  if (!price) {
    back(w, r, "/products", "The price must be a number.");
    return;
  }
  // SKU, stock and the other fields keep their defaults; the form supplies only name, price and
  // minutes. Minutes that do not parse are stored as 0, whereas a bad price is refused above.
  Product p;
  p.Name = r.FormValue("name");
  p.Price = *price;
  p.Kind = "service";
  p.Minutes = parseMinutes(r.FormValue("minutes"));
  if (base::Error e = d.File->PutRows({p})) {
    back(w, r, "/products", "Not saved (is products.xlsx open in Excel?): " + e.message());
    return;
  }
  back(w, r, "/products", p.Name + " saved.");
}

// Whether the photo of `sku` may be looked up: a SKU of any letters (the
// catalogue takes any), but none with a path separator or a control
// character and not "." or ".." alone, so the lookup never names a path.
bool photoLookup(std::string_view sku) {
  // Trimming comes first so that " .. " is caught by the test for "..".
  sku = base::TrimSpace(sku);
  if (sku.empty() || sku == "." || sku == "..") return false;
  // The bytes are read as unsigned, so those of non-ASCII letters, 0x80 and up, do not turn
  // negative and fall under the 0x20 limit.
  for (unsigned char c : sku) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void serveProductImage(const ProductsDeps& d, Response& w, Request& r) {
  const std::string sku = r.PathValue("sku");
  std::string path;
  if (photoLookup(sku)) path = ProductImage(ImagesDir(d.Dir), sku, d.Env);
  // A refused SKU and a product without a photo both leave the path empty and get the same 404.
  if (path.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.File(r, path);
}

// The ending is compared in lower case, so the case of the uploaded name does not matter.
// uploadProductImage uses this to decide whether decoding is worth trying.
bool photoExt(std::string_view filename) {
  const std::string name = base::ToLowerAscii(filename);
  for (std::string_view ext : kPhotoExts) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

void uploadProductImage(const ProductsDeps& d, Response& w, Request& r) {
  if (base::Error e = r.ParseForm()) {
    back(w, r, "/products", "Could not save the photo: " + e.message());
    return;
  }
  const base::FormFile* up = r.File("photo");
  if (up == nullptr) {
    back(w, r, "/products", "Choose a photo first.");
    return;
  }
  const std::string sku = r.PathValue("sku");
  base::Error e;
  // The header check of SaveProductImage lets a file through whose pixels
  // are broken; customers are sent this photo, so it must decode. Its own
  // refusals (SKU, extension, size, header) come first.
  // A check that would wait in a full line is not made: the upload is
  // answered busy and nothing is stored.
  auto header = formats::sniffImage(up->Data);
  // Starting from kDecodes sends an upload that fails the conditions below straight to
  // SaveProductImage, whose own refusal then reaches the owner.
  formats::ImageCheck check = formats::ImageCheck::kDecodes;
  // The cheap tests run before the costly decode, and header is tested before it is read. The
  // sides are widened before multiplying: 70000 by 70000 is 4900000000, which does not fit in 32
  // bits.
  if (validSKU(base::TrimSpace(sku)) && photoExt(up->FileName) && up->Data.size() <= kMaxPhotoBytes && header &&
      static_cast<uint64_t>(header->W) * static_cast<uint64_t>(header->H) <= kMaxPhotoPixels) {
    check = formats::tryImageDecodes(up->Data, d.Decodes.get());
  }
  if (check == formats::ImageCheck::kBusy) {
    e = base::ErrServerBusy();
  } else if (check == formats::ImageCheck::kBroken) {
    e = base::Error::New("that file is not a photo we can read");
  } else {
    e = SaveProductImage(ImagesDir(d.Dir), sku, up->FileName, std::string_view(up->Data), d.Env);
  }
  // A busy server gets its own answer instead of the redirect with a feedback line; other errors
  // go on to the test below.
  if (answerBusy(w, e)) return;
  if (e) {
    back(w, r, "/products", "Could not save the photo: " + e.message());
    return;
  }
  back(w, r, "/products", "Photo saved for " + sku + ".");
}

}  // namespace

base::Handler uploadProducts(const ProductsDeps& deps, std::string failPath, std::string okPath) {
  // Deps without a shop file get one here, so a caller outside ProductsRoutes need not prepare it.
  ProductsDeps d = withFile(deps);
  // The handler outlives this call, so it owns the deps and both paths.
  return [d, failPath = std::move(failPath), okPath = std::move(okPath)](Request& q, Response& w) {
    uploadShopFile(d, failPath, okPath, w, q);
  };
}

void ProductsRoutes(base::Router& r, const ProductsDeps& deps) {
  // Completing the deps once, ahead of the table, gives the routes the same ShopFile. Done inside
  // each handler, it could create a separate one every time.
  const ProductsDeps d = withFile(deps);
  struct Route {
    const char* pattern;   // method and path
    base::Handler fn;      // what answers it
    size_t limit;          // body limit
  };
  const Route routes[] = {
      {"GET /products", [d](Request& q, Response& w) { productsPage(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /products/reload", [d](Request& q, Response& w) { reloadProducts(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /products/upload", uploadProducts(d, "/products", "/products"), kShopFileBodyLimit},
      {"GET /products/{sku}/photo", [d](Request& q, Response& w) { serveProductImage(d, w, q); },
       base::kDefaultBodyLimit},
      {"POST /products/{sku}/photo", [d](Request& q, Response& w) { uploadProductImage(d, w, q); },
       kPhotoBodyLimit},
      {"POST /products/service", [d](Request& q, Response& w) { saveService(d, w, q); }, base::kDefaultBodyLimit},
  };
  for (const Route& route : routes) {
    // The limit is set per route because the file and photo uploads have body limits of their own,
    // while the other routes keep the default.
    handleConsoleRoute(r, route.pattern, route.fn, base::RouteOptions{route.limit});
  }
}

}  // namespace shop::console
