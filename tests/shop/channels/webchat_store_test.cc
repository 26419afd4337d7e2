/*
 * Exercises the storage behind the web chat on a new database for each test: user names, password
 * hashing and log-in, listing and deletion, message paging and the JSON form of a message. The
 * fixture opens the store before a test and lets go of it afterwards; tests act on it through free
 * functions and reach the same database through StorePeer to run SQL or close it. Failure comes
 * back in several forms, as an error, a result without a value, a false flag or the id 0, and
 * tests check the form as well as the text. Expected ids and counts rest on the database starting
 * without web users or messages.
 */
#include "shop/channels/webchat_store.h"

#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

using shop::channels::WebMsg;
using shop::channels::WebUser;

class WebChatStoreTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = shop::OpenTestStore(dir_ + "/vendara.db");
    // A fatal failure here makes gtest skip the test body, so no test dereferences a null store_.
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  void TearDown() override {
    store_.reset();
  }

  std::vector<std::string> names() {
    auto users = shop::channels::WebUsers(*store_);
    // ASSERT_TRUE needs a function that returns void, so a failed listing is recorded here and an
    // empty list goes back to the caller.
    EXPECT_TRUE(users.ok());
    std::vector<std::string> out;
    if (users.ok()) {
      for (const WebUser& u : *users) out.push_back(u.Username);
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<shop::Store> store_;
};

TEST_F(WebChatStoreTest, UserNamesAreCheckedAndTrimmed) {
  // Sits exactly on the length limit: 40 letters are accepted, and the later case with one more,
  // 41, is refused.
  const std::string forty(40, 'a');
  struct Case {
    std::string name;
    std::string stored;  // empty: refused
  } cases[] = {
      {"  alice\t", "alice"},
      {"a.b-c_D9", "a.b-c_D9"},
      {forty, forty},
      {forty + "b", ""},
      {"al ice", ""},
      {"jos\xc3\xa9", ""},  // a non-ASCII letter
      {"", ""},
      {"   ", ""},
      {"semi;colon", ""},
      {"x'--", ""},
  };
  for (const Case& c : cases) {
    base::Error err = shop::channels::AddWebUser(*store_, c.name, "pw", "");
    // An empty expectation can mark a refusal because no accepted name is empty after trimming.
    if (c.stored.empty()) {
      EXPECT_EQ(err.message(), "username: letters, digits, dot, dash or underscore, up to 40") << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      // The lookup uses the stored form, since webUser does not trim: "  alice\t" has to be found
      // as "alice".
      auto [u, found] = shop::channels::webUser(*store_, c.stored);
      EXPECT_TRUE(found) << c.name;
      EXPECT_EQ(u.Username, c.stored);
    }
  }
  // Three rows out of ten cases show that the refused names left nothing behind. Bytes decide the
  // order: '.' comes before 'a', and 'a' before 'l', so the dotted name leads and "alice" ends the
  // list.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.b-c_D9", forty, "alice"}));
}

TEST_F(WebChatStoreTest, PasswordsAreHashedAndMustBeTypedExactly) {
  // Three spaces are a valid password, as only the empty one is refused. The display name is
  // trimmed, unlike the password.
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "spaces", "   ", "  Space Cadet "));
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "plain", "s3cret", " \t"));

  auto hash = shop::StorePeer::DB(*store_).QueryText("SELECT password_hash FROM web_users WHERE username=?", std::string("plain"));
  ASSERT_TRUE(hash.ok());
  // The prefix fixes the bcrypt variant, 2b, and the cost, 10, which means 2^10 = 1024 rounds of
  // key setup.
  EXPECT_EQ(hash->rfind("$2b$10$", 0), 0u) << *hash;
  EXPECT_EQ(hash->find("s3cret"), std::string::npos);

  auto u = shop::channels::WebLogin(*store_, "  spaces ", "   ");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->Username, "spaces");
  EXPECT_EQ(u->DisplayName, "Space Cadet");
  // The time of creation varies from run to run, so only its length is compared: 19 characters,
  // date and time to the second.
  EXPECT_EQ(u->Created.size(), std::string("2026-11-21 10:00:00").size());

  auto p = shop::channels::WebLogin(*store_, "plain", "s3cret");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->DisplayName, "plain");  // blank display name falls back to the user name

  // Near misses: one, four or no spaces against the stored three, another letter case, a trailing
  // space, and names without a row. One message for them all keeps a caller from telling a wrong
  // name from a wrong password.
  struct Case {
    std::string user, password;
  } wrong[] = {
      {"spaces", ""}, {"spaces", " "}, {"spaces", "    "}, {"plain", "S3cret"},
      {"plain", "s3cret "}, {"nobody", "s3cret"}, {"Plain", "s3cret"},
  };
  for (const Case& c : wrong) {
    auto r = shop::channels::WebLogin(*store_, c.user, c.password);
    ASSERT_FALSE(r.ok()) << c.user << "/" << c.password;
    EXPECT_EQ(r.error().message(), "wrong username or password");
  }

  EXPECT_EQ(shop::channels::AddWebUser(*store_, "empty", "", "").message(), "password is empty");
}

