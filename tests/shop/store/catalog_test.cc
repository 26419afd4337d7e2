// Catalogue, FAQ, delivery slots, customers and the block list on a real
// database file.
#include "shop/store/catalog.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty store in its own temporary folder, writes through the store's functions
// or through raw SQL by way of StorePeer, and reads the result back with the store's queries. Raw
// SQL sets up states such as inactive products, over-full slots or orders in a chosen status.
// Several checks name literal ids, which hold only because the database starts empty and rows go
// in in a fixed order. The store is released in TearDown, before the temporary folder goes away
// with the fixture.
class CatalogTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore((fs::path(dir_) / "shop.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  void TearDown() override {
    s_.reset();
  }
  // Builds a product in memory only; nothing is stored until a test passes it to UpsertProduct.
  Product product(std::string name, std::string kind = "product", double price = 10, int64_t stock = 5) {
    Product p;
    // Must run before the next line, which moves the name away.
    p.SKU = "SKU-" + name;
    p.Name = std::move(name);
    p.Kind = std::move(kind);
    p.Price = price;
    p.Stock = stock;
    return p;
  }
  std::vector<std::string> names(const std::vector<Product>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.Name);
    return out;
  }

  std::string dir_;
  std::shared_ptr<Store> s_;
};

TEST_F(CatalogTest, ProductsAreActiveInByteOrderAndUpsertByExactName) {
  // The second upsert in the message runs only when the first has failed, to print its error.
  for (const char* n : {"honey", "Basmati", "Ghee", "apple"}) ASSERT_FALSE(s_->UpsertProduct(product(n))) << s_->UpsertProduct(product(n)).message();
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET active=0 WHERE name='Ghee'").ok());
  auto ps = s_->Products();
  ASSERT_TRUE(ps.ok());
  // Byte order puts capitals before small letters, so "Basmati" comes before "apple". Ghee is
  // inactive and left out.
  EXPECT_EQ(names(*ps), (std::vector<std::string>{"Basmati", "apple", "honey"}));

  // Same name: fields replaced, row reactivated, id kept. Other case: new row.
  Product g = product("Ghee", "", 499.5, 3);
  g.Description = "cow ghee";
  g.Keywords = "butter";
  g.Minutes = 0;
  g.ID = 12345;  // ignored
  ASSERT_FALSE(s_->UpsertProduct(g));
  ASSERT_FALSE(s_->UpsertProduct(product("ghee")));
  ps = s_->Products();
  // Basmati, Ghee, apple, ghee, honey: the reactivated row is second and the lower-case one is a
  // row of its own.
  ASSERT_EQ(ps->size(), 5u);
  const Product& got = (*ps)[1];
  EXPECT_EQ(got.Name, "Ghee");
  // Ghee was the third product inserted and keeps that id; the 12345 set above is not used.
  EXPECT_EQ(got.ID, 3);
  // The empty kind passed in is stored as "product".
  EXPECT_EQ(got.Kind, "product");
  EXPECT_EQ(got.Price, 499.5);
  EXPECT_EQ(got.Stock, 3);
  EXPECT_EQ(got.Description, "cow ghee");
  EXPECT_EQ(got.Keywords, "butter");
  EXPECT_EQ(got.SKU, "SKU-Ghee");
}

TEST_F(CatalogTest, UpsertWithEmptyKindTurnsServiceIntoProduct) {
  Product cut = product("Haircut", "service");
  cut.Minutes = 45;
  ASSERT_FALSE(s_->UpsertProduct(cut));
  EXPECT_TRUE((*s_->Products())[0].IsService());
  EXPECT_EQ((*s_->Products())[0].Minutes, 45);
  // An empty kind is not read as "leave as it is": it overwrites "service", and the zero minutes
  // replace the 45.
  cut.Kind = "";
  cut.Minutes = 0;
  ASSERT_FALSE(s_->UpsertProduct(cut));
  auto p = (*s_->Products())[0];
  EXPECT_EQ(p.Kind, "product");
  EXPECT_FALSE(p.IsService());
  EXPECT_EQ(p.Minutes, 0);
}

