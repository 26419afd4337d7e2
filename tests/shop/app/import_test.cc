// The `import` sub-command of the real program: the sample kit read into a
// fresh database, the database chosen with --db, and malformed workbooks
// (not a zip, no workbook part, no product rows, a bad price, a zip bomb)
// that end fatally with the read's error and leave the database as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shop/store/db.h"
#include "shop/documents/shopfile.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

using vendara_test::TempDir;
using vendara_test::Vendara;

// One finished run of the program in `dir`.
struct Outcome {
  int code = -1;    // exit code
  std::string out;  // standard output
  std::string err;  // standard error
};

Outcome vendara(const std::vector<std::string>& args, const std::string& dir) {
  Vendara v(args, {"PATH=/usr/bin:/bin", "HOME=" + dir}, dir);
  if (!v.startError.empty()) {
    ADD_FAILURE() << v.startError;
    return {};
  }
  Outcome r;
  r.code = v.exitCode();
  r.out = v.Out();
  r.err = v.Err();
  return r;
}

// Every row of the tables a read writes (and the settings), as text, so
// two snapshots compare equal only when nothing changed.
std::string snapshot(const std::string& db) {
  auto s = shop::OpenTestStore(db);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  std::string out;
  struct Query {
    const char* sql;  // the rows of one table
    int cols;         // its columns
  };
  const Query queries[] = {
      {"SELECT sku, name, description, price, stock, keywords, kind, minutes, active FROM products ORDER BY id", 9},
      {"SELECT question, answer, keywords FROM faq ORDER BY id", 3},
      {"SELECT label, capacity, used FROM slots ORDER BY id", 3},
      {"SELECT key, value FROM settings ORDER BY key", 2},
  };
  for (const Query& q : queries) {
    auto st = shop::StorePeer::DB(**s).Prepare(q.sql);
    if (!st.ok()) {
      ADD_FAILURE() << q.sql << ": " << st.error().message();
      continue;
    }
    for (;;) {
      auto row = st->Step();
      if (!row.ok() || !*row) break;
      for (int c = 0; c < q.cols; ++c) out += st->Text(c) + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

int64_t countRows(const std::string& db, const char* table) {
  auto s = shop::OpenTestStore(db);
  if (!s.ok()) return -1;
  auto st = shop::StorePeer::DB(**s).Prepare(std::string("SELECT count(*) FROM ") + table);
  if (!st.ok()) return -1;
  auto row = st->Step();
  return row.ok() && *row ? st->Int(0) : -1;
}

TEST(ImportCommand, ReadsTheSampleKitIntoTheDatabase) {
  TempDir dir;
  Outcome sample = vendara({"sample"}, dir.str());
  ASSERT_EQ(sample.code, 0) << sample.err;
  EXPECT_EQ(sample.out, "wrote sample\n");

  Outcome r = vendara({"import", "sample/products.xlsx"}, dir.str());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "read 15 products and 4 questions from sample/products.xlsx\n");
  // The default database is vendara.db in the current folder.
  const std::string db = dir.str("vendara.db");
  EXPECT_EQ(countRows(db, "products"), 15);
  EXPECT_EQ(countRows(db, "faq"), 4);
  EXPECT_EQ(countRows(db, "slots"), 3);

  auto s = shop::OpenTestStore(db);
  ASSERT_TRUE(s.ok());
  auto products = (*s)->Products();
  ASSERT_TRUE(products.ok());
  bool honey = false;
  for (const auto& p : *products) {
    if (p.Name != "Raw honey 500g") continue;
    honey = true;
    EXPECT_EQ(p.SKU, "HON-500");
    EXPECT_DOUBLE_EQ(p.Price, 9.5);
    EXPECT_EQ(p.Stock, 20);
    EXPECT_EQ(p.Kind, "product");
  }
  EXPECT_TRUE(honey);
}

TEST(ImportCommand, DbFlagBeforeOrAfterThePathChoosesTheDatabase) {
  TempDir dir;
  ASSERT_EQ(vendara({"sample", "kit"}, dir.str()).code, 0);
  Outcome r = vendara({"import", "--db", "other.db", "kit/products.xlsx"}, dir.str());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "read 15 products and 4 questions from kit/products.xlsx\n");
  EXPECT_EQ(countRows(dir.str("other.db"), "products"), 15);
  EXPECT_FALSE(std::filesystem::exists(dir.str("vendara.db")));

  // The form that `vendara -h` shows: the flag after the workbook.
  r = vendara({"import", "kit/products.xlsx", "--db", "third.db"}, dir.str());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "read 15 products and 4 questions from kit/products.xlsx\n");
  EXPECT_EQ(countRows(dir.str("third.db"), "products"), 15);
  EXPECT_FALSE(std::filesystem::exists(dir.str("vendara.db")));

  // A second workbook is still a usage error, wherever the flag stands.
  Outcome wrong = vendara({"import", "kit/products.xlsx", "--db", "fourth.db", "kit/products.xlsx"}, dir.str());
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("usage: vendara import <products.xlsx>\n"), std::string::npos) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(dir.str("fourth.db")));
}

