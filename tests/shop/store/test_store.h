// A store for a test, on the real file system, with the test's own clock:
//
//   auto s = shop::OpenTestStore(dir.str("vendara.db"));           // the system clock
//   auto s = shop::OpenTestStore(path, [&] { return now; });       // a pinned "now"
//   auto s = shop::OpenTestStore(path, {}, faultvfs::kName);       // a failing disk
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "base/os/env.h"
#include "shop/hours/daytime.h"
#include "shop/store/db.h"

namespace shop {

// The system's clock, for tests whose answers do not hang on the time.
inline Clock TestSystemClock() {
  return [] { return Time::FromUnix(static_cast<int64_t>(std::time(nullptr))); };
}

// A clock standing still at `t`.
inline Clock PinnedClock(Time t) {
  return [t] { return t; };
}

// OpenStore with the real file system, `now` as the clock (the system clock
// when empty) and `vfs` as the SQLite VFS.
inline base::Result<std::shared_ptr<Store>> OpenTestStore(const std::string& path, Clock now = {},
                                                          const char* vfs = nullptr) {
  StoreOptions o;
  o.Env = base::Env::Default();
  o.Now = now ? std::move(now) : TestSystemClock();
  o.Vfs = vfs;
  return OpenStore(path, o);
}

}  // namespace shop
