// The week calendar over a real listener on 127.0.0.1: the grid of a
// fixture week (bookings, free, removed and past starts, closed and special
// dates, the present minute), the actions with their redirects and texts,
// customers told of moves and cancellations through the bot, and escaping.
#include "shop/console/calendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "shop/bot/bot.h"
#include "shop/console/booking.h"
#include "shop/hours/availability.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the messaging side: the bot sends through it and the test reads what was sent.
// Sending happens while the HTTP server handles a request and reading happens in the test, so both
// lists and errors are kept under one mutex.
class Recorder : public shop::Sender {
 public:
  struct Sent {
    Customer c;  // to whom
    Out o;       // what
  };
  base::Error Send(const Customer& c, const Out& o) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back({c, o});
    // The message is recorded before the result is given, so a failed send appears in sent() too.
    // A default Error means success.
    return fail_;
  }
  // Returns a copy, so the caller can look through it without holding the lock.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  // The error stays in force for later sends until another call replaces it.
  void fail(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  base::Error fail_;
};

// The fixture week: Mon 16 to Sun 22 Nov 2026, now Wed 18 Nov 10:05.
// Weekly hours Mon-Sat 09:00-17:00, slot 30.
class CalendarTest : public ::testing::Test {
 protected:
  // The store and its settings come first, then the bot that uses the store, then the routes that
  // use both. Serving comes last, so no request can meet a half-built fixture.
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    ASSERT_FALSE(s_->Set("sells", "services"));
    ASSERT_FALSE(s_->Set("slot_minutes", "30"));
    ASSERT_FALSE(s_->Set("work_days", "Mon-Sat"));
    ASSERT_FALSE(s_->Set("open_hours", "09:00-17:00"));
    // With 30-minute slots the three lengths cover rounding up (45 becomes two slots), an exact
    // fit (30) and a two-slot service (60).
    service("SVC-FAC", "Facial", 45);
    service("SVC-CUT", "Haircut", 30);
    service("SVC-LONG", "Massage", 60);
    bot_ = std::make_shared<Bot>();
    bot_->S = s_;
    bot_->Send = sender_;
    // The clock reads now_ on each call, so a test that changes the member changes the present for
    // later requests.
    bot_->Now = [this] { return now_; };
    deps_.Frame.S = s_;
    deps_.Bot = bot_;
    deps_.Dir = tmp_.str();
    router_ = std::make_shared<base::Router>();
    CalendarRoutes(*router_, deps_);
    httptest::ServeLocal(*router_, &server_, &base_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed ASSERT, and then there may be
    // no server yet.
    if (server_) server_->Stop();
  }
  void service(const std::string& sku, const std::string& name, int64_t minutes) {
    Product p;
    p.SKU = sku;
    p.Name = name;
    p.Kind = "service";
    p.Minutes = minutes;
    p.Price = 100;
    ASSERT_FALSE(s_->UpsertProduct(p));
  }
  // Books straight through the store, without HTTP. On failure it returns 0, which is no order
  // number, because numbering starts at 1042.
  int64_t walkin(const std::string& name, const std::string& sku, const std::string& at) {
    auto id = ManualBooking(*s_, name, "", sku, at);
    EXPECT_TRUE(id.ok()) << at << ": " << (id.ok() ? "" : id.error().message());
    return id.ok() ? *id : 0;
  }
  // A booking a Telegram customer made in the chat.
  int64_t chatBooking(const std::string& at) {
    // "tg:77" is the customer's key and "77" the chat address, which is the value the Recorder
    // later sees as JID.
    auto c = s_->Customer("tg:77", "Tom", "77");
    EXPECT_TRUE(c.ok());
    s_->SetCustomerChannel(c->ID, "telegram", "");
    auto cart = s_->EnsureCart(c->ID);
    EXPECT_TRUE(cart.ok() && *cart);
    // The optional is dereferenced at once, so SetUp must have stored SVC-CUT. The lambda's copy
    // outlives the product list, which is local to it.
    Product p = *[&] {
      auto ps = s_->Products();
      for (const Product& x : *ps)
        if (x.SKU == "SVC-CUT") return std::make_optional(x);
      return std::optional<Product>();
    }();
    EXPECT_FALSE(s_->AddItem((*cart)->ID, p, 1));
    // Sets the time on the cart before it is read again on the next line, because Confirm is given
    // that fresh copy. The 30 is the length of SVC-CUT.
    SetBookAt(*s_, (*cart)->ID, at, 30);
    auto o = s_->Order((*cart)->ID);
    ConfirmOptions opts;
    opts.OwnerBooking = true;
    auto inv = s_->Confirm(**o, opts);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    // The confirmed cart is the order: both have the same id.
    return (*cart)->ID;
  }

  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "") {
    // Redirects are not followed, because the tests need the 303 itself and its Location header.
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    // A failed request gives an empty response, so the caller's own checks still run and report.
    return res.ok() ? *res : base::HttpResponse{};
  }
  // Posts a form; the redirect's query values after checking the 303.
  base::FormValues Post(const std::string& path, const std::string& form) {
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    const std::string loc = r.Headers.Get("Location");
    // rfind with position 0 looks for a match at the start only, so this tests for a prefix.
    EXPECT_EQ(loc.rfind("/calendar?", 0), 0u) << loc;
    // If there is no question mark, find gives npos, and npos + 1 wraps to 0. The whole text is
    // then parsed and nothing throws.
    return base::ParseQuery(loc.substr(loc.find('?') + 1));
  }
  std::string Msg(const std::string& path, const std::string& form) { return Post(path, form).Get("msg"); }

  // Columns are grid columns, not weekday numbers: Monday is 2 and Sunday is 8.
  std::vector<calItem> itemsOn(const calWeek& w, int col) {
    std::vector<calItem> out;
    for (const calItem& it : w.Items)
      if (it.Col == col) out.push_back(it);
    return out;
  }
  // Gives the first match, or null when there is none. The pointer leads into w, so w must outlive
  // it; a temporary week works only while the result is used in the same expression.
  const calItem* find(const calWeek& w, const std::string& kind, const std::string& at) {
    for (const calItem& it : w.Items)
      if (it.Kind == kind && it.At == at) return &it;
    return nullptr;
  }

  // The order of the members matters on destruction, which runs from the bottom up: the server
  // goes before the router, the bot and the store that its handlers use, and the directory goes
  // last.
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::shared_ptr<Recorder> sender_ = std::make_shared<Recorder>();
  std::shared_ptr<Bot> bot_;
  Time now_ = Time::Local(2026, 11, 18, 10, 5);
  CalendarDeps deps_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

