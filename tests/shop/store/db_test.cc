// The shop database file: schema, migrations of older layouts, seeded
// settings, settings reads and writes, and the single-connection rules.
#include "shop/store/db.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shop/hours/availability.h"
#include "shop/store/orders.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// A helper that returns a value cannot use ASSERT, so a failed open is recorded without stopping.
// It then returns null, which a caller's ASSERT_TRUE can turn into the end of the test.
std::shared_ptr<Store> mustOpen(const std::string& path) {
  auto s = OpenTestStore(path);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

std::set<std::string> columns(Store& s, const std::string& table) {
  std::set<std::string> out;
  auto st = shop::StorePeer::DB(s).Query("SELECT name FROM pragma_table_info(?)", table);
  EXPECT_TRUE(st.ok());
  while (*st->Step()) out.insert(st->Text(0));
  return out;
}

// Takes the whole table so that two openings can be compared at once. The statement holds the
// connection until it is destroyed on return, so the caller can use the store again straight
// after.
std::map<std::string, std::string> settings(Store& s) {
  std::map<std::string, std::string> out;
  auto st = shop::StorePeer::DB(s).Query("SELECT key, value FROM settings");
  while (*st->Step()) out[st->Text(0)] = st->Text(1);
  return out;
}

// SQLite keeps the highest AUTOINCREMENT id of a table here, and the next order gets one more. -1
// stands for a value that could not be read.
int64_t orderSeq(Store& s) {
  return shop::StorePeer::DB(s).QueryInt("SELECT seq FROM sqlite_sequence WHERE name='orders'").value_or(-1);
}

// Runs raw SQL on a file with a connection of its own (an older program).
void rawExec(const std::string& path, const std::string& sql) {
  // The tests call this while no store has the file open, and the connection is closed again
  // before the next opening, which then finds the finished rows.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
  // msg stays null after success, and sqlite3_free accepts null.
  sqlite3_free(msg);
  sqlite3_close(db);
}

// The layout expected after opening, whether the file is new or migrated. Tables are compared as
// full sets, so an extra column fails just as a missing one does: a column added to the schema has
// to be added here too. Tables not listed are not looked at.
const std::map<std::string, std::set<std::string>> kTables = {
    {"settings", {"key", "value"}},
    {"products", {"id", "sku", "name", "description", "price", "stock", "keywords", "active", "kind", "minutes"}},
    {"faq", {"id", "question", "answer", "keywords"}},
    {"customers",
     {"id", "phone", "name", "jid", "created", "channel", "account", "address", "wait_addr", "blocked"}},
    {"slots", {"id", "label", "capacity", "used"}},
    {"orders",
     {"id", "customer_id", "status", "slot_id", "total", "created", "updated", "channel", "account", "deliver_to",
      "book_day", "book_at", "book_min", "ucp_checkout", "ucp_phone", "ucp_email"}},
    {"order_items", {"id", "order_id", "product_id", "name", "qty", "price"}},
    {"invoices", {"id", "order_id", "number", "total", "paid", "created", "paid_at"}},
    {"chat_log", {"id", "ts", "phone", "direction", "text", "tool", "raw"}},
    {"receipts", {"id", "order_id", "path", "created"}},
    {"handoffs", {"id", "ts", "phone", "text", "reason", "resolved"}},
    {"web_users", {"id", "username", "password_hash", "display_name", "created_at"}},
    {"web_messages", {"id", "username", "ts", "direction", "text", "image"}},
    {"blocks", {"at"}},
};

// Settings a new file starts with, compared as text. The availability key is seeded too but left
// out, because the test checks its value decoded; it is the one extra in the size check.
const std::map<std::string, std::string> kSeeded = {
    {"shop_name", "My Shop"},
    {"address", ""},
    {"currency", "INR"},
    {"hours", ""},
    {"qr_path", ""},
    {"receipt_footer", "Thank you for shopping with us."},
    {"sells", "products"},
    {"work_days", "Mon-Sat"},
    {"open_hours", "10:00-19:00"},
    {"slot_minutes", "30"},
    {"days_ahead", "7"},
    {"soul", ""},
    {"soul_in_prompt", "off"},
    {"llama_server", ""},
    {"model_path", "models/qwen35-0.8b-q4km.gguf"},
};

TEST(OpenStore, FreshFileHasSchemaSettingsAndConnectionSettings) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  ASSERT_TRUE(s);
  for (const auto& [table, cols] : kTables) EXPECT_EQ(columns(*s, table), cols) << table;

  auto got = settings(*s);
  for (const auto& [k, v] : kSeeded) EXPECT_EQ(got[k], v) << k;
  ASSERT_EQ(got.count("availability"), 1u);
  auto av = decodeAvail(got["availability"]);
  ASSERT_TRUE(av.has_value());
  EXPECT_TRUE(av->Week[0].empty());  // Sunday closed
  // Times are minutes since midnight: 10:00-19:00 becomes 10*60 = 600 to 19*60 = 1140. Mon-Sat
  // covers days 1 to 6, with Sunday as day 0.
  for (int d = 1; d <= 6; ++d) EXPECT_EQ(av->Week[d], (std::vector<Range>{{600, 1140}})) << d;
  EXPECT_EQ(got.size(), kSeeded.size() + 1);

  // WAL mode is kept in the file, but foreign_keys and busy_timeout belong to a connection, so
  // they are read through the store's own.
  EXPECT_EQ(shop::StorePeer::DB(*s).QueryText("PRAGMA journal_mode").value_or(""), "wal");
  EXPECT_EQ(shop::StorePeer::DB(*s).QueryInt("PRAGMA foreign_keys").value_or(0), 1);
  EXPECT_EQ(shop::StorePeer::DB(*s).QueryInt("PRAGMA busy_timeout").value_or(0), 5000);
  // The sequence row exists before any order does, so the first id is 1041 + 1 = 1042. A cart is
  // already a row in orders and takes that number.
  EXPECT_EQ(orderSeq(*s), 1041);

  auto c = s->Customer("+911", "Asha", "911@c.us");
  ASSERT_TRUE(c.ok());
  auto cart = s->EnsureCart(c->ID);
  ASSERT_TRUE(cart.ok() && *cart);
  EXPECT_EQ((*cart)->ID, 1042);

  // Foreign keys are enforced: an order for no customer is refused.
  auto bad = shop::StorePeer::DB(*s).Exec("INSERT INTO orders(customer_id, created, updated) VALUES (999, 'x', 'x')");
  EXPECT_FALSE(bad.ok());
}

