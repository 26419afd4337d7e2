// The grep tool: an RE2 expression over every file of a tree, the files
// read and searched side by side on the threads of the walk, each looking
// for the expression's literal text before running the expression.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "corvantix/builtin/glob.h"
#include "corvantix/builtin/literal_scan.h"

namespace corvantix::inline builtin {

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
  Searcher(const std::string& pattern, const std::optional<RequiredLiteral>& literal) {
    if (literal) {
      find = std::make_unique<LiteralFinder>(literal->text);
      exact = literal->whole;
    }
    if (!exact) line = std::make_unique<RE2>(pattern, Quiet());
    if (find == nullptr && LineAnchorsOnly(pattern)) {
      whole = std::make_unique<RE2>("(?m)" + pattern, Quiet());
      if (!whole->ok()) whole.reset();
    }
  }
  std::unique_ptr<LiteralFinder> find;  // the text every match holds; null: none known
  bool exact = false;                   // the expression is that text: no expression to run
  std::unique_ptr<RE2> line;            // the expression against one line (null when exact)
  std::unique_ptr<RE2> whole;           // the same with ^ and $ at line ends, against a whole file
};

// The end of the line that holds offset `at` (its "\n", or the text's end).
size_t LineEnd(std::string_view text, size_t at) {
  const void* q = std::memchr(text.data() + at, '\n', text.size() - at);
  return q == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(q) - text.data());
}

// The start of the line that holds offset `at`, looking back no further
// than `from` (a line start).
size_t LineStart(std::string_view text, size_t from, size_t at) {
  if (at <= from) return from;
  const void* p = memrchr(text.data() + from, '\n', at - from);
  return p == nullptr ? from : static_cast<size_t>(static_cast<const char*>(p) - text.data()) + 1;
}

