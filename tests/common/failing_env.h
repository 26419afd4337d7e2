// FailingEnv: the real file system with one chosen call failing.
//
// It fails the nth call of one kind (counted from 1) whose path holds
// `match` ("" matches every path), and passes every other call on. Files
// it opens are wrapped as well, so a write, sync or close of them can be
// the call that fails:
//
//   vendara_test::FailingEnv env(vendara_test::FsOp::kAppend, 2, "orders.csv");
//   base::Error err = shop::WriteOrdersCSV(store, path, &env);  // the 2nd write fails
//   EXPECT_TRUE(env.Fired());
//
// The failure reads "<operation> <path>: <reason>" like the real one
// ("rename <from> <to>: <reason>" for a rename).
//
// Thread-safety: safe from any thread; files it opens follow WritableFile.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/os/env.h"

namespace vendara_test {

// The kinds of call FailingEnv can fail.
enum class FsOp {
  kWriteFile,  // Env::WriteFile
  kOpen,       // Env::NewWritableFile
  kTempFile,   // Env::NewTempFile (the path is the folder)
  kAppend,     // WritableFile::Append
  kSync,       // WritableFile::Sync
  kClose,      // WritableFile::Close
  kLock,       // Env::OpenLockFile
  kTryLock,    // FileLock::TryLock
  kRename,     // Env::Rename (the path is the source)
  kRemove,     // Env::Remove
  kChmod,      // Env::Chmod
  kMkdir,      // Env::MkdirAll
  kReadFile,   // Env::ReadFile
  kListDir,    // Env::ListDir
};

class FailingEnv : public base::EnvWrapper {
 public:
  FailingEnv(FsOp op, int nth = 1, std::string match = "", base::Env* target = base::Env::Default())
      : EnvWrapper(target), op_(op), nth_(nth), match_(std::move(match)) {}

