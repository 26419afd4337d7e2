// The endpoint's transport: the guard, routing of HTTP methods, the
// credential check, sessions, the session revisions' exchange (initialize,
// the session check, client responses), GET streams and DELETE.
#include "corvantix/mcpserver/endpoint.h"

#include <algorithm>
#include <utility>

#include "base/http/local_guard.h"
#include "base/json/record.h"
#include "base/random.h"
#include "corvantix/mcpserver/internal.h"

namespace corvantix::inline mcpserver {

namespace {

// 4 MiB. The constructor uses these defaults where the config has zero, or a negative value where
// the type allows one.
constexpr int64_t kDefaultMaxBody = 4194304;
constexpr size_t kDefaultMaxSessions = 1000;
constexpr std::chrono::milliseconds kDefaultSessionIdle = std::chrono::hours(1);
constexpr std::chrono::milliseconds kDefaultConfirmTimeout = std::chrono::minutes(5);
constexpr size_t kStreamRoom = 16;  // notifications a stream may hold unsent

// The constructor drops configured revisions that are not listed here, so a new revision has to be
// added here before it can be served.
bool known(std::string_view v) {
  return v == kMcpRevision2026 || v == kMcpRevision20251125 || v == kMcpRevision20250618;
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void plain(base::Response& res, int code, std::string_view text) { res.Error(code, text); }

// Ends a request's own context when the last holder lets go (the handler,
// or the stream a confirmation continues in).
struct CancelHolder {
  std::function<void()> cancel;  // cancels the request's context
  ~CancelHolder() {
    if (cancel) cancel();
  }
};

}  // namespace

// The JSON must be on a single line: a raw line break would end the data field early. The empty
// line at the end is what closes the event.
std::string SSEEvent(const std::string& json) { return "event: message\ndata: " + json + "\n\n"; }

// Returns a null value, not an empty object, when there is no usable _meta, so callers can test
// is_object(). Otherwise the reference points into params, which must outlive it.
const base::Json& paramsMeta(const base::Json& params) {
  static const base::Json none;
  if (!params.is_object()) return none;
  auto it = params.find("_meta");
  return it != params.end() && it->is_object() ? *it : none;
}

// A header that is absent and one that is present but empty both give an empty string.
std::string MCPRequest::Header(std::string_view name) const {
  auto it = Headers.find(std::string(name));
  return it == Headers.end() ? std::string() : it->second;
}

// ---- the default session store ----

MemorySessionIDs::MemorySessionIDs(size_t max, std::chrono::milliseconds idle, Clock now)
    : max_(max), idle_(idle), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// The caller must hold mu_. A session ends when its idle time reaches the limit exactly: with one
// hour, a session last used at 10:00 is gone at 11:00.
void MemorySessionIDs::expireLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = live_.begin(); it != live_.end();) {
    it = now - it->second >= idle_ ? live_.erase(it) : std::next(it);
  }
}

base::Result<std::string> MemorySessionIDs::Generate(const base::Context&) {
  base::Result<std::string> id = base::RandomHex(16);
  if (!id.ok()) return id.error();
  std::lock_guard lk(mu_);
  auto now = now_();
  // Idle sessions are swept here only when the store is full, which keeps the usual call cheap.
  // With a limit of 1000, the 1001st session succeeds if the sweep frees at least one place and
  // fails otherwise.
  if (live_.size() >= max_) expireLocked(now);
  if (live_.size() >= max_) return base::Error::New("too many sessions");
  live_[*id] = now;
  return id;
}

base::Error MemorySessionIDs::Terminate(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  // Ending an unknown or already expired id is not an error.
  live_.erase(id);
  return {};
}

base::Result<bool> MemorySessionIDs::Validate(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  auto now = now_();
  // An expired session is removed on sight, since the sweep may not have run yet.
  if (now - it->second >= idle_) {
    live_.erase(it);
    return false;
  }
  // Each successful check restarts the idle time, so a session lives on as long as requests keep
  // coming within the limit.
  it->second = now;
  return true;
}

size_t MemorySessionIDs::Live() {
  std::lock_guard lk(mu_);
  // Sweeping first keeps sessions that have timed out, but were not looked up since, out of the
  // count.
  expireLocked(now_());
  return live_.size();
}

