/*
 * Builds a week grid from the schedule, the removed starts and the bookings, and answers the forms
 * that change them. A page request goes through buildWeek, which works in minutes after midnight
 * and turns them into grid rows, and then through calendarData, which flattens the result into
 * template values. A form handler reads the posted fields, changes the store and ends in calBack,
 * whose redirect makes the browser load the grid afresh. Handlers that message a customer do so
 * only after the store has accepted the change.
 */
#include "shop/console/calendar.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "shop/bot/bot.h"
#include "shop/console/booking.h"
#include "shop/console/orders.h"
#include "shop/hours/availability.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;
using base::TemplateValue;
using shop::Time;

namespace {

// "Sat 21 Nov" / "Sat 21".
std::string dayLabel(Time t, bool month) {
  std::string s = fmt::format("{} {}", t.Format("%a"), t.Tm().tm_mday);
  if (month) s += " " + t.Format("%b");
  return s;
}

// A decimal integer, 0 when the text does not read as one.
int64_t readID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12a" stops after "12" and so gives 0, not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// With a bot present its clock decides what counts as today, past and free; the store's clock
// stands in otherwise.
Time nowOf(const CalendarDeps& d) {
  if (d.Bot) return d.Bot->now();
  return d.Frame.S->Now();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test on the
// phone key.
bool untold(const Customer& c) { return c.Phone.rfind(kWalkinPrefix, 0) == 0 || c.JID.empty(); }

}  // namespace

// Steps back a day at a time from midnight, at most six times: Sunday 22 Nov 2026 gives Monday 16
// Nov, and a Monday gives itself.
Time mondayOf(Time t) {
  Time d = startOfDay(t);
  while (d.Weekday() != 1) d = d.AddDays(-1);
  return d;
}

int minutesOf(Time t) {
  std::tm tm = t.Tm();
  return tm.tm_hour * 60 + tm.tm_min;
}

// Works in two passes over the week. The first finds the earliest and latest minute in use, which
// fixes the grid's top and height; the second places each day's items, since no row can be
// computed before the top is known.
calWeek buildWeek(Store& s, Time now, const std::string& week, const std::string& day, const std::string& move) {
  const Time today = startOfDay(now);
  calWeek w;
  const std::optional<Time> wk = parseDate(week);
  const Time monday = mondayOf(wk ? *wk : now);
  const Time end = monday.AddDays(7);
  Time sel = monday;
  // Today is the selected day when the shown week holds it, otherwise Monday; a day from the query
  // overrides both, but only if it lies within this week.
  if (today >= monday && today < end) sel = today;
  if (std::optional<Time> d = parseDate(day); d && *d >= monday && *d < end) sel = *d;
  w.Move = readID(move);
  w.Week = monday.Format("%Y-%m-%d");
  w.Day = sel.Format("%Y-%m-%d");

  const Schedule sc = GetSchedule(s);
  const std::vector<booking> books = Bookings(s, monday, end, 0);
  // Kept as text because the slot loop looks up each start by its At string; both must be written
  // in the same form or removed starts would show as free.
  std::set<std::string> blocked;
  for (const Time& b : BlocksIn(s, monday, end)) blocked.insert(b.Format("%Y-%m-%d %H:%M"));

  // Per booking: its date, start and end in minutes.
  struct placed {
    // Points into books, which must stay unchanged while the placed entries are in use.
    const booking* b;
    Time date;
    int from, to;
  };
  std::vector<placed> ps;
  for (const booking& b : books) {
    int from = minutesOf(b.start);
    // The end is counted in whole slot steps, not raw minutes: two slots of 30 from 600 (10:00)
    // end at 660.
    ps.push_back({&b, startOfDay(b.start), from, from + sc.slotsFor(b.minutes) * sc.Step});
  }

  std::array<Time, 7> dates;
  // These starting values are deliberately crossed, so a week with neither ranges nor bookings
  // leaves lo above hi and gets the 9:00 to 17:00 grid below.
  int lo = 24 * 60, hi = 0;
  for (int k = 0; k < 7; k++) {
    dates[k] = monday.AddDays(k);
    for (const Range& r : sc.RangesOn(dates[k])) {
      lo = std::min(lo, r.from);
      hi = std::max(hi, r.to);
    }
  }
  // Bookings outside the opening hours, or on a closed date, widen the grid too; otherwise their
  // rows would fall outside it.
  for (const placed& p : ps) {
    lo = std::min(lo, p.from);
    hi = std::max(hi, p.to);
  }
  if (lo >= hi) {
    lo = 9 * 60;
    hi = 17 * 60;
  }
  // Rounds outwards to full hours so that labels fall on whole hours: 9:30 to 17:15 (570 to 1035)
  // becomes 540 to 1080, which is 36 rows.
  const int top = lo / 60 * 60;
  const int bottom = (hi + 59) / 60 * 60;
  w.Top = top;
  w.Rows = (bottom - top) / 15;
  // Rows count from 1, and a minute within a quarter belongs to that quarter's row: with top 540,
  // 10:20 (620) gives 80 / 15 + 1 = 6.
  auto rowOf = [top](int m) { return (m - top) / 15 + 1; };
  for (int h = top; h < bottom; h += 60) w.Labels.push_back({rowOf(h), ampm(h)});

  const int nowMin = minutesOf(now);
  for (int k = 0; k < 7; k++) {
    const Time date = dates[k];
    calDay d;
    d.Label = dayLabel(date, true);
    d.Short = dayLabel(date, false);
    d.Date = date.Format("%Y-%m-%d");
    // Column 1 holds the hour labels, so Monday starts at column 2.
    d.Col = k + 2;
    d.Today = date == today;
    d.Past = date < today;
    d.Sel = date == sel;
    // A date without an override keeps both flags false, even if its usual hours are empty; Open
    // is what tells whether it has hours.
    if (auto ov = sc.Over.find(d.Date); ov != sc.Over.end()) {
      d.Closed = ov->second.empty();
      d.Special = !ov->second.empty();
    }
    const std::vector<Range>& ranges = sc.RangesOn(date);
    d.Open = !ranges.empty();
    std::vector<const placed*> mine;
    for (const placed& p : ps) {
      if (p.date == date) mine.push_back(&p);
    }
    d.Bookings = static_cast<int>(mine.size());

    auto item = [&](std::string kind) {
      calItem it;
      it.Kind = std::move(kind);
      it.Col = d.Col;
      it.Sel = d.Sel;
      it.Week = w.Week;
      it.Day = w.Day;
      it.Move = w.Move;
      return it;
    };
    // Within a day the opening ranges go in first, then the slot starts, the bookings and the line
    // for the present minute; Items promises this drawing order.
    for (const Range& r : ranges) {
      calItem it = item("open");
      it.Row = rowOf(r.from);
      it.Span = (r.to - r.from) / 15;
      it.Time = ampm(r.from);
      it.Until = ampm(r.to);
      w.Items.push_back(std::move(it));
    }
    const std::tm dtm = date.Tm();
    for (const Range& r : ranges) {
      // Only steps that fit entirely in the range are offered: 540 to 615 with a step of 30 gives
      // 540 and 570, as 600 would run to 630.
      for (int n = r.from; n + sc.Step <= r.to; n += sc.Step) {
        // Both spans exclude their end, so touching is no overlap: a booking from 600 to 660
        // leaves the step 570 to 600 free but takes 600 and 630.
        bool taken = std::any_of(mine.begin(), mine.end(),
                                 [&](const placed* p) { return n < p->to && p->from < n + sc.Step; });
        if (taken) continue;
        calItem it = item("free");
        it.Time = ampm(n);
        it.Until = ampm(n + sc.Step);
        it.At = d.Date + " " + hhmm(n);
        it.Row = rowOf(n);
        it.Span = sc.Step / 15;
        // A tm counts years from 1900 and months from 0, hence the additions.
        const Time start = Time::Local(dtm.tm_year + 1900, dtm.tm_mon + 1, dtm.tm_mday, n / 60, n % 60);
        // Removal is tested before the clock, so a removed start stays "blocked" after its time
        // has gone by. A start equal to now already counts as past.
        if (blocked.count(it.At)) {
          it.Kind = "blocked";
        } else if (!(start > now)) {
          it.Kind = "past";
        }
        // Set after Kind is final, so blocked and past starts are not offered as targets.
        it.MoveTo = w.Move != 0 && it.Kind == "free";
        w.Items.push_back(std::move(it));
      }
    }
    for (const placed* p : mine) {
      calItem it = item("booked");
      // A copy, because books ends with this function while the item is returned to the caller.
      it.Booking = std::make_shared<const Busy>(p->b->b);
      it.Time = ampm(p->from);
      it.Until = ampm(p->to);
      it.At = p->b->b.At;
      it.Row = rowOf(p->from);
      // A booking shorter than a quarter hour would divide to 0 rows; it still gets one.
      it.Span = std::max(1, (p->to - p->from) / 15);
      w.Items.push_back(std::move(it));
    }
    // The bottom is excluded: at 17:00 on a grid ending at 17:00 the line would need a row past
    // the last one.
    if (d.Today && top <= nowMin && nowMin < bottom) {
      calItem it = item("now");
      it.Row = rowOf(nowMin);
      it.Span = 1;
      w.Items.push_back(std::move(it));
    }
    w.Days.push_back(std::move(d));
  }

  const Time sunday = monday.AddDays(6);
  // The year is Sunday's, so a week across New Year shows the later year.
  w.Range = fmt::format("{} {} \u2013 {} {} {}", monday.Tm().tm_mday, monday.Format("%b"), sunday.Tm().tm_mday,
                        sunday.Format("%b"), sunday.Tm().tm_year + 1900);
  w.Prev = monday.AddDays(-7).Format("%Y-%m-%d");
  w.Next = monday.AddDays(7).Format("%Y-%m-%d");
  return w;
}

TemplateMap calendarData(Store& s, Time now, const Request& r) {
  const calWeek w = buildWeek(s, now, r.Query("week"), r.Query("day"), r.Query("move"));
  TemplateList days, items, labels, services;
  for (const calDay& d : w.Days) {
    days.emplace_back(TemplateMap{{"Label", d.Label},     {"Short", d.Short},     {"Date", d.Date},
                                  {"Col", d.Col},         {"Today", d.Today},     {"Past", d.Past},
                                  {"Sel", d.Sel},         {"Closed", d.Closed},   {"Special", d.Special},
                                  {"Open", d.Open},       {"Bookings", d.Bookings}});
  }
  for (const calItem& it : w.Items) {
    // Stays an empty value for items without a booking.
    TemplateValue busy;
    if (it.Booking) {
      busy = TemplateMap{{"OrderID", it.Booking->OrderID},
                         {"Name", it.Booking->Name},
                         {"Service", it.Booking->Service},
                         {"At", it.Booking->At}};
    }
    items.emplace_back(TemplateMap{{"Kind", it.Kind},   {"Col", it.Col},     {"Row", it.Row},
                                   {"Span", it.Span},   {"Sel", it.Sel},     {"Time", it.Time},
                                   {"At", it.At},       {"Until", it.Until}, {"Busy", busy},
                                   {"Week", it.Week},   {"Day", it.Day},     {"Move", it.Move},
                                   {"MoveTo", it.MoveTo}});
  }
  for (const calLabel& l : w.Labels) labels.emplace_back(TemplateMap{{"Row", l.Row}, {"Text", l.Text}});
  // A failed product read leaves the service list empty and the rest of the page is still shown.
  if (base::Result<std::vector<Product>> ps = s.Products(); ps.ok()) {
    for (const Product& p : *ps) {
      if (!p.IsService()) continue;
      services.emplace_back(TemplateMap{{"SKU", p.SKU}, {"Name", p.Name}, {"Minutes", p.Minutes}});
    }
  }
  return TemplateMap{{"Days", std::move(days)},     {"Items", std::move(items)}, {"Labels", std::move(labels)},
                     {"Rows", w.Rows},              {"Week", w.Week},            {"Day", w.Day},
                     {"Range", w.Range},            {"Prev", w.Prev},            {"Next", w.Next},
                     {"Move", w.Move},              {"Services", std::move(services)},
                     {"At", r.Query("at")},         {"Msg", r.Query("msg")}};
}

// Reads the posted form, so it suits only handlers whose form has been parsed. The values are
// escaped because a message may hold spaces, "&" or text the owner typed.
void calBack(Response& w, const Request& r, std::string_view msg) {
  std::string q;
  const std::string day = r.PostForm().Get("day");
  if (!day.empty()) q += "day=" + base::QueryEscape(day) + "&";
  q += "msg=" + base::QueryEscape(feedbackLine(msg));
  q += "&week=" + base::QueryEscape(r.PostForm().Get("week"));
  w.Redirect("/calendar?" + q, 303);
}

void notifyMoved(const CalendarDeps& d, int64_t id) {
  // The orders page tells of a changed time the same way.
  notifyMoved(OrdersDeps{d.Frame, d.Bot, d.Dir}, id);
}

namespace {

void calendarPage(const CalendarDeps& d, Request& r, Response& w) {
  d.Frame.page(w, "calendar", calendarData(*d.Frame.S, nowOf(d), r));
}

// Closing a date stores an override with no ranges; reopening deletes the override, which also
// discards special hours set for that date. Bookings already there are counted for the message but
// left as they are.
void calDayRoute(const CalendarDeps& d, Request& r, Response& w) {
  Store& s = *d.Frame.S;
  const std::string date = r.PostForm().Get("date");
  std::optional<Time> t = parseDate(date);
  if (!t) return calBack(w, r, "Pick a day.");
  const std::string label = dayLabel(*t, true);
  if (r.PostForm().Get("open") == "1") {
    if (base::Error e = DelOverride(s, date)) return calBack(w, r, e.message());
    return calBack(w, r, label + " is back to your usual hours.");
  }
  if (base::Error e = SetOverride(s, date, {})) return calBack(w, r, e.message());
  std::string msg = label + " is closed: customers cannot book it.";
  const size_t n = Bookings(s, *t, t->AddDays(1), 0).size();
  if (n > 0) msg += fmt::format(" {} booking(s) on that day are still there: move or cancel them.", n);
  calBack(w, r, msg);
}

void calBlockRoute(const CalendarDeps& d, Request& r, Response& w) {
  const std::string at = r.PostForm().Get("at");
  // Here "1" removes the start from sale; anything else, a missing field included, restores it.
  const bool on = r.PostForm().Get("on") == "1";
  if (base::Error e = Block(*d.Frame.S, at, on)) return calBack(w, r, e.message());
  calBack(w, r, bookLabel(at) + (on ? " removed: customers cannot book it." : " restored."));
}

void calMoveRoute(const CalendarDeps& d, Request& r, Response& w) {
  const int64_t id = readID(r.PostForm().Get("order"));
  const std::string at = r.PostForm().Get("at");
  // A refused move returns here, so the customer is not told of a time that was not stored.
  if (base::Error e = d.Frame.S->MoveBooking(id, at)) return calBack(w, r, e.message());
  notifyMoved(d, id);
  calBack(w, r, fmt::format("Booking {} moved to {}.", id, at));
}

// The cancellation is stored before the customer is told, and a failed message does not undo it;
// the owner reads of the failure in the feedback line.
void calCancelRoute(const CalendarDeps& d, Request& r, Response& w) {
  const int64_t id = readID(r.PostForm().Get("order"));
  base::Result<Order> o = d.Frame.S->Advance(id, StatusCancelled);
  if (!o.ok()) return calBack(w, r, o.error().message());
  std::string msg = fmt::format("Booking {} cancelled.", id);
  if (!untold(o->Customer)) {
    // Without a bot an error is made up here, so both cases reach the same "NOT told" text.
    base::Error e = d.Bot ? d.Bot->Notify(o->Customer, d.Bot->StatusMessage(*o, d.Dir))
                          : base::Error::New("no sender connected");
    if (e) msg += " The customer was NOT told: " + e.message();
  }
  calBack(w, r, msg);
}

void calBookRoute(const CalendarDeps& d, Request& r, Response& w) {
  const std::string name(base::TrimSpace(r.PostForm().Get("name")));
  std::string at(base::TrimSpace(r.PostForm().Get("at")));
  // A browser's date-and-time field posts "2026-11-21T10:00"; the booking code expects a space in
  // place of the "T".
  if (size_t t = at.find('T'); t != std::string::npos) at[t] = ' ';
  if (name.empty() || at.empty()) return calBack(w, r, "Give a name and a time.");
  const std::string phone(base::TrimSpace(r.PostForm().Get("phone")));
  base::Result<int64_t> id = ManualBooking(*d.Frame.S, name, phone, r.PostForm().Get("service"), at);
  if (!id.ok()) return calBack(w, r, "Not booked: " + id.error().message());
  calBack(w, r, fmt::format("Booked {} at {} (booking {}).", name, at, *id));
}

}  // namespace

// One table drives the registration, so a new route needs only a row; its form flag must be true
// if the handler reads posted fields.
void CalendarRoutes(base::Router& r, const CalendarDeps& d) {
  using Fn = void (*)(const CalendarDeps&, Request&, Response&);
  struct Route {
    const char* pattern;  // method and path
    Fn fn;                // what answers it
    bool form;            // parse the form first
  };
  static const Route routes[] = {
      {"GET /calendar", calendarPage, false},       {"POST /calendar/block", calBlockRoute, true},
      {"POST /calendar/book", calBookRoute, true},  {"POST /calendar/move", calMoveRoute, true},
      {"POST /calendar/cancel", calCancelRoute, true}, {"POST /calendar/day", calDayRoute, true},
  };
  for (const Route& route : routes) {
    Fn fn = route.fn;
    const bool form = route.form;
    // Captures copies, since the handler is kept by the router after this call returns and d may
    // be gone by then.
    base::Handler h = [d, fn, form](Request& q, Response& w) {
      if (form) {
        // A form that cannot be parsed is answered 400 and the route's function does not run, so
        // nothing is changed.
        if (base::Error e = q.ParseForm()) {
          w.Error(400, e.message());
          return;
        }
      }
      fn(d, q, w);
    };
    handleConsoleRoute(r, route.pattern, std::move(h));
  }
}

}  // namespace shop::console