TEST(CalendarHelpers, MondayAndMinutes) {
  // A Sunday belongs to the Monday six days before it, and the time of day is dropped.
  EXPECT_EQ(mondayOf(Time::Local(2026, 11, 22, 23, 59)).Format("%Y-%m-%d %H:%M"), "2026-11-16 00:00");
  EXPECT_EQ(mondayOf(Time::Local(2026, 11, 16, 8)).Format("%Y-%m-%d %H:%M"), "2026-11-16 00:00");
  // 1 January 2027 is a Friday, so its week starts in the old year.
  EXPECT_EQ(mondayOf(Time::Local(2027, 1, 1)).Format("%Y-%m-%d"), "2026-12-28");
  // 13 * 60 + 45 = 825.
  EXPECT_EQ(minutesOf(Time::Local(2026, 11, 16, 13, 45)), 825);
}

// Builds one week that holds each kind of day and item, then checks it by calling buildWeek
// directly, without HTTP. Row numbers below follow from row = (minute - Top) / 15 + 1, with Top at
// 420.
TEST_F(CalendarTest, FixtureWeekGrid) {
  // Saturday's special hours take the two bookings at the edges of the
  // day; once the date is back to its usual hours they lie outside them.
  ASSERT_FALSE(SetOverride(*s_, "2026-11-21", {{420, 1140}}));
  const int64_t early = walkin("Early", "SVC-CUT", "2026-11-21 07:30");
  const int64_t late = walkin("Late", "SVC-LONG", "2026-11-21 17:30");
  // Deleting the override does not touch the bookings. They stay in the store and must stretch the
  // grid beyond 09:00 to 17:00.
  ASSERT_FALSE(DelOverride(*s_, "2026-11-21"));
  const int64_t fac = walkin("Asha", "SVC-FAC", "2026-11-16 10:00");
  ASSERT_FALSE(Block(*s_, "2026-11-17 11:00", true));
  // An empty list of ranges closes the date, while a list with ranges replaces the weekly hours,
  // here with 12:00 to 14:00.
  ASSERT_FALSE(SetOverride(*s_, "2026-11-19", {}));           // Thu closed
  ASSERT_FALSE(SetOverride(*s_, "2026-11-20", {{720, 840}}));  // Fri special

  // The week may be given as any day in it: Thursday the 19th leads back to Monday the 16th. The
  // last two arguments, the day and the booking to move, are empty here.
  calWeek w = buildWeek(*s_, now_, "2026-11-19", "", "");
  EXPECT_EQ(w.Week, "2026-11-16");
  EXPECT_EQ(w.Day, "2026-11-18");  // today lies in the week
  EXPECT_EQ(w.Range, "16 Nov \u2013 22 Nov 2026");
  EXPECT_EQ(w.Prev, "2026-11-09");
  EXPECT_EQ(w.Next, "2026-11-23");
  // 07:30 rounds down to 07:00, 18:30 up to 19:00.
  EXPECT_EQ(w.Top, 420);
  // A row is a quarter of an hour: 07:00 to 19:00 is 720 minutes, and 720 / 15 = 48.
  EXPECT_EQ(w.Rows, 48);
  // One label per full hour, four rows apart: 7 AM is in row 1 and 6 PM in row 1 + 11 * 4 = 45.
  // The closing hour, 19:00, gets none.
  ASSERT_EQ(w.Labels.size(), 12u);
  EXPECT_EQ(w.Labels[0].Row, 1);
  EXPECT_EQ(w.Labels[0].Text, "7:00 AM");
  EXPECT_EQ(w.Labels[11].Row, 45);
  EXPECT_EQ(w.Labels[11].Text, "6:00 PM");

  ASSERT_EQ(w.Days.size(), 7u);
  const calDay& mon = w.Days[0];
  EXPECT_EQ(mon.Label, "Mon 16 Nov");
  EXPECT_EQ(mon.Short, "Mon 16");
  // A day's column is its index plus 2, so Days[0] is in column 2.
  EXPECT_EQ(mon.Col, 2);
  EXPECT_TRUE(mon.Past);
  EXPECT_TRUE(mon.Open);
  EXPECT_EQ(mon.Bookings, 1);
  EXPECT_TRUE(w.Days[2].Today);
  EXPECT_TRUE(w.Days[2].Sel);
  EXPECT_FALSE(w.Days[2].Past);
  EXPECT_TRUE(w.Days[3].Closed);
  EXPECT_FALSE(w.Days[3].Open);
  EXPECT_TRUE(w.Days[4].Special);
  EXPECT_TRUE(w.Days[4].Open);
  // Counts both Saturday bookings although they lie outside the usual hours.
  EXPECT_EQ(w.Days[5].Bookings, 2);
  EXPECT_FALSE(w.Days[6].Open);

  // Monday: one open range, the 45-minute booking spans two 30-minute slots.
  std::vector<calItem> m = itemsOn(w, 2);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].Kind, "open");
  // 09:00 is (540 - 420) / 15 + 1 = 9, and eight open hours are 32 rows.
  EXPECT_EQ(m[0].Row, 9);
  EXPECT_EQ(m[0].Span, 32);
  const calItem* booked = find(w, "booked", "2026-11-16 10:00");
  ASSERT_TRUE(booked);
  // 10:00 is (600 - 420) / 15 + 1 = 13. The 45 minutes are rounded up to two slots, which gives 4
  // rows and an end at 11:00 rather than 10:45.
  EXPECT_EQ(booked->Row, 13);
  EXPECT_EQ(booked->Span, 4);
  EXPECT_EQ(booked->Time, "10:00 AM");
  EXPECT_EQ(booked->Until, "11:00 AM");
  ASSERT_TRUE(booked->Booking);
  EXPECT_EQ(booked->Booking->OrderID, fac);
  EXPECT_EQ(booked->Booking->Name, "Asha");
  EXPECT_EQ(booked->Booking->Service, "Facial");
  // A start covered by a booking gets no item of its own, neither at the booking's first slot nor
  // at its second. The next one, 11:00, shows again.
  EXPECT_FALSE(find(w, "past", "2026-11-16 10:00"));
  EXPECT_FALSE(find(w, "past", "2026-11-16 10:30"));
  EXPECT_TRUE(find(w, "past", "2026-11-16 11:00"));
  int monStarts = 0;
  // The comparison counts as 1 or 0, so this adds up the past starts.
  for (const calItem& it : m) monStarts += it.Kind == "past";
  EXPECT_EQ(monStarts, 14);  // 16 starts 09:00-16:30 less the two under the booking

  // Tuesday's removed start shows as removed, though it is past.
  const calItem* blocked = find(w, "blocked", "2026-11-17 11:00");
  ASSERT_TRUE(blocked);
  // A removed start covers one slot: 30 minutes are 2 rows.
  EXPECT_EQ(blocked->Span, 2);

  // Today: starts up to the present minute are past, later ones free; the
  // present minute's line.
  EXPECT_TRUE(find(w, "past", "2026-11-18 10:00"));
  const calItem* free = find(w, "free", "2026-11-18 10:30");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->Time, "10:30 AM");
  EXPECT_EQ(free->Until, "11:00 AM");
  // (630 - 420) / 15 + 1 = 15.
  EXPECT_EQ(free->Row, 15);
  // No booking is being moved in this view, so a free start is not a move target.
  EXPECT_FALSE(free->MoveTo);
  int nows = 0;
  for (const calItem& it : w.Items) {
    if (it.Kind != "now") continue;
    nows++;
    EXPECT_EQ(it.Col, 4);
    // 10:05 is minute 605, and (605 - 420) / 15 rounds down to 12, so the line sits in row 13, the
    // quarter hour that holds the present minute.
    EXPECT_EQ(it.Row, 13);
    EXPECT_EQ(it.Span, 1);
  }
  // Counting matters because the checks inside the loop would pass if there were no such item.
  EXPECT_EQ(nows, 1);

  // Thursday closed: nothing on it; Friday: the special range only.
  EXPECT_TRUE(itemsOn(w, 5).empty());
  std::vector<calItem> fri = itemsOn(w, 6);
  // The open range comes first, then the starts in time order: 12:00, 12:30, 13:00 and 13:30. A
  // start at 14:00 would be past the end of the range.
  ASSERT_EQ(fri.size(), 5u);
  EXPECT_EQ(fri[0].Kind, "open");
  EXPECT_EQ(fri[0].Row, 21);
  EXPECT_EQ(fri[4].At, "2026-11-20 13:30");

  // Saturday: bookings outside the usual hours still show, with their ends.
  const calItem* lateItem = find(w, "booked", "2026-11-21 17:30");
  ASSERT_TRUE(lateItem);
  EXPECT_EQ(lateItem->Booking->OrderID, late);
  // 17:30 is (1050 - 420) / 15 + 1 = 43, and 60 minutes fill 4 rows up to 18:30.
  EXPECT_EQ(lateItem->Row, 43);
  EXPECT_EQ(lateItem->Span, 4);
  EXPECT_EQ(lateItem->Until, "6:30 PM");
  ASSERT_TRUE(find(w, "booked", "2026-11-21 07:30"));
  EXPECT_EQ(find(w, "booked", "2026-11-21 07:30")->Booking->OrderID, early);
  EXPECT_TRUE(itemsOn(w, 8).empty());  // Sunday

  // Moving: every free start can take the booking.
  calWeek mv = buildWeek(*s_, now_, "2026-11-16", "2026-11-20", std::to_string(fac));
  EXPECT_EQ(mv.Day, "2026-11-20");
  EXPECT_EQ(mv.Move, fac);
  EXPECT_TRUE(find(mv, "free", "2026-11-20 12:00")->MoveTo);
  // A removed start is no target even while a booking is being moved.
  EXPECT_FALSE(find(mv, "blocked", "2026-11-17 11:00")->MoveTo);
  EXPECT_EQ(find(mv, "free", "2026-11-20 12:00")->Move, fac);
  // Items carry the selected mark of their day, here Friday the 20th.
  EXPECT_TRUE(find(mv, "free", "2026-11-20 12:00")->Sel);
}