// ---- construction ----

MCPHTTPHandler::MCPHTTPHandler(const Toolkit* tk, MCPHandlerConfig cfg) : MCPHTTPHandler(tk, std::move(cfg), nullptr) {}

MCPHTTPHandler::MCPHTTPHandler(const Toolkit* tk, MCPHandlerConfig cfg, std::shared_ptr<const Platform> platform)
    : tk_(tk), cfg_(std::move(cfg)), state_(std::make_shared<State>()), platform_(std::move(platform)) {
  // Keeps the configured order and drops unknown and repeated entries. If nothing is left, the
  // endpoint serves 2025-06-18 alone.
  for (const std::string& v : cfg_.ProtocolVersions) {
    if (known(v) && !has(versions_, v)) versions_.push_back(v);
  }
  if (versions_.empty()) versions_.push_back(kMcpRevision20250618);
  // The order matters here too: the first entry is what initialize offers when the client asks for
  // a revision not in this list. An empty legacy_ means that only 2026-07-28 is served.
  for (const std::string& v : versions_) {
    if (v != kMcpRevision2026) legacy_.push_back(v);
  }
  if (cfg_.ConfirmTimeout.count() <= 0) cfg_.ConfirmTimeout = kDefaultConfirmTimeout;
  if (cfg_.MaxBodyBytes <= 0) cfg_.MaxBodyBytes = kDefaultMaxBody;
  if (cfg_.MaxSessions == 0) cfg_.MaxSessions = kDefaultMaxSessions;
  if (cfg_.SessionIdle.count() <= 0) cfg_.SessionIdle = kDefaultSessionIdle;
  // Must follow the defaults above, because the built-in store takes its limits from them once. A
  // store from the config applies its own rules, and MaxSessions then only decides when initialize
  // tidies caps.
  ids_ = cfg_.SessionIDs ? cfg_.SessionIDs : std::make_shared<MemorySessionIDs>(cfg_.MaxSessions, cfg_.SessionIdle);

  parts_ = std::make_unique<Parts>();
  // Without Authenticate no check is installed, and ServeHTTP limits the endpoint to this computer
  // unless the platform counts as guarded.
  if (cfg_.Authenticate) {
    parts_->auth.Check = cfg_.Authenticate;
    parts_->auth.Refuse = [this](const base::Request& req, base::Response& res, const base::Error& err) {
      Parts::refuse(*this, req, res, err);
    };
    parts_->auth.IdentityKey = kCtxIdentity;
  }
  parts_->calls = platform_ ? Parts::platformCalls(*this) : Parts::sessionCalls(*this);
  parts_->session.emplace(Parts::sessionServer(*this));
  // rev2026 stays empty when the revision is not served; ServeHTTP tests it to decide who sees a
  // POST first.
  if (has(versions_, kMcpRevision2026)) {
    parts_->calls26 = Parts::calls2026(*this);
    parts_->rev2026.emplace(Parts::server2026(*this));
  }
}

MCPHTTPHandler::~MCPHTTPHandler() {
  // Open streams end with the handler; their callbacks find no state left.
  std::vector<std::shared_ptr<base::PushStream>> open;
  {
    std::lock_guard lk(state_->mu);
    // The streams are only copied under the lock and closed after it is released: closing one can
    // run the callback from handleGet, which takes the same mutex and would block on it.
    for (auto& [n, s] : state_->streams) open.push_back(s.push);
  }
  for (auto& p : open) p->Close();
}

std::shared_ptr<MCPHTTPHandler> MCPHandler(const Toolkit* tk, MCPHandlerConfig cfg) {
  return std::make_shared<MCPHTTPHandler>(tk, std::move(cfg));
}

MCPHandlerStats MCPHTTPHandler::Stats() const {
  MCPHandlerStats s;
  std::lock_guard lk(state_->mu);
  // This counts the entries initialize recorded, not what the session store holds, so it is 0 for
  // a stateless endpoint and may include sessions that have since timed out.
  s.Sessions = state_->caps.size();
  s.Streams = state_->streams.size();
  s.Pending = state_->pending.size();
  s.ActiveCalls = state_->active.load();
  return s;
}

