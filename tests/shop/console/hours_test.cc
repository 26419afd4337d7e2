// The opening-hours form: the view model of stored schedules, the posted
// form read back in both modes with every owner-facing error sentence, and
// the rendered template (field names, escaping, mode).
#include "shop/console/hours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "shop/app/compose.h"
#include "shop/console/web.h"
#include "shop/hours/availability.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Form values in posted order.
struct Post {
  // A list of pairs and not a map, because keys repeat: a day with two ranges posts from_Mon and
  // to_Mon twice, and a start belongs to the end at the same position.
  base::FormValues f;
  Post& add(const std::string& k, const std::string& v) {
    f.Items.emplace_back(k, v);
    return *this;
  }
  // The radio groups every form posts.
  Post& rules(const std::string& slot = "30", const std::string& ahead = "7") {
    // A slot of 30 minutes and 7 days ahead are both choices the form accepts, so a test that is
    // not about these rules can add them without causing an error of its own.
    return add("slot_minutes", slot).add("days_ahead", ahead);
  }
};

class HoursFormTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test works with an empty
  // store pointer.
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  // SetAvail returns an error value, and false means it was stored. The ASSERT ends this helper
  // only, so after a failure the calling test still goes on.
  void store(const Avail& a) { ASSERT_FALSE(SetAvail(*s_, a)); }
  // Declared before the store on purpose of order: members are destroyed in reverse, so the store
  // is let go before its directory is removed.
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
};

// Every field a browser would post for the form as hoursForm builds it, in
// the mode it opens in: the consistency of the view model and the reader.
Post asPosted(const HoursForm& h) {
  Post p;
  p.add("hours_form", "1");
  // Only the fields of the open mode are added. In advanced mode the simple selects are disabled,
  // and browsers do not send disabled fields.
  if (!h.Advanced) {
    p.add("opens", h.Opens).add("closes", h.Closes);
    for (const dayChip& d : h.Days) {
      if (d.On) p.add("day", d.Name);
    }
  } else {
    for (const dayRow& d : h.Week) {
      if (d.On) p.add("day_on", d.Name);
      // Ranges are posted for days that are off too, as those rows still hold a default range. The
      // reader has to go by day_on and ignore them.
      for (const timeRange& r : d.Ranges) p.add("from_" + d.Name, r.From).add("to_" + d.Name, r.To);
    }
    for (const overrideRow& o : h.Overrides) {
      // ov_idx announces a row and its value is the suffix of that row's other fields: row "0" has
      // ov_date_0, ov_off_0, ov_from_0 and ov_to_0.
      p.add("ov_idx", o.Idx).add("ov_date_" + o.Idx, o.Date);
      if (o.Off) p.add("ov_off_" + o.Idx, "1");
      for (const timeRange& r : o.Ranges) p.add("ov_from_" + o.Idx, r.From).add("ov_to_" + o.Idx, r.To);
    }
  }
  p.add("min_notice", h.Notice).add("buffer_minutes", h.Buffer).add("max_per_day", h.MaxDay);
  p.add("slot_minutes", h.Slot).add("days_ahead", h.Ahead);
  return p;
}

TEST(HoursChoices, TimeOptionsAndRangeRows) {
  std::vector<option> t = timeOptions();
  // Half-hour steps from 06:00 to 23:30 cover 17.5 hours, which is 35 steps and so 36 times.
  ASSERT_EQ(t.size(), 36u);
  EXPECT_EQ(t.front().Val, "06:00");
  EXPECT_EQ(t.front().Label, "6:00 AM");
  EXPECT_EQ(t.back().Val, "23:30");
  EXPECT_EQ(t.back().Label, "11:30 PM");
  // Twelve half hours after 06:00 is noon, the point where the label must change to PM without
  // turning 12 into 0.
  EXPECT_EQ(t[12].Val, "12:00");
  EXPECT_EQ(t[12].Label, "12:00 PM");

  // A day without hours still gets one row, 09:00 to 17:00, so there is something to edit once it
  // is switched on.
  std::vector<timeRange> none = rangeRows({});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].From, "09:00");
  EXPECT_EQ(none[0].To, "17:00");
  // Ranges are minutes since midnight: 545 is 9 * 60 + 5, so 09:05. It is not on the half-hour
  // grid and must be shown as it is, not rounded.
  std::vector<timeRange> two = rangeRows({{545, 600}, {840, 1410}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].From, "09:05");
  EXPECT_EQ(two[1].To, "23:30");
}

