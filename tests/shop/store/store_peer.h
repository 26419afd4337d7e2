// The tests' access to the store's private connection: setting up rows no
// store operation writes, and reading back what an operation left.
//
//   shop::StorePeer::DB(store).Exec("INSERT INTO slots(label) VALUES ('Sat')");
#pragma once

#include "base/sqlite/sqlite.h"
#include "shop/store/db.h"

namespace shop {

class StorePeer {
 public:
  // The store's one connection.
  static base::sqlite::Database& DB(Store& s) { return s.db_; }
};

}  // namespace shop
