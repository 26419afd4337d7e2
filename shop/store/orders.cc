#include "shop/store/orders.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/hours/services.h"
#include "shop/store/catalog.h"
#include "shop/store/store_internal.h"

namespace shop {

const base::Error errTimePassed = base::Error::WithCause("that time has already passed", errTimeTaken);

namespace {

constexpr const char* kOrderSelect =
    "SELECT o.id, o.customer_id, o.status, o.slot_id, COALESCE(sl.label,''), o.total, o.created, "
    "COALESCE(i.number,''), COALESCE(i.paid,0), COALESCE(i.paid_at,''), COALESCE(r.path,''), "
    "o.channel, o.account, o.deliver_to, o.book_day, o.book_at, o.book_min "
    "FROM orders o LEFT JOIN slots sl ON sl.id=o.slot_id LEFT JOIN invoices i ON i.order_id=o.id "
    "LEFT JOIN receipts r ON r.order_id=o.id ";

// The minute of t as a booking time text "YYYY-MM-DD HH:MM".
std::string minuteOf(Time t) { return t.Format("%Y-%m-%d %H:%M"); }

std::string quoted(std::string_view s) { return base::Quote(s); }

base::Error notFound(int64_t id) { return base::Error::Format("order {} not found", id); }

base::Error cannotMove(int64_t id, std::string_view from, std::string_view to) {
  return base::Error::Format("order {} is {}; it cannot move to {}", id, quoted(statusLabel(from)),
                             quoted(statusLabel(to)));
}

bool cancellable(std::string_view status) {
  return status != StatusCart && status != StatusDelivered && status != StatusCancelled;
}

base::Error cannotCancel(int64_t id, std::string_view status) {
  return base::Error::Format("order {} is {}; it cannot be cancelled", id, quoted(statusLabel(status)));
}

// The columns of kOrderSelect into o.
void fillOrder(Stmt& st, Order& o) {
  o.ID = st.Int(0);
  o.CustomerID = st.Int(1);
  o.Status = st.Text(2);
  if (!st.IsNull(3)) o.SlotID = st.Int(3);
  o.SlotLabel = st.Text(4);
  o.Total = st.Real(5);
  o.Created = st.Text(6);
  o.Invoice = st.Text(7);
  o.Paid = st.Int(8) != 0;
  o.PaidAt = st.Text(9);
  o.Receipt = st.Text(10);
  o.Channel = st.Text(11);
  o.Account = st.Text(12);
  o.DeliverTo = st.Text(13);
  o.BookDay = st.Text(14);
  o.BookAt = st.Text(15);
  o.BookMin = st.Int(16);
}

// The lines of the orders that `where` selects, with their order's id
// first, in the order they were added.
constexpr const char* kItemSelect =
    "SELECT oi.order_id, oi.product_id, oi.name, oi.qty, oi.price, COALESCE(p.kind,'')='service', "
    "COALESCE(p.minutes,0)\nFROM order_items oi LEFT JOIN products p ON p.id=oi.product_id ";

void fillItem(Stmt& st, std::pair<int64_t, Item>& line) {
  line.first = st.Int(0);
  Item& it = line.second;
  it.ProductID = st.Int(1);
  it.Name = st.Text(2);
  it.Qty = st.Int(3);
  it.Price = st.Real(4);
  it.Service = st.Int(5) != 0;
  it.Minutes = st.Int(6);
}

// The order row and its lines that the tail selects, through q; the
// customer and the booking label are the caller's. nullopt when none.
base::Result<std::optional<Order>> readOrder(Querier& q, std::string_view tail, const std::vector<Arg>& args) {
  Order o;
  {
    auto st = q.Prepare(std::string(kOrderSelect) + std::string(tail));
    if (!st.ok()) return st.error();
    if (auto err = st->BindList(args)) return err;
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return std::optional<Order>();
    fillOrder(*st, o);
  }
  auto items = readAll<std::pair<int64_t, Item>>(
      q.Query(std::string(kItemSelect) + "WHERE oi.order_id=? ORDER BY oi.id", o.ID), fillItem);
  if (!items.ok()) return items.error();
  o.Items.reserve(items->size());
  for (auto& line : *items) o.Items.push_back(std::move(line.second));
  return std::optional<Order>(std::move(o));
}

// Sets the order's total from its lines, with its updated time.
base::Error retotal(Querier& q, int64_t orderID, const std::string& stamp) {
  return q
      .Exec("UPDATE orders SET total=(SELECT COALESCE(SUM(qty*price),0) FROM order_items WHERE order_id=?), "
            "updated=? WHERE id=?",
            orderID, stamp, orderID)
      .error();
}

// One line more of p, or qty more on its line.
base::Error addLine(Querier& q, int64_t orderID, const Product& p, int64_t qty) {
  auto up = q.Exec("UPDATE order_items SET qty=qty+? WHERE order_id=? AND product_id=?", qty, orderID, p.ID);
  if (!up.ok()) return up.error();
  if (*up > 0) return {};
  return q
      .Exec("INSERT INTO order_items(order_id, product_id, name, qty, price) VALUES (?,?,?,?,?)", orderID, p.ID,
            p.Name, qty, p.Price)
      .error();
}

}  // namespace

base::Error addItem(Querier& q, int64_t orderID, const Product& p, int64_t qty, const std::string& stamp) {
  if (auto err = addLine(q, orderID, p, qty)) return err;
  return retotal(q, orderID, stamp);
}

base::Result<std::string> confirmSteps(Tx& tx, const Order& o, const Schedule& sc, const std::string& stamp) {
  for (const Item& it : o.Items) {
    auto r = tx.Exec(
        "UPDATE products SET stock=CASE WHEN kind='service' THEN stock ELSE stock-? END "
        "WHERE id=? AND (kind='service' OR stock>=?)",
        it.Qty, it.ProductID, it.Qty);
    if (!r.ok()) return r.error();
    if (*r == 0) return base::Error::New("not enough stock for " + it.Name);
  }
  if (!o.BookAt.empty()) {
    if (!timeFree(tx, o.BookAt, static_cast<int>(o.BookMin), o.ID, sc)) return errTimeTaken;
  } else if (o.SlotID) {
    // Counted up whatever the capacity: a full slot is kept out of the offer,
    // not refused to a customer who already picked it.
    (void)tx.Exec("UPDATE slots SET used=used+1 WHERE id=?", *o.SlotID);
  }
  std::string number = fmt::format("INV-{}", o.ID);
  if (auto r = tx.Exec("INSERT INTO invoices(order_id, number, total, created) VALUES (?,?,?,?)", o.ID, number,
                       o.Total, stamp);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(
          "UPDATE orders SET status=?, updated=?, deliver_to=(SELECT address FROM customers WHERE id=?) WHERE id=?",
          StatusAwaitingPayment, stamp, o.CustomerID, o.ID);
      !r.ok()) {
    return r.error();
  }
  if (auto err = markStockPending(tx)) return err;
  return number;
}

base::Result<std::optional<shop::Order>> Store::loadOrder(std::string_view tail, const std::vector<Arg>& args) {
  auto read = readOrder(db_, tail, args);
  if (!read.ok() || !*read) return read;
  shop::Order& o = **read;
  if (!o.BookAt.empty()) o.SlotLabel = bookLabel(o.BookAt);
  auto c = CustomerByID(o.CustomerID);
  if (c.ok()) o.Customer = std::move(c).value();
  if (!o.Channel.empty()) {
    o.Customer.Channel = o.Channel;
    o.Customer.Account = o.Account;
  }
  return read;
}

base::Result<std::optional<shop::Order>> Store::Order(int64_t id) { return loadOrder("WHERE o.id=?", {id}); }

base::Result<std::optional<shop::Order>> Store::Cart(int64_t customerID) {
  return loadOrder("WHERE o.customer_id=? AND o.status='cart' ORDER BY o.id DESC LIMIT 1", {customerID});
}

base::Result<std::optional<shop::Order>> Store::LatestOrder(int64_t customerID) {
  return loadOrder("WHERE o.customer_id=? AND o.status<>'cart' ORDER BY o.id DESC LIMIT 1", {customerID});
}

base::Result<std::vector<shop::Order>> Store::Orders() {
  // Three reads for the whole list, not three per order: the orders, then
  // the lines and customers of the id range they span (a cart or a newer
  // order in it is read and left out).
  auto orders = readAll<shop::Order>(
      db_.Query(std::string(kOrderSelect) + "WHERE o.status<>'cart' ORDER BY o.id DESC LIMIT 200"), fillOrder);
  if (!orders.ok() || orders->empty()) return orders;
  const int64_t lo = orders->back().ID, hi = orders->front().ID;
  std::unordered_map<int64_t, shop::Order*> byID;
  for (shop::Order& o : *orders) byID.emplace(o.ID, &o);
  auto items = readAll<std::pair<int64_t, Item>>(
      db_.Query(std::string(kItemSelect) + "WHERE oi.order_id BETWEEN ? AND ? ORDER BY oi.id", lo, hi), fillItem);
  if (!items.ok()) return items.error();
  for (auto& line : *items) {
    if (auto it = byID.find(line.first); it != byID.end()) it->second->Items.push_back(std::move(line.second));
  }
  // A customer that cannot be read stays empty, as for one order.
  std::unordered_map<int64_t, shop::Customer> customers;
  auto cs = readAll<shop::Customer>(
      db_.Query("SELECT id, phone, name, jid, channel, account, address, wait_addr FROM customers "
                "WHERE id IN (SELECT customer_id FROM orders WHERE id BETWEEN ? AND ?)",
                lo, hi),
      [](Stmt& st, shop::Customer& c) { fillCustomer(st, c, 0); });
  if (cs.ok()) {
    for (shop::Customer& c : *cs) customers.emplace(c.ID, std::move(c));
  }
  for (shop::Order& o : *orders) {
    if (!o.BookAt.empty()) o.SlotLabel = bookLabel(o.BookAt);
    if (auto c = customers.find(o.CustomerID); c != customers.end()) o.Customer = c->second;
    if (!o.Channel.empty()) {
      o.Customer.Channel = o.Channel;
      o.Customer.Account = o.Account;
    }
  }
  return orders;
}

base::Result<std::optional<shop::Order>> Store::EnsureCart(int64_t customerID) {
  auto cart = Cart(customerID);
  if (!cart.ok() || *cart) return cart;
  std::string ts = stamp();
  auto ins = db_.Exec(
      "INSERT INTO orders(customer_id, status, created, updated, channel, account)\n"
      "SELECT ?, 'cart', ?, ?, channel, account FROM customers WHERE id=?",
      customerID, ts, ts, customerID);
  if (!ins.ok()) return ins.error();
  return Cart(customerID);
}

base::Error Store::AddItem(int64_t orderID, const Product& p, int64_t qty) {
  return addItem(db_, orderID, p, qty, stamp());
}

base::Error Store::SetSlot(int64_t orderID, int64_t slotID) {
  return db_.Exec("UPDATE orders SET slot_id=?, updated=? WHERE id=?", slotID, stamp(), orderID).error();
}

base::Result<std::string> Store::Confirm(const shop::Order& o) { return Confirm(o, ConfirmOptions{}); }

base::Result<std::string> Store::Confirm(const shop::Order& o, const ConfirmOptions& opts) {
  // Read outside the transaction: the schedule comes from settings, which
  // would need the connection the transaction holds.
  Schedule sc = GetSchedule(*this);
  // A customer cannot keep a start already behind us, however free it looks;
  // the owner may book one after the fact.
  if (!opts.OwnerBooking && !o.BookAt.empty() && o.BookAt < minuteOf(Now())) return errTimePassed;
  base::Result<std::string> number = base::Error::New("not confirmed");
  {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    number = confirmSteps(*tx, o, sc, stamp());
    if (!number.ok()) return number.error();
    if (auto err = tx->Commit()) return err;
  }
  afterOrder();
  return number;
}

base::Result<int64_t> Store::PlaceOrder(const NewOrder& n) {
  // A failure of the confirmation itself, told apart from one of writing
  // the rows; a failing disk is neither the order's fault nor the agent's.
  auto confirmFailed = [](const base::Error& err) {
    if (base::sqlite::IsStorageError(err)) return err;
    return base::Error::FromDetail(std::make_shared<ConfirmFailed>(), err);
  };
  Schedule sc = GetSchedule(*this);  // before the transaction, as Confirm reads it
  if (!n.Confirm.OwnerBooking && !n.BookAt.empty() && n.BookAt < minuteOf(Now())) return confirmFailed(errTimePassed);
  const std::string ts = stamp();
  int64_t id = 0;
  {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    // A slot that went away meanwhile leaves the order without one.
    auto ins = tx->QueryInt(
        "INSERT INTO orders(customer_id, status, slot_id, created, updated, channel, account, book_at, book_min, "
        "ucp_checkout, ucp_phone, ucp_email) "
        "VALUES (?, 'cart', (SELECT id FROM slots WHERE id=?), ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
        n.CustomerID, n.SlotID, ts, ts, n.Channel, n.Account, n.BookAt, n.BookMin, n.UcpCheckout, n.UcpPhone,
        n.UcpEmail);
    if (!ins.ok()) return ins.error();
    id = *ins;
    for (const NewLine& l : n.Lines) {
      if (auto err = addLine(*tx, id, l.P, l.Qty)) return err;
    }
    if (auto err = retotal(*tx, id, ts)) return err;
    // The confirmation sees the order as the rows now hold it, like the
    // bot's cart it confirms.
    auto o = readOrder(*tx, "WHERE o.id=?", {id});
    if (!o.ok() || !*o) {
      return base::Error::Format("order {}: {}", id, o.ok() ? std::string("not found") : o.error().message());
    }
    auto number = confirmSteps(*tx, **o, sc, ts);
    if (!number.ok()) return confirmFailed(number.error());
    if (auto err = tx->Commit()) return confirmFailed(err);
  }
  afterOrder();
  return id;
}

base::Result<shop::Order> Store::Advance(int64_t orderID, std::string_view status) {
  if (status == StatusCancelled) {
    auto loaded = Order(orderID);
    if (!loaded.ok() || !*loaded) return notFound(orderID);
    return cancel(**loaded);
  }
  {
    std::string ts = stamp();
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    // Read and moved in one transaction: of two moves of the same order
    // the second finds it moved already and is refused.
    auto current = tx->QueryText("SELECT status FROM orders WHERE id=?", orderID);
    if (!current.ok()) return notFound(orderID);
    std::string_view next = nextStatus(*current);
    if (next.empty() || status != next) return cannotMove(orderID, *current, status);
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
  if (!*again) return notFound(orderID);
  return std::move(**again);
}

base::Result<shop::Order> Store::cancel(const shop::Order& o) {
  if (!cancellable(o.Status)) return cannotCancel(o.ID, o.Status);
  {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    // The status, slot and booked time as they are now: a second cancel,
    // or a move since the order was read, is seen here.
    std::string status, bookAt;
    std::optional<int64_t> slot;
    {
      auto st = tx->Query("SELECT status, slot_id, book_at FROM orders WHERE id=?", o.ID);
      if (!st.ok()) return st.error();
      auto row = st->Step();
      if (!row.ok()) return row.error();
      if (!*row) return notFound(o.ID);
      status = st->Text(0);
      if (!st->IsNull(1)) slot = st->Int(1);
      bookAt = st->Text(2);
    }
    if (!cancellable(status)) return cannotCancel(o.ID, status);
    // The lines of an order no longer change once it is confirmed.
    for (const Item& it : o.Items) {
      (void)tx->Exec("UPDATE products SET stock=stock+? WHERE id=? AND kind<>'service'", it.Qty, it.ProductID);
    }
    if (slot && bookAt.empty()) {
      (void)tx->Exec("UPDATE slots SET used=MAX(used-1,0) WHERE id=?", *slot);
    }
    (void)tx->Exec("UPDATE orders SET status=?, updated=? WHERE id=?", StatusCancelled, stamp(), o.ID);
    // Stock given back without its mark could be lost to a kill before the
    // write-back, so the mark is the one statement here that must succeed.
    if (auto err = markStockPending(*tx)) return err;
    if (auto err = tx->Commit()) return err;
  }
  afterOrder();
  auto again = Order(o.ID);
  if (!again.ok()) return again.error();
  if (!*again) return notFound(o.ID);
  return std::move(**again);
}

base::Error Store::MoveBooking(int64_t orderID, std::string_view at) {
  auto loaded = Order(orderID);
  if (!loaded.ok() || !*loaded) return notFound(orderID);
  const shop::Order& o = **loaded;
  Schedule sc = GetSchedule(*this);
  int64_t minutes = o.BookMin != 0 ? o.BookMin : o.ServiceMinutes(sc.Step);
  if (!timeFree(db_, at, static_cast<int>(minutes), o.ID, sc)) {
    return base::Error::Format("{} is not a free time", at);
  }
  // SetBookAt runs on the connection itself, so the mark goes first: a
  // kill in between leaves only an extra write-back, and the hook that
  // always follows clears it.
  if (auto err = markStockPending(db_)) return err;
  SetBookAt(*this, orderID, at, static_cast<int>(minutes));
  afterOrder();
  return {};
}

std::optional<UcpProof> Store::UcpProofOf(int64_t orderID) {
  auto st = db_.Query(
      "SELECT ucp_checkout, ucp_phone, ucp_email FROM orders WHERE id=? AND channel='ucp' AND status<>'cart'",
      orderID);
  if (!st.ok()) return std::nullopt;
  auto row = st->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return UcpProof{st->Text(0), st->Text(1), st->Text(2)};
}

}  // namespace shop
