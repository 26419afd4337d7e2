// What the hours and booking functions need of the shop database: its
// key/value settings, a way to run statements on it and the present moment
// its time stamps are made of. The store
// implements it; a test may hand in anything that keeps settings in a
// database with the shop's "orders", "customers", "order_items",
// "products" and "blocks" tables.
//
// Thread-safety: as the implementation's; the store's is safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "shop/hours/daytime.h"

namespace shop {

// The shop's settings and its database connection.
class Settings {
 public:
  virtual ~Settings() = default;
  // The setting's value; empty for a missing key or a failed read.
  virtual std::string Get(std::string_view key) = 0;
  // Stores the setting; the database's error.
  virtual base::Error Set(std::string_view key, std::string_view value) = 0;
  // The connection the bookings and blocked times are read and written on.
  virtual base::sqlite::Querier& SQL() = 0;
  // The present moment, from the owner's clock.
  virtual Time Now() = 0;
};

}  // namespace shop
