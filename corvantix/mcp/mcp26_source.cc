/*
 * Presents one connected server as a source of tools: it lists and caches the server's tools,
 * wraps each as a callable Tool, and turns call results into the program's own form. A tool call
 * loops as long as the server asks for more input, putting each question to the host's wait
 * function or, without one, parking its state under a request id until a later call brings the
 * answer. Requests run under a context tied to the source's life, so closing the source ends them.
 * The last part probes a server, and yields a ready source, a fallback to the older revision, or
 * an error.
 */
#include "corvantix/mcp/mcp26_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/json/jsonrpc.h"
#include "base/os/env.h"
#include "corvantix/mcp/convert.h"
#include "corvantix/mcp/elicitation.h"
#include "corvantix/mcp/names.h"
#include "corvantix/mcp/oauth_remote.h"
#include "corvantix/mcp/results.h"
#include "corvantix/mcp/session.h"
#include "corvantix/mcp/tool_search.h"
#include "corvantix/mcp/tools_filter.h"
#include "corvantix/run/pending.h"

namespace corvantix::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// The check runs before each request, so at most 8 "tools/call" requests see an answer: rounds 0
// to 7 are sent, and an eighth "input_required" raises the round to 8, which ends the call with an
// error.
constexpr int kMaxRounds = 8;

// Builds the digits from the lowest up, putting each in front of the last. For 1000, 1000 % 36 =
// 28 gives "s", then 27 gives "r", so the result is "rs". Zero needs its own case because the loop
// would yield an empty string.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return s;
}

// A context that ends with `parent` or with `life` (the source's),
// whichever ends first.
struct boundContext {
  base::Context ctx;             // the bound context
  std::function<void()> cancel;  // cancels ctx
  base::CancelRegistration reg;  // ties ctx to life
  boundContext(const base::Context& parent, const base::Context& life) {
    auto [c, f] = base::WithCancel(parent);
    ctx = c;
    cancel = f;
    reg = life.OnCancel(cancel);
  }
  // The registration is stopped first so that life no longer refers to a call that has ended; the
  // cancel then releases the bound context.
  ~boundContext() {
    reg.Stop();
    cancel();
  }
  boundContext(const boundContext&) = delete;
  boundContext& operator=(const boundContext&) = delete;
};

// A missing member and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string str(const base::Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Mcp26Source::Mcp26Source(std::string name, ServerConfig cfg, std::unique_ptr<Mcp26Client> c, WaitForFunc waitFor,
                         std::chrono::milliseconds timeout, std::set<std::string> disabled, Mcp26Discovery discovery)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      c_(std::move(c)),
      waitFor_(std::move(waitFor)),
      timeout_(timeout),
      discovery_(std::move(discovery)),
      disabled_(std::move(disabled)) {
  // The life context hangs off Background and not off the connecting caller's context, so the
  // source goes on working after the probe's context has ended. Only close() ends it.
  auto [life, end] = base::WithCancel(base::Background());
  life_ = life;
  endLife_ = end;
}

Mcp26Source::~Mcp26Source() { close(); }

// Only the first call does the work; later ones, including the destructor's, return at closed_.
// The lock covers just the flag and the path and is released before the slow steps. Life ends
// before the client closes, so that requests failing from then on are reported as a closed server.
void Mcp26Source::close() {
  std::string dir;
  {
    std::lock_guard<std::mutex> l(skillMu_);
    if (closed_) return;
    closed_ = true;
    dir = std::move(skillDir_);
  }
  endLife_();  // requests in flight and waits for the host end here
  c_->Close();
  if (!dir.empty()) (void)base::Env::Default()->RemoveAll(dir);
}

// The source takes charge of the folder: close() deletes whatever path is set here, with all its
// contents.
void Mcp26Source::setSkillDir(std::string dir) {
  std::lock_guard<std::mutex> l(skillMu_);
  skillDir_ = std::move(dir);
}

size_t Mcp26Source::pausedCalls() {
  std::lock_guard<std::mutex> l(mu_);
  return paused_.size();
}

base::Error Mcp26Source::closedError() const {
  return base::Error::Format("mcp server {} is closed", base::JsonQuote(name_, false));
}

base::Result<std::vector<Tool>> Mcp26Source::Tools(const base::Context& ctx) { return tools(ctx); }

