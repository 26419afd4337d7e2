/*
 * Lets customers chat with the bot in a browser, with the store as the meeting point of both
 * sides. A login puts a token into the session table and a cookie, and webAuth turns that cookie
 * back into a user for the handlers that need one. A sent message goes from webSend through
 * Receive, which reserves a worker, stores the message and lets the worker run the callback. Send
 * and SendImage only store rows, which the browser collects through webMessages and webImage.
 * WebchatRoutes ties the handlers to one shared set of dependencies.
 */
#include "shop/channels/webchat.h"

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http/local_guard.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/template/template.h"
#include "shop/store/db.h"

namespace shop::channels {

using base::OrderedJson;
using base::Request;
using base::Response;

// ---- the channel ----

WebChat::WebChat(std::shared_ptr<Store> s, base::WorkerPoolOptions opts)
    : S(std::move(s)), pool("vd-webchat", opts) {}

// There is no task to start and no context to watch, since messages arrive through Receive on
// request threads. Once the hub has dropped the channel, webSend no longer finds it.
base::Error WebChat::Start(const base::Context& /*ctx*/, MessageFunc onMessage) {
  std::lock_guard<std::mutex> hold(mu);
  on = std::move(onMessage);
  return {};
}

// A reply that could not be stored never reaches the browser: say so, so
// the bot does not count it as sent.
base::Error WebChat::Send(const std::string& to, const std::string& text) {
  if (addWebMsg(*S, to, "out", text, "") == 0) return base::Error::New("web chat: the reply could not be stored");
  return {};
}

base::Error WebChat::SendImage(const std::string& to, const std::string& path, const std::string& caption) {
  // The row keeps the path, not the picture, and webImage opens the file when the browser asks, so
  // the file must stay where it is.
  if (addWebMsg(*S, to, "out", caption, path) == 0) {
    return base::Error::New("web chat: the image could not be stored");
  }
  return {};
}

// The values "web" and "local" are the pair under which webChat looks the channel up in the hub,
// so they must change together. A user "ana" gets the phone "web:ana".
shop::Inbound WebChat::inbound(const WebUser& user, const std::string& text, double lat, double lng, Time now) {
  shop::Inbound in;
  in.Channel = "web";
  in.Account = "local";
  in.SenderID = user.Username;
  in.Phone = "web:" + user.Username;
  in.Name = user.DisplayName;
  in.Text = std::string(base::TrimSpace(text));
  in.Lat = lat;
  in.Lng = lng;
  in.Time = now;
  return in;
}

base::Error WebChat::Receive(const WebUser& user, const std::string& text, double lat, double lng) {
  shop::Inbound in = inbound(user, text, lat, lng, S->Now());
  std::string stored = in.Text;
  // For a location the stored row holds the marker and the location text, while the callback still
  // gets the typed text and the coordinates.
  if (in.HasLocation()) stored = "[location] " + in.LocationText();
  MessageFunc fn;
  {
    // The callback is copied under the lock and run without it, so a slow answer holds up neither
    // Start nor other customers.
    std::lock_guard<std::mutex> hold(mu);
    fn = on;
  }
  // Without a callback the message is still stored and counts as received, but no worker is used.
  if (!fn) {
    (void)addWebMsg(*S, user.Username, "in", stored, "");
    return {};
  }
  // The place in the queue comes first: once the message is stored,
  // nothing may keep it from its answer.
  base::Result<base::WorkerPool::Slot> slot = pool.Reserve();
  if (!slot.ok()) return base::Error::Wrap("web chat: the message was not taken", slot.error());
  // The job holds its own copy of the tasks pointer rather than this, so its final count and
  // signal do not reach through the channel object.
  auto job = [fn = std::move(fn), in = std::move(in), t = tasks]() mutable {
    fn(in);
    fn = nullptr;  // what the callback holds goes before the message counts as back
    std::lock_guard<std::mutex> hold(t->mu);
    t->n--;
    t->cv.notify_all();
  };
  base::WorkerPool::Job queued;
  // Turning the lambda into a job may need memory. Doing it before the count and the store are
  // touched means a failure here leaves nothing to undo in either.
  try {
    queued = std::move(job);
  } catch (const std::bad_alloc&) {
    return base::Error::New("web chat: the message was not taken: out of memory");
  }
  {
    std::lock_guard<std::mutex> hold(tasks->mu);
    // Counted before the job is handed over; otherwise a quick worker could lower the count first,
    // and WaitIdle could see 0 with a message still on its way.
    tasks->n++;
  }
  (void)addWebMsg(*S, user.Username, "in", stored, "");
  // The request answers at once; the bot takes the message on a worker.
  pool.Run(std::move(*slot), std::move(queued));
  return {};
}

// Stopping the pool here, in the destructor body, happens while all members still exist.
WebChat::~WebChat() { pool.Stop(); }

// A message counts from just before it is stored until its callback has returned, so true means
// that no accepted message is still being answered.
bool WebChat::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(tasks->mu);
  return tasks->cv.wait_for(hold, timeout, [this] { return tasks->n == 0; });
}

