/*
 * Reads and writes dates, times of day and weekdays as text, and does local-time arithmetic on a
 * Time that holds Unix seconds. parseDate, parseBookTime and parseStamp share readDate and readHM
 * and accept one exact length each. parseDays and parseHours skip parts they cannot read, while
 * parseWhen takes free wording but refuses it all on one unknown word. Calendar steps go out
 * through Tm and back through Local, so they depend on the process's time zone.
 */
#include "shop/hours/daytime.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "base/strings.h"

namespace shop {

const std::array<std::string, 7> weekdayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
const std::array<std::string, 7> weekdayShort = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Starts at Sunday, unlike the two tables above: an index from dayIndex fits this one, not
// weekdayNames or weekdayShort.
const std::array<std::string, 7> weekdayKeys = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
// "am" and "pm" belong here because parseWhen looks ahead to a separate suffix without consuming
// it; in "5 pm" the second word comes round again and must pass as a filler.
const std::array<std::string, 8> whenFillers = {"at",  "on", "for", "please",
                                                "the", "am", "pm",  "slot"};

namespace {

const RE2& clockPattern() {
  // Takes "5pm", "17:30" and "5:30pm", but also a bare "17" or "99"; parseWhen has to refuse those
  // itself.
  static const RE2 re(R"(^(\d{1,2})(?::(\d{2}))?(am|pm)?$)");
  return re;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int mon) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon == 2 && leapYear(y)) return 29;
  return days[mon - 1];
}

// Reads "YYYY-MM-DD" at the start of s.
bool readDate(std::string_view s, int* y, int* mon, int* d) {
  // Text after the tenth character is not looked at, so the callers check the total length.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mon) || !digits(s, 8, 2, d)) return false;
  // The month is tested before daysIn uses it as a table index. 2024-02-29 passes, 2023-02-29 does
  // not.
  return *mon >= 1 && *mon <= 12 && *d >= 1 && *d <= daysIn(*y, *mon);
}

// Reads "HH:MM" at s[pos].
bool readHM(std::string_view s, size_t pos, int* h, int* m) {
  if (pos + 5 > s.size() || s[pos + 2] != ':') return false;
  if (!digits(s, pos, 2, h) || !digits(s, pos + 3, 2, m)) return false;
  return *h < 24 && *m < 60;
}

bool isFiller(std::string_view w) {
  return std::find(whenFillers.begin(), whenFillers.end(), w) != whenFillers.end();
}

}  // namespace

Time Time::FromUnix(int64_t secs) {
  Time t;
  t.secs_ = secs;
  t.set_ = true;
  return t;
}

Time Time::Local(int y, int mon, int d, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies on that date; 0 would put summer times
  // an hour off in zones that have it.
  tm.tm_isdst = -1;
  return FromUnix(static_cast<int64_t>(mktime(&tm)));
}

std::tm Time::Tm() const {
  std::tm tm{};
  time_t t = static_cast<time_t>(secs_);
  // localtime_r fills this function's own struct, where localtime would use a buffer shared
  // between threads.
  localtime_r(&t, &tm);
  return tm;
}

Time Time::AddMinutes(int64_t minutes) const {
  Time t = *this;
  t.secs_ += minutes * 60;
  t.set_ = true;
  return t;
}