TEST_F(CalendarTest, EmptyWeekAndEdges) {
  ASSERT_FALSE(s_->Set("work_days", "Sun"));
  // An Avail without ranges leaves all weekdays closed, so nothing can come from the weekly hours.
  ASSERT_FALSE(SetAvail(*s_, Avail{}));
  calWeek w = buildWeek(*s_, now_, "bad", "2026-12-01", "x");
  EXPECT_EQ(w.Week, "2026-11-16");  // unreadable week: this week
  EXPECT_EQ(w.Day, "2026-11-18");   // a day outside the week is ignored
  EXPECT_EQ(w.Move, 0);
  // With no range and no booking the grid still spans 09:00 to 17:00: it starts at minute 540 and
  // has 32 quarter-hour rows.
  EXPECT_EQ(w.Top, 540);
  EXPECT_EQ(w.Rows, 32);
  ASSERT_EQ(w.Items.size(), 1u);  // only the present minute
  EXPECT_EQ(w.Items[0].Kind, "now");

  // Another week has no present minute; a start at exactly now is past.
  Avail a;
  // Weekdays count from Sunday as 0, so index 3 is Wednesday. A start at 10:30 would end at 11:00,
  // past 10:45, and is left out.
  a.Week[3] = {{540, 645}};  // 09:00-10:45 with 30-minute slots: 09:00, 09:30, 10:00
  ASSERT_FALSE(SetAvail(*s_, a));
  calWeek other = buildWeek(*s_, now_, "2026-11-25", "", "");
  EXPECT_EQ(other.Week, "2026-11-23");
  // Today is not in that week and no day was asked for, so its Monday is selected.
  EXPECT_EQ(other.Day, "2026-11-23");
  for (const calItem& it : other.Items) EXPECT_NE(it.Kind, "now");
  std::vector<std::string> starts;
  for (const calItem& it : other.Items)
    if (it.Kind == "free") starts.push_back(it.At);
  EXPECT_EQ(starts, (std::vector<std::string>{"2026-11-25 09:00", "2026-11-25 09:30", "2026-11-25 10:00"}));
  // The present is passed in as 09:30 exactly, apart from the fixture's clock, to test the
  // boundary: a start equal to now is already past.
  calWeek exact = buildWeek(*s_, Time::Local(2026, 11, 18, 9, 30), "", "", "");
  EXPECT_TRUE(find(exact, "past", "2026-11-18 09:30"));
  EXPECT_TRUE(find(exact, "free", "2026-11-18 10:00"));
}

