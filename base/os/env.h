// Env: the one seam through which this program touches files and folders.
//
// Modules take an `Env*` (default `Env::Default()`), so a test can wrap the
// real one and fail chosen calls:
//
//   class FailingWrites : public base::EnvWrapper {
//     using EnvWrapper::EnvWrapper;
//     base::Error WriteFile(const std::string&, std::string_view, int) override {
//       return base::Error::New("disk full");
//     }
//   };
//
// Errors read "<operation> <path>: <reason>", e.g.
// "open /x/y: No such file or directory".
//
// Files it opens (WritableFile, FileLock) are RAII objects: destroying one
// closes it, and a lock ends with its object.
//
// Thread-safety: the default Env is stateless and safe from any thread; one
// file or lock object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace base {

// What stat() says about a path.
struct FileInfo {
  bool exists = false;      // false when the path does not exist
  bool is_dir = false;      // a folder
  bool is_regular = false;  // a plain file
  bool is_symlink = false;  // only set by Lstat
  uint64_t size = 0;        // bytes
  int64_t mtime_ns = 0;     // modification time, ns since the epoch
  uint32_t mode = 0;        // permission bits
  uint64_t dev = 0;         // device id (with ino, identifies a file)
  uint64_t ino = 0;         // inode number
};

// The error of a missing path; test with err.Is(NotExist()).
const Error& NotExist();

// How NewWritableFile treats a file that is already there.
enum class OpenFor {
  kTruncate,  // emptied (made when missing)
  kAppend,    // written after its end (made when missing)
  kNew,       // refused: the file must not exist yet
};

// A new file that NewTempFile made, open for writing.
struct TempFile {
  std::string path;                    // where it is; the caller removes it
  std::unique_ptr<WritableFile> file;  // open for writing, empty
};

// A file locked against other processes (flock: the lock belongs to the open
// file, so it ends with this object or the process, however that ends). The
// file may hold a little text for whoever waits on the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Takes the exclusive lock without waiting: true when taken (or already
  // held through this object), false while someone else holds it.
  virtual Result<bool> TryLock() = 0;
  // Makes `text` the whole content of the file (empty: truncates).
  virtual Error Replace(std::string_view text) = 0;
  // Up to `max_bytes` of the file's content, read from its start.
  virtual Result<std::string> Read(size_t max_bytes) = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // The real file system.
  static Env* Default();

  // Whole-file read; fails when the file is larger than `max_bytes`.
  virtual Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes = UINT64_MAX);
  // Writes `data` to a temporary file beside `path`, syncs it and renames it
  // over `path`: readers see the old or the new file, never half of one.
  virtual Error WriteFile(const std::string& path, std::string_view data, int mode = 0644);
  virtual Error Remove(const std::string& path);  // a file or an empty folder
  virtual Error RemoveAll(const std::string& path);
  virtual Error Rename(const std::string& from, const std::string& to);
  // Creates `path` and missing parents with `mode`.
  virtual Error MkdirAll(const std::string& path, int mode = 0755);
  virtual Error Chmod(const std::string& path, int mode);
  // Names in a folder (no "." or ".."), sorted by byte order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path);
  // stat (symbolic links followed) / lstat; a missing path is no error
  // (exists = false).
  virtual Result<FileInfo> Stat(const std::string& path);
  virtual Result<FileInfo> Lstat(const std::string& path);
  // The absolute path with every symbolic link resolved.
  virtual Result<std::string> RealPath(const std::string& path);

  // Opens `path` for writing, made with `mode` when missing. Plain writes:
  // for a whole file that readers must never see half of, use WriteFile.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                OpenFor how = OpenFor::kTruncate, int mode = 0644);
  // Makes a new file `prefix` + 6 random characters + `suffix` in `dir`
  // (mode 0600) and opens it; neither part may hold "/" or a NUL byte.
  virtual Result<TempFile> NewTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix);
  // Opens (and makes with `mode` when missing) a file to lock; the lock
  // itself is taken with TryLock.
  virtual Result<std::unique_ptr<FileLock>> OpenLockFile(const std::string& path, int mode = 0600);
};

// Passes every call to another Env; override what a test must change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Result<std::string> ReadFile(const std::string& p, uint64_t m) override { return target_->ReadFile(p, m); }
  Error WriteFile(const std::string& p, std::string_view d, int mode) override { return target_->WriteFile(p, d, mode); }
  Error Remove(const std::string& p) override { return target_->Remove(p); }
  Error RemoveAll(const std::string& p) override { return target_->RemoveAll(p); }
  Error Rename(const std::string& a, const std::string& b) override { return target_->Rename(a, b); }
  Error MkdirAll(const std::string& p, int mode) override { return target_->MkdirAll(p, mode); }
  Error Chmod(const std::string& p, int mode) override { return target_->Chmod(p, mode); }
  Result<std::vector<std::string>> ListDir(const std::string& p) override { return target_->ListDir(p); }
  Result<FileInfo> Stat(const std::string& p) override { return target_->Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return target_->Lstat(p); }
  Result<std::string> RealPath(const std::string& p) override { return target_->RealPath(p); }
  Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& p, OpenFor how, int mode) override {
    return target_->NewWritableFile(p, how, mode);
  }
  Result<TempFile> NewTempFile(const std::string& d, std::string_view prefix, std::string_view suffix) override {
    return target_->NewTempFile(d, prefix, suffix);
  }
  Result<std::unique_ptr<FileLock>> OpenLockFile(const std::string& p, int mode) override {
    return target_->OpenLockFile(p, mode);
  }

 protected:
  Env* target_;  // not owned
};

// Path helpers (POSIX separators).
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);   // "a/b/c" -> "a/b"; "c" -> "."
std::string BaseName(std::string_view path);  // "a/b/c" -> "c"
std::string Extension(std::string_view path);  // "a/b.PNG" -> ".PNG"; none -> ""
// The extension of a name that may carry either separator: from its last
// "." after the last "/" or "\\", or "" when there is none ("a\\b.ogg" ->
// ".ogg", "a.b\\c" -> "").
std::string ExtensionAfterSeparators(std::string_view name);
// The system's temporary folder: $TMPDIR without trailing "/", else "/tmp".
std::string TempDir();

}  // namespace base
