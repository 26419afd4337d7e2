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
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "base/os/env.h"
#include "base/strings.h"
#include "base/threads.h"
#include "corvantix/builtin/files.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline builtin {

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

// A folder held open while its entries are listed and visited.
struct Folder {
  Folder(int f, bool own) : fd(f), owned(own) {}
  ~Folder() {
    if (owned) close(fd);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd;      // open for reading (listing) and as the base of openat
  bool owned;  // closed with this record
};

// One piece of a walk: a folder to list, or some files of a listed one.
struct WalkJob {
  std::shared_ptr<const Folder> in;  // the folder that holds `names` (or is listed itself)
  std::string rel;                   // the path below the root of what is listed, or of `in`
  std::vector<std::string> names;    // a listing: the subfolder's name ("" for `in` itself); else files
  bool list = false;                 // a listing (else files to visit)
};

// Files of one folder handed out together; a larger folder is shared out.
constexpr size_t kFilesPerJob = 32;

// The names of the subfolders and plain files of the open folder `fd`;
// links and other kinds are left out.
void ListFolder(int fd, std::vector<std::string>& dirs, std::vector<std::string>& files) {
  alignas(dirent64) char buf[32768];
  while (true) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) dirs.emplace_back(name);
      if (type == DT_REG) files.emplace_back(name);
    }
  }
}

// The jobs of one walk, shared by its threads: each takes a job, lists or
// visits, and puts the folders it finds back for any thread to take.
class Walker {
 public:
  Walker(size_t threads, const FileTree::Visitor& visit) : max_(std::max<size_t>(threads, 1)), visit_(visit) {}

  void Run(std::shared_ptr<const Folder> root) {
    jobs_.push_back(WalkJob{std::move(root), "", {""}, true});
    {
      base::Threads threads("vd-walk");
      threads_ = &threads;
      Work(0);
      threads.Stop();
    }
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Work(size_t worker) {
    try {
      while (std::optional<WalkJob> job = Next()) {
        Do(worker, *job);
        std::lock_guard<std::mutex> lock(mu_);
        if (--busy_ == 0 && jobs_.empty()) cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_ = std::current_exception();
      stopped_ = true;
      --busy_;
      cv_.notify_all();
    }
  }

  // The next job; none once the walk is over (no job left and none being
  // done, which could add more) or stopped.
  std::optional<WalkJob> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return stopped_ || !jobs_.empty() || busy_ == 0; });
    --waiting_;
    if (stopped_ || jobs_.empty()) {
      cv_.notify_all();
      return std::nullopt;
    }
    WalkJob job = std::move(jobs_.back());
    jobs_.pop_back();
    ++busy_;
    return job;
  }

  // Queues `more`; starts threads for what no waiting thread can take.
  void Put(std::vector<WalkJob>& more) {
    if (more.empty()) return;
    size_t first = 0, start = 0;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (WalkJob& j : more) jobs_.push_back(std::move(j));
      if (jobs_.size() > waiting_) start = std::min(jobs_.size() - waiting_, max_ - started_);
      first = started_;
      started_ += start;
      wake = waiting_ > 0;
    }
    more.clear();
    if (wake) cv_.notify_all();
    for (size_t k = 0; k < start; ++k) {
      size_t id = first + k;
      // A thread the system refuses leaves its share to the others.
      (void)threads_->Go([this, id](const base::Context&) { Work(id); });
    }
  }

  void Do(size_t worker, WalkJob& job) {
    if (!job.list) {
      for (const std::string& name : job.names) {
        visit_(worker, job.rel.empty() ? name : job.rel + "/" + name, TreeFile(job.in->fd, name.c_str()));
      }
      return;
    }
    // A folder is opened by its one name in its open parent, refusing a
    // link: nothing found below can lie outside the root.
    const std::string& name = job.names.front();
    int fd = openat(job.in->fd, name.empty() ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    auto folder = std::make_shared<const Folder>(fd, true);
    std::vector<std::string> dirs, files;
    ListFolder(fd, dirs, files);
    std::vector<WalkJob> more;
    for (std::string& d : dirs) {
      if (d == "node_modules" || d == ".git") continue;
      std::string rel = job.rel.empty() ? d : job.rel + "/" + d;
      more.push_back(WalkJob{folder, std::move(rel), {std::move(d)}, true});
    }
    // The folder's first files stay with this thread; the rest go out in
    // pieces for the others.
    size_t keep = std::min(files.size(), kFilesPerJob);
    for (size_t at = keep; at < files.size(); at += kFilesPerJob) {
      size_t end = std::min(files.size(), at + kFilesPerJob);
      more.push_back(WalkJob{folder, job.rel,
                             std::vector<std::string>(std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(at)),
                                                      std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(end))),
                             false});
    }
    Put(more);
    for (size_t k = 0; k < keep; ++k) {
      visit_(worker, job.rel.empty() ? files[k] : job.rel + "/" + files[k], TreeFile(fd, files[k].c_str()));
    }
  }

  const size_t max_;                   // threads at most, the caller's included
  const FileTree::Visitor& visit_;     // called for each file
  base::Threads* threads_ = nullptr;   // starts the helpers
  std::mutex mu_;                      // guards the fields below
  std::condition_variable cv_;         // a job was queued, or the walk is over
  std::vector<WalkJob> jobs_;          // waiting to be taken, the newest last
  size_t busy_ = 0;                    // jobs being done
  size_t waiting_ = 0;                 // threads waiting for a job
  size_t started_ = 1;                 // threads started, the caller's included
  bool stopped_ = false;               // a visit failed: the others stop
  std::exception_ptr failure_;         // the first failure of a visit
};

