// The loopback redirect mode of MCP authorization: a one-shot HTTP listener
// on this computer that receives the browser's redirect.
//
// The listener binds only a loopback address (127.0.0.0/8, ::1 or
// "localhost", which binds 127.0.0.1): a configured redirect URI naming any
// other host is refused, so the authorization code never arrives over the
// network. It takes the first request to the callback path (the one
// callback; later ones get the same page and are dropped) and answers every
// other path 404.
//
// Thread-safety: Wait belongs to one thread (the challenge that began the
// session); the listener's handler and the opener run on threads the
// session owns and stops in Close (and its destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/threads.h"
#include "corvantix/mcp/auth_flow.h"

namespace corvantix::mcp {

// The longest a loopback session waits for the browser: 300 s.
inline constexpr std::chrono::seconds kLoopbackWait{300};

// A listening loopback session. Made by StartLoopback.
class LoopbackSession : public McpAuthSession {
 public:
  ~LoopbackSession() override;
  // Stops the listener (its socket closes) and joins the opener.
  void Close() override;
  // "http://" + the bound address (IP and port) + the callback path.
  std::string RedirectURI() const override { return redirect_; }
  // Opens req.URL (http(s) only) on a thread of its own and waits for the
  // first of: a callback URL (returned); the opener's failure ("open
  // authorization URL: <cause>"); the context's end (its error); the wait
  // limit ("authorization timed out").
  base::Result<std::string> Wait(const base::Context& ctx, const Request& req) override;

  // What the listener and the opener hand to Wait.
  struct Mailbox {
    std::mutex mu;                       // guards everything below
    std::condition_variable cv;          // signalled on each change
    std::optional<std::string> callback;  // the one callback URL taken
    bool opened = false;                 // the opener returned
    base::Error openErr;                 // its failure
  };

 private:
  friend base::Result<std::unique_ptr<LoopbackSession>> StartLoopback(const std::string&, OpenURLFunc,
                                                                      std::chrono::milliseconds);
  LoopbackSession() = default;

  std::string path_;                         // the callback path
  std::string redirect_;                     // the redirect URI sent
  OpenURLFunc open_;                         // opens the authorization URL
  std::chrono::milliseconds limit_{kLoopbackWait};  // the longest Wait waits
  std::shared_ptr<Mailbox> box_ = std::make_shared<Mailbox>();  // shared with the handler and opener
  std::unique_ptr<base::HttpServer> srv_;    // the listener
  base::Threads opener_{"vd-oauth-open"};   // runs the opener; declared last, stopped first
};

// Starts a loopback session. The listening address is "127.0.0.1:0" (a free
// port) with the callback path "/callback"; a configured redirect URI gives
// its host and port and its path instead (a URI that does not parse, a host
// that is not loopback, or a missing port fails). `open` may be empty
// (OpenBrowser then); `limit` bounds Wait.
base::Result<std::unique_ptr<LoopbackSession>> StartLoopback(const std::string& redirectURI, OpenURLFunc open,
                                                             std::chrono::milliseconds limit = kLoopbackWait);

}  // namespace corvantix::mcp
