// A fresh shop database in a temporary folder, for tests of the console's
// catalogue forms (presets, the services list): the store and its active
// products by name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  // The store's active products by name.
  std::map<std::string, Product> active() {
    std::map<std::string, Product> out;
    auto ps = s_->Products();
    EXPECT_TRUE(ps.ok());
    if (ps.ok()) {
      for (const Product& p : *ps) out[p.Name] = p;
    }
    return out;
  }
  vendara_test::TempDir tmp_;  // the data folder
  std::shared_ptr<Store> s_;   // the shop database in it
};

}  // namespace shop::console
