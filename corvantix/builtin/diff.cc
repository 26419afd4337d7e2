/*
 * Computes line diffs of changed files and stores them in a tool's metadata as unified diff text
 * with counts per file. AddDiffMeta drives the work: it splits the texts before and after into
 * lines, DiffLines turns them into keep, remove and add operations, and WriteUnified groups these
 * into hunks. DiffPath and ReadIfExists supply callers with a display path and with text that may
 * not exist. The functions keep no state between calls.
 */
#include "corvantix/builtin/diff.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/strings.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

namespace {

// Bounds the comparison table in DiffLines, at four bytes a cell, to roughly 16 MB. A changed
// middle of 2000 by 2000 lines just fits; 2001 by 2000 does not.
constexpr uint64_t kCellBudget = 4000000;

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[PATH_MAX];
  // An empty result means the folder is unknown; DiffPath then falls back to the argument as
  // given.
  if (getcwd(buf, sizeof buf) == nullptr) return std::string();
  return CleanPath(std::string(buf) + "/" + p);
}

std::vector<std::string> Elems(const std::string& abs) {
  std::vector<std::string> out;
  for (const std::string& e : base::Split(abs, "/")) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

}  // namespace

std::vector<std::string> DiffSplitLines(std::string_view text) {
  if (text.empty()) return {};
  // Only one final newline is dropped, so "a" and "a\n" both give one line, while "a\n\n" keeps
  // its empty second line.
  if (text.back() == '\n') text.remove_suffix(1);
  return base::Split(text, "\n");
}

