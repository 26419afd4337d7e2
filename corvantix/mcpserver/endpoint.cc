// The endpoint's transport: the guard, routing of HTTP methods, sessions,
// POST bodies, GET streams, DELETE, client responses, the answer writers.
#include "corvantix/mcpserver/endpoint.h"

#include <algorithm>
#include <utility>

#include "base/http/local_guard.h"
#include "base/json/record.h"
#include "base/random.h"
#include "base/strings.h"
#include "corvantix/mcpserver/internal.h"

namespace corvantix {

namespace rpc = base::jsonrpc;

namespace {

constexpr int64_t kDefaultMaxBody = 4194304;
constexpr size_t kDefaultMaxSessions = 1000;
constexpr std::chrono::milliseconds kDefaultSessionIdle = std::chrono::hours(1);
constexpr std::chrono::milliseconds kDefaultConfirmTimeout = std::chrono::minutes(5);
constexpr size_t kStreamRoom = 16;  // notifications a stream may hold unsent

bool known(std::string_view v) {
  return v == kMcpRevision2026 || v == kMcpRevision20251125 || v == kMcpRevision20250618;
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void plain(base::Response& res, int code, std::string_view text) { res.Error(code, text); }

void writeRpcError(base::Response& res, const base::Json& id, int code, std::string_view message) {
  res.Json(400, rpc::ErrorAnswer(id, code, message));
}

// Ends a request's own context when the last holder lets go (the handler,
// or the stream a confirmation continues in).
struct CancelHolder {
  std::function<void()> cancel;  // cancels the request's context
  ~CancelHolder() {
    if (cancel) cancel();
  }
};

}  // namespace

std::string SSEEvent(const std::string& json) { return "event: message\ndata: " + json + "\n\n"; }

base::Error MCPHTTPHandler::RpcWriter::event(const base::OrderedJson& msg) const {
  if (out == nullptr) return base::Error::New("mcp: no event stream");
  if (!out->Write(SSEEvent(base::Marshal(msg)))) return base::Error::New("mcp: the client has gone");
  return {};
}

std::string MCPRequest::Header(std::string_view name) const {
  auto it = Headers.find(std::string(name));
  return it == Headers.end() ? std::string() : it->second;
}

bool IsJSONMediaType(std::string_view ct) {
  std::string_view type = base::TrimSpace(ct.substr(0, ct.find(';')));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  if (!base::EqualFoldAscii(type, "application/json")) return false;
  // Each parameter must be name=value.
  std::string_view rest = ct.find(';') == std::string_view::npos ? std::string_view() : ct.substr(ct.find(';') + 1);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view param = base::TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (param.empty() && rest.empty()) break;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
  }
  return true;
}

// ---- the default session store ----

MemorySessionIDs::MemorySessionIDs(size_t max, std::chrono::milliseconds idle, Clock now)
    : max_(max), idle_(idle), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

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
  if (live_.size() >= max_) expireLocked(now);
  if (live_.size() >= max_) return base::Error::New("too many sessions");
  live_[*id] = now;
  return id;
}

base::Error MemorySessionIDs::Terminate(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
  return {};
}

base::Result<bool> MemorySessionIDs::Validate(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  auto now = now_();
  if (now - it->second >= idle_) {
    live_.erase(it);
    return false;
  }
  it->second = now;
  return true;
}

size_t MemorySessionIDs::Live() {
  std::lock_guard lk(mu_);
  expireLocked(now_());
  return live_.size();
}

// ---- construction ----

MCPHTTPHandler::MCPHTTPHandler(const Toolkit* tk, MCPHandlerConfig cfg)
    : tk_(tk), cfg_(std::move(cfg)), state_(std::make_shared<State>()) {
  for (const std::string& v : cfg_.ProtocolVersions) {
    if (known(v) && !has(versions_, v)) versions_.push_back(v);
  }
  if (versions_.empty()) versions_.push_back(kMcpRevision20250618);
  for (const std::string& v : versions_) {
    if (v != kMcpRevision2026) legacy_.push_back(v);
  }
  if (cfg_.ConfirmTimeout.count() <= 0) cfg_.ConfirmTimeout = kDefaultConfirmTimeout;
  if (cfg_.MaxBodyBytes <= 0) cfg_.MaxBodyBytes = kDefaultMaxBody;
  if (cfg_.MaxSessions == 0) cfg_.MaxSessions = kDefaultMaxSessions;
  if (cfg_.SessionIdle.count() <= 0) cfg_.SessionIdle = kDefaultSessionIdle;
  ids_ = cfg_.SessionIDs ? cfg_.SessionIDs : std::make_shared<MemorySessionIDs>(cfg_.MaxSessions, cfg_.SessionIdle);
}

MCPHTTPHandler::~MCPHTTPHandler() {
  // Open streams end with the handler; their callbacks find no state left.
  std::vector<std::shared_ptr<base::PushStream>> open;
  {
    std::lock_guard lk(state_->mu);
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
  const auto* p = std::any_cast<std::shared_ptr<const MCPRequest>>(v);
  return p ? *p : nullptr;
}

std::any IdentityFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxIdentity);
  return v ? *v : std::any();
}

