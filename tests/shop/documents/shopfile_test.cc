// The shop file against a real database and workbooks written by openpyxl,
// LibreOffice and our own writer: reading the three sheets, the failures
// that change nothing, the change watch, stock write-back with the pending
// flag, row updates, removals and emptying.
#include "shop/documents/shopfile.h"

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/store/db.h"
#include "tests/common/xlsx_peers.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;
using testpeers::Python;
using V = std::vector<std::vector<CellValue>>;

// Builds a row of text cells, so a number given here, such as "9.5", reaches the workbook as text.
// A later write-back turns a stock cell into a real number, which lets a test tell a rewritten
// cell from an untouched one.
std::vector<CellValue> S(std::initializer_list<const char*> cells) {
  std::vector<CellValue> out;
  for (const char* c : cells) out.emplace_back(std::string(c));
  return out;
}

// Fails writes of one path while `locked` is set, as a spreadsheet program
// holding the file open does.
class LockingEnv : public base::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // The path is compared as an exact string, so env_.path has to be spelled just as the ShopFile
  // passes it. Only writes are intercepted: a locked file can still be read, and writes to other
  // paths go through.
  base::Error WriteFile(const std::string& p, std::string_view d, int mode) override {
    if (locked && p == path) return base::Error::Format("open {}: the file is in use by another process", p);
    // The hook is taken out of the member before it runs, so a write started inside the hook would
    // not call it again. It runs when the bytes in d are already built, so what it changes in the
    // database cannot be in this save.
    if (duringWrite && p == path) std::exchange(duringWrite, nullptr)();
    return EnvWrapper::WriteFile(p, d, mode);
  }
  std::string path;     // the locked file
  bool locked = false;  // writes to it fail while set
  std::function<void()> duringWrite;  // run once as the next write of the file begins
};

// Gives each test its own folder, database and ShopFile. The ShopFile writes through env_, held by
// pointer, so env_ has to outlive it; sf_ is declared last and is released first.
class ShopFileTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore(dir_ + "/shop.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    env_.path = file();
    sf_ = NewShopFile(store_, file(), &env_);
  }
  // A failed ASSERT returns from the test body early, which can leave a log sink whose captured
  // locals no longer exist. The sink is therefore dropped first, before the ShopFile and then the
  // store are released.
  void TearDown() override {
    base::SetLogSink(nullptr);
    sf_.reset();
    store_.reset();
  }
  std::string file() { return dir_ + "/products.xlsx"; }
  // Saves the workbook directly, not through env_, so neither the lock nor duringWrite acts on it.
  // An empty path means the fixture's own file. The ASSERT in here ends only this helper; the
  // calling test goes on.
  void write(const std::vector<sheetData>& sheets, const std::string& path = "") {
    ASSERT_FALSE(writeWorkbook(path.empty() ? file() : path, sheets));
  }
  // Every product, active or not: "name|price|stock|kind|minutes|active|sku".
  std::vector<std::string> products() {
    std::vector<std::string> out;
    auto st = shop::StorePeer::DB(*store_).Query("SELECT name, price, stock, kind, minutes, active, sku FROM products ORDER BY name");
    EXPECT_TRUE(st.ok());
    while (st.ok() && st->Step().value_or(false)) {
      // Prices print in their shortest form, so 20.0 appears as "20" and 9.5 as "9.5" in the
      // expected strings. A product without a SKU ends with a bare "|".
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", st->Text(0), st->Real(1), st->Int(2), st->Text(3), st->Int(4),
                                st->Int(5), st->Text(6)));
    }
    return out;
  }
  std::vector<std::string> faqs() {
    std::vector<std::string> out;
    auto f = store_->FAQs();
    for (const auto& q : f.value_or({})) out.push_back(q.Question + "|" + q.Answer + "|" + q.Keywords);
    return out;
  }
  std::vector<std::string> slots() {
    std::vector<std::string> out;
    auto st = shop::StorePeer::DB(*store_).Query("SELECT label, capacity, used FROM slots ORDER BY label");
    while (st.ok() && st->Step().value_or(false)) out.push_back(fmt::format("{}|{}|{}", st->Text(0), st->Int(1), st->Int(2)));
    return out;
  }
  base::Json py(const std::string& script) {
    // The added first line sets d to the folder the script lies in, which the scripts use to reach
    // products.xlsx. Whatever a script prints is parsed as JSON, so one that only writes a file
    // still prints '{}'.
    std::string out = Python(dir_, "d = sys.argv[0].rsplit('/', 1)[0]\n" + script);
    auto j = base::Parse(out);
    EXPECT_TRUE(j.ok()) << out;
    return j.ok() ? *j : base::Json();
  }
  // Confirms an order of `qty` x `product` for a new customer; the order id.
  int64_t order(const std::string& product, int64_t qty) {
    // The counter is shared by all calls in the process, giving phone numbers "+91001", "+91002"
    // and so on. A second order in the same test thus gets a new customer and a new cart.
    static int n = 0;
    auto c = store_->Customer(fmt::format("+9100{}", ++n), "", "");
    EXPECT_TRUE(c.ok());
    auto cart = store_->EnsureCart(c->ID);
    EXPECT_TRUE(cart.ok() && *cart);
    for (const auto& p : store_->Products().value_or({})) {
      if (p.Name == product) {
        EXPECT_FALSE(store_->AddItem((*cart)->ID, p, qty));
      }
    }
    auto o = store_->Order((*cart)->ID);
    auto inv = store_->Confirm(**o);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return (*cart)->ID;
  }
  // The workbook's Products rows as our reader sees them.
  std::vector<std::vector<std::string>> fileRows() {
    // Row 0 of the result is the header, so the first product is at index 1 and its stock, in the
    // layout of basicFile, at index 3. A workbook that cannot be opened gives an empty list.
    auto wb = Workbook::Open(file());
    EXPECT_TRUE(wb.ok());
    return wb.ok() ? (*wb)->Rows("Products").value_or({}) : std::vector<std::vector<std::string>>{};
  }
  // The starting point for most of the stock tests: Honey with 20 and Oil with 7, both with a SKU.
  // There is no FAQ or slots sheet, so reading it leaves those tables alone.
  void basicFile() {
    write({{"Products",
            {S({"sku", "name", "price", "stock"}), S({"H1", "Honey", "9.5", "20"}), S({"O1", "Oil", "4", "7"})}}});
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  LockingEnv env_{base::Env::Default()};
  std::shared_ptr<ShopFile> sf_;
};