TEST_F(CalendarTest, CloseAndReopenADay) {
  walkin("A", "SVC-CUT", "2026-11-21 10:00");
  walkin("B", "SVC-CUT", "2026-11-21 11:00");
  // Closing a date with bookings succeeds and the message counts them, since the owner has to deal
  // with each one.
  base::FormValues q = Post("/calendar/day", "date=2026-11-21&week=2026-11-16&day=2026-11-21");
  EXPECT_EQ(q.Get("msg"),
            "Sat 21 Nov is closed: customers cannot book it. 2 booking(s) on that day are still there: move or cancel them.");
  EXPECT_EQ(q.Get("week"), "2026-11-16");
  EXPECT_EQ(q.Get("day"), "2026-11-21");
  // The redirect's keys come in alphabetical order.
  base::HttpResponse raw = Do("POST", "/calendar/day", "date=2026-11-20&week=2026-11-16&day=2026-11-21");
  EXPECT_EQ(raw.Headers.Get("Location"),
            "/calendar?day=2026-11-21&msg=Fri+20+Nov+is+closed%3A+customers+cannot+book+it.&week=2026-11-16");
  calWeek w = buildWeek(*s_, now_, "2026-11-16", "", "");
  EXPECT_TRUE(w.Days[5].Closed);
  EXPECT_EQ(w.Days[5].Bookings, 2);  // the bookings stay
  EXPECT_TRUE(find(w, "booked", "2026-11-21 10:00"));

  // With open=1 the same address takes the closure away, and the date follows the weekly hours
  // again.
  EXPECT_EQ(Msg("/calendar/day", "date=2026-11-21&open=1&week=2026-11-16"), "Sat 21 Nov is back to your usual hours.");
  EXPECT_FALSE(buildWeek(*s_, now_, "2026-11-16", "", "").Days[5].Closed);
  // The date is in day-month-year order, which is not accepted. The request still ends in a
  // redirect with a message, not in an error page.
  base::FormValues bad = Post("/calendar/day", "date=21-11-2026&week=");
  EXPECT_EQ(bad.Get("msg"), "Pick a day.");
  EXPECT_TRUE(bad.Has("week"));  // posted empty, still there
  EXPECT_FALSE(bad.Has("day"));
}