TEST(OpenStore, ReopeningChangesNothing) {
  TempDir dir;
  std::string path = dir.str("shop.db");
  std::map<std::string, std::string> before;
  {
    auto s = mustOpen(path);
    ASSERT_TRUE(s);
    // Set returns an error that tests true, so ASSERT_FALSE means the write succeeded.
    ASSERT_FALSE(s->Set("shop_name", "Green Leaf"));
    // An emptied value is still a stored value: seeding at the next opening must not put the
    // default footer back.
    ASSERT_FALSE(s->Set("receipt_footer", ""));
    ASSERT_FALSE(s->Set("availability", R"({"days":{"Mon":[["09:00","12:00"]]}})"));
    auto c = s->Customer("+1", "A", "");
    ASSERT_TRUE(s->EnsureCart(c->ID).ok());
    // Taken inside the block, whose end releases the first store before the file is opened again.
    before = settings(*s);
  }
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(settings(*s), before);
  // The cart used 1042. Setting the sequence to its starting value again would show 1041 here.
  EXPECT_EQ(orderSeq(*s), 1042);
  // sqlite_sequence has no unique constraint, so seeding it twice would add a second row without
  // any error.
  EXPECT_EQ(shop::StorePeer::DB(*s).QueryInt("SELECT COUNT(*) FROM sqlite_sequence WHERE name='orders'").value_or(0), 1);
  for (const auto& [table, cols] : kTables) EXPECT_EQ(columns(*s, table), cols) << table;
}

TEST(OpenStore, ExistingSequenceRowIsKept) {
  TempDir dir;
  std::string path = dir.str("shop.db");
  { ASSERT_TRUE(mustOpen(path)); }
  // A value below the seeded 1041 shows that the presence of the row counts, not its size. No
  // orders exist, so the next id is 5 + 1 = 6.
  rawExec(path, "UPDATE sqlite_sequence SET seq=5 WHERE name='orders'");
  auto s = mustOpen(path);
  EXPECT_EQ(orderSeq(*s), 5);
  auto c = s->Customer("+1", "", "");
  EXPECT_EQ((*s->EnsureCart(c->ID))->ID, 6);
}

// The first layout: the thirteen tables without any later column.
constexpr const char* kOldLayout = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');
CREATE TABLE products (id INTEGER PRIMARY KEY, sku TEXT NOT NULL DEFAULT '', name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, stock INTEGER NOT NULL DEFAULT 0,
  keywords TEXT NOT NULL DEFAULT '');
