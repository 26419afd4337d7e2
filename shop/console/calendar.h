// The owner's week calendar (/calendar): one week of bookable time in
// quarter-hour rows (opening ranges, every slot start as free, removed by
// the owner or past, the bookings, a line for the present minute), and the
// small forms that act on it: close or reopen a date, remove or restore one
// start, move or cancel a booking, and book a walk-in or phone customer.
//
//   CalendarRoutes(*router, deps);   // from the composition root
//
// Routes (each behind consoleGuard):
//   GET  /calendar          query week, day, move, at, msg
//   POST /calendar/block    at, on, week, day
//   POST /calendar/book     name, phone, service, at, week, day
//   POST /calendar/move     order, at, week, day
//   POST /calendar/cancel   order, week, day
//   POST /calendar/day      date, open, week, day
// Every POST answers 303 to /calendar with the posted week (and day) and one
// feedback line in msg (calBack). The page keeps no state: the shown week,
// the selected day and a move in progress live in the query.
//
// Moving or cancelling the booking of a customer who has a sender id (and
// is not a walk-in) tells them through the bot's Notify.
//
// Thread-safety: the handlers take no lock; they rely on the store's
// connection and the bot's own pacing. The routes hold copies of the deps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "base/template/template.h"
#include "shop/console/web.h"
#include "shop/hours/daytime.h"
#include "shop/hours/services.h"

namespace shop {
class Bot;
}  // namespace shop

namespace shop::console {

// What the calendar routes need.
struct CalendarDeps {
  App Frame;                      // the store and page templates
  std::shared_ptr<shop::Bot> Bot; // the clock and Notify; absent: system clock, nobody told
  std::string Dir;                // the data folder (status messages' images)
};

// One day column.
struct calDay {
  std::string Label;  // "Sat 21 Nov"
  std::string Short;  // "Sat 21"
  std::string Date;   // "YYYY-MM-DD"
  int Col = 0;        // grid column, 2 to 8
  bool Today = false; // the date is today
  bool Past = false;  // the date is before today
  bool Sel = false;   // the selected day
  bool Closed = false;   // a date override with no ranges
  bool Special = false;  // a date override with ranges
  bool Open = false;     // at least one opening range
  int Bookings = 0;      // bookings starting on the date
};

// One thing placed on the grid.
struct calItem {
  std::string Kind;   // "open", "free", "blocked", "past", "booked" or "now"
  int Col = 0;        // grid column
  int Row = 0;        // first grid row (from 1)
  int Span = 0;       // rows spanned
  bool Sel = false;   // its day is the selected day
  std::string Time;   // start as "9:30 AM"
  std::string At;     // start as "YYYY-MM-DD HH:MM" (a booking's stored text)
  std::string Until;  // end as "10:00 AM"
  std::shared_ptr<const Busy> Booking;  // the booking, for "booked" items
  std::string Week;   // the shown week's Monday
  std::string Day;    // the selected day
  int64_t Move = 0;   // the booking being moved, 0 when none
  bool MoveTo = false;  // this free start can take the booking being moved
};

// One hour label of column 1.
struct calLabel {
  int Row = 0;       // grid row
  std::string Text;  // "9:00 AM"
};

// The week as the page shows it.
struct calWeek {
  std::vector<calDay> Days;      // Monday first
  std::vector<calItem> Items;    // day by day, in drawing order
  std::vector<calLabel> Labels;  // one per full hour
  int Rows = 0;                  // quarter-hour rows
  int Top = 0;                   // minutes after midnight of row 1
  std::string Week;              // Monday "YYYY-MM-DD"
  std::string Day;               // selected day "YYYY-MM-DD"
  std::string Range;             // "16 Nov – 22 Nov 2026"
  std::string Prev, Next;        // Mondays of the weeks around
  int64_t Move = 0;              // the booking being moved
};

// Midnight of the Monday on or before t's date.
shop::Time mondayOf(shop::Time t);
// Hour * 60 + minute of t.
int minutesOf(shop::Time t);

// The week grid for the query values week, day and move at `now`.
calWeek buildWeek(Store& s, shop::Time now, const std::string& week, const std::string& day,
                  const std::string& move);

// The week and the rest of the page data (Services, At, Msg).
base::TemplateMap calendarData(Store& s, shop::Time now, const base::Request& r);

// 303 to "/calendar?" with day (when posted non-empty), msg and week.
void calBack(base::Response& w, const base::Request& r, std::string_view msg);

// Tells the customer of order `id` its booking's new time, unless the
// customer is a walk-in or has no sender id; failures are ignored.
void notifyMoved(const CalendarDeps& d, int64_t id);

// Registers the six calendar routes. A route that cannot be registered
// ends the process.
void CalendarRoutes(base::Router& r, const CalendarDeps& d);

}  // namespace shop::console