std::string SessionIDFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxSession);
  const auto* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

base::Json MetaFrom(const base::Context& ctx) {
  const std::any* v = ctx.Value(kCtxMeta);
  const auto* j = v ? std::any_cast<base::Json>(v) : nullptr;
  return j ? *j : base::Json();
}

// ---- routing ----

void MCPHTTPHandler::ServeHTTP(base::Request& req, base::Response& res) {
  if (!cfg_.Authenticate) {
    // Nobody is asked for credentials: only this computer may use the endpoint.
    if (!base::LocalHost(req.Host())) return plain(res, 403, "Forbidden: the Host does not name this computer");
    std::string origin = req.Header("Origin");
    if (!origin.empty() && !base::LocalOrigin(origin)) return plain(res, 403, "Forbidden: foreign Origin");
  }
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

  const bool only2026 = legacy_.empty();
  // Revision 2026-07-28 takes its POSTs first (endpoint26.cc); what it
  // leaves goes on to the session revisions with its body still readable.
  if (req.Method() == "POST" && has(versions_, kMcpRevision2026) && handlePost2026(ctx, req, res)) return;
  if (only2026 && req.Method() != "POST") {
    res.SetHeader("Allow", "POST");
    return plain(res, 405, "Method Not Allowed");
  }
  if (cfg_.Authenticate) {
    base::Result<std::any> who = cfg_.Authenticate(req);
    if (!who.ok()) return writeAuthFailure(res, req, who.error());
    ctx = base::WithValue(ctx, kCtxIdentity, *who);
  }
  if (req.Method() == "POST") return handlePost(ctx, req, res);
  if (req.Method() == "GET") return handleGet(ctx, req, res);
  if (req.Method() == "DELETE") return handleDelete(ctx, req, res);
  res.SetHeader("Allow", "GET, POST, DELETE");
  plain(res, 405, "Method Not Allowed");
}

bool MCPHTTPHandler::checkSession(base::Context* ctx, base::Response& res, const base::Request& req,
                                  std::string* sid) {
  if (req.HasHeader("MCP-Protocol-Version") && !has(versions_, req.Header("MCP-Protocol-Version"))) {
    plain(res, 400, "Bad Request: unsupported MCP-Protocol-Version");
    return false;
  }
  if (cfg_.Stateless) return true;
  std::string id = req.Header("Mcp-Session-Id");
  if (id.empty()) {
    plain(res, 400, "Bad Request: missing Mcp-Session-Id");
    return false;
  }
  base::Result<bool> live = ids_->Validate(*ctx, id);
  if (!live.ok() || !*live) {
    plain(res, 404, "Session not found");
    return false;
  }
  *ctx = base::WithValue(*ctx, kCtxSession, id);
  *sid = id;
  return true;
}

// ---- POST ----

void MCPHTTPHandler::handlePost(base::Context ctx, base::Request& req, base::Response& res) {
  if (!IsJSONMediaType(req.Header("Content-Type"))) {
    return plain(res, 415, "Unsupported Media Type: must be application/json");
  }
  req.SetBodyLimit(std::min(req.BodyLimit(), static_cast<size_t>(cfg_.MaxBodyBytes)));
  base::Result<std::string> body = req.Body();
  if (!body.ok()) {
    if (body.error().Is(base::ErrBodyTooLarge())) return plain(res, 413, "Request Entity Too Large");
    return writeRpcError(res, nullptr, rpc::kParseError, "read error");
  }
  std::string_view text = base::TrimSpace(*body);
  if (!text.empty() && text.front() == '[') {
    return writeRpcError(res, nullptr, rpc::kInvalidRequest, "batch requests are not supported");
  }
  base::Result<rpc::Message> msg = rpc::ParseMessage(*body);
  if (!msg.ok()) return writeRpcError(res, nullptr, rpc::kParseError, "parse error");
  if (msg->Method == "initialize") return handleInitialize(ctx, res, *msg);

  std::string sid;
  if (!checkSession(&ctx, res, req, &sid)) return;
  if (!msg->Method.empty()) {
    if (msg->NoID()) return res.SetStatus(202);  // notifications are taken and not acted on
    const base::Json params = msg->Params ? *msg->Params : base::Json();
    if (params.is_object()) {
      if (auto it = params.find("_meta"); it != params.end() && it->is_object()) {
        ctx = base::WithValue(ctx, kCtxMeta, base::Json(*it));
      }
    }
    RpcWriter w;
    w.res = &res;
    w.id = *msg->ID;
    Outcome o = dispatch(ctx, &w, sid, msg->Method, params);
    if (o.deferred) return;
    if (o.error) return res.Json(200, rpc::ErrorAnswer(w.id, o.error->first, o.error->second));
    return res.Json(200, rpc::ResultAnswer(w.id, std::move(o.result)));
  }
  if (msg->ID) {
    base::Json whole = base::Json::object();
    whole["jsonrpc"] = "2.0";
    whole["id"] = *msg->ID;
    if (msg->Result) whole["result"] = *msg->Result;
    if (msg->Error) whole["error"] = *msg->Error;
    deliver(sid, whole);
  }
  res.SetStatus(202);
}

