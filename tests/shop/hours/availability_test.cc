/*
 * Exercises opening hours from three sides: turning them into display text, converting them to and
 * from JSON, and keeping them in a shop database. An Avail holds ranges in minutes since midnight
 * per weekday, with Sunday at index 0, plus date overrides and the notice, buffer and daily limit
 * rules. The first tests build values in memory; the AvailStoreTest ones open a database in a
 * temporary folder and go through GetAvail, SetAvail and the override calls. Several of those
 * depend on the order of writes, because saving the older work_days and open_hours settings also
 * changes the stored weekly hours.
 */
#include "shop/hours/availability.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json/json.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

using R = std::vector<Range>;

// Minutes since midnight, the unit ranges are kept in: H(9, 5) is 545.
constexpr int H(int h, int m = 0) { return h * 60 + m; }

// The hours a fresh shop starts with, used as the base for the text tests and as the expected
// value in the database tests.
Avail monSat10to19() { return legacyAvail("Mon-Sat", "10:00-19:00"); }

TEST(AmpmTest, TwelveHourTexts) {
  struct Case {
    int minutes;
    const char* want;
  };
  // Both 0 and 720 print as 12, told apart by AM and PM, and 13:00 (780) wraps to 1:00 PM.
  const Case cases[] = {{0, "12:00 AM"},   {H(9, 5), "9:05 AM"},   {H(12, 30), "12:30 PM"},
                        {H(23, 59), "11:59 PM"}, {720, "12:00 PM"}, {H(11, 59), "11:59 AM"},
                        {H(13), "1:00 PM"}};
  for (const Case& c : cases) EXPECT_EQ(ampm(c.minutes), c.want) << c.minutes;
}

TEST(RangesTextTest, EnDashAndCommas) {
  EXPECT_EQ(rangesText({}), "");
  EXPECT_EQ(rangesText({{H(10), H(13)}}), "10:00 AM\u20131:00 PM");
  // The ranges come out in the order given; sorting is left to checkRanges.
  EXPECT_EQ(rangesText({{H(14), H(19)}, {H(9), H(12)}}),
            "2:00 PM\u20137:00 PM, 9:00 AM\u201312:00 PM");
}