TEST_F(CatalogTest, SellableFollowsTheSellsSetting) {
  ASSERT_FALSE(s_->UpsertProduct(product("Oil")));
  ASSERT_FALSE(s_->UpsertProduct(product("Massage", "service")));
  ASSERT_FALSE(s_->UpsertProduct(product("Facial", "service")));
  ASSERT_FALSE(s_->UpsertProduct(product("Odd", "Service")));  // case counts: not a service
  struct Case {
    const char* sells;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"services", {"Facial", "Massage"}},
           {"products", {"Odd", "Oil"}},
           {"", {"Odd", "Oil"}},
           {"Services", {"Odd", "Oil"}},
           {"both", {"Odd", "Oil"}},
       }) {
    // Only the exact value "services" selects services. An empty, differently cased or unknown
    // value falls back to products, where "Odd" belongs because its kind is not exactly "service".
    // The names come back sorted, so Facial precedes Massage although it was added later.
    ASSERT_FALSE(s_->Set("sells", c.sells));
    auto got = s_->Sellable();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(names(*got), c.want) << c.sells;
  }
}

TEST_F(CatalogTest, FAQsAndSlots) {
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO faq(question, answer, keywords) VALUES (?,?,?), (?,?,?)", "Open?", "9-5",
                          "hours", "Refund?", "7 days", "")
                  .ok());
  auto f = s_->FAQs();
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 2u);
  EXPECT_EQ((*f)[0].Question, "Open?");
  EXPECT_EQ((*f)[0].Answer, "9-5");
  EXPECT_EQ((*f)[0].Keywords, "hours");
  EXPECT_EQ((*f)[1].ID, 2);

  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 2, 2), "
                          "('Sat 12-2', 2, 1), ('Sun', 1, 3)")
                  .ok());
  // Only the label is given, so this row shows the column defaults: it has room left and a
  // capacity of 10.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label) VALUES ('Mon')").ok());
  auto sl = s_->Slots();
  ASSERT_TRUE(sl.ok());
  ASSERT_EQ(sl->size(), 2u);  // full and over-full slots are left out
  EXPECT_EQ((*sl)[0].Label, "Sat 12-2");
  EXPECT_EQ((*sl)[0].Capacity, 2);
  EXPECT_EQ((*sl)[0].Used, 1);
  EXPECT_EQ((*sl)[1].Label, "Mon");
  EXPECT_EQ((*sl)[1].Capacity, 10);
}

TEST_F(CatalogTest, CustomerUpsertFillsButNeverClears) {
  // The first call for a key creates the customer, and empty name and JID are accepted.
  auto c = s_->Customer("tg:42", "", "");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Phone, "tg:42");
  EXPECT_EQ(c->Name, "");
  EXPECT_EQ(c->JID, "");
  int64_t id = c->ID;

  ASSERT_FALSE(s_->SetAddress(id, "12 MG Road"));
  ASSERT_FALSE(s_->SetBlocked("tg:42", true));
  s_->SetCustomerChannel(id, "telegram", "bot1");

  // The same key finds the same row, and non-empty values fill the gaps.
  c = s_->Customer("tg:42", "Meera", "42");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ID, id);
  EXPECT_EQ(c->Name, "Meera");
  EXPECT_EQ(c->JID, "42");
  // Empty arguments leave the stored name and JID alone, so a caller that knows only the key can't
  // wipe them. Address, channel and account also survive the repeated writes.
  c = s_->Customer("tg:42", "", "");
  EXPECT_EQ(c->Name, "Meera");
  EXPECT_EQ(c->JID, "42");
  EXPECT_EQ(c->Address, "12 MG Road");
  EXPECT_EQ(c->Channel, "telegram");
  EXPECT_EQ(c->Account, "bot1");
  EXPECT_TRUE(s_->isBlocked("tg:42"));  // writing again does not unblock
  std::string created = *shop::StorePeer::DB(*s_).QueryText("SELECT created FROM customers WHERE id=?", id);
  // Nineteen characters is the length of a "2026-01-01 10:00:00" style timestamp.
  EXPECT_EQ(created.size(), 19u);
}

