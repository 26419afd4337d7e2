/*
 * Puts POSIX file operations behind Env and turns each failed system call into an Error that names
 * the operation and the path. Descriptors opened for writing or locking pass into FdFile and
 * FdLock, whose destructors close them, while ReadFile closes its own. Writes from both classes go
 * through WriteAll, and whole-file replacement in WriteFile builds on FdFile with a temporary file
 * and a rename. The path helpers at the end work on text alone and never touch the file system.
 */
#include "base/os/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace base {

namespace {

// ENOENT wraps the shared NotExist() error, which sets a missing path apart from other failures;
// the rest carry the system's text. The caller passes errno by value, so it must be saved before
// any call that could change it.
Error SysError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) return Error::Wrap(fmt::format("{} {}", op, path), NotExist());
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// The one write loop: all of `data` to `fd` (at `*offset` when given, which
// then moves on), through interrupted and short writes.
Error WriteAll(int fd, const std::string& path, std::string_view data, off_t* offset = nullptr) {
  while (!data.empty()) {
    ssize_t n = offset != nullptr ? ::pwrite(fd, data.data(), data.size(), *offset)
                                  : ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the data and the offset still match and the same
      // write is repeated.
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    // A write of zero bytes makes no progress and would loop forever, so it is reported as an I/O
    // error.
    if (n == 0) return SysError("write", path, EIO);
    // After a short write only the rest remains: if 4 of 10 bytes were taken, the next round
    // writes 6, at an offset 4 higher when one is given.
    data.remove_prefix(static_cast<size_t>(n));
    if (offset != nullptr) *offset += n;
  }
  return Error();
}

// A file descriptor open for writing.
class FdFile : public WritableFile {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // An error from this close is lost; a caller that needs to know the outcome calls Close first.
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  Error Append(std::string_view data) override {
    if (fd_ < 0) return SysError("write", path_, EBADF);
    return WriteAll(fd_, path_, data);
  }
  Error Sync() override {
    if (fd_ < 0) return SysError("sync", path_, EBADF);
    if (::fsync(fd_) != 0) return SysError("sync", path_, errno);
    return Error();
  }
  Error Close() override {
    if (fd_ < 0) return Error();
    int fd = fd_;
    // Cleared before closing, so that even after a failed close the destructor does not close the
    // number again, when it may already belong to another open file. A second Close then succeeds
    // without doing anything.
    fd_ = -1;
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return Error();
  }

 private:
  int fd_;            // -1 once closed
  std::string path_;  // for error texts
};

// A lock file's descriptor; closing it ends the lock.
class FdLock : public FileLock {
 public:
  FdLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdLock() override { ::close(fd_); }
  FdLock(const FdLock&) = delete;
  FdLock& operator=(const FdLock&) = delete;

  Result<bool> TryLock() override {
    for (;;) {
      // LOCK_NB makes a lock held through another open of the file return at once, as false rather
      // than as an error.
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return SysError("lock", path_, errno);
    }
  }
  Error Replace(std::string_view text) override {
    if (::ftruncate(fd_, 0) != 0) return SysError("truncate", path_, errno);
    // Writing at an explicit offset ignores the descriptor's own position, so each Replace starts
    // at byte 0 however often it is called.
    off_t at = 0;
    return WriteAll(fd_, path_, text, &at);
  }
  // Reads from the start of the file without moving the descriptor's position. Text beyond
  // max_bytes is cut off without an error, and a shorter file gives a shorter string.
  Result<std::string> Read(size_t max_bytes) override {
    std::string out(max_bytes, '\0');
    size_t got = 0;
    while (got < max_bytes) {
      ssize_t n = ::pread(fd_, out.data() + got, max_bytes - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("read", path_, errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_;            // open for the object's lifetime
  std::string path_;  // for error texts
};

// Opens `path` for writing with `flags` added; `op` names the step in errors.
Result<std::unique_ptr<FdFile>> OpenFdFile(std::string_view op, const std::string& path, int flags, int mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs the process executes. The mode
  // matters only when O_CREAT is among the flags, and the umask still applies to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode));
  if (fd < 0) return SysError(op, path, errno);
  return std::make_unique<FdFile>(fd, path);
}

FileInfo FromStat(const struct stat& st) {
  FileInfo fi;
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which the flags
  // above already hold.
  fi.mode = st.st_mode & 07777;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

}  // namespace

const Error& NotExist() {
  static const Error e = Error::New("No such file or directory");
  return e;
}

Env* Env::Default() {
  // Never deleted, so it stays usable while other static objects are being destroyed.
  static Env* env = new Env();
  return env;
}

Result<std::string> Env::ReadFile(const std::string& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds the limit; a file of exactly max_bytes
    // passes. With a limit of 100000, reads of 65536 and then 40000 bytes fail at 105536.
    if (out.size() + static_cast<uint64_t>(n) > max_bytes) {
      ::close(fd);
      return Error::Format("read {}: file larger than {} bytes", path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Readers of the path see either the old file or the complete new one, since the data is written
// and synced under a temporary name beside it before the rename. The steps run only while no error
// has occurred, and the first error is the one returned.
Error Env::WriteFile(const std::string& path, std::string_view data, int mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = fmt::format("{}.tmp{:x}", path, rng() & 0xFFFFFFFF);
  // O_EXCL makes a name already in use fail here, before the cleanup below could unlink a file
  // this call did not create.
  auto file = OpenFdFile("create", tmp, O_CREAT | O_EXCL, mode);
  if (!file.ok()) return file.error();
  Error err = (*file)->Append(data);
  if (!err) err = (*file)->Sync();
  if (!err) err = (*file)->Close();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", path, errno);
  if (err) {
    file->reset();
    ::unlink(tmp.c_str());
  }
  return err;
}

Error Env::Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return SysError("remove", path, errno);
  return Error();
}

Error Env::RemoveAll(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory is removed itself and its
  // target is left alone. A path that is already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysError("remove", path, errno);
  if (S_ISDIR(st.st_mode)) {
    auto names = ListDir(path);
    if (!names.ok()) return names.error();
    for (const auto& n : *names) {
      if (Error e = RemoveAll(JoinPath(path, n))) return e;
    }
  }
  return Remove(path);
}

Error Env::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  return Error();
}

Error Env::MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Format("mkdir {}: not a directory", path);
  }
  std::string parent = DirName(path);
  // Ends the recursion: "a/b/c" goes up through "a/b" to "a", whose parent "." is taken to exist.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return Error();
}

Error Env::Chmod(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return SysError("chmod", path, errno);
  return Error();
}

Result<std::vector<std::string>> Env::ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return SysError("open", path, errno);
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Result<FileInfo> Env::Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path, or one that runs through a non-directory, is an answer and not an error: a
    // default FileInfo. A dangling symbolic link ends up here too, whereas Lstat describes the
    // link itself.
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return SysError("stat", path, errno);
  }
  return FromStat(st);
}

Result<FileInfo> Env::Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return SysError("lstat", path, errno);
  }
  return FromStat(st);
}