// ---- sessions ----

void webSessions::add(const std::string& token, const std::string& username) {
  std::lock_guard<std::mutex> hold(mu);
  m[token] = username;
}

std::optional<std::string> webSessions::find(const std::string& token) {
  std::lock_guard<std::mutex> hold(mu);
  auto it = m.find(token);
  if (it == m.end()) return std::nullopt;
  // Hands out a copy, which stays valid when another thread removes the session after the lock is
  // released.
  return it->second;
}

void webSessions::remove(const std::string& token) {
  std::lock_guard<std::mutex> hold(mu);
  m.erase(token);
}

// ---- helpers ----

namespace {

[[noreturn]] void fatal(std::string_view line) {
  base::LogLine(line);
  std::exit(1);
}

// A decimal integer with an optional sign, the whole text; 0 when it does
// not read.
int64_t decimal(std::string_view s) {
  // std::from_chars reads a minus but no plus, so one plus is taken off by hand, and a second sign
  // after it is refused. "+12" gives 12, "-3" gives -3, and "+-3", "12x" and a number too large
  // for 64 bits give 0.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

OrderedJson errorBody(std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["error"] = std::string(text);
  return j;
}

// Reads the JSON object of a request body with the strict record reader:
// null stands for an empty object, other keys are ignored, a member that is
// absent or null keeps its zero value, and a member of another type (or a
// body that is no JSON object, or one cut off at the limit) fails.
class bodyReader {
 public:
  // Reads the whole body at once. After a failure the object stays unread, Str and Num leave their
  // targets alone, and ok() stays false.
  explicit bodyReader(Request& r) {
    base::Result<std::string> body = r.Body();
    if (!body.ok()) {
      ok_ = false;
      return;
    }
    base::Result<base::Json> j = base::Parse(*body);
    if (!j.ok() || !(j->is_object() || j->is_null())) {
      ok_ = false;
      return;
    }
    obj_ = j->is_null() ? base::Json::object() : std::move(*j);
  }
  bodyReader(const bodyReader&) = delete;  // rd_ points into obj_
  bodyReader& operator=(const bodyReader&) = delete;

  void Str(const char* key, std::string* out) {
    if (ok_) rd_.String(key, out);
  }
  void Num(const char* key, double* out) {
    if (ok_) rd_.Float(key, out);
  }
  // Ask only after the last Str or Num: a member of the wrong type shows up when it is read, not
  // when the body is parsed.
  bool ok() const { return ok_ && rd_.ok(); }

 private:
  bool ok_ = true;
  base::Json obj_;
  // Must be declared after obj_, from which it is set up. The constructor fills obj_ later, and
  // rd_ sees that content because it refers to the member itself.
  base::RecordReader rd_{obj_};
};

base::TemplateValue userValue(const WebUser& u) {
  return base::TemplateValue(base::TemplateMap{
      {"ID", u.ID}, {"Username", u.Username}, {"DisplayName", u.DisplayName}, {"Created", u.Created}});
}

OrderedJson okBody() {
  OrderedJson j = OrderedJson::object();
  j["ok"] = true;
  return j;
}

}  // namespace

void jsonOut(Response& w, int status, const OrderedJson& value) { w.Json(status, value); }

// Null when there is no hub, no such channel, or one of another class. The returned pointer keeps
// the channel alive for the request even if the hub drops it meanwhile.
std::shared_ptr<WebChat> webChat(const WebchatDeps& d) {
  if (!d.Hub) return nullptr;
  return std::dynamic_pointer_cast<WebChat>(d.Hub->Get("web", "local"));
}

// ---- guards ----

base::LocalJSONGuardOptions localOnlyOptions() {
  base::LocalJSONGuardOptions opts;
  opts.HostRefusal = "web chat is served on this computer only";
  opts.BodyLimit = kWebBodyLimit;
  return opts;
}

base::Handler localOnly(base::Handler inner) { return base::LocalJSONGuard(localOnlyOptions(), std::move(inner)); }

// Goes from the cookie to the username to the user. The session holds just the name, so the user
// is looked up anew on each request. A missing cookie, a missing table and an unknown token all
// give a blank user and false.
std::pair<WebUser, bool> webSession(const WebchatDeps& d, const Request& r) {
  std::optional<std::string> token = r.CookieValue(kWebCookie);
  if (!token || !d.Sessions) return {WebUser{}, false};
  std::optional<std::string> name = d.Sessions->find(*token);
  if (!name) return {WebUser{}, false};
  return webUser(*d.S, *name);
}

// The handler keeps its own copy of the dependencies, since it runs long after the caller's
// reference may be gone. The inner handler is called only with a user that was found.
base::Handler webAuth(const WebchatDeps& d, WebUserHandler inner) {
  return [d, inner = std::move(inner)](Request& r, Response& w) {
    auto [user, ok] = webSession(d, r);
    if (!ok) {
      jsonOut(w, 401, errorBody("log in first"));
      return;
    }
    inner(r, w, user);
  };
}

// ---- handlers ----

void webLogin(const WebchatDeps& a, Response& w, Request& r) {
  // Needs a session table, which WebchatRoutes supplies when the caller gave none. An absent
  // username or password is passed on as empty text for WebLogin to judge.
  bodyReader body(r);
  std::string username, password;
  body.Str("username", &username);
  body.Str("password", &password);
  if (!body.ok()) {
    jsonOut(w, 400, errorBody("bad JSON"));
    return;
  }
  base::Result<WebUser> user = WebLogin(*a.S, username, password);
  if (!user.ok()) {
    jsonOut(w, 401, errorBody(user.error().message()));
    return;
  }
  base::Result<std::string> token = base::RandomHex(24);
  if (!token.ok()) {
    jsonOut(w, 500, errorBody(token.error().message()));
    return;
  }
  // Registered before the cookie goes out, so the browser's next request already finds its
  // session.
  a.Sessions->add(*token, user->Username);
  base::Cookie c;
  c.Name = kWebCookie;
  c.Value = *token;
  c.Path = "/webchat";
  // Scripts in the page cannot read the cookie, and the strict setting keeps browsers from sending
  // it along with requests that start on other sites.
  c.HttpOnly = true;
  c.Same = base::SameSite::kStrict;
  w.SetCookie(c);
  OrderedJson out = okBody();
  out["username"] = user->Username;
  out["display_name"] = user->DisplayName;
  jsonOut(w, 200, out);
}

namespace {

void webPage(const WebchatDeps& a, Request& r, Response& w) {
  // The page is served without a login too; the user is blank then, so the template has to go by
  // "In".
  auto [user, in] = webSession(a, r);
  a.Page(w, "webchat", base::TemplateMap{{"User", userValue(user)}, {"In", in}});
}

void webLogout(const WebchatDeps& a, Request& r, Response& w) {
  std::optional<std::string> token = r.CookieValue(kWebCookie);
  // Logging out needs no valid session: with an unknown token or no cookie the answer is still ok.
  if (token && a.Sessions) a.Sessions->remove(*token);
  base::Cookie c;
  c.Name = kWebCookie;
  // A browser replaces a cookie only when name and path match, so both must equal those set by
  // webLogin; the age of 0 then makes it drop the cookie.
  c.Path = "/webchat";
  c.MaxAge = 0;
  w.SetCookie(c);
  jsonOut(w, 200, okBody());
}

void webMessages(const WebchatDeps& a, Request& r, Response& w, const WebUser& u) {
  // A missing or unreadable "after" counts as 0. The username comes from the session and not from
  // the request, so a customer cannot ask for another's messages by name.
  auto [msgs, err] = webMsgs(*a.S, u.Username, decimal(r.Query("after")));
  if (err) {
    jsonOut(w, 500, errorBody(err.message()));
    return;
  }
  OrderedJson list = OrderedJson::array();
  for (const WebMsg& m : msgs) list.push_back(ToJson(m));
  OrderedJson out = OrderedJson::object();
  out["messages"] = std::move(list);
  jsonOut(w, 200, out);
}

void webSend(const WebchatDeps& a, Request& r, Response& w, const WebUser& u) {
  bodyReader body(r);
  std::string text;
  double lat = 0, lng = 0;
  body.Str("text", &text);
  body.Num("lat", &lat);
  body.Num("lng", &lng);
  if (!body.ok()) {
    jsonOut(w, 400, errorBody("bad JSON"));
    return;
  }
  // Blank text is fine as long as a location comes with it. Only 0 for both coordinates means none
  // was given: latitude 0 with longitude 10 is accepted.
  if (base::TrimSpace(text).empty() && lat == 0 && lng == 0) {
    jsonOut(w, 400, errorBody("empty message"));
    return;
  }
  // Looked up for each message, so a channel that was added or replaced after the routes were set
  // up is found.
  std::shared_ptr<WebChat> ch = webChat(a);
  if (!ch) {
    jsonOut(w, 503, errorBody("web chat channel is not running"));
    return;
  }
  if (base::Error e = ch->Receive(u, text, lat, lng)) {
    // Nothing was stored: the customer sends it again, nothing waits unanswered.
    base::Logf("{}", e.message());
    jsonOut(w, 503, errorBody("the shop is busy: the message was not sent, send it again"));
    return;
  }
  jsonOut(w, 200, okBody());
}

void webImage(const WebchatDeps& a, Request& r, Response& w, const WebUser& u) {
  const std::string path = a.S->WebMsgImage(decimal(r.PathValue("id")), u.Username);
  // An unknown id, an unreadable one (taken as 0) and a row without an image all end here if the
  // store returns no path, and the answer does not tell them apart.
  if (path.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  w.File(r, path);  // a file that is gone answers the same 404
}

}  // namespace

void WebchatRoutes(base::Router& r, const WebchatDeps& deps) {
  WebchatDeps d = deps;
  // Must come before the lambdas below copy the dependencies: the copies then share one session
  // table, and a token added by login is found by the other routes.
  if (!d.Sessions) d.Sessions = std::make_shared<webSessions>();
  auto plain = [d](void (*fn)(const WebchatDeps&, Request&, Response&)) -> base::Handler {
    return [d, fn](Request& q, Response& w) { fn(d, q, w); };
  };
  auto session = [d](void (*fn)(const WebchatDeps&, Request&, Response&, const WebUser&)) {
    return webAuth(d, [d, fn](Request& q, Response& w, const WebUser& u) { fn(d, q, w, u); });
  };
  const std::vector<std::pair<const char*, base::Handler>> routes = {
      {"GET /webchat", plain(webPage)},
      {"POST /webchat/login", plain([](const WebchatDeps& x, Request& q, Response& w) { webLogin(x, w, q); })},
      {"POST /webchat/logout", plain(webLogout)},
      {"GET /webchat/messages", session(webMessages)},
      {"POST /webchat/send", session(webSend)},
      {"GET /webchat/image/{id}", session(webImage)},
  };
  // localOnly's checks run from the headers, before any of the body is
  // read; they cap POST bodies at 64 KiB themselves, so that an oversized
  // body answers "bad JSON" like any other unreadable one, not the
  // router's 413.
  base::RouteOptions opts;
  opts.BodyLimit = std::numeric_limits<size_t>::max();
  opts.Check = base::LocalJSONCheck(localOnlyOptions());
  for (const auto& [pattern, h] : routes) {
    // A route that cannot be registered ends the program, so the shop never runs with part of the
    // chat's addresses missing.
    if (base::Error e = r.Handle(pattern, h, opts)) fatal(fmt::format("web: route {}: {}", pattern, e.message()));
  }
}

}  // namespace shop::channels