TEST(CheckRangesTest, SortsAndRejects) {
  struct Case {
    R in;
    R want;
    // An empty text means the input is accepted; otherwise `want` is not looked at.
    const char* err;
  };
  // Ranges that only touch are accepted: 10-12 and 12-15 share noon without overlapping. Within
  // one range the end is checked before the overlap, so 13-12 after 10-14 reports the bad end
  // although 13:00 also falls inside 10-14.
  const Case cases[] = {
      {{{H(12), H(15)}, {H(10), H(12)}}, {{H(10), H(12)}, {H(12), H(15)}}, ""},
      {{{H(10), H(12)}, {H(12), H(15)}}, {{H(10), H(12)}, {H(12), H(15)}}, ""},
      {{}, {}, ""},
      {{{H(10), H(12)}, {H(11, 30), H(15)}}, {}, "the time ranges overlap"},
      {{{H(11, 30), H(15)}, {H(10), H(12)}}, {}, "the time ranges overlap"},
      {{{H(10), H(10)}}, {}, "each time range must end after it starts"},
      {{{H(14), H(9)}}, {}, "each time range must end after it starts"},
      // The first fault in sorted order wins: 9-8 sorts before the overlap.
      {{{H(10), H(12)}, {H(11), H(13)}, {H(9), H(8)}}, {}, "each time range must end after it starts"},
      {{{H(10), H(12)}, {H(11), H(13)}, {H(9), H(10)}}, {}, "the time ranges overlap"},
      {{{H(13), H(12)}, {H(10), H(14)}}, {}, "each time range must end after it starts"},
  };
  for (const Case& c : cases) {
    auto got = checkRanges(c.in);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(SummaryTest, GroupsAndRules) {
  // The name hides nothing needed below: lookup in front of `::` considers only namespaces and
  // types, so `std::vector` still means the library.
  const R std = {{H(10), H(19)}};
  const R other = {{H(9), H(13)}};
  struct Case {
    const char* name;
    Avail a;
    // The slot length and the booking horizon are arguments of Summary, not part of the Avail.
    int step, ahead;
    const char* want;
  };
  std::vector<Case> cases;
  {
    Avail a = monSat10to19();
    a.Notice = 60;
    cases.push_back({"example", a, 30, 7,
                     "Mon\u2013Sat 10:00 AM\u20137:00 PM \u00b7 every 30 min, up to 1 week ahead "
                     "\u00b7 1 hour notice"});
  }
  {
    Avail a;
    for (auto& d : a.Week) d = std;
    cases.push_back({"all week", a, 60, 14,
                     "Mon\u2013Sun 10:00 AM\u20137:00 PM \u00b7 every 60 min, up to 2 weeks ahead"});
  }
  {
    Avail a;
    // Monday and Wednesday share hours, but Tuesday stands between them, so three groups are
    // printed and not two.
    a.Week[1] = std;
    a.Week[2] = other;
    a.Week[3] = std;
    cases.push_back({"mon tue wed", a, 30, 3,
                     "Mon 10:00 AM\u20137:00 PM; Tue 9:00 AM\u20131:00 PM; Wed 10:00 AM\u20137:00 "
                     "PM \u00b7 every 30 min, up to 3 days ahead"});
  }
  {
    Avail a;
    // A run of two days is joined by a comma, while Wed to Fri below gets a dash. Sunday is index
    // 0 yet prints last, as the text starts from Monday.
    a.Week[6] = std;
    a.Week[0] = std;
    cases.push_back({"weekend", a, 45, 30,
                     "Sat, Sun 10:00 AM\u20137:00 PM \u00b7 every 45 min, up to 1 month ahead"});
  }
  {
    // Sunday and Monday share hours but groups never wrap.
    Avail a;
    a.Week[0] = std;
    a.Week[1] = std;
    a.Week[3] = other;
    a.Week[4] = other;
    a.Week[5] = other;
    cases.push_back({"no wrap", a, 30, 10,
                     "Mon 10:00 AM\u20137:00 PM; Wed\u2013Fri 9:00 AM\u20131:00 PM; Sun 10:00 "
                     "AM\u20137:00 PM \u00b7 every 30 min, up to 10 days ahead"});
  }
  {
    Avail a = monSat10to19();
    // Half an hour of notice adds nothing to the text, unlike the 60, 120 and 1440 minutes used in
    // other cases.
    a.Notice = 30;
    cases.push_back({"odd notice", a, 30, 7,
                     "Mon\u2013Sat 10:00 AM\u20137:00 PM \u00b7 every 30 min, up to 1 week ahead"});
  }
  {
    Avail a = monSat10to19();
    a.Notice = 1440;
    a.Buffer = 15;
    a.MaxDay = 4;
    // An empty list marks the date as closed. The entry still exists in the map, so it counts as
    // an override in the text.
    a.Over["2026-12-25"] = {};
    cases.push_back({"all rules", a, 30, 7,
                     "Mon\u2013Sat 10:00 AM\u20137:00 PM \u00b7 every 30 min, up to 1 week ahead "
                     "\u00b7 1 day notice \u00b7 15 min between bookings \u00b7 at most 4 a day "
                     "\u00b7 1 date override"});
  }
  {
    Avail a = monSat10to19();
    a.Notice = 120;
    a.Over["2026-12-25"] = {};
    a.Over["2026-12-26"] = {{H(10), H(12)}};
    cases.push_back({"two overrides", a, 30, 7,
                     "Mon\u2013Sat 10:00 AM\u20137:00 PM \u00b7 every 30 min, up to 1 week ahead "
                     "\u00b7 2 hours notice \u00b7 2 date overrides"});
  }
  {
    // With no weekday open, one fixed sentence replaces the whole summary, even though a notice
    // and an override with open hours are set.
    Avail a;
    a.Notice = 60;
    a.Over["2026-12-25"] = {{H(10), H(12)}};
    cases.push_back({"closed", a, 30, 7, "Every day is unavailable: switch on at least one day."});
  }
  for (const Case& c : cases) EXPECT_EQ(c.a.Summary(c.step, c.ahead), c.want) << c.name;
}

TEST(SummaryTest, WeekTextStopsBeforeRules) {
  Avail a = monSat10to19();
  // The buffer would show in Summary, so its absence below proves that weekText leaves the rules
  // out.
  a.Buffer = 10;
  EXPECT_EQ(a.weekText(), "Mon\u2013Sat 10:00 AM\u20137:00 PM");
  EXPECT_EQ(Avail{}.weekText(), "Every day is unavailable: switch on at least one day.");
}

TEST(LegacyAvailTest, ConvertsOlderSettings) {
  // Empty settings stand for the defaults, Monday to Saturday from 10:00 to 19:00, with Sunday
  // closed.
  Avail a = legacyAvail("", "");
  for (int d = 1; d <= 6; d++) EXPECT_EQ(a.Week[d], (R{{H(10), H(19)}})) << d;
  EXPECT_TRUE(a.Week[0].empty());
  EXPECT_TRUE(a.Over.empty());
  EXPECT_EQ(a.Notice + a.Buffer + a.MaxDay, 0);

  Avail b = legacyAvail("Sat-Sun", "09:00-12:00, 13:00-17:00");
  EXPECT_EQ(b.Week[6], (R{{H(9), H(12)}, {H(13), H(17)}}));
  EXPECT_EQ(b.Week[0], b.Week[6]);
  for (int d = 1; d <= 5; d++) EXPECT_TRUE(b.Week[d].empty()) << d;
}

TEST(EncodeTest, WritesEveryDayAndOnlySetRules) {
  Avail a = monSat10to19();
  // Comparing parsed JSON makes key order and spacing irrelevant, but an extra key would still
  // fail: rules that are zero and an empty override map must not be written at all. Sunday, though
  // closed, is written as an empty list.
  auto j = base::Parse(a.encode());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, base::Json::parse(R"({"days":{"Mon":[["10:00","19:00"]],"Tue":[["10:00","19:00"]],
      "Wed":[["10:00","19:00"]],"Thu":[["10:00","19:00"]],"Fri":[["10:00","19:00"]],
      "Sat":[["10:00","19:00"]],"Sun":[]}})"));

  // 545 to 575 minutes; the hour must be padded to "09:05", because the reader drops pairs such as
  // "9:5".
  a.Week[0] = {{H(9, 5), H(9, 35)}};
  a.Over["2026-12-25"] = {};
  a.Notice = 60;
  a.Buffer = 5;
  a.MaxDay = 3;
  j = base::Parse(a.encode());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["days"]["Sun"], base::Json::parse(R"([["09:05","09:35"]])"));
  EXPECT_EQ((*j)["overrides"], base::Json::parse(R"({"2026-12-25":[]})"));
  EXPECT_EQ((*j)["min_notice"], 60);
  EXPECT_EQ((*j)["buffer"], 5);
  EXPECT_EQ((*j)["max_per_day"], 3);

  // Whatever encode writes, decodeAvail must read back to an equal value, or saving and loading
  // would change the hours.
  auto back = decodeAvail(a.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

TEST(DecodeAvailTest, FailsOnUnreadableText) {
  // A missing or null "days" or a value of the wrong type fails the whole text. The last two
  // literals join into one string, a valid object followed by a stray x, so trailing text must
  // fail too.
  for (const char* text :
       {"", "  \n", "{}", R"({"days":null})", "not json", "[]", "null", R"({"days":[]})",
        R"({"days":{"Mon":"10:00-19:00"}})", R"({"days":{"Mon":[[10,19]]}})",
        R"({"days":{},"min_notice":"60"})", R"({"days":{},"buffer":1.5})",
        R"({"days":{},"overrides":[]})", R"({"days":{}})"
        "x"}) {
    EXPECT_FALSE(decodeAvail(text)) << text;
  }
}

TEST(DecodeAvailTest, DropsBadPairsAndDates) {
  // Faults inside a list cost only the entry concerned. Of Monday's seven entries two survive: the
  // others are an empty range, hours past the end of the day, a one-digit minute, a lone start and
  // a null.
  auto a = decodeAvail(R"({"days":{"Mon":[["10:00","12:00"],["13:00","13:00"],["25:00","26:00"],
      ["9:5","10:00"],["14:00","19:00"],["15:00"],null],"Tue":[],"Wed":null},
      "overrides":{"2026-12-25":[],"25-12-2026":[["10:00","12:00"]],"2026-12-31":[["09:00","12:00"]]},
      "min_notice":60,"buffer":-5})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Week[1], (R{{H(10), H(12)}, {H(14), H(19)}}));
  // Tuesday's empty list, Wednesday's null and the days not mentioned read the same: closed.
  for (int d : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(a->Week[d].empty()) << d;
  ASSERT_EQ(a->Over.size(), 2u);
  EXPECT_TRUE(a->Over.at("2026-12-25").empty());
  EXPECT_EQ(a->Over.at("2026-12-31"), (R{{H(9), H(12)}}));
  EXPECT_EQ(a->Notice, 60);
  // A negative number is passed through as stored, not clamped to zero, while the absent
  // max_per_day reads as 0.
  EXPECT_EQ(a->Buffer, -5);
  EXPECT_EQ(a->MaxDay, 0);

  // An empty "days" object is a shop closed every weekday, not a failure.
  auto closed = decodeAvail(R"({"days":{}})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->weekText(), "Every day is unavailable: switch on at least one day.");
}

// ---- stored in a real shop database ----

class AvailStoreTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    // The zone belongs to the whole process and tzset makes the time functions notice the change.
    // It stays in force after the test until something sets another.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    dir_ = tmp_.path();
    auto s = OpenTestStore((dir_ / "shop.db").string());
    // A fatal failure here makes the framework skip the test body, so S() is not reached with an
    // empty pointer.
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // Lets go of the store while the folder still exists.
    store_.reset();
  }
  // Valid between a successful SetUp and the next store_.reset(); there is no null check.
  Store& S() { return *store_; }

  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(AvailStoreTest, FreshStoreHasDefaultHours) {
  Avail a = GetAvail(S());
  EXPECT_EQ(a, monSat10to19());
  EXPECT_EQ(a.weekText(), "Mon\u2013Sat 10:00 AM\u20137:00 PM");
  EXPECT_EQ(a.Summary(30, 7),
            "Mon\u2013Sat 10:00 AM\u20137:00 PM \u00b7 every 30 min, up to 1 week ahead");
  // The open converted the older settings into stored JSON.
  auto stored = decodeAvail(S().Get("availability"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, a);
}

TEST_F(AvailStoreTest, UnreadableStoredTextFallsBackWithoutRewrite) {
  // Set returns an error object that tests true on failure, so ASSERT_FALSE here means the write
  // went through. The order counts: a write to open_hours can reach the stored hours, so the
  // unreadable "{}" goes in after it.
  ASSERT_FALSE(S().Set("open_hours", "09:00-17:00"));
  ASSERT_FALSE(S().Set("availability", "{}"));
  Avail a = GetAvail(S());
  // The fallback takes the hours from open_hours and, with work_days untouched, the default Monday
  // to Saturday.
  EXPECT_EQ(a.Week[1], (R{{H(9), H(17)}}));
  EXPECT_TRUE(a.Week[0].empty());
  // Reading must not repair the setting; the bad text stays until something is saved.
  EXPECT_EQ(S().Get("availability"), "{}");

  // This text is readable and means closed all week, so open_hours must not be used in its place.
  ASSERT_FALSE(S().Set("availability", R"({"days":{}})"));
  EXPECT_EQ(GetAvail(S()).weekText(), "Every day is unavailable: switch on at least one day.");
}

TEST_F(AvailStoreTest, OverridesStoreAndDelete) {
  EXPECT_EQ(SetOverride(S(), "25/12/2026", {}).message(), "bad date \"25/12/2026\"");
  // The shape is right but February has no 30th; it must be refused, not rolled over into March.
  EXPECT_EQ(SetOverride(S(), "2026-02-30", {}).message(), "bad date \"2026-02-30\"");
  EXPECT_TRUE(GetAvail(S()).Over.empty());

  // No ranges stores a closed date, which differs from having no override: the key is there with
  // an empty list.
  ASSERT_FALSE(SetOverride(S(), "2026-12-25", {}));
  ASSERT_FALSE(SetOverride(S(), "2026-12-24", {{H(10), H(13)}}));
  Avail a = GetAvail(S());
  ASSERT_EQ(a.Over.size(), 2u);
  EXPECT_TRUE(a.Over.at("2026-12-25").empty());
  EXPECT_EQ(a.Over.at("2026-12-24"), (R{{H(10), H(13)}}));

  ASSERT_FALSE(DelOverride(S(), "2026-12-25"));
  ASSERT_FALSE(DelOverride(S(), "2030-01-01"));  // none there: no error
  a = GetAvail(S());
  ASSERT_EQ(a.Over.size(), 1u);
  EXPECT_EQ(a.Over.count("2026-12-24"), 1u);
}

TEST_F(AvailStoreTest, LegacyWriteKeepsOverridesAndRules) {
  // Changes a loaded copy and saves it whole, since SetAvail takes the full value.
  Avail a = GetAvail(S());
  a.Notice = 60;
  a.Buffer = 15;
  a.MaxDay = 3;
  a.Over["2026-12-25"] = {};
  ASSERT_FALSE(SetAvail(S(), a));

  // Writing the older setting must rebuild the weekdays inside the stored hours: Saturday closes,
  // and the rules and overrides are carried over.
  ASSERT_FALSE(S().Set("work_days", "Mon-Fri"));
  Avail b = GetAvail(S());
  EXPECT_TRUE(b.Week[6].empty());
  EXPECT_TRUE(b.Week[0].empty());
  for (int d = 1; d <= 5; d++) EXPECT_EQ(b.Week[d], (R{{H(10), H(19)}})) << d;
  EXPECT_EQ(b.Notice, 60);
  EXPECT_EQ(b.Buffer, 15);
  EXPECT_EQ(b.MaxDay, 3);
  EXPECT_EQ(b.Over, a.Over);

  // The second older setting builds on the first: the new hours apply to Monday to Friday, not to
  // the default days.
  ASSERT_FALSE(S().Set("open_hours", "08:00-12:00"));
  EXPECT_EQ(GetAvail(S()).weekText(), "Mon\u2013Fri 8:00 AM\u201312:00 PM");
}

TEST_F(AvailStoreTest, ReopenKeepsStoredHours) {
  Avail a;
  // Wednesday alone differs from the defaults, so an open that converted the older settings again
  // would be noticed.
  a.Week[3] = {{H(11), H(12)}};
  ASSERT_FALSE(SetAvail(S(), a));
  // Dropped before the second open, so that the hours come from the file and not from a live
  // store.
  store_.reset();
  auto s = OpenTestStore((dir_ / "shop.db").string());
  ASSERT_TRUE(s.ok());
  store_ = std::move(*s);
  EXPECT_EQ(GetAvail(S()), a);
}

}  // namespace
}  // namespace shop
