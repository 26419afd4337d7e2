// Glob patterns, the tree walk and the glob tool.
#include "corvantix/builtin/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/os/env.h"
#include "base/strings.h"
#include "corvantix/builtin/files.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix {

namespace {

// The bytes a glob escapes so they only match themselves.
constexpr std::string_view kRegexSpecials = "\\^$.|+()[]{}";

// The length of the character at text[i]: a UTF-8 sequence, or 1 for a
// byte that starts none.
size_t CharLen(std::string_view text, size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return 1;
  size_t n = 1;
  (void)base::DecodeRune(text, i, &n);
  return n;
}

// Opens `rel` below the folder `root` with no link followed on the way and
// no step leaving the folder.
int OpenBelow(int root, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // No openat2 here: one element at a time, each refused when it is a link.
  int cur = root;
  size_t from = 0;
  while (true) {
    size_t k = rel.find('/', from);
    bool last = k == std::string::npos;
    std::string elem = rel.substr(from, last ? std::string::npos : k - from);
    if (elem == "..") {
      if (cur != root) close(cur);
      errno = EXDEV;
      return -1;
    }
    int next = openat(cur, elem.empty() ? "." : elem.c_str(),
                      last ? flags | O_CLOEXEC | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (cur != root) close(cur);
    if (last || next < 0) {
      errno = err;
      return next;
    }
    cur = next;
    from = k + 1;
  }
}

// One folder entry that the walk keeps.
struct Entry {
  std::string name;  // as the folder lists it
  bool dir = false;  // a folder (else a plain file)
};

// The folders and plain files of the open folder `fd` (taken over and
// closed), sorted by name; links and other kinds are left out.
std::vector<Entry> ListFolder(int fd) {
  std::vector<Entry> out;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return out;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR || type == DT_REG) out.push_back(Entry{std::string(name), type == DT_DIR});
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Collects the plain files of the folder `rel` below `root` ("" for the root
// itself), in walk order.
void Walk(int root, const std::string& rel, std::vector<std::string>& out) {
  int fd = rel.empty() ? fcntl(root, F_DUPFD_CLOEXEC, 0) : OpenBelow(root, rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return;
  for (Entry& e : ListFolder(fd)) {
    if (e.dir && (e.name == "node_modules" || e.name == ".git")) continue;
    std::string path = rel.empty() ? std::move(e.name) : rel + "/" + e.name;
    if (e.dir) {
      Walk(root, path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// Reads what is left of `fd` into `buf` from `at` on (pread when `at` counts
// from the start, so a root file can be read again); the length read, or -1.
ssize_t ReadAll(int fd, std::string& buf, bool positioned) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  size_t want = static_cast<size_t>(st.st_size) + 1;  // one more byte sees a file that grew
  if (buf.size() < want) buf.resize(want);
  size_t len = 0;
  while (true) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = positioned ? pread(fd, buf.data() + len, buf.size() - len, static_cast<off_t>(len))
                           : read(fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return static_cast<ssize_t>(len);
    len += static_cast<size_t>(n);
  }
}

ToolResult Glob(const BuiltinEnv& env, const base::Json& args) {
  auto [pattern, ok] = ArgString(args, "pattern");
  if (!ok || pattern.empty()) return BErr("glob: pattern is required");
  auto root = SearchRoot(env, args);
  if (!root.ok()) return BErr("glob: " + root.error().message());
  int64_t limit = ArgInteger(args, "limit", 100);
  if (limit < 0) return BErr("glob: limit must not be negative");
  GlobPattern glob(pattern);
  FileTree tree(env, *root);
  std::vector<std::string> found;
  for (std::string& rel : tree.Files()) {
    if (glob.Matches(rel)) found.push_back(std::move(rel));
  }
  std::sort(found.begin(), found.end());
  if (found.size() > static_cast<uint64_t>(limit)) found.resize(static_cast<size_t>(limit));
  return BOk(base::Join(found, "\n"), base::Json{{"count", found.size()}});
}

}  // namespace

// ---- glob patterns ----

std::string GlobToRegExp(std::string_view pattern) {
  std::string out = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out += ".*";
      ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == '/') ++i;
    } else if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else {
      if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out + "$";
}

GlobPattern::GlobPattern(std::string_view pattern) : pattern_(pattern) {
  hasSlash_ = pattern.find('/') != std::string_view::npos;
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      tokens_.push_back({Token::kAnyRun, 0, 0});
      i += i + 2 < pattern.size() && pattern[i + 2] == '/' ? 3 : 2;
    } else if (c == '*' || c == '?') {
      tokens_.push_back({c == '*' ? Token::kStar : Token::kOne, 0, 0});
      ++i;
    } else {
      size_t len = CharLen(pattern, i);
      tokens_.push_back({Token::kLiteral, static_cast<uint32_t>(i), static_cast<uint8_t>(len)});
      i += len;
    }
  }
}

bool GlobPattern::MatchesText(std::string_view text) const {
  // The set of pattern positions reached so far, stepped one character of
  // the text at a time: time linear in text x pattern, whatever the stars.
  const size_t n = tokens_.size();
  std::vector<uint8_t> cur(n + 1, 0), next(n + 1, 0);
  auto close = [&](std::vector<uint8_t>& set) {
    for (size_t s = 0; s < n; ++s) {
      if (set[s] && (tokens_[s].kind == Token::kStar || tokens_[s].kind == Token::kAnyRun)) set[s + 1] = 1;
    }
  };
  cur[0] = 1;
  close(cur);
  for (size_t i = 0; i < text.size();) {
    const size_t len = CharLen(text, i);
    const std::string_view ch = text.substr(i, len);
    const bool slash = ch == "/";
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t s = 0; s < n; ++s) {
      if (!cur[s]) continue;
      const Token& t = tokens_[s];
      size_t to = SIZE_MAX;
      if (t.kind == Token::kLiteral) {
        if (std::string_view(pattern_).substr(t.off, t.len) == ch) to = s + 1;
      } else if (t.kind == Token::kOne) {
        if (!slash) to = s + 1;
      } else if (t.kind == Token::kStar ? !slash : ch != "\n") {
        to = s;  // "**" is ".*", which stops at a line end as the expression would
      }
      if (to != SIZE_MAX) {
        next[to] = 1;
        any = true;
      }
    }
    if (!any) return false;
    close(next);
    cur.swap(next);
    i += len;
  }
  return cur[n] != 0;
}

bool GlobPattern::Matches(std::string_view rel) const {
  if (hasSlash_) {
    if (rel.find('\\') == std::string_view::npos) return MatchesText(rel);
    return MatchesText(base::ReplaceAll(rel, "\\", "/"));
  }
  size_t k = rel.find_last_of("/\\");
  return MatchesText(k == std::string_view::npos ? rel : rel.substr(k + 1));
}

bool MatchGlob(std::string_view rel, std::string_view pattern) { return GlobPattern(pattern).Matches(rel); }

// ---- the tree ----

FileTree::FileTree(const BuiltinEnv& env, const std::string& resolved) {
  // The root must be a folder or a plain file itself, not a link to one.
  auto info = base::Env::Default()->Lstat(resolved);
  if (!info.ok() || !info->exists || info->is_symlink || !(info->is_dir || info->is_regular)) return;
  auto fd = OpenInside(env, resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0);
  if (!fd.ok()) return;
  struct stat st {};
  if (fstat(*fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    close(*fd);
    return;
  }
  fd_ = *fd;
  isFile_ = S_ISREG(st.st_mode);
}

FileTree::~FileTree() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> FileTree::Files() const {
  std::vector<std::string> out;
  if (fd_ < 0) return out;
  if (isFile_) return {"."};
  Walk(fd_, "", out);
  return out;
}

std::optional<std::string_view> FileTree::Read(const std::string& rel, std::string& buf) const {
  if (fd_ < 0) return std::nullopt;
  if (isFile_) {
    if (rel != ".") return std::nullopt;
    ssize_t n = ReadAll(fd_, buf, true);
    if (n < 0) return std::nullopt;
    return std::string_view(buf.data(), static_cast<size_t>(n));
  }
  int fd = OpenBelow(fd_, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  ssize_t n = ReadAll(fd, buf, false);
  close(fd);
  if (n < 0) return std::nullopt;
  return std::string_view(buf.data(), static_cast<size_t>(n));
}

std::vector<std::string> WalkBuiltinFiles(const std::string& root) {
  FileTree tree(BuiltinEnv{}, root);
  std::vector<std::string> out = tree.Files();
  for (std::string& rel : out) rel = rel == "." ? root : base::JoinPath(root, rel);
  return out;
}

// ---- shared by the search tools ----

int64_t ArgInteger(const base::Json& args, std::string_view key, int64_t fallback) {
  auto [v, has] = argNumber(args, key);
  if (!has) return fallback;
  constexpr double kBound = 4611686018427387904.0;  // 2^62
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::clamp(std::trunc(v), -kBound, kBound));
}

base::Result<std::string> SearchRoot(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (ok && !path.empty()) return env.ResolvePath(path);
  return env.Dir();
}

Tool GlobTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord("glob", "List files matching a glob under a directory. Output is newline-joined relative paths.",
                       ObjectSchema({{"pattern", Prop("string", "Glob pattern to match")},
                                     {"path", Prop("string", "Directory to search (default: process cwd)")},
                                     {"limit", Prop("number", "Maximum number of results (default 100)")}},
                                    {"pattern"}),
                       [env](const base::Json& args, const ToolContext*) { return Glob(*env, args); });
}

}  // namespace corvantix
