/*
 * Checks how message text is cut into words and how the store records chat lines, hand-offs and
 * receipts. The word tests call a plain function on strings and touch no database. The store tests
 * share a fixture that opens a new database in a temporary folder before each test, so row ids and
 * counts start afresh. They write through the store's own calls, read back through its listings,
 * and use StorePeer to run SQL directly for states such as a resolved hand-off, a dropped table or
 * a backdated receipt.
 */
#include "shop/store/chatlog.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

using Words = std::vector<std::string>;

// Separators are ASCII characters other than letters and digits, so "2kg" stays whole while
// "don't" becomes "don" and "t". Characters outside ASCII stay in the word, and lower-casing
// covers the letters of other scripts too. Text made of separators alone gives an empty list, not
// a list of empty words.
TEST(WordsTest, SplitsAtAsciiSeparatorsAndLowerCases) {
  struct Case {
    std::string text;
    Words want;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"", {}},
      {"   ", {}},
      {" ,.!?;: -- ", {}},
      {"don't", {"don", "t"}},
      {"2kg", {"2kg"}},
      {"  1  coconut   OIL please ", {"1", "coconut", "oil", "please"}},
      {"a_b-c/d.e@f", {"a", "b", "c", "d", "e", "f"}},
      {"tab\tnew\nline", {"tab", "new", "line"}},
      {"CAF\xc3\x89 au lait", {"caf\xc3\xa9", "au", "lait"}},                          // CAFÉ
      {"Caf\xc3\xa9!", {"caf\xc3\xa9"}},                                                // café
      {"\xd8\xb4\xd9\x83\xd8\xb1\xd8\xa7 lot", {"\xd8\xb4\xd9\x83\xd8\xb1\xd8\xa7", "lot"}},  // Arabic
      {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",          // Devanagari
       {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87"}},
      {"\xd0\x9c\xd0\x81\xd0\x94", {"\xd0\xbc\xd1\x91\xd0\xb4"}},                           // Cyrillic МЁД
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", {"\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"}},  // Greek
      {"\xd4\xb1\xd5\x8c", {"\xd5\xa1\xd5\xbc"}},                                           // Armenian
      {"\xe1\xb8\x80X", {"\xe1\xb8\x81x"}},                                                 // Latin Extended Additional
      {"\xef\xbc\xa1\xef\xbc\xa2", {"\xef\xbd\x81\xef\xbd\x82"}},                           // full-width letters
      {"I\xe2\x9d\xa4tea \xf0\x9f\x98\x80!", {"i\xe2\x9d\xa4tea", "\xf0\x9f\x98\x80"}},     // symbols stay in words
      {"\xd9\xa3kg", {"\xd9\xa3kg"}},                                                       // Arabic-Indic digit
      {"a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},                                                 // no-break space is not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(shop::words(c.text), c.want) << c.text;
}

// The byte FF cannot occur in UTF-8 and comes back as EF BF BD, the encoding of U+FFFD, without
// ending the word. The literal is split after the escape because a hex escape takes in all hex
// digits that follow, and c and d would join it.
TEST(WordsTest, InvalidUtf8BecomesReplacementInsideAWord) {
  EXPECT_EQ(shop::words("ab\xff" "cd ef"), (Words{"ab\xef\xbf\xbd" "cd", "ef"}));
}

class StoreTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = shop::OpenTestStore(dir_ + "/shop.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // store_. The message is evaluated on failure alone, so error() is not called on a good
    // result.
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  // Drops the fixture's reference while the folder still exists, so a store nobody else holds is
  // gone before its folder is.
  void TearDown() override {
    store_.reset();
  }
  int64_t Count(const char* sql) { return shop::StorePeer::DB(*store_).QueryInt(sql).value(); }

  std::string dir_;
  std::shared_ptr<shop::Store> store_;
};

TEST_F(StoreTest, LogRowsAreListedNewestFirstWithEveryColumn) {
  // Stamps have one-second resolution and fixed width, so the two taken around the writes bracket
  // the row's time, and comparing the strings compares the times. Equality is allowed because
  // everything can fall in one second.
  std::string before = shop::Stamp(store_->Now());
  store_->Log("+911", "in", "hi there", "", "");
  store_->Log("+911", "out", "Hello! How can I help?", "about_shop", "[{\"name\":\"about_shop\"}]");
  store_->Log("tg:7", "in", "caf\xc3\xa9 \xff", "rule", "greeting");
  std::string after = shop::Stamp(store_->Now());

  auto rows = store_->ChatLog(10);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // The middle row is at index 1 in either order; the checks on rows 0 and 2 are what show newest
  // first.
  const shop::LogRow& r = (*rows)[1];
  EXPECT_EQ(r.Phone, "+911");
  EXPECT_EQ(r.Direction, "out");
  EXPECT_EQ(r.Text, "Hello! How can I help?");
  EXPECT_EQ(r.Tool, "about_shop");
  EXPECT_EQ(r.Raw, "[{\"name\":\"about_shop\"}]");
  EXPECT_GE(r.TS, before);
  EXPECT_LE(r.TS, after);
  EXPECT_EQ(r.TS.size(), 19u);
  EXPECT_EQ((*rows)[0].Text, "caf\xc3\xa9 \xff");  // stored unchanged
  EXPECT_EQ((*rows)[0].Raw, "greeting");
  EXPECT_EQ((*rows)[2].Text, "hi there");
}

// The texts 0 to 4 are written in that order, so a count of 2 must give 4 then 3: the limit drops
// the oldest rows. Zero gives an empty list without an error, and 50 gives the five there are.
TEST_F(StoreTest, ChatLogCountLimitsTheRows) {
  for (int i = 0; i < 5; i++) store_->Log("p", "in", std::to_string(i), "", "");
  struct Case {
    int64_t n;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {2, {"4", "3"}},
      {5, {"4", "3", "2", "1", "0"}},
      {50, {"4", "3", "2", "1", "0"}},
  };
  for (const Case& c : cases) {
    auto rows = store_->ChatLog(c.n);
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.Text);
    EXPECT_EQ(got, c.want) << c.n;
  }
}

// Compares the two listings row by row in the columns they share; Tool and Raw are not among them.
// The counts include zero and one larger than the table.
TEST_F(StoreTest, LogLinesAreTheChatLogsShownColumns) {
  store_->Log("+911", "in", "hi there", "", "");
  store_->Log("+911", "out", "Hello! How can I help?", "about_shop", std::string(5000, 'r'));
  store_->Log("tg:7", "in", "caf\xc3\xa9 \xff", "rule", "greeting");
  for (int64_t n : {0, 1, 2, 3, 50}) {
    auto rows = store_->ChatLog(n);
    auto lines = store_->LogLines(n);
    ASSERT_TRUE(rows.ok() && lines.ok()) << n;
    ASSERT_EQ(lines->size(), rows->size()) << n;
    for (size_t i = 0; i < rows->size(); i++) {
      const shop::LogRow& r = (*rows)[i];
      const shop::LogLine& l = (*lines)[i];
      EXPECT_EQ(std::vector<std::string>({l.TS, l.Phone, l.Direction, l.Text}),
                std::vector<std::string>({r.TS, r.Phone, r.Direction, r.Text}))
          << n << " " << i;
    }
  }
  // With the table gone the call must return an error, not an empty list that would look like no
  // messages.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).ExecScript("DROP TABLE chat_log").ok());
  EXPECT_FALSE(store_->LogLines(5).ok());
}

// Answered hand-offs stay in the table for good; listing the open ones
// reads those alone, through an index, not every hand-off ever made.
TEST_F(StoreTest, OpenHandoffsAreFoundWithoutAScan) {
  // Ids run from 1 to 30 in the new table. Resolving those not divisible by 3 closes 20 and leaves
  // ten open ones spread between them.
  for (int i = 0; i < 30; i++) store_->Handoff("+91" + std::to_string(i), "q", "r");
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE handoffs SET resolved=1 WHERE id % 3 <> 0").ok());
  auto open = store_->Handoffs();
  ASSERT_TRUE(open.ok());
  std::vector<int64_t> ids;
  for (const shop::HandoffRow& h : *open) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{30, 27, 24, 21, 18, 15, 12, 9, 6, 3}));

  // The expected plan is a single line. A separate sort would add a step for a temporary b-tree,
  // so equality also shows that the index delivers the ids in the wanted order.
  auto plan = shop::StorePeer::DB(*store_).Query(
      "EXPLAIN QUERY PLAN SELECT id, ts, phone, text, reason FROM handoffs WHERE resolved=0 ORDER BY id DESC");
  ASSERT_TRUE(plan.ok());
  // Column 3 of the plan is its readable detail text. A failed step ends the loop just as the last
  // row does, and the comparison then fails on the missing text.
  std::string steps;
  while (plan->Step().value_or(false)) steps += plan->Text(3) + "\n";
  EXPECT_EQ(steps, "SCAN handoffs USING INDEX handoffs_open\n");
}