CREATE TABLE customers (id INTEGER PRIMARY KEY, phone TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '',
  jid TEXT NOT NULL DEFAULT '', created TEXT NOT NULL);
CREATE TABLE slots (id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE, capacity INTEGER NOT NULL DEFAULT 10,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_id INTEGER NOT NULL REFERENCES customers(id),
  status TEXT NOT NULL DEFAULT 'cart', slot_id INTEGER REFERENCES slots(id), total REAL NOT NULL DEFAULT 0,
  created TEXT NOT NULL, updated TEXT NOT NULL);
INSERT INTO settings VALUES ('shop_name', 'Old Shop'), ('sells', 'both'), ('model_path', 'models/fg-q8.gguf'),
  ('work_days', 'Mon-Fri'), ('open_hours', '09:00-17:00');
INSERT INTO products(name, price, stock) VALUES ('Honey', 250, 4);
INSERT INTO customers(phone, name, jid, created) VALUES ('+91', 'Ravi', '91@c.us', '2020-01-01 10:00:00');
INSERT INTO orders(customer_id, status, total, created, updated) VALUES (1, 'paid', 250, 'a', 'b');
)sql";

TEST(OpenStore, OldLayoutGainsEveryColumnAndKeepsRows) {
  TempDir dir;
  std::string path = dir.str("old.db");
  rawExec(path, kOldLayout);
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  // Tables absent from the old file, such as faq and invoices, must appear as well as the new
  // columns.
  for (const auto& [table, cols] : kTables) EXPECT_EQ(columns(*s, table), cols) << table;

  // Rows keep their values and the new columns read their defaults.
  auto p = s->Products();
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].Name, "Honey");
  EXPECT_EQ((*p)[0].Kind, "product");
  EXPECT_EQ((*p)[0].Stock, 4);
  // The phone is already stored, so this finds the existing row, and the empty name and jid passed
  // in do not overwrite what it holds.
  auto c = s->Customer("+91", "", "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Name, "Ravi");
  EXPECT_EQ(c->JID, "91@c.us");
  EXPECT_EQ(c->Channel, "");
  EXPECT_FALSE(s->isBlocked("+91"));
  auto o = s->Order(1);
  ASSERT_TRUE(o.ok() && *o);
  EXPECT_EQ((*o)->Status, "paid");
  EXPECT_EQ((*o)->BookAt, "");

  // The existing sequence row (the old order) stays; no row at 1041 added.
  EXPECT_EQ(orderSeq(*s), 1);
  // Stored values win over defaults; old values are brought up to date.
  EXPECT_EQ(s->Get("shop_name"), "Old Shop");
  EXPECT_EQ(s->Get("currency"), "INR");
  EXPECT_EQ(s->Get("sells"), "products");  // "both" with only a product
  EXPECT_EQ(s->Get("model_path"), "models/qwen35-0.8b-q4km.gguf");
  // The old file has no availability, so it is built from that file's own work_days and open_hours
  // instead of the defaults: 09:00-17:00 becomes 540 to 1020.
  auto av = decodeAvail(s->Get("availability"));
  ASSERT_TRUE(av.has_value());
  EXPECT_TRUE(av->Week[6].empty());  // built from Mon-Fri
  EXPECT_EQ(av->Week[1], (std::vector<Range>{{540, 1020}}));
}

// The exact value "both" becomes "services" when there is an active service and no active product,
// and "products" otherwise, even with no products at all. Inactive rows do not count, so an active
// service beside an inactive product gives "services". Other values are left alone.
TEST(OpenStore, RetiredSellsValue) {
  struct Case {
    const char* name;
    const char* sells;
    std::vector<std::pair<const char*, int>> products;  // kind, active
    const char* want;
  };
  const Case cases[] = {
      {"two services only", "both", {{"service", 1}, {"service", 1}}, "services"},
      {"no active service", "both", {{"service", 0}, {"product", 1}}, "products"},
      {"nothing at all", "both", {}, "products"},
      {"service and product", "both", {{"service", 1}, {"product", 1}}, "products"},
      {"inactive product ignored", "both", {{"service", 1}, {"product", 0}}, "services"},
      {"other value stays", "services", {{"product", 1}}, "services"},
      {"case counts", "Both", {{"service", 1}}, "Both"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.str("shop.db");
    { ASSERT_TRUE(mustOpen(path)); }
    // The conversion runs on opening, so the rows are written while the store is closed and are
    // seen by the next mustOpen.
    std::string sql = "UPDATE settings SET value='" + std::string(c.sells) + "' WHERE key='sells';";
    int i = 0;
    for (auto [kind, active] : c.products) {
      // Numbering gives p0 and p1, distinct names as a UNIQUE name column needs.
      sql += "INSERT INTO products(name, kind, active) VALUES ('p" + std::to_string(i++) + "', '" + kind + "', " +
             std::to_string(active) + ");";
    }
    rawExec(path, sql);
    auto s = mustOpen(path);
    EXPECT_EQ(s->Get("sells"), c.want) << c.name;
  }
}

// Replacement goes by an exact match with the one retired path. An empty path counts as stored and
// stays empty.
TEST(OpenStore, ModelPathOnlyRetiredDefaultIsReplaced) {
  for (auto [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"models/fg-q8.gguf", "models/qwen35-0.8b-q4km.gguf"},
           {"models/mine.gguf", "models/mine.gguf"},
           {"", ""},
       }) {
    TempDir dir;
    std::string path = dir.str("shop.db");
    {
      auto s = mustOpen(path);
      ASSERT_FALSE(s->Set("model_path", stored));
    }
    auto s = mustOpen(path);
    EXPECT_EQ(s->Get("model_path"), want) << stored;
  }
}

