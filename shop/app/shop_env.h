// What the composition root hands the shop's components in place of the
// machine itself: the system clock and the process's file system, the
// latter with every failed write logged.
//
//   auto s = OpenStore(path, storeOptions());     // the real clock and files
//
// Everything below shop/app takes its clock and file system from its owner;
// only these functions reach for the real ones.
//
// Thread-safety: all three may be called from any thread; the file system
// is safe from any thread, as the Env it wraps.
#pragma once

#include "base/os/env.h"
#include "shop/hours/daytime.h"
#include "shop/store/db.h"

namespace shop::app {

// The system's clock, whole seconds.
Clock systemClock();

// The process's file system, living as long as the process, that logs each
// failed write, rename, removal, folder or mode change and each failed
// append, sync or close of a file it opened: "file: <error>" (the error
// names the operation and the path), rate-limited per failure. A path that
// does not exist is no failure worth a line. Open the log file itself
// through base::Env::Default(), never through this one.
base::Env* shopEnv();

// StoreOptions with shopEnv() and systemClock(); `vfs` as StoreOptions.Vfs.
StoreOptions storeOptions(const char* vfs = nullptr);

}  // namespace shop::app