// ---- context values ----

std::shared_ptr<const MCPRequest> RequestFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxRequest);
  if (v == nullptr) return nullptr;
  // The cast succeeds only for exactly this type, const included. That is why ServeHTTP converts
  // its snapshot to a pointer to const before storing it; otherwise this would return null.
  const auto* p = std::any_cast<std::shared_ptr<const MCPRequest>>(v);
  return p ? *p : nullptr;
}

std::any IdentityFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxIdentity);
  // Returns a copy, or an empty std::any when no identity was stored.
  return v ? *v : std::any();
}

std::string SessionIDFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxSession);
  const auto* s = v ? std::any_cast<std::string>(v) : nullptr;
  // Empty for stateless endpoints, because checkSession and initialize store an id only when there
  // are real sessions.
  return s ? *s : std::string();
}

base::Json MetaFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxMeta);
  const auto* j = v ? std::any_cast<base::Json>(v) : nullptr;
  // Null when the request had no metadata, which is different from an empty object.
  return j ? *j : base::Json();
}

// ---- routing ----

void MCPHTTPHandler::ServeHTTP(base::Request& req, base::Response& res) {
  if (!cfg_.Authenticate && !(platform_ && platform_->guarded)) {
    // Nobody is asked for credentials: only this computer may use the endpoint.
    if (!base::LocalHost(req.Host())) return plain(res, 403, "Forbidden: the Host does not name this computer");
    // A request without an Origin passes this test. One with a foreign Origin is refused even
    // though its Host names this computer.
    std::string origin = req.Header("Origin");
    if (!origin.empty() && !base::LocalOrigin(origin)) return plain(res, 403, "Forbidden: foreign Origin");
  }
  // A copy of the request's data, shared through the context, so whoever holds the context can
  // read it without depending on req.
  auto snap = std::make_shared<MCPRequest>();
  snap->Method = req.Method();
  snap->Path = req.Path();
  snap->Headers = req.AllHeaders();
  snap->RemoteAddr = req.RemoteAddr();
  auto [base_ctx, cancel] = base::WithCancel(req.Ctx());
  // The context carries its own canceller: it ends when the handler and
  // every continuation of the request (a confirmation's stream) let go.
  auto hold = std::make_shared<CancelHolder>();
  hold->cancel = cancel;
  base::Context ctx = base::WithValue(base_ctx, kCtxRequest, std::shared_ptr<const MCPRequest>(snap));
  ctx = base::WithValue(ctx, kCtxHold, std::move(hold));

  // Revision 2026-07-28 takes its POSTs first (endpoint26.cc); what it
  // leaves goes on to the session revisions with its body still readable.
  if (req.Method() == "POST" && parts_->rev2026 && parts_->rev2026->ServePost(ctx, req, res)) return;
  if (legacy_.empty() && req.Method() != "POST") {
    // Nothing but revision 2026-07-28's POSTs here: no credentials needed to hear so.
    res.SetHeader("Allow", "POST");
    return plain(res, 405, "Method Not Allowed");
  }
  // On success ctx is updated in place, so the handlers below must be given this ctx. On refusal
  // the response has already been written.
  if (!base::mcp::Authenticate(parts_->auth, req, res, &ctx)) return;
  if (req.Method() == "POST") {
    parts_->session->ServePost(ctx, req, res);
    return;
  }
  // GET and DELETE check the session themselves, while for POST the Take step in sessionServer
  // does it.
  if (req.Method() == "GET") return Parts::handleGet(*this, ctx, req, res);
  if (req.Method() == "DELETE") return Parts::handleDelete(*this, ctx, req, res);
  res.SetHeader("Allow", "GET, POST, DELETE");
  plain(res, 405, "Method Not Allowed");
}

