// Path resolution and confinement to the base folder.
#include <unistd.h>

#include <cctype>
#include <climits>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/os/platform.h"
#include "base/strings.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

namespace {

// Empty elements are dropped, so "/a//b/" gives "a" and "b". The leading slash leaves no trace in
// the result, which is why CleanPath notes it before splitting. The last element ends at p.size(),
// and i then moves one past it and stops the loop.
std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Expects `b` to be relative: "/x" joined to "/a" would land at "/a/x", so Existing tests a link
// target for a leading slash first. An empty side returns the other unchanged, without cleaning.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return CleanPath(a + "/" + b);
}

// Textual only, and meant for cleaned paths, since "a/b/" would give "a/b". The root is its own
// parent, which is what ends the upward walk in Canonical.
std::string Parent(const std::string& p) {
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

std::string Base(const std::string& p) {
  size_t k = p.rfind('/');
  return k == std::string::npos ? p : p.substr(k + 1);
}

// Declared ahead because Existing and Canonical call each other, once for each unresolved link
// they follow.
base::Result<std::string> Canonical(const std::string& path, int depth);

// The resolved form of an existing path; a link that does not resolve is
// followed by its target text, so a file made through it is judged where
// it would really land.
base::Result<std::string> Existing(const std::string& p, int depth) {
  auto r = base::Env::Default()->RealPath(p);
  if (r.ok()) return r;
  auto li = base::Env::Default()->Lstat(p);
  if (li.ok() && li->exists && li->is_symlink) {
    auto target = base::Platform::Default()->ReadLink(p);
    // The depth limit ends chains of links that point at each other, which would otherwise recurse
    // without end.
    if (target.ok() && depth < 40) {
      // A relative target counts from the folder holding the link: "/srv/app/l" pointing to "../x"
      // becomes "/srv/x".
      std::string t = (!target->empty() && (*target)[0] == '/') ? *target : Join(Parent(p), *target);
      return Canonical(t, depth + 1);
    }
  }
  return r.error();
}

// Resolves the longest leading part that Existing accepts and puts the remainder back as text, so
// a file yet to be created still gets a resolved path. With only "/srv/app" present,
// "/srv/app/new/a.txt" fails twice while `rest` grows to "a.txt" and then "new/a.txt"; "/srv/app"
// then resolves and `rest` is joined to it.
base::Result<std::string> Canonical(const std::string& path, int depth) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) == nullptr) return base::Error::New("cannot read the working folder");
    abs = std::string(buf) + "/" + abs;
  }
  abs = CleanPath(abs);
  std::string cur = abs, rest;
  while (true) {
    auto r = Existing(cur, depth);
    if (r.ok()) return rest.empty() ? *r : Join(*r, rest);
    std::string up = Parent(cur);
    // Even the root did not resolve, so the cleaned absolute text is the answer rather than an
    // error.
    if (up == cur) return abs;
    rest = rest.empty() ? Base(cur) : Base(cur) + "/" + rest;
    cur = up;
  }
}

}  // namespace

// Works on the text alone and never asks the file system. "a/./b/../c" gives "a/c", and a path
// that cancels out, such as "a/..", gives "." rather than an empty string.
std::string CleanPath(std::string_view path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (std::string& e : Split(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it unless that is itself a kept "..", so "../../a" stays
      // whole. At the start of an absolute path it is dropped, as the root has nothing above it:
      // "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  std::string s = base::Join(out, "/");
  if (abs) return "/" + s;
  return s.empty() ? "." : s;
}

base::Result<std::string> CanonicalPath(const std::string& path) { return Canonical(path, 0); }

// Built once on first use and shared afterwards. Names are stored in upper case, so callers must
// convert before looking one up.
const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s = {"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      s.insert("COM" + std::to_string(i));
      s.insert("LPT" + std::to_string(i));
    }
    return s;
  }();
  return names;
}

bool ReservedDeviceName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Only the last component counts, cut at its first dot, trimmed and upper-cased:
  // "logs/nul.tar.gz" is matched as "NUL". The colon also separates, so "C:con" is matched as
  // "CON".
  size_t k = path.find_last_of("/\\:");
  std::string_view last = k == std::string_view::npos ? path : path.substr(k + 1);
  size_t dot = last.find('.');
  if (dot != std::string_view::npos) last = last.substr(0, dot);
  std::string name(base::TrimSpace(last));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return reservedNames().count(name) != 0;
}

base::Result<std::string> BuiltinEnv::ResolvePath(const std::string& path) const {
  // The system reads a path up to its first zero byte: the rest would be
  // dropped silently and another file used.
  if (path.find('\0') != std::string::npos) {
    return base::Error::New(fmt::format("path {} holds a zero character", base::Quote(path)));
  }
  // An empty base would canonicalise to the working folder and quietly confine to that, so it is
  // refused here.
  if (confine && baseDir.empty()) return base::Error::New("confineToBaseDir is set but baseDir is empty");
  std::string p = path;
  // An empty path becomes the base folder itself. Without a base folder, a relative path stays as
  // given.
  if (!baseDir.empty() && (p.empty() || p[0] != '/')) p = CleanPath(baseDir + "/" + p);
  if (!confine) return p;
  if (ReservedDeviceName(path)) {
    return base::Error::New(fmt::format("{} names a reserved device, which is not a file inside {}", path, baseDir));
  }
  // The base is resolved as well as the target; otherwise a base reached through a link would not
  // be a prefix of the resolved paths inside it.
  auto base = CanonicalPath(baseDir);
  if (!base.ok()) return base::Error::New(fmt::format("cannot canonicalise baseDir {}: {}", baseDir, base.error().message()));
  auto target = CanonicalPath(p);
  if (!target.ok()) return base::Error::New(fmt::format("cannot canonicalise {}: {}", path, target.error().message()));
  const std::string& b = *base;
  const std::string& t = *target;
  // The slash after the prefix must match too: with base "/srv/app", "/srv/app2/x" shares the
  // first eight characters but has "2" next, so it is outside. The root needs its own case because
  // its slash is already part of the prefix.
  bool inside = t == b || (b == "/" ? !t.empty() && t[0] == '/' : t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/');
  if (!inside) return base::Error::New(fmt::format("{} resolves outside baseDir {}", path, baseDir));
  // The canonical forms serve the comparison only; the caller gets the joined path.
  return p;
}

}  // namespace corvantix::builtin
