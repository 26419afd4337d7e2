// The SQLite layer on a real file: opening, binding and reading back, the
// statement cache, the single-connection rules and transactions, including
// a commit that the disk refuses.
#include "base/sqlite/sqlite.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/fault_vfs.h"
#include "tests/common/temp_dir.h"

namespace base::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    ASSERT_FALSE(db_.Open(file("t.db")));
    ASSERT_FALSE(db_.ExecScript("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                                "INSERT INTO kv VALUES ('currency', 'INR');"));
  }
  void TearDown() override {
    (void)db_.Close();
  }
  std::string file(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string value(Querier& q, const char* key) {
    return q.QueryText("SELECT v FROM kv WHERE k=?", key).value_or("<none>");
  }

  std::string dir_;
  Database db_;
};

TEST_F(SqliteTest, OpenFailuresAndOptions) {
  Database missing;
  EXPECT_EQ(missing.Open(file("no/such/dir/t.db")).message(), "unable to open database file");
  EXPECT_EQ(missing.Exec("SELECT 1").error().message(), "store: database is closed");

  Database unknownVfs;
  EXPECT_EQ(unknownVfs.Open(file("v.db"), {"no-such-vfs", 5000}).message(), "no such vfs: no-such-vfs");

  Database tuned;
  ASSERT_FALSE(tuned.Open(file("b.db"), {nullptr, 1234}));
  EXPECT_EQ(tuned.QueryInt("PRAGMA busy_timeout").value_or(0), 1234);
  EXPECT_EQ(tuned.Open(file("b.db")).message(), "store: database is already open");
  EXPECT_EQ(tuned.QueryInt("SELECT 7").value_or(0), 7);  // the first connection stays

  // A path is a path: URI-looking characters are not parameters.
  Database odd;
  ASSERT_FALSE(odd.Open(file("a?mode=ro#x.db")));
  ASSERT_TRUE(odd.Exec("CREATE TABLE t (x)").ok());
  EXPECT_TRUE(fs::exists(file("a?mode=ro#x.db")));
}

TEST_F(SqliteTest, BindsByPositionAndReadsBack) {
  {
    auto st = db_.Query("SELECT ?, ?, ?, ?, ?, ?, ?", int64_t{-7}, 2.5, std::string_view("a\0b", 3), nullptr,
                        std::optional<int64_t>(), true, Arg(std::string("\xff\xfe")));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), -7);
    EXPECT_EQ(st->Real(1), 2.5);
    EXPECT_EQ(st->Text(2), std::string("a\0b", 3));
    EXPECT_TRUE(st->IsNull(3));
    EXPECT_TRUE(st->IsNull(4));
    EXPECT_EQ(st->Text(3), "");
    EXPECT_EQ(st->Int(3), 0);
    EXPECT_EQ(st->Int(5), 1);
    EXPECT_EQ(st->Text(6), "\xff\xfe");  // bytes that are not UTF-8 come back as they went in
    EXPECT_FALSE(*st->Step());
  }

  // Too many or too few values is an error, not a silent drop or NULL.
  EXPECT_EQ(db_.Exec("SELECT ?", 1, 2).error().message(), "store: statement takes 1 values, got 2");
  EXPECT_EQ(db_.Exec("SELECT ?, ?", 1).error().message(), "store: statement takes 2 values, got 1");
  {
    auto st = db_.Prepare("SELECT ?, ?");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->BindList({int64_t{1}}).message(), "store: statement takes 2 values, got 1");
    ASSERT_FALSE(st->BindList({int64_t{1}, std::string("x")}));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(1), "x");
  }
  auto bad = db_.Exec("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
  ASSERT_NE(bad.error().As<SqliteError>(), nullptr);
  EXPECT_EQ(bad.error().As<SqliteError>()->code, SQLITE_ERROR);
  auto dup = db_.Exec("INSERT INTO kv VALUES ('currency', 'EUR')");
  ASSERT_NE(dup.error().As<SqliteError>(), nullptr);
  EXPECT_EQ(dup.error().As<SqliteError>()->code, SQLITE_CONSTRAINT_PRIMARYKEY);  // extended codes
  EXPECT_EQ(db_.QueryInt("SELECT 1 WHERE 0").error().message(), "sql: no rows in result set");
  EXPECT_TRUE(db_.QueryInt("SELECT 1 WHERE 0").error().Is(ErrNoRows));
  EXPECT_TRUE(db_.QueryText("SELECT v FROM kv WHERE k='none'").error().Is(ErrNoRows));
}

