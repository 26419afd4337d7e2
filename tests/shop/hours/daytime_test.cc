/*
 * Checks the readers that turn typed text into clock times, weekdays, ranges and dates, mostly
 * through tables of input and expected result. The readers fall into two kinds: forgiving ones for
 * settings and chat messages, which use defaults or skip what they don't understand, and strict
 * ones for stored dates, which refuse anything not in the exact form. Days are numbered from
 * Sunday as 0 and times count in minutes since midnight. The fixture sets a zone with clock
 * changes before any local time is built, so that days of 25 hours can be tested.
 */
#include "shop/hours/daytime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace shop {
namespace {

class DaytimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local times depend on this zone, so it must be set before the first Time::Local; New York is
    // needed for the 1 November change below.
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
};

TEST_F(DaytimeTest, ClockReadsOnlyTwentyFourHourTimes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // Empty braces mean no value. The hour may have one digit but the minutes need two, and blanks
  // around the text are ignored: " 23:59 " gives 23 * 60 + 59 = 1439.
  const Case cases[] = {
      {"9:30", 570},     {"09:30", 570},    {" 23:59 ", 1439}, {"0:00", 0},
      {"24:00", {}},     {"9:5", {}},       {"9.30", {}},      {"10:00 am", {}},
      {"", {}},          {"123:00", {}},    {"12:60", {}},     {"-1:30", {}},
      {"1:300", {}},     {":30", {}},       {"ab:cd", {}},     {"10:0a", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(clock(c.text), c.want) << c.text;
}

TEST_F(DaytimeTest, DayIndexMatchesByPrefix) {
  struct Case {
    const char* text;
    int want;
  };
  // Three letters decide, whatever follows, which is why "month" counts as Monday; two letters are
  // too few, so "tu" gives -1.
  const Case cases[] = {
      {"mon", 1},  {"Monday", 1},    {"Mondays", 1}, {"month", 1}, {"sun", 0},
      {"sunny", 0}, {" SAT ", 6},    {"wed", 3},     {"thursday", 4}, {"tu", -1},
      {"", -1},    {"xyz", -1},      {"tuesday", 2}, {"fri", 5},   {"mo", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(dayIndex(c.text), c.want) << c.text;
}

TEST_F(DaytimeTest, AtoiOrFallsBackBelowOne) {
  struct Case {
    const char* text;
    int want;
  };
  // Zero, negatives, trailing characters and numbers too large for an int give the fallback 7, so
  // a caller gets at least 1 as long as its fallback is.
  const Case cases[] = {
      {"0", 7}, {"-5", 7}, {"abc", 7}, {"", 7},        {" 45 ", 45},
      {"1", 1}, {"+3", 3}, {"4.5", 7}, {"99999999999", 7}, {"12x", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(atoiOr(c.text, 7), c.want) << c.text;
}

TEST_F(DaytimeTest, ParseDaysRangesAndLists) {
  // Flags Sunday first.
  using D = std::array<bool, 7>;
  struct Case {
    const char* text;
    D want;
  };
  // A range may wrap past Saturday: Fri-Mon sets 5, 6, 0 and 1. Blank text means the default
  // Monday to Saturday, but text with no known day sets none. A range with one bad end is dropped
  // whole, so "Mon-xyz, Thu" leaves just Thursday.
  const Case cases[] = {
      {"Mon, Wed, Fri", D{false, true, false, true, false, true, false}},
      {"Sun-Sat", D{true, true, true, true, true, true, true}},
      {"", D{false, true, true, true, true, true, true}},
      {"   ", D{false, true, true, true, true, true, true}},
      {"Mon-Sat", D{false, true, true, true, true, true, true}},
      {"Fri-Mon", D{true, true, false, false, false, true, true}},
      {"Sat-Sat", D{false, false, false, false, false, false, true}},
      {"holidays", D{}},
      {"Mon-xyz, Thu", D{false, false, false, false, true, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDays(c.text), c.want) << c.text;
}

TEST_F(DaytimeTest, ParseHoursKeepsValidRanges) {
  using R = std::vector<Range>;
  struct Case {
    const char* text;
    R want;
  };
  // Bad pieces are skipped, and 600 to 1140 (10:00 to 19:00) steps in when no piece is left. A
  // piece with two dashes is bad as a whole, not read as its first pair.
  const Case cases[] = {
      {"10:00-13:00, 14:00-19:00", R{{600, 780}, {840, 1140}}},
      {"19:00-10:00", R{{600, 1140}}},
      {"", R{{600, 1140}}},
      {"9:00-12:00,bad,12:00-12:00,13:00-17:30", R{{540, 720}, {780, 1050}}},
      {"08:00-09:00-10:00", R{{600, 1140}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHours(c.text), c.want) << c.text;
}

TEST_F(DaytimeTest, ParseWhenExamples) {
  // Wednesday 18 November 2026, mid-morning.
  const Time now = Time::Local(2026, 11, 18, 9, 41);
  // Days come back as local midnight, without the 09:41 of `now`.
  const Time today = Time::Local(2026, 11, 18);
  struct Case {
    const char* text;
    Time day;
    const char* time;
    bool ok;
  };
  // Today's weekday name means today, and other names mean the next such day, so "tue" on a
  // Wednesday is six days on. When two days or times are given, the later one wins. A word that is
  // neither day, time nor filler spoils the whole text: "tomorrow 10" yields no day either.
  const Case cases[] = {
      {"tomorrow at 4pm", Time::Local(2026, 11, 19), "16:00", true},
      {"sat 10:30", Time::Local(2026, 11, 21), "10:30", true},
      {"10 am", Time{}, "10:00", true},
      {"12am", Time{}, "00:00", true},
      {"12pm", Time{}, "12:00", true},
      {"13pm", Time{}, "13:00", true},
      {"today", today, "", true},
      {"Wednesday", today, "", true},
      {"tue", Time::Local(2026, 11, 24), "", true},
      {"tmrw, 9:15 please", Time::Local(2026, 11, 19), "09:15", true},
      {"Friday at 5 PM", Time::Local(2026, 11, 20), "17:00", true},
      {"sat 10:00 sun 11:00", Time::Local(2026, 11, 22), "11:00", true},
      {"month", Time::Local(2026, 11, 23), "", true},
      {"sunny", Time::Local(2026, 11, 22), "", true},
      {"tomorrow 10", Time{}, "", false},
      {"10.30", Time{}, "", false},
      {"next monday", Time{}, "", false},
      {"", Time{}, "", false},
      {"at the slot please", Time{}, "", false},
      {"wednesdays", Time{}, "", false},
      {"10:30 a.m.", Time{}, "", false},
      {"9:75", Time{}, "", false},
      {"25:00", Time{}, "", false},
      {"mon2", Time{}, "", false},
  };
  for (const Case& c : cases) {
    // A zero day or an empty time means that part was not given, which is still fine if the other
    // one was.
    When w = parseWhen(c.text, now);
    EXPECT_EQ(w.ok, c.ok) << c.text;
    EXPECT_EQ(w.day, c.day) << c.text << " day " << w.day.Format("%F %T");
    EXPECT_EQ(w.time, c.time) << c.text;
  }
}

TEST_F(DaytimeTest, SaturdayOnASaturdayIsToday) {
  // The evening hour matters: the day is today even when most of it has passed.
  const Time now = Time::Local(2026, 11, 21, 18, 0);
  When w = parseWhen("Saturday", now);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.day.Format("%Y-%m-%d %H:%M"), "2026-11-21 00:00");
}

TEST_F(DaytimeTest, TomorrowAcrossClockChangeIsCalendarDay) {
  // Clocks go back on 1 November 2026 in New York: that day has 25 hours.
  const Time now = Time::Local(2026, 10, 31, 23, 30);
  When w = parseWhen("tomorrow", now);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.day.Format("%Y-%m-%d %H:%M"), "2026-11-01 00:00");
  // Adding 24 hours to midnight on 1 November would give 23:00 on the same date; AddDays has to
  // move the calendar date instead.
  EXPECT_EQ(startOfDay(Time::Local(2026, 11, 1, 23, 59)).AddDays(1).Format("%Y-%m-%d %H:%M"),
            "2026-11-02 00:00");
  EXPECT_EQ(Time::Local(2026, 11, 2).Unix() - Time::Local(2026, 11, 1).Unix(), 25 * 3600);
}

TEST_F(DaytimeTest, StrictDateAndTimeReaders) {
  EXPECT_EQ(parseDate("2026-11-21"), Time::Local(2026, 11, 21));
  EXPECT_EQ(parseBookTime("2026-11-21 10:00"), Time::Local(2026, 11, 21, 10, 0));
  EXPECT_EQ(parseStamp("2026-11-21 10:00:05"), Time::Local(2026, 11, 21, 10, 0, 5));
  EXPECT_EQ(parseDate("2024-02-29"), Time::Local(2024, 2, 29));
  // Digits must be padded and nothing may follow. A date that does not exist, such as 31 November,
  // is refused, not moved to 1 December.
  for (const char* bad : {"2026-2-21", "2026-11-31", "2026-13-01", "2025-02-29", "21-11-2026",
                          "2026-11-21 ", "", "2026/11/21"}) {
    EXPECT_FALSE(parseDate(bad)) << bad;
  }
  for (const char* bad : {"2026-11-21 9:00", "2026-11-21 24:00", "2026-11-21T10:00",
                          "2026-11-21 10:60", "2026-11-21", "2026-11-21 10:00:00", "tomorrow"}) {
    EXPECT_FALSE(parseBookTime(bad)) << bad;
  }
  EXPECT_FALSE(parseStamp("2026-11-21 10:00"));
  EXPECT_TRUE(Time().IsZero());
  // The zero Time sorts before the Unix epoch, so it cannot be mistaken for timestamp 0.
  EXPECT_LT(Time(), Time::FromUnix(0));
}

TEST_F(DaytimeTest, WeekdayListsLineUp) {
  // Position i of the Monday-first lists is weekday (i + 1) % 7 of the keys.
  for (int i = 0; i < 7; i++) {
    // The last position, 6, gives (6 + 1) % 7 = 0, which is Sunday.
    EXPECT_EQ(dayIndex(weekdayShort[i]), (i + 1) % 7) << weekdayShort[i];
    EXPECT_EQ(dayIndex(weekdayNames[i]), (i + 1) % 7) << weekdayNames[i];
  }
}

}  // namespace
}  // namespace shop