TEST_F(CalendarTest, RemoveAndRestoreAStart) {
  // The + in the form stands for the space between date and time. Only this start on this date is
  // taken away.
  EXPECT_EQ(Msg("/calendar/block", "at=2026-11-20+10:00&on=1&week=2026-11-16"),
            "Fri 20 Nov 10:00 removed: customers cannot book it.");
  // The temporary week lives until the end of the full expression, which is long enough to test
  // the pointer for null.
  EXPECT_TRUE(find(buildWeek(*s_, now_, "2026-11-16", "", ""), "blocked", "2026-11-20 10:00"));
  EXPECT_EQ(Msg("/calendar/block", "at=2026-11-20+10:00&on=0&week=2026-11-16"), "Fri 20 Nov 10:00 restored.");
  EXPECT_TRUE(find(buildWeek(*s_, now_, "2026-11-16", "", ""), "free", "2026-11-20 10:00"));
  // The text of the failure is shown as the message, with the posted value in quotes.
  EXPECT_EQ(Msg("/calendar/block", "at=soon&on=1&week=2026-11-16"), "bad time \"soon\"");
}

TEST_F(CalendarTest, MoveTellsAChatCustomerOnly) {
  // The chat booking is moved to 14:00 first, and the refusal further down depends on that slot
  // being taken.
  const int64_t chat = chatBooking("2026-11-19 10:00");
  EXPECT_EQ(Msg("/calendar/move", "order=" + std::to_string(chat) + "&at=2026-11-19+14:00&week=2026-11-16"),
            "Booking " + std::to_string(chat) + " moved to 2026-11-19 14:00.");
  EXPECT_EQ((*s_->Order(chat))->BookAt, "2026-11-19 14:00");
  auto sent = sender_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].c.JID, "77");
  // The customer is told the state of the booking and its new time, not the old one.
  EXPECT_EQ(sent[0].o.Text,
            "Booking " + std::to_string(chat) + ": Waiting for payment. Time: Thu 19 Nov 14:00.");

  const int64_t walk = walkin("Wanda", "SVC-CUT", "2026-11-19 11:00");
  EXPECT_EQ(Msg("/calendar/move", "order=" + std::to_string(walk) + "&at=2026-11-19+15:00&week=2026-11-16"),
            "Booking " + std::to_string(walk) + " moved to 2026-11-19 15:00.");
  // The walk-in has no chat address, so the move succeeds and the count stays at the one earlier
  // message.
  EXPECT_EQ(sender_->sent().size(), 1u);

  // 14:00 now belongs to the chat booking. The refused move reports the same text as a refused
  // booking.
  EXPECT_EQ(Msg("/calendar/move", "order=" + std::to_string(walk) + "&at=2026-11-19+14:00&week=2026-11-16"),
            "2026-11-19 14:00 is not a free time");
  // An order number that cannot be read counts as 0, which no order has.
  EXPECT_EQ(Msg("/calendar/move", "order=abc&at=2026-11-19+16:00&week=2026-11-16"), "order 0 not found");
  EXPECT_EQ(sender_->sent().size(), 1u);
}