std::string Mcp26Source::SkillDir(const base::Context& ctx) {
  // A close while the skills download ends its requests too.
  if (life_.Done()) return "";
  boundContext bound(ctx, life_);
  loadSkills(bound.ctx);
  return skillDir();
}

// Any failure seen once life has ended is replaced by the closed error, so the caller learns the
// cause rather than a bare cancellation.
base::Result<base::Json> Mcp26Source::Call(const base::Context& ctx, const std::string& method,
                                           const base::Json& params) {
  if (life_.Done()) return closedError();
  boundContext bound(ctx, life_);
  base::Result<base::Json> r = c_->Call(bound.ctx, method, &params);
  if (!r.ok() && life_.Done()) return closedError();
  return r;
}

ToolResult Mcp26Source::errResult(const std::string& text) const {
  ToolResult r;
  r.Output = text;
  r.IsError = true;
  r.Metadata = {{"server", name_}};
  return r;
}

// Stores the state under the id given to the host. execute() removes it when the answer arrives,
// so each parked state is resumed at most once.
void Mcp26Source::park(const std::string& id, mcp26CallState st) {
  std::lock_guard<std::mutex> l(mu_);
  paused_[id] = std::move(st);
}

base::Result<std::vector<base::Json>> Mcp26Source::listTools(const base::Context& ctx) {
  // The lock is held across the request on purpose of sharing: callers that arrive meanwhile wait
  // and then find the filled cache instead of sending their own "tools/list". A failed request
  // leaves the cache as it was.
  std::lock_guard<std::mutex> l(toolMu_);
  if (toolCache_ && (!toolExpiry_ || Clock::now() < *toolExpiry_)) return *toolCache_;
  if (life_.Done()) return closedError();
  boundContext bound(ctx, life_);
  auto [cctx, cancel] = base::WithTimeout(bound.ctx, timeout_);
  base::Result<std::pair<base::Json, std::string>> r = c_->CallRaw(cctx, "tools/list", nullptr);
  cancel();
  if (!r.ok()) return r.error();
  const base::Json& res = r->first;
  // The raw elements are matched to the parsed ones by index, so `i` must advance over skipped
  // tools too. They supply the exact bytes of each inputSchema, kept beside the parsed value under
  // "__raw_schema".
  std::vector<std::string_view> rawTools;
  if (auto raw = base::jsonrpc::RawMember(r->second, "tools")) rawTools = base::jsonrpc::RawElements(*raw);
  std::vector<base::Json> list;
  if (auto it = res.find("tools"); it != res.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      const base::Json& t = (*it)[i];
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
      base::Json kept = t;
      if (t.contains("inputSchema") && i < rawTools.size()) {
        if (auto s = base::jsonrpc::RawMember(rawTools[i], "inputSchema")) kept["__raw_schema"] = std::string(*s);
      }
      list.push_back(std::move(kept));
    }
  }
  toolCache_ = list;
  // Without a positive "ttlMs" the expiry stays unset, and the list then serves for the rest of
  // the source's life. With "ttlMs" 60000, the next call after one minute asks the server again.
  // The steady clock keeps this free of changes to the system time.
  toolExpiry_.reset();
  if (auto ttl = res.find("ttlMs"); ttl != res.end() && ttl->is_number() && ttl->get<double>() > 0) {
    toolExpiry_ = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ttl->get<double>()));
  }
  return list;
}

// Two filters in turn: the configured one sees the server's own tool names, while disabled_ is
// matched against the names toolName builds, the ones shown to the host.
std::vector<base::Json> Mcp26Source::allowed(const std::vector<base::Json>& tools) const {
  std::vector<base::Json> out = applyNameFilter<base::Json>(
      name_, tools, [](const base::Json& t) { return str(t, "name"); }, cfg_.Tools);
  if (disabled_.empty()) return out;
  std::vector<base::Json> kept;
  for (base::Json& t : out) {
    if (disabled_.count(toolName(name_, str(t, "name"))) == 0) kept.push_back(std::move(t));
  }
  return kept;
}

