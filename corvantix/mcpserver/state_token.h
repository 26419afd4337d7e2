// The state token of a 2026-07-28 tool call: what the server hands the
// client between the rounds of one "tools/call" exchange (a confirmation,
// a paused tool's question) and reads back on the next round.
//
//   std::string key = corvantix::NewStateKey();
//   std::string tok = corvantix::encodeState26(key, "rm", true, args);
//   corvantix::Mcp26State st = corvantix::decodeState26(key, base::Json(tok), args);
//   // st.Valid, st.Tool == "rm", st.Confirmed
//
// Form: base64url (no padding) of the compact JSON {"tool":...} or
// {"tool":...,"confirmed":true}, a ".", and base64url of an HMAC-SHA-256
// under the handler's key over that first part and the call's arguments
// (their canonical JSON, keys sorted). The server keeps nothing between
// rounds, so the MAC is what stops a client from claiming a confirmation
// it never gave, or carrying one over to other arguments or another tool.
// Clients treat the token as opaque and send it back unchanged.
//
// Thread-safety: free functions over values.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace corvantix::inline mcpserver {

// What a token says once its MAC checks out.
struct Mcp26State {
  bool Valid = false;      // the token was ours and made for these arguments
  std::string Tool;        // "tool": the tool the exchange is about
  bool Confirmed = false;  // "confirmed": the client's user confirmed the call
};

// A fresh 32-byte key from the cryptographic random source; "" when that
// source fails (logged), which makes every token fail to verify: calls that
// need a confirmation are then asked again instead of being let through.
std::string NewStateKey();

// The token for `tool` (and `confirmed`) bound to `args` under `key`.
std::string encodeState26(std::string_view key, const std::string& tool, bool confirmed, const base::Json& args);

// Reads `token` (any JSON value): Valid only for a string of the form above
// whose MAC under `key` over `args` matches (compared in constant time) and
// whose payload is an object with a string "tool"; Confirmed is its
// "confirmed" member when that is a boolean. Anything else is not Valid.
Mcp26State decodeState26(std::string_view key, const base::Json& token, const base::Json& args);

}  // namespace corvantix::mcpserver
