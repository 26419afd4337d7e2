// Revision 2026-07-28's methods: discovery, lists, reads, prompts, and tool
// calls (the core's pipeline) whose confirmations and paused questions
// travel as input requests with a signed state token.
#include <algorithm>
#include <utility>

#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/mcp26.h"
#include "corvantix/mcpserver/results.h"
#include "corvantix/mcpserver/skills.h"
#include "corvantix/mcpserver/state_token.h"
#include "corvantix/run/pending.h"

namespace corvantix::inline mcpserver {

namespace {

// Both lifetimes are in milliseconds: a discovery answer carries one hour, a tools/list answer one
// minute.
constexpr int64_t kDiscoverTtlMs = 3600000;
constexpr int64_t kListTtlMs = 60000;
constexpr const char* kComplete = "complete";
constexpr const char* kInputRequired = "input_required";

// What asks the client's user to confirm: a form with one boolean.
Request confirmRequest(const std::string& message) {
  // Any Kind other than "authorization" makes mcp26InputRequest build a form, and a form carries
  // no ID. The reply is matched by the pause key "confirm", which calls2026's Confirm step sets
  // and looks up itself.
  Request r;
  r.ID = "confirm";
  r.Kind = "confirm";
  r.Prompt = message;
  // mcp26InputRequest looks for the form under "schema". The property name "confirm" is also the
  // field the Confirm step reads from the reply's content, so the two must change together.
  r.Data = {{"schema",
             {{"type", "object"},
              {"properties", {{"confirm", {{"type", "boolean"}, {"title", "Confirm"}, {"description", message}}}}}}}};
  return r;
}

// The params as an object (an empty one when they are none).
const base::Json& paramsObject(const Exchange& ex) {
  // Static, because callers keep the returned reference and iterators into it after this function
  // has returned.
  static const base::Json none = base::Json::object();
  return ex.Params().is_object() ? ex.Params() : none;
}

}  // namespace

// ---- helpers ----

base::OrderedJson mcp26InputRequest(const Request& req) {
  // Picks the mode by two tests together: an authorization request that has no URL is sent as a
  // form, since there is nothing to open.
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
      // A missing or non-object schema becomes an object with no properties, so each form carries
      // a requestedSchema.
      params["requestedSchema"] = {{"type", "object"}, {"properties", base::OrderedJson::object()}};
    }
  }
  base::OrderedJson ir = base::OrderedJson::object();
  ir["method"] = "elicitation/create";
  ir["params"] = std::move(params);
  return ir;
}

// Turns one entry of inputResponses into the Answer that Confirm and Run work with. The content is
// kept whatever the action was, so a caller has to look at Ok before it uses Data.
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
  // Only "decline" gives "declined". A missing or unknown action, or a response that is not an
  // object, ends as "cancelled".
  a.Reason = a.Ok ? "" : action == "decline" ? "declined" : "cancelled";
  return a;
}

// Only the presence of the key counts: an empty object under "elicitation" is enough. Null
// metadata, which MetaFrom returns when a request had none, means no.
bool mcp26CanElicit(const base::Json& meta) {
  if (!meta.is_object()) return false;
  auto caps = meta.find(kMeta26ClientCaps);
  return caps != meta.end() && caps->is_object() && caps->contains("elicitation");
}

// ---- identity and completion ----

MCPServerInfo Parts::info2026(const MCPHTTPHandler& h, const base::Context& ctx) {
  // A ServerInfo hook replaces the whole struct and is not merged with it: a title it leaves empty
  // stays empty even when cfg_.Title is set. Only the name and the version have a fallback.
  MCPServerInfo info{h.cfg_.Name, h.cfg_.Title, h.cfg_.Version, h.cfg_.Instructions};
  if (h.cfg_.ServerInfo) info = h.cfg_.ServerInfo(ctx);
  if (info.Name.empty()) info.Name = "corvantix";
  if (info.Version.empty()) info.Version = "0.1.0";
  return info;
}