base::Result<std::vector<Tool>> Mcp26Source::tools(const base::Context& ctx) {
  base::Result<std::vector<base::Json>> listed = listTools(ctx);
  if (!listed.ok()) return listed.error();
  // Each tool's closure holds this strong reference, so the source outlives its last tool. `self`
  // must have been set by then, which connect2026 does right after creating the source.
  std::shared_ptr<Mcp26Source> me = self.lock();
  // The listing above has already run, so even with tool search a server that cannot list its
  // tools gives an error here.
  if (cfg_.ToolSearch) return searchTools(me);
  std::vector<Tool> out;
  for (const base::Json& t : allowed(*listed)) {
    Tool tool = mcpToolTemplate();
    std::string own = str(t, "name");
    tool.Name = toolName(name_, own);
    tool.Description = str(t, "description");
    tool.InputSchema = buildInputSchemaJSON(t);
    tool.Hints = mcpHintsJSON(t.contains("annotations") ? t["annotations"] : base::Json());
    // Captures the server's own name, since tool.Name has been through toolName and is not what
    // "tools/call" must send.
    tool.Execute = [me, own](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
      return me->execute(own, args, tc);
    };
    out.push_back(std::move(tool));
  }
  return out;
}

// Starts a call or resumes a parked one, then loops between asking the host and calling the
// server. It returns in one of three ways: a final result, an error result, or Pending with the
// state parked for a later call that carries the answer.
ToolResult Mcp26Source::execute(const std::string& tool, const base::Json& args, const ToolContext* tc) {
  if (life_.Done()) return errResult(closedError().message());
  boundContext bound(tc != nullptr ? tc->Ctx : base::Background(), life_);
  const base::Context& ctx = bound.ctx;
  // The limit applies to each request on its own, not to the whole call, so the time a person
  // takes to answer does not count against it.
  std::chrono::milliseconds limit = tc != nullptr && tc->Timeout > 0 ? std::chrono::milliseconds(tc->Timeout) : timeout_;
  std::optional<mcp26CallState> st;
  const Answer* answer = tc != nullptr ? tc->Answer : nullptr;
  if (answer != nullptr) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = paused_.find(answer->ID);
    if (it != paused_.end()) {
      // The state is taken out of the map under the lock, so two calls with the same answer cannot
      // both resume it.
      st = std::move(it->second);
      paused_.erase(it);
    }
  }
  // An authorization answer with no parked call is refused here; going on would start the tool
  // call as if it were new.
  if (!st && answer != nullptr && answer->ID.rfind("auth-", 0) == 0) {
    return errResult(fmt::format("unknown pending authorization {}", base::JsonQuote(answer->ID, false)));
  }
  if (!st) {
    st = mcp26CallState{};
    st->tool = tool;
    st->args = args.is_object() ? args : base::Json::object();
  } else if (st->auth) {
    // The call was stopped by a pending authorization. The answer completes that flow, and the
    // loop then sends the same request again with its round, responses and server state unchanged.
    base::Result<std::string> cb = CallbackFromAnswer(*answer);
    if (!cb.ok()) return errResult(cb.error().message());
    auto [actx, cancel] = base::WithTimeout(ctx, limit);
    base::Error e = c_->auth() ? c_->auth()->Resume(actx, answer->ID, *cb)
                               : base::Error::New("server has no authorization state");
    cancel();
    if (e) return errResult(e.message());
    st->auth = false;
  } else {
    // The answer belongs to the question in curKey, the one asked just before parking. Answers
    // already given in this round are kept beside it.
    if (!st->responses) st->responses = base::Json::object();
    (*st->responses)[st->curKey] = answerToInputResponse(*answer);
    st->auth = false;
  }

  for (;;) {
    if (st->round >= kMaxRounds) return errResult(fmt::format("tools/call {}: too many input_required rounds", st->tool));
    // Works through this round's questions one by one; the next request goes out only when none is
    // left, with all answers together. A key without an entry in reqs becomes a null value, which
    // inputRequestToRequest rejects as malformed.
    while (!st->keys.empty()) {
      std::string key = st->keys.front();
      base::Result<Request> req = inputRequestToRequest(st->reqs.is_object() && st->reqs.contains(key) ? st->reqs[key]
                                                                                                         : base::Json());
      if (!req.ok()) return errResult(fmt::format("tools/call {}: {}", st->tool, req.error().message()));
      if (waitFor_) {
        // A person answers in their own time, but a close or the call's
        // end stops the wait at once.
        base::Result<Answer> a = askUntilDone<Answer>(ctx, [w = waitFor_, r = *req] { return w(r); });
        if (!a.ok() && life_.Done()) {
          return errResult(fmt::format("tools/call {}: mcp server {} closed while waiting for an answer", st->tool,
                                       base::JsonQuote(name_, false)));
        }
        if (!a.ok()) return errResult(a.error().message());
        if (!st->responses) st->responses = base::Json::object();
        (*st->responses)[key] = answerToInputResponse(*a);
        st->keys.erase(st->keys.begin());
        continue;
      }
      // Without a wait function the call has to stop here. curKey and the shortened key list must
      // be set before park, which stores a copy, and the state must be parked before Pending hands
      // the id to the host.
      st->curKey = key;
      st->keys.erase(st->keys.begin());
      std::string id = req->ID;
      park(id, *st);
      return Pending(*req);
    }
    base::Json params = {{"name", st->tool}, {"arguments", st->args}};
    // The first request carries no "inputResponses"; from round 1 on the member is present even
    // when empty, as when the server asked for another round without listing a question.
    if (st->round > 0) params["inputResponses"] = st->responses ? *st->responses : base::Json::object();
    if (st->state) params["requestState"] = *st->state;
    auto [cctx, cancel] = base::WithTimeout(ctx, limit);
    base::Result<base::Json> r = c_->Call(cctx, "tools/call", &params);
    // Must be read before cancel(), which would itself make cctx done. Testing ctx as well
    // separates this request's own limit from a call that was ended from outside.
    bool expired = cctx.Done() && !ctx.Done();
    cancel();
    if (!r.ok() && life_.Done()) return errResult(closedError().message());
    if (!r.ok()) {
      // The server needs an authorization that is still open. The state is parked under that
      // request's own id, so the answer leads back to the auth branch above.
      if (const auto* p = r.error().As<McpAuthPending>()) {
        st->auth = true;
        Request req = p->request;
        park(req.ID, *st);
        return Pending(req);
      }
      if (expired && r.error().Is(base::DeadlineExceeded())) {
        return errResult(fmt::format("mcp tool call timed out after {}ms", limit.count()));
      }
      return errResult(r.error().message());
    }
    const base::Json& res = *r;
    // Relies on the client having filled in a missing "resultType", because a read-only lookup
    // cannot add the member.
    const base::Json& type = res["resultType"];
    if (type == "complete") return mapCallResult(name_, res);
    if (type == "input_required") {
      // Each round replaces the state and questions of the one before. "requestState" is kept as
      // it came and sent back with the next request; null counts as absent.
      st->state = res.contains("requestState") ? std::optional<base::Json>(res["requestState"]) : std::nullopt;
      if (st->state && st->state->is_null()) st->state.reset();
      st->responses = base::Json::object();
      st->reqs = res.contains("inputRequests") && res["inputRequests"].is_object() ? res["inputRequests"]
                                                                                    : base::Json::object();
      st->keys.clear();
      for (auto it = st->reqs.begin(); it != st->reqs.end(); ++it) st->keys.push_back(it.key());
      // Sorting fixes the order in which the questions are asked, so "a" comes before "b" whatever
      // the server's order.
      std::sort(st->keys.begin(), st->keys.end());
      ++st->round;
      continue;
    }
    std::string shown = type.is_string() ? type.get<std::string>() : base::Marshal(type);
    return errResult(fmt::format("tools/call {}: unknown resultType {}", st->tool, shown));
  }
}

