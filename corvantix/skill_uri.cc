/*
 * Splits a skill address into a name and a path, builds such addresses, and labels text by its
 * hash. Parsing decodes the whole remainder first and only then splits and checks it, so an
 * encoded dot or slash meets the same tests as a plain one. Building escapes nothing, so a name or
 * path holding "%" does not come back unchanged from the parser.
 */
#include "corvantix/skill_uri.h"

#include <vector>

#include "base/sha256.h"

namespace corvantix {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment: "+" stays itself.
base::Result<std::string> unescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: for "%4" the test 0 + 2 < 2 fails, both values become -1 and
    // decoding is refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Error::New("bad percent-encoding");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

base::Result<SkillURIParts> ParseSkillURI(std::string_view uri) {
  if (uri.substr(0, kSkillURIScheme.size()) != kSkillURIScheme) return base::Error::New("not a skill:// URI");
  base::Result<std::string> decoded = unescapeSegment(uri.substr(kSkillURIScheme.size()));
  if (!decoded.ok()) return decoded.error();
  const std::string& d = *decoded;
  // The explicit length keeps the NUL in the set. A "%" found here came from "%25", so doubly
  // encoded text such as "%252e" is refused.
  if (d.find_first_of(std::string_view("%\\\0", 3)) != std::string::npos) {
    return base::Error::New("skill URI has encoded, backslash or NUL characters");
  }
  std::vector<std::string_view> parts;
  // A trailing slash yields a last empty part, so "pdf/" passes the count check but fails the
  // segment check.
  for (size_t start = 0;;) {
    size_t k = d.find('/', start);
    parts.push_back(std::string_view(d).substr(start, k == std::string::npos ? std::string::npos : k - start));
    if (k == std::string::npos) break;
    start = k + 1;
  }
  if (parts.size() < 2) return base::Error::New("skill URI needs skill://<name>/<path>");
  for (std::string_view p : parts) {
    if (p.empty() || p == "." || p == ".." || p.find(':') != std::string_view::npos) {
      return base::Error::New("skill URI path escapes the skill (empty, '.', '..' or ':' segment)");
    }
  }
  SkillURIParts out;
  out.Name = std::string(parts[0]);
  out.Path = d.substr(parts[0].size() + 1);
  return out;
}

std::string SkillURI(std::string_view name, std::string_view path) {
  std::string s(kSkillURIScheme);
  s.append(name);
  s.push_back('/');
  s.append(path);
  return s;
}

std::string SkillDigest(std::string_view text) { return "sha256:" + base::Sha256Hex(text); }

}  // namespace corvantix
