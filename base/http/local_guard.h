// Local-only guards for servers that ask no one for credentials and are
// meant to be reached from this computer only (the owner console, the web
// chat, and any loopback endpoint that may follow).
//
// A browser page of another site can still reach 127.0.0.1: by re-pointing
// its own name at this computer (DNS rebinding, seen as a foreign Host) or
// by posting a form or a fetch here (seen as a foreign Origin or a
// cross-site Sec-Fetch-Site). The guards refuse those requests before the
// handler runs. A request must name this computer in its Host (the
// authority of an absolute-form target counts as its Host, see
// Request::Host); one without Origin or Sec-Fetch-Site (command-line
// clients, tests) passes.
//
// Each guard is a header check (Local*Check) that a route registers as its
// RouteOptions::Check, so it runs before any of the body is read, or a
// wrapper around a handler (Local*Guard) for handlers served without a
// router's header phase:
//
//   router.Handle("GET /page", page, {.Check = base::LocalPageCheck("served on this computer only")});
//   router.Handle("POST /api", base::LocalJSONGuard({.HostRefusal = "...", .BodyLimit = 64 << 10}, api));
//
// Thread-safety: the functions keep no state; a guarded handler is as safe
// to run at once as its inner handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http/http_server.h"

namespace base {

// Whether `host` (a Host header or the host of a URL, with or without a
// port) names this computer: it is a valid host[:port] (ValidHost) or the
// bare "::1", and after dropping the port and the square brackets it is
// exactly "localhost", "127.0.0.1" or "::1".
bool LocalHost(std::string_view host);

// Whether an Origin header value names this computer: it parses as
// "scheme://host[:port]..." and its host passes LocalHost. "null" and other
// values that are no URL fail.
bool LocalOrigin(std::string_view origin);

// Forbids every other page to show this answer in a frame:
// "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none'". A framed local page would let a foreign site lay its own
// content over the buttons (click-jacking), and a framed form posts with a
// local Origin, which the guards below cannot tell from the owner's own.
void DenyFraming(Response& w);

// The guard of browser pages and forms, in this order: a Host that is not
// this computer, an empty or missing one included, answers 403
// `hostRefusal`; a state-changing
// request (any method but GET, HEAD, OPTIONS) whose non-empty Origin is not
// this computer, or whose Sec-Fetch-Site is "cross-site" (any case, blanks
// trimmed), answers 403 "forbidden origin". Everything else reaches `inner`.
// Every answer, refusals included, carries DenyFraming's headers.
Handler LocalPageGuard(std::string hostRefusal, Handler inner);
// The same checks as a header check: false once it has answered.
HeaderCheck LocalPageCheck(std::string hostRefusal);

// What LocalJSONGuard refuses with and allows.
struct LocalJSONGuardOptions {
  std::string HostRefusal;  // the text of the 403 for a Host that is not this computer
  size_t BodyLimit = 0;     // the most bytes of a POST body; 0 keeps the route's limit
};

// The guard of JSON endpoints, in this order: a Host that is not this
// computer, an empty one included, answers 403 `HostRefusal`; a non-empty
// Origin that is not this computer answers 403 "forbidden origin" on every
// method; a POST whose Content-Type does not begin with "application/json"
// answers 415 "send Content-Type: application/json". A POST's body limit
// is then lowered to BodyLimit, when that is lower.
Handler LocalJSONGuard(LocalJSONGuardOptions opts, Handler inner);
// The same checks as a header check: false once it has answered.
HeaderCheck LocalJSONCheck(LocalJSONGuardOptions opts);

// `inner` behind `check`: runs inner when check lets the request go on.
Handler Guarded(HeaderCheck check, Handler inner);

}  // namespace base
