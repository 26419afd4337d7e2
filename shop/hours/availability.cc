/*
 * Converts opening hours between the Avail struct, its stored JSON text and the sentences people
 * read. Reading runs from the setting through decodeAvail, readPairs and fromPairs; when the text
 * does not decode, GetAvail builds the hours from the older settings instead. The edits of
 * overrides and of the weekly table read the whole struct, change one part and store it all again,
 * so the other parts are carried along.
 */
#include "shop/hours/availability.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"

namespace shop {

namespace {

constexpr const char* kDot = " \u00b7 ";   // " · "
constexpr const char* kDash = "\u2013";    // "–"

// Stored day keys and the weekday index each holds.
struct DayKey {
  const char* key;
  int weekday;
};
// Listed Monday first, but the index counts from Sunday = 0 as Week does. encode and decodeAvail
// both go through this table, which keeps the stored keys and the array in step. Keys are matched
// with case, so "mon" is not taken.
constexpr DayKey kDayKeys[] = {{"Mon", 1}, {"Tue", 2}, {"Wed", 3}, {"Thu", 4},
                               {"Fri", 5}, {"Sat", 6}, {"Sun", 0}};

// Reads an array of pairs the way a fixed [2]string array decodes: missing
// elements stay empty, extra ones are ignored, null leaves the pair empty;
// anything that is not an array of arrays of strings is a type error.
bool readPairs(const base::Json& v, std::vector<Pair>* out) {
  out->clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const base::Json& p : v) {
    Pair pair;
    if (p.is_null()) {
      out->push_back(pair);
      continue;
    }
    if (!p.is_array()) return false;
    for (size_t i = 0; i < p.size(); i++) {
      // A null leaves its half of the pair empty; clock then refuses the empty text and fromPairs
      // drops the pair.
      if (p[i].is_null()) continue;
      if (!p[i].is_string()) return false;
      // The type check above comes before this index test, so even an ignored third element must
      // be a string or null.
      if (i < 2) pair[i] = p[i].get<std::string>();
    }
    out->push_back(pair);
  }
  return true;
}

// Reads an optional integer member; a fraction, a text or a number out of
// range is a type error.
bool readInt(const base::Json& obj, const char* key, int* out) {
  *out = 0;
  const base::Json* v = base::FindKey(obj, key);
  // An absent or null member reads as 0, the value that encode leaves out.
  if (v == nullptr || v->is_null()) return true;
  // Large values are compared while still unsigned: 18446744073709551615 taken as int64_t would be
  // -1 and pass the range test below.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT_MAX)) return false;
    *out = static_cast<int>(u);
    return true;
  }
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i > INT_MAX || i < INT_MIN) return false;
    *out = static_cast<int>(i);
    return true;
  }
  return false;
}

base::Json pairsJson(const std::vector<Range>& ranges) {
  base::Json arr = base::Json::array();
  for (const Pair& p : toPairs(ranges)) arr.push_back(base::Json::array({p[0], p[1]}));
  return arr;
}

std::string aheadLabel(int days) {
  switch (days) {
    case 3: return "3 days";
    case 7: return "1 week";
    case 14: return "2 weeks";
    case 30: return "1 month";
    default: return fmt::format("{} days", days);
  }
}

const char* noticeLabel(int minutes) {
  switch (minutes) {
    case 60: return "1 hour";
    case 120: return "2 hours";
    case 1440: return "1 day";
    // Without a label Summary leaves the notice out of its line, as for 90 minutes.
    default: return nullptr;
  }
}

}  // namespace

std::vector<Pair> toPairs(const std::vector<Range>& ranges) {
  std::vector<Pair> out;
  out.reserve(ranges.size());
  for (const Range& r : ranges) out.push_back({hhmm(r.from), hhmm(r.to)});
  return out;
}

std::vector<Range> fromPairs(const std::vector<Pair>& pairs) {
  std::vector<Range> out;
  for (const Pair& p : pairs) {
    auto from = clock(p[0]);
    auto to = clock(p[1]);
    // A range cannot be empty or cross midnight: "22:00" to "02:00" is 1320 to 120 and is dropped.
    if (from && to && *from < *to) out.push_back({*from, *to});
  }
  return out;
}