TEST(OpenStore, Failures) {
  TempDir dir;
  // The parent folders are not created on the way, so SQLite has nowhere to put the file.
  auto missing = OpenTestStore(dir.str("no/such/dir/shop.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "unable to open database file");

  std::string junk = dir.str("junk.db");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(junk) << std::string(8192, 'x');
  auto notDb = OpenTestStore(junk);
  ASSERT_FALSE(notDb.ok());
  // SQLite looks at the header when a statement first reads the file, not in the open call, so the
  // error comes from the schema step and carries its prefix.
  EXPECT_EQ(notDb.error().message(), "schema: file is not a database");

  // A path is a path: URI-looking characters are not parameters.
  auto odd = OpenTestStore(dir.str("a?mode=ro#x.db"));
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  // The name on disk is checked because an opening that cut the path at the question mark could
  // succeed too.
  EXPECT_TRUE(fs::exists(dir.str("a?mode=ro#x.db")));
}

TEST(Settings, GetAndSet) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  // A key never stored and a key stored empty both read as empty, so Get alone cannot tell them
  // apart.
  EXPECT_EQ(s->Get("never_stored"), "");
  ASSERT_FALSE(s->Set("pay_note", "UPI only."));
  EXPECT_EQ(s->Get("pay_note"), "UPI only.");
  ASSERT_FALSE(s->Set("pay_note", ""));
  EXPECT_EQ(s->Get("pay_note"), "");
  // Bytes that are not UTF-8 and quotes are stored as they are.
  std::string odd = "caf\xe9 'x'; DROP TABLE settings; --\xff";
  ASSERT_FALSE(s->Set("shop_name", odd));
  EXPECT_EQ(s->Get("shop_name"), odd);
  // The table can still be read, so the DROP TABLE inside the value was kept as data.
  EXPECT_EQ(s->Get("currency"), "INR");
}

TEST(Settings, GetEachReadsSeveralInTheirOrder) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  const std::string odd = "caf\xe9 'x'\", \"y\"; --\xff";
  ASSERT_FALSE(s->Set("shop_name", odd));
  ASSERT_FALSE(s->Set("pay_note", ""));
  struct Case {
    std::vector<std::string> keys;
  } cases[] = {
      {{}},
      {{"currency"}},
      {{"sells", "shop_name", "currency"}},
      {{"never_stored", "shop_name", "pay_note", "never_stored"}},
      {{"currency", "currency"}},
      {{"\"]", "x' OR 1=1 --"}},  // keys are data, never part of the statement
  };
  // Single Gets supply the expected values: results follow the requested order, an unknown key
  // gives an empty text in its place, and a repeated key gives its value twice. No keys give an
  // empty list.
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (const std::string& k : c.keys) want.push_back(s->Get(k));
    EXPECT_EQ(s->GetEach(c.keys), want) << c.keys.size();
  }
  // Uses fixed texts, because the loop above would also pass if both calls failed alike.
  EXPECT_EQ(s->GetEach({"shop_name", "currency"}), (std::vector<std::string>{odd, "INR"}));
  // A read that fails gives every value empty, as Get does.
  ASSERT_TRUE(shop::StorePeer::DB(*s).ExecScript("ALTER TABLE settings RENAME TO gone").ok());
  // The result keeps one entry per key even on failure, so it can still be indexed by position.
  EXPECT_EQ(s->GetEach({"shop_name", "currency"}), (std::vector<std::string>{"", ""}));
}