void MCPHTTPHandler::Parts::refuse(MCPHTTPHandler& h, const base::Request& req, base::Response& res,
                                   const base::Error& err) {
  // The hook's challenge wins, and the one in an MCPAuthError is used only when the hook gives
  // none. Such an error also chooses the status, with 0 meaning 401; any other error is a plain
  // 401.
  std::string challenge = h.cfg_.WWWAuthenticate ? h.cfg_.WWWAuthenticate(req, err) : std::string();
  if (const MCPAuthError* ae = err.As<MCPAuthError>()) {
    if (challenge.empty()) challenge = ae->Challenge;
    if (!challenge.empty()) res.SetHeader("WWW-Authenticate", challenge);
    res.Bytes(ae->Status == 0 ? 401 : ae->Status, "application/json", R"({"error":"unauthorized"})");
    return;
  }
  if (!challenge.empty()) res.SetHeader("WWW-Authenticate", challenge);
  res.Error(401, "Unauthorized");
}

// ---- the session revisions' exchange ----

base::mcp::ServerConfig MCPHTTPHandler::Parts::sessionServer(MCPHTTPHandler& h) {
  base::mcp::ServerConfig c;
  c.MaxBody = static_cast<size_t>(h.cfg_.MaxBodyBytes);
  c.Refuse.MediaType = {415, 0, "Unsupported Media Type: must be application/json"};
  c.Refuse.Read = {400, rpc::kParseError, "read error"};
  c.Refuse.TooLarge = {413, 0, "Request Entity Too Large"};
  c.Refuse.Batch = {400, rpc::kInvalidRequest, "batch requests are not supported"};
  c.Refuse.Malformed = {400, rpc::kParseError, "parse error"};
  c.Take = [&h](Exchange& ex) {
    // initialize has to come before the session check, because the client has no session id yet.
    // Both paths write their own response when they stop here, hence kAnswered.
    if (ex.msg.Method == "initialize") {
      initialize(h, ex);
      return base::mcp::Step::kAnswered;
    }
    return checkSession(h, &ex.ctx, ex.res, ex.req) ? base::mcp::Step::kGo : base::mcp::Step::kAnswered;
  };
  // The id comes from the context, where checkSession put it, so an answer can only reach a
  // question asked in the same session.
  c.OnResponse = [&h](Exchange& ex) { deliver(h, SessionIDFrom(ex.ctx), ex.msg); };
  c.Admit = [](Exchange& ex) {
    const base::Json& meta = paramsMeta(ex.Params());
    // Stored as a base::Json value, the exact type MetaFrom casts to. Requests without metadata
    // leave the context as it was.
    if (meta.is_object()) ex.ctx = base::WithValue(ex.ctx, kCtxMeta, base::Json(meta));
    return true;
  };
  c.Methods = h.platform_ ? platformMethods(h) : sessionMethods(h);
  c.Unknown = [](const std::string& method) { return RpcError{rpc::kMethodNotFound, "method not found: " + method}; };
  return c;
}

bool MCPHTTPHandler::Parts::checkSession(MCPHTTPHandler& h, base::Context* ctx, base::Response& res,
                                         const base::Request& req) {
  // A missing version header is accepted, but a present one must name a served revision, so an
  // empty header is refused. Stateless endpoints are held to this as well, since the test comes
  // before they return.
  if (req.HasHeader("MCP-Protocol-Version") && !has(h.versions_, req.Header("MCP-Protocol-Version"))) {
    plain(res, 400, "Bad Request: unsupported MCP-Protocol-Version");
    return false;
  }
  if (h.cfg_.Stateless) return true;
  std::string id = req.Header("Mcp-Session-Id");
  if (id.empty()) {
    plain(res, 400, "Bad Request: missing Mcp-Session-Id");
    return false;
  }
  base::Result<bool> live = h.ids_->Validate(*ctx, id);
  // A failing store and an unknown or expired session look the same to the client: 404, which in
  // this protocol means it should initialize again.
  if (!live.ok() || !*live) {
    plain(res, 404, "Session not found");
    return false;
  }
  *ctx = base::WithValue(*ctx, kCtxSession, id);
  return true;
}