TEST_F(ShopFileTest, ReadsOpenpyxlWorkbookIntoTheStore) {
  py(R"(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = ' products '
ws.append(['Stock', 'NAME', 'PRICE ', 'sku', 'Type', 'minutes', 'keywords', 'description', 'other', 'price'])
ws.append([5, 'Honey', 1, 'H1', 'product', None, 'sweet', 'Raw', 'x', 9.5])
ws.append(['7.0', ' Soap ', '9', 'S1', None, 30, None, None, None, '12,50'])
ws.append(['ten', 'Cut', '0', 'C1', 'Service', 45, None, None, None, 20])
ws.append([None, None, None, None, None, None, None, None, None, None, 'right of the header'])
ws.append(['-3', 'Massage', '0', 'M1', 'SERVICES', 'x', None, None, None, '30'])
faq = wb.create_sheet('faq')
faq.append(['question', 'answer', 'keywords'])
faq.append(['Open?', 'Mon-Sat', 'hours'])
faq.append(['No answer', None, None])
faq.append([None, None, None])
faq.append([None, 'No question', None])
sl = wb.create_sheet('Delivery Slots')
sl.append(['capacity', 'label'])
for cap, label in [(0, 'Zero'), (-3, 'Neg'), (None, 'Empty'), (5, 'Five'), ('2.5', 'Frac'), (4, None)]:
    sl.append([cap, label])
wb.save(d + '/products.xlsx')
print('{}')
)");
  // An Error is true when something failed, so ASSERT_FALSE demands success here and ASSERT_TRUE
  // demands a failure in the tests below.
  ASSERT_FALSE(sf_->Load()) << sf_->Status().Err;
  // A stock that is not written as a whole number becomes 0, as 'ten' and the text '7.0' do, while
  // '-3' is kept. An empty type means product, 'SERVICES' is accepted as service, and minutes of
  // 'x' become 0.
  EXPECT_EQ(products(), (std::vector<std::string>{"Cut|20|0|service|45|1|C1", "Honey|9.5|5|product|0|1|H1",
                                                  "Massage|30|-3|service|0|1|M1", "Soap|12.5|0|product|30|1|S1"}));
  EXPECT_EQ(faqs(), (std::vector<std::string>{"Open?|Mon-Sat|hours"}));
  // A capacity has to be a whole number above zero; 0, -3, an empty cell and '2.5' all fall back
  // to 10, and only Five keeps its own value. The row with capacity 4 has no label and is dropped.
  EXPECT_EQ(slots(), (std::vector<std::string>{"Empty|10|0", "Five|5|0", "Frac|10|0", "Neg|10|0", "Zero|10|0"}));
  FileStatus st = sf_->Status();
  EXPECT_EQ(st.Path, file());
  EXPECT_EQ(st.Products, 4);
  EXPECT_EQ(st.FAQ, 3);  // non-blank rows, also those without a question or answer
  EXPECT_TRUE(st.Exists);
  EXPECT_EQ(st.Err, "");
  EXPECT_EQ(st.Loaded.size(), 19u);
  EXPECT_FALSE(sf_->Check());  // nothing changed since the read
}

// The converted workbook names its sheet after the CSV, so it has no Products sheet and the reader
// has to fall back to the first one. The quoted "4,25" also checks the decimal comma, stored as
// 4.25.
TEST_F(ShopFileTest, ReadsLibreOfficeWorkbookFromItsFirstSheet) {
  std::ofstream(dir_ + "/Sheet1.csv") << "name,price,stock\nHoney,9.5,20\nOil,\"4,25\",3\n";
  std::string out = testpeers::Soffice(dir_ + "/Sheet1.csv", dir_ + "/lo", "xlsx");
  ASSERT_FALSE(out.empty());
  // The output lies at another path than the fixture's file, so a second ShopFile is opened on the
  // same store, with no environment passed.
  auto sf = NewShopFile(store_, out);
  ASSERT_FALSE(sf->Load()) << sf->Status().Err;
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|20|product|0|1|", "Oil|4.25|3|product|0|1|"}));
}

