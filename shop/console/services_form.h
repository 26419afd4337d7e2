// The services list of a service business: the posted service rows
// (name, length, price) of the wizard's hours step, the SKUs new services
// get, and writing the list into the catalogue: through the shop file's
// Products sheet when the shop has one (which reloads the catalogue from
// it), else straight into the store. Services listed before and missing
// from the posted list leave the catalogue.
//
// Page template "svcrow" (shop/console/pages/services_form.tmpl), with the
// data of the template function svcrow (shop/console/web.h).
//
// Posted fields, one group per row keyed by the value of svc_idx:
// svc_name_<key>, svc_min_<key>, svc_price_<key>.
//
// Thread-safety: parseServices and skuFor are pure; saveServices relies on
// the store's connection and the shop file's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"

namespace shop {
class Store;
class ShopFile;
}  // namespace shop

namespace shop::console {

// The service lengths in minutes the rows offer.
extern const std::vector<int> serviceDurations;

// One posted service.
struct svcRow {
  std::string Name;    // trimmed, non-empty
  int Minutes = 0;     // one of serviceDurations
  double Price = 0;    // 0 or more
};

// The posted rows in posted order, or an error whose text is a sentence for
// the owner ("Add at least one service.", "%s is in the list twice.", ...).
base::Result<std::vector<svcRow>> parseServices(const base::FormValues& form);
base::Result<std::vector<svcRow>> parseServices(const base::Request& r);

// "SVC-" and up to 10 ASCII letters and digits of the upper-cased name.
std::string skuFor(std::string_view name);

// Writes the list: existing services (same exact name) keep their identity
// and get the row's length and price; new ones get a free SKU; services not
// listed are taken out. `file` is the shop file, or null when the shop has
// none. The shop file's or the store's error.
base::Error saveServices(Store& s, ShopFile* file, const std::vector<svcRow>& rows);

// Marks the products of those names inactive; errors are ignored (the
// catalogue stays as it was for a name that fails).
void retireByName(Store& s, const std::vector<std::string>& names);

}  // namespace shop::console
