/*
 * Works out which start times of a day can still be booked, and reads and writes the order and
 * block rows that decide it. freeTimes loads the bookings and blocks around a day and hands them
 * to freeStarts, which computes on its arguments alone; FreeTimes, timeFree and OfferDays all get
 * their answers through that pair. Times are kept as fixed-width text, so comparing the texts in
 * SQL gives the same order as comparing the moments. Schedule lengths are in minutes, while
 * overlap tests are done in epoch seconds.
 */
#include "shop/hours/services.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace shop {

namespace {

// RangesOn returns a reference, so a time without a date needs an empty list that outlives the
// call.
const std::vector<Range>& noRanges() {
  static const std::vector<Range> none;
  return none;
}

}  // namespace

// An override replaces the weekday's ranges whole; the two are not merged. The reference points
// into Over or Week, so it must not be kept past a change to the schedule or its end.
const std::vector<Range>& Schedule::RangesOn(Time t) const {
  if (t.IsZero()) return noRanges();
  auto it = Over.find(t.Format("%Y-%m-%d"));
  if (it != Over.end()) return it->second;
  return Week[t.Weekday()];
}

std::vector<std::string> Schedule::Starts(Time t) const {
  std::vector<std::string> out;
  if (Step < 1) return out;
  for (const Range& r : RangesOn(t)) {
    // Only whole slots count: 10:00-11:15 with Step 30 gives 10:00 and 10:30, because a slot from
    // 11:00 would end at 11:30.
    for (int s = r.from; s + Step <= r.to; s += Step) out.push_back(hhmm(s));
  }
  return out;
}

// Rounds up: with Step 30, 45 minutes take 1 + 1 = 2 slots and 60 take 2. Zero or negative lengths
// still take one, and the first test also keeps a zero Step out of the division.
int Schedule::slotsFor(int minutes) const {
  if (Step < 1 || minutes <= Step) return 1;
  return minutes / Step + (minutes % Step != 0 ? 1 : 0);
}

std::vector<std::string> freeStarts(const Schedule& sc, Time day, Time now, int minutes,
                                    const std::vector<booking>& busy,
                                    const std::vector<Time>& blocks) {
  std::vector<std::string> out;
  if (sc.Step < 1 || day.IsZero()) return out;  // a zero step would never advance
  const Time d = startOfDay(day);

  // A MaxDay of 0 means no limit. Bookings count by the date they start on, so one that runs over
  // from yesterday can occupy time today without using up today's limit.
  if (sc.MaxDay > 0) {
    int count = 0;
    for (const booking& b : busy) {
      if (startOfDay(b.start) == d) count++;
    }
    if (count >= sc.MaxDay) return out;
  }

  const bool hasNow = !now.IsZero();
  const Time earliest = hasNow ? now.AddMinutes(sc.Notice) : Time();
  const int64_t step = sc.Step;
  const int64_t dur = step * sc.slotsFor(minutes);
  const int64_t buffer = sc.Buffer;

  // Booked spans as [start, end) in seconds, each end raised to whole slots.
  struct Span {
    int64_t start, end;
  };
  std::vector<Span> spans;
  spans.reserve(busy.size());
  for (const booking& b : busy) {
    int64_t st = b.start.Unix();
    // With 30-minute slots, a 45-minute booking holds 2 * 30 * 60 = 3600 seconds.
    spans.push_back({st, st + step * sc.slotsFor(b.minutes) * 60});
  }

  // A start is the wall-clock time of its label. On a day whose clocks change
  // that is not midnight plus s minutes, and booked times, stored as wall-clock
  // texts, must line up with the labels handed out.
  const bool evenDay = d.AddDays(1) == d.AddMinutes(24 * 60);
  const std::tm dt = d.Tm();
  // Where clocks jump from 02:00 to 03:00, midnight plus 600 minutes is 11:00, so the start
  // labelled 10:00 has to be built from its hour and minute.
  auto startAt = [&](int s) {
    if (evenDay) return d.AddMinutes(s);
    return Time::Local(dt.tm_year + 1900, dt.tm_mon + 1, dt.tm_mday, s / 60, s % 60);
  };

  for (const Range& r : sc.RangesOn(d)) {
    for (int s = r.from; s + sc.Step <= r.to; s += sc.Step) {
      const Time o = startAt(s);
      // A start equal to now is already too late, even with no notice; one exactly at earliest is
      // still offered.
      if (hasNow && !(o > now)) continue;
      if (hasNow && o < earliest) continue;
      // The loop only ensures that one slot fits; this asks for the whole length within the same
      // range. In 10:00-13:00 with Step 30, 75 minutes become 90, so the last start is 11:30.
      if (s + dur > r.to) continue;
      const int64_t os = o.Unix();
      const int64_t oe = os + dur * 60;
      bool taken = false;
      for (const Span& sp : spans) {
        // Half-open overlap with the buffer kept on both sides. Around a 12:00-13:00 booking with
        // a 15-minute buffer, a 30-minute visit may start at 11:00 or 13:30, but not at 11:30 or
        // 13:00.
        if (os < sp.end + buffer * 60 && sp.start < oe + buffer * 60) {
          taken = true;
          break;
        }
      }
      if (taken) continue;
      for (const Time& k : blocks) {
        const int64_t ks = k.Unix();
        // A block covers one slot from its time and gets no buffer, so a visit may end exactly
        // when the block begins.
        if (os < ks + step * 60 && ks < oe) {
          taken = true;
          break;
        }
      }
      if (taken) continue;
      out.push_back(hhmm(s));
    }
  }
  return out;
}