TEST_F(HoursFormTest, WeekdaysOneRangeOpenSimple) {
  Avail a;
  // Weekdays are numbered from Sunday as 0, so 1 to 5 is Monday to Friday. 600 is 10:00 and 1140
  // is 19:00.
  for (int wd = 1; wd <= 5; wd++) a.Week[wd] = {{600, 1140}};
  store(a);
  HoursForm h = hoursForm(*s_);
  EXPECT_FALSE(h.Advanced);
  EXPECT_EQ(h.Opens, "10:00");
  EXPECT_EQ(h.Closes, "19:00");
  ASSERT_EQ(h.Days.size(), 7u);
  // The form lists days from Monday, unlike the stored week: positions 0 to 4 are the working days
  // and position 6 is Sunday.
  for (int k = 0; k < 7; k++) EXPECT_EQ(h.Days[k].On, k < 5) << h.Days[k].Name;
  EXPECT_EQ(h.Days[0].Name, "Mon");
  EXPECT_EQ(h.Week[6].Name, "Sun");
  EXPECT_EQ(h.Week[6].Ranges.size(), 1u);  // the default range to switch on
  // 30 and 7 are the slot length and the days ahead that apply when neither setting is stored.
  EXPECT_EQ(h.Summary, a.Summary(30, 7));

  // A second range on one day, or any override, opens the advanced form.
  a.Week[3] = {{600, 720}, {780, 1140}};
  store(a);
  EXPECT_TRUE(hoursForm(*s_).Advanced);
  // Wednesday goes back to a single range first, so the override alone is what opens the advanced
  // form. Its empty list means closed on that date.
  a.Week[3] = {{600, 1140}};
  a.Over["2026-12-25"] = {};
  store(a);
  EXPECT_TRUE(hoursForm(*s_).Advanced);
  // Two days with different single ranges are advanced too.
  a.Over.clear();
  // Friday now ends at 900, which is 15:00, while the other days end at 19:00. Simple mode has a
  // single pair of times for the whole week and could not show both.
  a.Week[5] = {{600, 900}};
  store(a);
  EXPECT_TRUE(hoursForm(*s_).Advanced);
}

TEST_F(HoursFormTest, EveryDayClosed) {
  store(Avail{});
  HoursForm h = hoursForm(*s_);
  EXPECT_FALSE(h.Advanced);
  // With no hours to take them from, the simple fields fall back to 09:00 and 18:00. The day rows
  // have a different default that ends at 17:00, checked below.
  EXPECT_EQ(h.Opens, "09:00");
  EXPECT_EQ(h.Closes, "18:00");
  for (const dayRow& d : h.Week) {
    EXPECT_FALSE(d.On);
    ASSERT_EQ(d.Ranges.size(), 1u);
    EXPECT_EQ(d.Ranges[0].From, "09:00");
    EXPECT_EQ(d.Ranges[0].To, "17:00");
  }
  // The summary of a week without hours is a request to the owner, not an empty string.
  EXPECT_EQ(h.Summary, "Every day is unavailable: switch on at least one day.");
}