TEST_F(ShopFileTest, BadWorkbooksChangeNothing) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  // The workbook has no FAQ sheet, so this row goes straight into the database. It has to survive
  // each failed read below, which shows that a failure leaves the FAQ alone as well as the
  // products.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO faq(question, answer) VALUES ('q', 'a')").ok());
  const auto before = products();
  struct Case {
    const char* name;
    std::vector<sheetData> sheets;
    const char* want;
  };
  // The row number in a message counts the header as row 1 and passes over blank rows: in the
  // "abc" case Tea is the third row written but is reported as row 2. A row of nothing but spaces
  // is blank too, while a row with a price and no name is an error.
  const std::vector<Case> cases = {
      {"header only", {{"Products", {S({"name", "price"})}}}, "the Products sheet has no products"},
      {"blank rows", {{"Products", {S({"name", "price"}), S({" ", ""}), S({"", " "})}}}, "the Products sheet has no products"},
      {"no sheet rows", {{"Products", {}}}, "the Products sheet has no products"},
      {"price abc after a blank row",
       {{"Products", {S({"name", "price"}), {}, S({"Tea", "abc"})}}},
       "Products row 2: price \"abc\" is not a number"},
      {"empty price", {{"Products", {S({"name", "price"}), S({"Tea", "1"}), S({"Jam", ""})}}}, "Products row 3: price \"\" is not a number"},
      {"thousands", {{"Products", {S({"name", "price"}), S({"Tea", "1,299.50"})}}}, "Products row 2: price \"1,299.50\" is not a number"},
      {"no name", {{"Products", {S({"name", "price"}), S({"Tea", "1"}), S({"", "2", "x"})}}}, "Products row 3: name is empty"},
      {"name column missing", {{"Products", {S({"title", "price"}), S({"Tea", "1"})}}}, "Products row 2: name is empty"},
  };
  for (const auto& c : cases) {
    write(c.sheets);
    base::Error err = sf_->Load();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(sf_->Status().Err, c.want) << c.name;
    EXPECT_EQ(sf_->Status().Products, 2) << c.name;  // counts of the last good read stay
    EXPECT_EQ(products(), before) << c.name;
    EXPECT_EQ(faqs().size(), 1u) << c.name;
  }
  std::ofstream(file()) << "not a workbook";
  base::Error err = sf_->Load();
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start of the text. Just the beginning is compared,
  // because the rest of the message comes from the layer that opens the file.
  EXPECT_EQ(err.message().rfind("cannot open products.xlsx: not an xlsx file", 0), 0u) << err.message();
  fs::remove(file());
  err = sf_->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("cannot open products.xlsx: ", 0), 0u) << err.message();
  EXPECT_FALSE(sf_->Status().Exists);
  EXPECT_EQ(products(), before);
}

// A price is a decimal number of 0 or more (a comma may stand for the
// point); anything else, a number below zero, hexadecimal and the words for
// infinity and "not a number" included, fails the read with the cell's
// trimmed text.
TEST_F(ShopFileTest, PriceTextsReadOnlyAsDecimalNumbers) {
  struct Case {
    const char* cell;
    std::optional<double> price;  // nullopt: the read fails
  };
  // "1e400" is too large for a double and fails instead of becoming infinity. "-0" passes and has
  // to come back as plain "0", without its sign, since the expected text is built from 0. Outer
  // spaces and a leading plus are accepted, but a space between digits is not.
  const Case cases[] = {
      {"12.5", 12.5},   {" 12 ", 12},      {"+3", 3},          {"-1", {}},         {"12,50", 12.5},
      {"1e2", 100},     {"2.5E-1", 0.25},  {".5", 0.5},        {"5.", 5},          {"0012", 12},
      {"0x10", {}},     {"0X1p4", {}},     {"inf", {}},        {"-Infinity", {}},  {"nan", {}},
      {"NaN", {}},      {"", {}},          {"1e", {}},         {"1e400", {}},      {"1_000", {}},
      {".", {}},        {"e5", {}},        {"12abc", {}},      {"1 2", {}},        {"--1", {}},
      // No price is below zero; -0 is a price of nothing.
      {"-0,01", {}},    {"-1e-9", {}},     {"-0", 0},          {"0", 0},
  };
  for (const Case& c : cases) {
    write({{"Products", {S({"name", "price"}), S({"Tea", c.cell})}}});
    base::Error err = sf_->Load();
    // Folds both outcomes into one list, the error message or the stored products, so a single
    // comparison covers them. A cell that is wrongly accepted then shows up as a product row where
    // a message was expected.
    std::vector<std::string> got = err ? std::vector<std::string>{err.message()} : products();
    std::string want = c.price ? fmt::format("Tea|{}|0|product|0|1|", *c.price)
                               : "Products row 2: price \"" + std::string(base::TrimSpace(c.cell)) + "\" is not a number";
    EXPECT_EQ(got, std::vector<std::string>{want}) << c.cell;
  }
}

// Cells are read as the spreadsheet shows them: a price rounds as its format
// shows it, and a date or time in the stock column shows as a date, which is
// no whole number.
TEST_F(ShopFileTest, CellsReadAsTheirFormatShowsThem) {
  py(R"(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Products'
ws.append(['name', 'price', 'stock', 'minutes'])
rows = [('Honey', 9.25, '0.0', 45293, 'yyyy-mm-dd', 30, '0'),
        ('Oil', 1.005, '0.00', 45293, 'General', 0.5, 'h:mm'),
        ('Jam', 2.5, '#,##0', 12.6, '0', 45, 'General'),
        ('Tea', 12.5, '0.00', 7, 'd/m/yyyy', 20.4, '0')]
for r, (name, price, pf, stock, sf, minutes, mf) in enumerate(rows, 2):
    ws.cell(row=r, column=1, value=name)
    ws.cell(row=r, column=2, value=price).number_format = pf
    ws.cell(row=r, column=3, value=stock).number_format = sf
    ws.cell(row=r, column=4, value=minutes).number_format = mf
wb.save(d + '/products.xlsx')
print('{}')
)");
  ASSERT_FALSE(sf_->Load()) << sf_->Status().Err;
  // The shown text decides: 9.25 as '0.0' gives 9.3, 2.5 as '#,##0' gives 3 and a stock of 12.6 as
  // '0' gives 13. 1.005 has to give 1.01 although the nearest double lies slightly below it.
  // Honey's 45293 shows as a date and becomes stock 0, while Oil's 45293 in General stays 45293.
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.3|0|product|30|1|", "Jam|3|13|product|45|1|",
                                                  "Oil|1.01|45293|product|0|1|", "Tea|12.5|0|product|20|1|"}));
  // A price shown as a date is no number.
  py(R"(
wb = openpyxl.load_workbook(d + '/products.xlsx')
wb.active['B2'].number_format = 'yyyy-mm-dd'
wb.active['B2'].value = 45293
wb.save(d + '/products.xlsx')
print('{}')
)");
  base::Error err = sf_->Load();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Products row 2: price \"2024-01-02\" is not a number");
}

