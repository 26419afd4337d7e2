// A shop database for the bookings benchmarks: a fresh temporary folder,
// seven days open 07:00-23:00 in 15-minute slots, a services shop selling
// one 60-minute service, and n paid bookings of one customer spread over
// the week, each 15 or 30 minutes long. Aborts on any failure: a benchmark
// on a half-made shop would measure nothing.
//
//   bench::BookedWeek w("calendar_bench_", shop::Time::Local(2026, 11, 16), 200);
//   shop::FreeTimes(*w.store, day, now, 15, 0);
//
// Not thread-safe: made once, then read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "shop/hours/availability.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace bench {

// The India time zone the shop's fixtures use, set before any Time is made.
inline void UseShopTimeZone() {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
}

struct BookedWeek {
  vendara_test::TempDir tmp;     // removed with the shop
  std::shared_ptr<shop::Store> store;  // the open database

  BookedWeek(const char* prefix, shop::Time weekStart, int n) : tmp(prefix) {
    auto s = shop::OpenTestStore(tmp.str("shop.db"));
    if (!s.ok()) {
      fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::abort();
    }
    store = std::move(*s);
    shop::Avail a;
    for (auto& d : a.Week) d = {{7 * 60, 23 * 60}};
    if (shop::SetAvail(*store, a) || store->Set("slot_minutes", "15") || store->Set("sells", "services")) std::abort();
    auto tx = shop::StorePeer::DB(*store).Begin();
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

}  // namespace bench
