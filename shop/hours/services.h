// Free times and bookings: the booking schedule (opening hours plus slot
// length and horizon), the free start times of a day for a service of a
// given length (minimum notice, buffer around bookings, daily limit, booked
// orders, the owner's blocked times), storing a cart's chosen day and time,
// blocking start times, and the labels of days and booking times.
//
// Booked times are the orders' "book_at" texts "YYYY-MM-DD HH:MM" in local
// time; blocked times are rows of "blocks". Nothing is cached: every call
// reads settings, orders and blocks again. Reads never fail outward: a
// failed query shows as an empty list.
//
// The reads that confirmation repeats inside its transaction take a
// `Querier` (the database connection or an open transaction).
//
// Thread-safety: no locks of its own; callers serialise through the
// settings' connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shop/hours/availability.h"
#include "shop/hours/daytime.h"
#include "shop/hours/settings.h"

namespace shop {

// What runs statements: the database connection or an open transaction.
using base::sqlite::Querier;

// The opening hours with the slot length and the booking horizon.
struct Schedule : Avail {
  int Step = 30;  // slot length in minutes (setting "slot_minutes")
  int Ahead = 7;  // days after today customers can book (setting "days_ahead")

  // The open ranges of t's date: its override when it has one (even an
  // empty one), else its weekday's.
  const std::vector<Range>& RangesOn(Time t) const;
  // Every slot start "HH:MM" of t's date, ignoring bookings and rules.
  std::vector<std::string> Starts(Time t) const;
  // Slots a booking of that many minutes takes: at least one, a part slot
  // counting as a whole one.
  int slotsFor(int minutes) const;
};

// A booking or blocked time as the owner's calendar shows it.
struct Busy {
  int64_t OrderID = 0;   // the booked order
  std::string Name;      // customer's name
  std::string Service;   // the order's service names joined by ", "
  std::string At;        // booked time as stored, "YYYY-MM-DD HH:MM"
  bool Blocked = false;  // a blocked time (never set here)
};

// One booked order.
struct booking {
  Busy b;           // what the calendar shows
  Time start;       // the booked time
  int minutes = 0;  // booked length in minutes
};

// A day offered to a customer.
struct BookDay {
  std::string Date;   // "YYYY-MM-DD"
  std::string Label;  // dayLabel text, e.g. "Tomorrow (Sun 22)"
};

// The stored schedule: GetAvail plus "slot_minutes" and "days_ahead".
Schedule GetSchedule(Settings& s);

// Bookings of orders that are neither carts nor cancelled, other than
// `exclude`, whose time lies in [from, to).
std::vector<booking> bookings(Querier& q, Time from, Time to, int64_t exclude);

// bookings on the settings' connection.
std::vector<booking> Bookings(Settings& s, Time from, Time to, int64_t exclude);

// Blocked start times in [from, to).
std::vector<Time> blocksIn(Querier& q, Time from, Time to);

// blocksIn on the settings' connection.
std::vector<Time> BlocksIn(Settings& s, Time from, Time to);

// The free starts "HH:MM" of day's date for a booking of `minutes`, given
// the bookings and blocks around it. A zero now applies neither the present
// moment nor the notice.
std::vector<std::string> freeStarts(const Schedule& sc, Time day, Time now, int minutes,
                                    const std::vector<booking>& busy,
                                    const std::vector<Time>& blocks);

// freeStarts with the bookings of the day before, the day and the day
// after, and the day's blocks, read through q.
std::vector<std::string> freeTimes(Querier& q, const Schedule& sc, Time day, Time now,
                                   int minutes, int64_t exclude);

// freeTimes with the stored schedule on the settings' connection.
std::vector<std::string> FreeTimes(Settings& s, Time day, Time now, int minutes, int64_t exclude);

// Whether `at` ("YYYY-MM-DD HH:MM") is a free start for `minutes`, leaving
// order `exclude` out; neither the present moment nor the notice applies.
bool timeFree(Querier& q, std::string_view at, int minutes, int64_t exclude, const Schedule& sc);

// timeFree on the settings' connection.
bool TimeFree(Settings& s, std::string_view at, int minutes, int64_t exclude, const Schedule& sc);

// "Sat 21", or "Today (Sat 21)" / "Tomorrow (Sun 22)".
std::string dayLabel(Time day, Time now);

// "2026-11-21 10:00" as "Sat 21 Nov 10:00"; other text is returned as it is.
std::string bookLabel(std::string_view at);

// Up to `count` days from today through today + Ahead that have a free start.
std::vector<BookDay> OfferDays(Settings& s, Time now, int minutes, int count);

// Records the day a customer chose and clears a chosen time. Errors ignored.
void SetBookDay(Settings& s, int64_t orderID, std::string_view day);

// Records the chosen time and length; the day stays. Errors ignored.
void SetBookAt(Settings& s, int64_t orderID, std::string_view at, int minutes);

// Blocks (on) or frees (off) one start time; "bad time %q" when it does not
// read, else the database's error.
base::Error Block(Settings& s, std::string_view at, bool on);

}  // namespace shop