TEST_F(ShopFileTest, ReadsAgainDeactivateRenamedAndKeepSlots) {
  // Honey stands in the sheet twice; the later row wins, so 10 and 3 are stored and there is still
  // one product.
  write({{"Products", {S({"name", "price", "stock"}), S({"Honey", "9", "1"}), S({"Oil", "4", "2"}), S({"Honey", "10", "3"})}},
         {"FAQ", {S({"question", "answer"}), S({"q1", "a1"})}},
         {"Delivery slots", {S({"label", "capacity"}), S({"Sat", "8"}), S({"Mon", "6"})}}});
  ASSERT_FALSE(sf_->Load());
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|10|3|product|0|1|", "Oil|4|2|product|0|1|"}));
  // Bookings are counted only in the database. The next read raises the capacity of Sat from 8 to
  // 9 and has to leave these 2 used places as they are.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE slots SET used=2 WHERE label='Sat'").ok());

  // Oil renamed, FAQ sheet with only its header, one slot gone.
  write({{"Products", {S({"name", "price", "stock"}), S({"Honey", "9", "1"}), S({"Olive oil", "4", "2"})}},
         {"FAQ", {S({"question", "answer"})}},
         {"Delivery slots", {S({"label", "capacity"}), S({"Sat", "9"})}}});
  ASSERT_FALSE(sf_->Load());
  // Products are matched by name, so a rename looks like one product gone and one new. Oil keeps
  // its row with active 0, and Olive oil is added beside it.
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9|1|product|0|1|", "Oil|4|2|product|0|0|", "Olive oil|4|2|product|0|1|"}));
  EXPECT_TRUE(faqs().empty());
  // A slot missing from the sheet is neither removed nor changed: Mon stays at 6. This differs
  // from the FAQ, where a sheet with only a header empties the table.
  EXPECT_EQ(slots(), (std::vector<std::string>{"Mon|6|0", "Sat|9|2"}));
  EXPECT_EQ(sf_->Status().FAQ, 0);

  // Without a FAQ sheet the FAQ stays as it is.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO faq(question, answer) VALUES ('kept', 'yes')").ok());
  write({{"Products", {S({"name", "price"}), S({"Honey", "9"})}}});
  ASSERT_FALSE(sf_->Load());
  EXPECT_EQ(faqs(), std::vector<std::string>{"kept|yes|"});
  // The status counts the rows read from the file, not those in the database, so it is 0 although
  // the entry "kept" is still stored.
  EXPECT_EQ(sf_->Status().FAQ, 0);
}

// Check returns true when it found a reason to read the file and tried, whether or not the read
// worked. A true result therefore does not mean that new products are in the store.
TEST_F(ShopFileTest, CheckReadsOnlyWhenTheFileChanged) {
  std::vector<std::string> logs;
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });

  EXPECT_FALSE(sf_->Check());  // no file, never read: nothing to do
  basicFile();
  EXPECT_TRUE(sf_->Check());   // the file appeared
  EXPECT_EQ(sf_->Status().Products, 2);
  EXPECT_FALSE(sf_->Check());

  write({{"Products", {S({"name", "price"}), S({"Tea", "abc"})}}});
  // Two writes close together could carry the same modification time, and Check would see no
  // change. Moving the time 5 seconds ahead rules that out.
  fs::last_write_time(file(), fs::last_write_time(file()) + std::chrono::seconds(5));
  EXPECT_TRUE(sf_->Check());
  EXPECT_TRUE(sf_->Check());  // a failed read keeps the old time: tried again each tick
  fs::remove(file());
  // A file that was read before and is now gone counts as a change, unlike the first call of this
  // test, where no file had been read yet.
  EXPECT_TRUE(sf_->Check());
  EXPECT_TRUE(sf_->Check());
  basicFile();
  EXPECT_TRUE(sf_->Check());
  EXPECT_FALSE(sf_->Check());
  base::SetLogSink(nullptr);
  // One line for each Check that returned true: a reload, two price errors, two failures to open
  // and a final reload. The calls that returned false log nothing.
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_EQ(logs[0], "products file changed: reloaded\n");
  EXPECT_EQ(logs[1], "products file: Products row 2: price \"abc\" is not a number\n");
  EXPECT_EQ(logs[2], logs[1]);
  EXPECT_EQ(logs[3].rfind("products file: cannot open products.xlsx: ", 0), 0u) << logs[3];
  EXPECT_EQ(logs[5], "products file changed: reloaded\n");
}

TEST_F(ShopFileTest, WatchReloadsAndStopsWithItsContext) {
  std::mutex m;
  std::condition_variable cv;
  int reloads = 0;
  base::SetLogPrefix(false);
  // The sink runs on the watching thread, so the counter is changed under the mutex. Other log
  // lines only wake the waiter, so a read that fails while the file is still being written does no
  // harm; a later tick reads it again.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(m);
    if (l == "products file changed: reloaded\n") ++reloads;
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is copied into the lambda under a new name, because C++17 does not allow a lambda
  // to capture a structured binding.
  std::thread t([&, c = ctx] { sf_->Watch(c, std::chrono::milliseconds(5)); });
  basicFile();
  {
    std::unique_lock<std::mutex> l(m);
    // This is an EXPECT and not an ASSERT on purpose: returning from the test here would destroy a
    // thread that is still joinable, which ends the whole process. The predicate also covers a
    // reload that happened before the wait began.
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return reloads > 0; }));
  }
  // The order matters: cancel, join, then remove the sink. Until the join returns, the watching
  // thread may still log through the sink, which refers to locals of this test.
  cancel();
  t.join();  // returns once cancelled
  base::SetLogSink(nullptr);
  EXPECT_EQ(sf_->Status().Products, 2);
}