std::string Avail::encode() const {
  base::Json days = base::Json::object();
  // All seven days are written, a closed one as an empty array, so "days" is present even for a
  // week without hours and decodeAvail accepts it.
  for (const DayKey& k : kDayKeys) days[k.key] = pairsJson(Week[k.weekday]);
  base::Json j = base::Json::object();
  j["days"] = std::move(days);
  // Empty overrides and zero rules are left out; decodeAvail gives the same empty or zero values
  // when they are absent.
  if (!Over.empty()) {
    base::Json over = base::Json::object();
    for (const auto& [date, ranges] : Over) over[date] = pairsJson(ranges);
    j["overrides"] = std::move(over);
  }
  if (Notice != 0) j["min_notice"] = Notice;
  if (Buffer != 0) j["buffer"] = Buffer;
  if (MaxDay != 0) j["max_per_day"] = MaxDay;
  return base::Marshal(j);
}

std::optional<Avail> decodeAvail(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto parsed = base::Parse(text);
  if (!parsed.ok()) return std::nullopt;
  const base::Json& j = *parsed;
  if (!j.is_object()) return std::nullopt;
  const base::Json* days = base::FindKey(j, "days");
  if (days == nullptr || days->is_null() || !days->is_object()) return std::nullopt;

  Avail a;
  std::vector<Pair> pairs;
  for (const auto& [key, value] : days->items()) {
    // The shape is checked before the key, so a wrong value refuses the whole text even under a
    // key that names no weekday; a well-formed value under such a key is ignored.
    if (!readPairs(value, &pairs)) return std::nullopt;
    for (const DayKey& k : kDayKeys) {
      if (key == k.key) a.Week[k.weekday] = fromPairs(pairs);
    }
  }
  if (const base::Json* over = base::FindKey(j, "overrides"); over != nullptr && !over->is_null()) {
    if (!over->is_object()) return std::nullopt;
    for (const auto& [date, value] : over->items()) {
      if (!readPairs(value, &pairs)) return std::nullopt;
      // A key that is no date is skipped alone. An override whose pairs were all dropped stays as
      // an empty list, which closes that date rather than returning it to the weekly hours.
      if (parseDate(date)) a.Over[date] = fromPairs(pairs);
    }
  }
  if (!readInt(j, "min_notice", &a.Notice) || !readInt(j, "buffer", &a.Buffer) ||
      !readInt(j, "max_per_day", &a.MaxDay)) {
    return std::nullopt;
  }
  return a;
}

Avail legacyAvail(std::string_view workDays, std::string_view openHours) {
  Avail a;
  // Both parsers supply defaults for empty text, so two empty settings give Monday to Saturday,
  // 10:00 to 19:00. Their day index also starts at Sunday = 0 and needs no conversion.
  std::array<bool, 7> on = parseDays(workDays);
  std::vector<Range> hours = parseHours(openHours);
  for (int d = 0; d < 7; d++) {
    if (on[d]) a.Week[d] = hours;
  }
  return a;
}

base::Result<std::vector<Range>> checkRanges(std::vector<Range> ranges) {
  // With the starts in order, and each range ending after it starts, comparing direct neighbours
  // is enough to find an overlap.
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.from < b.from; });
  for (size_t i = 0; i < ranges.size(); i++) {
    if (ranges[i].from >= ranges[i].to) {
      return base::Error::New("each time range must end after it starts");
    }
    // 600-780 followed by 780-1140 passes because 780 is not below 780; 600-780 followed by
    // 720-900 fails.
    if (i > 0 && ranges[i].from < ranges[i - 1].to) {
      return base::Error::New("the time ranges overlap");
    }
  }
  return ranges;
}

std::string ampm(int minutes) {
  int h = minutes / 60;
  int shown = h % 12;
  // Midnight and noon both leave 0 here and are shown as 12: 0 minutes is "12:00 AM", 750 is
  // "12:30 PM".
  if (shown == 0) shown = 12;
  return fmt::format("{}:{:02d} {}", shown, minutes % 60, h < 12 ? "AM" : "PM");
}

