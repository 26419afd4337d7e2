// The narrow catalogue reads on a real database file: the stock by name,
// and the rows changed since a catalogue version, whoever wrote them.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

class CatalogDeltaTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str("shop.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  int64_t version() {
    auto v = s_->CatalogVersion();
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : -1;
  }
  // The changes since `since` as id -> "gone" or "name:stock:active".
  std::map<int64_t, std::string> changes(int64_t since, size_t limit = 100) {
    auto c = s_->CatalogChangesSince(since, limit);
    EXPECT_TRUE(c.ok()) << c.error().message();
    std::map<int64_t, std::string> out;
    if (!c.ok() || !*c) return {{-1, "whole"}};
    for (const CatalogChange& ch : **c) {
      out[ch.ID] = ch.Gone ? "gone" : ch.Row.Name + ":" + std::to_string(ch.Row.Stock) + (ch.Active ? ":on" : ":off");
    }
    return out;
  }
  int64_t add(const std::string& name, int64_t stock) {
    auto id = StorePeer::DB(*s_).QueryInt("INSERT INTO products(sku, name, price, stock) VALUES (?, ?, 1, ?) RETURNING id", name,
                              name, stock);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  std::shared_ptr<Store> s_;
};

// Every kind of write lists the rows it touched as they are now, also when
// it bypasses the store's functions, in a transaction or not; a rolled back
// one lists nothing, and nothing is listed from before the version asked.
TEST_F(CatalogDeltaTest, ChangesSinceAVersionAreTheRowsWrittenSince) {
  const int64_t tea = add("Tea", 5), oil = add("Oil", 3), salt = add("Salt", 9);
  const int64_t v0 = version();
  EXPECT_EQ(changes(v0), (std::map<int64_t, std::string>{}));

  ASSERT_TRUE(StorePeer::DB(*s_).Exec("UPDATE products SET stock = stock - 1 WHERE id = ?", tea).ok());
  const int64_t v1 = version();
  EXPECT_EQ(changes(v0), (std::map<int64_t, std::string>{{tea, "Tea:4:on"}}));

  {
    auto tx = StorePeer::DB(*s_).Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE products SET active = 0 WHERE id = ?", oil).ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM products WHERE id = ?", salt).ok());
    ASSERT_FALSE(tx->Commit());
  }
  {
    auto tx = StorePeer::DB(*s_).Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE products SET stock = 0 WHERE id = ?", tea).ok());
  }  // rolled back
  EXPECT_EQ(changes(v1), (std::map<int64_t, std::string>{{oil, "Oil:3:off"}, {salt, "gone"}}));
  Product p;
  p.Name = "Honey";
  p.Price = 2;
  p.Stock = 7;
  ASSERT_FALSE(s_->UpsertProduct(p));  // an upsert fires the triggers too, and takes the free id
  EXPECT_EQ(changes(v1), (std::map<int64_t, std::string>{{oil, "Oil:3:off"}, {salt, "Honey:7:on"}}));

  // A product that takes another id is gone under its old one.
  const int64_t v2 = version();
  ASSERT_TRUE(StorePeer::DB(*s_).Exec("UPDATE products SET id = 900 WHERE id = ?", tea).ok());
  EXPECT_EQ(changes(v2), (std::map<int64_t, std::string>{{tea, "gone"}, {900, "Tea:4:on"}}));

  // The kind of business, or more changes than asked for: a whole read.
  EXPECT_EQ(changes(v0, 3), (std::map<int64_t, std::string>{{-1, "whole"}}));
  const int64_t v3 = version();
  ASSERT_FALSE(s_->Set("sells", "services"));
  EXPECT_EQ(changes(v3), (std::map<int64_t, std::string>{{-1, "whole"}}));
}

TEST_F(CatalogDeltaTest, StockByNameHoldsTheActiveProducts) {
  add("Tea", 5);
  const int64_t oil = add("Oil", 3);
  ASSERT_TRUE(StorePeer::DB(*s_).Exec("UPDATE products SET active = 0 WHERE id = ?", oil).ok());
  auto stock = s_->StockByName();
  ASSERT_TRUE(stock.ok());
  EXPECT_EQ(*stock, (std::unordered_map<std::string, int64_t>{{"Tea", 5}}));
}

}  // namespace
}  // namespace shop
