// Revision 2026-07-28's methods: discovery, lists, reads, prompts, and tool
// calls whose confirmations and paused questions travel as input requests
// with a signed state token.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/mcp26.h"
#include "corvantix/mcpserver/results.h"
#include "corvantix/mcpserver/skills.h"
#include "corvantix/mcpserver/state_token.h"
#include "corvantix/run/pending.h"

namespace corvantix {

namespace rpc = base::jsonrpc;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kDiscoverTtlMs = 3600000;
constexpr int64_t kListTtlMs = 60000;
constexpr const char* kComplete = "complete";
constexpr const char* kInputRequired = "input_required";

MCPHTTPHandler::Reply26 failure(int status, int code, std::string msg) {
  MCPHTTPHandler::Reply26 r;
  r.err = Mcp26Err{status, code, std::move(msg), {}};
  return r;
}

MCPHTTPHandler::Reply26 success(base::OrderedJson result) {
  MCPHTTPHandler::Reply26 r;
  r.result = std::move(result);
  return r;
}

ToolResult errorResult(std::string text) {
  ToolResult r;
  r.Output = std::move(text);
  r.IsError = true;
  return r;
}

// Keeps a call in the handler's count of calls being handled.
class CountedCall {
 public:
  explicit CountedCall(std::atomic<int64_t>& n) : n_(n) { n_++; }
  ~CountedCall() { n_--; }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;

 private:
  std::atomic<int64_t>& n_;  // the handler's counter
};

// What asks the client's user to confirm: a form with one boolean.
Request confirmRequest(const std::string& message) {
  Request r;
  r.ID = "confirm";
  r.Kind = "confirm";
  r.Prompt = message;
  r.Data = {{"schema",
             {{"type", "object"},
              {"properties", {{"confirm", {{"type", "boolean"}, {"title", "Confirm"}, {"description", message}}}}}}}};
  return r;
}

}  // namespace

// ---- helpers ----

base::OrderedJson mcp26InputRequest(const Request& req) {
  base::OrderedJson params = base::OrderedJson::object();
  if (req.Kind == "authorization" && !req.URL.empty()) {
    params["mode"] = "url";
    params["message"] = req.Prompt;
    params["url"] = req.URL;
    params["elicitationId"] = req.ID;
  } else {
    params["mode"] = "form";
    params["message"] = req.Prompt;
    auto it = req.Data.is_object() ? req.Data.find("schema") : req.Data.end();
    if (req.Data.is_object() && it != req.Data.end() && it->is_object()) {
      params["requestedSchema"] = base::OrderedCopy(*it);
    } else {
      params["requestedSchema"] = {{"type", "object"}, {"properties", base::OrderedJson::object()}};
    }
  }
  base::OrderedJson ir = base::OrderedJson::object();
  ir["method"] = "elicitation/create";
  ir["params"] = std::move(params);
  return ir;
}

Answer inputResponse26(const std::string& key, const base::Json& response) {
  Answer a;
  a.ID = key;
  std::string action;
  if (response.is_object()) {
    auto act = response.find("action");
    if (act != response.end() && act->is_string()) action = act->get<std::string>();
    auto content = response.find("content");
    if (content != response.end() && content->is_object()) a.Data = *content;
  }
  a.Ok = action == "accept";
  a.Reason = a.Ok ? "" : action == "decline" ? "declined" : "cancelled";
  return a;
}

bool mcp26CanElicit(const base::Json& meta) {
  if (!meta.is_object()) return false;
  auto caps = meta.find(kMeta26ClientCaps);
  return caps != meta.end() && caps->is_object() && caps->contains("elicitation");
}

// ---- identity and completion ----

MCPServerInfo MCPHTTPHandler::info2026(const base::Context& ctx) const {
  MCPServerInfo info{cfg_.Name, cfg_.Title, cfg_.Version, cfg_.Instructions};
  if (cfg_.ServerInfo) info = cfg_.ServerInfo(ctx);
  if (info.Name.empty()) info.Name = "corvantix";
  if (info.Version.empty()) info.Version = "0.1.0";
  return info;
}

base::OrderedJson MCPHTTPHandler::complete26(const base::Context& ctx, base::OrderedJson result,
                                             const char* resultType) const {
  const MCPServerInfo info = info2026(ctx);
  base::OrderedJson server = base::OrderedJson::object();
  if (!info.Name.empty()) server["name"] = info.Name;
  if (!info.Title.empty()) server["title"] = info.Title;
  if (!info.Version.empty()) server["version"] = info.Version;
  if (!result.is_object()) result = base::OrderedJson::object();
  auto meta = result.find("_meta");
  if (meta == result.end() || !meta->is_object()) {
    result["_meta"] = base::OrderedJson::object();
    meta = result.find("_meta");
  }
  (*meta)[kMeta26ServerInfo] = std::move(server);
  result["resultType"] = resultType;
  return result;
}

