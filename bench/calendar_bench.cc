// The owner's week calendar with 200 bookings, rendered server-side through
// the real route and page templates, beside the free-times computation
// alone for the same week (the seven days' free starts read from the same
// database).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "shop/console/calendar.h"
#include "shop/hours/availability.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"

namespace {

struct Fixture {
  vendara_test::TempDir tmp{"calendar_bench_"};  // removed with the fixture
  std::shared_ptr<shop::Store> store;
  std::shared_ptr<base::Router> router;
  shop::Time monday = shop::Time::Local(2026, 11, 16);
  shop::Time now = shop::Time::Local(2026, 11, 16, 6, 0);

  Fixture() {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    monday = shop::Time::Local(2026, 11, 16);
    now = shop::Time::Local(2026, 11, 16, 6, 0);
    auto s = shop::OpenStore(tmp.str("shop.db"));
    if (!s.ok()) {
      fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::abort();
    }
    store = std::move(*s);
    // Seven days open 07:00-23:00 in 15-minute slots; 200 bookings spread
    // over the week, about 29 a day.
    shop::Avail a;
    for (auto& d : a.Week) d = {{7 * 60, 23 * 60}};
    (void)shop::SetAvail(*store, a);
    (void)store->Set("slot_minutes", "15");
    (void)store->Set("sells", "services");
    auto tx = store->DB.Begin();
    if (!tx.ok()) std::abort();
    (void)tx->Exec("INSERT INTO customers (phone, name, created) VALUES ('bench', 'Bench', '')");
    (void)tx->Exec(
        "INSERT INTO products (sku, name, price, stock, kind, minutes)"
        " VALUES ('SVC', 'Massage', 900, 0, 'service', 60)");
    for (int i = 0; i < 200; i++) {
      int minute = 7 * 60 + (i * 37) % (16 * 60);
      shop::Time at = monday.AddDays(i % 7).AddMinutes(minute - minute % 15);
      auto r = tx->Exec(
          "INSERT INTO orders (customer_id, status, created, updated, book_at, book_min)"
          " SELECT MAX(id), 'paid', '', '', ?, ? FROM customers",
          at.Format("%Y-%m-%d %H:%M"), 15 + 15 * (i % 2));
      if (!r.ok()) std::abort();
      (void)tx->Exec(
          "INSERT INTO order_items (order_id, product_id, name, qty, price)"
          " SELECT (SELECT MAX(id) FROM orders), id, name, 1, price FROM products WHERE sku = 'SVC'");
    }
    if (tx->Commit()) std::abort();
    router = std::make_shared<base::Router>();
    shop::app::CalendarDeps d;
    d.Frame.S = store;
    shop::app::CalendarRoutes(*router, d);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// GET /calendar for the week, through the router: reads, grid, template.
void BM_CalendarPage(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    base::Request req("GET", "/calendar?week=2026-11-16", base::Headers{{"Host", "127.0.0.1:2007"}}, "", "127.0.0.1:1",
                      base::Background());
    base::Response res;
    f.router->ServeHTTP(req, res);
    if (res.Status() != 200) {
      fprintf(stderr, "calendar: %d %s\n", res.Status(), res.BodyText().c_str());
      std::abort();
    }
    bytes = res.BodyText().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CalendarPage)->Unit(benchmark::kMicrosecond);

// The week's grid alone (reads and layout, no template).
void BM_CalendarGrid(benchmark::State& state) {
  Fixture& f = F();
  size_t items = 0;
  for (auto _ : state) {
    shop::app::calWeek w = shop::app::buildWeek(*f.store, f.now, "2026-11-16", "", "");
    items = w.Items.size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_CalendarGrid)->Unit(benchmark::kMicrosecond);

// The free starts of the same seven days, read from the database.
void BM_WeekFreeTimes(benchmark::State& state) {
  Fixture& f = F();
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (int k = 0; k < 7; k++) n += shop::FreeTimes(*f.store, f.monday.AddDays(k), f.now, 15, 0).size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["free_starts"] = static_cast<double>(n);
}
BENCHMARK(BM_WeekFreeTimes)->Unit(benchmark::kMicrosecond);

}  // namespace
