// Days and times: the local-time value the shop computes with, the readers
// for the texts that hold days and times (a customer's "tomorrow 4pm", the
// older "Mon-Sat" and "10:00-19:00" settings, stored "HH:MM" times) and the
// weekday name lists.
//
// All calendar arithmetic is in the process's local zone (TZ), through
// localtime_r and mktime. Nothing here reads the wall clock: callers pass the
// present moment in, and the shop's components take their `Clock` from
// their owner (the composition root hands them the system's).
//
// Thread-safety: every function is pure apart from reading the zone, and safe
// to call from several threads at once (call tzset() before changing TZ).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shop {

// A moment, whole seconds since the epoch, shown in local time. The default
// value is the zero time, which stands for "no time" (no day named, no
// present moment).
class Time {
 public:
  Time() = default;
  // The moment `secs` seconds after the epoch.
  static Time FromUnix(int64_t secs);
  // The local wall-clock time y-mon-d h:m:s; out-of-range fields roll over
  // (day 32 is the 1st of the next month) and a time inside a clock change
  // is normalised the way mktime does.
  static Time Local(int y, int mon, int d, int h = 0, int m = 0, int s = 0);

  // True for the zero time.
  bool IsZero() const { return !set_; }
  // Seconds since the epoch (0 for the zero time).
  int64_t Unix() const { return secs_; }
  // The broken-down local time.
  std::tm Tm() const;
  // Weekday, Sunday = 0.
  int Weekday() const { return Tm().tm_wday; }
  // This moment plus a number of minutes of real time.
  Time AddMinutes(int64_t minutes) const;
  // The same wall-clock time `n` calendar days later (earlier when n < 0).
  Time AddDays(int n) const;
  // strftime of the local time, e.g. Format("%Y-%m-%d %H:%M").
  std::string Format(const char* layout) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    return a.secs_ <=> b.secs_;
  }

 private:
  int64_t secs_ = 0;  // seconds since the epoch
  bool set_ = false;  // false for the zero time
};

// The present moment, as a component's owner gives it.
using Clock = std::function<Time()>;

// t as a database time stamp "2026-11-21 09:05:00" (local time), the form
// every created, updated, ts and paid_at column holds; it sorts as time.
std::string Stamp(Time t);

// Midnight at the start of t's date (local time).
Time startOfDay(Time t);

// Reads "YYYY-MM-DD" as local midnight of that date; fails for any other
// shape or an impossible date (2026-02-30).
std::optional<Time> parseDate(std::string_view text);
// Reads a booking time "YYYY-MM-DD HH:MM" in local time.
std::optional<Time> parseBookTime(std::string_view text);
// Reads a database time stamp "YYYY-MM-DD HH:MM:SS" in local time.
std::optional<Time> parseStamp(std::string_view text);

// Weekday names, Monday first: position i is weekday (i + 1) % 7.
extern const std::array<std::string, 7> weekdayNames;
// Short weekday names, Monday first.
extern const std::array<std::string, 7> weekdayShort;
// Weekday keys, Sunday first: positions are weekday indexes.
extern const std::array<std::string, 7> weekdayKeys;
// Words that a day-and-time text may hold around the day and time.
extern const std::array<std::string, 8> whenFillers;

// What a customer's day-and-time words name.
struct When {
  Time day;          // midnight of the named date, zero when no day named
  std::string time;  // "HH:MM", empty when no time named
  bool ok = false;   // a day or a time found and every word recognised
};

// Reads a customer's words such as "tomorrow at 4pm" or "sat 10:30"; now
// fixes today.
When parseWhen(std::string_view text, Time now);

// Reads a list of days such as "Mon-Sat" or "Mon, Wed, Fri"; flags are
// indexed Sunday = 0. An empty text means "Mon-Sat".
std::array<bool, 7> parseDays(std::string_view text);

// One time range of a day: minutes after midnight, from < to when valid.
struct Range {
  int from = 0;  // start, minutes after midnight
  int to = 0;    // end, minutes after midnight
  friend bool operator==(const Range&, const Range&) = default;
};

// Reads ranges such as "10:00-13:00, 14:00-19:00"; with no valid range the
// result is 10:00-19:00.
std::vector<Range> parseHours(std::string_view text);

// Reads a 24-hour "H:MM" or "HH:MM" time as minutes after midnight.
std::optional<int> clock(std::string_view text);

// Minutes after midnight as a 24-hour "HH:MM" time.
std::string hhmm(int minutes);

// The weekday (Sunday = 0) a word such as "mon" or "Monday" names, or -1.
int dayIndex(std::string_view text);

// A whole number of at least 1 read from text, else def.
int atoiOr(std::string_view text, int def);

}  // namespace shop
