// The local web chat: test customers (shop/channels/webchat_store.h) open
// /webchat in a browser on this computer, log in, and chat with the shop
// like any other customer. Their messages go through the hub, the bot and
// the send guard; the shop's replies are stored and the page fetches them
// by polling.
//
//   hub->Add(std::make_shared<WebChat>(store));   // start-up
//   WebchatRoutes(*router, deps);                 // from the composition root
//
// Routes (all behind `localOnly`; the last three also behind `webAuth`):
//   GET  /webchat              the page "webchat" (log-in form or the chat)
//   POST /webchat/login        {"username","password"} -> session cookie
//   POST /webchat/logout       ends the cookie's session
//   GET  /webchat/messages     ?after=<id>: {"messages": [...]}
//   POST /webchat/send         {"text"} or {"lat","lng"}
//   GET  /webchat/image/{id}   the image file of one of the user's messages
// The JSON routes answer one JSON object, every error as {"error": text};
// the guards answer in plain text.
//
// Sessions live in memory only (`webSessions`): a log-in makes a random
// token carried by the cookie "vendara_webchat" (path /webchat, HttpOnly,
// SameSite Strict, ends with the browser session); it lasts until its
// log-out or the end of the process, and works only while its test
// customer exists.
//
// Thread-safety: every operation may be called from any thread. The
// channel's lock covers only the callback slot; the session table's lock
// only one lookup, insert or delete. Received messages reach the hub's
// callback on a bounded pool of workers owned by the channel (4 workers,
// at most 1024 messages waiting by default): a burst of sends queues, it
// does not start a thread per message. Destroying the channel answers what
// is queued and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/template/template.h"
#include "base/pool.h"
#include "shop/channels/channel.h"
#include "shop/channels/webchat_store.h"

namespace shop {
class Store;
}

namespace shop::channels {

class Hub;

// The web chat channel (name "web", account "local"). It has no typing
// indicator.
class WebChat : public Channel {
 public:
  // A channel storing its messages in `s`, answering them on a pool of
  // workers sized by `pool`.
  explicit WebChat(std::shared_ptr<Store> s, base::WorkerPoolOptions pool = kPool);
  // Answers the messages still queued and waits for the callback to be
  // done with each (the workers are joined).
  ~WebChat() override;

  std::shared_ptr<Store> S;  // the store holding the web chat messages

  std::string Account() override { return "local"; }
  std::string Name() override { return "web"; }
  std::string Status() override { return "test customers at /webchat (this computer only)"; }
  // Keeps the callback; the context is not used and no task is started.
  base::Error Start(const base::Context& ctx, MessageFunc onMessage) override;
  // Stores an "out" message for the user name `to`; an error when it could
  // not be stored.
  base::Error Send(const std::string& to, const std::string& text) override;
  // Stores an "out" message with the caption and the image path; an error
  // when it could not be stored.
  base::Error SendImage(const std::string& to, const std::string& path, const std::string& caption) override;

  // The pool of the channel's message workers unless the caller sizes it.
  static constexpr base::WorkerPoolOptions kPool{.Workers = 4, .QueueLimit = 1024,
                                                 .IdleTime = std::chrono::milliseconds(500)};

  // One message of `user` from the browser: stores it as an "in" message
  // (a shared location as "[location] " and its maps text) and, once the
  // channel has started, queues it for the callback. A message that cannot
  // be queued (the pool is full or stopped, or no worker can be had) is
  // refused before it is stored, so no stored message waits for an answer
  // that never comes: "web chat: the message was not taken: <cause>".
  base::Error Receive(const WebUser& user, const std::string& text, double lat, double lng);

  // The Inbound record Receive hands on for that message, sent at `now`.
  static shop::Inbound inbound(const WebUser& user, const std::string& text, double lat, double lng, Time now);

  // Waits until every message handed on has come back from the callback,
  // for at most `timeout`; false when some are still being answered. The
  // process may end without destroying the channel (which joins the
  // workers), so whoever ends it other than by a signal's quick exit waits
  // here first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  // The messages on their way through the callback.
  struct inFlight {
    std::mutex mu;               // guards n
    std::condition_variable cv;  // signalled when n drops
    int n = 0;                   // messages queued or with the callback, not yet back
  };

  std::mutex mu;    // guards on
  MessageFunc on;   // the hub's callback; empty until Start
  std::shared_ptr<inFlight> tasks = std::make_shared<inFlight>();  // shared with each queued job
  base::WorkerPool pool;  // runs the callback for each message; last, so stopped first
};

// The web chat log-ins, in memory only.
struct webSessions {
  std::mutex mu;                           // guards m
  std::map<std::string, std::string> m;    // session token -> user name

  // Records a session.
  void add(const std::string& token, const std::string& username);
  // The user name of a token, if it is a session.
  std::optional<std::string> find(const std::string& token);
  // Ends a session; an unknown token does nothing.
  void remove(const std::string& token);
};

// The name of the session cookie.
inline constexpr const char kWebCookie[] = "vendara_webchat";
// The most bytes of a POST body on the web chat routes.
inline constexpr size_t kWebBodyLimit = 64 * 1024;

// What the web chat routes use; the routes hold a copy.
struct WebchatDeps {
  std::shared_ptr<Store> S;               // the store of test customers and their messages
  std::shared_ptr<channels::Hub> Hub;     // the channel hub; may be absent (channels not running)
  std::shared_ptr<webSessions> Sessions;  // the log-ins; WebchatRoutes makes a fresh table when absent
  // Renders the console page template `name` with `data` (the page
  // "webchat" lives in the console's template set); must be set.
  std::function<void(base::Response& w, std::string_view name, base::TemplateMap data)> Page;
};

// The hub's channel "web"/"local" when it is a WebChat; null when there is
// no hub or the hub holds no such channel.
std::shared_ptr<WebChat> webChat(const WebchatDeps& d);

// Registers the six web chat routes on `r`, with a fresh session table
// unless d.Sessions is set. A route that cannot be registered ends the
// process.
void WebchatRoutes(base::Router& r, const WebchatDeps& d);

// The local-only guard, in this order: a Host that is not this computer
// (403 "web chat is served on this computer only"), a non-empty Origin that
// does not read or is not this computer (403 "forbidden origin"), a POST
// whose Content-Type does not begin with "application/json" (415 "send
// Content-Type: application/json"); a POST body is then limited to 64 KiB.
base::Handler localOnly(base::Handler inner);

// A handler that also gets the session's test customer.
using WebUserHandler = std::function<void(base::Request&, base::Response&, const WebUser&)>;

// The session guard: the inner handler with the user when the request
// carries a valid session, else 401 {"error": "log in first"}.
base::Handler webAuth(const WebchatDeps& d, WebUserHandler inner);

// The test customer of the request's session cookie; false when there is
// no cookie, no such session, or no such test customer any more.
std::pair<WebUser, bool> webSession(const WebchatDeps& d, const base::Request& r);

// POST /webchat/login: checks the user name and password, makes a session
// and sets its cookie.
void webLogin(const WebchatDeps& d, base::Response& w, base::Request& r);

// One JSON answer: Content-Type "application/json", the status, the value
// and a line end.
void jsonOut(base::Response& w, int status, const base::OrderedJson& value);

}  // namespace shop::channels