TEST_F(CatalogTest, CustomerByIDAndScan) {
  auto c = s_->Customer("+9100", "Ravi", "9100@c.us");
  auto byId = s_->CustomerByID(c->ID);
  ASSERT_TRUE(byId.ok());
  EXPECT_EQ(byId->Phone, "+9100");
  EXPECT_EQ(byId->Name, "Ravi");
  auto none = s_->CustomerByID(999);
  ASSERT_FALSE(none.ok());
  // An unknown id is reported as ErrNoRows, not as an empty customer, so callers can tell it from
  // other failures.
  EXPECT_TRUE(none.error().Is(ErrNoRows));
}

TEST_F(CatalogTest, ChannelAddressAndWaitFlag) {
  auto c = s_->Customer("+1", "A", "1@c.us");
  int64_t id = c->ID;
  s_->SetCustomerChannel(id, "whatsapp", "main");
  s_->SetCustomerChannel(id, "", "other");  // empty channel: nothing changes
  auto got = *s_->CustomerByID(id);
  EXPECT_EQ(got.Channel, "whatsapp");
  EXPECT_EQ(got.Account, "main");

  s_->SetWaitAddr(id, true);
  EXPECT_TRUE(s_->CustomerByID(id)->WaitAddr);
  ASSERT_FALSE(s_->SetAddress(id, "Flat 4"));
  got = *s_->CustomerByID(id);
  EXPECT_FALSE(got.WaitAddr);  // storing an address ends the wait
  EXPECT_EQ(got.Address, "Flat 4");
  // The flag can also be cleared directly, without an address being stored.
  s_->SetWaitAddr(id, true);
  s_->SetWaitAddr(id, false);
  EXPECT_FALSE(s_->CustomerByID(id)->WaitAddr);
}

TEST_F(CatalogTest, SetDeliverToWritesOrderAndCustomerThenHook) {
  int hooks = 0;
  // The hook runs before SetDeliverTo returns, which is why a plain counter can be checked right
  // after the call.
  s_->AfterOrder = [&] { ++hooks; };
  auto c = s_->Customer("+1", "A", "");
  s_->SetWaitAddr(c->ID, true);
  auto cart = *s_->EnsureCart(c->ID);
  ASSERT_FALSE(s_->SetDeliverTo(cart->ID, "House 9"));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ((*s_->Order(cart->ID))->DeliverTo, "House 9");
  auto got = *s_->CustomerByID(c->ID);
  EXPECT_EQ(got.Address, "House 9");
  // SetAddress ends the wait but SetDeliverTo does not, though both write the customer's address.
  // Code that relies on the flag has to clear it itself after SetDeliverTo.
  EXPECT_TRUE(got.WaitAddr);  // not touched here

  // An id that names no order changes nothing and is no error.
  ASSERT_FALSE(s_->SetDeliverTo(999, "Elsewhere"));
  EXPECT_EQ(s_->CustomerByID(c->ID)->Address, "House 9");
}