  // The reason the failing call gives (default "injected failure").
  void SetReason(std::string reason) {
    std::lock_guard<std::mutex> lock(mu_);
    reason_ = std::move(reason);
  }
  // Whether the chosen call came and failed.
  bool Fired() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !failed_path_.empty();
  }
  // The path of the call that failed ("" before it).
  std::string FailedPath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_path_;
  }
  // The error the failing call returned (empty before it).
  base::Error Failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

  base::Result<std::string> ReadFile(const std::string& p, uint64_t m) override {
    if (base::Error e = Check(FsOp::kReadFile, "open", p)) return e;
    return EnvWrapper::ReadFile(p, m);
  }
  base::Error WriteFile(const std::string& p, std::string_view d, int mode) override {
    if (base::Error e = Check(FsOp::kWriteFile, "create", p)) return e;
    return EnvWrapper::WriteFile(p, d, mode);
  }
  base::Error Remove(const std::string& p) override {
    if (base::Error e = Check(FsOp::kRemove, "remove", p)) return e;
    return EnvWrapper::Remove(p);
  }
  base::Error Rename(const std::string& a, const std::string& b) override {
    if (base::Error e = Check(FsOp::kRename, "rename", a, " " + b)) return e;
    return EnvWrapper::Rename(a, b);
  }
  base::Error MkdirAll(const std::string& p, int mode) override {
    if (base::Error e = Check(FsOp::kMkdir, "mkdir", p)) return e;
    return EnvWrapper::MkdirAll(p, mode);
  }
  base::Error Chmod(const std::string& p, int mode) override {
    if (base::Error e = Check(FsOp::kChmod, "chmod", p)) return e;
    return EnvWrapper::Chmod(p, mode);
  }
  base::Result<std::vector<std::string>> ListDir(const std::string& p) override {
    if (base::Error e = Check(FsOp::kListDir, "open", p)) return e;
    return EnvWrapper::ListDir(p);
  }
  base::Result<std::unique_ptr<base::WritableFile>> NewWritableFile(const std::string& p, base::OpenFor how,
                                                              int mode) override {
    if (base::Error e = Check(FsOp::kOpen, "open", p)) return e;
    auto f = EnvWrapper::NewWritableFile(p, how, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<base::WritableFile>(std::make_unique<File>(this, p, std::move(*f)));
  }
  base::Result<base::TempFile> NewTempFile(const std::string& d, std::string_view prefix,
                                     std::string_view suffix) override {
    if (base::Error e = Check(FsOp::kTempFile, "create", d)) return e;
    auto t = EnvWrapper::NewTempFile(d, prefix, suffix);
    if (!t.ok()) return t.error();
    t->file = std::make_unique<File>(this, t->path, std::move(t->file));
    return t;
  }
  base::Result<std::unique_ptr<base::FileLock>> OpenLockFile(const std::string& p, int mode) override {
    if (base::Error e = Check(FsOp::kLock, "open", p)) return e;
    auto l = EnvWrapper::OpenLockFile(p, mode);
    if (!l.ok()) return l.error();
    return std::unique_ptr<base::FileLock>(std::make_unique<Lock>(this, p, std::move(*l)));
  }

 private:
  // A file of the target whose writes, syncs and closes are counted.
  class File : public base::WritableFile {
   public:
    File(FailingEnv* env, std::string path, std::unique_ptr<base::WritableFile> inner)
        : env_(env), path_(std::move(path)), inner_(std::move(inner)) {}
    base::Error Append(std::string_view data) override {
      if (base::Error e = env_->Check(FsOp::kAppend, "write", path_)) return e;
      return inner_->Append(data);
    }
    base::Error Sync() override {
      if (base::Error e = env_->Check(FsOp::kSync, "sync", path_)) return e;
      return inner_->Sync();
    }
    base::Error Close() override {
      if (base::Error e = env_->Check(FsOp::kClose, "close", path_)) {
        (void)inner_->Close();  // a failed close still lets go of the file
        return e;
      }
      return inner_->Close();
    }

   private:
    FailingEnv* env_;                            // not owned; outlives the file
    std::string path_;                           // for matching and errors
    std::unique_ptr<base::WritableFile> inner_;  // the real file
  };

  // A lock of the target whose TryLock calls are counted.
  class Lock : public base::FileLock {
   public:
    Lock(FailingEnv* env, std::string path, std::unique_ptr<base::FileLock> inner)
        : env_(env), path_(std::move(path)), inner_(std::move(inner)) {}
    base::Result<bool> TryLock() override {
      if (base::Error e = env_->Check(FsOp::kTryLock, "lock", path_)) return e;
      return inner_->TryLock();
    }
    base::Error Replace(std::string_view text) override { return inner_->Replace(text); }
    base::Result<std::string> Read(size_t max_bytes) override { return inner_->Read(max_bytes); }

   private:
    FailingEnv* env_;                        // not owned; outlives the lock
    std::string path_;                       // for matching and errors
    std::unique_ptr<base::FileLock> inner_;  // the real lock
  };

  // The injected error when this call is the chosen one, else none.
  base::Error Check(FsOp op, std::string_view name, const std::string& path, const std::string& more = "") {
    std::lock_guard<std::mutex> lock(mu_);
    if (op != op_ || path.find(match_) == std::string::npos) return {};
    if (++seen_ != nth_) return {};
    failed_path_ = path;
    failure_ = base::Error::Format("{} {}{}: {}", name, path, more, reason_);
    return failure_;
  }

  const FsOp op_;            // the kind of call that fails
  const int nth_;            // which matching call of that kind fails, from 1
  const std::string match_;  // a part of the path it must hold
  mutable std::mutex mu_;    // guards what follows
  std::string reason_ = "injected failure";  // the failure's last words
  int seen_ = 0;             // matching calls so far
  std::string failed_path_;  // the failed call's path, once it came
  base::Error failure_;      // the error it returned
};

}  // namespace vendara_test