// The skills extension answers "skills/list", "skills/get" and reads of
// "skill://" URIs through the host's ListSkills hook (skills.h).
bool MCPHTTPHandler::skillsOffered() const { return static_cast<bool>(cfg_.ListSkills); }

// ---- the method table ----

MCPHTTPHandler::Reply26 MCPHTTPHandler::dispatch2026(const base::Context& ctx, const std::string& method,
                                                     const base::Json& rawParams, const base::Json& params,
                                                     const base::Json& meta) {
  const std::string scope = cfg_.Authenticate ? "private" : "public";
  if (method == "ping") return success(complete26(ctx, base::OrderedJson::object(), kComplete));
  if (method == "server/discover") {
    base::OrderedJson caps = base::OrderedJson::object();
    caps["tools"] = base::OrderedJson::object();
    if (cfg_.ListResources || skillsOffered()) caps["resources"] = base::OrderedJson::object();
    if (cfg_.ListPrompts) caps["prompts"] = base::OrderedJson::object();
    if (skillsOffered()) caps["extensions"] = {{kSkillsExtension, base::OrderedJson::object()}};
    base::OrderedJson r = base::OrderedJson::object();
    r["supportedVersions"] = {kMcpRevision2026};
    r["capabilities"] = std::move(caps);
    r["ttlMs"] = kDiscoverTtlMs;
    r["cacheScope"] = "public";
    const std::string instructions = info2026(ctx).Instructions;
    if (!instructions.empty()) r["instructions"] = instructions;
    return success(complete26(ctx, std::move(r), kComplete));
  }
  if (method == "tools/list") {
    base::Result<std::vector<Tool>> list = tools(ctx);
    if (!list.ok()) return failure(0, rpc::kInternalError, list.error().message());
    std::vector<Tool> sorted = std::move(*list);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
    base::OrderedJson arr = base::OrderedJson::array();
    for (const Tool& t : sorted) arr.push_back(McpWireTool(t));
    base::OrderedJson r = base::OrderedJson::object();
    r["tools"] = std::move(arr);
    r["ttlMs"] = kListTtlMs;
    r["cacheScope"] = scope;
    return success(complete26(ctx, std::move(r), kComplete));
  }
  if (method == "tools/call") return callTool2026(ctx, params, meta);

  // "skills/list", "skills/get" and "resources/read" of a "skill://" URI go
  // to the skills extension when it is offered.
  if (skillsOffered()) {
    std::optional<MCPSkillReply> sk;
    if (method == "skills/list") {
      sk = mcpSkillsList(cfg_, ctx);
    } else if (method == "skills/get") {
      sk = mcpSkillsGet(cfg_, ctx, params);
    } else if (method == "resources/read") {
      auto uri = params.is_object() ? params.find("uri") : params.end();
      if (uri != params.end() && uri->is_string() && uri->get<std::string>().rfind(kSkillURIScheme, 0) == 0) {
        sk = mcpSkillRead(cfg_, ctx, params);
      }
    }
    if (sk) {
      if (sk->code != 0) return failure(sk->status, sk->code, std::move(sk->message));
      return success(complete26(ctx, std::move(sk->result), kComplete));
    }
  }

  // The host's resources and prompts answer as on the session revisions;
  // their errors keep code and message and go out with status 200.
  const bool hosted = (method == "resources/list" && cfg_.ListResources) ||
                      (method == "resources/read" && cfg_.ListResources && cfg_.ReadResource) ||
                      ((method == "prompts/list" || method == "prompts/get") && cfg_.ListPrompts);
  if (hosted) {
    RpcWriter none;
    Outcome o = dispatch(ctx, &none, std::string(), method, rawParams);
    if (o.error) return failure(0, o.error->first, o.error->second);
    return success(complete26(ctx, std::move(o.result), kComplete));
  }
  return failure(404, rpc::kMethodNotFound, "Method not found: " + method);
}

// ---- tools/call ----

