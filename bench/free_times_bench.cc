// Free times of one day in a week holding 200 bookings, read from a real
// shop database, beside the same computation on rows already in memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/booked_week.h"
#include "shop/hours/services.h"
#include "tests/shop/store/store_peer.h"

namespace {

struct Fixture {
  shop::Time weekStart = (bench::UseShopTimeZone(), shop::Time::Local(2026, 11, 15));
  bench::BookedWeek week{"free_times_bench_", weekStart, 200};  // the shop and its bookings
  std::shared_ptr<shop::Store>& store = week.store;
  shop::Time day = shop::Time::Local(2026, 11, 18);
  shop::Time now = shop::Time::Local(2026, 11, 18, 6, 0);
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
  auto& q = shop::StorePeer::DB(*f.store);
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