TEST_F(ShopFileTest, StockWriteBackKeepsOtherCellsAndStyles) {
  py(R"(
from openpyxl.styles import Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Products'
ws.append(['name', 'price', 'stock', 'notes'])
ws.append(['Honey', 9.5, 20, 'keep me'])
ws.append(['Unknown', 1, 99, None])
ws.append([])
ws.append(['oil', 4, 5, None])
ws.append(['Oil', 4, 5, None])
ws['A2'].font = Font(bold=True)
ws['C2'].fill = PatternFill('solid', fgColor='FF00FF')
ws.column_dimensions['D'].width = 40
wb.create_sheet('Notes')['B2'] = 'other sheet'
wb.save(d + '/products.xlsx')
print('{}')
)");
  ASSERT_FALSE(sf_->Load()) << sf_->Status().Err;
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=17 WHERE name='Honey'").ok());
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=2 WHERE name='Oil'").ok());
  // Names differ by case, so oil and Oil are two products. The lower-case one gets stock 0 but is
  // then made inactive, and write-back fills in only active products, so its cell has to stay 5
  // while Oil goes from 5 to 2.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=0 WHERE name='oil'").ok());
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET active=0 WHERE name='oil'").ok());
  ASSERT_FALSE(sf_->WriteStock());
  // An empty value means that no write-back is pending; "1" means the database holds stock that
  // the file may lack.
  EXPECT_EQ(store_->Get("stock_dirty"), "");
  EXPECT_FALSE(sf_->Check());  // our own write is not read back in

  base::Json j = py(R"(
wb = openpyxl.load_workbook(d + '/products.xlsx')
ws = wb['Products']
print(json.dumps({'v': [[c.value for c in r] for r in ws.iter_rows()], 'bold': ws['A2'].font.b,
  'fill': ws['C2'].fill.fgColor.rgb, 'width': ws.column_dimensions['D'].width, 'notes': wb['Notes']['B2'].value}))
)");
  // The blank fourth row stays where it was and the rows below it are still hit correctly, so the
  // writer has to find a product's real sheet row and not its position among the filled ones.
  EXPECT_EQ(j["v"], base::Json::parse(R"([["name","price","stock","notes"],["Honey",9.5,17,"keep me"],
      ["Unknown",1,99,null],[null,null,null,null],["oil",4,5,null],["Oil",4,2,null]])"));
  EXPECT_EQ(j["bold"], true);
  // openpyxl puts "00" in front of a colour given with six digits, so 'FF00FF' reads back in this
  // longer form when the style is untouched.
  EXPECT_EQ(j["fill"], "00FF00FF");
  EXPECT_EQ(j["width"], 40);
  EXPECT_EQ(j["notes"], "other sheet");

  // LibreOffice still opens the written file.
  std::string csv = testpeers::Soffice(file(), dir_ + "/lo", "csv");
  ASSERT_FALSE(csv.empty());
  // The CSV export holds just the first sheet, so Notes does not appear. The blank row comes out
  // as three commas, one less than the number of columns.
  EXPECT_EQ(vendara_test::readFile(csv), "name,price,stock,notes\nHoney,9.5,17,keep me\nUnknown,1,99,\n,,,\noil,4,5,\nOil,4,2,\n");
}

TEST_F(ShopFileTest, LockedFileLeavesStockPendingUntilItIsFree) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=11 WHERE name='Honey'").ok());
  env_.locked = true;
  base::Error err = sf_->WriteStock();
  ASSERT_TRUE(err);
  const std::string prefix = "stock not written to the file yet (is it open in Excel?): ";
  EXPECT_EQ(store_->Get("stock_dirty"), "1");
  EXPECT_EQ(sf_->Status().Err, prefix + err.message());

  // The owner edits the file meanwhile (written around the lock): a read
  // keeps the stored stock and takes the file's stock only for new products.
  env_.locked = false;
  write({{"Products", {S({"name", "price", "stock"}), S({"Honey", "9.5", "20"}), S({"Oil", "5", "7"}), S({"Tea", "3", "4"})}}});
  env_.locked = true;
  // Load first tries the pending write, which the lock makes fail, and then reads the file all the
  // same. It returns success, so the message about the unwritten stock can be seen only in the
  // status.
  ASSERT_FALSE(sf_->Load());
  // Honey keeps 11 from the database although the file says 20, and Oil takes its new price of 5.
  // Tea has no stored stock yet, so the file's 4 is used. The SKUs are empty because this workbook
  // has no such column.
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|11|product|0|1|",
                                                  "Oil|5|7|product|0|1|", "Tea|3|4|product|0|1|"}));
  EXPECT_EQ(sf_->Status().Err.rfind(prefix, 0), 0u);
  EXPECT_EQ(store_->Get("stock_dirty"), "1");

  // Free again: the next read writes the stock first and clears the flag.
  env_.locked = false;
  ASSERT_FALSE(sf_->Load());
  EXPECT_EQ(store_->Get("stock_dirty"), "");
  EXPECT_EQ(sf_->Status().Err, "");
  auto wb = Workbook::Open(file());
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ((*(*wb)->Rows("Products"))[1], (std::vector<std::string>{"Honey", "9.5", "11"}));
  EXPECT_EQ(products()[0], "Honey|9.5|11|product|0|1|");
}

