// The composition root: the one place that knows every route set of the
// web application and ties the shop file and orders.csv to the store's
// orders. The shop (`startShop`) and the terminal chat (`chat`) both build
// through it, so they serve the same console and keep the same files.
//
//   auto file = openShopFile(store, dir);          // products.xlsx, loaded
//   setAfterOrder(store, file, dir);               // stock and orders.csv after each order change
//   auto decodes = decodeBudget();                 // one for the whole shop
//   bot->Decodes = decodes;                        // receipt thumbnails
//   auto router = webRoutes({store, bot, hub, file, dir, decodes});
//
// Route handlers are free functions in their own modules; a module exposes
// one `XxxRoutes(base::Router&, deps)` and `webRoutes` calls each at its
// place in the console's route order. A new page plugs in as its file and
// one call there.
//
// Thread-safety: the functions run at start-up, before serving. The routes
// they register serve requests at once (see each module); the after-order
// hook runs on whichever thread changed the order, after the commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http_server.h"

namespace formats {
class DecodeBudget;
}  // namespace formats

namespace shop {
class Store;
class Bot;
class ShopFile;
}  // namespace shop

namespace shop::channels {
class Hub;
}  // namespace shop::channels

namespace shop::app {

// What the web application is built from.
struct WebParts {
  std::shared_ptr<Store> S;          // the shop database
  std::shared_ptr<shop::Bot> Bot;    // the conversation bot (customer messages, start over)
  std::shared_ptr<channels::Hub> Hub;  // the channel hub; may be absent (channels not running)
  std::shared_ptr<ShopFile> File;    // the shop file products.xlsx of the data folder; may be absent
  std::string Dir;                   // the data folder
  // Bounds the memory of image decodes at once (photo checks, the payment
  // QR); give the bot the same one for its receipt thumbnails. Absent: the
  // routes share a fresh decodeBudget().
  std::shared_ptr<formats::DecodeBudget> Decodes = nullptr;
};

// The memory that image decodes of the shop hold at once; one that needs
// more (a lossless WebP or a progressive JPEG near the pixel cap) runs
// alone.
inline constexpr uint64_t kDecodeBudgetBytes = uint64_t{192} << 20;

// How many photo and payment-QR checks may wait for their turn in the
// decode budget at once. Each waits on one of the web server's handler
// threads; past these few an upload is answered "server busy, try again"
// at once, so a flood of small files that are costly to decode cannot
// take the handler pool over. Receipt and invoice thumbnails wait without
// this limit: they come once per order, on the channel's own tasks (an
// invoice) or after a paid order is already stored (a receipt).
inline constexpr int kDecodeWaiters = 4;

// A decode budget of kDecodeBudgetBytes with kDecodeWaiters waiting checks.
std::shared_ptr<formats::DecodeBudget> decodeBudget();

// A fresh route table holding the console frame's routes, then the web
// chat's and the users page's; unknown paths answer "404 page not found".
// The page templates are parsed first, so a broken template set stops the
// program before it serves; a route that cannot be registered ends the
// process.
std::shared_ptr<base::Router> webRoutes(const WebParts& p);

// The handler every listener of the web application serves `router`
// through: each answer, the router's own 404 and 405 included, forbids
// framing by another site. The router must outlive the handler's use.
base::Handler webHandler(std::shared_ptr<base::Router> router);

// The shop file "<dir>/products.xlsx" of `s`, loaded once, after the
// temporary files of saves cut short are removed. A load that fails while
// the file exists is logged as "products file: <error>"; a missing file is
// no error here.
std::shared_ptr<ShopFile> openShopFile(const std::shared_ptr<Store>& s, const std::string& dir);

// Sets s->AfterOrder: writes the stock back into `file` (the store marked
// it pending in the change's transaction; a failure leaves the mark and is
// kept in the file's status) and exports
// "<dir>/orders.csv" (a failure is logged as "orders file: <error>"). The
// hook holds the store and the file weakly.
void setAfterOrder(const std::shared_ptr<Store>& s, const std::shared_ptr<ShopFile>& file, const std::string& dir);

}  // namespace shop::app