base::OrderedJson Parts::complete26(const MCPHTTPHandler& h, const base::Context& ctx, base::OrderedJson result,
                                    const char* resultType) {
  const MCPServerInfo info = info2026(h, ctx);
  base::OrderedJson server = base::OrderedJson::object();
  if (!info.Name.empty()) server["name"] = info.Name;
  // info2026 has already filled the name and the version, so the title is the one field that can
  // really be left out.
  if (!info.Title.empty()) server["title"] = info.Title;
  if (!info.Version.empty()) server["version"] = info.Version;
  // A result that is not an object is replaced by an empty one. An existing _meta object keeps its
  // other entries and only gains the server's identity.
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

// ---- the method table ----

Parts::Methods Parts::methods2026(MCPHTTPHandler& h) {
  // Optional methods are entered only when their hook is set at this moment, so a hook added to
  // cfg_ later would not bring its method into the table. The handlers hold a reference to h and
  // must not outlive it.
  const MCPHandlerConfig& cfg = h.cfg_;
  // The tool list is made from the caller's context, so once callers are told apart it is marked
  // as not to be shared between them.
  const std::string scope = cfg.Authenticate ? "private" : "public";
  // Every result below is completed with the server's identity; a hook's
  // error keeps its code and message and goes out with status 200.
  auto done = [&h](const Exchange& ex, Answered a) {
    if (a.error) return Reply::Error(std::move(*a.error));
    return Reply::Of(complete26(h, ex.ctx, std::move(a.result), kComplete));
  };
  auto skill = [&h](const Exchange& ex, MCPSkillReply sk) {
    if (sk.code != 0) {
      // A code of 0 means success. For an error, a status of 0 stands for 200, while a set one
      // such as 404 goes out unchanged.
      return Reply::Error(RpcError{sk.code, std::move(sk.message), std::nullopt, sk.status == 0 ? 200 : sk.status});
    }
    return Reply::Of(complete26(h, ex.ctx, std::move(sk.result), kComplete));
  };

  Methods m;
  m.emplace_back("ping",
                 [done](Exchange& ex) { return done(ex, Answered{base::OrderedJson::object(), std::nullopt}); });
  m.emplace_back("server/discover", [&h, done](Exchange& ex) {
    const MCPHandlerConfig& c = h.cfg_;
    base::OrderedJson caps = base::OrderedJson::object();
    caps["tools"] = base::OrderedJson::object();
    // Skills are read through resources/read, so ListSkills alone is reason enough to announce
    // resources.
    if (c.ListResources || c.ListSkills) caps["resources"] = base::OrderedJson::object();
    if (c.ListPrompts) caps["prompts"] = base::OrderedJson::object();
    if (c.ListSkills) caps["extensions"] = {{kSkillsExtension, base::OrderedJson::object()}};
    base::OrderedJson r = base::OrderedJson::object();
    r["supportedVersions"] = {kMcpRevision2026};
    r["capabilities"] = std::move(caps);
    r["ttlMs"] = kDiscoverTtlMs;
    r["cacheScope"] = "public";
    const std::string instructions = info2026(h, ex.ctx).Instructions;
    if (!instructions.empty()) r["instructions"] = instructions;
    return done(ex, Answered{std::move(r), std::nullopt});
  });
  m.emplace_back("tools/list", [&h, done, scope](Exchange& ex) {
    base::Result<std::vector<Tool>> list = tools(h, ex.ctx);
    if (!list.ok()) return Reply::Error(rpc::kInternalError, list.error().message());
    std::vector<Tool> sorted = std::move(*list);
    // Sorting by name makes the answer independent of the order in which tools() gives the list.
    // Tools with equal names keep their relative order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tool& a, const Tool& b) { return a.Name < b.Name; });
    base::OrderedJson arr = base::OrderedJson::array();
    for (const Tool& t : sorted) arr.push_back(mcpToolObject(t, false));
    base::OrderedJson r = base::OrderedJson::object();
    r["tools"] = std::move(arr);
    r["ttlMs"] = kListTtlMs;
    r["cacheScope"] = scope;
    return done(ex, Answered{std::move(r), std::nullopt});
  });
  // calls26 is looked up through parts_ when a call arrives, not when this table is built.
  m.emplace_back("tools/call", [&h](Exchange& ex) { return base::mcp::ServeToolCall(h.parts_->calls26, ex); });
  if (cfg.ListResources) {
    m.emplace_back("resources/list", [&h, done](Exchange& ex) { return done(ex, listResources(h, ex.ctx)); });
  }
  // Reading for the host takes both hooks. With only one of them, resources/read is registered
  // just for skills, if at all.
  const bool hosted = cfg.ListResources && cfg.ReadResource;
  if (hosted || cfg.ListSkills) {
    // A "skill://" URI is the skills extension's; any other the host's.
    m.emplace_back("resources/read", [&h, done, skill, hosted](Exchange& ex) {
      const base::Json& params = paramsObject(ex);
      auto uri = params.find("uri");
      if (h.cfg_.ListSkills && uri != params.end() && uri->is_string() &&
          uri->get<std::string>().rfind(kSkillURIScheme, 0) == 0) {
        return skill(ex, mcpSkillRead(h.cfg_, ex.ctx, params));
      }
      // Reached when the method is registered for skills alone. A URI outside the skills scheme is
      // then answered as if the method did not exist.
      if (!hosted) return Reply::Error(RpcError{rpc::kMethodNotFound, "Method not found: resources/read", {}, 404});
      return done(ex, readResource(h, ex.ctx, ex.Params()));
    });
  }
  if (cfg.ListPrompts) {
    m.emplace_back("prompts/list", [&h, done](Exchange& ex) { return done(ex, listPrompts(h, ex.ctx)); });
    m.emplace_back("prompts/get", [&h, done](Exchange& ex) { return done(ex, getPrompt(h, ex.ctx, ex.Params())); });
  }
  if (cfg.ListSkills) {
    m.emplace_back("skills/list", [&h, skill](Exchange& ex) { return skill(ex, mcpSkillsList(h.cfg_, ex.ctx)); });
    m.emplace_back("skills/get", [&h, skill](Exchange& ex) {
      return skill(ex, mcpSkillsGet(h.cfg_, ex.ctx, paramsObject(ex)));
    });
  }
  return m;
}

// ---- tools/call ----

Parts::Calls26 Parts::calls2026(MCPHTTPHandler& h) {
  using Call = Calls26::Call;
  // Arguments fills call.Extra (resumed, confirmed, responses), and Confirm, Run and EncodePause
  // rely on it. State passes from one HTTP request to the next only in the token that EncodePause
  // writes and Arguments reads back.
  Calls26 s;
  s.Read = [](const Exchange& ex, Call& call) -> std::optional<RpcError> {
    const base::Json& params = paramsObject(ex);
    // A missing or non-string name is not refused here. The call's name stays as it was, and the
    // lookup in Find decides.
    if (auto it = params.find("name"); it != params.end() && it->is_string()) call.Name = it->get<std::string>();
    return std::nullopt;
  };
  s.Find = [&h](const Exchange& ex, const std::string& name) { return findTool(h, ex.ctx, name); };
  s.Unknown = "Unknown tool: ";
  s.Arguments = [&h](const Exchange& ex, Call& call) -> base::mcp::ArgsOutcome<ToolResult> {
    const base::Json& params = paramsObject(ex);
    // Absent and null arguments both leave call.Args at its initial value. Any other non-object
    // ends the call with a failed tool result, not with an RpcError.
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
      if (!it->is_object()) return {std::nullopt, failed("invalid arguments: must be an object"), true};
      call.Args = *it;
    }
    call.ArgsText = base::Marshal(call.Args);
    // A token only counts for this tool and these arguments (its MAC says so).
    Mcp26State token;
    if (auto it = params.find("requestState"); it != params.end()) token = decodeState26(h.stateKey_, *it, call.Args);
    // The whole token is dropped, so a confirmation given for tool "a" counts neither as resumed
    // nor as confirmed when it is sent with tool "b".
    if (token.Valid && token.Tool != call.Name) token = Mcp26State{};
    call.Extra.resumed = token.Valid;
    call.Extra.confirmed = token.Valid && token.Confirmed;
    // Responses are stored even when no valid token came with them. Confirm and Run then ignore
    // them, because both look at resumed.
    if (auto it = params.find("inputResponses"); it != params.end() && it->is_object()) call.Extra.responses = *it;
    return {};
  };
  if (auto decide = policy(h)) {
    s.Decide = [decide](const base::Context& ctx, const Call& call) { return decide(ctx, call.Tool, call.ArgsText); };
  }
  s.Confirm = [](const base::Context& ctx, Call& call, const std::string& question) {
    using C = base::mcp::Confirmation;
    // A usual course: the first request has no token and pauses under "confirm". The second brings
    // the token and an accepting reply, and the tool runs. If the tool then pauses with a question
    // of its own, the next token says confirmed, so the third request passes straight through here
    // and its response reaches Run.
    Round26& round = call.Extra;
    if (round.confirmed) return C{C::kConfirmed, {}, std::nullopt};  // the token says so; responses kept
    const base::Json* reply = nullptr;
    if (round.responses.is_object()) {
      auto it = round.responses.find("confirm");
      if (it != round.responses.end()) reply = &*it;
    }
    // A reply without a valid token is not taken as an answer; the question is asked again. Asking
    // needs a client that declared elicitation, otherwise confirming is impossible.
    if (!round.resumed || reply == nullptr) {
      if (!mcp26CanElicit(MetaFrom(ctx))) return C{C::kImpossible, {}, std::nullopt};
      return C{C::kPaused, {}, base::mcp::Pause{"confirm", mcp26InputRequest(confirmRequest(question))}};
    }
    Answer yes = inputResponse26("confirm", *reply);
    auto box = yes.Data.is_object() ? yes.Data.find("confirm") : yes.Data.end();
    // Only an explicit false in the form is a no. An accepted reply whose content lacks the
    // boolean counts as a yes.
    const bool saidNo = yes.Data.is_object() && box != yes.Data.end() && box->is_boolean() && !box->get<bool>();
    if (!yes.Ok || saidNo) return C{C::kDeclined, {}, std::nullopt};
    // EncodePause copies this flag into the next token, which keeps a tool's own later question
    // from bringing the confirmation back.
    round.confirmed = true;
    round.responses = base::Json();  // the confirmation was for us, not for the tool
    return C{C::kConfirmed, {}, std::nullopt};
  };
  s.Run = [](const base::Context& ctx, Call& call) {
    const Round26& round = call.Extra;
    std::optional<Answer> answer;
    // A pause asks exactly one question, so only a single response is passed on. With none or
    // several, the tool runs without an answer.
    if (round.resumed && round.responses.is_object() && round.responses.size() == 1) {
      answer = inputResponse26(round.responses.begin().key(), round.responses.begin().value());
    }
    base::mcp::Ran<ToolResult> ran = execute(ctx, call.Tool, call.Args, answer ? &*answer : nullptr);
    if (ran.Result) {
      // A result that holds a pending request becomes a pause under that request's ID. The
      // client's reply comes back under the same key, which inputResponse26 turns into the
      // Answer's ID.
      if (std::optional<Request> req = PendingOf(*ran.Result)) {
        ran.Paused = base::mcp::Pause{req->ID, mcp26InputRequest(*req)};
      }
    }
    return ran;
  };
  s.Failed = failed;
  s.Encode = [&h](const base::Context& ctx, Call&, ToolResult& r) {
    // A tool's own failure still goes out as a "complete" result; the flag is handed to the
    // pipeline beside it.
    const bool isError = r.IsError;
    return base::mcp::Encoded{complete26(h, ctx, ToolResultToMcp(r), kComplete), isError};
  };
  s.EncodePause = [&h](const base::Context& ctx, Call& call, const base::mcp::Pause& p) {
    base::OrderedJson r = base::OrderedJson::object();
    r["inputRequests"] = {{p.Key, p.Request}};
    // The token binds the tool, the confirmation so far and the arguments, so the client must
    // repeat the same name and arguments for Arguments to accept it.
    r["requestState"] = encodeState26(h.stateKey_, call.Tool.Name, call.Extra.confirmed, call.Args);
    return base::mcp::Encoded{complete26(h, ctx, std::move(r), kInputRequired), false};
  };
  if (auto tell = teller(h)) {
    s.Tell = [tell](const base::Context& ctx, const Call& call, const base::mcp::Told& told) {
      tell(ctx, call.Tool, call.Policy.Kind, call.Err, told);
    };
  }
  // This shared pointer points at the counter but owns the whole State, so the counter stays valid
  // for a holder that outlives the handler. Stats reads the same counter.
  s.Active = std::shared_ptr<std::atomic<int64_t>>(h.state_, &h.state_->active);
  return s;
}

}  // namespace corvantix::mcpserver