TEST_F(StoreTest, HandoffsListOpenOnesNewestFirst) {
  store_->Handoff("+911", "where is my parcel", "order_status failed");
  store_->Handoff("+912", "[voice note]", "voice");
  store_->Handoff("+913", "refund please", "none");
  auto open = store_->Handoffs();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 3u);
  // Same second, still newest first by id.
  EXPECT_EQ((*open)[0].Phone, "+913");
  EXPECT_EQ((*open)[1].Phone, "+912");
  EXPECT_EQ((*open)[1].Text, "[voice note]");
  EXPECT_EQ((*open)[1].Reason, "voice");
  EXPECT_GT((*open)[0].ID, (*open)[1].ID);
  EXPECT_EQ((*open)[2].TS.size(), 19u);

  // The console resolves one; it is no longer listed.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE handoffs SET resolved=1 WHERE id=?", (*open)[1].ID).ok());
  auto after = store_->Handoffs();
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].Phone, "+913");
  EXPECT_EQ((*after)[1].Phone, "+911");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM handoffs WHERE resolved=0"), 2);
}

TEST_F(StoreTest, HistoryWritesSwallowErrorsAndListingsReportThem) {
  // The failed statements must also let go of the connection, or the Get at the end would return
  // the empty text it gives on failure.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).ExecScript("DROP TABLE chat_log; DROP TABLE handoffs;").ok());
  store_->Log("p", "in", "lost", "", "");  // no crash, no error to report
  store_->Handoff("p", "lost", "x");
  EXPECT_FALSE(store_->ChatLog(5).ok());
  EXPECT_FALSE(store_->Handoffs().ok());
  // The connection is free again for the next statement.
  EXPECT_EQ(store_->Get("currency"), "INR");
}

