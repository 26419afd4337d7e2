// Task stores of the A2A server: where "SendMessage" saves a task and
// "GetTask" reads it back.
//
//   - InMemoryTaskStore: a map under a lock, holding at most a fixed number
//     of tasks (the oldest task goes when a new one would pass the bound),
//     so a flood of messages cannot grow the process without end;
//   - FileTaskStore: one file per task in a folder, named Sanitize(id) +
//     ".json" (every character outside a-z, A-Z, 0-9, "_" and "-" becomes
//     "_", so a name never leaves the folder and ids that differ only in
//     such characters share a file); the content is the task as compact
//     JSON with no line break. Each save writes a temporary file, syncs it
//     and renames it over the task's file, so a reader sees the old or the
//     new record, never half of one; files are 0600 (the tasks hold what
//     agents were asked and answered).
//
// ResolveStore turns the "store" setting into a store:
//   absent, null, "" or "memory"  a new InMemoryTaskStore
//   "file:<dir>"                  a FileTaskStore on <dir> ("" is the working folder)
//   any other text                "unknown A2A store: \"x\" (expected \"memory\" or \"file:<dir>\")"
//   another JSON type             "unknown A2A store type: float64" (bool, map[string]interface {}, ...)
// A store object of the host's own (A2AConfig::StoreImpl) is used as it is.
//
// Thread-safety: InMemoryTaskStore serialises Get and Save with its lock.
// FileTaskStore takes none: each task is written by one thread at a time,
// and a rename makes every save whole for readers.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "base/os/env.h"
#include "corvantix/a2a/records.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::a2a {

// Where tasks are kept.
class TaskStore {
 public:
  virtual ~TaskStore() = default;
  // The task stored under `id`; nullopt with no error when there is none.
  virtual base::Result<std::optional<A2ATask>> Get(const std::string& id) = 0;
  // Stores `task` under its ID, replacing an earlier record.
  virtual base::Error Save(const A2ATask& task) = 0;
};

// Tasks in memory, at most `limit` of them.
class InMemoryTaskStore : public TaskStore {
 public:
  // The most tasks a store keeps by default.
  static constexpr size_t kDefaultLimit = 10000;

  explicit InMemoryTaskStore(size_t limit = kDefaultLimit);
  // A copy of the stored record, or nullopt; never fails.
  base::Result<std::optional<A2ATask>> Get(const std::string& id) override;
  // Stores the record; a new id past the limit drops the oldest task first.
  // Never fails.
  base::Error Save(const A2ATask& task) override;
  // The tasks held now.
  size_t Size() const;

 private:
  const size_t limit_;                      // most tasks held (at least 1)
  mutable std::mutex mu_;                   // guards the two below
  std::map<std::string, A2ATask> tasks_;    // by id
  std::deque<std::string> order_;           // ids, oldest first
};

// Tasks in files of one folder.
class FileTaskStore : public TaskStore {
 public:
  // A store on `dir`, which is made (with parents, 0755) when missing; a
  // failure to make it shows later as failing saves.
  explicit FileTaskStore(std::string dir, base::Env* env = base::Env::Default());
  // The task of the file for `id`; a missing, unreadable or undecodable
  // file reads as none, with no error.
  base::Result<std::optional<A2ATask>> Get(const std::string& id) override;
  // Writes the record whole (temporary file, sync, rename; mode 0600). The
  // write's error is returned.
  base::Error Save(const A2ATask& task) override;
  // The file of the task `id`: dir/Sanitize(id).json (just the name when
  // dir is "").
  std::string file(const std::string& id) const;

 private:
  std::string dir_;  // the folder of the task files
  base::Env* env_;   // file access
};

// A new empty in-memory store.
std::shared_ptr<InMemoryTaskStore> NewInMemoryTaskStore();
// A new file store on `dir` (see FileTaskStore).
std::shared_ptr<FileTaskStore> NewFileTaskStore(const std::string& dir);

// The store a "store" setting names (table at the top of this file).
base::Result<std::shared_ptr<TaskStore>> ResolveStore(const base::Json& value);
// The store of `cfg`: its StoreImpl when set, else ResolveStore(cfg.Store).
base::Result<std::shared_ptr<TaskStore>> ResolveStore(const A2AConfig& cfg);

}  // namespace corvantix::a2a

// The library's public names stay corvantix::X.
namespace corvantix {
using a2a::FileTaskStore;
using a2a::InMemoryTaskStore;
using a2a::NewFileTaskStore;
using a2a::NewInMemoryTaskStore;
using a2a::ResolveStore;
using a2a::TaskStore;
}  // namespace corvantix
