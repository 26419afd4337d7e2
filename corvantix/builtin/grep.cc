// The grep tool: an RE2 expression over every file of a tree, the files
// read and searched side by side on a few threads owned by the call.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/threads.h"
#include "corvantix/builtin/glob.h"

namespace corvantix {

namespace {

// Whether a whole-file search with "(?m)" finds, at the same place, every
// match that the expression has on a line alone. Only anchors to the whole
// text (\A, \z, or ^ and $ with the m flag turned off) can tell a line from
// a file; the test errs towards no (an escaped backslash before A, say),
// which only costs speed.
bool LineAnchorsOnly(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'A' || pattern[i + 1] == 'z') return false;
      ++i;
    } else if (pattern.compare(i, 2, "(?") == 0) {
      size_t k = pattern.find_first_of(":)", i + 2);
      if (pattern.substr(i + 2, k == std::string_view::npos ? std::string_view::npos : k - i - 2).find('-') !=
          std::string_view::npos) {
        return false;
      }
    }
  }
  return true;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The compiled expression of one thread (RE2 objects share a cache and its
// lock between threads; a copy each keeps the threads apart).
struct Searcher {
  explicit Searcher(const std::string& pattern) : line(pattern, Quiet()) {
    if (LineAnchorsOnly(pattern)) {
      whole = std::make_unique<RE2>("(?m)" + pattern, Quiet());
      if (!whole->ok()) whole.reset();
    }
  }
  RE2 line;                    // the expression against one line
  std::unique_ptr<RE2> whole;  // the same with ^ and $ at line ends, against a whole file; null: line by line
};

int64_t CountNewlines(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')); }

// Calls `hit`(line number, line text) for every line of `text` in which the
// expression matches. Lines are the pieces between "\n"s; a "\r" stays in
// its line, and the empty piece after a final "\n" is no line.
template <typename F>
void ScanLines(const Searcher& s, std::string_view text, F&& hit) {
  const size_t n = text.size();
  if (n == 0) return;
  const bool endsNl = text[n - 1] == '\n';
  if (s.whole == nullptr) {
    int64_t line = 1;
    for (size_t pos = 0; pos < n || (pos == n && !endsNl);) {
      const void* q = std::memchr(text.data() + pos, '\n', n - pos);
      size_t le = q == nullptr ? n : static_cast<size_t>(static_cast<const char*>(q) - text.data());
      std::string_view lt = text.substr(pos, le - pos);
      if (RE2::PartialMatch(lt, s.line)) hit(line, lt);
      if (q == nullptr) break;
      pos = le + 1;
      ++line;
    }
    return;
  }
  // Whole-file search: each match found names the line it starts in; the
  // search goes on from the next line, so one line counts once. A match
  // that runs over a line end is checked on its line alone.
  int64_t line = 1;
  size_t counted = 0;  // start of `line`
  size_t pos = 0;
  while (pos < n || (pos == n && !endsNl)) {
    re2::StringPiece m;
    if (!s.whole->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
    size_t at = static_cast<size_t>(m.data() - text.data());
    if (at == n && endsNl) break;
    size_t ls = pos;
    if (at > pos) {
      const void* p = memrchr(text.data() + pos, '\n', at - pos);
      if (p != nullptr) ls = static_cast<size_t>(static_cast<const char*>(p) - text.data()) + 1;
    }
    const void* q = std::memchr(text.data() + at, '\n', n - at);
    size_t le = q == nullptr ? n : static_cast<size_t>(static_cast<const char*>(q) - text.data());
    line += CountNewlines(text.substr(counted, ls - counted));
    counted = ls;
    std::string_view lt = text.substr(ls, le - ls);
    if (at + m.size() <= le || RE2::PartialMatch(lt, s.line)) hit(line, lt);
    if (q == nullptr) break;
    pos = le + 1;
  }
}

// What the search found in one file.
struct FileHits {
  int64_t total = 0;                                  // matching lines
  std::vector<std::pair<int64_t, std::string>> kept;  // the first of them (line, text), at most the limit
  std::string text;                                   // the content, kept for context windows
};

// Searches every file, `workers` threads beside the caller; the results are
// in the order of `files`. An exception of a worker is raised here.
std::vector<FileHits> SearchFiles(const FileTree& tree, const std::vector<std::string>& files,
                                  const std::string& pattern, int64_t limit, bool keepText) {
  std::vector<FileHits> results(files.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      Searcher s(pattern);
      std::string buf;
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
        auto text = tree.Read(files[i], buf);
        if (!text) continue;  // unreadable now: contributes nothing
        FileHits& h = results[i];
        ScanLines(s, *text, [&](int64_t line, std::string_view lt) {
          ++h.total;
          if (static_cast<int64_t>(h.kept.size()) < limit) h.kept.emplace_back(line, std::string(lt));
        });
        if (keepText && h.total > 0) h.text.assign(*text);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!failure) failure = std::current_exception();
      next.store(files.size());
    }
  };
  {
    // A few files are not worth a thread; many get one per core (capped).
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    size_t helpers = std::min<size_t>({hw, 16, files.size() / 16});
    base::Threads threads("vd-grep");
    for (size_t k = 1; k < helpers; ++k) {
      // A thread the system refuses leaves its share to the others.
      (void)threads.Go([&work](const base::Context&) { work(); });
    }
    work();
    threads.Stop();
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

// A file's text cut into lines for the context windows (the empty piece
// after a final "\n" is no line).
struct Lines {
  explicit Lines(std::string_view t) : text(t) {
    starts.push_back(0);
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') starts.push_back(i + 1);
    }
    count = static_cast<int64_t>(starts.size());
    if (starts.back() == t.size()) --count;
  }
  std::string_view At(int64_t line) const {  // 1-based
    size_t b = starts[static_cast<size_t>(line - 1)];
    size_t e = static_cast<size_t>(line) < starts.size() ? starts[static_cast<size_t>(line)] - 1 : text.size();
    return text.substr(b, e - b);
  }
  std::string_view text;
  std::vector<size_t> starts;  // offset of each piece
  int64_t count = 0;           // lines
};

ToolResult Grep(const BuiltinEnv& env, const base::Json& args) {
  auto [pattern, ok] = ArgString(args, "pattern");
  if (!ok || pattern.empty()) return BErr("grep: pattern is required");
  {
    RE2 check(pattern, Quiet());
    if (!check.ok()) return BErr("grep: invalid regex: " + check.error());
  }
  auto root = SearchRoot(env, args);
  if (!root.ok()) return BErr("grep: " + root.error().message());
  std::string include = ArgString(args, "include").first;
  // context counts when above 0; before and after when at least 0.
  auto lines = [&](const char* key, bool zeroCounts, int64_t fallback) {
    auto [v, has] = argNumber(args, key);
    return has && (v > 0 || (zeroCounts && v >= 0)) ? ArgInteger(args, key, fallback) : fallback;
  };
  const int64_t context = lines("context", false, 0);
  const int64_t before = lines("before", true, context);
  const int64_t after = lines("after", true, context);
  int64_t limit = ArgInteger(args, "limit", 100);
  if (limit < 0) return BErr("grep: limit must not be negative");
  const bool withContext = before > 0 || after > 0;

  FileTree tree(env, *root);
  std::vector<std::string> files = tree.Files();
  if (!include.empty()) {
    GlobPattern filter(include);
    std::erase_if(files, [&](const std::string& rel) { return !filter.Matches(rel); });
  }
  std::sort(files.begin(), files.end());
  std::vector<FileHits> found = SearchFiles(tree, files, pattern, limit, withContext);

  int64_t total = 0;
  for (const FileHits& h : found) total += h.total;
  std::vector<std::string> out;
  int64_t kept = 0;
  if (!withContext) {
    for (size_t f = 0; f < found.size() && kept < limit; ++f) {
      for (auto& [line, text] : found[f].kept) {
        if (kept == limit) break;
        out.push_back(fmt::format("{}:{}:{}", files[f], line, text));
        ++kept;
      }
    }
  } else {
    int64_t u = 0;
    size_t prev = SIZE_MAX;
    for (size_t f = 0; f < found.size() && kept < limit; ++f) {
      if (found[f].kept.empty()) continue;
      size_t take = static_cast<size_t>(std::min<int64_t>(limit - kept, static_cast<int64_t>(found[f].kept.size())));
      std::vector<int64_t> matched;
      for (size_t k = 0; k < take; ++k) matched.push_back(found[f].kept[k].first);
      Lines lines(found[f].text);
      for (int64_t ln : matched) {
        int64_t lo = std::max<int64_t>(1, ln - before);
        int64_t hi = std::min(lines.count, ln + after);
        int64_t start = u + 1;
        if (f != prev || u + 1 < lo) {
          if (prev != SIZE_MAX) out.emplace_back("--");
          start = lo;
        }
        for (int64_t i = start; i <= hi; ++i) {
          const char* mark = std::binary_search(matched.begin(), matched.end(), i) ? ":" : "-";
          out.push_back(fmt::format("{}{}{}{}{}", files[f], mark, i, mark, lines.At(i)));
        }
        u = f != prev ? hi : std::max(u, hi);
        prev = f;
      }
      kept += static_cast<int64_t>(take);
    }
  }
  base::Json meta{{"count", kept}};
  if (total > kept) {
    meta["truncated"] = true;
    meta["total"] = total;
  }
  return BOk(base::Join(out, "\n"), std::move(meta));
}

}  // namespace

Tool GrepTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord(
      "grep", "Search file contents by regex under a directory. Output is file:line:text matches.",
      ObjectSchema({{"pattern", Prop("string", "Regular expression to search for")},
                    {"path", Prop("string", "Directory to search (default: process cwd)")},
                    {"include", Prop("string", "Glob filter for file names")},
                    {"limit", Prop("number", "Maximum number of matches (default 100)")},
                    {"context", Prop("number", "Lines of context before and after each match")},
                    {"before", Prop("number", "Lines of context before each match (overrides context)")},
                    {"after", Prop("number", "Lines of context after each match (overrides context)")}},
                   {"pattern"}),
      [env](const base::Json& args, const ToolContext*) { return Grep(*env, args); });
}

}  // namespace corvantix