TEST_F(SqliteTest, ExecCountsChangesAndInsertRowid) {
  ASSERT_TRUE(db_.Exec("CREATE TABLE n (id INTEGER PRIMARY KEY, x INTEGER)").ok());
  {
    auto st = db_.Query("INSERT INTO n(x) VALUES (?), (?)", 1, 2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Exec().value_or(-1), 2);
    EXPECT_EQ(st->LastInsertRowid(), 2);
  }
  EXPECT_EQ(db_.Exec("UPDATE n SET x=x+1").value_or(-1), 2);
  EXPECT_EQ(db_.Exec("DELETE FROM n WHERE x > 99").value_or(-1), 0);
}

// A cached statement comes back reset and without the last caller's values.
TEST_F(SqliteTest, CachedStatementsStartClean) {
  {
    auto st = db_.Query("SELECT ?, k FROM kv", "first");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "first");
    // Left mid-result on purpose.
  }
  {
    auto st = db_.Prepare("SELECT ?, k FROM kv");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    EXPECT_TRUE(st->IsNull(0));
    EXPECT_EQ(st->Text(1), "currency");
    EXPECT_FALSE(*st->Step());
  }
  // Far more distinct statements than the cache keeps still run.
  for (int i = 0; i < 300; ++i) {
    std::string sql = "SELECT " + std::to_string(i) + " + ?";
    ASSERT_EQ(db_.QueryInt(sql, 1).value_or(-1), i + 1) << sql;
  }
  EXPECT_EQ(value(db_, "currency"), "INR");
}

TEST_F(SqliteTest, SameThreadReentryIsAnErrorNotADeadlock) {
  {
    auto st = db_.Query("SELECT k FROM kv");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    auto second = db_.Prepare("SELECT 1");
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("already holds the connection"), std::string::npos);
    EXPECT_FALSE(db_.Begin().ok());
    EXPECT_TRUE(db_.ExecScript("SELECT 1"));
    EXPECT_TRUE(db_.Close());  // refused, not a deadlock
  }
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_FALSE(db_.Begin().ok());
    EXPECT_FALSE(db_.Exec("UPDATE kv SET v='x'").ok());
    EXPECT_EQ(value(*tx, "currency"), "INR");  // the transaction itself works
  }
  EXPECT_EQ(value(db_, "currency"), "INR");
}

// A moved statement or transaction hands on the connection exactly once.
TEST_F(SqliteTest, MovingKeepsOneHolder) {
  {
    Stmt outer;
    {
      auto st = db_.Query("SELECT v FROM kv");
      ASSERT_TRUE(st.ok());
      outer = std::move(st).value();
    }
    EXPECT_FALSE(db_.Prepare("SELECT 1").ok());  // still held by `outer`
    ASSERT_TRUE(*outer.Step());
    EXPECT_EQ(outer.Text(0), "INR");
  }
  {
    std::optional<Tx> kept;
    {
      auto tx = db_.Begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(tx->Exec("UPDATE kv SET v='USD'").ok());
      kept.emplace(std::move(tx).value());
    }  // the moved-from one neither rolls back nor releases
    EXPECT_FALSE(db_.Begin().ok());
    ASSERT_FALSE(kept->Commit());
  }
  EXPECT_EQ(value(db_, "currency"), "USD");
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("UPDATE kv SET v='USD' WHERE k='currency'").ok());
    EXPECT_EQ(value(*tx, "currency"), "USD");
  }
  EXPECT_EQ(value(db_, "currency"), "INR");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx->Exec("UPDATE kv SET v='GBP' WHERE k='currency'").ok());
    tx->Rollback();
    tx->Rollback();  // harmless
    EXPECT_TRUE(tx->Commit());
  }
  EXPECT_EQ(value(db_, "currency"), "INR");
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx->Exec("UPDATE kv SET v='USD' WHERE k='currency'").ok());
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit());  // only once
    EXPECT_FALSE(tx->Prepare("SELECT 1").ok());
  }
  EXPECT_EQ(value(db_, "currency"), "USD");
}