Result<std::string> Env::RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed here.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return SysError("realpath", path, errno);
  std::string out(r);
  std::free(r);
  return out;
}

Result<std::unique_ptr<WritableFile>> Env::NewWritableFile(const std::string& path, OpenFor how, int mode) {
  int flags = O_CREAT;
  switch (how) {
    case OpenFor::kTruncate: flags |= O_TRUNC; break;
    case OpenFor::kAppend: flags |= O_APPEND; break;
    case OpenFor::kNew: flags |= O_EXCL; break;
  }
  auto file = OpenFdFile("open", path, flags, mode);
  if (!file.ok()) return file.error();
  return std::unique_ptr<WritableFile>(std::move(*file));
}

Result<TempFile> Env::NewTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = JoinPath(dir, fmt::format("{}XXXXXX{}", prefix, suffix));
  // The explicit length 2 keeps the NUL in the searched set. A slash would move the file to
  // another directory, and a NUL would end the name early for the system call.
  if (prefix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
      suffix.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Error::Format("create {}: a name part holds a separator or a NUL byte", name);
  }
  if (suffix.size() > INT_MAX) return Error::Format("create {}: suffix too long", name);
  const std::string pattern = name;  // mkostemps may change `name` and still fail
  // Replaces the six X's in place, using the suffix length to find them: "log" and ".txt" give
  // "logXXXXXX.txt" with length 4. The file stays on disk after its descriptor closes.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return SysError("create", pattern, errno);
  TempFile out;
  out.path = name;
  out.file = std::make_unique<FdFile>(fd, name);
  return out;
}

Result<std::unique_ptr<FileLock>> Env::OpenLockFile(const std::string& path, int mode) {
  // Opening does not take the lock, which is left to TryLock, and without O_TRUNC the text of a
  // present holder survives.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SysError("open", path, errno);
  return std::unique_ptr<FileLock>(std::make_unique<FdLock>(fd, path));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // An absolute second part replaces the first: "a" and "/b" give "/b".
  if (b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "a/b/" gives "a", "/a" gives "/" and a bare "a" gives ".".
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  // The root "/" gives an empty name, as nothing follows its slash.
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string Extension(std::string_view path) {
  std::string base = BaseName(path);
  size_t p = base.rfind('.');
  // The dot is included and only the last one counts: "a.tar.gz" gives ".gz", and ".profile" is
  // all extension.
  return p == std::string::npos ? std::string() : base.substr(p);
}

std::string ExtensionAfterSeparators(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  size_t sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "dir.d/file" gives "". Trailing
  // separators are not stripped, so "a.txt/" gives "" here but ".txt" from Extension.
  if (sep != std::string_view::npos && sep > dot) return "";
  return std::string(name.substr(dot));
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = t != nullptr && *t != '\0' ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace base