void MCPHTTPHandler::handleInitialize(base::Context ctx, base::Response& res, const rpc::Message& m) {
  std::string requested;
  bool elicit = false;
  if (m.Params && !m.Params->is_null()) {
    base::RecordReader rd(*m.Params, {.keys = base::KeyMatch::kExact});
    std::string pv;
    rd.String("protocolVersion", &pv);
    base::RecordReader caps = rd.Object("capabilities");
    bool declared = caps.present() && caps.Member("elicitation").present();
    if (m.Params->is_object() && rd.ok()) {
      requested = pv;
      elicit = declared;
    }
  }
  const std::string version = has(legacy_, requested) ? requested : (legacy_.empty() ? std::string(kMcpRevision2026) : legacy_.front());
  const base::Json id = m.ID ? *m.ID : base::Json();

  std::string sid;
  if (cfg_.Stateless) {
    sid = cfg_.StatelessSessionID;
  } else {
    base::Result<std::string> made = ids_->Generate(ctx);
    if (!made.ok()) return writeRpcError(res, id, rpc::kInternalError, "cannot create session");
    sid = *made;
    ctx = base::WithValue(ctx, kCtxSession, sid);
    std::lock_guard lk(state_->mu);
    state_->caps[sid] = elicit;
    if (state_->caps.size() > cfg_.MaxSessions) {
      // Sessions the store has ended (idle ones) leave no entry behind.
      for (auto it = state_->caps.begin(); it != state_->caps.end();) {
        base::Result<bool> live = it->first == sid ? base::Result<bool>(true) : ids_->Validate(ctx, it->first);
        it = (!live.ok() || !*live) ? state_->caps.erase(it) : std::next(it);
      }
    }
  }

  MCPServerInfo info{cfg_.Name, cfg_.Title, cfg_.Version, cfg_.Instructions};
  if (cfg_.ServerInfo) info = cfg_.ServerInfo(ctx);
  if (info.Name.empty()) info.Name = "corvantix";
  if (info.Version.empty()) info.Version = "0.1.0";

  base::OrderedJson caps = base::OrderedJson::object();
  caps["tools"] = {{"listChanged", platform_ == nullptr}};
  if (cfg_.ListResources) caps["resources"] = base::OrderedJson::object();
  if (cfg_.ListPrompts) caps["prompts"] = base::OrderedJson::object();
  base::OrderedJson server = base::OrderedJson::object();
  if (!info.Name.empty()) server["name"] = info.Name;
  if (!info.Title.empty()) server["title"] = info.Title;
  if (!info.Version.empty()) server["version"] = info.Version;
  base::OrderedJson result = base::OrderedJson::object();
  result["protocolVersion"] = version;
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = std::move(server);
  if (!info.Instructions.empty()) result["instructions"] = info.Instructions;
  if (!sid.empty()) res.SetHeader("Mcp-Session-Id", sid);
  res.Json(200, rpc::ResultAnswer(id, std::move(result)));
}

void MCPHTTPHandler::deliver(const std::string& sid, const base::Json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_string()) return;
  std::string key = sid + '\0' + it->get<std::string>();
  std::shared_ptr<State::Slot> slot;
  {
    std::lock_guard lk(state_->mu);
    auto p = state_->pending.find(key);
    if (p == state_->pending.end()) return;
    slot = p->second;
  }
  std::lock_guard lk(slot->mu);
  if (slot->msg) return;  // room for one: a second answer is dropped
  slot->msg = message;
  slot->cv.notify_all();
}

// ---- GET ----

void MCPHTTPHandler::handleGet(base::Context ctx, base::Request& req, base::Response& res) {
  if (req.Header("Accept").find("text/event-stream") == std::string::npos) {
    return plain(res, 405, "Method Not Allowed");
  }
  std::string sid;
  if (!checkSession(&ctx, res, req, &sid)) return;
  res.SetHeader("Cache-Control", "no-cache");
  std::shared_ptr<base::PushStream> push = res.Push("text/event-stream");
  uint64_t n;
  {
    std::lock_guard lk(state_->mu);
    n = state_->nextStream++;
    state_->streams[n].push = push;
  }
  std::weak_ptr<State> weak = state_;
  push->OnClose([weak, n] {
    if (auto st = weak.lock()) {
      std::lock_guard lk(st->mu);
      st->streams.erase(n);
    }
  });
}

void MCPHTTPHandler::NotifyToolsChanged() {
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
    s.written += event.size();
    s.ends.push_back(s.written);
  }
}

// ---- DELETE ----

void MCPHTTPHandler::handleDelete(base::Context ctx, base::Request& req, base::Response& res) {
  if (cfg_.Stateless) return plain(res, 405, "Method Not Allowed");
  std::string sid;
  if (!checkSession(&ctx, res, req, &sid)) return;
  if (base::Error e = ids_->Terminate(ctx, sid)) return plain(res, 500, "cannot terminate session");
  {
    std::lock_guard lk(state_->mu);
    state_->caps.erase(sid);
  }
  res.SetStatus(200);
}

}  // namespace corvantix
