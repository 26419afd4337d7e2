// The orders export against a real database: columns and formats, CSV
// quoting read back by Python's csv module, the 200-order window, and the
// old file kept whole when the rename fails.
#include "shop/orders_export.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "shop/db.h"
#include "tests/shop/xlsx_peers.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

// Each test opens a fresh store in its own temporary folder, puts orders in through store calls or
// plain SQL, runs WriteOrdersCSV and compares the bytes of the file with literal text. The binary
// read below keeps line ends as written, so a changed line feed would show up in the comparison.
// Failures are provoked through the Env argument or an impossible path, and a threaded test sends
// many exports to one target. Fixed order ids in the expected rows rely on each database starting
// empty.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* kHeader = "order,date,customer,channel,items,total,status,invoice,deliver_to\n";

class OrdersExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so it needs a mutable buffer and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "ordersexport-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto s = OpenStore(dir_ + "/shop.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  void TearDown() override {
    // Drops the fixture's hold on the store before the folder with its database is deleted.
    s_.reset();
    fs::remove_all(dir_);
  }
  std::string csv() { return dir_ + "/orders.csv"; }
  // UpsertProduct reports only an error, so the row is looked up again by name to get the stored
  // product with its id, which AddItem needs. If it isn't found, the test is marked failed and the
  // product comes back without an id.
  Product product(const std::string& name, double price) {
    Product p;
    p.Name = name;
    p.Price = price;
    p.Stock = 100;
    EXPECT_FALSE(s_->UpsertProduct(p));
    auto all = s_->Products();
    for (const auto& q : all.value_or({})) {
      if (q.Name == name) return q;
    }
    ADD_FAILURE() << "no product " << name;
    return p;
  }
  // A confirmed order of `phone` with the given lines; its id.
  int64_t placeOrder(const std::string& phone, const std::string& name,
                     const std::vector<std::pair<Product, int64_t>>& lines) {
    auto c = s_->Customer(phone, name, "jid-" + phone);
    EXPECT_TRUE(c.ok());
    auto cart = s_->EnsureCart(c->ID);
    EXPECT_TRUE(cart.ok() && cart->has_value());
    int64_t id = (*cart)->ID;
    for (const auto& [p, q] : lines) EXPECT_FALSE(s_->AddItem(id, p, q));
    auto o = s_->Order(id);
    // Confirm takes the order out of the cart state, which is what makes it appear in the export,
    // as "Waiting for payment" with invoice INV- plus the order id.
    auto inv = s_->Confirm(**o);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return id;
  }

  std::string dir_;
  std::shared_ptr<Store> s_;
};

TEST_F(OrdersExportTest, NoOrdersOrOnlyCartsGiveTheHeaderAlone) {
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  EXPECT_EQ(slurp(csv()), kHeader);
  auto c = s_->Customer("+911", "Ana", "j");
  auto cart = s_->EnsureCart(c->ID);
  ASSERT_FALSE(s_->AddItem((*cart)->ID, product("Tea", 2), 1));
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  EXPECT_EQ(slurp(csv()), kHeader);
  EXPECT_FALSE(fs::exists(csv() + ".tmp"));
}

TEST_F(OrdersExportTest, ColumnsFormatsAndQuoting) {
  // The free product must still be listed among the items: 2 x 4.75 + 1 x 0 gives the total 9.50.
  // The comma in its name forces quotes around the whole items field.
  Product honey = product("Honey", 4.75), nuts = product("Nuts, salted", 0);
  int64_t a = placeOrder("+9198", "Ana", {{honey, 2}, {nuts, 1}});
  ASSERT_FALSE(s_->SetDeliverTo(a, "12 Main St\nFlat \"B\""));
  int64_t b = placeOrder("tg:42", "", {{honey, 1}});
  ASSERT_TRUE(s_->Advance(b, "cancelled").ok());
  // The name is padded on purpose: the expected cell "Bo  web:bo" has lost the leading space but
  // keeps two inside, the name's trailing one and the separator.
  int64_t c = placeOrder("web:bo", " Bo ", {{honey, 2}});
  ASSERT_TRUE(s_->Advance(c, "paid").ok());
  // One channel is set on the order and the other on the customer, and both must reach the channel
  // column. The first order has neither, so its cell stays empty.
  s_->DB.Exec("UPDATE orders SET channel='web', account='main' WHERE id=?", c);
  s_->DB.Exec("UPDATE customers SET channel='telegram' WHERE phone='tg:42'");

  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  std::string text = slurp(csv());
  // Creation times come from the clock, so the expected text takes them from the store.
  auto created = [&](int64_t id) { return (*s_->Order(id))->Created; };
  std::string want = std::string(kHeader) +
                     fmt::format("{},{},Ana +9198,,\"2 x Honey; 1 x Nuts, salted\",9.50,Waiting for payment,INV-{},"
                                 "\"12 Main St\nFlat \"\"B\"\"\"\n",
                                 a, created(a), a) +
                     fmt::format("{},{},tg:42,telegram,1 x Honey,4.75,Cancelled,INV-{},\n", b, created(b), b) +
                     fmt::format("{},{},Bo  web:bo,web,2 x Honey,9.50,Payment received,INV-{},\n", c, created(c), c);
  EXPECT_EQ(text, want);
  EXPECT_EQ(a, 1042);

  // Python's csv module reads the same fields back.
  std::string out = testpeers::Python(dir_, "import csv\nd = sys.argv[0].rsplit('/', 1)[0]\n"
                                            "print(json.dumps(list(csv.reader(open(d + '/orders.csv', newline='')))))\n");
  // Row 0 is the header, so row 1 is the first order, and three orders make four rows. The line
  // break inside the address must not count as a row end.
  auto rows = base::Parse(out);
  ASSERT_TRUE(rows.ok()) << out;
  EXPECT_EQ((*rows)[1][4], "2 x Honey; 1 x Nuts, salted");
  EXPECT_EQ((*rows)[1][8], "12 Main St\nFlat \"B\"");
  EXPECT_EQ(rows->size(), 4u);
}

