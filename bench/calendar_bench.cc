// The owner's week calendar with 200 bookings, rendered server-side through
// the real route and page templates, beside the free-times computation
// alone for the same week (the seven days' free starts read from the same
// database).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "bench/booked_week.h"
#include "shop/console/calendar.h"

namespace {

struct Fixture {
  shop::Time monday = (bench::UseShopTimeZone(), shop::Time::Local(2026, 11, 16));
  shop::Time now = shop::Time::Local(2026, 11, 16, 6, 0);
  bench::BookedWeek week{"calendar_bench_", monday, 200};  // the shop and its bookings
  std::shared_ptr<shop::Store>& store = week.store;
  std::shared_ptr<base::Router> router = std::make_shared<base::Router>();

  Fixture() {
    shop::console::CalendarDeps d;
    d.Frame.S = store;
    shop::console::CalendarRoutes(*router, d);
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
    shop::console::calWeek w = shop::console::buildWeek(*f.store, f.now, "2026-11-16", "", "");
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
