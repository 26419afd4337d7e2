// Who may call an MCP server: the one check of a caller's credentials,
// which each server runs once per request at the place its revision puts it
// (after the checks that need none, before any method runs).
//
//   base::mcp::Authentication auth{.Check = checkToken, .Refuse = refuse, .IdentityKey = "who"};
//   if (!base::mcp::Authenticate(auth, req, res, &ctx)) return;  // refused and answered
//   // ctx now carries the identity under "who"
//
// Thread-safety: a free function; the hooks are called from many requests
// at once.
#pragma once

#include <any>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_server.h"

namespace base::mcp {

// A server's credential check.
struct Authentication {
  // The caller's identity, or the error that refuses the request; absent:
  // every request is taken, with no identity.
  std::function<Result<std::any>(const Request&)> Check;
  // Answers a refused request.
  std::function<void(const Request&, Response&, const Error&)> Refuse;
  // The context key the identity goes under ("" keeps none).
  std::string IdentityKey;
};

// Runs the check: true when the request may go on (the identity then in
// `*ctx`), false when it was refused and answered.
bool Authenticate(const Authentication& auth, const Request& req, Response& res, Context* ctx);

}  // namespace base::mcp
