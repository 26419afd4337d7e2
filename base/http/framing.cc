/*
 * Decides whether a request's head is well formed and how its body is delimited, returning at the
 * first broken rule. The method and target are judged first, then each header field in turn. Rules
 * that span several fields rest on tallies kept through the loop, and the conflict between the two
 * body framings can only be settled after it.
 */
#include "base/http/framing.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/http/parse_internal.h"
#include "base/strings.h"

namespace base {

namespace {

// RFC 9110's tchar.
bool TokenChar(unsigned char c) {
  // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
  // would pass as a token character.
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

bool Control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

Error Bad(std::string_view why) { return Error::Format("http: bad request: {}", why); }

}  // namespace

Result<BodyFraming> CheckFraming(std::string_view method, std::string_view target, const Headers& headers) {
  if (!Token(method)) return Bad("malformed method");
  if (target.empty()) return Bad("empty target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Bad("blank or control character in the target");
  }
  if (target[0] != '/') {
    // Any target not starting with '/' must fit one of these forms, so "example.com:443" passes
    // the last branch only with CONNECT.
    if (std::optional<std::string_view> auth = TargetAuthority(target)) {
      if (auth->empty() || !ValidHost(*auth)) return Bad("malformed authority in the target");
    } else if (target == "*") {
      if (method != "OPTIONS") return Bad("\"*\" target outside OPTIONS");
    } else if (method != "CONNECT" || !ValidHost(target)) {
      return Bad("malformed target");
    }
  }

  int hosts = 0;
  std::optional<std::string_view> length;
  int codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    if (!Token(name)) return Bad("malformed field name");
    for (unsigned char c : value) {
      if (Control(c)) return Bad("control character in a field value");
    }
    if (EqualFoldAscii(name, "Host")) {
      if (++hosts > 1) return Bad("more than one Host");
      // The bare "::1" is no valid host, but names this computer to the
      // local-only guards, which have always taken it.
      std::string_view v = TrimSpace(value);
      if (!ValidHost(v) && v != "::1") return Bad("malformed Host");
    } else if (EqualFoldAscii(name, "Content-Length")) {
      std::string_view v = TrimSpace(value);
      // The digit test stands beside the parse so that a form such as "+5" is refused whatever
      // ParseUint accepts.
      if (!http_internal::ParseUint(v) || v.find_first_not_of("0123456789") != std::string_view::npos) {
        return Bad("malformed Content-Length");
      }
      // Repeated values are compared as text, not as numbers: "5" and "05" count as differing.
      if (length && *length != v) return Bad("differing Content-Length values");
      length = v;
    } else if (EqualFoldAscii(name, "Transfer-Encoding")) {
      for (const std::string& piece : Split(value, ",")) {
        codings++;
        if (EqualFoldAscii(TrimSpace(piece), "chunked")) chunked = true;
        else return Bad("unknown transfer coding");
      }
    }
  }
  // Any other coding has already returned an error, so a count above 1 means "chunked" came twice,
  // in one field or across several.
  if (codings > 1) return Bad("repeated transfer coding");
  if (chunked && length) return Bad("both Content-Length and Transfer-Encoding");
  BodyFraming f;
  f.Chunked = chunked;
  if (length) f.Length = http_internal::ParseUint(*length);
  return f;
}

}  // namespace base