TEST_F(HoursFormTest, OverridesAndRulesInTheForm) {
  Avail a;
  a.Week[6] = {{600, 840}};
  // The later date is put in first, while the form must list overrides by date, so 2026-01-02
  // comes out as row 0.
  a.Over["2026-11-21"] = {{600, 720}};
  a.Over["2026-01-02"] = {};
  a.Notice = 120;
  a.Buffer = 10;
  a.MaxDay = 8;
  store(a);
  ASSERT_FALSE(s_->Set("slot_minutes", "45"));
  ASSERT_FALSE(s_->Set("days_ahead", "30"));
  HoursForm h = hoursForm(*s_);
  EXPECT_TRUE(h.Advanced);
  ASSERT_EQ(h.Overrides.size(), 2u);
  EXPECT_EQ(h.Overrides[0].Date, "2026-01-02");
  EXPECT_EQ(h.Overrides[0].Idx, "0");
  EXPECT_TRUE(h.Overrides[0].Off);
  // A closed override also keeps one range row, so that hours can be given once "unavailable" is
  // switched off.
  EXPECT_EQ(h.Overrides[0].Ranges.size(), 1u);
  EXPECT_EQ(h.Overrides[1].Label, "Sat 21 Nov 2026");
  EXPECT_FALSE(h.Overrides[1].Off);
  EXPECT_EQ(h.Overrides[1].Ranges[0].To, "12:00");
  // The blank row carries a placeholder where real rows have a number, so its fields cannot be
  // mistaken for those of override 0 or 1.
  EXPECT_EQ(h.Blank.Idx, "__o__");
  EXPECT_TRUE(h.Blank.Off);
  // The rules are held as text in the view model because they are matched against the values of
  // form choices.
  EXPECT_EQ(h.Slot, "45");
  EXPECT_EQ(h.Ahead, "30");
  EXPECT_EQ(h.Notice, "120");
  EXPECT_EQ(h.Buffer, "10");
  EXPECT_EQ(h.MaxDay, "8");
  EXPECT_EQ(h.Durations, (std::vector<int>{15, 30, 45, 60, 90, 120}));
}

// What the form shows is what a save stores again, in both modes.
TEST_F(HoursFormTest, RoundTripBothModes) {
  Avail simple;
  // Six days with one shared range, 570 to 1110 or 09:30 to 18:30, which simple mode can express
  // even with a notice set.
  for (int wd = 1; wd <= 6; wd++) simple.Week[wd] = {{570, 1110}};
  simple.Notice = 60;
  Avail advanced;
  // This week needs the advanced form for several reasons at once: two ranges on Monday, days that
  // differ, and overrides of both kinds, one with hours and one closed.
  advanced.Week[1] = {{540, 720}, {780, 1080}};
  advanced.Week[3] = {{600, 660}};
  advanced.Week[0] = {{660, 900}};
  advanced.Over["2026-12-24"] = {{540, 720}};
  advanced.Over["2026-12-25"] = {};
  advanced.Buffer = 15;
  advanced.MaxDay = 20;
  for (const Avail& a : {simple, advanced}) {
    store(a);
    ASSERT_FALSE(s_->Set("slot_minutes", "60"));
    ASSERT_FALSE(s_->Set("days_ahead", "14"));
    HoursForm h = hoursForm(*s_);
    // The stored week goes through the view model, the posted fields and the reader. A field that
    // any of them names differently or drops changes the result.
    auto out = parseHoursForm(asPosted(h).f);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ((*out)["slot_minutes"], "60");
    EXPECT_EQ((*out)["days_ahead"], "14");
    std::optional<Avail> back = decodeAvail((*out)["availability"]);
    ASSERT_TRUE(back);
    // The decoded values are compared, so the exact spelling of the stored text does not matter.
    // It is printed to help when they differ.
    EXPECT_EQ(*back, a) << (*out)["availability"];
  }
}