TEST_F(CalendarTest, CancelTellsTheCustomerOrSaysWhyNot) {
  const int64_t walk = walkin("Wanda", "SVC-CUT", "2026-11-19 11:00");
  EXPECT_EQ(Msg("/calendar/cancel", "order=" + std::to_string(walk) + "&week=2026-11-16"),
            "Booking " + std::to_string(walk) + " cancelled.");
  EXPECT_TRUE(sender_->sent().empty());
  EXPECT_EQ((*s_->Order(walk))->Status, "cancelled");
  // Cancelling gives the start back: it is free again, not removed.
  EXPECT_TRUE(find(buildWeek(*s_, now_, "2026-11-16", "", ""), "free", "2026-11-19 11:00"));

  const int64_t chat = chatBooking("2026-11-19 10:00");
  EXPECT_EQ(Msg("/calendar/cancel", "order=" + std::to_string(chat) + "&week=2026-11-16"),
            "Booking " + std::to_string(chat) + " cancelled.");
  ASSERT_EQ(sender_->sent().size(), 1u);
  EXPECT_THAT(sender_->sent()[0].o.Text, HasSubstr("is cancelled"));

  const int64_t chat2 = chatBooking("2026-11-19 12:00");
  // From here on sends fail. The cancellation still stands, and the message tells the owner that
  // the customer does not know.
  sender_->fail(base::Error::New("telegram is down"));
  EXPECT_EQ(Msg("/calendar/cancel", "order=" + std::to_string(chat2) + "&week=2026-11-16"),
            "Booking " + std::to_string(chat2) + " cancelled. The customer was NOT told: telegram is down");

  // Cancelling twice is refused, and the message gives the order's state as shown to people,
  // "Cancelled", not the stored "cancelled".
  EXPECT_EQ(Msg("/calendar/cancel", "order=" + std::to_string(walk) + "&week=2026-11-16"),
            "order " + std::to_string(walk) + " is \"Cancelled\"; it cannot be cancelled");
  EXPECT_EQ(Msg("/calendar/cancel", "order=99999&week=2026-11-16"), "order 99999 not found");
}