std::string dayLabel(Time day, Time now) {
  // tm_wday has Sunday as 0 but the names begin with Monday: Sunday gives (0 + 6) % 7 = 6, the
  // last name.
  std::string plain = fmt::format("{} {}", weekdayShort[(day.Weekday() + 6) % 7], day.Tm().tm_mday);
  const Time d = startOfDay(day);
  const Time today = startOfDay(now);
  if (d == today) return "Today (" + plain + ")";
  if (d.Unix() - today.Unix() == 24 * 3600) return "Tomorrow (" + plain + ")";
  return plain;
}

std::string bookLabel(std::string_view at) {
  auto t = parseBookTime(at);
  if (!t) return std::string(at);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = t->Tm();
  return fmt::format("{} {} {} {:02d}:{:02d}", weekdayShort[(tm.tm_wday + 6) % 7], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

Schedule GetSchedule(Settings& s) {
  Schedule sc;
  // Assigns just the Avail part, leaving the Schedule fields to the next lines. atoiOr falls back
  // for anything below 1, so Step is always positive here.
  static_cast<Avail&>(sc) = GetAvail(s);
  sc.Step = atoiOr(s.Get("slot_minutes"), 30);
  sc.Ahead = atoiOr(s.Get("days_ahead"), 7);
  return sc;
}

// The left joins keep orders that lack a customer or items. Grouping folds the item rows into one
// per order, and group_concat skips the NULLs that the CASE yields for items other than services.
std::vector<booking> bookings(Querier& q, Time from, Time to, int64_t exclude) {
  std::vector<booking> out;
  auto st = q.Query(
      "SELECT o.id, o.book_at, o.book_min, COALESCE(c.name, ''),"
      " COALESCE(group_concat(CASE WHEN p.kind = 'service' THEN i.name END, ', '), '')"
      " FROM orders o LEFT JOIN customers c ON c.id = o.customer_id"
      " LEFT JOIN order_items i ON i.order_id = o.id"
      " LEFT JOIN products p ON p.id = i.product_id"
      " WHERE o.book_at <> '' AND o.status NOT IN ('cart', 'cancelled') AND o.id <> ?"
      " AND o.book_at >= ? AND o.book_at < ?"
      " GROUP BY o.id",
      exclude, from.Format("%Y-%m-%d %H:%M"), to.Format("%Y-%m-%d %H:%M"));
  if (!st.ok()) return {};
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return {};  // a failed read shows as no bookings at all
    if (!*row) break;
    booking b;
    b.b.OrderID = st->Int(0);
    b.b.At = st->Text(1);
    b.minutes = static_cast<int>(st->Int(2));
    b.b.Name = st->Text(3);
    b.b.Service = st->Text(4);
    auto start = parseBookTime(b.b.At);
    if (!start) continue;
    b.start = *start;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<booking> Bookings(Settings& s, Time from, Time to, int64_t exclude) {
  return bookings(s.SQL(), from, to, exclude);
}

std::vector<Time> BlocksIn(Settings& s, Time from, Time to) { return blocksIn(s.SQL(), from, to); }

std::vector<Time> blocksIn(Querier& q, Time from, Time to) {
  std::vector<Time> out;
  auto st = q.Query("SELECT at FROM blocks WHERE at >= ? AND at < ?",
                    from.Format("%Y-%m-%d %H:%M"), to.Format("%Y-%m-%d %H:%M"));
  if (!st.ok()) return {};
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return {};
    if (!*row) break;
    if (auto t = parseBookTime(st->Text(0))) out.push_back(*t);
  }
  return out;
}

// Pass as `exclude` an order that is being moved, or its own booking would clash with the new
// time.
std::vector<std::string> freeTimes(Querier& q, const Schedule& sc, Time day, Time now,
                                   int minutes, int64_t exclude) {
  if (day.IsZero()) return {};
  const Time d = startOfDay(day);
  // The day before counts too: its bookings can run past midnight.
  std::vector<booking> busy = bookings(q, d.AddDays(-1), d.AddDays(2), exclude);
  std::vector<Time> blocks = blocksIn(q, d, d.AddDays(1));
  return freeStarts(sc, d, now, minutes, busy, blocks);
}

std::vector<std::string> FreeTimes(Settings& s, Time day, Time now, int minutes, int64_t exclude) {
  Schedule sc = GetSchedule(s);
  return freeTimes(s.SQL(), sc, day, now, minutes, exclude);
}

// The time must be on the schedule's grid as well as unbooked: with 30-minute slots from 10:00,
// 10:15 is never free.
bool timeFree(Querier& q, std::string_view at, int minutes, int64_t exclude, const Schedule& sc) {
  auto t = parseBookTime(at);
  if (!t) return false;
  std::vector<std::string> free = freeTimes(q, sc, *t, Time(), minutes, exclude);
  // The date and the space fill positions 0 to 10, so the "HH:MM" to compare starts at 11. The
  // successful parse above is what makes this cut valid.
  std::string hm(at.substr(11, 5));
  return std::find(free.begin(), free.end(), hm) != free.end();
}

bool TimeFree(Settings& s, std::string_view at, int minutes, int64_t exclude, const Schedule& sc) {
  return timeFree(s.SQL(), at, minutes, exclude, sc);
}

std::vector<BookDay> OfferDays(Settings& s, Time now, int minutes, int count) {
  std::vector<BookDay> out;
  if (count <= 0) return out;
  Schedule sc = GetSchedule(s);
  const Time today = startOfDay(now);
  // Both ends count: an Ahead of 7 looks at up to eight days, today included, and stops early once
  // `count` days are found.
  for (int j = 0; j <= sc.Ahead && static_cast<int>(out.size()) < count; j++) {
    Time day = today.AddDays(j);
    if (freeTimes(s.SQL(), sc, day, now, minutes, 0).empty()) continue;
    out.push_back({day.Format("%Y-%m-%d"), dayLabel(day, now)});
  }
  return out;
}

// Emptying book_at also takes the order out of what bookings returns, which frees the time it
// held.
void SetBookDay(Settings& s, int64_t orderID, std::string_view day) {
  (void)s.SQL().Exec("UPDATE orders SET book_day = ?, book_at = '', updated = ? WHERE id = ?", day,
                     Stamp(s.Now()), orderID);
}

// The time must be in the "YYYY-MM-DD HH:MM" form, since bookings skips texts it cannot read.
// While the order is still a cart, the stored time does not hold the slot against others.
void SetBookAt(Settings& s, int64_t orderID, std::string_view at, int minutes) {
  (void)s.SQL().Exec("UPDATE orders SET book_at = ?, book_min = ?, updated = ? WHERE id = ?", at,
                     minutes, Stamp(s.Now()), orderID);
}

// Freeing a time that is not blocked succeeds too, since a DELETE that matches no row is no error.
base::Error Block(Settings& s, std::string_view at, bool on) {
  if (!parseBookTime(at)) return base::Error::Format("bad time {}", base::Quote(at));
  auto res = on ? s.SQL().Exec("INSERT OR IGNORE INTO blocks (at) VALUES (?)", at)
                : s.SQL().Exec("DELETE FROM blocks WHERE at = ?", at);
  return res.error();
}

}  // namespace shop
