// The one-time copy of the former product's data folder.
//
// The former product kept its shop in the folder "tradlo" beside today's
// data folder "vendara" in the user's configuration folder, with the
// database "tradlo.db". The first start of this program copies that folder
// into the data folder once:
//
//   1. nothing when vendara.db exists, or when tradlo/tradlo.db does not;
//   2. the former folder is copied into the staging folder
//      "vendara.migrating" (a leftover one is removed first), without its
//      top-level "bin"; links and special files are skipped;
//   3. "tradlo" + ".db", ".db-wal", ".db-shm", ".log" are renamed to
//      "vendara" + the same ending;
//   4. the staged database is opened (which replays its write-ahead log, so
//      every committed row of the former shop is kept, and brings the schema
//      up to date), the stored absolute paths into the former folder
//      (settings values, receipt paths, web chat images) are rewritten to
//      the data folder, the log is checkpointed into the database file and
//      the database closed;
//   5. the staging folder becomes the data folder (one rename), or, when the
//      data folder exists already, its entries are moved in one by one
//      where the data folder has no entry of that name, vendara.db last.
//
// A half-done copy never looks done: until the last rename there is no
// vendara.db in the data folder, and every failure removes the staging
// folder. The former folder is only ever read.
//
// Thread-safety: runs alone at the very start of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/os/env.h"
#include "shop/store/db.h"

namespace shop::app {

// Folder and file names of the copy.
inline constexpr const char kFormerDirName[] = "tradlo";
inline constexpr const char kFormerDBFile[] = "tradlo.db";
inline constexpr const char kStagingSuffix[] = ".migrating";

// What migrateLegacy may be given; empty members take the real thing.
struct MigrateOptions {
  base::Env* env = nullptr;  // files and folders; null: Env::Default()
  char separator = '/';      // the platform's path separator, which stored paths use
  const char* vfs = nullptr;  // the SQLite VFS for the staged database; null: the default
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause between tries; empty: a plain sleep
};

// The copy (see the top of this file) for the configuration folder
// `configDir`: true when it was completed in this call. Errors: "copy
// <former folder>: <cause>" for the copy itself, else the failing step's.
base::Result<bool> migrateLegacy(const std::string& configDir, const MigrateOptions& opts = {});

// Copies the folder tree `from` into `to` (made 0700; folders below 0755),
// parents before their contents, in name order; the top-level "bin" is
// skipped, links and special files too. The first error ends it.
base::Error copyTree(base::Env* env, const std::string& from, const std::string& to);

// Copies one file: `target` is made or emptied with `mode` | 0600, written
// and synced; the first error of opening, writing and closing.
base::Error copyOne(base::Env* env, const std::string& source, const std::string& target, uint32_t mode);

// Runs `step` up to 5 times, pausing 500 ms with `sleep` after each
// failure; the last error, or none at the first success.
base::Error retry(const std::function<base::Error()>& step,
                  const std::function<void(std::chrono::milliseconds)>& sleep);


}  // namespace shop::app