// Calls `hit`(line number, line text) for every line of `text` in which the
// expression matches. Lines are the pieces between "\n"s; a "\r" stays in
// its line, and the empty piece after a final "\n" is no line.
template <typename F>
void ScanLines(const Searcher& s, std::string_view text, F&& hit) {
  const size_t n = text.size();
  if (n == 0) return;
  const bool endsNl = text[n - 1] == '\n';
  int64_t line = 1;
  size_t counted = 0;  // start of `line`
  if (s.find != nullptr) {
    // Only a line that holds the literal can match: look for it, then run
    // the expression on that line alone.
    size_t pos = 0;
    while (pos < n) {
      size_t at = s.find->Find(text, pos);
      if (at == std::string_view::npos) break;
      size_t ls = LineStart(text, pos, at);
      size_t le = LineEnd(text, at);
      line += CountNewlines(text.substr(counted, ls - counted));
      counted = ls;
      std::string_view lt = text.substr(ls, le - ls);
      if (s.exact || RE2::PartialMatch(lt, *s.line)) hit(line, lt);
      pos = le + 1;
    }
    return;
  }
  if (s.whole == nullptr) {
    for (size_t pos = 0; pos < n || (pos == n && !endsNl);) {
      size_t le = LineEnd(text, pos);
      std::string_view lt = text.substr(pos, le - pos);
      if (RE2::PartialMatch(lt, *s.line)) hit(line, lt);
      if (le == n) break;
      pos = le + 1;
      ++line;
    }
    return;
  }
  // Whole-file search: each match found names the line it starts in; the
  // search goes on from the next line, so one line counts once. A match
  // that runs over a line end is checked on its line alone.
  size_t pos = 0;
  while (pos < n || (pos == n && !endsNl)) {
    re2::StringPiece m;
    if (!s.whole->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
    size_t at = static_cast<size_t>(m.data() - text.data());
    if (at == n && endsNl) break;
    size_t ls = LineStart(text, pos, at);
    size_t le = LineEnd(text, at);
    line += CountNewlines(text.substr(counted, ls - counted));
    counted = ls;
    std::string_view lt = text.substr(ls, le - ls);
    if (at + m.size() <= le || RE2::PartialMatch(lt, *s.line)) hit(line, lt);
    if (le == n) break;
    pos = le + 1;
  }
}

// What the search found in one file.
struct FileHits {
  std::string rel;                                    // the file, relative to the searched folder
  int64_t total = 0;                                  // matching lines
  std::vector<std::pair<int64_t, std::string>> kept;  // the first of them (line, text), at most the limit
  std::string text;                                   // the content, kept for context windows
};

// Searches every file of the tree that passes the filter, on the walk's
// threads; the files with hits, sorted by relative path. An exception of a
// thread is raised here.
std::vector<FileHits> SearchTree(const FileTree& tree, const GlobPattern* filter, const std::string& pattern,
                                 int64_t limit, bool keepText) {
  const std::optional<RequiredLiteral> literal = RequiredLiteralOf(pattern);
  // A line holds no "\n": an expression that needs one matches no line.
  if (literal && literal->text.find('\n') != std::string::npos) return {};
  struct Worker {
    std::unique_ptr<Searcher> searcher;  // made on the thread's first file
    std::string buf;                     // the file being searched
    std::vector<FileHits> found;         // the files with hits
  };
  std::vector<Worker> workers(SearchThreads());
  tree.Visit(workers.size(), [&](size_t w, const std::string& rel, const TreeFile& file) {
    if (filter != nullptr && !filter->Matches(rel)) return;
    Worker& k = workers[w];
    auto text = file.Read(k.buf);
    if (!text) return;  // unreadable now: contributes nothing
    if (k.searcher == nullptr) k.searcher = std::make_unique<Searcher>(pattern, literal);
    FileHits h;
    ScanLines(*k.searcher, *text, [&](int64_t line, std::string_view lt) {
      ++h.total;
      if (static_cast<int64_t>(h.kept.size()) < limit) h.kept.emplace_back(line, std::string(lt));
    });
    if (h.total == 0) return;
    h.rel = rel;
    if (keepText) h.text.assign(*text);
    k.found.push_back(std::move(h));
  });
  std::vector<FileHits> out;
  for (Worker& k : workers) {
    out.insert(out.end(), std::make_move_iterator(k.found.begin()), std::make_move_iterator(k.found.end()));
  }
  std::sort(out.begin(), out.end(), [](const FileHits& a, const FileHits& b) { return a.rel < b.rel; });
  return out;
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
  std::optional<GlobPattern> filter;
  if (!include.empty()) filter.emplace(include);
  std::vector<FileHits> found = SearchTree(tree, filter ? &*filter : nullptr, pattern, limit, withContext);

  int64_t total = 0;
  for (const FileHits& h : found) total += h.total;
  std::string out;
  auto line = [&out](std::string_view rel, char mark, int64_t number, std::string_view text) {
    if (!out.empty()) out += '\n';
    out.append(rel);
    out += mark;
    fmt::format_to(std::back_inserter(out), "{}", number);
    out += mark;
    out.append(text);
  };
  int64_t kept = 0;
  if (!withContext) {
    for (size_t f = 0; f < found.size() && kept < limit; ++f) {
      for (auto& [number, text] : found[f].kept) {
        if (kept == limit) break;
        line(found[f].rel, ':', number, text);
        ++kept;
      }
    }
  } else {
    int64_t u = 0;
    size_t prev = SIZE_MAX;
    for (size_t f = 0; f < found.size() && kept < limit; ++f) {
      size_t take = static_cast<size_t>(std::min<int64_t>(limit - kept, static_cast<int64_t>(found[f].kept.size())));
      std::vector<int64_t> matched;
      for (size_t k = 0; k < take; ++k) matched.push_back(found[f].kept[k].first);
      Lines lines(found[f].text);
      for (int64_t ln : matched) {
        int64_t lo = std::max<int64_t>(1, ln - before);
        int64_t hi = std::min(lines.count, ln + after);
        int64_t start = u + 1;
        if (f != prev || u + 1 < lo) {
          if (prev != SIZE_MAX) {
            if (!out.empty()) out += '\n';
            out += "--";
          }
          start = lo;
        }
        for (int64_t i = start; i <= hi; ++i) {
          line(found[f].rel, std::binary_search(matched.begin(), matched.end(), i) ? ':' : '-', i, lines.At(i));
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
  return BOk(std::move(out), std::move(meta));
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

}  // namespace corvantix::builtin