TEST_F(SqliteTest, OtherThreadsWaitForTheHolder) {
  std::promise<void> started;
  std::atomic<bool> done{false};
  auto tx = db_.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("UPDATE kv SET v='EUR' WHERE k='currency'").ok());
  std::thread reader([&] {
    started.set_value();
    EXPECT_EQ(value(db_, "currency"), "EUR");  // waits for the commit
    done = true;
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  ASSERT_FALSE(tx->Commit());
  reader.join();
  EXPECT_TRUE(done.load());
}

// SQLite runs without a lock of its own on the connection: a statement of
// a transaction that has ended must not reach the connection unlocked. It
// refuses to step, and putting it away waits for whoever holds the
// connection now.
TEST_F(SqliteTest, AStatementOutlivingItsTransactionStaysOffTheConnection) {
  std::optional<Stmt> stale;
  {
    auto tx = db_.Begin();
    ASSERT_TRUE(tx.ok());
    auto st = tx->Query("SELECT v FROM kv ORDER BY k");
    ASSERT_TRUE(st.ok());
    stale.emplace(std::move(*st));
    ASSERT_FALSE(tx->Commit());
  }
  auto row = stale->Step();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().message(), "store: statement used after its transaction ended");

  // Another thread holds the connection: the stale statement's release
  // waits for it.
  std::promise<void> holding;
  std::promise<void> letGo;
  std::thread holder([&] {
    auto st = db_.Query("SELECT v FROM kv");
    ASSERT_TRUE(st.ok());
    holding.set_value();
    letGo.get_future().wait();
    EXPECT_EQ(*st->Step(), true);
    EXPECT_EQ(st->Text(0), "INR");
  });
  holding.get_future().wait();
  std::atomic<bool> released{false};
  std::thread dropper([&] {
    stale.reset();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released.load());
  letGo.set_value();
  holder.join();
  dropper.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(value(db_, "currency"), "INR");  // the connection is whole and free
}

TEST_F(SqliteTest, CloseThenUse) {
  ASSERT_FALSE(db_.Close());
  auto r = db_.Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "store: database is closed");
  EXPECT_EQ(db_.Begin().error().message(), "store: database is closed");
  EXPECT_EQ(db_.ExecScript("SELECT 1").message(), "store: database is closed");
  EXPECT_FALSE(db_.Close());  // closing twice is harmless
}