TEST_F(StoreTest, SaveReceiptKeepsOneRowWithTheLatestPathAndFirstCreated) {
  // The order needs a customer and the receipt needs an order, since foreign keys are enforced.
  // The ids are given outright so that later statements can name them.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO customers(id, phone, name, created) VALUES (?,?,?,?)", int64_t{77}, "+911",
                              "Asha", "2026-01-01 10:00:00")
                  .ok());
  int64_t cust = 77;
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("INSERT INTO orders(id, customer_id, status, created, updated) VALUES (?,?,?,?,?)",
                              int64_t{5000}, cust, "paid", "2026-01-01 10:00:00", "2026-01-01 10:00:00")
                  .ok());
  ASSERT_TRUE(store_->SaveReceipt(5000, "/data/receipts/receipt-5000.png").ok());
  // Both saves can fall in the same second, so created is first set far back: a second save that
  // wrote a new time would then be noticed.
  ASSERT_TRUE(shop::StorePeer::DB(*store_).Exec("UPDATE receipts SET created='2000-01-01 00:00:00'").ok());
  ASSERT_TRUE(store_->SaveReceipt(5000, "/data/receipts/second.png").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM receipts"), 1);
  EXPECT_EQ(shop::StorePeer::DB(*store_).QueryText("SELECT path FROM receipts WHERE order_id=5000").value(), "/data/receipts/second.png");
  EXPECT_EQ(shop::StorePeer::DB(*store_).QueryText("SELECT created FROM receipts WHERE order_id=5000").value(), "2000-01-01 00:00:00");
  // An order that does not exist violates the foreign key: the error is returned.
  EXPECT_FALSE(store_->SaveReceipt(999999, "/x.png").ok());
}

}  // namespace
