// Free times of one day in a week holding 200 bookings, read from a real
// shop database, beside the same computation on rows already in memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shop/store/db.h"
#include "shop/hours/services.h"
#include "tests/common/temp_dir.h"

namespace {

struct Fixture {
  vendara_test::TempDir tmp{"free_times_bench_"};  // removed with the fixture
  std::shared_ptr<shop::Store> store;
  shop::Time day;
  shop::Time now;

  Fixture() {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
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
    day = shop::Time::Local(2026, 11, 18);
    now = shop::Time::Local(2026, 11, 18, 6, 0);
    SeedBookings(*store, shop::Time::Local(2026, 11, 15), 200);
  }
  ~Fixture() { store.reset(); }

  // n paid orders of one customer, spread evenly over the week from
  // weekStart, each 15 or 30 minutes long.
  static void SeedBookings(shop::Store& s, shop::Time weekStart, int n) {
    auto tx = s.DB.Begin();
    if (!tx.ok()) std::abort();
    (void)tx->Exec("INSERT INTO customers (phone, name, created) VALUES ('bench', 'Bench', '')");
    (void)tx->Exec(
        "INSERT INTO products (sku, name, price, stock, kind, minutes)"
        " VALUES ('SVC', 'Massage', 900, 0, 'service', 60)");
    for (int i = 0; i < n; i++) {
      int minute = 7 * 60 + (i * 37) % (16 * 60);
      shop::Time at = weekStart.AddDays(i % 7).AddMinutes(minute - minute % 15);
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
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FreeTimesFromDatabase(benchmark::State& state) {
  Fixture& f = F();
  size_t n = 0;
  for (auto _ : state) {
    auto times = shop::FreeTimes(*f.store, f.day, f.now, 15, 0);
    n = times.size();
    benchmark::DoNotOptimize(times);
  }
  state.counters["free_starts"] = static_cast<double>(n);
}
BENCHMARK(BM_FreeTimesFromDatabase)->Unit(benchmark::kMicrosecond);

void BM_FreeStartsInMemory(benchmark::State& state) {
  Fixture& f = F();
  shop::Schedule sc = shop::GetSchedule(*f.store);
  auto& q = f.store->DB;
  auto busy = shop::bookings(q, f.day.AddDays(-1), f.day.AddDays(2), 0);
  auto blocks = shop::blocksIn(q, f.day, f.day.AddDays(1));
  for (auto _ : state) {
    auto times = shop::freeStarts(sc, f.day, f.now, 15, busy, blocks);
    benchmark::DoNotOptimize(times);
  }
  state.counters["bookings_read"] = static_cast<double>(busy.size());
}
BENCHMARK(BM_FreeStartsInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