std::string rangesText(const std::vector<Range>& ranges) {
  std::string out;
  for (size_t i = 0; i < ranges.size(); i++) {
    if (i > 0) out += ", ";
    out += ampm(ranges[i].from);
    out += kDash;
    out += ampm(ranges[i].to);
  }
  return out;
}

std::string Avail::Summary(int step, int ahead) const {
  // Monday-first order of weekday indexes.
  static constexpr int kOrder[] = {1, 2, 3, 4, 5, 6, 0};
  std::vector<std::string> groups;
  for (int i = 0; i < 7;) {
    const auto& ranges = Week[kOrder[i]];
    if (ranges.empty()) {
      i++;
      continue;
    }
    std::string text = rangesText(ranges);
    // A group grows while the next day is open with the same text. A closed day ends it, and the
    // week does not wrap, so Sunday is not joined to Monday.
    int j = i + 1;
    while (j < 7 && !Week[kOrder[j]].empty() && rangesText(Week[kOrder[j]]) == text) j++;
    int n = j - i;
    // i is a position in the Monday-first order, which is also the order of weekdayShort;
    // kOrder[i] would pick the wrong name.
    std::string label = weekdayShort[i];
    // With Monday to Saturday alike, i is 0 and j stops at 6, so n is 6 and the label is
    // "Mon–Sat"; two days give "Mon, Tue".
    if (n >= 3) {
      label += kDash + weekdayShort[j - 1];
    } else if (n == 2) {
      label += ", " + weekdayShort[j - 1];
    }
    groups.push_back(label + " " + text);
    i = j;
  }
  if (groups.empty()) return "Every day is unavailable: switch on at least one day.";

  std::string out = base::Join(groups, "; ");
  out += fmt::format("{}every {} min, up to {} ahead", kDot, step, aheadLabel(ahead));
  if (Notice > 0) {
    if (const char* label = noticeLabel(Notice)) out += fmt::format("{}{} notice", kDot, label);
  }
  if (Buffer > 0) out += fmt::format("{}{} min between bookings", kDot, Buffer);
  if (MaxDay > 0) out += fmt::format("{}at most {} a day", kDot, MaxDay);
  if (Over.size() == 1) {
    out += fmt::format("{}1 date override", kDot);
  } else if (Over.size() > 1) {
    out += fmt::format("{}{} date overrides", kDot, Over.size());
  }
  return out;
}

std::string Avail::weekText() const {
  // The slot length and horizon appear only after the first dot separator, so the numbers passed
  // here do not reach the result. With no open day there is no separator and the whole sentence is
  // returned.
  std::string s = Summary(30, 7);
  size_t cut = s.find(kDot);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

Avail GetAvail(Settings& s) {
  if (auto a = decodeAvail(s.Get("availability"))) return *a;
  return legacyAvail(s.Get("work_days"), s.Get("open_hours"));
}

base::Error SetAvail(Settings& s, const Avail& a) { return s.Set("availability", a.encode()); }

void migrateAvail(Settings& s) {
  // Only an empty setting is filled. Text that does not decode stays as it is, and GetAvail keeps
  // using the older settings for it.
  if (!s.Get("availability").empty()) return;
  (void)SetAvail(s, GetAvail(s));
}

void legacyChanged(Settings& s) {
  // Read first so that the overrides and rules survive; only Week is replaced below.
  Avail a = GetAvail(s);
  a.Week = legacyAvail(s.Get("work_days"), s.Get("open_hours")).Week;
  (void)SetAvail(s, a);
}

base::Error SetOverride(Settings& s, std::string_view date, const std::vector<Range>& ranges) {
  // Checked before storing because decodeAvail would drop a key that is no date. The ranges are
  // stored as given, without the order and overlap tests of checkRanges.
  if (!parseDate(date)) return base::Error::Format("bad date {}", base::Quote(date));
  Avail a = GetAvail(s);
  a.Over[std::string(date)] = ranges;
  return SetAvail(s, a);
}

base::Error DelOverride(Settings& s, std::string_view date) {
  Avail a = GetAvail(s);
  // The store follows even when the date had no entry, so hours taken from the older settings then
  // become the stored availability.
  a.Over.erase(std::string(date));
  return SetAvail(s, a);
}

}  // namespace shop
