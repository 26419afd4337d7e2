// Business-type presets: the settings and catalogue rows each writes, the
// retirement of unpriced preset services, and the shop file kept in step
// (read back by openpyxl).
#include "shop/console/presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/strings.h"
#include "shop/console/hours.h"
#include "shop/console/services_form.h"
#include "shop/console/web.h"
#include "shop/documents/shopfile.h"
#include "shop/hours/availability.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/console/catalogue_rig.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"

namespace shop::console {
namespace {

// Adds direct pricing to the shared catalogue rig; the store s_, the temp folder tmp_ and
// active(), which the tests read the live services from, are inherited. Presets are applied
// through ApplyPreset and then checked through settings, catalogue rows or the workbook.
class PresetsTest : public CatalogueTest {
 protected:
  // Goes straight to SQL, so no console code runs and nothing but the price changes. An UPDATE
  // that matches no row still succeeds, so the name must already be in the catalogue. A failed
  // ASSERT here returns from the helper only, not from the test.
  void price(const std::string& name, double v) {
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET price=? WHERE name=?", v, name).ok());
  }
};

TEST(PresetTable, Rows) {
  const auto& t = presets();
  // Has to stop the test: the loop below runs to t.size() and indexes two arrays of six, so a
  // seventh preset would read past their ends.
  ASSERT_EQ(t.size(), 6u);
  const char* keys[] = {"clinic", "salon", "tuition", "repair", "consultant", "other"};
  const char* skus[] = {"SVC-CON", "SVC-CUT", "SVC-CLS", "SVC-VIS", "SVC-CALL", "SVC-APT"};
  for (size_t i = 0; i < t.size(); i++) {
    EXPECT_EQ(t[i].Key, keys[i]);
    // Stops before Services[0] is read from an empty list.
    ASSERT_EQ(t[i].Services.size(), 1u);
    EXPECT_EQ(t[i].Services[0].SKU, skus[i]);
    EXPECT_TRUE(presetSKUs().count(skus[i]));
    EXPECT_EQ(t[i].Services[0].Keywords, base::ToLowerAscii(t[i].Services[0].Name));
  }
  EXPECT_EQ(t[2].Hours, "16:00-20:00");
  EXPECT_EQ(t[2].Services[0].Minutes, 60);
  // The set is wider than the table: the six rows above give one SKU each, yet it holds fifteen.
  // It therefore cannot be rebuilt from presets() alone.
  EXPECT_EQ(presetSKUs().size(), 15u);
}

TEST_F(PresetsTest, SalonOnANewShop) {
  Avail before;
  // A date override with no ranges and a notice of 60 are stored first, so the checks below can
  // tell whether the preset rewrites the whole availability or just the week.
  before.Over["2026-12-25"] = {};
  before.Notice = 60;
  // These calls return an error that tests as true, so ASSERT_FALSE means the call worked.
  ASSERT_FALSE(SetAvail(*s_, before));
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "salon"));
  EXPECT_EQ(s_->Get("biz_type"), "salon");
  EXPECT_EQ(s_->Get("slot_minutes"), "30");
  EXPECT_EQ(s_->Get("days_ahead"), "14");
  EXPECT_EQ(s_->Get("work_days"), "Mon-Sat");
  EXPECT_EQ(s_->Get("open_hours"), "09:00-18:00");
  EXPECT_EQ(s_->Get("sells"), "services");
  Avail a = GetAvail(*s_);
  // Ranges are minutes from midnight: 09:00 is 9 * 60 = 540 and 18:00 is 18 * 60 = 1080. Days 1 to
  // 6 are Monday to Saturday, matching "Mon-Sat"; day 0 is Sunday and stays empty.
  for (int wd = 1; wd <= 6; wd++) EXPECT_EQ(a.Week[wd], (std::vector<Range>{{540, 1080}})) << wd;
  EXPECT_TRUE(a.Week[0].empty());
  EXPECT_EQ(a.Over.size(), 1u);  // overrides and rules stay
  EXPECT_EQ(a.Notice, 60);
  auto ps = active();
  ASSERT_EQ(ps.count("Haircut"), 1u);
  EXPECT_EQ(ps["Haircut"].SKU, "SVC-CUT");
  EXPECT_EQ(ps["Haircut"].Minutes, 30);
  // Zero means not yet priced, the state in which a later preset may take the service out again.
  EXPECT_EQ(ps["Haircut"].Price, 0);
  EXPECT_EQ(ps["Haircut"].Keywords, "haircut");
  EXPECT_EQ(ps["Haircut"].Kind, "service");
}

