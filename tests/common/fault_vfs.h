// A SQLite VFS for tests that forwards to the default one and fails the Nth
// write or sync: open a database with the VFS name Register() gives, Arm()
// before the operation under test, Disarm() after it, and Fired() tells
// whether a failure was injected. A failed write reports
// SQLITE_IOERR_WRITE, a failed sync SQLITE_IOERR_FSYNC.
//
// DiskFull(true) stands for a full disk instead: every write that would
// make a file longer fails with SQLITE_FULL (as ENOSPC does), while writes
// inside a file's present length still succeed.
//
// Thread-safety: the counters are atomics shared by every connection on
// the VFS; arm it from one test at a time.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace faultvfs {

// The name the VFS is registered under.
inline constexpr const char* kName = "faulty";

namespace detail {

inline std::atomic<bool> armed{false};   // count and fail only while armed
inline std::atomic<int> countdown{0};    // writes/syncs left before the failure
inline std::atomic<bool> sticky{false};  // keep failing after the first failure
inline std::atomic<bool> fired{false};   // a failure was injected
inline std::atomic<bool> full{false};    // no room for a file to grow

inline sqlite3_vfs* realVfs = nullptr;
inline sqlite3_vfs faulty;

struct FaultFile {
  sqlite3_file base;   // what SQLite sees
  sqlite3_file* real;  // the default VFS's file, stored right after us
};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

inline bool failNow() {
  if (!armed.load()) return false;
  if (sticky.load() && fired.load()) return true;
  if (countdown.fetch_sub(1) == 1) {
    fired = true;
    return true;
  }
  return false;
}

inline int fClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
inline int fRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return real(f)->pMethods->xRead(real(f), p, n, off);
}
inline int fWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (failNow()) return SQLITE_IOERR_WRITE;
  if (full.load()) {
    sqlite3_int64 size = 0;
    if (real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK || off + n > size) {
      fired = true;
      return SQLITE_FULL;
    }
  }
  return real(f)->pMethods->xWrite(real(f), p, n, off);
}
inline int fTruncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
inline int fSync(sqlite3_file* f, int flags) {
  if (failNow()) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
inline int fFileSize(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
inline int fLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
inline int fUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
inline int fCheckReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
inline int fFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
inline int fSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
inline int fDeviceChars(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
inline int fShmMap(sqlite3_file* f, int pg, int sz, int ext, void volatile** pp) {
  return real(f)->pMethods->xShmMap(real(f), pg, sz, ext, pp);
}
inline int fShmLock(sqlite3_file* f, int off, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), off, n, flags);
}
inline void fShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
inline int fShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
inline int fFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  return real(f)->pMethods->xFetch(real(f), off, n, pp);
}
inline int fUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

inline const sqlite3_io_methods kMethods = {
    3,        fClose,      fRead,          fWrite,       fTruncate,   fSync,        fFileSize,
    fLock,    fUnlock,     fCheckReserved, fFileControl, fSectorSize, fDeviceChars, fShmMap,
    fShmLock, fShmBarrier, fShmUnmap,      fFetch,       fUnfetch,
};

inline int fOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  int rc = realVfs->xOpen(realVfs, name, ff->real, flags, outFlags);
  ff->base.pMethods = ff->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

}  // namespace detail

// Registers the VFS once (not as the default); true when it is available.
inline bool Register() {
  static const bool done = [] {
    using namespace detail;
    realVfs = sqlite3_vfs_find(nullptr);
    faulty = *realVfs;
    faulty.zName = kName;
    faulty.szOsFile = static_cast<int>(sizeof(FaultFile)) + realVfs->szOsFile;
    faulty.xOpen = fOpen;
    faulty.pNext = nullptr;
    return sqlite3_vfs_register(&faulty, 0) == SQLITE_OK;
  }();
  return done;
}

// Fails the nth write or sync from now on (n = 1: the next one); with
// `keepFailing` every one after it fails too, like a dying disk.
inline void Arm(int n, bool keepFailing) {
  detail::fired = false;
  detail::sticky = keepFailing;
  detail::countdown = n;
  detail::armed = true;
}

// Stops counting and failing.
inline void Disarm() { detail::armed = false; }

// Makes the disk full (on) or gives it room again (off); Fired() then
// tells whether a write was refused since.
inline void DiskFull(bool on) {
  detail::fired = false;
  detail::full = on;
}

// Whether a failure was injected since the last Arm.
inline bool Fired() { return detail::fired.load(); }

}  // namespace faultvfs
