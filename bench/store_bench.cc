// Store costs beside a bare sqlite3 baseline that runs the same statements
// (prepared once, one transaction, same WAL journal and sync settings):
//   - confirming a two-item cart with a delivery slot,
//   - the hot catalogue read (every active product by name),
//   - loading one order with its lines and customer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;


// A store with 200 products, a roomy slot and one customer.
struct Fixture {
  // Members are built in declaration order, so this folder exists before dir copies its path and
  // before the constructor body opens the store inside it.
  vendara_test::TempDir tmp{"storebench-"};  // removed with the fixture
  std::string dir = tmp.str();
  std::shared_ptr<shop::Store> s;
  std::vector<shop::Product> products;
  int64_t customer = 0;
  int64_t slot = 0;

  // Seeds through the store's own connection in one transaction, then reads the products and ids
  // back so that newCart can use them without looking them up.
  explicit Fixture(const std::string& name) {
    s = *shop::OpenTestStore((fs::path(dir) / name).string());
    {
      auto tx = shop::StorePeer::DB(*s).Begin();
      // Each product starts with a stock of 1000000000, and a cart takes at most 2 of one product,
      // so repeated confirmations don't run out however many iterations the benchmark picks.
      for (int i = 0; i < 200; ++i) {
        (void)tx->Exec("INSERT INTO products(sku, name, description, price, stock, keywords) VALUES (?,?,?,?,?,?)",
                       "SKU" + std::to_string(i), "Product " + std::to_string(i), "A fine thing to buy", 10.0 + i,
                       int64_t{1000000000}, "word other");
      }
      (void)tx->Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat', 1000000000, 0)");
      (void)tx->Commit();
    }
    products = *s->Products();
    customer = s->Customer("+91", "Asha", "91@c.us")->ID;
    (void)s->SetAddress(customer, "12 MG Road");
    slot = *shop::StorePeer::DB(*s).QueryInt("SELECT id FROM slots");
  }
  // The store is released before the folder is deleted. Members are destroyed only after this
  // body, so without the reset the database would still be open during remove_all.
  ~Fixture() {
    s.reset();
    fs::remove_all(dir);
  }
  // Builds an open order with two lines, 2 of one product and 1 of another, plus the slot.
  shop::Order newCart() {
    auto cart = **s->EnsureCart(customer);
    (void)s->AddItem(cart.ID, products[3], 2);
    (void)s->AddItem(cart.ID, products[7], 1);
    (void)s->SetSlot(cart.ID, slot);
    // Read again because the local copy was fetched before the items and slot were added; callers
    // need the filled Items, SlotID and Total.
    return **s->Order(cart.ID);
  }
};

void BM_StoreConfirm(benchmark::State& state) {
  Fixture f("store.db");
  // Confirming changes the order, so every iteration gets a new cart, built while the clock is
  // paused.
  for (auto _ : state) {
    state.PauseTiming();
    shop::Order cart = f.newCart();
    state.ResumeTiming();
    auto inv = f.s->Confirm(cart);
    if (!inv.ok()) state.SkipWithError(inv.error().message().c_str());
  }
}
BENCHMARK(BM_StoreConfirm)->Unit(benchmark::kMicrosecond);