TEST_F(PresetsTest, SwitchingTypesRetiresOnlyUnpricedPresetServices) {
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "salon"));
  // A service the owner made, unpriced, is never a preset's to take out.
  ASSERT_FALSE(saveServices(*s_, nullptr, {{"Haircut", 30, 0}, {"Beard trim", 15, 0}}));
  // Retiring takes both a preset's service and a zero price. Haircut goes even though it was just
  // saved through the services form, because its price is still 0; Beard trim has the same price
  // but no preset owns it.
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "tuition"));
  auto ps = active();
  EXPECT_EQ(ps.count("Haircut"), 0u);
  EXPECT_EQ(ps.count("Class"), 1u);
  EXPECT_EQ(ps.count("Beard trim"), 1u);
  EXPECT_EQ(s_->Get("open_hours"), "16:00-20:00");

  // A priced preset service stays beside the next one.
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "salon"));
  // The price has to be set after the salon preset is applied, since applying a preset puts its
  // own service back to 0.
  price("Haircut", 300);
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "tuition"));
  ps = active();
  EXPECT_EQ(ps.count("Haircut"), 1u);
  EXPECT_EQ(ps.count("Class"), 1u);
}

TEST_F(PresetsTest, SameAgainResetsPriceAndLengthUnknownKeyIsOther) {
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "repair"));
  // Both columns are moved off the preset's values, so the second apply must write both: 99 back
  // to 0 and 120 back to 60.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET price=99, minutes=120 WHERE name='Visit'").ok());
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "repair"));
  auto ps = active();
  EXPECT_EQ(ps["Visit"].Price, 0);
  EXPECT_EQ(ps["Visit"].Minutes, 60);

  // Keys are matched exactly, so "Salon" is as unknown as "spa" or an empty key. None of them is
  // an error; each ends as "other" with its Appointment service.
  for (const char* key : {"", "Salon", "spa"}) {
    ASSERT_FALSE(ApplyPreset(*s_, nullptr, key));
    EXPECT_EQ(s_->Get("biz_type"), "other") << key;
    EXPECT_EQ(active().count("Appointment"), 1u) << key;
  }
}

TEST_F(PresetsTest, SellsIsWrittenOnlyFromProductsOrEmpty) {
  ASSERT_FALSE(s_->Set("sells", "products"));
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "clinic"));
  EXPECT_EQ(s_->Get("sells"), "services");
  // An already-services shop is not written again: a trigger would catch it.
  ASSERT_FALSE(shop::StorePeer::DB(*s_).ExecScript("CREATE TABLE sells_writes(n INTEGER);"
                                 "CREATE TRIGGER w AFTER UPDATE ON settings WHEN NEW.key='sells' "
                                 "BEGIN INSERT INTO sells_writes VALUES (1); END;"));
  // The trigger adds a row for each update of the key even when the value stays the same, which
  // reading the setting back could not show.
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "clinic"));
  auto n = shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM sells_writes");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(PresetsTest, ShopFileKeptInStep) {
  auto file = NewShopFile(s_, tmp_.str("products.xlsx"));
  // With a shop file passed in, the workbook has to follow the catalogue. Two presets in a row
  // show that the salon row also leaves the file, not just the store.
  ASSERT_FALSE(ApplyPreset(*s_, file.get(), "salon"));
  ASSERT_FALSE(ApplyPreset(*s_, file.get(), "consultant"));
  // The script finds the workbook beside itself, by cutting its own name off sys.argv[0]. It
  // prints the sheet as a JSON array of rows, header first.
  std::string out = testpeers::Python(tmp_.str(), "wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/products.xlsx')\n"
                                                  "ws = wb['Products']\n"
                                                  "print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))\n");
  auto j = base::Parse(out);
  ASSERT_TRUE(j.ok()) << out;
  ASSERT_EQ(j->size(), 2u) << out;  // header and the one service
  EXPECT_EQ((*j)[1][0], "SVC-CALL");
  EXPECT_EQ((*j)[1][1], "Call");
  // Cells are addressed by position: 0 is the SKU, 1 the name, 6 the kind and 7 the minutes.
  // Moving a column in the workbook breaks these checks.
  EXPECT_EQ((*j)[1][6], "service");
  EXPECT_EQ((*j)[1][7].get<int>(), 30);
  auto ps = active();
  EXPECT_EQ(ps.count("Haircut"), 0u);
  EXPECT_EQ(ps.count("Call"), 1u);
}

