/*
 * Turns the typed fields into a service, a customer and a length in minutes, then places a
 * one-line order. The service is settled before the customer is looked up, so an unknown service
 * returns without touching the customer.
 */
#include "shop/console/booking.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"

namespace shop::console {

base::Result<int64_t> ManualBooking(Store& s, std::string_view name, std::string_view phone,
                                    std::string_view service, std::string_view at) {
  base::Result<std::vector<Product>> all = s.Products();
  if (!all.ok()) return all.error();
  std::optional<Product> bySKU, byName;
  for (const Product& p : *all) {  // in name order: the last match wins
    if (!p.IsService()) continue;
    if (p.SKU == service) bySKU = p;
    if (p.Name == service) byName = p;
  }
  // A SKU match beats a name match, even when the two are different products.
  std::optional<Product> svc = bySKU ? bySKU : byName;
  if (!svc) return base::Error::New("pick a service");

  const std::string trimmedPhone(base::TrimSpace(phone));
  // Without a phone, the name "Ann" gives "walkin:Ann", so walk-ins typed alike share one key.
  const std::string key = trimmedPhone.empty() ? std::string(kWalkinPrefix) + std::string(name) : trimmedPhone;
  base::Result<Customer> c = s.Customer(key, name, "");
  if (!c.ok()) return c.error();

  const Schedule sc = GetSchedule(s);
  // A service with no length of its own takes one slot step.
  const int minutes = svc->Minutes > 0 ? static_cast<int>(svc->Minutes) : sc.Step;
  if (!TimeFree(s, at, minutes, 0, sc)) return base::Error::Format("{} is not a free time", at);

  NewOrder n;
  n.CustomerID = c->ID;
  n.Channel = "walk-in";
  n.Lines.push_back({*svc, 1});
  n.BookAt = std::string(at);
  n.BookMin = minutes;
  n.Confirm.OwnerBooking = true;  // the owner may enter a booking after the fact
  return s.PlaceOrder(n);
}

}  // namespace shop::console