// The after-order hook as start-up installs it: every order change writes
// the database's stock into the matching rows, which openpyxl reads back.
TEST_F(ShopFileTest, AfterAnOrderTheRowsStockCellIsTheDatabaseStock) {
  write({{"Products",
          {S({"sku", "name", "price", "stock"}), S({"H1", "Honey", "9.5", "20"}), S({"O1", "Oil", "4", "7"}),
           S({"X1", "Not in the shop", "1", "99"})}}});
  ASSERT_FALSE(sf_->Load());
  // An inactive product is passed over by the write-back, so its text cell "99" shows that rows
  // which do not match an active product stay untouched.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET active=0 WHERE name='Not in the shop'").ok());
  // The hook lives in the store and must not keep the ShopFile alive. Once TearDown has released
  // sf_, lock() gives null and the hook does nothing.
  std::weak_ptr<ShopFile> weak = sf_;
  store_->AfterOrder = [weak] {
    // The result can be dropped because a failed write-back leaves its trace in the pending flag
    // and in the status, and a later read tries again.
    if (auto f = weak.lock()) (void)f->WriteStock();
  };
  auto fileStock = [&] {
    return py("wb = openpyxl.load_workbook(d + '/products.xlsx')\n"
              "print(json.dumps({r[1].value: r[3].value for r in wb['Products'].iter_rows(min_row=2)}))\n");
  };
  auto dbStock = [&](const char* name) {
    return shop::StorePeer::DB(*store_).QueryInt("SELECT stock FROM products WHERE name=?", std::string(name)).value_or(-1);
  };
  Product honey;
  for (const auto& p : store_->Products().value_or({})) {
    if (p.Name == "Honey") honey = p;
  }
  auto c = store_->Customer("+911", "Asha", "j");
  ASSERT_TRUE(c.ok());
  auto cart = store_->EnsureCart(c->ID);
  ASSERT_TRUE(cart.ok() && cart->has_value());
  ASSERT_FALSE(store_->AddItem((*cart)->ID, honey, 3));
  auto order = store_->Order((*cart)->ID);
  ASSERT_TRUE(store_->Confirm(**order).ok());
  EXPECT_EQ(dbStock("Honey"), 17);
  // Active products' cells become number cells; the other row keeps its text.
  EXPECT_EQ(fileStock(), base::Json::parse(R"({"Honey":17,"Oil":7,"Not in the shop":"99"})"));
  EXPECT_FALSE(sf_->Check()) << "the hook's own write is not read back in";

  // Cancelling puts the stock back, in the database and in the file.
  ASSERT_TRUE(store_->Advance((*cart)->ID, StatusCancelled).ok());
  // Cancelling returns the 3 ordered pieces, 17 + 3 = 20, and runs the hook again, so the file
  // follows without a separate write.
  EXPECT_EQ(dbStock("Honey"), 20);
  EXPECT_EQ(fileStock(), base::Json::parse(R"({"Honey":20,"Oil":7,"Not in the shop":"99"})"));
  EXPECT_EQ(store_->Get("stock_dirty"), "");
}

// A shop file that is gone when the stock is written leaves the write-back
// pending; the read after the file is back writes it first, so the file's
// older numbers never replace the database's.
TEST_F(ShopFileTest, MissingFileLeavesStockPendingUntilItIsBack) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=4 WHERE name='Oil'").ok());
  // Moving the file away keeps its content, so when it returns it still says 7 for Oil while the
  // database says 4.
  fs::rename(file(), dir_ + "/away.xlsx");
  base::Error err = sf_->WriteStock();
  ASSERT_TRUE(err);
  EXPECT_EQ(store_->Get("stock_dirty"), "1");
  EXPECT_EQ(sf_->Status().Err, "stock not written to the file yet (is it open in Excel?): " + err.message());
  EXPECT_FALSE(sf_->Status().Exists);

  // Still missing: the read fails, the flag stays, nothing changes.
  ASSERT_TRUE(sf_->Load());
  EXPECT_EQ(store_->Get("stock_dirty"), "1");
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|20|product|0|1|H1", "Oil|4|4|product|0|1|O1"}));

  fs::rename(dir_ + "/away.xlsx", file());
  // The pending 4 goes into the file before its rows are read. In the reverse order the file's 7
  // would replace the stock in the database.
  ASSERT_FALSE(sf_->Load()) << sf_->Status().Err;
  EXPECT_EQ(store_->Get("stock_dirty"), "");
  EXPECT_EQ(sf_->Status().Err, "");
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|20|product|0|1|H1", "Oil|4|4|product|0|1|O1"}));
  auto wb = Workbook::Open(file());
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ((*(*wb)->Rows("Products"))[2], (std::vector<std::string>{"O1", "Oil", "4", "4"}));
}

TEST_F(ShopFileTest, PendingStockGoesIntoTheWorkbookBeingRead) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE products SET stock=3 WHERE name='Oil'").ok());
  env_.locked = true;
  ASSERT_TRUE(sf_->WriteStock());
  ASSERT_EQ(store_->Get("stock_dirty"), "1");

  std::string upload = dir_ + "/upload.xlsx";
  write({{"Products", {S({"name", "price", "stock"}), S({"Oil", "4", "50"})}}}, upload);
  // The pending flag lives in the store and not in the ShopFile object, so a second ShopFile on
  // another workbook sees it too. The lock is still set but matches only products.xlsx, so writing
  // to the upload succeeds.
  auto trial = NewShopFile(store_, upload, &env_);
  ASSERT_FALSE(trial->Load());
  EXPECT_EQ(store_->Get("stock_dirty"), "");
  auto wb = Workbook::Open(upload);
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ((*(*wb)->Rows("Products"))[1], (std::vector<std::string>{"Oil", "4", "3"}));
  // Oil keeps the database's 3 and not the upload's 50, because the pending stock was written into
  // the upload before it was read. Honey is not in the upload and becomes inactive.
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|20|product|0|0|H1", "Oil|4|3|product|0|1|"}));
}

