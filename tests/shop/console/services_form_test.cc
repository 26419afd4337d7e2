// The services list form: reading the posted rows with their sentences,
// the SKUs of new services, and writing the list into the store alone or
// into the shop file (read back by openpyxl) with the store following it.
#include "shop/console/services_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/console/catalogue_rig.h"
#include "tests/common/xlsx_peers.h"

namespace shop::console {
namespace {

// Builds the posted form that parseServices reads: one svc_idx entry per row, then that row's
// name, minutes and price under the same key. The first row gets the key "0" and the later ones
// "n1", "n2" and so on, so both key shapes are covered. A row needs three strings, as r[0] to r[2]
// are read without a check.
base::FormValues rows(const std::vector<std::vector<std::string>>& rs) {
  base::FormValues f;
  int i = 0;
  for (const auto& r : rs) {
    const std::string key = i == 0 ? "0" : "n" + std::to_string(i);
    i++;
    f.Items.emplace_back("svc_idx", key);
    f.Items.emplace_back("svc_name_" + key, r[0]);
    f.Items.emplace_back("svc_min_" + key, r[1]);
    f.Items.emplace_back("svc_price_" + key, r[2]);
  }
  return f;
}

// The expected SKUs are "SVC-" and at most ten upper-case letters or digits of the name. "Hair cut
// & colour" loses its spaces and the ampersand, becomes HAIRCUTCOLOUR and is cut to HAIRCUTCOL.
TEST(SkuFor, Names) {
  EXPECT_EQ(skuFor("Hair cut & colour"), "SVC-HAIRCUTCOL");
  EXPECT_EQ(skuFor("Yoga 101"), "SVC-YOGA101");
  // Devanagari letters are dropped too, so only the prefix remains.
  EXPECT_EQ(skuFor("मालिश"), "SVC-");
  EXPECT_EQ(skuFor("../../etc"), "SVC-ETC");
  EXPECT_EQ(skuFor("abcdefghijklmnop"), "SVC-ABCDEFGHIJ");
}

TEST(ParseServices, Rows) {
  // The blank middle row is skipped, not refused, which leaves two services. "250,50" has a
  // decimal comma and reads as 250.5, and an empty price means 0.
  auto out = parseServices(rows({{" Facial ", "45", "250,50"}, {"", "", ""}, {"Massage", "120", ""}}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Name, "Facial");
  EXPECT_EQ((*out)[0].Minutes, 45);
  EXPECT_DOUBLE_EQ((*out)[0].Price, 250.5);
  EXPECT_EQ((*out)[1].Name, "Massage");
  EXPECT_DOUBLE_EQ((*out)[1].Price, 0);
}

TEST(ParseServices, ErrorSentences) {
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // A name of spaces counts as a blank row, so that list is empty. Duplicates are found without
  // regard to case, and the sentence quotes the later spelling. A comma together with a point is
  // refused, although a lone decimal comma is accepted.
  const Case cases[] = {
      {{}, "Add at least one service."},
      {{{"  ", "30", "1"}}, "Add at least one service."},
      {{{"Facial", "30", "1"}, {"facial", "30", "1"}}, "facial is in the list twice."},
      {{{"Facial", "20", "1"}}, "Pick how long Facial takes."},
      {{{"Facial", "", "1"}}, "Pick how long Facial takes."},
      {{{"Facial", "30", "1,299.50"}}, "The price of Facial must be a number."},
      {{{"Facial", "30", "-5"}}, "The price of Facial must be a number."},
      {{{"Facial", "30", "abc"}}, "The price of Facial must be a number."},
      {{{"Facial", "30", "1e3"}}, "The price of Facial must be a number."},
  };
  for (const Case& c : cases) {
    auto out = parseServices(rows(c.rows));
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

class SaveServices : public CatalogueTest {
 protected:
  // Stores a product directly, past the form. The fixed description and keywords are markers: a
  // test can tell from them whether saveServices kept the stored words or wrote new ones.
  void put(const std::string& sku, const std::string& name, int64_t minutes, double price, const char* kind = "service") {
    Product p;
    p.SKU = sku;
    p.Name = name;
    p.Kind = kind;
    p.Minutes = minutes;
    p.Price = price;
    p.Description = "kept";
    p.Keywords = "own words";
    ASSERT_FALSE(s_->UpsertProduct(p));
  }
};

TEST_F(SaveServices, StoreOnly) {
  put("SVC-YOGA101", "Yoga 101", 60, 10);
  put("SVC-MASSAGE", "Massage", 60, 500);
  put("P-1", "Shampoo", 0, 5, "product");
  // The first row's SKU would be SVC-YOGA101, which the stored "Yoga 101" holds, so it gets the
  // suffix 2. The third row matches that stored service by name and keeps its SKU.
  std::vector<svcRow> list = {{"Yoga 101!", 30, 0}, {"Full massage", 90, 800}, {"Yoga 101", 45, 12}};
  ASSERT_FALSE(saveServices(*s_, nullptr, list));
  auto ps = active();
  EXPECT_EQ(ps.count("Massage"), 0u);  // renamed: the old one leaves the catalogue
  EXPECT_EQ(ps.count("Shampoo"), 1u);  // products are not the services list's
  ASSERT_EQ(ps.count("Yoga 101!"), 1u);
  EXPECT_EQ(ps["Yoga 101!"].SKU, "SVC-YOGA1012");
  EXPECT_EQ(ps["Yoga 101!"].Keywords, "yoga 101!");
  EXPECT_EQ(ps["Yoga 101!"].Kind, "service");
  EXPECT_EQ(ps["Full massage"].SKU, "SVC-FULLMASSAG");
  EXPECT_DOUBLE_EQ(ps["Full massage"].Price, 800);
  // An existing service keeps its identity and words; length and price change.
  EXPECT_EQ(ps["Yoga 101"].SKU, "SVC-YOGA101");
  EXPECT_EQ(ps["Yoga 101"].Description, "kept");
  EXPECT_EQ(ps["Yoga 101"].Keywords, "own words");
  EXPECT_EQ(ps["Yoga 101"].Minutes, 45);
  EXPECT_DOUBLE_EQ(ps["Yoga 101"].Price, 12);

  // A change of case only is a new service.
  ASSERT_FALSE(saveServices(*s_, nullptr, {{"yoga 101", 45, 12}}));
  ps = active();
  // SVC-YOGA101 and SVC-YOGA1012 stay taken although both services have just left the list, so the
  // new one ends in 3.
  EXPECT_EQ(ps.count("Yoga 101"), 0u);
  EXPECT_EQ(ps["yoga 101"].SKU, "SVC-YOGA1013");
}

TEST_F(SaveServices, ShopFileAndStoreInStep) {
  put("SVC-MASSAGE", "Massage", 60, 500);
  auto file = NewShopFile(s_, tmp_.str("products.xlsx"));
  // Massage must be in the workbook first, or its absence after the save would prove nothing.
  ASSERT_FALSE(file->PutRows({active()["Massage"]}));
  ASSERT_FALSE(saveServices(*s_, file.get(), {{"Facial", 45, 250.5}, {"Cut & style", 30, 0}}));

  // The script looks for the workbook beside itself, cutting its own path at the last slash, and
  // prints the rows as JSON arrays.
  std::string out = testpeers::Python(tmp_.str(), "wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/products.xlsx')\n"
                                                  "ws = wb['Products']\n"
                                                  "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))\n");
  auto j = base::Parse(out);
  ASSERT_TRUE(j.ok()) << out;
  std::map<std::string, base::Json> byName;
  base::Json header = (*j)[0];
  // The checks below address cells by position, so this catches a shifted name column first.
  ASSERT_EQ(header[1], "name");
  for (size_t i = 1; i < j->size(); i++) byName[(*j)[i][1].get<std::string>()] = (*j)[i];
  EXPECT_EQ(byName.count("Massage"), 0u) << out;
  ASSERT_EQ(byName.count("Facial"), 1u) << out;
  EXPECT_EQ(byName["Facial"][0], "SVC-FACIAL");
  EXPECT_DOUBLE_EQ(byName["Facial"][3].get<double>(), 250.5);
  EXPECT_EQ(byName["Facial"][6], "service");
  EXPECT_EQ(byName["Facial"][7].get<int>(), 45);
  EXPECT_EQ(byName["Cut & style"][0], "SVC-CUTSTYLE");

  auto ps = active();
  EXPECT_EQ(ps.count("Massage"), 0u);
  EXPECT_EQ(ps["Facial"].Minutes, 45);
  EXPECT_EQ(ps["Cut & style"].SKU, "SVC-CUTSTYLE");
}

TEST_F(SaveServices, ShopFileFailureIsReported) {
  // A folder where the workbook should be: the write fails and says so.
  std::filesystem::create_directory(tmp_.str("products.xlsx"));
  auto file = NewShopFile(s_, tmp_.str("products.xlsx"));
  EXPECT_TRUE(saveServices(*s_, file.get(), {{"Facial", 45, 1}}));
}

}  // namespace
}  // namespace shop::console
