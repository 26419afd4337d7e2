#include "shop/console/booking.h"

#include <optional>
#include <string>

#include "base/strings.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"

namespace shop::app {

namespace {

// Takes a half-made order out again; failures are ignored (nothing better
// can be done with them, and the booking's own error is what counts).
void dropOrder(Store& s, int64_t id) {
  (void)s.DB.Exec("DELETE FROM order_items WHERE order_id=?", id);
  (void)s.DB.Exec("DELETE FROM orders WHERE id=?", id);
}

}  // namespace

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
  std::optional<Product> svc = bySKU ? bySKU : byName;
  if (!svc) return base::Error::New("pick a service");

  const std::string trimmedPhone(base::TrimSpace(phone));
  const std::string key = trimmedPhone.empty() ? std::string(kWalkinPrefix) + std::string(name) : trimmedPhone;
  base::Result<Customer> c = s.Customer(key, name, "");
  if (!c.ok()) return c.error();

  const Schedule sc = GetSchedule(s);
  const int minutes = svc->Minutes > 0 ? static_cast<int>(svc->Minutes) : sc.Step;
  if (!timeFree(s.DB, at, minutes, 0, sc)) return base::Error::Format("{} is not a free time", at);

  const std::string stamp = now();
  // RETURNING: the connection is shared, so last_insert_rowid could be another thread's.
  base::Result<int64_t> id =
      s.DB.QueryInt("INSERT INTO orders(customer_id, status, created, updated, channel, account) "
                    "VALUES (?, 'cart', ?, ?, 'walk-in', '') RETURNING id",
                    c->ID, stamp, stamp);
  if (!id.ok()) return id.error();

  if (base::Error e = s.AddItem(*id, *svc, 1)) {
    dropOrder(s, *id);
    return e;
  }
  SetBookAt(s, *id, at, minutes);
  base::Result<std::optional<Order>> o = s.Order(*id);
  if (!o.ok() || !*o) {
    dropOrder(s, *id);
    if (!o.ok()) return o.error();
    return base::Error::Format("order {} not found", *id);
  }
  ConfirmOptions opts;
  opts.OwnerBooking = true;  // the owner may enter a booking after the fact
  base::Result<std::string> inv = s.Confirm(**o, opts);
  if (!inv.ok()) {
    dropOrder(s, *id);
    return inv.error();
  }
  return *id;
}

}  // namespace shop::app
