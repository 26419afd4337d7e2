/*
 * Decides from a request's method and headers whether it was meant for this computer, and answers
 * it 403 or 415 when it was not. LocalHost is the one judgement of a name; LocalOrigin cuts a URL
 * down to its authority and hands that to LocalHost. The two checks are closures built on these,
 * and Guarded turns a check into a handler that runs its inner handler only once the check has
 * returned true. Each closure owns its settings, so it may outlive the call that made it.
 */
#include "base/http/local_guard.h"

#include <utility>

#include "base/strings.h"

namespace base {

namespace {

// Go's net.SplitHostPort: the host of "host:port" or "[host]:port"; false
// when the text is not of that form (no port, too many colons).
bool splitHostPort(std::string_view s, std::string_view* host) {
  // Inside brackets colons belong to the address: "[::1]:8080" gives end = 4 and the host "::1".
  // "[::1]" alone has no port and fails here; LocalHost then strips the brackets itself.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= s.size() || s[end + 1] != ':') return false;
    std::string_view port = s.substr(end + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return false;
    *host = s.substr(1, end - 1);
    return true;
  }
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  std::string_view h = s.substr(0, i);
  // A second colon means an address without brackets: "::1" would split into ":" and "1", so it
  // fails here and LocalHost compares it whole.
  if (h.find_first_of(":[]") != std::string_view::npos) return false;
  if (s.substr(i + 1).find_first_of("[]") != std::string_view::npos) return false;
  *host = h;
  return true;
}

bool stateChanging(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

bool LocalHost(std::string_view host) {
  // Only a well-formed host[:port] can name this computer (not
  // "localhost:1@evil.example", not "[localhost]"), or the bare "::1".
  if (host != "::1" && !ValidHost(host)) return false;
  std::string_view h = host;
  std::string_view split;
  if (splitHostPort(host, &split)) h = split;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // The comparison is exact, letter case included. An empty host, which ValidHost accepts, matches
  // none of the three.
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

bool LocalOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : origin.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  std::string_view auth = origin.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  return LocalHost(auth);
}

void DenyFraming(Response& w) {
  w.SetHeader("X-Frame-Options", "DENY");
  w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
}

HeaderCheck LocalPageCheck(std::string hostRefusal) {
  return [refusal = std::move(hostRefusal)](Request& r, Response& w) {
    DenyFraming(w);
    // A request without a Host is no browser's: it cannot show that it
    // came for this computer, so it is refused like a foreign one.
    if (!LocalHost(r.Host())) {
      w.Error(403, refusal);
      return false;
    }
    // Reads pass whatever their Origin, so a link on another site can still open a page here.
    if (stateChanging(r.Method())) {
      const std::string origin = r.Header("Origin");
      if (!origin.empty() && !LocalOrigin(origin)) {
        w.Error(403, "forbidden origin");
        return false;
      }
      if (ToLowerAscii(TrimSpace(r.Header("Sec-Fetch-Site"))) == "cross-site") {
        w.Error(403, "forbidden origin");
        return false;
      }
    }
    return true;
  };
}

HeaderCheck LocalJSONCheck(LocalJSONGuardOptions opts) {
  return [opts = std::move(opts)](Request& r, Response& w) {
    if (!LocalHost(r.Host())) {
      w.Error(403, opts.HostRefusal);
      return false;
    }
    const std::string origin = r.Header("Origin");
    if (!origin.empty() && !LocalOrigin(origin)) {
      w.Error(403, "forbidden origin");
      return false;
    }
    if (r.Method() == "POST") {
      // rfind from position 0 is a prefix test, so "application/json; charset=utf-8" passes too.
      if (r.Header("Content-Type").rfind("application/json", 0) != 0) {
        w.Error(415, "send Content-Type: application/json");
        return false;
      }
      // The limit only ever goes down: a 10 MiB route with a BodyLimit of 64 KiB gets 64 KiB,
      // while a larger BodyLimit changes nothing.
      if (opts.BodyLimit != 0 && r.BodyLimit() > opts.BodyLimit) r.SetBodyLimit(opts.BodyLimit);
    }
    return true;
  };
}

Handler Guarded(HeaderCheck check, Handler inner) {
  return [check = std::move(check), inner = std::move(inner)](Request& r, Response& w) {
    // A check that returns false has already written the answer, so nothing more may be added to
    // it here.
    if (check(r, w)) inner(r, w);
  };
}

Handler LocalPageGuard(std::string hostRefusal, Handler inner) {
  return Guarded(LocalPageCheck(std::move(hostRefusal)), std::move(inner));
}

Handler LocalJSONGuard(LocalJSONGuardOptions opts, Handler inner) {
  return Guarded(LocalJSONCheck(std::move(opts)), std::move(inner));
}

}  // namespace base