TEST(ParseHours, SimpleModeStoresOneRangePerTickedDay) {
  Post p;
  // Having opens and closes in the post is what makes it a simple one. The blanks around 10:00 are
  // trimmed before the time is read.
  p.add("opens", " 10:00 ").add("closes", "19:30").add("day", "Mon").add("day", "Sun");
  // Advanced fields beside a simple post are ignored.
  p.add("day_on", "Tue").add("from_Tue", "06:00").add("to_Tue", "07:00");
  p.rules("15", "3");
  auto out = parseHoursForm(p.f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::optional<Avail> a = decodeAvail((*out)["availability"]);
  ASSERT_TRUE(a);
  // 10:00 to 19:30 is 600 to 1170. Monday is stored at 1 and Sunday at 0, and Tuesday stays empty
  // although day_on names it.
  EXPECT_EQ(a->Week[1], (std::vector<Range>{{600, 1170}}));
  EXPECT_EQ(a->Week[0], (std::vector<Range>{{600, 1170}}));
  EXPECT_TRUE(a->Week[2].empty());
  EXPECT_EQ(a->Notice, 0);  // missing rules store 0
  EXPECT_EQ(a->Buffer, 0);
  EXPECT_EQ(a->MaxDay, 0);
  EXPECT_EQ((*out)["slot_minutes"], "15");
  EXPECT_EQ((*out)["days_ahead"], "3");
}

TEST(ParseHours, AdvancedModeKeepsOnlyDaysSwitchedOn) {
  Post p;
  // The afternoon range is posted before the morning one. They are stored in order as 540 to 720
  // and 720 to 840, and sharing the minute 720 is not an overlap.
  p.add("day_on", "Mon").add("from_Mon", "12:00").add("to_Mon", "14:00").add("from_Mon", "09:00").add("to_Mon", "12:00");
  p.add("from_Tue", "09:00").add("to_Tue", "10:00");  // Tuesday is off: ignored
  p.add("ov_idx", "0").add("ov_date_0", "");           // an empty date is skipped
  // The index need not be a number: "n1" works because it is used only as a suffix. The date is
  // trimmed, and the off mark stores an empty list, meaning closed that day.
  p.add("ov_idx", "n1").add("ov_date_n1", " 2026-11-21 ").add("ov_off_n1", "1");
  p.rules();
  auto out = parseHoursForm(p.f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::optional<Avail> a = decodeAvail((*out)["availability"]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Week[1], (std::vector<Range>{{540, 720}, {720, 840}}));  // sorted, touching is fine
  EXPECT_TRUE(a->Week[2].empty());
  ASSERT_EQ(a->Over.size(), 1u);
  EXPECT_TRUE(a->Over.at("2026-11-21").empty());
}

TEST(ParseHours, CopyFromADay) {
  Post on;
  // Only Tuesday is on, yet the copy gives 600 to 660 to all seven days, so it also switches on
  // days that were off.
  on.add("day_on", "Tue").add("from_Tue", "10:00").add("to_Tue", "11:00").add("copy_from", "Tue").rules();
  auto out = parseHoursForm(on.f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  std::optional<Avail> a = decodeAvail((*out)["availability"]);
  for (int wd = 0; wd < 7; wd++) EXPECT_EQ(a->Week[wd], (std::vector<Range>{{600, 660}})) << wd;
  EXPECT_EQ(copiedMsg(on.f), "Copied Tue to all days. Saved.");

  Post off;
  // Tuesday is off here, so copying it clears Monday as well. No open day is left, and the save is
  // refused even though Monday had hours.
  off.add("day_on", "Mon").add("from_Mon", "10:00").add("to_Mon", "11:00").add("copy_from", "Tue").rules();
  auto bad = parseHoursForm(off.f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Switch on at least one day.");

  Post none;
  // The message repeats a posted value only if it names a day. With any other value, or with no
  // copy asked for, it is empty.
  none.add("copy_from", "Someday");
  EXPECT_EQ(copiedMsg(none.f), "");
  EXPECT_EQ(copiedMsg(Post{}.f), "");
}

// Every sentence the form can answer, for the input that causes it.
TEST(ParseHours, ErrorSentences) {
  struct Case {
    const char* name;
    Post post;
    std::string want;
  };
  // Monday is ticked, so the times are the only thing that can be wrong in these posts.
  auto simple = [](const std::string& o, const std::string& c) {
    Post p;
    p.add("opens", o).add("closes", c).add("day", "Mon");
    return p;
  };
  // An empty list gives a day that is switched on with no range at all, which has a sentence of
  // its own.
  auto mon = [](const std::vector<std::pair<std::string, std::string>>& rs) {
    Post p;
    p.add("day_on", "Mon");
    for (auto& [f, t] : rs) p.add("from_Mon", f).add("to_Mon", t);
    return p;
  };
  // The post is taken by value, so the extra fields go into a copy and that copy is returned.
  auto withOv = [](Post p, const std::vector<std::pair<std::string, std::string>>& kv) {
    for (auto& [k, v] : kv) p.add(k, v);
    return p;
  };
  // Each post has one fault and is otherwise acceptable, so the sentence can be tied to it.
  // Several values are sensible numbers that are simply not on offer, such as a 20 minute slot or
  // 10 days ahead. 2026-02-30 has the right shape but is not a real date.
  std::vector<Case> cases = {
      {"unreadable opening", simple("", "18:00").rules(), "Pick when you open and close."},
      {"unreadable closing", simple("09:00", "6pm").rules(), "Pick when you open and close."},
      {"equal times", simple("10:00", "10:00").rules(), "Closing time must be after opening time."},
      {"closing first", simple("18:00", "09:00").rules(), "Closing time must be after opening time."},
      {"no day, simple", withOv(Post{}.add("opens", "09:00").add("closes", "17:00"),
                                {{"ov_idx", "0"}, {"ov_date_0", "2026-11-21"}, {"ov_off_0", "1"}}).rules(),
       "Switch on at least one day."},
      {"no day, advanced", Post{}.rules(), "Switch on at least one day."},
      {"overlap", mon({{"09:00", "12:00"}, {"11:00", "14:00"}}).rules(), "Mon: the time ranges overlap."},
      {"backwards range", mon({{"12:00", "09:00"}}).rules(), "Mon: each time range must end after it starts."},
      {"half a range", mon({{"09:00", ""}}).rules(), "Mon: pick both ends of every time range."},
      {"day on without range", mon({}).rules(), "Add hours for Mon, or switch it off."},
      {"bad override date", withOv(mon({{"09:00", "12:00"}}), {{"ov_idx", "0"}, {"ov_date_0", "21/11/2026"}}).rules(),
       "Pick a date for each date override."},
      {"impossible override date", withOv(mon({{"09:00", "12:00"}}), {{"ov_idx", "0"}, {"ov_date_0", "2026-02-30"}}).rules(),
       "Pick a date for each date override."},
      {"two overrides", withOv(mon({{"09:00", "12:00"}}), {{"ov_idx", "0"}, {"ov_date_0", "2026-11-21"}, {"ov_off_0", "1"},
                                                           {"ov_idx", "1"}, {"ov_date_1", "2026-11-21"}, {"ov_off_1", "1"}}).rules(),
       "Sat 21 Nov has two date overrides."},
      {"override overlap", withOv(mon({{"09:00", "12:00"}}), {{"ov_idx", "0"}, {"ov_date_0", "2026-11-21"},
                                                              {"ov_from_0", "09:00"}, {"ov_to_0", "11:00"},
                                                              {"ov_from_0", "10:00"}, {"ov_to_0", "12:00"}}).rules(),
       "Sat 21 Nov: the time ranges overlap."},
      {"override without hours", withOv(mon({{"09:00", "12:00"}}), {{"ov_idx", "0"}, {"ov_date_0", "2026-11-21"}}).rules(),
       "Give Sat 21 Nov its hours, or mark it unavailable all day."},
      {"notice", mon({{"09:00", "12:00"}}).add("min_notice", "30").rules(), "Pick a minimum notice."},
      {"buffer", mon({{"09:00", "12:00"}}).add("buffer_minutes", "7").rules(), "Pick the time between bookings."},
      {"most a day", mon({{"09:00", "12:00"}}).add("max_per_day", "-1").rules(), "Pick the most bookings a day."},
      {"no slot", mon({{"09:00", "12:00"}}).add("days_ahead", "7"), "Pick a slot length."},
      {"odd slot", mon({{"09:00", "12:00"}}).add("slot_minutes", "20").add("days_ahead", "7"), "Pick a slot length."},
      {"no horizon", mon({{"09:00", "12:00"}}).add("slot_minutes", "30"), "Pick how far ahead customers can book."},
      {"odd horizon", mon({{"09:00", "12:00"}}).add("slot_minutes", "30").add("days_ahead", "10"),
       "Pick how far ahead customers can book."},
  };
  for (const Case& c : cases) {
    auto out = parseHoursForm(c.post.f);
    // ASSERT is needed because a result that is ok has no error to read on the next line.
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
}

// The form rendered inside a page: its fields carry the names the reader
// reads, its mode shows, and the preview holds the stored summary.
class HoursTemplate : public HoursFormTest {
 protected:
  std::string render(const HoursForm& h) {
    auto set = parsePageTemplates(std::string(pageTemplateText()) +
                                  "{{define \"hourspage\"}}<form>{{template \"hours\" .}}</form>{{end}}");
    EXPECT_TRUE(set.ok()) << set.error().message();
    // A function that returns a value cannot use ASSERT, so a broken template is recorded as a
    // failure and the empty text makes the checks in the caller fail too.
    if (!set.ok()) return "";
    base::TemplateList services;
    services.emplace_back(base::TemplateMap{{"Name", "Cut"}, {"Minutes", 30}, {"Price", 100.0}});
    // The second service has markup in its name to test escaping, and a price of 2.5 that must
    // come out with two decimals as 2.50.
    services.emplace_back(base::TemplateMap{{"Name", "<img src=x onerror=alert(1)>"}, {"Minutes", 60}, {"Price", 2.5}});
    auto out = (*set)->Execute("hourspage", base::TemplateMap{{"H", hoursValue(h)},
                                                              {"Picked", "1"},
                                                              {"Services", services},
                                                              {"Cur", "INR"}});
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : "";
  }
};

TEST_F(HoursTemplate, SimpleAndAdvancedMarkup) {
  Avail a;
  for (int wd = 1; wd <= 5; wd++) a.Week[wd] = {{600, 1140}};
  store(a);
  std::string html = render(hoursForm(*s_));
  EXPECT_THAT(html, HasSubstr(R"(<input type="hidden" name="hours_form" value="1">)"));
  EXPECT_THAT(html, HasSubstr(R"(<option value="10:00" selected>10:00 AM</option>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="day" value="Mon" checked>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="day" value="Sat">)"));
  EXPECT_THAT(html, Not(HasSubstr("<details id=\"hours-advanced\" open")));
  // The advanced fields are in the page even while that part is closed, so opening it needs no new
  // request.
  EXPECT_THAT(html, HasSubstr(R"(name="from_Mon")"));
  // Field names of the blank rows end in the placeholder, which is why the underscores run
  // together: "ov_date_" plus "__o__".
  EXPECT_THAT(html, HasSubstr(R"(name="ov_date___o__")"));
  EXPECT_THAT(html, HasSubstr(R"(name="svc_name___i__")"));
  EXPECT_THAT(html, HasSubstr(R"(<button type="submit" class="link copy" name="copy_from" value="Tue">Copy to all days</button>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="slot_minutes" value="30" checked>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="days_ahead" value="7" checked>)"));
  EXPECT_THAT(html, HasSubstr("id=\"hours-preview\" role=\"status\">" + a.Summary(30, 7) + "</p>"));
  // The first service belongs to the page around the form; the others are listed here, escaped.
  EXPECT_THAT(html, Not(HasSubstr(R"(value="Cut")")));
  EXPECT_THAT(html, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(html, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(html, HasSubstr(R"(name="svc_price_1" value="2.50")"));

  a.Over["2026-12-25"] = {};
  store(a);
  html = render(hoursForm(*s_));
  EXPECT_THAT(html, HasSubstr("<details id=\"hours-advanced\" open"));
  // Disabling the simple select keeps opens out of the post, and without it the reader takes the
  // form as advanced.
  EXPECT_THAT(html, HasSubstr(R"(<select name="opens" id="opens" disabled>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="ov_off_0" value="1" checked>)"));
  EXPECT_THAT(html, HasSubstr(R"(name="ov_date_0" value="2026-12-25")"));
}

// The settings page of a services shop, through the program's route table:
// it shows the form and stores what is posted, or the form's sentence.
TEST_F(HoursFormTest, SettingsPageShowsAndSavesTheForm) {
  ASSERT_FALSE(s_->Set("sells", "services"));
  ASSERT_FALSE(s_->Set("work_days", "Mon-Fri"));
  // The hours are given through the two plain settings and no availability is stored, so the page
  // must derive the form from them.
  ASSERT_FALSE(s_->Set("open_hours", "10:00-19:00"));
  app::WebParts parts;
  parts.S = s_;
  parts.Dir = tmp_.str();
  std::shared_ptr<base::Router> router = app::webRoutes(parts);
  // Requests are handed straight to the router without a listener. A POST needs the form content
  // type for its body to be read as fields. A redirect is reported by its target, since that
  // carries the feedback, and other answers by their body.
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body) {
    base::Headers h{{"Host", "127.0.0.1:2007"}};
    if (method == "POST") h.emplace("Content-Type", "application/x-www-form-urlencoded");
    base::Request req(method, target, h, body, "127.0.0.1:5", base::Background());
    base::Response res;
    router->ServeHTTP(req, res);
    return std::make_pair(res.Status(), res.Status() == 303 ? res.Header("Location") : res.BodyText());
  };
  auto [status, html] = serve("GET", "/settings", "");
  ASSERT_EQ(status, 200) << html;
  EXPECT_THAT(html, HasSubstr(R"(name="hours_form" value="1")"));
  EXPECT_THAT(html, HasSubstr(R"(<option value="10:00" selected>10:00 AM</option>)"));
  EXPECT_THAT(html, HasSubstr("Mon\u2013Fri 10:00 AM\u20137:00 PM"));

  // There is no opens field, so this is an advanced post. Saturday is on from 08:00 to 12:00, and
  // copy_from spreads it over the week, which gives 480 to 720 on each day below.
  auto [code, loc] = serve("POST", "/settings",
                           "hours_form=1&day_on=Sat&from_Sat=08%3A00&to_Sat=12%3A00&slot_minutes=15&days_ahead=30"
                           "&copy_from=Sat");
  ASSERT_EQ(code, 303);
  EXPECT_EQ(loc, "/settings?msg=Copied+Sat+to+all+days.+Saved.");
  const Schedule sc = GetSchedule(*s_);
  for (int wd = 0; wd < 7; wd++) EXPECT_EQ(sc.Week[wd], (std::vector<Range>{{480, 720}})) << wd;
  EXPECT_EQ(sc.Step, 15);
  EXPECT_EQ(sc.Ahead, 30);

  // This post lacks the slot length and the days ahead too, but the answer is about the times,
  // because those are checked first.
  auto [bad, badLoc] = serve("POST", "/settings", "hours_form=1&opens=10%3A00&closes=10%3A00&day=Mon");
  ASSERT_EQ(bad, 303);
  EXPECT_EQ(badLoc, "/settings?msg=Closing+time+must+be+after+opening+time.");
  // 15 is the step saved by the earlier post, so a refused form leaves the former schedule in
  // place.
  EXPECT_EQ(GetSchedule(*s_).Step, 15);  // nothing stored
}

}  // namespace
}  // namespace shop::console