Time Time::AddDays(int n) const {
  std::tm tm = Tm();
  // Steps the calendar day and keeps the clock time, which adding 86400 seconds would not do
  // across a daylight-saving change. The day may pass the month's end: January 31 plus 1 goes in
  // as January 32 and mktime makes it February 1.
  return Local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + n, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Time::Format(const char* layout) const {
  std::tm tm = Tm();
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and the result is then empty.
  size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string Stamp(Time t) { return t.Format("%Y-%m-%d %H:%M:%S"); }

Time startOfDay(Time t) {
  std::tm tm = t.Tm();
  return Time::Local(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<Time> parseDate(std::string_view text) {
  int y, mon, d;
  if (text.size() != 10 || !readDate(text, &y, &mon, &d)) return std::nullopt;
  return Time::Local(y, mon, d);
}

std::optional<Time> parseBookTime(std::string_view text) {
  int y, mon, d, h, m;
  if (text.size() != 16 || !readDate(text, &y, &mon, &d) || text[10] != ' ' ||
      !readHM(text, 11, &h, &m)) {
    return std::nullopt;
  }
  return Time::Local(y, mon, d, h, m);
}

std::optional<Time> parseStamp(std::string_view text) {
  int y, mon, d, h, m, s;
  if (text.size() != 19 || !readDate(text, &y, &mon, &d) || text[10] != ' ' ||
      !readHM(text, 11, &h, &m) || text[16] != ':' || !digits(text, 17, 2, &s) || s > 59) {
    return std::nullopt;
  }
  return Time::Local(y, mon, d, h, m, s);
}

std::string hhmm(int minutes) { return fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60); }

std::optional<int> clock(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t colon = s.find(':');
  // A missing colon gives npos and fails here too. With the length test below, "9:05" reads as 545
  // while "9:5" and "9:050" are refused.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (s.size() != colon + 3) return std::nullopt;
  int h, m;
  if (!digits(s, 0, colon, &h) || !digits(s, colon + 1, 2, &m)) return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

int dayIndex(std::string_view text) {
  std::string s = base::ToLowerUtf8(base::TrimSpace(text));
  if (s.size() < 3) return -1;
  for (size_t i = 0; i < weekdayKeys.size(); i++) {
    // Only the first three letters count, so "Mon", "monday" and "month" all give 1.
    if (s.compare(0, weekdayKeys[i].size(), weekdayKeys[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

int atoiOr(std::string_view text, int def) {
  std::string_view s = base::TrimSpace(text);
  // from_chars does not accept a leading plus, so it is removed by hand.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return def;  // "+-5" is no number
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return def;
  // Zero and negative numbers give def as well, like text that is no number.
  if (v < 1 || v > INT_MAX) return def;
  return static_cast<int>(v);
}

std::array<bool, 7> parseDays(std::string_view text) {
  std::array<bool, 7> on{};
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) t = "Mon-Sat";
  for (const std::string& part : base::Split(t, ",")) {
    size_t dash = part.find('-');
    int start, end;
    if (dash == std::string::npos) {
      start = end = dayIndex(part);
    } else {
      start = dayIndex(std::string_view(part).substr(0, dash));
      end = dayIndex(std::string_view(part).substr(dash + 1));
    }
    // An unreadable part is skipped and the others still count; if none reads, no day is on, since
    // the default covers empty text only.
    if (start < 0 || end < 0) continue;
    // Wraps past Saturday: "Fri-Mon" sets 5, 6, 0 and 1. The end is tested after setting, so a
    // single day, where start equals end, is set once.
    for (int d = start;; d = (d + 1) % 7) {
      on[d] = true;
      if (d == end) break;
    }
  }
  return on;
}

std::vector<Range> parseHours(std::string_view text) {
  std::vector<Range> out;
  for (const std::string& part : base::Split(text, ",")) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) continue;
    auto from = clock(std::string_view(part).substr(0, dash));
    auto to = clock(std::string_view(part).substr(dash + 1));
    if (from && to && *from < *to) out.push_back({*from, *to});
  }
  // Unlike parseDays, this default also applies when there was text but no part of it gave a
  // range.
  if (out.empty()) out.push_back({10 * 60, 19 * 60});
  return out;
}

When parseWhen(std::string_view text, Time now) {
  std::string s(text);
  // Commas and full stops become blanks, so "tomorrow, 5pm." splits into "tomorrow" and "5pm".
  std::replace(s.begin(), s.end(), ',', ' ');
  std::replace(s.begin(), s.end(), '.', ' ');
  std::vector<std::string> words = base::Fields(base::ToLowerUtf8(s));

  When w;
  Time today = startOfDay(now);
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word == "today") {
      w.day = today;
      continue;
    }
    if (word == "tomorrow" || word == "tmrw") {
      w.day = today.AddDays(1);
      continue;
    }
    // Nine letters is the length of "wednesday"; the limit keeps longer words from matching on
    // their first three letters.
    if (word.size() <= 9 && std::none_of(word.begin(), word.end(), isDigit)) {
      int idx = dayIndex(word);
      if (idx >= 0) {
        // Adding 7 keeps the remainder from going negative: on a Wednesday (3), "mon" (1) gives 5
        // days ahead. Today's own weekday gives 0, which means today.
        int ahead = (idx - today.Weekday() + 7) % 7;
        w.day = today.AddDays(ahead);
        continue;
      }
    }
    std::string hour, minutes, suffix;
    if (RE2::FullMatch(word, clockPattern(), &hour, &minutes, &suffix)) {
      if (suffix.empty() && i + 1 < words.size() && (words[i + 1] == "am" || words[i + 1] == "pm")) {
        suffix = words[i + 1];
      }
      if (minutes.empty() && suffix.empty()) return {};  // a bare number is no time
      // The pattern allows at most two digits, so stoi can neither fail nor overflow.
      int h = std::stoi(hour);
      int m = minutes.empty() ? 0 : std::stoi(minutes);
      // "5pm" becomes 17 and "12pm" stays 12, while "12am" becomes 0.
      if (suffix == "pm" && h < 12) h += 12;
      if (suffix == "am" && h == 12) h = 0;
      if (h > 23 || m > 59) return {};
      w.time = fmt::format("{:02d}:{:02d}", h, m);
      continue;
    }
    if (isFiller(word)) continue;
    return {};
  }
  // A day or a time alone is enough, so callers must check which one is set. Empty text or fillers
  // alone give neither and are refused.
  w.ok = !w.day.IsZero() || !w.time.empty();
  if (!w.ok) return {};
  return w;
}

}  // namespace shop
