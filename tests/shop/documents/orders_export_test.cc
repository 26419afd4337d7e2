// The orders export against a real database: columns and formats, CSV
// quoting read back by Python's csv module, the 200-order window, and the
// old file kept whole when the rename fails.
#include "shop/documents/orders_export.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/xlsx_peers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/files.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

using vendara_test::readFile;

const char* kHeader = "order,date,customer,channel,items,total,status,invoice,deliver_to\n";

class OrdersExportTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore(dir_ + "/shop.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  void TearDown() override {
    s_.reset();
  }
  std::string csv() { return dir_ + "/orders.csv"; }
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
    auto inv = s_->Confirm(**o);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return id;
  }

  std::string dir_;
  std::shared_ptr<Store> s_;
};

TEST_F(OrdersExportTest, NoOrdersOrOnlyCartsGiveTheHeaderAlone) {
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  EXPECT_EQ(readFile(csv()), kHeader);
  auto c = s_->Customer("+911", "Ana", "j");
  auto cart = s_->EnsureCart(c->ID);
  ASSERT_FALSE(s_->AddItem((*cart)->ID, product("Tea", 2), 1));
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  EXPECT_EQ(readFile(csv()), kHeader);
  EXPECT_FALSE(fs::exists(csv() + ".tmp"));
}

TEST_F(OrdersExportTest, ColumnsFormatsAndQuoting) {
  Product honey = product("Honey", 4.75), nuts = product("Nuts, salted", 0);
  int64_t a = placeOrder("+9198", "Ana", {{honey, 2}, {nuts, 1}});
  ASSERT_FALSE(s_->SetDeliverTo(a, "12 Main St\nFlat \"B\""));
  int64_t b = placeOrder("tg:42", "", {{honey, 1}});
  ASSERT_TRUE(s_->Advance(b, "cancelled").ok());
  int64_t c = placeOrder("web:bo", " Bo ", {{honey, 2}});
  ASSERT_TRUE(s_->Advance(c, "paid").ok());
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE orders SET channel='web', account='main' WHERE id=?", c).ok());
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE customers SET channel='telegram' WHERE phone='tg:42'").ok());

  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  std::string text = readFile(csv());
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
  auto rows = base::Parse(out);
  ASSERT_TRUE(rows.ok()) << out;
  EXPECT_EQ((*rows)[1][4], "2 x Honey; 1 x Nuts, salted");
  EXPECT_EQ((*rows)[1][8], "12 Main St\nFlat \"B\"");
  EXPECT_EQ(rows->size(), 4u);
}