TEST_F(CalendarTest, BookAWalkIn) {
  base::FormValues q =
      Post("/calendar/book", "name=+Ana+&phone=&service=SVC-CUT&at=2026-11-23T10:00&week=2026-11-23&day=2026-11-23");
  const std::string msg = q.Get("msg");
  EXPECT_THAT(msg, ::testing::MatchesRegex("Booked Ana at 2026-11-23 10:00 \\(booking [0-9]+\\)\\."));
  EXPECT_EQ(q.Get("day"), "2026-11-23");
  // Looking up the key walkin:Ana finds the order only if the spaces around the name were cut off
  // before the customer was stored.
  auto o = s_->LatestOrder(s_->Customer("walkin:Ana", "", "")->ID);
  ASSERT_TRUE(o.ok() && *o);
  EXPECT_EQ((*o)->Channel, "walk-in");
  EXPECT_EQ((*o)->Status, "awaiting_payment");

  EXPECT_EQ(Msg("/calendar/book", "name=Ana&service=SVC-CUT&at=2026-11-23+10:00&week=2026-11-23"),
            "Not booked: 2026-11-23 10:00 is not a free time");
  EXPECT_EQ(Msg("/calendar/book", "name=Ana&service=SVC-CUT&at=2026-11-23+10:15&week=2026-11-23"),
            "Not booked: 2026-11-23 10:15 is not a free time");
  EXPECT_THAT(Msg("/calendar/book", "name=Ana&service=SVC-CUT&at=2026-11-24+16:30&week=2026-11-23"),
              HasSubstr("Booked Ana at 2026-11-24 16:30"));
  // Two reasons apply: the booking just above holds 16:30, and 60 minutes from there would end at
  // 17:30, after closing.
  EXPECT_EQ(Msg("/calendar/book", "name=Ana&service=SVC-LONG&at=2026-11-24+16:30&week=2026-11-23"),
            "Not booked: 2026-11-24 16:30 is not a free time");
  // A name of one space is as good as none. This check and the one for an empty time come before
  // the booking is tried, so the message lacks "Not booked:".
  EXPECT_EQ(Msg("/calendar/book", "name=+&service=SVC-CUT&at=2026-11-23+11:00&week=2026-11-23"),
            "Give a name and a time.");
  EXPECT_EQ(Msg("/calendar/book", "name=Ana&service=SVC-CUT&at=&week=2026-11-23"), "Give a name and a time.");
  EXPECT_EQ(Msg("/calendar/book", "name=Ana&service=NOPE&at=2026-11-23+11:00&week=2026-11-23"),
            "Not booked: pick a service");
}

