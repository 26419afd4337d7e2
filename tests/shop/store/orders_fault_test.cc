// Confirmation under failing storage: a VFS that forwards to the default
// one fails the Nth write or sync, for every N that a confirmation reaches.
// After each failure the file must open again and hold the order either
// wholly confirmed or wholly still a cart.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "shop/store/db.h"
#include "shop/store/orders.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

// ---- the failing VFS ----

std::atomic<bool> gArmed{false};   // count and fail only while armed
std::atomic<int> gCountdown{0};    // writes/syncs left before the failure
std::atomic<bool> gSticky{false};  // keep failing after the first failure
std::atomic<bool> gFired{false};   // a failure was injected

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gFaulty;

struct FaultFile {
  sqlite3_file base;    // what SQLite sees
  sqlite3_file* real;   // the default VFS's file, stored right after us
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

bool failNow() {
  if (!gArmed.load()) return false;
  if (gSticky.load() && gFired.load()) return true;
  if (gCountdown.fetch_sub(1) == 1) {
    gFired = true;
    return true;
  }
  return false;
}

int fClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int fRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return real(f)->pMethods->xRead(real(f), p, n, off); }
int fWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (failNow()) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
int fTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int fSync(sqlite3_file* f, int flags) {
  if (failNow()) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int fFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int fLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int fUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int fCheckReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int fFileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int fSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int fDeviceChars(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int fShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
  return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, pp);
}
int fShmLock(sqlite3_file* f, int off, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), off, n, flags); }
void fShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int fShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int fFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real(f)->pMethods->xFetch(real(f), off, n, pp);
}
int fUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return real(f)->pMethods->xUnfetch(real(f), off, p); }

const sqlite3_io_methods kMethods = {
    3,        fClose,     fRead,          fWrite,     fTruncate,   fSync,        fFileSize,
    fLock,    fUnlock,    fCheckReserved, fFileControl, fSectorSize, fDeviceChars, fShmMap,
    fShmLock, fShmBarrier, fShmUnmap,     fFetch,     fUnfetch,
};

int fOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
  ff->base.pMethods = ff->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

void registerFaulty() {
  static bool done = [] {
    gReal = sqlite3_vfs_find(nullptr);
    gFaulty = *gReal;
    gFaulty.zName = "faulty";
    gFaulty.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
    gFaulty.xOpen = fOpen;
    gFaulty.pNext = nullptr;
    return sqlite3_vfs_register(&gFaulty, 0) == SQLITE_OK;
  }();
  ASSERT_TRUE(done);
}

// ---- the scenario ----

struct State {
  std::string status;   // the order's status
  int64_t stockA = 0;   // stock of the first product
  int64_t stockB = 0;   // stock of the second product
  int64_t slotUsed = 0; // places taken in the cart's slot
  int64_t invoices = 0; // invoice rows of the order
  double invoiceTotal = 0;
  std::string integrity;
};

State readState(const std::string& path) {
  auto s = OpenStore(path);
  EXPECT_TRUE(s.ok()) << s.error().message();
  State st;
  if (!s.ok()) return st;
  Store& db = **s;
  st.status = db.DB.QueryText("SELECT status FROM orders WHERE id=1042").value_or("?");
  st.stockA = db.DB.QueryInt("SELECT stock FROM products WHERE name='Rice'").value_or(-1);
  st.stockB = db.DB.QueryInt("SELECT stock FROM products WHERE name='Dal'").value_or(-1);
  st.slotUsed = db.DB.QueryInt("SELECT used FROM slots WHERE label='Sat 10-12'").value_or(-1);
  st.invoices = db.DB.QueryInt("SELECT COUNT(*) FROM invoices WHERE order_id=1042").value_or(-1);
  {
    auto total = db.DB.Query("SELECT total FROM invoices WHERE order_id=1042");
    if (total.ok() && total->Step().value_or(false)) st.invoiceTotal = total->Real(0);
  }
  st.integrity = db.DB.QueryText("PRAGMA integrity_check").value_or("?");
  return st;
}

class ConfirmFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    registerFaulty();
    std::string tmpl = (fs::temp_directory_path() / "faulttest-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    base_ = (fs::path(dir_) / "base.db").string();
    auto s = OpenStore(base_);
    ASSERT_TRUE(s.ok());
    Store& db = **s;
    for (auto [name, price, stock] : {std::tuple{"Rice", 80.0, 10}, std::tuple{"Dal", 120.0, 4}}) {
      Product p;
      p.Name = name;
      p.Price = price;
      p.Stock = stock;
      ASSERT_FALSE(db.UpsertProduct(p));
    }
    ASSERT_TRUE(db.DB.Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 5, 1)").ok());
    auto c = db.Customer("+91", "Asha", "91@c.us");
    ASSERT_FALSE(db.SetAddress(c->ID, "12 MG Road"));
    auto cart = *db.EnsureCart(c->ID);
    auto products = *db.Products();
    for (const auto& p : products) ASSERT_FALSE(db.AddItem(cart->ID, p, p.Name == "Rice" ? 3 : 2));
    ASSERT_FALSE(db.SetSlot(cart->ID, *db.DB.QueryInt("SELECT id FROM slots")));
    ASSERT_EQ(cart->ID, 1042);
    // Closing checkpoints the log, so the copies below are whole files.
    s->reset();
    ASSERT_FALSE(fs::exists(base_ + "-wal"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string base_;
};

TEST_P(ConfirmFaultTest, EveryFailedWriteLeavesAWholeOrderOrAWholeCart) {
  const bool sticky = GetParam();
  const State cartState{"cart", 10, 4, 1, 0, 0, "ok"};
  const State confirmed{"awaiting_payment", 7, 2, 2, 1, 480, "ok"};
  int failures = 0;
  bool reachedEnd = false;
  for (int n = 1; n <= 200 && !reachedEnd; ++n) {
    std::string path = (fs::path(dir_) / ("case-" + std::to_string(n) + ".db")).string();
    fs::copy_file(base_, path);
    base::Result<std::string> result = base::Error::New("not run");
    {
      auto s = OpenStore(path, "faulty");
      ASSERT_TRUE(s.ok()) << s.error().message();
      auto cart = (*s)->Order(1042);
      ASSERT_TRUE(cart.ok() && *cart);
      gFired = false;
      gSticky = sticky;
      gCountdown = n;
      gArmed = true;
      result = (*s)->Confirm(**cart);
      gArmed = false;
      reachedEnd = !gFired.load();
      if (gFired) ++failures;
      // A sticky failure is a dying disk: the process just drops the file.
      (void)(*s)->DB.Close();
    }
    State got = readState(path);
    SCOPED_TRACE("failing write/sync #" + std::to_string(n) + (sticky ? " and after" : " once") +
                 ", Confirm: " + (result.ok() ? *result : result.error().message()));
    EXPECT_EQ(got.integrity, "ok");
    if (result.ok()) {
      EXPECT_EQ(*result, "INV-1042");
    }
    const State& want = got.status == "cart" ? cartState : confirmed;
    if (result.ok()) {
      EXPECT_EQ(got.status, "awaiting_payment");
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.stockA, want.stockA);
    EXPECT_EQ(got.stockB, want.stockB);
    EXPECT_EQ(got.slotUsed, want.slotUsed);
    EXPECT_EQ(got.invoices, want.invoices);
    EXPECT_EQ(got.invoiceTotal, want.invoiceTotal);
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  }
  RecordProperty("injected_failures", failures);
  EXPECT_TRUE(reachedEnd) << "confirmation never ran without a failure";
  EXPECT_GE(failures, 2) << "the confirmation should reach several writes";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfirmFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FailFromNthOn" : "FailNthOnly"; });

}  // namespace
}  // namespace shop