std::vector<DiffOp> DiffLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The common suffix may use only what the prefix left over. For {x} against {x, x} the prefix
  // takes one line, leaving no room for a suffix; without that bound the same line would be
  // counted twice.
  size_t q = 0;
  while (q < std::min(a.size(), b.size()) - p && a[a.size() - 1 - q] == b[b.size() - 1 - q]) ++q;
  std::vector<DiffOp> ops;
  for (size_t k = 0; k < p; ++k) ops.push_back({' ', a[k]});
  const size_t m = a.size() - p - q, l = b.size() - p - q;
  auto X = [&](size_t i) -> const std::string& { return a[p + i]; };
  auto Y = [&](size_t j) -> const std::string& { return b[p + j]; };
  if (static_cast<uint64_t>(m) * l <= kCellBudget) {
    // at(i, j) is the length of the longest common subsequence of X from i on and Y from j on. The
    // extra row and column of zeros stand for the ends, and filling from the back lets the walk
    // below go forward.
    std::vector<uint32_t> D((m + 1) * (l + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return D[i * (l + 1) + j]; };
    for (size_t i = m; i-- > 0;) {
      for (size_t j = l; j-- > 0;) {
        at(i, j) = X(i) == Y(j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    // Each step follows the side that keeps the longer common rest. A tie removes first, so
    // replacing a with b prints -a before +b.
    size_t i = 0, j = 0;
    while (i < m && j < l) {
      if (X(i) == Y(j)) {
        ops.push_back({' ', X(i)});
        ++i;
        ++j;
      } else if (at(i, j + 1) > at(i + 1, j)) {
        ops.push_back({'+', Y(j++)});
      } else {
        ops.push_back({'-', X(i++)});
      }
    }
    for (; i < m; ++i) ops.push_back({'-', X(i)});
    for (; j < l; ++j) ops.push_back({'+', Y(j)});
  } else {
    // Over the budget the whole middle is removed and added again: a correct diff, though not
    // always the shortest.
    for (size_t i = 0; i < m; ++i) ops.push_back({'-', X(i)});
    for (size_t j = 0; j < l; ++j) ops.push_back({'+', Y(j)});
  }
  for (size_t k = a.size() - q; k < a.size(); ++k) ops.push_back({' ', a[k]});
  return ops;
}

void WriteUnified(std::string& out, const std::string& path, const std::string& status,
                  const std::vector<DiffOp>& ops) {
  out += fmt::format("--- {}\n", status == "added" ? std::string("/dev/null") : "a/" + path);
  out += fmt::format("+++ {}\n", status == "deleted" ? std::string("/dev/null") : "b/" + path);
  const size_t n = ops.size();
  size_t e = 0;
  while (e < n) {
    if (ops[e].kind == ' ') {
      ++e;
      continue;
    }
    // Up to three unchanged lines lead in. The test keeps the unsigned subtraction from wrapping
    // near the start.
    size_t s = e >= 3 ? e - 3 : 0;
    size_t pos = e, t = n;
    while (pos < n) {
      if (ops[pos].kind != ' ') {
        ++pos;
        continue;
      }
      size_t run = 0;
      while (pos + run < n && ops[pos + run].kind == ' ') ++run;
      // Six unchanged lines or fewer between changes are swallowed, since three lines of context
      // from each side would touch. With seven, this hunk ends after three and the next starts at
      // the fifth, leaving one line out.
      if (pos + run < n && run <= 6) {
        pos += run;
        continue;
      }
      t = std::min(pos + 3, n);
      break;
    }
    int64_t oldBefore = 0, newBefore = 0, oldCount = 0, newCount = 0;
    for (size_t k = 0; k < s; ++k) {
      if (ops[k].kind != '+') ++oldBefore;
      if (ops[k].kind != '-') ++newBefore;
    }
    for (size_t k = s; k < t; ++k) {
      if (ops[k].kind != '+') ++oldCount;
      if (ops[k].kind != '-') ++newCount;
    }
    // Line numbers start at 1, but a side with no lines names the line before it: a new file of
    // two lines gives "@@ -0,0 +1,2 @@".
    out += fmt::format("@@ -{},{} +{},{} @@\n", oldBefore + 1 - (oldCount == 0 ? 1 : 0), oldCount,
                       newBefore + 1 - (newCount == 0 ? 1 : 0), newCount);
    for (size_t k = s; k < t; ++k) {
      out += ops[k].kind;
      out += ops[k].text;
      out += '\n';
    }
    e = t;
  }
}

void AddDiffMeta(base::Json& meta, const std::vector<FileChange>& changes) {
  base::Json files = base::Json::array();
  std::string buf;
  for (const FileChange& c : changes) {
    std::vector<DiffOp> ops = DiffLines(DiffSplitLines(c.before), DiffSplitLines(c.after));
    int64_t add = 0, del = 0;
    for (const DiffOp& o : ops) {
      add += o.kind == '+';
      del += o.kind == '-';
    }
    files.push_back(base::Json{{"path", c.path}, {"status", c.status}, {"additions", add}, {"deletions", del}});
    WriteUnified(buf, c.path, c.status, ops);
  }
  meta["files"] = std::move(files);
  meta["diff"] = std::move(buf);
}

std::pair<std::string, bool> ReadIfExists(const std::string& path) {
  // Any read failure gives false, not only a missing file.
  auto r = base::Env::Default()->ReadFile(path);
  if (!r.ok()) return {"", false};
  return {std::move(*r), true};
}

std::string DiffPath(const std::string& baseDir, const std::string& arg, const std::string& resolved) {
  if (baseDir.empty()) return Slashes(arg);
  std::string b = Absolute(baseDir), t = Absolute(resolved);
  if (b.empty() || t.empty()) return Slashes(arg);
  std::vector<std::string> be = Elems(b), te = Elems(t);
  // Whole elements are compared, so /w/ab does not count as inside /w/a. From base /w/a, the path
  // /w/b/c.txt shares one element and becomes "../b/c.txt"; the base itself becomes ".".
  size_t k = 0;
  while (k < be.size() && k < te.size() && be[k] == te[k]) ++k;
  std::vector<std::string> rel;
  for (size_t i = k; i < be.size(); ++i) rel.push_back("..");
  for (size_t i = k; i < te.size(); ++i) rel.push_back(te[i]);
  return rel.empty() ? std::string(".") : Slashes(base::Join(rel, "/"));
}

}  // namespace corvantix::builtin