TEST_F(CalendarTest, PageEscapesCustomerTexts) {
  // Three texts from outside reach the page: the customer's name from the store, and msg and at
  // from the address. Each is tested for the absence of its raw form, and the first two also for
  // the presence of the escaped form.
  walkin("<img src=x onerror=alert(1)>", "SVC-CUT", "2026-11-19 10:00");
  base::HttpResponse r =
      Do("GET", "/calendar?week=2026-11-16&day=2026-11-19&msg=%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E"
                "&at=%22%3E%3Cb%3E");
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r.Body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(r.Body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(r.Body, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(r.Body, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  // The value of at decodes to a quote, a bracket and a tag, which would end an attribute and
  // start an element if it were put in as it is.
  EXPECT_THAT(r.Body, Not(HasSubstr("\"><b>")));
  // The page's own parts.
  EXPECT_THAT(r.Body, HasSubstr("16 Nov \u2013 22 Nov 2026"));
  EXPECT_THAT(r.Body, HasSubstr(R"(href="/calendar?week=2026-11-09")"));
  EXPECT_THAT(r.Body, HasSubstr("Add a walk-in or phone booking"));
  EXPECT_THAT(r.Body, HasSubstr(R"(<option value="SVC-CUT">Haircut (30 min)</option>)"));
  EXPECT_THAT(r.Body, HasSubstr("Close Fri 20 Nov for bookings?"));
  EXPECT_THAT(r.Body, HasSubstr(R"(action="/calendar/cancel")"));
  EXPECT_THAT(r.Body, HasSubstr("? The time becomes free and the customer is told."));
  // A start's button posts its own time through the page's shared form.
  EXPECT_THAT(r.Body, HasSubstr(R"(<form id="cal-rm" method="post" action="/calendar/block"><input type="hidden" name="week" value="2026-11-16"><input type="hidden" name="day" value="2026-11-19"><input type="hidden" name="on" value="1"></form>)"));
  // The form attribute ties a button to a form elsewhere on the page by its id, so one form with
  // the shared hidden fields serves the starts. The text must match exactly, including the order
  // of the attributes.
  EXPECT_THAT(r.Body, HasSubstr(R"(<button form="cal-rm" name="at" value="2026-11-20 10:00" title="Remove this slot on this date only">Remove</button>)"));
  // The time in the link is percent-encoded, with %20 for the space and %3a for the colon, and the
  // ampersands are escaped for HTML. The part after # jumps to the booking form.
  EXPECT_THAT(r.Body, HasSubstr(R"(href="/calendar?week=2026-11-16&amp;day=2026-11-19&amp;at=2026-11-20%2010%3a00#book">Book</a>)"));

  // 1042 is the booking made at the top of this test, the first order in a new store.
  base::HttpResponse moving = Do("GET", "/calendar?week=2026-11-16&move=1042");
  EXPECT_THAT(moving.Body, HasSubstr("Moving booking 1042: pick a free time"));
  EXPECT_THAT(moving.Body, HasSubstr("Move here"));
}

}  // namespace
}  // namespace shop::console