TEST_F(PresetsTest, CatalogueFailureLeavesSettingsWritten) {
  // A folder standing where the workbook belongs makes the catalogue step fail.
  std::filesystem::create_directory(tmp_.str("products.xlsx"));
  auto file = NewShopFile(s_, tmp_.str("products.xlsx"));
  // Here an error is expected. The settings are not rolled back with it, so the shop is already a
  // clinic selling services.
  EXPECT_TRUE(ApplyPreset(*s_, file.get(), "clinic"));
  EXPECT_EQ(s_->Get("biz_type"), "clinic");
  EXPECT_EQ(s_->Get("sells"), "services");
}

// The business-type page before and after a pick.
TEST_F(PresetsTest, BizTypePage) {
  ASSERT_FALSE(ApplyPreset(*s_, nullptr, "salon"));
  // Renders the template directly, without a server. An empty `picked` gives the list of business
  // types, "1" gives the bookings form with the services passed in.
  auto render = [&](const std::string& picked, base::TemplateList services) {
    auto out = pageTemplates().Execute(
        "biztype", base::TemplateMap{{"Presets", presetsValue()},
                                     {"Picked", picked},
                                     {"V", base::TemplateMap{{"biz_type", s_->Get("biz_type")}}},
                                     {"H", hoursValue(hoursForm(*s_))},
                                     {"Services", std::move(services)},
                                     {"Cur", "INR"},
                                     {"Setup", true},
                                     {"Steps", setupSteps("services")},
                                     {"Step", 2}});
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : "";
  };
  std::string before = render("", {});
  EXPECT_THAT(before, ::testing::HasSubstr("What kind of business?"));
  EXPECT_THAT(before, ::testing::HasSubstr(R"(<input type="hidden" name="preset" value="tuition">)"));
  // The chosen mark comes from the stored biz_type, not from `picked`, which is empty here.
  EXPECT_THAT(before, ::testing::HasSubstr(R"(id="preset-salon" class="chosen" aria-pressed="true">Salon / Beauty</button>)"));
  EXPECT_THAT(before, ::testing::HasSubstr("You only click OK."));
  EXPECT_THAT(before, ::testing::Not(::testing::HasSubstr("hours_form")));

  base::TemplateList services;
  // The markup in the name shows that field values are escaped, and 250.0 that prices are printed
  // with two decimals.
  services.emplace_back(base::TemplateMap{{"Name", "<b>Cut</b>"}, {"Minutes", 45}, {"Price", 250.0}});
  std::string after = render("1", services);
  EXPECT_THAT(after, ::testing::HasSubstr("Your bookings"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(action="/setup/hours")"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(name="svc_name_0" value="&lt;b&gt;Cut&lt;/b&gt;")"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(name="svc_min_0" value="45" checked>)"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(name="svc_price_0" value="250.00")"));
  EXPECT_THAT(after, ::testing::HasSubstr("Looks good, continue"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(<a href="/setup/type">Choose a different business type</a>)"));
  EXPECT_THAT(after, ::testing::HasSubstr(R"(name="hours_form" value="1")"));
  EXPECT_THAT(after, ::testing::HasSubstr("More services"));

  // With no service yet, an empty row of 30 minutes.
  std::string empty = render("1", {});
  EXPECT_THAT(empty, ::testing::HasSubstr(R"(name="svc_name_0" value="")"));
  EXPECT_THAT(empty, ::testing::HasSubstr(R"(name="svc_min_0" value="30" checked>)"));
}

}  // namespace
}  // namespace shop::console
