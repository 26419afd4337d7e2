#include "shop/app/shop_env.h"

#include <ctime>
#include <memory>
#include <utility>

#include "base/log.h"

namespace shop::app {

namespace {

// Writes a line for a failure unless it is a missing path.
class writeLog {
 public:
  // Passes err on after logging it.
  base::Error note(base::Error err) {
    if (err && !err.Is(base::NotExist())) limiter_.Line(err.message(), "file: " + err.message());
    return err;
  }

 private:
  base::LogLimiter limiter_;  // one line per failure a minute
};

// A file opened through the logging Env.
class loggedFile : public base::WritableFile {
 public:
  loggedFile(std::unique_ptr<base::WritableFile> inner, writeLog* log) : inner_(std::move(inner)), log_(log) {}
  base::Error Append(std::string_view data) override { return log_->note(inner_->Append(data)); }
  base::Error Sync() override { return log_->note(inner_->Sync()); }
  base::Error Close() override { return log_->note(inner_->Close()); }

 private:
  std::unique_ptr<base::WritableFile> inner_;  // the real file
  writeLog* log_;                              // the Env's log, which outlives the file
};

class loggedEnv : public base::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  base::Error WriteFile(const std::string& p, std::string_view d, int mode) override {
    return log_.note(target_->WriteFile(p, d, mode));
  }
  base::Error Remove(const std::string& p) override { return log_.note(target_->Remove(p)); }
  base::Error RemoveAll(const std::string& p) override { return log_.note(target_->RemoveAll(p)); }
  base::Error Rename(const std::string& a, const std::string& b) override { return log_.note(target_->Rename(a, b)); }
  base::Error MkdirAll(const std::string& p, int mode) override { return log_.note(target_->MkdirAll(p, mode)); }
  base::Error Chmod(const std::string& p, int mode) override { return log_.note(target_->Chmod(p, mode)); }
  base::Result<std::unique_ptr<base::WritableFile>> NewWritableFile(const std::string& p, base::OpenFor how,
                                                                    int mode) override {
    auto f = target_->NewWritableFile(p, how, mode);
    if (!f.ok()) return log_.note(f.error());
    return std::unique_ptr<base::WritableFile>(std::make_unique<loggedFile>(std::move(f).value(), &log_));
  }
  base::Result<base::TempFile> NewTempFile(const std::string& d, std::string_view prefix,
                                           std::string_view suffix) override {
    auto t = target_->NewTempFile(d, prefix, suffix);
    if (!t.ok()) return log_.note(t.error());
    t->file = std::make_unique<loggedFile>(std::move(t->file), &log_);
    return t;
  }

 private:
  writeLog log_;  // rate-limited lines of failed writes
};

}  // namespace

Clock systemClock() {
  return [] { return Time::FromUnix(static_cast<int64_t>(std::time(nullptr))); };
}

base::Env* shopEnv() {
  static loggedEnv* env = new loggedEnv(base::Env::Default());  // for the process, used from any thread
  return env;
}

StoreOptions storeOptions(const char* vfs) {
  StoreOptions o;
  o.Env = shopEnv();
  o.Now = systemClock();
  o.Vfs = vfs;
  return o;
}

}  // namespace shop::app
