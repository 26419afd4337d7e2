/*
 * Stores and reads the catalogue (products, FAQ entries, slots) and the customers. Products are
 * keyed by name and customers by the phone column, and writes that meet an existing key update
 * that row, so its id stays valid for the orders that refer to it. Products leave the catalogue by
 * having active cleared, not by deletion. Customer lookups and updates shared with other code are
 * free functions over a Querier, which the Store methods call with their own connection. Changes
 * that need several statements run in one transaction and return before Commit when a checked step
 * fails.
 */
#include "shop/store/catalog.h"

#include <string>

#include "shop/store/store_internal.h"

namespace shop {

// Reads eight consecutive columns from f on: id, phone, name, jid, channel, account, address,
// wait_addr. The SELECTs in upsertCustomer, customerByID and Customers must all keep this order,
// so a new column means changing them together.
void fillCustomer(Stmt& st, shop::Customer& c, int f) {
  c.ID = st.Int(f);
  c.Phone = st.Text(f + 1);
  c.Name = st.Text(f + 2);
  c.JID = st.Text(f + 3);
  c.Channel = st.Text(f + 4);
  c.Account = st.Text(f + 5);
  c.Address = st.Text(f + 6);
  c.WaitAddr = st.Int(f + 7) != 0;
}

// Takes one row from a statement that has not been stepped yet. The customer is reset first, so
// after an error it holds defaults and nothing from earlier use. A missing row is reported as
// ErrNoRows, which callers can tell from a database error.
base::Error scanCustomer(Stmt& st, Customer& c, int first) {
  c = shop::Customer{};
  auto row = st.Step();
  if (!row.ok()) return row.error();
  if (!*row) return ErrNoRows;
  fillCustomer(st, c, first);
  return {};
}

// The numbers in the reader are positions in the SELECT list, so the two must change together.
// Retired products are left out.
base::Result<std::vector<Product>> Store::Products() {
  return readAll<Product>(
      db_.Query("SELECT id, sku, name, description, price, stock, keywords, kind, minutes FROM products "
               "WHERE active=1 ORDER BY name"),
      [](Stmt& st, Product& p) {
        p.ID = st.Int(0);
        p.SKU = st.Text(1);
        p.Name = st.Text(2);
        p.Description = st.Text(3);
        p.Price = st.Real(4);
        p.Stock = st.Int(5);
        p.Keywords = st.Text(6);
        p.Kind = st.Text(7);
        p.Minutes = st.Int(8);
      });
}

base::Result<std::vector<Product>> Store::Sellable() {
  auto all = Products();
  if (!all.ok()) return all.error();
  // A shop offers either services or goods, never both at once. Any value other than "services",
  // an empty one included, selects the goods.
  bool services = Get("sells") == "services";
  std::vector<Product> out;
  for (auto& p : *all) {
    if (p.IsService() == services) out.push_back(std::move(p));
  }
  return out;
}

// The name decides whether this is a new product: a known name overwrites that row and brings it
// back if it was retired, while a changed name adds a second row and leaves the old one in place.
base::Error Store::UpsertProduct(const Product& p) {
  std::string_view kind = p.Kind.empty() ? std::string_view("product") : std::string_view(p.Kind);
  return db_.Exec("INSERT INTO products(sku, name, description, price, stock, keywords, kind, minutes) "
                 "VALUES (?,?,?,?,?,?,?,?)\n"
                 "ON CONFLICT(name) DO UPDATE SET sku=excluded.sku, description=excluded.description, "
                 "price=excluded.price,\n"
                 "stock=excluded.stock, keywords=excluded.keywords, kind=excluded.kind, "
                 "minutes=excluded.minutes, active=1",
                 p.SKU, p.Name, p.Description, p.Price, p.Stock, p.Keywords, kind, p.Minutes)
      .error();
}

// All names are retired or none. A name that matches no product is no error, since the UPDATE then
// simply changes nothing. The rows stay because past orders still join to them, for instance to
// find an item's kind.
base::Error Store::RetireProducts(const std::vector<std::string>& names) {
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  for (const std::string& n : names) {
    if (auto r = tx->Exec("UPDATE products SET active=0 WHERE name=?", n); !r.ok()) return r.error();
  }
  return tx->Commit();
}

// Does not filter on active, so retired products still resolve. An empty result can mean a blank
// SKU, an unknown id or a failed read.
std::string Store::SKUOf(int64_t productID) {
  return db_.QueryText("SELECT sku FROM products WHERE id=?", productID).value_or("");
}

// Replaces the offered range in one transaction. Products are switched off first and each loaded
// one is switched on again by its upsert, so whatever the load no longer names ends up retired
// with its id intact. Reversing that order would retire the new range as well.
base::Error Store::LoadCatalogue(const CatalogueLoad& in) {
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  (void)tx->Exec("UPDATE products SET active=0");
  for (const Product& p : in.Products) {
    // The two statements differ only in whether an existing row's stock is overwritten. With 3 in
    // stock and 10 in the load, KeepStock leaves 3 and otherwise it becomes 10; a product new to
    // the table gets 10 either way.
    base::Result<int64_t> res =
        in.KeepStock
            ? tx->Exec("INSERT INTO products(sku, name, description, price, stock, keywords, kind, minutes, active) "
                       "VALUES (?,?,?,?,?,?,?,?,1) ON CONFLICT(name) DO UPDATE SET sku=excluded.sku, "
                       "description=excluded.description, price=excluded.price, keywords=excluded.keywords, "
                       "kind=excluded.kind, minutes=excluded.minutes, active=1",
                       p.SKU, p.Name, p.Description, p.Price, p.Stock, p.Keywords, p.Kind, p.Minutes)
            : tx->Exec("INSERT INTO products(sku, name, description, price, stock, keywords, kind, minutes, active) "
                       "VALUES (?,?,?,?,?,?,?,?,1) ON CONFLICT(name) DO UPDATE SET sku=excluded.sku, "
                       "description=excluded.description, price=excluded.price, stock=excluded.stock, "
                       "keywords=excluded.keywords, kind=excluded.kind, minutes=excluded.minutes, active=1",
                       p.SKU, p.Name, p.Description, p.Price, p.Stock, p.Keywords, p.Kind, p.Minutes);
    if (!res.ok()) return res.error();
  }
  // Tells a load without an FAQ section from one whose section is empty: the first keeps the
  // stored entries, the second clears them.
  if (in.FAQFound) {
    (void)tx->Exec("DELETE FROM faq");
    for (const FAQ& f : in.FAQs) {
      (void)tx->Exec("INSERT INTO faq(question, answer, keywords) VALUES (?,?,?)", f.Question, f.Answer, f.Keywords);
    }
  }
  // Matched by label, and only the capacity changes, so the used count survives a reload. Slots
  // that the load does not name stay as they are.
  for (const SlotRow& sl : in.Slots) {
    (void)tx->Exec(
        "INSERT INTO slots(label, capacity) VALUES (?,?) ON CONFLICT(label) DO UPDATE SET capacity=excluded.capacity",
        sl.Label, sl.Capacity);
  }
  return tx->Commit();
}

base::Result<std::vector<FAQ>> Store::FAQs() {
  return readAll<FAQ>(db_.Query("SELECT id, question, answer, keywords FROM faq ORDER BY id"),
                      [](Stmt& st, FAQ& f) {
                        f.ID = st.Int(0);
                        f.Question = st.Text(1);
                        f.Answer = st.Text(2);
                        f.Keywords = st.Text(3);
                      });
}

base::Result<int64_t> Store::CatalogVersion() { return db_.QueryInt("SELECT n FROM catalog_version WHERE id = 1"); }

// Returns only slots with room left. One with capacity 3 and used 3 is hidden, and shows again if
// a load raises its capacity to 4.
base::Result<std::vector<Slot>> Store::Slots() {
  return readAll<Slot>(db_.Query("SELECT id, label, capacity, used FROM slots WHERE used < capacity ORDER BY id"),
                       [](Stmt& st, Slot& s) {
                         s.ID = st.Int(0);
                         s.Label = st.Text(1);
                         s.Capacity = st.Int(2);
                         s.Used = st.Int(3);
                       });
}

// An empty name or jid never wipes a stored one, and `stamp` is written only when the row is new.
// The row is read back afterwards because the stored values may differ from the arguments, and the
// id, channel and address are known only to the table.
base::Result<shop::Customer> upsertCustomer(Querier& q, std::string_view key, std::string_view name,
                                            std::string_view jid, const std::string& stamp) {
  auto ins = q.Exec(
      "INSERT INTO customers(phone, name, jid, created) VALUES (?,?,?,?)\n"
      "ON CONFLICT(phone) DO UPDATE SET name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE customers.name END,\n"
      "jid=CASE WHEN excluded.jid<>'' THEN excluded.jid ELSE customers.jid END",
      key, name, jid, stamp);
  if (!ins.ok()) return ins.error();
  auto st = q.Query("SELECT id, phone, name, jid, channel, account, address, wait_addr FROM customers WHERE phone=?",
                    key);
  if (!st.ok()) return st.error();
  shop::Customer c;
  if (auto err = scanCustomer(*st, c)) return err;
  return c;
}

base::Result<shop::Customer> customerByID(Querier& q, int64_t id) {
  auto st = q.Query("SELECT id, phone, name, jid, channel, account, address, wait_addr FROM customers WHERE id=?",
                    id);
  if (!st.ok()) return st.error();
  shop::Customer c;
  if (auto err = scanCustomer(*st, c)) return err;
  return c;
}

// Channel and account are written as a pair: an empty channel leaves both alone, but an empty
// account given with a channel replaces the old account.
void setCustomerChannel(Querier& q, int64_t id, std::string_view channel, std::string_view account) {
  if (channel.empty()) return;
  (void)q.Exec("UPDATE customers SET channel=?, account=? WHERE id=?", channel, account, id);
}

// A key that has no customer row yet counts as not blocked.
bool isBlocked(Querier& q, std::string_view key) {
  auto v = q.QueryInt("SELECT blocked FROM customers WHERE phone=?", key);
  return v.ok() && *v != 0;
}

base::Result<shop::Customer> Store::Customer(std::string_view key, std::string_view name, std::string_view jid) {
  return upsertCustomer(db_, key, name, jid, stamp());
}

base::Result<shop::Customer> Store::CustomerByID(int64_t id) { return customerByID(db_, id); }

void Store::SetCustomerChannel(int64_t id, std::string_view channel, std::string_view account) {
  setCustomerChannel(db_, id, channel, account);
}

// Storing the address also ends the wait for it, in the same statement, so the two cannot get out
// of step.
base::Error Store::SetAddress(int64_t id, std::string_view address) {
  return db_.Exec("UPDATE customers SET address=?, wait_addr=0 WHERE id=?", address, id).error();
}

void Store::SetWaitAddr(int64_t id, bool wait) {
  (void)db_.Exec("UPDATE customers SET wait_addr=? WHERE id=?", static_cast<int64_t>(wait ? 1 : 0), id);
}

// Writes the address to the order and to the customer who owns it, found through the order, so
// both change together or not at all. Unlike SetAddress, it leaves wait_addr untouched.
base::Error Store::SetDeliverTo(int64_t orderID, std::string_view address) {
  {
    auto tx = db_.Begin();
    if (!tx.ok()) return tx.error();
    if (auto r = tx->Exec("UPDATE orders SET deliver_to=?, updated=? WHERE id=?", address, stamp(), orderID); !r.ok()) {
      return r.error();
    }
    if (auto r = tx->Exec("UPDATE customers SET address=? WHERE id=(SELECT customer_id FROM orders WHERE id=?)",
                          address, orderID);
        !r.ok()) {
      return r.error();
    }
    // Takes the open transaction, so its work is committed or dropped together with the address.
    if (auto err = markStockPending(*tx)) return err;
    if (auto err = tx->Commit()) return err;
  }
  // Reached only after a successful commit, and outside the inner block, so tx has been destroyed
  // before this runs.
  afterOrder();
  return {};
}

base::Result<std::vector<CustomerRow>> Store::Customers() {
  return readAll<CustomerRow>(
      db_.Query("SELECT id, phone, name, jid, channel, account, address, wait_addr, blocked, "
               "(SELECT COUNT(*) FROM orders o WHERE o.customer_id=customers.id AND o.status<>'cart')\n"
               "FROM customers ORDER BY id DESC"),
      [](Stmt& st, CustomerRow& c) {
        // Fills columns 0 to 7, which is why the blocked flag and the order count must follow as 8
        // and 9.
        fillCustomer(st, c, 0);
        c.Blocked = st.Int(8) != 0;
        c.Orders = st.Int(9);
      });
}

// The key may be a phone or a customer id written as text; comparing the id as text means "042"
// does not match id 42. Setting the flag to the value it already has still counts as a changed
// row, so only an unknown key gives the error.
base::Error Store::SetBlocked(std::string_view key, bool blocked) {
  auto r = db_.Exec("UPDATE customers SET blocked=? WHERE phone=? OR CAST(id AS TEXT)=?",
                   static_cast<int64_t>(blocked ? 1 : 0), key, key);
  if (!r.ok()) return r.error();
  if (*r == 0) return base::Error::New("no customer " + std::string(key));
  return {};
}

// Leaves out only carts, so cancelled orders count too, the same rule as the count in Customers.
base::Result<int64_t> Store::OrderCount(int64_t customerID) {
  return db_.QueryInt("SELECT COUNT(*) FROM orders WHERE customer_id=? AND status<>'cart'", customerID);
}

// The shop:: prefix is needed: inside the class the plain name finds this method and hides the
// free function.
bool Store::isBlocked(std::string_view key) { return shop::isBlocked(db_, key); }

}  // namespace shop