void MCPHTTPHandler::Parts::initialize(MCPHTTPHandler& h, Exchange& ex) {
  const rpc::Message& m = ex.msg;
  std::string requested;
  bool elicit = false;
  if (m.Params && !m.Params->is_null()) {
    base::RecordReader rd(*m.Params, {.keys = base::KeyMatch::kExact});
    std::string pv;
    rd.String("protocolVersion", &pv);
    base::RecordReader caps = rd.Object("capabilities");
    bool declared = caps.present() && caps.Member("elicitation").present();
    // Both values are taken together or not at all. If protocolVersion is a number, for example,
    // the read fails, requested stays empty and the client is treated as having no elicitation;
    // initialize itself goes on.
    if (m.Params->is_object() && rd.ok()) {
      requested = pv;
      elicit = declared;
    }
  }
  const std::vector<std::string>& legacy = h.legacy_;
  // With 2025-11-25 and 2025-06-18 in legacy_, a client asking for the second gets it, and one
  // asking for an unlisted revision gets the first. 2026-07-28 is named only when no session
  // revision is served.
  const std::string version =
      has(legacy, requested) ? requested : (legacy.empty() ? std::string(kMcpRevision2026) : legacy.front());

  std::string sid;
  if (h.cfg_.Stateless) {
    sid = h.cfg_.StatelessSessionID;
  } else {
    base::Result<std::string> made = h.ids_->Generate(ex.ctx);
    if (!made.ok()) {
      return base::mcp::WriteReply(ex.res, m.ID,
                                   Reply::Error(RpcError{rpc::kInternalError, "cannot create session", {}, 400}));
    }
    sid = *made;
    // Done before the ServerInfo hook runs, so the hook can read the new session's id from the
    // context.
    ex.ctx = base::WithValue(ex.ctx, kCtxSession, sid);
    std::lock_guard lk(h.state_->mu);
    // Remembers for the session whether its client declared elicitation. The lock is held to the
    // end of this block, including the Validate calls below, so a session store must not call back
    // into the handler from Validate.
    h.state_->caps[sid] = elicit;
    if (h.state_->caps.size() > h.cfg_.MaxSessions) {
      // Sessions the store has ended (idle ones) leave no entry behind.
      for (auto it = h.state_->caps.begin(); it != h.state_->caps.end();) {
        // The new session is taken as live without asking. For the others, a store error counts as
        // ended and drops the entry.
        base::Result<bool> live = it->first == sid ? base::Result<bool>(true) : h.ids_->Validate(ex.ctx, it->first);
        it = (!live.ok() || !*live) ? h.state_->caps.erase(it) : std::next(it);
      }
    }
  }

  MCPServerInfo info{h.cfg_.Name, h.cfg_.Title, h.cfg_.Version, h.cfg_.Instructions};
  if (h.cfg_.ServerInfo) info = h.cfg_.ServerInfo(ex.ctx);
  if (info.Name.empty()) info.Name = "corvantix";
  if (info.Version.empty()) info.Version = "0.1.0";

  base::OrderedJson caps = base::OrderedJson::object();
  // List changes are announced only without a platform.
  caps["tools"] = {{"listChanged", h.platform_ == nullptr}};
  if (h.cfg_.ListResources) caps["resources"] = base::OrderedJson::object();
  if (h.cfg_.ListPrompts) caps["prompts"] = base::OrderedJson::object();
  base::OrderedJson server = base::OrderedJson::object();
  if (!info.Name.empty()) server["name"] = info.Name;
  if (!info.Title.empty()) server["title"] = info.Title;
  if (!info.Version.empty()) server["version"] = info.Version;
  base::OrderedJson result = base::OrderedJson::object();
  result["protocolVersion"] = version;
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = std::move(server);
  if (!info.Instructions.empty()) result["instructions"] = info.Instructions;
  // The header has to be set before the reply is written. A stateless endpoint with no configured
  // id sends none.
  if (!sid.empty()) ex.res.SetHeader("Mcp-Session-Id", sid);
  base::mcp::WriteReply(ex.res, m.ID, Reply::Of(result));
}

