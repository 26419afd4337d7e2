// The framing rules of a request's head (RFC 9112): what the engine checks
// once a request line and its header fields are in, before any of the body
// is read. A head that breaks them is answered 400 and its connection
// closed, since a server in front of us could read it differently (request
// smuggling) or a guard could judge it by the wrong field.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"

namespace base {

// How a request's body is framed, from its headers.
struct BodyFraming {
  bool Chunked = false;                 // Transfer-Encoding: chunked
  std::optional<uint64_t> Length{};     // Content-Length, when given
  // Whether a body follows at all.
  bool HasBody() const { return Chunked || (Length && *Length > 0); }
};

// Checks a request's method, target and header fields as received:
//  - the method and every field name are tokens (no blank before a colon);
//  - the target is origin-form ("/path"), absolute-form with a valid
//    authority and no user part, "*" (OPTIONS) or an authority (CONNECT),
//    with no blank or control character;
//  - no field value holds a control character other than a tab (no NUL, no
//    bare CR);
//  - at most one Host, and a valid host[:port] (ValidHost) when given (or
//    the bare "::1");
//  - Content-Length values all equal and all digits; Transfer-Encoding
//    exactly one "chunked"; never both.
// The error says which rule failed.
Result<BodyFraming> CheckFraming(std::string_view method, std::string_view target, const Headers& headers);

}  // namespace base