// The same confirmation statements on a bare connection.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* stock = nullptr;
  sqlite3_stmt* slot = nullptr;
  sqlite3_stmt* invoice = nullptr;
  sqlite3_stmt* status = nullptr;
  sqlite3_stmt* products = nullptr;

  explicit Bare(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    // The fixture's store keeps the same file open, so a lock held there is waited for, up to 5 s,
    // instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    // IMMEDIATE takes the write lock here, so any wait falls on this statement and not on the
    // first UPDATE.
    prep("BEGIN IMMEDIATE", &begin);
    prep("COMMIT", &commit);
    // The WHERE clause guards the stock: with 1 left and 2 wanted no row matches and nothing is
    // subtracted. A service matches regardless and keeps its stock value.
    prep("UPDATE products SET stock=CASE WHEN kind='service' THEN stock ELSE stock-? END "
         "WHERE id=? AND (kind='service' OR stock>=?)",
         &stock);
    prep("UPDATE slots SET used=used+1 WHERE id=? AND used<capacity", &slot);
    prep("INSERT INTO invoices(order_id, number, total, created) VALUES (?,?,?,?)", &invoice);
    // Copies the customer's current address into the order, so the third parameter is the
    // customer's id and the fourth the order's.
    prep("UPDATE orders SET status=?, updated=?, deliver_to=(SELECT address FROM customers WHERE id=?) WHERE id=?",
         &status);
    prep("SELECT id, sku, name, description, price, stock, keywords, kind, minutes FROM products "
         "WHERE active=1 ORDER BY name",
         &products);
  }
  ~Bare() {
    // Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while any
    // is unfinalized. Finalizing a null pointer does nothing.
    for (auto* st : {begin, commit, stock, slot, invoice, status, products}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void prep(const char* sql, sqlite3_stmt** out) { sqlite3_prepare_v2(db, sql, -1, out, nullptr); }
  // For statements that return no rows: a row counts as failure, just as an error does. The reset
  // readies the statement for its next run and leaves its bindings in place.
  static bool run(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }
};

void BM_BareConfirm(benchmark::State& state) {
  Fixture f("bare.db");
  std::string path = (fs::path(f.dir) / "bare.db").string();
  std::vector<shop::Order> carts;
  // Declared after the fixture and so destroyed first, which closes this connection before the
  // folder is removed.
  Bare b(path);
  for (auto _ : state) {
    state.PauseTiming();
    // Carts are made through the store; the bare connection is idle then.
    shop::Order cart = f.newCart();
    // The time stamp and the number, such as INV-12 for order 12, are made before the clock
    // resumes, leaving binds and steps to be timed.
    std::string ts = shop::Stamp(f.s->Now());
    std::string number = "INV-" + std::to_string(cart.ID);
    state.ResumeTiming();
    // From here ok carries the first failure forward, and the && skips the statements after it.
    bool ok = Bare::run(b.begin);
    for (const auto& it : cart.Items) {
      // The quantity is bound twice, once to subtract and once for the guard. An UPDATE that
      // matches no row still ends with SQLITE_DONE, so the change count is what reveals too little
      // stock.
      sqlite3_bind_int64(b.stock, 1, it.Qty);
      sqlite3_bind_int64(b.stock, 2, it.ProductID);
      sqlite3_bind_int64(b.stock, 3, it.Qty);
      ok = ok && Bare::run(b.stock) && sqlite3_changes(b.db) == 1;
    }
    sqlite3_bind_int64(b.slot, 1, *cart.SlotID);
    ok = ok && Bare::run(b.slot);
    sqlite3_bind_int64(b.invoice, 1, cart.ID);
    // SQLITE_TRANSIENT makes SQLite copy the text; the literal status below can be SQLITE_STATIC
    // because it outlives the statement.
    sqlite3_bind_text(b.invoice, 2, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(b.invoice, 3, cart.Total);
    sqlite3_bind_text(b.invoice, 4, ts.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && Bare::run(b.invoice);
    sqlite3_bind_text(b.status, 1, "awaiting_payment", -1, SQLITE_STATIC);
    sqlite3_bind_text(b.status, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(b.status, 3, cart.CustomerID);
    sqlite3_bind_int64(b.status, 4, cart.ID);
    ok = ok && Bare::run(b.status);
    ok = ok && Bare::run(b.commit);
    if (!ok) state.SkipWithError(sqlite3_errmsg(b.db));
  }
}
BENCHMARK(BM_BareConfirm)->Unit(benchmark::kMicrosecond);

void BM_StoreProducts(benchmark::State& state) {
  Fixture f("store.db");
  for (auto _ : state) {
    auto ps = f.s->Products();
    benchmark::DoNotOptimize(ps);
  }
}
BENCHMARK(BM_StoreProducts)->Unit(benchmark::kMicrosecond);

void BM_BareProducts(benchmark::State& state) {
  Fixture f("bare.db");
  Bare b((fs::path(f.dir) / "bare.db").string());
  for (auto _ : state) {
    std::vector<shop::Product> out;
    sqlite3_stmt* st = b.products;
    while (sqlite3_step(st) == SQLITE_ROW) {
      shop::Product p;
      // Column numbers follow the SELECT list in Bare, from id at 0 to minutes at 8; changing one
      // means changing the other.
      p.ID = sqlite3_column_int64(st, 0);
      // SQLite's text pointer is valid only until the next step, so it is copied into the string
      // here. The column must not be NULL, as a string can't be made from a null pointer.
      p.SKU = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      p.Name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      p.Description = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
      p.Price = sqlite3_column_double(st, 4);
      p.Stock = sqlite3_column_int64(st, 5);
      p.Keywords = reinterpret_cast<const char*>(sqlite3_column_text(st, 6));
      p.Kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 7));
      p.Minutes = sqlite3_column_int64(st, 8);
      out.push_back(std::move(p));
    }
    // Rewinds the shared statement so the next iteration starts again at the first row.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareProducts)->Unit(benchmark::kMicrosecond);

void BM_StoreLoadOrder(benchmark::State& state) {
  Fixture f("store.db");
  // Loading leaves the order as it is, so one cart made before the loop serves all iterations.
  shop::Order cart = f.newCart();
  for (auto _ : state) {
    auto o = f.s->Order(cart.ID);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_StoreLoadOrder)->Unit(benchmark::kMicrosecond);

}  // namespace