// Customers' text that a spreadsheet program would run as a formula gets a
// leading single quote in the customer, items and deliver_to cells; the
// guard looks at the cell's first byte only, and quoting comes after it.
TEST_F(OrdersExportTest, FormulaGuardOnCustomersCells) {
  struct Case {
    const char* name;     // customer name
    const char* phone;    // phone key
    const char* product;  // the order's one product
    const char* address;  // delivery address ("" = none)
    const char* want;     // the line after "<id>,<date>,"
  };
  const Case cases[] = {
      {"=HYPERLINK(\"http://x\")", "+1", "Tea", "",
       "\"'=HYPERLINK(\"\"http://x\"\") +1\",,1 x Tea,2.00,Waiting for payment,INV-{},"},
      {"+SUM(A1:A9)", "+2", "Tea", "", "'+SUM(A1:A9) +2,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      {"-3+4", "+3", "Tea", "", "'-3+4 +3,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      {"@cmd", "+4", "Tea", "", "'@cmd +4,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      // No name: the cell begins with the phone's "+".
      {"", "+919876543210", "Tea", "", "'+919876543210,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      // A name first: the phone inside the cell does not count.
      {"Ana", "+5", "Tea", "", "Ana +5,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      // Leading white space of the customer cell is trimmed before the guard.
      {"\t=1+1", "+6", "Tea", "", "'=1+1 +6,,1 x Tea,2.00,Waiting for payment,INV-{},"},
      {"Bo", "+7", "Tea", "=1+1", "Bo +7,,1 x Tea,2.00,Waiting for payment,INV-{},'=1+1"},
      {"Bo", "+8", "Tea", "\t=cmd", "Bo +8,,1 x Tea,2.00,Waiting for payment,INV-{},'\t=cmd"},
      {"Bo", "+9", "Tea", "\r=cmd", "Bo +9,,1 x Tea,2.00,Waiting for payment,INV-{},\"'\r=cmd\""},
      {"Bo", "+10", "Tea", "=1,2", "Bo +10,,1 x Tea,2.00,Waiting for payment,INV-{},\"'=1,2\""},
      {"Bo", "+11", "Tea", "-", "Bo +11,,1 x Tea,2.00,Waiting for payment,INV-{},'-"},
      {"Bo", "+12", "Tea", "12 Main St = home", "Bo +12,,1 x Tea,2.00,Waiting for payment,INV-{},12 Main St = home"},
      // Items begin with the quantity, so a product name never starts the cell.
      {"Bo", "+13", "=cmd|' /C calc'!A0", "", "Bo +13,,1 x =cmd|' /C calc'!A0,2.00,Waiting for payment,INV-{},"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    int64_t id = placeOrder(c.phone, c.name, {{product(c.product, 2), 1}});
    if (*c.address) {
      ASSERT_FALSE(s_->SetDeliverTo(id, c.address));
    }
    want.push_back(fmt::format("{},{},", id, (*s_->Order(id))->Created) + fmt::format(fmt::runtime(c.want), id));
  }
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  std::string text = readFile(csv());
  ASSERT_EQ(text.rfind(kHeader, 0), 0u);
  text.erase(0, std::string(kHeader).size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(text.rfind(want[i] + "\n", 0), 0u) << cases[i].name << " / " << cases[i].address << "\ngot: " << text;
    text.erase(0, want[i].size() + 1);
  }
  EXPECT_EQ(text, "");

  // Python's csv module sees the guarded texts as single fields.
  std::string out = testpeers::Python(dir_, "import csv\nd = sys.argv[0].rsplit('/', 1)[0]\n"
                                            "print(json.dumps(list(csv.reader(open(d + '/orders.csv', newline='')))))\n");
  auto rows = base::Parse(out);
  ASSERT_TRUE(rows.ok()) << out;
  ASSERT_EQ(rows->size(), std::size(cases) + 1);
  EXPECT_EQ((*rows)[1][2], "'=HYPERLINK(\"http://x\") +1");
  EXPECT_EQ((*rows)[10][8], "'\r=cmd");
  EXPECT_EQ((*rows)[11][8], "'=1,2");
}

TEST(FormulaSafe, FirstByteDecides) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},           {"=", "'="},         {"+1", "'+1"},     {"-1", "'-1"},
      {"@x", "'@x"},      {"\tx", "'\tx"},     {"\rx", "'\rx"},   {"\nx", "\nx"},
      {" =x", " =x"},     {"a=b", "a=b"},      {"'=x", "'=x"},    {"\xef\xbc\x9dx", "\xef\xbc\x9dx"},
  };
  for (const Case& c : cases) EXPECT_EQ(formulaSafe(c.in), c.want) << base::Quote(c.in);
}

TEST_F(OrdersExportTest, KeepsTheNewest200OldestFirst) {
  auto c = s_->Customer("+1", "Zed", "j");
  ASSERT_TRUE(c.ok());
  auto tx = shop::StorePeer::DB(*s_).Begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(tx->Exec("INSERT INTO orders(customer_id, status, created, updated, total) VALUES (?, 'paid', ?, ?, ?)",
                         c->ID, "2026-01-01 10:00:00", "2026-01-01 10:00:00", i + 0.5).ok());
  }
  ASSERT_TRUE(tx->Exec("INSERT INTO orders(customer_id, status, created, updated) VALUES (?, 'cart', 'x', 'x')", c->ID).ok());
  ASSERT_FALSE(tx->Commit());
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  std::vector<std::string> lines = base::Split(readFile(csv()), "\n");
  ASSERT_EQ(lines.size(), 202u);  // header, 200 orders, and the empty piece after the last line feed
  EXPECT_EQ(lines[1], "1092,2026-01-01 10:00:00,Zed +1,,,50.50,Payment received,,");
  EXPECT_EQ(lines[200], "1291,2026-01-01 10:00:00,Zed +1,,,249.50,Payment received,,");
}