// Turns one question of the server into a host request. Only "elicitation/create" is known; in
// "url" mode it becomes an authorization with a link, otherwise an input request with the wanted
// schema, if one was sent.
base::Result<Request> inputRequestToRequest(const base::Json& ir) {
  static std::atomic<uint64_t> counter{0};
  if (!ir.is_object()) return base::Error::New("malformed input request");
  std::string method = str(ir, "method");
  if (method != "elicitation/create") {
    return base::Error::Format("unsupported input request method {}", base::JsonQuote(method, false));
  }
  base::Json params = ir.contains("params") && ir["params"].is_object() ? ir["params"] : base::Json::object();
  Request r;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time part sets runs of the program apart, and the atomic counter sets apart requests made
  // within the same millisecond.
  r.ID = "mrtr-" + base36(static_cast<uint64_t>(ms.count())) + "-" + std::to_string(++counter);
  r.Prompt = str(params, "message");
  if (str(params, "mode") == "url") {
    r.Kind = "authorization";
    r.URL = str(params, "url");
  } else {
    r.Kind = "input";
    if (params.contains("requestedSchema") && !params["requestedSchema"].is_null()) {
      r.Data = {{"schema", params["requestedSchema"]}};
    }
  }
  return r;
}

// Accepted answers always carry an object as content, {} if the data is something else. Only the
// reason "declined" maps to "decline"; any other refusal, a missing reason included, is sent as
// "cancel".
base::Json answerToInputResponse(const Answer& a) {
  if (a.Ok) return {{"action", "accept"}, {"content", a.Data.is_object() ? a.Data : base::Json::object()}};
  if (a.Reason == "declined") return {{"action", "decline"}};
  return {{"action", "cancel"}};
}

