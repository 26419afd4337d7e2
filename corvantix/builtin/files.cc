/*
 * Opens, reads and writes the tools' files and makes their parent folders, inside the base folder
 * when the environment confines them. Reads and writes get their descriptor from OpenInside and
 * check its type before touching any content. ReadPlainFile merely collects what ReadPlainChunks
 * hands out, so both share one read loop. With confinement, a path is first split into canonical
 * base and relative rest, and the open or the folder walk then starts from that base. Failures
 * come back as error values, with the system's reason where a system call failed.
 */
#include "corvantix/builtin/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/os/fd.h"
#include "base/os/platform.h"
#include "base/strings.h"

namespace corvantix::inline builtin {

namespace {


// Takes the error number as an argument, so callers pass errno straight after the failing call,
// before anything else can change it.
std::string Errno(const char* what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, base::ToLowerAscii(std::strerror(err)));
}

// Where `resolved` lies beneath the base: the canonical base and the path
// from it ("." for the base itself); an error when it lies outside.
struct Beneath {
  std::string base;  // canonical base folder
  std::string rel;   // path below it, "/"-separated
};
// Both paths go through CanonicalPath first, so that they are compared in the same form.
base::Result<Beneath> BeneathBase(const BuiltinEnv& env, const std::string& resolved) {
  auto base = CanonicalPath(env.baseDir);
  if (!base.ok()) return base.error();
  auto target = CanonicalPath(resolved);
  if (!target.ok()) return target.error();
  const std::string& b = *base;
  const std::string& t = *target;
  if (t == b) return Beneath{b, "."};
  // The root already ends in "/", so the general test below would look for a second slash and
  // refuse "/etc"; here it gives "etc".
  if (b == "/" && !t.empty() && t[0] == '/') return Beneath{b, t.substr(1)};
  // The byte after the prefix must be "/": with base "/w", "/w/a/b" gives "a/b", while "/wx/a"
  // lies outside.
  if (t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/') {
    return Beneath{b, t.substr(b.size() + 1)};
  }
  return base::Error::New(fmt::format("{} resolves outside baseDir {}", resolved, env.baseDir));
}

}  // namespace

base::Result<int> OpenInside(const BuiltinEnv& env, const std::string& resolved, int flags, int mode) {
  if (!env.confine) {
    int fd = open(resolved.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return base::Error::New(Errno("open", resolved, errno));
    return fd;
  }
  auto at = BeneathBase(env, resolved);
  if (!at.ok()) return at.error();
  // The open says what went wrong itself: a step that would leave the base
  // (a link swapped in since the check), or the system's own reason.
  return base::Platform::Default()->OpenBeneath(at->base, at->rel, flags, mode);
}

namespace {

// Asks the open descriptor rather than the path, so the answer holds for the very file that is
// then read or written. The caller keeps the descriptor.
base::Error RequirePlain(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::Error::New(Errno("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Error::New(fmt::format("{} is a directory", path));
  if (!S_ISREG(st.st_mode)) return base::Error::New(fmt::format("{} is not a regular file", path));
  return {};
}

}  // namespace

// `dir` itself must exist. Folders made before a failing element stay in place.
base::Error MakeFoldersBeneath(const std::string& dir, const std::string& rel, int mode) {
  base::UniqueFd cur(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return base::Error::New(Errno("open", dir, errno));
  std::string done = dir;  // the folder `cur` holds, for errors
  for (const std::string& elem : base::Split(rel, "/")) {
    // Empty and "." elements add no level, so "a//./b" makes just "a" and "a/b".
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") return base::Error::New(fmt::format("{} resolves outside {}", rel, dir));
    std::string path = done + "/" + elem;
    // O_NOFOLLOW with O_DIRECTORY: a link here (swapped in at any time) is
    // refused rather than followed.
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(cur.get(), elem.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means that something took the name since the failed open; the second openat then
      // decides whether it is a real folder.
      if (mkdirat(cur.get(), elem.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return base::Error::New(Errno("mkdir", path, errno));
      }
      next = openat(cur.get(), elem.c_str(), kFlags);
    }
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        return base::Error::New(fmt::format("{} is a link or no folder; not made beneath {}", path, dir));
      }
      return base::Error::New(Errno("open", path, errno));
    }
    // The new folder becomes the base for the next element, so the walk never resolves a longer
    // path from the top again.
    cur.reset(next);
    done = std::move(path);
  }
  return {};
}

base::Error MakeParentFolders(const BuiltinEnv& env, const std::string& resolved, int mode) {
  if (!env.confine) {
    if (!CanonicalPath(resolved).ok()) return base::Error::New(fmt::format("cannot make {} absolute", resolved));
    std::string abs = CleanPath(resolved);
    size_t k = abs.rfind('/');
    // No slash, or only the leading one, leaves no parent to make; "/a/b/c.txt" goes on with
    // "/a/b".
    if (k == std::string::npos || k == 0) return {};
    return base::Env::Default()->MkdirAll(abs.substr(0, k), mode);
  }
  auto at = BeneathBase(env, resolved);
  if (!at.ok()) return at.error();
  size_t k = at->rel.rfind('/');
  if (k == std::string::npos) return {};  // the parent is the base itself
  return MakeFoldersBeneath(at->base, at->rel.substr(0, k), mode);
}

base::Error ReadPlainChunks(const BuiltinEnv& env, const std::string& resolved,
                            const std::function<void(std::string_view chunk, uint64_t size)>& sink) {
  // Non-blocking, so opening a FIFO cannot hang before the type check.
  auto fd = OpenInside(env, resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!fd.ok()) return fd.error();
  base::UniqueFd f(*fd);
  if (base::Error e = RequirePlain(f.get(), resolved)) return e;
  struct stat st {};
  // Only a hint for the sink: 0 when unknown, and the file may grow or shrink while it is read.
  // The loop ends at read's 0, not at this size.
  const uint64_t size = fstat(f.get(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  char buf[65536];
  while (true) {
    ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::New(Errno("read", resolved, errno));
    if (n == 0) break;
    // The view points into `buf`, which the next read overwrites, so a sink must copy what it
    // wants to keep. It never gets an empty chunk, and an empty file does not call it at all.
    sink(std::string_view(buf, static_cast<size_t>(n)), size);
  }
  return {};
}

base::Result<std::string> ReadPlainFile(const BuiltinEnv& env, const std::string& resolved) {
  std::string out;
  base::Error e = ReadPlainChunks(env, resolved, [&out](std::string_view chunk, uint64_t size) {
    if (out.empty()) out.reserve(size);  // one allocation for a file that keeps its size
    out.append(chunk);
  });
  if (e) return e;
  return out;
}

base::Error WritePlainFile(const BuiltinEnv& env, const std::string& resolved, std::string_view data) {
  // O_TRUNC is left out on purpose: the file is emptied only after RequirePlain has accepted it.
  auto fd = OpenInside(env, resolved, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
  if (!fd.ok()) return fd.error();
  base::UniqueFd f(*fd);
  if (base::Error e = RequirePlain(f.get(), resolved)) return e;
  if (ftruncate(f.get(), 0) != 0) return base::Error::New(Errno("truncate", resolved, errno));
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from `off`; empty data skips it and
  // leaves an empty file.
  while (off < data.size()) {
    ssize_t n = write(f.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::New(Errno("write", resolved, errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace corvantix::builtin