// This thread's CPU time now, in microseconds.
double threadMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Joins both parts of the clock as microseconds: 2 s and 500000 ns give 2000000 + 500 = 2000500.
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The median CPU time of `runs` calls of `fn` on this thread, in
// microseconds: the hash is what costs, and CPU time does not swing with
// the machine's load the way wall time does.
template <typename F>
double medianMicros(int runs, F fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    const double start = threadMicros();
    fn();
    t.push_back(threadMicros() - start);
  }
  std::sort(t.begin(), t.end());
  // With five runs this is index 2, the middle value, so one or two slow runs do not move the
  // result. An even count takes the upper of the middle two, and runs must be at least 1.
  return t[t.size() / 2];
}

TEST_F(WebChatStoreTest, AnUnknownNameTakesAsLongAsAWrongPassword) {
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "ann", "right one", ""));
  // The baseline: a known name with a wrong password has to go through the full hash check. The
  // clock counts this thread only, so the comparison holds as long as the hashing runs on the
  // calling thread.
  const double wrong = medianMicros(5, [&] { EXPECT_FALSE(shop::channels::WebLogin(*store_, "ann", "wrong").ok()); });
  const double lookup = medianMicros(5, [&] { EXPECT_FALSE(shop::channels::webUser(*store_, "nobody").second); });
  // The bcrypt check is what takes the time; a lookup alone is far quicker.
  ASSERT_GT(wrong, 20 * lookup) << "wrong " << wrong << " us, lookup " << lookup << " us";
  // Different ways to have no row: a free name, another letter case, an empty or blank name, and
  // names that break the character rule. An early return for a malformed name would show up here
  // as a fast answer.
  const char* unknown[] = {"nobody", "Ann", "", "   ", "ann ann", "x'--"};
  for (const char* name : unknown) {
    SCOPED_TRACE(std::string("'") + name + "'");
    const double t = medianMicros(5, [&] {
      auto r = shop::channels::WebLogin(*store_, name, "right one");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "wrong username or password");
    });
    // Half of the baseline leaves room for noise, while a skipped hash would land near the lookup
    // time and fail both this bound and the next one.
    EXPECT_GT(t, 0.5 * wrong) << "unknown " << t << " us, wrong password " << wrong << " us";
    EXPECT_GT(t, 20 * lookup);
  }
  EXPECT_TRUE(shop::channels::WebLogin(*store_, " ann ", "right one").ok()) << "the right log-in still works";
}

TEST_F(WebChatStoreTest, PasswordsOverBcryptsLimitAreRefusedAtAddAndLogIn) {
  // The longest password that is accepted: 72 bytes, all of which bcrypt reads.
  const std::string max(72, 'p');
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "max", max, ""));
  EXPECT_TRUE(shop::channels::WebLogin(*store_, "max", max).ok());
  // bcrypt reads only 72 bytes: a longer password with the same start must
  // not pass for the stored one.
  auto longer = shop::channels::WebLogin(*store_, "max", max + "extra");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message(), "wrong username or password");

  EXPECT_EQ(shop::channels::AddWebUser(*store_, "long", max + "q", "").message(),
            "bcrypt: password length exceeds 72 bytes");
  // The refusal has to come before the insert, so no user without a usable password is left
  // behind.
  EXPECT_FALSE(shop::channels::webUser(*store_, "long").second);
}

TEST_F(WebChatStoreTest, CheckPasswordReadsHashesMadeElsewhere) {
  // A published bcrypt test vector ($2a$, cost 5).
  const std::string vector = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  EXPECT_TRUE(shop::channels::checkPassword(vector, "U*U"));
  EXPECT_FALSE(shop::channels::checkPassword(vector, "U*V"));
  EXPECT_FALSE(shop::channels::checkPassword("", ""));
  EXPECT_FALSE(shop::channels::checkPassword("not a hash", "not a hash"));
  // A full bcrypt hash has 60 characters; cut to 40 it must read as no match even for the right
  // password.
  EXPECT_FALSE(shop::channels::checkPassword(vector.substr(0, 40), "U*U"));
  // A NUL byte would cut the password short in the C interface.
  EXPECT_FALSE(shop::channels::checkPassword(vector, std::string("U*U\0tail", 8)));
  // The explicit length 5 keeps the bytes after the NUL, which a plain literal would lose. Hashing
  // refuses such a password, so it cannot be stored as just "ab".
  EXPECT_FALSE(shop::channels::hashPassword(std::string("ab\0cd", 5)).ok());
}