ToolResult mapCallResult(const std::string& server, const base::Json& result) {
  std::vector<Content> content;
  if (auto it = result.find("content"); it != result.end() && it->is_array()) {
    for (const base::Json& item : *it) {
      if (!item.is_object()) continue;
      Content c;
      c.Type = str(item, "type");
      if (c.Type == kContentText) {
        c.Text = str(item, "text");
      } else if (c.Type == "image" || c.Type == "audio") {
        c.MimeType = str(item, "mimeType");
        c.Data = str(item, "data");
      } else if (c.Type == "resource") {
        const base::Json res = item.contains("resource") ? item["resource"] : base::Json();
        ResourceContents rc;
        rc.URI = str(res, "uri");
        rc.MimeType = str(res, "mimeType");
        // A string "text" wins over "blob", so at most one of the two is set.
        if (res.is_object() && res.contains("text") && res["text"].is_string()) {
          rc.Text = res["text"].get<std::string>();
        } else if (res.is_object() && res.contains("blob") && res["blob"].is_string()) {
          rc.Blob = res["blob"].get<std::string>();
        }
        c.Resource = rc;
      } else if (c.Type == "resource_link") {
        c.MimeType = str(item, "mimeType");
        c.URI = str(item, "uri");
        c.Name = str(item, "name");
      } else {
        // Items of unknown type are dropped, and so appear neither in the parts nor in the output
        // text.
        continue;
      }
      content.push_back(std::move(c));
    }
  }
  ToolResult r;
  r.Parts = mcpContentParts(content);
  r.Metadata = {{"server", server}};
  bool isError = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  // The output is chosen in this order: an error's content, then structured content as JSON text,
  // then the joined text items. When that text is empty but parts exist, as with a lone image, a
  // description of the parts is used.
  if (isError) {
    r.Output = formatToolErrorContent(content);
    r.IsError = true;
  } else if (result.contains("structuredContent") && !result["structuredContent"].is_null()) {
    r.Output = base::Marshal(result["structuredContent"]);
  } else {
    r.Output = joinTextContent(content);
    if (r.Output.empty() && !r.Parts.empty()) r.Output = describeParts(r.Parts);
  }
  return r;
}

// A missing or non-object "inputSchema" is treated as {}, so the tool still gets a schema.
base::Json buildInputSchemaJSON(const base::Json& tool) {
  base::Json declared = tool.is_object() && tool.contains("inputSchema") && tool["inputSchema"].is_object()
                            ? tool["inputSchema"]
                            : base::Json::object();
  base::Json out = buildInputSchema(declared);
  // Only the names among "required" count; a schema without any has none.
  if (out.contains("required")) {
    // For example, "required" ["a", 3] becomes ["a"], while [3] leaves no name and the member is
    // removed.
    base::Json names = base::Json::array();
    if (out["required"].is_array()) {
      for (const base::Json& r : out["required"]) {
        if (r.is_string()) names.push_back(r);
      }
    }
    if (names.empty()) {
      out.erase("required");
    } else {
      out["required"] = names;
    }
  }
  return out;
}