// A commit the disk refuses reports the engine's error, leaves the file as
// it was and the connection free for the next transaction.
TEST_F(SqliteTest, FailedCommitRollsBackAndReleases) {
  ASSERT_TRUE(faultvfs::Register());
  for (bool keepFailing : {false, true}) {
    SCOPED_TRACE(keepFailing ? "failing from the first sync on" : "failing one write");
    std::string path = file(keepFailing ? "sticky.db" : "once.db");
    {
      Database setup;
      ASSERT_FALSE(setup.Open(path));
      ASSERT_FALSE(setup.ExecScript("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                                    "INSERT INTO kv VALUES ('currency', 'INR');"));
    }
    {
      Database db;
      ASSERT_FALSE(db.Open(path, {faultvfs::kName, 5000}));
      auto tx = db.Begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(tx->Exec("UPDATE kv SET v='USD'").ok());
      faultvfs::Arm(1, keepFailing);
      base::Error err = tx->Commit();
      faultvfs::Disarm();
      ASSERT_TRUE(faultvfs::Fired());
      ASSERT_TRUE(err);
      ASSERT_NE(err.As<SqliteError>(), nullptr) << err.message();
      EXPECT_EQ(err.As<SqliteError>()->code & 0xff, SQLITE_IOERR) << err.message();
      // Released: this thread can begin again, and sees the old value.
      auto again = db.Begin();
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(value(*again, "currency"), "INR");
    }
    Database check;
    ASSERT_FALSE(check.Open(path));
    EXPECT_EQ(value(check, "currency"), "INR");
    EXPECT_EQ(check.QueryText("PRAGMA integrity_check").value_or(""), "ok");
  }
}

// A write that fails inside a transaction (the disk refuses a page the
// cache must spill) may make the engine undo the whole transaction. The
// transaction then refuses every later statement and its commit with that
// first failure: nothing after it runs on its own, and the hook hears of
// each storage failure where it happens.
TEST_F(SqliteTest, StorageFailureEndsTheTransaction) {
  ASSERT_TRUE(faultvfs::Register());
  const std::string path = file("spill.db");
  {
    Database setup;
    ASSERT_FALSE(setup.Open(path));
    ASSERT_FALSE(setup.ExecScript("PRAGMA journal_mode=WAL; CREATE TABLE big (n INTEGER, b BLOB);"
                                  "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                                  "INSERT INTO kv VALUES ('currency', 'INR');"));
  }
  Database db;
  std::vector<std::string> heard;
  db.SetStorageFailureHook([&](std::string_view sql, const base::Error& err) {
    heard.push_back(std::string(sql.substr(0, 15)) + ": " + err.message());
  });
  ASSERT_FALSE(db.Open(path, {faultvfs::kName, 5000}));
  // A tiny page cache: a big transaction spills pages to the log before
  // its commit, so a write fails in the middle of it.
  ASSERT_FALSE(db.ExecScript("PRAGMA cache_size=2; PRAGMA cache_spill=1;"));
  base::Error first;
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    faultvfs::Arm(1, false);
    for (int i = 0; i < 200 && !first; ++i) {
      first = tx->Exec("INSERT INTO big VALUES (?, zeroblob(4000))", i).error();
    }
    faultvfs::Disarm();
    ASSERT_TRUE(faultvfs::Fired());
    ASSERT_TRUE(first) << "no statement failed";
    EXPECT_TRUE(IsStorageError(first)) << first.message();
    // Later statements and the commit report the first failure.
    auto later = tx->Exec("UPDATE kv SET v='USD' WHERE k='currency'");
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message(), first.message());
    base::Error commit = tx->Commit();
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit.message(), first.message());
  }
  EXPECT_EQ(value(db, "currency"), "INR");
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM big").value_or(-1), 0);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0], "INSERT INTO big: " + first.message());
  // The connection is whole again for the next transaction.
  auto again = db.Begin();
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE(again->Exec("UPDATE kv SET v='EUR' WHERE k='currency'").ok());
  ASSERT_FALSE(again->Commit());
  EXPECT_EQ(value(db, "currency"), "EUR");
  // A constraint failure is the statement's own: it neither ends the
  // transaction nor reaches the hook.
  heard.clear();
  auto tx = db.Begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_TRUE(IsUniqueViolation(tx->Exec("INSERT INTO kv VALUES ('currency', 'X')").error()));
  ASSERT_TRUE(tx->Exec("UPDATE kv SET v='GBP' WHERE k='currency'").ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(value(db, "currency"), "GBP");
  EXPECT_TRUE(heard.empty());
}

// A connection in write-ahead-log mode on the fault VFS with shared sync
// on, so the test sees every sync and can hold them.
class SharedSyncTest : public SqliteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faultvfs::Register());
    dir_ = tmp_.str();
    ASSERT_FALSE(wal_.Open(file("wal.db"), {faultvfs::kName, 5000}));
    ASSERT_FALSE(wal_.ExecScript("PRAGMA journal_mode=WAL; CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                                 "INSERT INTO kv VALUES ('currency', 'INR');"));
    wal_.SetStorageFailureHook([this](std::string_view sql, const base::Error& err) {
      std::lock_guard<std::mutex> lock(heardMu_);
      heard_.push_back(std::string(sql) + ": " + err.message());
    });
    ASSERT_FALSE(wal_.EnableSharedSync());
  }
  void TearDown() override {
    faultvfs::HoldSyncs(false);
    faultvfs::Disarm();
    (void)wal_.Close();
  }
  // Inserts key=v in one transaction committed as `d`; the commit's error.
  base::Error put(const std::string& key, Durability d) {
    auto tx = wal_.Begin(d);
    if (!tx.ok()) return tx.error();
    if (auto r = tx->Exec("INSERT INTO kv VALUES (?, 'v')", key); !r.ok()) return r.error();
    return tx->Commit();
  }
  int64_t rows() { return wal_.QueryInt("SELECT COUNT(*) FROM kv").value_or(-1); }

  Database wal_;
  std::mutex heardMu_;
  std::vector<std::string> heard_;  // what the storage-failure hook heard
};

// While one commit waits for its sync, the connection serves other threads:
// they read (the commit included) and commit, and the commits that arrive
// during the sync share the next one.
TEST_F(SharedSyncTest, TheSyncRunsWithTheConnectionFreeAndIsShared) {
  faultvfs::HoldSyncs(true);
  const int before = faultvfs::Syncs();
  auto first = std::async(std::launch::async, [&] { return put("a", Durability::kShared); });
  faultvfs::WaitForHeldSyncs(1);
  // The first commit is in the log and its sync is held: another thread
  // reads, and sees it (a generous bound turns a wait for the lock into a
  // failure instead of a hang).
  auto read = std::async(std::launch::async, [&] { return rows(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a reader waited for the sync of another thread's commit";
  EXPECT_EQ(read.get(), 2);
  std::vector<std::future<base::Error>> more;
  for (const char* k : {"b", "c", "d"}) {
    more.push_back(std::async(std::launch::async, [&, k] { return put(k, Durability::kShared); }));
  }
  // All three are in the log (they commit while the sync is held) before
  // the sync goes on.
  for (int i = 0; i < 3000 && rows() != 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rows(), 5);
  EXPECT_EQ(faultvfs::Syncs(), before) << "nothing synced while held";
  faultvfs::HoldSyncs(false);
  EXPECT_FALSE(first.get());
  for (auto& f : more) EXPECT_FALSE(f.get());
  // One sync for the first commit, one shared by the three that came while
  // it ran.
  EXPECT_EQ(faultvfs::Syncs() - before, 2);
  EXPECT_FALSE(wal_.Sync());
  EXPECT_EQ(faultvfs::Syncs() - before, 2) << "nothing left to sync";
}

// A later commit syncs nothing by itself; the next commit that waits for
// the disk, or Sync, takes it along. AwaitDurable waits only for commits
// whose writers wait.
TEST_F(SharedSyncTest, LaterCommitsGoWithTheNextSync) {
  int n = faultvfs::Syncs();
  ASSERT_FALSE(put("a", Durability::kLater));
  ASSERT_FALSE(put("b", Durability::kLater));
  EXPECT_EQ(faultvfs::Syncs(), n);
  EXPECT_FALSE(wal_.AwaitDurable());
  EXPECT_EQ(faultvfs::Syncs(), n) << "no writer waits for those two";
  EXPECT_FALSE(wal_.Sync());
  EXPECT_EQ(faultvfs::Syncs(), n + 1);
  EXPECT_FALSE(wal_.Sync());
  EXPECT_EQ(faultvfs::Syncs(), n + 1);

  // A default commit syncs with the lock held, and covers what came before.
  ASSERT_FALSE(put("c", Durability::kLater));
  n = faultvfs::Syncs();
  ASSERT_FALSE(put("d", Durability::kNow));
  EXPECT_GT(faultvfs::Syncs(), n);
  n = faultvfs::Syncs();
  EXPECT_FALSE(wal_.Sync());
  EXPECT_EQ(faultvfs::Syncs(), n);
  // A single statement on the connection also commits with the sync.
  ASSERT_FALSE(put("e", Durability::kLater));
  ASSERT_TRUE(wal_.Exec("UPDATE kv SET v='w' WHERE k='a'").ok());
  n = faultvfs::Syncs();
  EXPECT_FALSE(wal_.Sync());
  EXPECT_EQ(faultvfs::Syncs(), n);
  EXPECT_EQ(rows(), 6);
}

// A shared sync that fails is the commit's error and reaches the hook; the
// commit stays in the log and the next sync that works takes it to disk.
TEST_F(SharedSyncTest, AFailedSyncIsReported) {
  faultvfs::ArmSync(1);
  base::Error err = put("a", Durability::kShared);
  faultvfs::Disarm();
  ASSERT_TRUE(faultvfs::Fired());
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<SqliteError>(), nullptr) << err.message();
  EXPECT_EQ(err.As<SqliteError>()->code, SQLITE_IOERR_FSYNC);
  EXPECT_TRUE(IsStorageError(err));
  {
    std::lock_guard<std::mutex> lock(heardMu_);
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0], "sync of the log: " + err.message());
  }
  EXPECT_EQ(rows(), 2);
  const int n = faultvfs::Syncs();
  EXPECT_FALSE(wal_.AwaitDurable());
  EXPECT_EQ(faultvfs::Syncs(), n + 1);
  // Closed and opened again (without the fault VFS): the row is there.
  ASSERT_FALSE(wal_.Close());
  Database again;
  ASSERT_FALSE(again.Open(file("wal.db")));
  EXPECT_EQ(again.QueryInt("SELECT COUNT(*) FROM kv").value_or(-1), 2);
}

// Without the write-ahead log there is no shared sync: every commit stays
// one that syncs with the lock held.
TEST_F(SqliteTest, SharedSyncNeedsTheLog) {
  base::Error err = db_.EnableSharedSync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "store: shared sync needs the write-ahead log, the journal is \"delete\"");
  auto tx = db_.Begin(Durability::kLater);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("UPDATE kv SET v='USD'").ok());
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(db_.QueryInt("PRAGMA synchronous").value_or(-1), 2) << "commits keep SQLite's full sync";
  EXPECT_FALSE(db_.Sync());
  EXPECT_FALSE(db_.AwaitDurable());
}

TEST(LocalNow, LayoutSortsAsTime) {
  std::string t = LocalNow();
  ASSERT_EQ(t.size(), 19u);
  for (size_t i : {4u, 7u}) EXPECT_EQ(t[i], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[16], ':');
}

}  // namespace
}  // namespace base::sqlite