// Orders paths as a depth-first walk meets them when each folder's entries
// are taken in byte order: element by element.
bool WalkOrder(const std::string& a, const std::string& b) {
  size_t i = 0;
  const size_t n = std::min(a.size(), b.size());
  while (i < n && a[i] == b[i]) ++i;
  if (i == a.size() || i == b.size()) return a.size() < b.size();
  // The first difference: an element that ends there comes first.
  if (a[i] == '/') return true;
  if (b[i] == '/') return false;
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

// Reads the plain file `fd` whole into `buf` (pread from the start when
// `positioned`, so a root file can be read again); the length read, or -1.
ssize_t ReadAll(int fd, std::string& buf, bool positioned) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const size_t size = static_cast<size_t>(st.st_size);
  if (buf.size() < size + 1) buf.resize(size + 1);  // one byte more sees a file that grew
  size_t len = 0;
  while (true) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const size_t want = buf.size() - len;
    ssize_t n = positioned ? pread(fd, buf.data() + len, want, static_cast<off_t>(len)) : read(fd, buf.data() + len, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    len += static_cast<size_t>(n);
    // A read that ends short of what was asked at (or past) the size seen
    // is the end of the file: no second read to learn it.
    if (n == 0 || (static_cast<size_t>(n) < want && len >= size)) return static_cast<ssize_t>(len);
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
  std::vector<std::vector<std::string>> parts(SearchThreads());
  tree.Visit(parts.size(), [&](size_t worker, const std::string& rel, const TreeFile&) {
    if (glob.Matches(rel)) parts[worker].push_back(rel);
  });
  std::vector<std::string> found;
  for (auto& part : parts) {
    found.insert(found.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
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

void FileTree::Visit(size_t threads, const Visitor& visit) const {
  if (fd_ < 0) return;
  if (isFile_) {
    visit(0, ".", TreeFile(fd_, nullptr));
    return;
  }
  // The root is listed through a descriptor of the walk's own (listing
  // moves its offset), opened as "." of fd_.
  Walker(threads, visit).Run(std::make_shared<const Folder>(fd_, false));
}

std::vector<std::string> FileTree::Files() const {
  std::vector<std::vector<std::string>> found(SearchThreads());
  Visit(found.size(), [&found](size_t worker, const std::string& rel, const TreeFile&) { found[worker].push_back(rel); });
  std::vector<std::string> out;
  for (auto& part : found) {
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::sort(out.begin(), out.end(), WalkOrder);
  return out;
}

std::optional<std::string_view> FileTree::Read(const std::string& rel, std::string& buf) const {
  if (fd_ < 0) return std::nullopt;
  if (isFile_) {
    if (rel != ".") return std::nullopt;
    return TreeFile(fd_, nullptr).Read(buf);
  }
  int fd = OpenBelow(fd_, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  ssize_t n = ReadAll(fd, buf, false);
  close(fd);
  if (n < 0) return std::nullopt;
  return std::string_view(buf.data(), static_cast<size_t>(n));
}

std::optional<std::string_view> TreeFile::Read(std::string& buf) const {
  ssize_t n;
  if (name_ == nullptr) {
    n = ReadAll(dir_, buf, true);
  } else {
    int fd = openat(dir_, name_, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    n = ReadAll(fd, buf, false);
    close(fd);
  }
  if (n < 0) return std::nullopt;
  return std::string_view(buf.data(), static_cast<size_t>(n));
}

size_t SearchThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16); }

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

}  // namespace corvantix::builtin
