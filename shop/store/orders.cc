#include "shop/store/orders.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/store/catalog.h"
#include "shop/hours/services.h"

namespace shop {

const base::Error errTimePassed = base::Error::WithCause("that time has already passed", errTimeTaken);

namespace {

constexpr const char* kOrderSelect =
    "SELECT o.id, o.customer_id, o.status, o.slot_id, COALESCE(sl.label,''), o.total, o.created, "
    "COALESCE(i.number,''), COALESCE(i.paid,0), COALESCE(i.paid_at,''), COALESCE(r.path,''), "
    "o.channel, o.account, o.deliver_to, o.book_day, o.book_at, o.book_min "
    "FROM orders o LEFT JOIN slots sl ON sl.id=o.slot_id LEFT JOIN invoices i ON i.order_id=o.id "
    "LEFT JOIN receipts r ON r.order_id=o.id ";

// The present minute as a booking time text "YYYY-MM-DD HH:MM".
std::string nowMinute() { return now().substr(0, 16); }

std::string quoted(std::string_view s) { return base::Quote(s); }

}  // namespace

base::Result<std::optional<shop::Order>> Store::loadOrder(std::string_view tail, const std::vector<Arg>& args) {
  shop::Order o;
  {
    std::string sql = std::string(kOrderSelect) + std::string(tail);
    auto st = DB.Prepare(sql);
    if (!st.ok()) return st.error();
    if (auto err = st->BindList(args)) return err;
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<shop::Order>();
    o.ID = st->Int(0);
    o.CustomerID = st->Int(1);
    o.Status = st->Text(2);
    if (!st->IsNull(3)) o.SlotID = st->Int(3);
    o.SlotLabel = st->Text(4);
    o.Total = st->Real(5);
    o.Created = st->Text(6);
    o.Invoice = st->Text(7);
    o.Paid = st->Int(8) != 0;
    o.PaidAt = st->Text(9);
    o.Receipt = st->Text(10);
    o.Channel = st->Text(11);
    o.Account = st->Text(12);
    o.DeliverTo = st->Text(13);
    o.BookDay = st->Text(14);
    o.BookAt = st->Text(15);
    o.BookMin = st->Int(16);
  }
  {
    auto st = DB.Query(
        "SELECT oi.product_id, oi.name, oi.qty, oi.price, COALESCE(p.kind,'')='service', COALESCE(p.minutes,0)\n"
        "FROM order_items oi LEFT JOIN products p ON p.id=oi.product_id WHERE oi.order_id=? ORDER BY oi.id",
        o.ID);
    if (!st.ok()) return st.error();
    for (;;) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      Item it;
      it.ProductID = st->Int(0);
      it.Name = st->Text(1);
      it.Qty = st->Int(2);
      it.Price = st->Real(3);
      it.Service = st->Int(4) != 0;
      it.Minutes = st->Int(5);
      o.Items.push_back(std::move(it));
    }
  }
  if (!o.BookAt.empty()) o.SlotLabel = bookLabel(o.BookAt);
  auto c = CustomerByID(o.CustomerID);
  if (c.ok()) o.Customer = std::move(c).value();
  if (!o.Channel.empty()) {
    o.Customer.Channel = o.Channel;
    o.Customer.Account = o.Account;
  }
  return std::optional<shop::Order>(std::move(o));
}

base::Result<std::optional<shop::Order>> Store::Order(int64_t id) { return loadOrder("WHERE o.id=?", {id}); }

base::Result<std::optional<shop::Order>> Store::Cart(int64_t customerID) {
  return loadOrder("WHERE o.customer_id=? AND o.status='cart' ORDER BY o.id DESC LIMIT 1", {customerID});
}

base::Result<std::optional<shop::Order>> Store::LatestOrder(int64_t customerID) {
  return loadOrder("WHERE o.customer_id=? AND o.status<>'cart' ORDER BY o.id DESC LIMIT 1", {customerID});
}