TEST_F(WebChatStoreTest, UserNamesAreUniqueWithRegardToCase) {
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "alice", "one", ""));
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "Alice", "two", ""));
  // The name is trimmed before the uniqueness check, so " alice " collides with "alice", and the
  // message shows the trimmed form.
  EXPECT_EQ(shop::channels::AddWebUser(*store_, " alice ", "three", "").message(), "username alice already exists");

  EXPECT_TRUE(shop::channels::WebLogin(*store_, "Alice", "two").ok());
  EXPECT_FALSE(shop::channels::WebLogin(*store_, "Alice", "one").ok());
  // "ALICE" matches neither row: the lookup is by exact letter case, not a search for the nearest
  // name.
  EXPECT_FALSE(shop::channels::WebLogin(*store_, "ALICE", "one").ok());
  // The refused addition left the first password in place.
  EXPECT_TRUE(shop::channels::WebLogin(*store_, "alice", "one").ok());
  EXPECT_FALSE(shop::channels::webUser(*store_, " alice").second);  // no trimming here
}

TEST_F(WebChatStoreTest, UsersAreListedInByteOrder) {
  for (const char* n : {"zed", "Bob", "alice", "Zoe", "3"}) {
    ASSERT_FALSE(shop::channels::AddWebUser(*store_, n, "x", ""));
  }
  // By byte value digits come before capitals and capitals before small letters, so "Zoe" stands
  // ahead of "alice".
  EXPECT_EQ(names(), (std::vector<std::string>{"3", "Bob", "Zoe", "alice", "zed"}));
  auto empty = shop::channels::DeleteWebUser(*store_, "nobody");
  EXPECT_EQ(empty.message(), "no web user nobody");
}

TEST_F(WebChatStoreTest, DeleteMatchesNameOrIdAndDropsTheirMessages) {
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "one", "x", ""));
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "two", "x", ""));
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "third", "x", ""));  // id 3
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "3", "x", ""));      // user name "3", id 4
  auto [third, ok] = shop::channels::webUser(*store_, "third");
  ASSERT_TRUE(ok);
  // The rest of the test needs this id to equal the other user's name, "3"; otherwise one key
  // could not match two rows.
  ASSERT_EQ(third.ID, 3);
  ASSERT_TRUE(store_->Customer("web:one", "one", "one").ok());

  // Messages are stored by bare user name with no check that the user exists, which is how "ghost"
  // gets one.
  for (const char* u : {"one", "two", "third", "3", "ghost"}) {
    ASSERT_GT(shop::channels::addWebMsg(*store_, u, "in", "hi", ""), 0);
  }

  EXPECT_EQ(shop::channels::DeleteWebUser(*store_, " 3").message(), "no web user  3");  // the key is not trimmed
  // One key hits two rows: "3" by user name and "third" by its id 3. Both go, which leaves "one"
  // and "two".
  ASSERT_FALSE(shop::channels::DeleteWebUser(*store_, "3"));
  EXPECT_EQ(names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(shop::channels::DeleteWebUser(*store_, "3").message(), "no web user 3");

  ASSERT_FALSE(shop::channels::DeleteWebUser(*store_, "one"));
  auto left = shop::StorePeer::DB(*store_).QueryInt("SELECT COUNT(*) FROM web_messages");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1);  // only two's; the ghost's leftover was swept too
  EXPECT_EQ(shop::channels::webMsgs(*store_, "two", 0).first.size(), 1u);

  // The shop's own record of the customer stays.
  EXPECT_TRUE(shop::StorePeer::DB(*store_).QueryInt("SELECT id FROM customers WHERE phone=?", std::string("web:one")).ok());

  // Someone new with the same name starts with an empty chat.
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "one", "y", ""));
  auto [msgs, err] = shop::channels::webMsgs(*store_, "one", 0);
  EXPECT_FALSE(err);
  EXPECT_TRUE(msgs.empty());
}