TEST_F(OrdersExportTest, LockedFileKeepsTheOldExport) {
  placeOrder("+1", "Ana", {{product("Tea", 2), 1}});
  std::ofstream(csv()) << "old export\n";
  // A rename that fails, as it does while a spreadsheet program holds the file.
  vendara_test::FailingEnv env(vendara_test::FsOp::kRename);
  env.SetReason("Access is denied.");
  base::Error err = WriteOrdersCSV(*s_, csv(), &env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "orders.csv not updated (is it open in Excel?): rename " + csv() + ".tmp " + csv() +
                               ": Access is denied.");
  EXPECT_EQ(readFile(csv()), "old export\n");
  EXPECT_FALSE(fs::exists(csv() + ".tmp"));

  // A folder that cannot hold the temporary file: the error, nothing else.
  err = WriteOrdersCSV(*s_, dir_ + "/missing/orders.csv");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("open " + dir_ + "/missing/orders.csv.tmp: ", 0), 0u) << err.message();
}

// Every step of writing the export can fail: the old export stays whole,
// no temporary file is left, and the error names the step and the file. The
// sync step failing shows that the new file is synced before the rename.
TEST_F(OrdersExportTest, EachFailedStepKeepsTheOldExportAndLeavesNoTemporaryFile) {
  placeOrder("+1", "Ana", {{product("Tea", 2), 1}});
  using vendara_test::FsOp;
  struct Case {
    FsOp op;
    std::string want;  // the error's whole text
  } cases[] = {
      {FsOp::kOpen, "open " + csv() + ".tmp: injected failure"},
      {FsOp::kAppend, "write " + csv() + ".tmp: injected failure"},
      {FsOp::kSync, "sync " + csv() + ".tmp: injected failure"},
      {FsOp::kClose, "close " + csv() + ".tmp: injected failure"},
      {FsOp::kRename,
       "orders.csv not updated (is it open in Excel?): rename " + csv() + ".tmp " + csv() + ": injected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::ofstream(csv()) << "old export\n";
    vendara_test::FailingEnv env(c.op);
    base::Error err = WriteOrdersCSV(*s_, csv(), &env);
    ASSERT_TRUE(err);
    EXPECT_TRUE(env.Fired());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(readFile(csv()), "old export\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.rfind("shop.db", 0) != 0) names.push_back(n);  // the store's own files aside
    }
    EXPECT_EQ(names, std::vector<std::string>{"orders.csv"}) << "nothing but the old export";
  }
  // And the same Env passes a clean export through.
  vendara_test::FailingEnv none(FsOp::kSync, 2);
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv(), &none));
  EXPECT_EQ(base::Split(readFile(csv()), "\n").size(), 3u);
}

TEST_F(OrdersExportTest, ParallelExportsNeverInterleave) {
  Product tea = product("Tea", 2);
  for (int i = 0; i < 5; ++i) placeOrder("+" + std::to_string(i), "C", {{tea, 1}});
  ASSERT_FALSE(WriteOrdersCSV(*s_, csv()));
  const std::string want = readFile(csv());
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_FALSE(WriteOrdersCSV(*s_, csv()));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(readFile(csv()), want);
}

}  // namespace
}  // namespace shop