base::Result<std::vector<shop::Order>> Store::Orders() {
  std::vector<int64_t> ids;
  {
    auto st = DB.Query("SELECT id FROM orders WHERE status<>'cart' ORDER BY id DESC LIMIT 200");
    if (!st.ok()) return st.error();
    for (;;) {
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      ids.push_back(st->Int(0));
    }
  }
  std::vector<shop::Order> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    auto o = Order(id);
    if (!o.ok()) return o.error();
    if (*o) out.push_back(std::move(**o));
  }
  return out;
}

base::Result<std::optional<shop::Order>> Store::EnsureCart(int64_t customerID) {
  auto cart = Cart(customerID);
  if (!cart.ok() || *cart) return cart;
  std::string ts = now();
  auto ins = DB.Exec(
      "INSERT INTO orders(customer_id, status, created, updated, channel, account)\n"
      "SELECT ?, 'cart', ?, ?, channel, account FROM customers WHERE id=?",
      customerID, ts, ts, customerID);
  if (!ins.ok()) return ins.error();
  return Cart(customerID);
}

base::Error Store::AddItem(int64_t orderID, const Product& p, int64_t qty) {
  auto up = DB.Exec("UPDATE order_items SET qty=qty+? WHERE order_id=? AND product_id=?", qty, orderID, p.ID);
  if (!up.ok()) return up.error();
  if (*up == 0) {
    auto ins = DB.Exec("INSERT INTO order_items(order_id, product_id, name, qty, price) VALUES (?,?,?,?,?)",
                       orderID, p.ID, p.Name, qty, p.Price);
    if (!ins.ok()) return ins.error();
  }
  return retotal(orderID);
}

base::Error Store::retotal(int64_t orderID) {
  return DB.Exec(
               "UPDATE orders SET total=(SELECT COALESCE(SUM(qty*price),0) FROM order_items WHERE order_id=?), "
               "updated=? WHERE id=?",
               orderID, now(), orderID)
      .error();
}

base::Error Store::SetSlot(int64_t orderID, int64_t slotID) {
  return DB.Exec("UPDATE orders SET slot_id=?, updated=? WHERE id=?", slotID, now(), orderID).error();
}

base::Result<std::string> Store::Confirm(const shop::Order& o) { return Confirm(o, ConfirmOptions{}); }

base::Result<std::string> Store::Confirm(const shop::Order& o, const ConfirmOptions& opts) {
  // Read outside the transaction: the schedule comes from settings, which
  // would need the connection the transaction holds.
  Schedule sc = GetSchedule(*this);
  // A customer cannot keep a start already behind us, however free it looks;
  // the owner may book one after the fact.
  if (!opts.OwnerBooking && !o.BookAt.empty() && o.BookAt < nowMinute()) return errTimePassed;

  auto tx = DB.Begin();
  if (!tx.ok()) return tx.error();
  for (const Item& it : o.Items) {
    auto r = tx->Exec(
        "UPDATE products SET stock=CASE WHEN kind='service' THEN stock ELSE stock-? END "
        "WHERE id=? AND (kind='service' OR stock>=?)",
        it.Qty, it.ProductID, it.Qty);
    if (!r.ok()) return r.error();
    if (*r == 0) return base::Error::New("not enough stock for " + it.Name);
  }
  if (!o.BookAt.empty()) {
    if (!timeFree(*tx, o.BookAt, static_cast<int>(o.BookMin), o.ID, sc)) return errTimeTaken;
  } else if (o.SlotID) {
    // Counted up whatever the capacity: a full slot is kept out of the offer,
    // not refused to a customer who already picked it.
    (void)tx->Exec("UPDATE slots SET used=used+1 WHERE id=?", *o.SlotID);
  }
  std::string number = fmt::format("INV-{}", o.ID);
  std::string ts = now();
  if (auto r = tx->Exec("INSERT INTO invoices(order_id, number, total, created) VALUES (?,?,?,?)", o.ID, number,
                        o.Total, ts);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx->Exec(
          "UPDATE orders SET status=?, updated=?, deliver_to=(SELECT address FROM customers WHERE id=?) WHERE id=?",
          StatusAwaitingPayment, ts, o.CustomerID, o.ID);
      !r.ok()) {
    return r.error();
  }
  if (auto err = markStockPending(*tx)) return err;
  if (auto err = tx->Commit()) return err;
  afterOrder();
  return number;
}

