// Progress of MCP tool calls: each call carries a progress token, and the
// server's "notifications/progress" for that token reach the function the
// call registered (the converted tools restart their idle timer with it).
//
// Tokens are "corvantix-N", N from one process-wide counter starting at 1
// that every call of every server shares. One router serves one session;
// a registration lives exactly as long as its call.
//
// Thread-safety: the counter is atomic; a router's registrations are
// guarded by its lock, and registered functions run outside it, on the
// session's receiving thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/json.h"
#include "corvantix/mcp/session.h"

namespace corvantix::mcp {

// The next progress token: "corvantix-1", "corvantix-2", ...
std::string nextProgressToken();

// The text of a progress token: a string as it is, a number in its
// shortest decimal form; empty for anything else (null included).
std::string progressTokenText(const base::Json& token);

// Routes progress notifications by token to registered functions.
class progressRouter : public std::enable_shared_from_this<progressRouter> {
 public:
  // Calls the function registered for the token of a
  // "notifications/progress" notification; ignores everything else.
  void route(const Notification& n);
  // Registers `fn` for `token`; the returned function removes it (and does
  // nothing once the router is gone). Make routers with newProgressRouter.
  std::function<void()> registerToken(const std::string& token, std::function<void()> fn);

 private:
  std::mutex mu_;                                         // guards pending_
  std::map<std::string, std::function<void()>> pending_;  // token text -> call's function
};

// A router for `session`, with its notification handler installed there.
std::shared_ptr<progressRouter> newProgressRouter(Session& session);

}  // namespace corvantix::mcp