MCPHTTPHandler::Reply26 MCPHTTPHandler::callTool2026(const base::Context& ctx, const base::Json& params,
                                                     const base::Json& meta) {
  std::string name;
  if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
  base::Error listErr;
  std::optional<Tool> found = findTool(ctx, name, &listErr);
  if (listErr) return failure(0, rpc::kInternalError, listErr.message());
  if (!found || !found->Execute) return failure(0, rpc::kInvalidParams, "Unknown tool: " + name);
  const Tool& tool = *found;

  CountedCall counted(state_->active);
  const Steady::time_point start = Steady::now();
  MCPCallEvent ev;
  ev.Name = tool.Name;
  ev.Source = tool.Source;
  ev.Decision = kDecisionAllow;
  ev.Identity = IdentityFrom(ctx);

  // Every way out below sends one result and tells OnCall once.
  auto finish = [&](base::OrderedJson result, const char* type, bool isError) {
    base::OrderedJson done = complete26(ctx, std::move(result), type);
    ev.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
    ev.IsError = isError;
    ev.ResultBytes = static_cast<int64_t>(base::Marshal(done).size());
    if (cfg_.OnCall) {
      try {
        cfg_.OnCall(ev);
      } catch (...) {
        // A failing host callback must not change the call's answer.
      }
    }
    return success(std::move(done));
  };
  auto send = [&](ToolResult r) {
    const bool isError = r.IsError;
    return finish(ToolResultToMcp(r), kComplete, isError);
  };
  auto pause = [&](const std::string& key, base::OrderedJson inputRequest, bool confirmed, const base::Json& args) {
    base::OrderedJson r = base::OrderedJson::object();
    r["inputRequests"] = {{key, std::move(inputRequest)}};
    r["requestState"] = encodeState26(stateKey_, tool.Name, confirmed, args);
    return finish(std::move(r), kInputRequired, false);
  };

  base::Json args = base::Json::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return send(errorResult("invalid arguments: must be an object"));
    args = *it;
  }
  const std::string argsText = base::Marshal(args);

  // A token only counts for this tool and these arguments (its MAC says so).
  Mcp26State token;
  if (auto it = params.find("requestState"); it != params.end()) token = decodeState26(stateKey_, *it, args);
  if (token.Valid && token.Tool != name) token = Mcp26State{};
  base::Json responses;
  if (auto it = params.find("inputResponses"); it != params.end() && it->is_object()) responses = *it;

  bool confirmed = token.Valid && token.Confirmed;
  if (cfg_.BeforeCall) {
    base::Result<MCPDecision> d = cfg_.BeforeCall(ctx, tool, argsText);
    MCPDecision dec = d.ok() ? *d : MCPDecision{kDecisionDeny, d.error().message(), std::nullopt};
    if (dec.Kind.empty()) dec.Kind = kDecisionAllow;
    ev.Decision = dec.Kind;
    if (dec.Kind == kDecisionDeny) {
      return send(dec.Result ? *dec.Result : errorResult(dec.Message.empty() ? "denied" : dec.Message));
    }
    if (dec.Kind == kDecisionConfirm && !confirmed) {
      const base::Json* reply = nullptr;
      if (responses.is_object()) {
        auto it = responses.find("confirm");
        if (it != responses.end()) reply = &*it;
      }
      if (!token.Valid || reply == nullptr) {
        if (!mcp26CanElicit(meta)) {
          return send(dec.Result ? *dec.Result : errorResult("confirmation required: " + dec.Message));
        }
        const std::string question = dec.Message.empty() ? "Confirm this action?" : dec.Message;
        return pause("confirm", mcp26InputRequest(confirmRequest(question)), false, args);
      }
      Answer yes = inputResponse26("confirm", *reply);
      auto box = yes.Data.is_object() ? yes.Data.find("confirm") : yes.Data.end();
      const bool saidNo = yes.Data.is_object() && box != yes.Data.end() && box->is_boolean() && !box->get<bool>();
      if (!yes.Ok || saidNo) return send(errorResult("declined"));
      confirmed = true;
      responses = base::Json();  // the confirmation was for us, not for the tool
    }
  }

  ToolContext tc;
  tc.Ctx = ctx;
  std::optional<Answer> answer;
  if (token.Valid && responses.is_object() && responses.size() == 1) {
    answer = inputResponse26(responses.begin().key(), responses.begin().value());
    tc.Answer = &*answer;
  }
  base::Result<ToolResult> got = tool.Execute(args, &tc);
  if (!got.ok()) {
    ev.Err = got.error();
    return send(errorResult(got.error().message()));
  }
  if (std::optional<Request> req = PendingOf(*got)) {
    return pause(req->ID, mcp26InputRequest(*req), confirmed, args);
  }
  return send(std::move(*got));
}

}  // namespace corvantix
