// The file steps of apply_patch's commit, on folder descriptors: with
// confinement each folder is opened beneath the base folder, so every
// create, rename and removal happens inside it even if a link is swapped
// in after the paths were checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/os/fd.h"
#include "base/os/platform.h"
#include "base/strings.h"
#include "corvantix/builtin/patch.h"

namespace corvantix::inline builtin {

namespace {

std::string Reason(int err) { return base::ToLowerAscii(std::strerror(err)); }

base::Error Errno(const char* op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, Reason(err)));
}

std::string Joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}


class DiskFiles : public PatchFiles {
 public:
  explicit DiskFiles(const BuiltinEnv& env) : env_(env) {}

  base::Result<std::vector<std::string>> MakeDirs(const std::string& dir) override {
    auto root = Root();
    if (!root.ok()) return root.error();
    auto rel = Relative(*root, dir);
    if (!rel.ok()) return rel.error();
    std::vector<std::string> made;
    std::string cur = *root;
    for (const std::string& elem : base::Split(*rel, "/")) {
      if (elem.empty()) continue;
      std::string next = Joined(cur, elem);
      if (auto probe = OpenDir(next); probe.ok()) {
        close(*probe);
        cur = next;
        continue;
      }
      auto parent = OpenDir(cur);
      if (!parent.ok()) return parent.error();
      base::UniqueFd p(*parent);
      if (mkdirat(p.get(), elem.c_str(), 0755) == 0) {
        made.push_back(next);
      } else if (errno != EEXIST) {
        return Undo(made, Errno("mkdir", next, errno));
      }
      // Whatever stands there now must be a folder the walk can enter.
      auto check = OpenDir(next);
      if (!check.ok()) return Undo(made, check.error());
      close(*check);
      cur = next;
    }
    return made;
  }

  base::Error Create(const std::string& dir, const std::string& name, std::string_view data, int mode) override {
    auto d = OpenDir(dir);
    if (!d.ok()) return d.error();
    base::UniqueFd df(*d);
    const std::string path = Joined(dir, name);
    int fd = openat(df.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Errno("create", path, errno);
    base::UniqueFd f(fd);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(f.get(), data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write", path, errno);
      off += static_cast<size_t>(n);
    }
    if (mode >= 0 && fchmod(f.get(), static_cast<mode_t>(mode)) != 0) return Errno("chmod", path, errno);
    if (fsync(f.get()) != 0) return Errno("sync", path, errno);
    if (f.Close() != 0) return Errno("close", path, errno);
    return {};
  }

  base::Error Rename(const std::string& dir, const std::string& from, const std::string& to) override {
    auto d = OpenDir(dir);
    if (!d.ok()) return d.error();
    base::UniqueFd df(*d);
    if (renameat(df.get(), from.c_str(), df.get(), to.c_str()) != 0) return Errno("rename", Joined(dir, to), errno);
    return {};
  }

  base::Error CheckWritable(const std::string& dir, const std::string& name) override {
    auto d = OpenDir(dir);
    if (!d.ok()) return d.error();
    base::UniqueFd df(*d);
    if (faccessat(df.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return Errno("open", Joined(dir, name), errno);
    return {};
  }

  base::Error Remove(const std::string& dir, const std::string& name) override {
    auto d = OpenDir(dir);
    if (!d.ok()) return d.error();
    base::UniqueFd df(*d);
    if (unlinkat(df.get(), name.c_str(), 0) == 0) return {};
    if (errno == EISDIR && unlinkat(df.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
    return Errno("remove", Joined(dir, name), errno);
  }

 private:
  // The folder every walk starts from: the resolved base when confined,
  // else the file system's root.
  base::Result<std::string> Root() {
    if (!env_.confine) return std::string("/");
    if (!root_) {
      auto b = CanonicalPath(env_.baseDir);
      root_ = b.ok() ? *b
                     : base::Result<std::string>(base::Error::New(
                           fmt::format("cannot canonicalise baseDir {}: {}", env_.baseDir, b.error().message())));
    }
    return *root_;
  }

  // `dir` relative to `root` ("" for the root itself).
  base::Result<std::string> Relative(const std::string& root, const std::string& dir) {
    if (dir == root) return std::string();
    if (root == "/" && !dir.empty() && dir[0] == '/') return dir.substr(1);
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/') {
      return dir.substr(root.size() + 1);
    }
    return base::Error::New(fmt::format("{} resolves outside baseDir {}", dir, env_.baseDir));
  }

  // Removes the folders a failed MakeDirs made, innermost first, and hands
  // back its error.
  base::Error Undo(const std::vector<std::string>& made, base::Error err) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      size_t k = it->rfind('/');
      (void)Remove(k == 0 ? "/" : it->substr(0, k), it->substr(k + 1));  // best effort: the error below is what counts
    }
    return err;
  }

  // A descriptor of the folder `dir`, opened beneath the base when confined.
  base::Result<int> OpenDir(const std::string& dir) {
    auto root = Root();
    if (!root.ok()) return root.error();
    if (!env_.confine) {
      int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Errno("open", dir, errno);
      return fd;
    }
    auto rel = Relative(*root, dir);
    if (!rel.ok()) return rel.error();
    return base::Platform::Default()->OpenBeneath(*root, rel->empty() ? "." : *rel, O_PATH | O_DIRECTORY, 0);
  }

  const BuiltinEnv& env_;                             // the tool set's settings
  std::optional<base::Result<std::string>> root_;  // the resolved base, once asked for
};

}  // namespace

std::unique_ptr<PatchFiles> NewPatchFiles(const BuiltinEnv& env) { return std::make_unique<DiskFiles>(env); }

}  // namespace corvantix::builtin