// A flag that is missing or not a boolean stays unset, which is distinct from false; the string
// "true" is not converted.
std::optional<ToolHints> mcpHintsJSON(const base::Json& annotations) {
  if (!annotations.is_object()) return std::nullopt;
  ToolAnnotations a;
  auto flag = [&](const char* k) -> std::optional<bool> {
    auto it = annotations.find(k);
    if (it == annotations.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  a.ReadOnlyHint = flag("readOnlyHint");
  a.DestructiveHint = flag("destructiveHint");
  a.OpenWorldHint = flag("openWorldHint");
  return mcpHints(a);
}

Mcp26Connect connect2026(const base::Context& ctx, const std::string& name, const mcpConnectOpts& opts,
                         const ServerConfig& cfg) {
  Mcp26Connect out;
  // An explicit type decides first: "local" stays local even with a URL. With any other type, a
  // URL makes the server remote.
  bool remote = cfg.Type == "remote" || (cfg.Type != "local" && !cfg.URL.empty());
  std::unique_ptr<Mcp26Client> client;
  std::shared_ptr<McpOAuth> auth;
  if (remote) {
    auth = NewMcpOAuth(cfg.Auth ? &*cfg.Auth : nullptr, opts.tokenStore, opts.openURL, opts.waitFor);
    client = std::make_unique<Mcp26Client>(cfg.URL, cfg.Headers, nullptr, auth);
  } else {
    if (cfg.Command.empty()) {
      out.err = base::Error::Format("local server {} has no command", base::JsonQuote(name, false));
      return out;
    }
    base::Result<std::unique_ptr<StdioTransport>> s = startMcp26Stdio(cfg);
    if (!s.ok()) {
      out.err = s.error();
      return out;
    }
    client = std::make_unique<Mcp26Client>(std::move(*s));
  }
  std::chrono::milliseconds timeout(cfg.Timeout > 0 ? cfg.Timeout : 30000);
  // A local server gets at most 5 s for the probe: with no timeout set, 30000 ms shrinks to 5000,
  // while a configured 2000 stays 2000. Later requests use the full timeout.
  std::chrono::milliseconds probe = remote ? timeout : std::min(timeout, std::chrono::milliseconds(5000));
  auto [pctx, cancel] = base::WithTimeout(ctx, probe);
  base::Result<Mcp26Discovery> d = client->Discover(pctx);
  bool expired = pctx.Done() && !ctx.Done();
  cancel();
  if (d.ok()) {
    // The child's reader has been parked since the probe's answer, so without this no later reply
    // would be read.
    if (!remote) client->stdio()->KeepReading();
    out.server = std::make_shared<Mcp26Source>(name, cfg, std::move(client), opts.waitFor, timeout, opts.disabled,
                                               std::move(*d));
    out.server->self = out.server;
    return out;
  }
  base::Error err = d.error();
  if (!remote && expired && err.Is(base::DeadlineExceeded())) err = ErrStdioSilent();
  // The child is handed over only if it answered in a way that points to an older revision. One
  // that stayed silent is not reused and is killed below, as is one whose handoff yields nothing.
  if (!remote && !ctx.Done() && discoverFallback(err) && !err.Is(ErrStdioSilent())) {
    if (std::optional<mcpProbeHandoff> h = client->stdio()->Handoff()) {
      out.fallBack = true;
      out.handoff = std::move(h);
      return out;
    }
  }
  if (!remote) client->stdio()->Kill();
  // Checked before the fallback, so that a caller who gave up gets their own context's error and
  // no second connection attempt is suggested.
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  if (discoverFallback(err)) {
    out.fallBack = true;
    out.auth = auth;
    return out;
  }
  out.err = err;
  return out;
}

// Folds the connection result into one of three outcomes, testing the server first, then the
// fallback; an error is what remains.
Probe2026 probe2026(const base::Context& ctx, const std::string& name, const ServerConfig& cfg,
                    const McpConnectOpts& opts) {
  Mcp26Connect c = connect2026(ctx, name, opts, cfg);
  Probe2026 p;
  if (c.server != nullptr) {
    p.outcome = Probe2026::Outcome::kConnected;
    p.server = std::move(c.server);
  } else if (c.fallBack) {
    p.outcome = Probe2026::Outcome::kFallBack;
    p.handoff = std::move(c.handoff);
    p.auth = NewRemoteAuth(c.auth, cfg);  // null without a state
  } else {
    p.outcome = Probe2026::Outcome::kError;
    p.err = c.err;
  }
  return p;
}

Mcp2026Hooks mcp2026Hooks() {
  Mcp2026Hooks h;
  h.connect = probe2026;
  h.isAuthPending = IsAuthPending;
  return h;
}

}  // namespace corvantix::mcp
