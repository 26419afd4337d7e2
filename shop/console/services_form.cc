/*
 * Turns the posted service rows into checked records and merges them into the catalogue.
 * parseServices stops at the first bad row, so its caller gets a complete list or a sentence to
 * show, and nothing is written by then. saveServices compares the list with the products the store
 * returns: known names are updated, new names get a SKU built on skuFor, and names no longer
 * listed are taken out. It checks neither names nor lengths itself and relies on parseServices for
 * that.
 */
#include "shop/console/services_form.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/unicase.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop::console {

using base::Error;
using base::Result;

const std::vector<int> serviceDurations = {15, 30, 45, 60, 90, 120};

namespace {

std::string lower(std::string_view s) { return base::ToLowerUnicode(s); }

// A whole decimal number ("" and anything else read as 0).
int readInt(std::string_view s) {
  // Nine digits at most keep v within a 32-bit int. The 0 for bad input is not in
  // serviceDurations, so parseServices refuses it.
  if (s.empty() || s.size() > 9) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A plain decimal number: optional sign, digits, at most one point.
std::optional<double> readPrice(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0, digits = 0, points = 0;
  if (s[0] == '+' || s[0] == '-') i++;
  for (; i < s.size(); i++) {
    if (s[i] == '.') {
      points++;
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits++;
    } else {
      return std::nullopt;
    }
  }
  // "5." and ".5" pass, "-" and "." do not. "1.234,50" arrives here as "1.234.50" and fails on its
  // two points.
  if (digits == 0 || points > 1) return std::nullopt;
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<svcRow>> parseServices(const base::FormValues& form) {
  std::vector<svcRow> rows;
  std::set<std::string> seen;  // lower-case names
  for (const std::string& key : form.All("svc_idx")) {
    svcRow row;
    row.Name = std::string(base::TrimSpace(form.Get("svc_name_" + key)));
    // A row without a name is skipped before its length and price are checked, so a blank row
    // never blocks the form.
    if (row.Name.empty()) continue;
    if (!seen.insert(lower(row.Name)).second) return Error::Format("{} is in the list twice.", row.Name);
    row.Minutes = readInt(form.Get("svc_min_" + key));
    if (std::find(serviceDurations.begin(), serviceDurations.end(), row.Minutes) == serviceDurations.end()) {
      return Error::Format("Pick how long {} takes.", row.Name);
    }
    std::string price(base::TrimSpace(form.Get("svc_price_" + key)));
    if (!price.empty()) {
      std::replace(price.begin(), price.end(), ',', '.');
      std::optional<double> v = readPrice(price);
      if (!v || *v < 0) return Error::Format("The price of {} must be a number.", row.Name);
      // "-0" is not less than 0 and passes the test above, so its sign is dropped here.
      row.Price = *v == 0 ? 0 : *v;  // no negative zero
    }
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return Error::New("Add at least one service.");
  return rows;
}

Result<std::vector<svcRow>> parseServices(const base::Request& r) { return parseServices(r.PostForm()); }

// "Hair cut & dry" gives "SVC-HAIRCUTDRY". A name without ASCII letters or digits gives just
// "SVC-", so the result need not be unique; saveServices adds a number on a clash.
std::string skuFor(std::string_view name) {
  std::string out = "SVC-";
  size_t n = 0;
  for (size_t i = 0; i < name.size() && n < 10;) {
    size_t len = 0;
    uint32_t cp = base::ToUpperRune(base::DecodeRune(name, i, &len));
    i += len ? len : 1;
    if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
      n++;
    }
  }
  return out;
}

void retireByName(Store& s, const std::vector<std::string>& names) {
  (void)s.RetireProducts(names);  // a row left active shows on the page, where the owner retires it again
}

Error saveServices(Store& s, ShopFile* file, const std::vector<svcRow>& rows) {
  Result<std::vector<Product>> active = s.Products();
  if (!active.ok()) return active.error();
  std::set<std::string> taken;
  std::map<std::string, Product> existing;  // services by exact name
  for (const Product& p : *active) {
    // Goods count too: a new service must not take the SKU of any product returned here.
    taken.insert(p.SKU);
    if (p.IsService()) existing[p.Name] = p;
  }

  std::vector<Product> out;
  std::set<std::string> listed;
  for (const svcRow& row : rows) {
    listed.insert(row.Name);
    auto it = existing.find(row.Name);
    if (it != existing.end()) {
      Product p = it->second;
      p.Minutes = row.Minutes;
      p.Price = row.Price;
      out.push_back(std::move(p));
      continue;
    }
    const std::string base = skuFor(row.Name);
    std::string sku = base;
    // "Deep tissue 60" and "Deep tissue 90" both shorten to "SVC-DEEPTISSUE"; the second becomes
    // "SVC-DEEPTISSUE2" because the first was added to taken.
    for (int n = 2; taken.count(sku); n++) sku = base + std::to_string(n);
    taken.insert(sku);
    Product p;
    p.SKU = sku;
    p.Name = row.Name;
    p.Keywords = lower(row.Name);
    p.Kind = "service";
    p.Minutes = row.Minutes;
    p.Price = row.Price;
    out.push_back(std::move(p));
  }
  std::vector<std::string> removed;
  for (const auto& [name, p] : existing) {
    // A renamed service ends up here under its old name, while its new name was added above as a
    // new product.
    if (!listed.count(name)) removed.push_back(name);
  }

  if (file) {
    if (!removed.empty()) {
      if (Error e = file->RemoveRows(removed)) return e;
    }
    return file->PutRows(out);
  }
  for (const Product& p : out) {
    if (Error e = s.UpsertProduct(p)) return e;
  }
  // Runs only after every row was stored, so a failed write retires nothing.
  retireByName(s, removed);
  return {};
}

}  // namespace shop::console