// The process is killed after an order committed and before its hook saved
// the file: the order's own mark makes the next start write the stock into
// the file instead of reading the file's older stock over it.
TEST_F(ShopFileTest, OrderWhoseWriteBackNeverRanIsWrittenAtTheNextStart) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  order("Honey", 3);  // no hook set: the write-back never runs
  // No ShopFile method ran since the load, so the mark was set by confirming the order itself.
  // That is what survives when the process ends before the hook.
  EXPECT_EQ(store_->Get("stock_dirty"), "1");
  EXPECT_EQ(fileRows()[1], (std::vector<std::string>{"H1", "Honey", "9.5", "20"}));

  // A second ShopFile on the same store and path stands for the restarted process. It has no
  // memory of earlier reads and learns of the unsaved stock from the store alone: 20 - 3 = 17 is
  // written, then read back.
  auto restarted = NewShopFile(store_, file(), &env_);
  ASSERT_FALSE(restarted->Load()) << restarted->Status().Err;
  EXPECT_EQ(store_->Get("stock_dirty"), "");
  EXPECT_EQ(fileRows()[1], (std::vector<std::string>{"H1", "Honey", "9.5", "17"}));
  EXPECT_EQ(products(), (std::vector<std::string>{"Honey|9.5|17|product|0|1|H1", "Oil|4|7|product|0|1|O1"}));
}

// An order that commits while a write-back is saving may be missing from
// the saved file: its mark survives that save, and its own write-back
// (here the next one) clears it.
TEST_F(ShopFileTest, OrderCommittedDuringASaveKeepsTheMark) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  order("Honey", 1);
  // Runs when the workbook's bytes are ready but not yet saved, so this save holds 19 for Honey
  // and still 7 for Oil. Clearing the mark regardless would let a later read put the 7 over the
  // database's 5.
  env_.duringWrite = [&] { order("Oil", 2); };
  ASSERT_FALSE(sf_->WriteStock());
  EXPECT_EQ(fileRows()[1][3], "19");
  EXPECT_EQ(fileRows()[2][3], "7") << "the save began before the second order";
  EXPECT_EQ(store_->Get("stock_dirty"), "1");

  ASSERT_FALSE(sf_->WriteStock());
  EXPECT_EQ(fileRows()[2][3], "5");
  EXPECT_EQ(store_->Get("stock_dirty"), "");
}

// Only the temporary files of this workbook's saves go; a leftover that
// cannot be removed is reported after the others are gone.
TEST_F(ShopFileTest, RemoveTempFilesTakesOnlyCutShortSaves) {
  basicFile();
  // A name is taken when the workbook's full name is followed by ".tmp" and one to eight
  // lower-case hex digits. No digits, nine digits, capitals or a further ending keep the file, and
  // "~tmp12" shows that the dot has to be a real dot.
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"products.xlsx.tmp1a2b3c4d", true}, {"products.xlsx.tmp0", true},
      {"products.xlsx.tmp", false},        {"products.xlsx.tmp1a2b3c4d5", false},
      {"products.xlsx.tmpABCD", false},    {"products.xlsx.tmp12.bak", false},
      {"other.xlsx.tmp12", false},         {"products.xlsx~tmp12", false},
  };
  for (const auto& c : cases) std::ofstream(dir_ + "/" + c.name) << "partial";
  ASSERT_FALSE(sf_->RemoveTempFiles());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ + "/" + c.name), !c.removed) << c.name;
  EXPECT_EQ(fileRows().size(), 3u) << "the workbook itself stays";

  // A folder with something in it matches the name pattern but cannot be removed as a plain file
  // would be, which forces the failure. The order of a directory listing is not fixed, so the
  // other leftover has to go whether it comes before or after this one.
  fs::create_directories(dir_ + "/products.xlsx.tmpbeef/inside");
  std::ofstream(dir_ + "/products.xlsx.tmpcafe") << "partial";
  base::Error err = sf_->RemoveTempFiles();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("products.xlsx.tmpbeef"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(dir_ + "/products.xlsx.tmpcafe"));
}

TEST_F(ShopFileTest, StockWriteBackNeedsNameAndStockColumns) {
  write({{"Products", {S({"name", "price"}), S({"Honey", "9"})}}});
  ASSERT_FALSE(sf_->Load());
  base::Error err = sf_->WriteStock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "the Products sheet needs name and stock columns");
  EXPECT_EQ(store_->Get("stock_dirty"), "1");
  // A Products sheet without any row has no header to search, and write-back reports it in the
  // same way as a missing sheet.
  write({{"Products", {}}});
  EXPECT_EQ(sf_->WriteStock().message(), "no Products sheet");
}

// SKU, stock and the text fields keep their defaults, which the tests below see as empty and 0.
// Minutes of 0 mean that no duration is known.
Product service(std::string name, double price, int64_t minutes) {
  Product p;
  p.Name = std::move(name);
  p.Price = price;
  p.Kind = "service";
  p.Minutes = minutes;
  return p;
}