TEST(Settings, LegacyHoursRebuildWeekOnly) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  // Adds an override for one date, to show further down that rebuilding the week leaves it in
  // place.
  ASSERT_FALSE(SetOverride(*s, "2030-01-05", {}));
  std::string before = s->Get("availability");
  // Setting hours leaves availability as it was; the two keys set below do rebuild the week.
  ASSERT_FALSE(s->Set("hours", "9 to 5"));
  EXPECT_EQ(s->Get("availability"), before);

  ASSERT_FALSE(s->Set("open_hours", "08:00-12:00"));
  auto av = decodeAvail(s->Get("availability"));
  ASSERT_TRUE(av.has_value());
  // 08:00-12:00 becomes 480 to 720, applied to the seeded Mon-Sat.
  EXPECT_EQ(av->Week[1], (std::vector<Range>{{480, 720}}));
  EXPECT_EQ(av->Over.count("2030-01-05"), 1u);  // overrides stay

  // The new days are combined with the open_hours stored just before, so Sunday gets 480 to 720
  // and Monday closes.
  ASSERT_FALSE(s->Set("work_days", "Sun"));
  av = decodeAvail(s->Get("availability"));
  EXPECT_EQ(av->Week[0], (std::vector<Range>{{480, 720}}));
  EXPECT_TRUE(av->Week[1].empty());
}

// Leading zeros make string order equal time order: month 09 sorts before 10, where a bare 9 would
// sort after it.
TEST(Stamp, LayoutSortsAsTime) {
  EXPECT_EQ(Stamp(Time::Local(2026, 1, 2, 3, 4, 5)), "2026-01-02 03:04:05");
  EXPECT_LT(Stamp(Time::Local(2026, 9, 30, 23, 59, 59)), Stamp(Time::Local(2026, 10, 1)));
}

// The connection rules themselves are base/sqlite's; here, what the
// settings calls make of them.
TEST(Connection, SettingsWhileTheConnectionIsHeld) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  {
    // A statement holds the connection as long as it lives, here to the end of the block; one step
    // leaves it in the middle of its rows.
    auto st = shop::StorePeer::DB(*s).Query("SELECT key FROM settings");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    // The same thread gets an error at once, since waiting here would mean waiting for itself.
    auto second = shop::StorePeer::DB(*s).Prepare("SELECT 1");
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("already holds the connection"), std::string::npos);
    EXPECT_EQ(s->Get("currency"), "");  // Get gives the empty text on failure
  }
  {
    auto tx = shop::StorePeer::DB(*s).Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(shop::StorePeer::DB(*s).Begin().ok());
    EXPECT_TRUE(s->Set("x", "y"));  // reports the error
    // tx leaves its scope without a Commit, which undoes this update.
    ASSERT_TRUE(tx->Exec("UPDATE settings SET value='USD' WHERE key='currency'").ok());
  }
  EXPECT_EQ(s->Get("currency"), "INR");  // rolled back
  EXPECT_EQ(s->Get("x"), "");
}

TEST(Connection, OtherThreadsWaitForTheHolder) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  std::promise<void> started;
  std::atomic<bool> done{false};
  auto tx = shop::StorePeer::DB(*s).Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("UPDATE settings SET value='EUR' WHERE key='currency'").ok());
  std::thread reader([&] {
    started.set_value();
    std::string v = s->Get("currency");  // waits for the commit
    EXPECT_EQ(v, "EUR");
    done = true;
  });
  // Waits until the thread is running, not until it is inside Get. Either way done stays false,
  // because Get cannot return before the transaction ends.
  started.get_future().wait();
  EXPECT_FALSE(done.load());
  // Commit itself has to release the connection: tx lives to the end of the test, and the join
  // below would otherwise wait for ever.
  ASSERT_FALSE(tx->Commit());
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST(Connection, CloseThenUse) {
  TempDir dir;
  auto s = mustOpen(dir.str("shop.db"));
  ASSERT_FALSE(shop::StorePeer::DB(*s).Close());
  auto r = shop::StorePeer::DB(*s).Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store: database is closed");
  EXPECT_EQ(s->Get("currency"), "");
  // After closing, Set reports an error while Get hides it in an empty text, the same split as
  // when the connection is held.
  EXPECT_TRUE(s->Set("currency", "USD"));
  EXPECT_FALSE(shop::StorePeer::DB(*s).Close());  // closing twice is harmless
}

}  // namespace
}  // namespace shop
