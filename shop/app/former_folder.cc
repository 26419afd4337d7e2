#include "shop/app/former_folder.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shop/app/shop_env.h"
#include "shop/app/start.h"

namespace shop::app {

namespace {

// Endings whose "tradlo" file takes the name "vendara".
constexpr const char* kRenamedEndings[] = {".db", ".db-wal", ".db-shm", ".log"};
// Files that belong to a database file and are read with it.
constexpr const char* kDBSidecars[] = {"-wal", "-shm", "-journal"};

base::Error copyWalk(base::Env* env, const std::string& from, const std::string& to, bool top) {
  auto names = env->ListDir(from);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string src = base::JoinPath(from, name);
    const std::string dst = base::JoinPath(to, name);
    auto info = env->Lstat(src);
    if (!info.ok()) return info.error();
    if (!info->exists) return base::Error::Wrap("lstat " + src, base::NotExist());
    if (info->is_symlink) continue;
    if (info->is_dir) {
      // The unpacked executables are unpacked anew where they are needed.
      if (top && name == "bin") continue;
      if (base::Error err = env->MkdirAll(dst, 0755)) return err;
      if (base::Error err = copyWalk(env, src, dst, false)) return err;
    } else if (info->is_regular) {
      if (base::Error err = copyOne(env, src, dst, info->mode & 0777)) return err;
    }
  }
  return {};
}

// Moves the staging folder's entries into the existing data folder where it
// has none of that name; the database goes last, right after its own
// sidecar files, so a cut-short move never leaves a database that looks
// whole.
base::Error mergeInto(base::Env* env, const std::string& staging, const std::string& data,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto names = env->ListDir(staging);
  if (!names.ok()) return names.error();
  const std::string db = kDBFile;
  std::vector<std::string> order;
  for (const std::string& n : *names) {
    bool sidecar = false;
    for (const char* s : kDBSidecars) sidecar = sidecar || n == db + s;
    if (n != db && !sidecar) order.push_back(n);
  }
  for (const std::string& name : order) {
    const std::string to = base::JoinPath(data, name);
    auto there = env->Lstat(to);
    if (!there.ok()) return there.error();
    if (there->exists) continue;  // the data folder's own entry wins
    if (base::Error err = retry([&] { return env->Rename(base::JoinPath(staging, name), to); }, sleep)) return err;
  }
  const std::string to = base::JoinPath(data, db);
  auto there = env->Lstat(to);
  if (!there.ok()) return there.error();
  if (there->exists) return {};
  // A sidecar file in the data folder without its database would be read
  // as part of the database moved in now; the staged ones go with it.
  for (const char* s : kDBSidecars) {
    const std::string from = base::JoinPath(staging, db + s), side = base::JoinPath(data, db + s);
    auto staged = env->Lstat(from);
    if (!staged.ok()) return staged.error();
    base::Error err = staged->exists ? retry([&] { return env->Rename(from, side); }, sleep)
                                     : retry([&] { return env->RemoveAll(side); }, sleep);
    if (err) return err;
  }
  if (base::Error err = retry([&] { return env->Rename(base::JoinPath(staging, db), to); }, sleep)) return err;
  return {};
}

// Opens the staged database (its write-ahead log replayed, its schema
// brought up to date), rewrites the stored paths, and folds the log into
// the database file before closing it.
base::Error settleDatabase(const std::string& path, const std::string& fromPrefix, const std::string& toPrefix,
                           const char* vfs) {
  auto store = OpenStore(path, storeOptions(vfs));
  if (!store.ok()) return store.error();
  // The old paths still name files that exist (the former folder stays),
  // so a shop whose paths could not be rewritten still works.
  (void)(*store)->RewritePaths(fromPrefix, toPrefix);
  if (base::Error err = (*store)->Checkpoint()) return base::Error::Wrap("checkpoint", err);
  return (*store)->Close();
}

}  // namespace

base::Error copyOne(base::Env* env, const std::string& source, const std::string& target, uint32_t mode) {
  auto data = env->ReadFile(source);
  if (!data.ok()) return data.error();
  auto file = env->NewWritableFile(target, base::OpenFor::kTruncate, static_cast<int>(mode | 0600));
  if (!file.ok()) return file.error();
  base::Error err = (*file)->Append(*data);
  if (!err) err = (*file)->Sync();
  base::Error closed = (*file)->Close();
  return err ? err : closed;
}

base::Error copyTree(base::Env* env, const std::string& from, const std::string& to) {
  // The copy holds the shop's customers: private from the start.
  if (base::Error err = env->MkdirAll(to, 0700)) return err;
  return copyWalk(env, from, to, true);
}

base::Error retry(const std::function<base::Error()>& step,
                  const std::function<void(std::chrono::milliseconds)>& sleep) {
  base::Error last;
  for (int i = 0; i < 5; i++) {
    last = step();
    if (!last) return {};
    sleep(std::chrono::milliseconds(500));
  }
  return last;
}

base::Result<bool> migrateLegacy(const std::string& configDir, const MigrateOptions& opts) {
  base::Env* env = opts.env ? opts.env : base::Env::Default();
  std::function<void(std::chrono::milliseconds)> sleep = opts.sleep;
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const std::string former = base::JoinPath(configDir, kFormerDirName);
  const std::string data = base::JoinPath(configDir, kDataDirName);
  const std::string staging = data + kStagingSuffix;

  auto have = env->Stat(base::JoinPath(data, kDBFile));
  if (!have.ok()) return have.error();
  if (have->exists) return false;
  auto old = env->Stat(base::JoinPath(former, kFormerDBFile));
  if (!old.ok()) return base::Error::Wrap("copy " + former, old.error());
  if (!old->exists) return false;

  // Left from an attempt that was cut short.
  if (base::Error err = env->RemoveAll(staging)) return err;
  auto fail = [&](base::Error err) -> base::Result<bool> {
    (void)env->RemoveAll(staging);  // what is left is removed at the next attempt
    return err;
  };

  if (base::Error err = copyTree(env, former, staging)) return fail(base::Error::Wrap("copy " + former, err));
  for (const char* ending : kRenamedEndings) {
    const std::string from = base::JoinPath(staging, std::string(kFormerDirName) + ending);
    auto info = env->Lstat(from);
    if (!info.ok()) return fail(info.error());
    if (!info->exists) continue;
    if (base::Error err = env->Rename(from, base::JoinPath(staging, std::string("vendara") + ending))) {
      return fail(err);
    }
  }
  // Opening a database that is not there would make an empty one, and an
  // empty shop would pass for the copy.
  const std::string stagedDB = base::JoinPath(staging, kDBFile);
  auto db = env->Lstat(stagedDB);
  if (!db.ok()) return fail(db.error());
  if (!db->is_regular) {
    return fail(base::Error::New(fmt::format("copy {}: {} is not a plain file", former, kFormerDBFile)));
  }
  if (base::Error err = settleDatabase(stagedDB, former + opts.separator, data + opts.separator, opts.vfs)) {
    return fail(err);
  }

  auto there = env->Lstat(data);
  if (!there.ok()) return fail(there.error());
  if (!there->exists) {
    if (base::Error err = retry([&] { return env->Rename(staging, data); }, sleep)) return fail(err);
    return true;
  }
  if (base::Error err = mergeInto(env, staging, data, sleep)) return fail(err);
  (void)env->RemoveAll(staging);  // only what the data folder had already
  return true;
}

}  // namespace shop::app