TEST(CsvLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "", "b c"}, "a,,b c"},
      {{"x,y"}, "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"cr\rhere"}, "\"cr\rhere\""},
      {{" lead"}, "\" lead\""},
      {{"\tlead"}, "\"\tlead\""},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\""},
      {{"trail "}, "trail "},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
  };
  // A comma, a quote, a carriage return or leading white space brings quotes, and inner quotes are
  // doubled. Empty fields, trailing spaces and accented letters stay bare.
  for (const auto& c : cases) EXPECT_EQ(csvLine(c.in), c.want);
}

TEST_F(OrdersExportTest, KeepsTheNewest200OldestFirst) {
  auto c = s_->Customer("+1", "Zed", "j");
  ASSERT_TRUE(c.ok());
  auto tx = s_->DB.Begin();
  ASSERT_TRUE(tx.ok());
  // All 250 rows share one timestamp, so only the ids can tell newer from older.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO orders(customer_id, status, created, updated, total) VALUES (?, 'paid', ?, ?, ?)",
                         c->ID, "2026-01-01 10:00:00", "2026-01-01 10:00:00", i + 0.5).ok());
  }
  // Inserted last, this cart would take one of the 200 places if carts were dropped after the
  // limit and not before it.
  ASSERT_TRUE(tx->Exec("INSERT INTO orders(customer_id, status, created, updated) VALUES (?, 'cart', 'x', 'x')", c->ID).ok());
  ASSERT_FALSE(tx->Commit());
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  std::vector<std::string> lines = base::Split(slurp(csv()), "\n");
  ASSERT_EQ(lines.size(), 202u);  // header, 200 orders, and the empty piece after the last line feed
  // Ids start at 1042, so 250 orders end at 1291 and the newest 200 begin at 1092. That one is i =
  // 50, hence the total 50.50.
  EXPECT_EQ(lines[1], "1092,2026-01-01 10:00:00,Zed +1,,,50.50,Payment received,,");
  EXPECT_EQ(lines[200], "1291,2026-01-01 10:00:00,Zed +1,,,249.50,Payment received,,");
}

// A rename that fails, as it does while a spreadsheet program holds the file.
class LockedRename : public base::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Fails without touching either file, so the export has to clean up its temporary file itself.
  base::Error Rename(const std::string& from, const std::string& to) override {
    return base::Error::Format("rename {} {}: Access is denied.", from, to);
  }
};

TEST_F(OrdersExportTest, LockedFileKeepsTheOldExport) {
  placeOrder("+1", "Ana", {{product("Tea", 2), 1}});
  // The unnamed stream is flushed and closed at the end of this statement, so the old file is
  // complete before the export starts.
  std::ofstream(csv()) << "old export\n";
  LockedRename env(base::Env::Default());
  base::Error err = WriteOrdersCSV(*s_, csv(), &env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "orders.csv not updated (is it open in Excel?): rename " + csv() + ".tmp " + csv() +
                               ": Access is denied.");
  EXPECT_EQ(slurp(csv()), "old export\n");
  EXPECT_FALSE(fs::exists(csv() + ".tmp"));

  // A folder that cannot hold the temporary file: the error, nothing else.
  err = WriteOrdersCSV(*s_, dir_ + "/missing/orders.csv");
  ASSERT_TRUE(err);
  // rfind from position 0 is a prefix test; the system's reason after it is left open.
  EXPECT_EQ(err.message().rfind("open " + dir_ + "/missing/orders.csv.tmp: ", 0), 0u) << err.message();
}

TEST_F(OrdersExportTest, ParallelExportsNeverInterleave) {
  Product tea = product("Tea", 2);
  for (int i = 0; i < 5; ++i) placeOrder("+" + std::to_string(i), "C", {{tea, 1}});
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  // No order changes from here on, so each of the 80 exports must produce exactly these bytes.
  const std::string want = slurp(csv());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_FALSE(WriteOrdersCSV(*s_, csv()));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(slurp(csv()), want);
}

}  // namespace
}  // namespace shop
