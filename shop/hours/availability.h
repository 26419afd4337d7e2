// Opening hours: the weekly table of open time ranges, date overrides and
// the three booking rules (notice, buffer, daily limit), their stored JSON
// form in the setting "availability", the conversion of the older settings
// "work_days" and "open_hours", and the texts that show hours to the owner
// and to customers.
//
// Nothing is cached: every read takes the setting afresh and every change
// writes the whole JSON text again.
//
// Thread-safety: the pure functions are safe from any thread; the operations
// on settings are as safe as the settings' own Get/Set.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shop/hours/daytime.h"
#include "shop/hours/settings.h"

namespace shop {

// The shop's opening hours and booking rules.
struct Avail {
  std::array<std::vector<Range>, 7> Week;           // open ranges per weekday, Sunday = 0
  std::map<std::string, std::vector<Range>> Over;  // "YYYY-MM-DD" -> ranges replacing the weekday's
  int Notice = 0;                                  // minimum notice in minutes before a start
  int Buffer = 0;                                  // minutes kept free around each booking
  int MaxDay = 0;                                  // most bookings a day, 0 = no limit

  // The JSON text stored in the setting "availability".
  std::string encode() const;
  // One line describing the weekly hours and rules, for slot length `step`
  // minutes and `ahead` days of booking horizon.
  std::string Summary(int step, int ahead) const;
  // The weekday groups of Summary alone, e.g. "Mon–Sat 10:00 AM–7:00 PM".
  std::string weekText() const;

  friend bool operator==(const Avail&, const Avail&) = default;
};

// A pair of "HH:MM" texts: from, then to.
using Pair = std::array<std::string, 2>;

// Reads the stored JSON text; nullopt when it is empty, malformed, of the
// wrong types or has no "days".
std::optional<Avail> decodeAvail(std::string_view text);

// The hours that the older settings describe: the listed days each get the
// listed ranges; no overrides and no rules.
Avail legacyAvail(std::string_view workDays, std::string_view openHours);

// Ranges written as "HH:MM" pairs.
std::vector<Pair> toPairs(const std::vector<Range>& ranges);
// Pairs read back as ranges; pairs whose times do not read or whose start is
// not before the end are dropped.
std::vector<Range> fromPairs(const std::vector<Pair>& pairs);

// The ranges sorted by start, or "each time range must end after it starts"
// or "the time ranges overlap". Touching ranges pass.
base::Result<std::vector<Range>> checkRanges(std::vector<Range> ranges);

// "10:00 AM–1:00 PM, 2:00 PM–7:00 PM"; empty for no ranges.
std::string rangesText(const std::vector<Range>& ranges);

// A time of day in 12-hour form: "9:05 AM", "12:00 PM".
std::string ampm(int minutes);

// The stored availability, or the hours of the older settings when the
// stored text does not read.
Avail GetAvail(Settings& s);

// Stores a as the setting "availability"; the database's error.
base::Error SetAvail(Settings& s, const Avail& a);

// Run at every open: stores the hours of the older settings while
// "availability" is empty. Errors are ignored.
void migrateAvail(Settings& s);

// Run after a successful write of "work_days" or "open_hours": rebuilds the
// weekly table from them and keeps overrides and rules. Errors are ignored.
void legacyChanged(Settings& s);

// Sets the ranges of one date ("YYYY-MM-DD"); an empty list closes it.
// "bad date %q" for a date that does not read.
base::Error SetOverride(Settings& s, std::string_view date, const std::vector<Range>& ranges);

// Removes a date's override; no override is no error.
base::Error DelOverride(Settings& s, std::string_view date);

}  // namespace shop