base::Result<shop::Order> Store::Advance(int64_t orderID, std::string_view status) {
  auto loaded = Order(orderID);
  if (!loaded.ok() || !*loaded) return base::Error::Format("order {} not found", orderID);
  const shop::Order& o = **loaded;
  if (status == StatusCancelled) return cancel(o);
  std::string_view next = nextStatus(o.Status);
  if (next.empty() || status != next) {
    return base::Error::Format("order {} is {}; it cannot move to {}", orderID, quoted(statusLabel(o.Status)),
                               quoted(statusLabel(status)));
  }
  {
    std::string ts = now();
    auto tx = DB.Begin();
    if (!tx.ok()) return tx.error();
    if (auto r = tx->Exec("UPDATE orders SET status=?, updated=? WHERE id=?", status, ts, orderID); !r.ok()) {
      return r.error();
    }
    if (status == StatusPaid) {
      (void)tx->Exec("UPDATE invoices SET paid=1, paid_at=? WHERE order_id=?", ts, orderID);
    }
    if (auto err = markStockPending(*tx)) return err;
    if (auto err = tx->Commit()) return err;
  }
  afterOrder();
  auto again = Order(orderID);
  if (!again.ok()) return again.error();
  if (!*again) return base::Error::Format("order {} not found", orderID);
  return std::move(**again);
}

base::Result<shop::Order> Store::cancel(const shop::Order& o) {
  if (o.Status == StatusCart || o.Status == StatusDelivered || o.Status == StatusCancelled) {
    return base::Error::Format("order {} is {}; it cannot be cancelled", o.ID, quoted(statusLabel(o.Status)));
  }
  {
    auto tx = DB.Begin();
    if (!tx.ok()) return tx.error();
    for (const Item& it : o.Items) {
      (void)tx->Exec("UPDATE products SET stock=stock+? WHERE id=? AND kind<>'service'", it.Qty, it.ProductID);
    }
    if (o.SlotID && o.BookAt.empty()) {
      (void)tx->Exec("UPDATE slots SET used=MAX(used-1,0) WHERE id=?", *o.SlotID);
    }
    (void)tx->Exec("UPDATE orders SET status=?, updated=? WHERE id=?", StatusCancelled, now(), o.ID);
    // Stock given back without its mark could be lost to a kill before the
    // write-back, so the mark is the one statement here that must succeed.
    if (auto err = markStockPending(*tx)) return err;
    if (auto err = tx->Commit()) return err;
  }
  afterOrder();
  auto again = Order(o.ID);
  if (!again.ok()) return again.error();
  if (!*again) return base::Error::Format("order {} not found", o.ID);
  return std::move(**again);
}

base::Error Store::MoveBooking(int64_t orderID, std::string_view at) {
  auto loaded = Order(orderID);
  if (!loaded.ok() || !*loaded) return base::Error::Format("order {} not found", orderID);
  const shop::Order& o = **loaded;
  Schedule sc = GetSchedule(*this);
  int64_t minutes = o.BookMin != 0 ? o.BookMin : o.ServiceMinutes(sc.Step);
  if (!timeFree(DB, at, static_cast<int>(minutes), o.ID, sc)) {
    return base::Error::Format("{} is not a free time", at);
  }
  // SetBookAt runs on the connection itself, so the mark goes first: a
  // kill in between leaves only an extra write-back, and the hook that
  // always follows clears it.
  if (auto err = markStockPending(DB)) return err;
  SetBookAt(*this, orderID, at, static_cast<int>(minutes));
  afterOrder();
  return {};
}

}  // namespace shop