TEST(ImportCommand, MalformedWorkbooksEndFatallyAndChangeNothing) {
  TempDir dir;
  ASSERT_EQ(vendara({"sample"}, dir.str()).code, 0);
  ASSERT_EQ(vendara({"import", "sample/products.xlsx"}, dir.str()).code, 0);
  const std::string db = dir.str("vendara.db");
  const std::string before = snapshot(db);
  ASSERT_NE(before.find("Raw honey 500g"), std::string::npos);

  std::ofstream(dir.str("text.xlsx")) << "this is not a zip";
  // Workbooks the shop's own writer makes: only a header, and a bad price
  // in the second non-blank data row (a blank row before it is not counted).
  using shop::CellValue;
  const std::vector<CellValue> header = {std::string("sku"), std::string("name"), std::string("price"),
                                         std::string("stock")};
  ASSERT_FALSE(shop::writeWorkbook(dir.str("header.xlsx"), {{"Products", {header}}}));
  ASSERT_FALSE(shop::writeWorkbook(
      dir.str("price.xlsx"),
      {{"Products",
        {header,
         {std::string("A-1"), std::string("Raw honey 500g"), 1.0, int64_t{999}},
         {},
         {std::string("A-2"), std::string("Other"), std::string("abc"), int64_t{1}}}}}));
  ASSERT_FALSE(shop::writeWorkbook(
      dir.str("noname.xlsx"),
      {{"Products", {header, {std::string("A-1"), std::string(""), 2.0, int64_t{3}}}}}));
  // A package without a workbook part, and one whose sheet inflates past
  // the reader's 64 MiB cap for one part.
  shop::testpeers::Python(dir.str(), R"(
import zipfile
d = sys.argv[0].rsplit('/', 1)[0]
z = zipfile.ZipFile(d + '/nosheets.xlsx', 'w'); z.writestr('hello.txt', 'hi'); z.close()
src = zipfile.ZipFile(d + '/sample/products.xlsx')
z = zipfile.ZipFile(d + '/bomb.xlsx', 'w', zipfile.ZIP_DEFLATED)
for n in src.namelist():
    data = src.read(n)
    if n == 'xl/worksheets/sheet1.xml':
        data = data + b' ' * (65 << 20)
    z.writestr(n, data)
z.close()
)");

  struct Case {
    const char* file;
    const char* want;  // the fatal line's text after the date and time
  };
  const Case cases[] = {
      {"missing.xlsx", "cannot open missing.xlsx: open missing.xlsx: no such file or directory"},
      {"text.xlsx", "cannot open text.xlsx: not an xlsx file: "},
      {"nosheets.xlsx", "cannot open nosheets.xlsx: missing part xl/workbook.xml"},
      {"header.xlsx", "the Products sheet has no products"},
      {"price.xlsx", "Products row 3: price \"abc\" is not a number"},
      {"noname.xlsx", "Products row 2: name is empty"},
      {"bomb.xlsx", "cannot open bomb.xlsx: xl/worksheets/sheet1.xml: part is larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    Outcome r = vendara({"import", c.file}, dir.str());
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.file << ": " << r.err;
    EXPECT_EQ(r.err.back(), '\n') << c.file;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.file << ": one fatal line\n" << r.err;
    EXPECT_EQ(snapshot(db), before) << c.file;
  }
}

}  // namespace