TEST_F(WebChatStoreTest, MessagesPageInOrderFiveHundredAtATime) {
  {
    // One transaction holds the 1600 inserts, 1200 for "busy" and 400 for "other", so there is one
    // commit instead of one per row. The block ends it before the reads begin.
    auto tx = shop::StorePeer::DB(*store_).Begin();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 1200; i++) {
      ASSERT_TRUE(tx->Exec("INSERT INTO web_messages(username, ts, direction, text) VALUES(?,?,?,?)",
                           std::string("busy"), std::string("2026-11-21 10:00:00"), std::string("in"),
                           std::to_string(i))
                      .ok());
      if (i % 3 == 0) {  // another user's messages in between
        ASSERT_TRUE(tx->Exec("INSERT INTO web_messages(username, ts, direction) VALUES(?,?,?)",
                             std::string("other"), std::string("2026-11-21 10:00:00"), std::string("out"))
                        .ok());
      }
    }
    ASSERT_FALSE(tx->Commit());
  }
  std::vector<std::string> texts;
  int64_t after = 0;
  std::vector<size_t> pages;
  // Pages the way a client does: the last id seen becomes the next starting point, and an empty
  // page ends the loop.
  for (;;) {
    auto [page, err] = shop::channels::webMsgs(*store_, "busy", after);
    ASSERT_FALSE(err);
    if (page.empty()) break;
    pages.push_back(page.size());
    for (const WebMsg& m : page) {
      // Strictly greater: a page that repeated the row at the starting point would show it twice,
      // and a page without progress would keep the loop going.
      EXPECT_GT(m.ID, after);
      after = m.ID;
      texts.push_back(m.Text);
    }
  }
  EXPECT_EQ(pages, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(texts.size(), 1200u);
  for (int i = 0; i < 1200; i++) ASSERT_EQ(texts[i], std::to_string(i));
}

TEST_F(WebChatStoreTest, ImageMessagesCarryTheirURLOnly) {
  int64_t a = shop::channels::addWebMsg(*store_, "ann", "in", "hello \"shop\" <b>", "");
  int64_t b = shop::channels::addWebMsg(*store_, "ann", "out", "Your invoice", "/data/invoices/inv-1042.png");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  auto [msgs, err] = shop::channels::webMsgs(*store_, "ann", 0);
  ASSERT_FALSE(err);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Path, "/data/invoices/inv-1042.png");
  EXPECT_EQ(msgs[1].Image, "/webchat/image/" + std::to_string(b));
  EXPECT_EQ(msgs[0].Image, "");

  // The time is taken from the row because the test does not set the clock; the remaining bytes of
  // the JSON are fixed, key order included.
  std::string ts = msgs[0].TS;
  EXPECT_EQ(base::Marshal(shop::channels::ToJson(msgs[0])),
            "{\"id\":" + std::to_string(a) + ",\"ts\":\"" + ts +
                "\",\"direction\":\"in\",\"text\":\"hello \\\"shop\\\" \\u003cb\\u003e\"}");
  base::OrderedJson out = shop::channels::ToJson(msgs[1]);
  EXPECT_EQ(out["image"], "/webchat/image/" + std::to_string(b));
  EXPECT_FALSE(out.contains("path"));
  // The five keys are id, ts, direction, text and image; the file's path stays on the server.
  EXPECT_EQ(out.size(), 5u);

  // The starting id is exclusive, so asking from the last message on gives nothing.
  auto [later, err2] = shop::channels::webMsgs(*store_, "ann", b);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(later.empty());
}

TEST_F(WebChatStoreTest, AClosedDatabaseFailsQuietlyWhereItShould) {
  ASSERT_FALSE(shop::channels::AddWebUser(*store_, "ann", "pw", ""));
  ASSERT_FALSE(shop::StorePeer::DB(*store_).Close());
  // Ids start above 0, so 0 is free to mean that the message was not stored.
  EXPECT_EQ(shop::channels::addWebMsg(*store_, "ann", "in", "x", ""), 0);
  auto [msgs, err] = shop::channels::webMsgs(*store_, "ann", 0);
  EXPECT_TRUE(err);
  EXPECT_TRUE(msgs.empty());
  EXPECT_FALSE(shop::channels::webUser(*store_, "ann").second);
  auto login = shop::channels::WebLogin(*store_, "ann", "pw");
  ASSERT_FALSE(login.ok());
  // A log-in that cannot read the database looks like a wrong password to the caller and does not
  // pass on the database error.
  EXPECT_EQ(login.error().message(), "wrong username or password");
  EXPECT_TRUE(shop::channels::WebUsers(*store_).error());
  EXPECT_TRUE(shop::channels::DeleteWebUser(*store_, "ann"));
  base::Error add = shop::channels::AddWebUser(*store_, "bob", "pw", "");
  EXPECT_TRUE(add);
  // Any failed insert is an error, but only a real duplicate may claim that the name is taken.
  EXPECT_NE(add.message(), "username bob already exists");
}

}  // namespace