TEST_F(ShopFileTest, PutRowsCreatesTheFileWhenMissing) {
  Product p = service("Haircut", 25, 30);
  p.SKU = "HC";
  p.Stock = 4;
  p.Keywords = "hair";
  // Writing the rows also brings them into the store: the products are there without a separate
  // Load, and Check then finds nothing new.
  ASSERT_FALSE(sf_->PutRows({p, service("Shave", 10, 0)}));
  EXPECT_EQ(products(), (std::vector<std::string>{"Haircut|25|4|service|30|1|HC", "Shave|10|0|service|0|1|"}));
  EXPECT_EQ(sf_->Status().Products, 2);
  EXPECT_FALSE(sf_->Check());
  base::Json j = py(R"(
wb = openpyxl.load_workbook(d + '/products.xlsx')
print(json.dumps({'names': wb.sheetnames, 'v': [[c.value for c in r] for r in wb['Products'].iter_rows()]}))
)");
  EXPECT_EQ(j["names"], base::Json::parse(R"(["Products"])"));
  // A new file gets the full header of eight columns. Empty texts are written as empty strings,
  // but minutes of 0 leave the cell without a value, so a service of unknown length does not show
  // a 0.
  EXPECT_EQ(j["v"], base::Json::parse(R"([["sku","name","description","price","stock","keywords","type","minutes"],
      ["HC","Haircut","",25,4,"hair","service",30],["","Shave","",10,0,"","service",null]])"));
}

TEST_F(ShopFileTest, PutRowsUpdatesOnlyPriceTypeAndMinutes) {
  py(R"(
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Products'
ws.append(['sku', 'Name', 'description', 'price', 'stock', 'keywords', 'type'])
ws.append(['C1', 'Cut', 'Short', 20, 0, 'hair', 'service'])
ws.append(['B1', 'Beard', 'Trim', 8, 0, 'beard', 'service'])
ws['B2'].font = Font(italic=True)
wb.save(d + '/products.xlsx')
print('{}')
)");
  // Cut and Beard match existing rows, which keep their description and keywords although the
  // products passed in have none. Color matches no row that was there before the call, so both
  // entries are appended.
  ASSERT_FALSE(sf_->PutRows({service("Cut", 22.5, 40), service("Beard", 9, 0), service("Color", 50, 90),
                             service("Color", 55, 0)}));
  base::Json j = py(R"(
wb = openpyxl.load_workbook(d + '/products.xlsx')
ws = wb['Products']
print(json.dumps({'v': [[c.value for c in r] for r in ws.iter_rows()], 'italic': ws['B2'].font.i}))
)");
  // The sheet had no minutes column, so one is added at the end of the header. Cut gets 40, while
  // Beard's 0 leaves the new cell empty.
  EXPECT_EQ(j["v"], base::Json::parse(R"([["sku","Name","description","price","stock","keywords","type","minutes"],
      ["C1","Cut","Short",22.5,0,"hair","service",40],["B1","Beard","Trim",9,0,"beard","service",null],
      ["","Color","",50,0,"","service",90],["","Color","",55,0,"","service",null]])"));
  EXPECT_EQ(j["italic"], true);
  EXPECT_EQ(products()[0], "Beard|9|0|service|0|1|B1");
  // Sorted by name the store holds Beard, Color and Cut: the two Color rows become one product,
  // which is why Cut is at index 2 and not 3.
  EXPECT_EQ(products()[2], "Cut|22.5|0|service|40|1|C1");
}

TEST_F(ShopFileTest, RemoveRows) {
  write({{"Products", {S({"sku", "price"}), S({"A", "1"})}}});
  ASSERT_FALSE(sf_->RemoveRows({"A"}));  // no name column: nothing to do
  EXPECT_EQ((*(*Workbook::Open(file()))->Rows("Products")).size(), 2u);

  write({{"Products", {S({"name", "price"}), S({"Cut", "1"}), S({"Keep", "2"}), S({" Cut ", "3"}), S({"cut", "4"}), S({"Shave", "5"})}}});
  // Names are compared after trimming but with their case, so " Cut " goes and "cut" stays. Each
  // row that matches is removed, not just the first, and the rows below move up.
  ASSERT_FALSE(sf_->RemoveRows({"Cut", "Shave"}));
  auto wb = Workbook::Open(file());
  ASSERT_TRUE(wb.ok());
  EXPECT_EQ(*(*wb)->Rows("Products"),
            (std::vector<std::vector<std::string>>{{"name", "price"}, {"Keep", "2"}, {"cut", "4"}}));
}

TEST_F(ShopFileTest, EmptyLeavesThreeHeaderSheets) {
  basicFile();
  ASSERT_FALSE(sf_->Load());
  ASSERT_FALSE(sf_->Empty());
  FileStatus st = sf_->Status();
  // The cleared time and counts describe a shop file with nothing loaded from it, although the
  // products read earlier are still in the database.
  EXPECT_EQ(st.Loaded, "");
  EXPECT_EQ(st.Products, 0);
  EXPECT_EQ(st.FAQ, 0);
  EXPECT_TRUE(st.Exists);
  // The emptied file counts as already seen. Otherwise the next Check would read it and report
  // that the Products sheet has no products.
  EXPECT_FALSE(sf_->Check());
  EXPECT_EQ(products().size(), 2u);  // the database is not touched
  base::Json j = py(R"(
wb = openpyxl.load_workbook(d + '/products.xlsx')
print(json.dumps({n: [[c.value for c in r] for r in wb[n].iter_rows()] for n in wb.sheetnames} | {'order': wb.sheetnames}))
)");
  EXPECT_EQ(j["order"], base::Json::parse(R"(["Products","FAQ","Delivery slots"])"));
  EXPECT_EQ(j["Products"], base::Json::parse(R"([["sku","name","description","price","stock","keywords","type","minutes"]])"));
  EXPECT_EQ(j["FAQ"], base::Json::parse(R"([["question","answer","keywords"]])"));
  EXPECT_EQ(j["Delivery slots"], base::Json::parse(R"([["label","capacity"]])"));
}

}  // namespace
}  // namespace shop