void MCPHTTPHandler::Parts::deliver(MCPHTTPHandler& h, const std::string& sid, const rpc::Message& m) {
  // m.ID is the id's raw JSON text. Only string ids are looked up; an answer with a number, null
  // or unreadable id is dropped without a reply.
  base::Result<base::Json> id = base::Parse(m.ID);
  if (!id.ok() || !id->is_string()) return;
  // The zero byte keeps the two parts apart: session "a" with id "bc" and session "ab" with id "c"
  // get different keys. It is appended as a char, since as a string literal it would add nothing.
  std::string key = sid + '\0' + id->get<std::string>();
  std::shared_ptr<State::Slot> slot;
  {
    std::lock_guard lk(h.state_->mu);
    auto p = h.state_->pending.find(key);
    if (p == h.state_->pending.end()) return;
    // Copying the shared pointer keeps the slot alive if its entry is removed meanwhile. The state
    // lock is released before slot->mu is taken, so the two are not held together here.
    slot = p->second;
  }
  base::Json whole = base::Json::object();
  whole["jsonrpc"] = "2.0";
  whole["id"] = *id;
  // The message is rebuilt with whichever of result and error came, so the waiting side can tell
  // an answer from a failure.
  if (m.Result) whole["result"] = *m.Result;
  if (m.Error) whole["error"] = *m.Error;
  std::lock_guard lk(slot->mu);
  if (slot->msg) return;  // room for one: a second answer is dropped
  slot->msg = std::move(whole);
  slot->cv.notify_all();
}

// ---- GET ----

void MCPHTTPHandler::Parts::handleGet(MCPHTTPHandler& h, base::Context ctx, base::Request& req, base::Response& res) {
  if (req.Header("Accept").find("text/event-stream") == std::string::npos) {
    return plain(res, 405, "Method Not Allowed");
  }
  if (!checkSession(h, &ctx, res, req)) return;
  res.SetHeader("Cache-Control", "no-cache");
  std::shared_ptr<base::PushStream> push = res.Push("text/event-stream");
  uint64_t n;
  {
    std::lock_guard lk(h.state_->mu);
    // Numbers are not reused after a stream closes, so a late callback can only erase its own
    // entry.
    n = h.state_->nextStream++;
    h.state_->streams[n].push = push;
  }
  // State holds the stream and the stream holds the callback, so a strong pointer here would make
  // a cycle that keeps both alive. The weak one also lets the callback do nothing once State is
  // gone.
  std::weak_ptr<State> weak = h.state_;
  push->OnClose([weak, n] {
    if (auto st = weak.lock()) {
      std::lock_guard lk(st->mu);
      st->streams.erase(n);
    }
  });
}

void MCPHTTPHandler::NotifyToolsChanged() {
  // Built once, so every stream gets the same bytes and each event has the same length.
  static const std::string event = SSEEvent(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  std::lock_guard lk(state_->mu);
  for (auto& [n, s] : state_->streams) {
    // What the client has taken so far frees room; a stream 16 messages
    // behind misses this one.
    const uint64_t taken = s.written - s.push->Queued();
    while (!s.ends.empty() && s.ends.front() <= taken) s.ends.pop_front();
    if (s.ends.size() >= kStreamRoom) continue;
    // Never past the stream's byte cap (16 short events), so this write
    // cannot close the stream and run its callback under our lock.
    if (!s.push->Write(event)) continue;
    // written is the running total of bytes and ends holds the total after each event. With
    // 80-byte events, two writes give ends 80 and 160; if 80 bytes are still queued, 80 were
    // taken, so the first entry goes and one event counts as unsent.
    s.written += event.size();
    s.ends.push_back(s.written);
  }
}

// ---- DELETE ----

void MCPHTTPHandler::Parts::handleDelete(MCPHTTPHandler& h, base::Context ctx, base::Request& req,
                                         base::Response& res) {
  // Tested before the session check, because a stateless endpoint has no session to end.
  if (h.cfg_.Stateless) return plain(res, 405, "Method Not Allowed");
  if (!checkSession(h, &ctx, res, req)) return;
  const std::string sid = SessionIDFrom(ctx);
  // The store goes first: if it fails, the session's entry in caps stays and the client may try
  // again.
  if (base::Error e = h.ids_->Terminate(ctx, sid)) return plain(res, 500, "cannot terminate session");
  {
    std::lock_guard lk(h.state_->mu);
    h.state_->caps.erase(sid);
  }
  res.SetStatus(200);
}

}  // namespace corvantix::mcpserver