TEST_F(CatalogTest, CustomersListNewestFirstWithCounts) {
  auto a = *s_->Customer("+1", "A", "");
  auto b = *s_->Customer("+2", "B", "");
  ASSERT_FALSE(s_->SetBlocked("+2", true));
  // a: one cart, one confirmed, one cancelled, one delivered.
  const char* statuses[] = {"cart", "awaiting_payment", "cancelled", "delivered"};
  for (const char* st : statuses) {
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO orders(customer_id, status, created, updated) VALUES (?,?,?,?)", a.ID, st,
                            Stamp(s_->Now()), Stamp(s_->Now()))
                    .ok());
  }
  auto rows = s_->Customers();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, b.ID);
  EXPECT_TRUE((*rows)[0].Blocked);
  // A customer without orders is still listed, with a count of zero.
  EXPECT_EQ((*rows)[0].Orders, 0);
  EXPECT_EQ((*rows)[1].Phone, "+1");
  EXPECT_EQ((*rows)[1].Name, "A");
  EXPECT_FALSE((*rows)[1].Blocked);
  // Four rows were inserted, and only the cart is left out of the count; the cancelled order is
  // included.
  EXPECT_EQ((*rows)[1].Orders, 3);
}

TEST_F(CatalogTest, SetBlockedByKeyOrDecimalId) {
  // Customer with id 1 has key "+1"; customer with key "1" has id 2.
  auto one = *s_->Customer("+1", "", "");
  auto keyed = *s_->Customer("1", "", "");
  ASSERT_EQ(one.ID, 1);
  ASSERT_EQ(keyed.ID, 2);
  // "1" matches the first customer by id and the second by key, so a single call blocks both.
  ASSERT_FALSE(s_->SetBlocked("1", true));
  EXPECT_TRUE(s_->isBlocked("+1"));
  EXPECT_TRUE(s_->isBlocked("1"));

  ASSERT_FALSE(s_->SetBlocked("+1", true));  // already set: still a match
  // No customer has the key "2", so it is taken as an id and unblocks the one whose key is "1".
  // The customer "+1" stays blocked.
  ASSERT_FALSE(s_->SetBlocked("2", false));  // by id
  EXPECT_FALSE(s_->isBlocked("1"));
  EXPECT_TRUE(s_->isBlocked("+1"));

  // A key that matches nobody is an error and does not create a blocked customer.
  base::Error err = s_->SetBlocked("+99", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no customer +99");
  EXPECT_FALSE(s_->isBlocked("+99"));
  EXPECT_FALSE(s_->isBlocked(""));
}

TEST_F(CatalogTest, InvalidUtf8IsStoredByteForByte) {
  // These strings contain bytes that are not valid UTF-8. std::string compares byte by byte, so
  // any replacement or cut on the way through the database would fail the checks below.
  const std::string name = "Caf\xc3 \xff\xfe Ravi\xe2\x82";
  const std::string key = "web:\xc0\xaf";
  auto c = s_->Customer(key, name, "jid\x80");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Name, name);
  EXPECT_EQ(c->Phone, key);
  EXPECT_EQ(c->JID, "jid\x80");
  ASSERT_FALSE(s_->SetAddress(c->ID, "Road \xed\xa0\x80"));
  EXPECT_EQ(s_->CustomerByID(c->ID)->Address, "Road \xed\xa0\x80");
  // The block list has to match such a key by its raw bytes as well.
  ASSERT_FALSE(s_->SetBlocked(key, true));
  EXPECT_TRUE(s_->isBlocked(key));

  Product p = product("Dal \xf0\x9f", "product");
  p.Description = "\xff";
  ASSERT_FALSE(s_->UpsertProduct(p));
  ASSERT_FALSE(s_->UpsertProduct(p));  // same bytes: same row
  auto ps = *s_->Products();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].Name, "Dal \xf0\x9f");
  EXPECT_EQ(ps[0].Description, "\xff");
  // The row can be shown as JSON without throwing.
  base::Json j = {{"name", ps[0].Name}, {"customer", c->Name}};
  // Marshal must cope with the broken bytes, since stored names can reach JSON output unchanged.
  EXPECT_FALSE(base::Marshal(j).empty());
  // SQLite answers this check with the single word "ok" when it finds no damage.
  EXPECT_EQ(shop::StorePeer::DB(*s_).QueryText("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace shop
