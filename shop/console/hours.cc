/*
 * Translates the shop's opening hours between the stored schedule and the console's form, in both
 * directions. For display, the schedule becomes a form struct of ready-made texts, which is then
 * turned into template values. On submit, the posted fields are checked one group at a time and
 * the first problem is returned as a sentence for the owner. Only when all groups pass does the
 * caller get a map of settings to store; nothing is written here. The form counts days from Monday
 * and the store from Sunday, so each crossing goes through one index conversion.
 */
#include "shop/console/hours.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "shop/console/services_form.h"
#include "shop/hours/availability.h"
#include "shop/hours/services.h"

namespace shop::console {

using base::FormValues;
using base::Result;
using base::TemplateList;
using base::TemplateMap;
using base::TemplateValue;

// These lists serve both sides: they fill the form's choices and they are what a submitted value
// is checked against. Removing an entry therefore also makes the parser refuse it.
const std::vector<std::string> slotOptions = {"15", "30", "45", "60"};
const std::vector<option> aheadOptions = {{"3", "3 days"}, {"7", "1 week"}, {"14", "2 weeks"}, {"30", "1 month"}};
// The values of this list and the two below are read by `pick`, which turns them into integers, so
// each must be a decimal number. The "0" entry is also needed, since a missing field counts as
// "0".
const std::vector<option> noticeOptions = {{"0", "None"}, {"60", "1 hour"}, {"120", "2 hours"}, {"1440", "1 day"}};
const std::vector<option> bufferOptions = {{"0", "0"}, {"5", "5 min"}, {"10", "10 min"}, {"15", "15 min"}};
const std::vector<option> maxDayOptions = {{"0", "No limit"}, {"4", "4"}, {"8", "8"}, {"12", "12"}, {"20", "20"}};

namespace {

constexpr Range kDefaultRange{540, 1020};  // 09:00-17:00, shown where a day has no range


// Form day k (Monday = 0) in the stored week (Sunday = 0).
int stored(int k) { return (k + 1) % 7; }

bool has(const std::vector<std::string>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

// "Sat 21 Nov", and with the year "Sat 21 Nov 2026".
std::string dateLabel(Time t, bool year) {
  // The day comes from the broken-down time so that it has no leading zero. Its year counts from
  // 1900, so 126 prints as 2026.
  std::tm tm = t.Tm();
  std::string s = fmt::format("{} {} {}", t.Format("%a"), tm.tm_mday, t.Format("%b"));
  if (year) s += fmt::format(" {}", tm.tm_year + 1900);
  return s;
}

TemplateValue rangesValue(const std::vector<timeRange>& rs) {
  TemplateList out;
  for (const timeRange& r : rs) out.emplace_back(TemplateMap{{"From", r.From}, {"To", r.To}});
  return out;
}

TemplateValue textsValue(const std::vector<std::string>& ts) {
  TemplateList out(ts.begin(), ts.end());
  return out;
}

}  // namespace

// Half-hour steps from minute 360 (06:00) to minute 1410 (23:30), both included, which makes 36
// choices.
std::vector<option> timeOptions() {
  std::vector<option> out;
  for (int m = 6 * 60; m <= 23 * 60 + 30; m += 30) out.push_back({hhmm(m), ampm(m)});
  return out;
}

// The result has at least one row, so a closed day still has a pair of time fields to show.
// Whether the day is open must be read from its On or Off flag, not from the rows.
std::vector<timeRange> rangeRows(const std::vector<Range>& ranges) {
  std::vector<timeRange> out;
  for (const Range& r : ranges) out.push_back({hhmm(r.from), hhmm(r.to)});
  if (out.empty()) out.push_back({hhmm(kDefaultRange.from), hhmm(kDefaultRange.to)});
  return out;
}

HoursForm hoursForm(Settings& s) {
  const Schedule sc = GetSchedule(s);
  HoursForm f;
  f.Slot = std::to_string(sc.Step);
  f.Ahead = std::to_string(sc.Ahead);
  f.Notice = std::to_string(sc.Notice);
  f.Buffer = std::to_string(sc.Buffer);
  f.MaxDay = std::to_string(sc.MaxDay);
  f.Times = timeOptions();
  f.Slots = slotOptions;
  f.Aheads = aheadOptions;
  f.Notices = noticeOptions;
  f.Buffers = bufferOptions;
  f.MaxDays = maxDayOptions;
  f.Durations = serviceDurations;
  f.Summary = sc.Summary(sc.Step, sc.Ahead);
  // The index is not a number, so the field names of this empty row cannot clash with those of
  // saved overrides, which count from "0".
  f.Blank = overrideRow{"__o__", "", "", true, rangeRows({})};

  // The plain view can show just one opening and one closing time, so it fits only if there are no
  // overrides and the open days share a single identical range.
  bool simple = sc.Over.empty();
  bool seen = false;
  std::string firstText;
  // Shown when no day is open; otherwise the first open day replaces both.
  f.Opens = "09:00";
  f.Closes = "18:00";
  for (int k = 0; k < 7; k++) {
    const std::vector<Range>& rs = sc.Week[stored(k)];
    f.Week.push_back(dayRow{weekdayShort[k], !rs.empty(), rangeRows(rs)});
    f.Days.push_back(dayChip{weekdayShort[k], !rs.empty()});
    // A closed day does not count against the plain view: Monday to Friday 09:00-17:00 with the
    // weekend off is still simple.
    if (rs.empty()) continue;
    if (!seen) {
      seen = true;
      f.Opens = hhmm(rs.front().from);
      f.Closes = hhmm(rs.front().to);
      firstText = rangesText(rs);
    }
    // A lunch break is enough to need the advanced view: 09:00-12:00 plus 13:00-17:00 gives two
    // ranges. So is one day whose hours differ from the first open day's.
    if (rs.size() != 1 || rangesText(rs) != firstText) simple = false;
  }
  f.Advanced = !simple;

  int j = 0;
  for (const auto& [date, rs] : sc.Over) {  // a std::map: ascending text is date order
    overrideRow row;
    row.Idx = std::to_string(j++);
    row.Date = date;
    // A stored date that cannot be parsed keeps its row and its raw text, with an empty label.
    if (auto t = parseDate(date)) row.Label = dateLabel(*t, true);
    row.Off = rs.empty();
    row.Ranges = rangeRows(rs);
    f.Overrides.push_back(std::move(row));
  }
  return f;
}

TemplateValue optionsValue(const std::vector<option>& opts) {
  TemplateList out;
  for (const option& o : opts) out.emplace_back(TemplateMap{{"Val", o.Val}, {"Label", o.Label}});
  return out;
}

TemplateValue overrideValue(const overrideRow& r) {
  return TemplateMap{{"Idx", r.Idx},   {"Date", r.Date},  {"Label", r.Label},
                     {"Off", r.Off},   {"Ranges", rangesValue(r.Ranges)}};
}

// The keys are the names the template reads, so renaming one means changing the template too. The
// form is only read, and its texts are copied into the result.
TemplateValue hoursValue(const HoursForm& f) {
  TemplateList week, overrides, days, durations;
  for (const dayRow& d : f.Week) {
    week.emplace_back(TemplateMap{{"Name", d.Name}, {"On", d.On}, {"Ranges", rangesValue(d.Ranges)}});
  }
  for (const overrideRow& o : f.Overrides) overrides.push_back(overrideValue(o));
  for (const dayChip& d : f.Days) days.emplace_back(TemplateMap{{"Name", d.Name}, {"On", d.On}});
  for (int d : f.Durations) durations.emplace_back(d);
  return TemplateMap{{"Week", std::move(week)},
                     {"Overrides", std::move(overrides)},
                     {"Blank", overrideValue(f.Blank)},
                     {"Times", optionsValue(f.Times)},
                     {"Slot", f.Slot},
                     {"Ahead", f.Ahead},
                     {"Notice", f.Notice},
                     {"Buffer", f.Buffer},
                     {"MaxDay", f.MaxDay},
                     {"Slots", textsValue(f.Slots)},
                     {"Aheads", optionsValue(f.Aheads)},
                     {"Notices", optionsValue(f.Notices)},
                     {"Buffers", optionsValue(f.Buffers)},
                     {"MaxDays", optionsValue(f.MaxDays)},
                     {"Durations", std::move(durations)},
                     {"Summary", f.Summary},
                     {"Days", std::move(days)},
                     {"Opens", f.Opens},
                     {"Closes", f.Closes},
                     {"Advanced", f.Advanced}};
}

// Pairs the fields by position: the first "from" goes with the first "to", and a surplus on either
// side is ignored. Without any fields an empty list goes to the final check, and callers test for
// an empty result themselves. The message starts in lower case and has no full stop because
// callers wrap it, as in "Mon: pick both ends of every time range."
Result<std::vector<Range>> formRanges(const FormValues& form, std::string_view fromField, std::string_view toField) {
  const std::vector<std::string> froms = form.All(fromField);
  const std::vector<std::string> tos = form.All(toField);
  std::vector<Range> out;
  for (size_t i = 0; i < froms.size() && i < tos.size(); i++) {
    std::optional<int> a = clock(base::TrimSpace(froms[i]));
    std::optional<int> b = clock(base::TrimSpace(tos[i]));
    if (!a || !b) return base::Error::New("pick both ends of every time range");
    out.push_back(Range{*a, *b});
  }
  return checkRanges(std::move(out));
}

Result<int> pick(const FormValues& form, std::string_view field, const std::vector<option>& opts,
                 std::string_view msg) {
  std::string v = form.Get(field);
  if (v.empty()) v = "0";
  for (const option& o : opts) {
    // The conversion runs on the listed value after an exact text match, so posted text such as
    // "060" or "abc" is refused before it could reach `stoi`.
    if (o.Val == v) return std::stoi(o.Val);
  }
  return base::Error::New(std::string(msg));
}

std::string copiedMsg(const FormValues& form) {
  const std::string day = form.Get("copy_from");
  // Only a known weekday name gets into the message; other text in the field, or none, gives an
  // empty string.
  if (!has({weekdayShort.begin(), weekdayShort.end()}, day)) return "";
  return "Copied " + day + " to all days. Saved.";
}

std::string copiedMsg(const base::Request& r) { return copiedMsg(r.PostForm()); }

Result<std::map<std::string, std::string>> parseHoursForm(const FormValues& form) {
  using base::Error;
  std::array<std::vector<Range>, 7> days;  // form days, Monday first
  // The presence of "opens" tells the two views apart: the plain one sends a single pair of times
  // and ticked days, the advanced one sends ranges per day. A day left out stays an empty list,
  // which means closed.
  if (!form.Has("opens")) {
    const std::vector<std::string> on = form.All("day_on");
    for (int k = 0; k < 7; k++) {
      const std::string& day = weekdayShort[k];
      if (!has(on, day)) continue;
      Result<std::vector<Range>> rs = formRanges(form, "from_" + day, "to_" + day);
      if (!rs.ok()) return Error::Format("{}: {}.", day, rs.error().message());
      // Without this, a day switched on but given no range would be stored as closed.
      if (rs->empty()) return Error::Format("Add hours for {}, or switch it off.", day);
      days[k] = std::move(*rs);
    }
  } else {
    std::optional<int> opens = clock(base::TrimSpace(form.Get("opens")));
    std::optional<int> closes = clock(base::TrimSpace(form.Get("closes")));
    if (!opens || !closes) return Error::New("Pick when you open and close.");
    // Equal times are refused as well, and hours cannot run past midnight: 18:00 to 02:00 compares
    // 120 with 1080 and fails.
    if (*closes <= *opens) return Error::New("Closing time must be after opening time.");
    const std::vector<std::string> on = form.All("day");
    for (int k = 0; k < 7; k++) {
      if (has(on, weekdayShort[k])) days[k] = {Range{*opens, *closes}};
    }
  }

  const std::string copyFrom = form.Get("copy_from");
  for (int k = 0; k < 7; k++) {
    if (weekdayShort[k] != copyFrom) continue;
    // Copying comes after all days were read, so a mistake in a day about to be overwritten is
    // still reported. Copying a closed day empties the whole week, which the check for an open day
    // below then rejects.
    const std::vector<Range> src = days[k];
    for (auto& d : days) d = src;
    break;
  }

  Avail a;
  bool any = false;
  for (int k = 0; k < 7; k++) {
    any = any || !days[k].empty();
    // Monday, form day 0, lands at index 1, and Sunday, form day 6, at index 0.
    a.Week[stored(k)] = days[k];
  }
  if (!any) return Error::New("Switch on at least one day.");

  // Each index names one row's fields: "2" leads to ov_date_2, ov_off_2, ov_from_2 and ov_to_2.
  // Both views go through this part and the rest.
  for (const std::string& idx : form.All("ov_idx")) {
    const std::string date = std::string(base::TrimSpace(form.Get("ov_date_" + idx)));
    // A row without a date is skipped rather than refused, even if its other fields are filled in.
    if (date.empty()) continue;
    std::optional<Time> t = parseDate(date);
    if (!t) return Error::New("Pick a date for each date override.");
    const std::string label = dateLabel(*t, false);
    if (a.Over.count(date)) return Error::Format("{} has two date overrides.", label);
    if (!form.Get("ov_off_" + idx).empty()) {
      // The empty list is an entry of its own and marks the date as closed; leaving the date out
      // would mean no override at all.
      a.Over[date] = {};
      continue;
    }
    Result<std::vector<Range>> rs = formRanges(form, "ov_from_" + idx, "ov_to_" + idx);
    if (!rs.ok()) return Error::Format("{}: {}.", label, rs.error().message());
    if (rs->empty()) return Error::Format("Give {} its hours, or mark it unavailable all day.", label);
    a.Over[date] = std::move(*rs);
  }

  Result<int> notice = pick(form, "min_notice", noticeOptions, "Pick a minimum notice.");
  if (!notice.ok()) return notice.error();
  Result<int> buffer = pick(form, "buffer_minutes", bufferOptions, "Pick the time between bookings.");
  if (!buffer.ok()) return buffer.error();
  Result<int> maxDay = pick(form, "max_per_day", maxDayOptions, "Pick the most bookings a day.");
  if (!maxDay.ok()) return maxDay.error();
  a.Notice = *notice;
  a.Buffer = *buffer;
  a.MaxDay = *maxDay;

  const std::string slot = form.Get("slot_minutes");
  // Slot length and days ahead have no default, unlike the fields read by `pick`: a missing one is
  // the empty text, which is not in the list, and is refused.
  if (!has(slotOptions, slot)) return Error::New("Pick a slot length.");
  const std::string ahead = form.Get("days_ahead");
  bool aheadOK = std::any_of(aheadOptions.begin(), aheadOptions.end(), [&](const option& o) { return o.Val == ahead; });
  if (!aheadOK) return Error::New("Pick how far ahead customers can book.");

  // The week, the overrides and the three limits travel together in one encoded setting. The other
  // two are stored as the posted text, which by now equals one of the options.
  return std::map<std::string, std::string>{
      {"availability", a.encode()}, {"slot_minutes", slot}, {"days_ahead", ahead}};
}

Result<std::map<std::string, std::string>> parseHoursForm(const base::Request& r) {
  return parseHoursForm(r.PostForm());
}

}  // namespace shop::console
