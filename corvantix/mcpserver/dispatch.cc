// The session revisions' methods: ping, tools, resources, prompts, and
// their tool calls (the core's pipeline with the host's policy and a
// confirmation asked through elicitation on the call's own response); and
// what revision 2026-07-28 and the platform server share of them.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json/record.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/results.h"

namespace corvantix::inline mcpserver {

namespace {

// An empty text leaves the key out, so the client sees an unset and an empty value alike. Where an
// empty value must show, the key is set directly.
void putText(base::OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// An unset flag is left out, but a set false is written: the two mean different things to the
// client.
void putBool(base::OrderedJson& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}

// The error decides: when it is set, the result is ignored.
Reply toReply(Answered a) {
  if (a.error) return Reply::Error(std::move(*a.error));
  return Reply::Of(a.result);
}

Answered failure(int code, std::string message) { return Answered{{}, RpcError{code, std::move(message)}}; }

}  // namespace

// ---- tools ----

base::OrderedJson mcpToolObject(const Tool& t, bool platform) {
  // The platform form differs in three ways: an empty description is left out, a missing input
  // schema becomes {} instead of {"type":"object"}, and "annotations" is always present but empty.
  base::OrderedJson o = base::OrderedJson::object();
  o["name"] = t.Name;
  if (!platform || !t.Description.empty()) o["description"] = t.Description;
  if (!t.InputSchema.is_null()) {
    o["inputSchema"] = base::OrderedCopy(t.InputSchema);
  } else {
    o["inputSchema"] = platform ? base::OrderedJson::object() : base::OrderedJson{{"type", "object"}};
  }
  if (!t.OutputSchema.is_null()) o["outputSchema"] = base::OrderedCopy(t.OutputSchema);
  base::OrderedJson ann = base::OrderedJson::object();
  if (platform) {
    // The platform server declares no hints.
  } else if (t.Annotations) {
    // Once Annotations is set, Hints is not looked at, even if every field here is unset and
    // nothing gets written.
    putText(ann, "title", t.Annotations->Title);
    putBool(ann, "readOnlyHint", t.Annotations->ReadOnlyHint);
    putBool(ann, "destructiveHint", t.Annotations->DestructiveHint);
    putBool(ann, "idempotentHint", t.Annotations->IdempotentHint);
    putBool(ann, "openWorldHint", t.Annotations->OpenWorldHint);
  } else if (t.Hints) {
    // These have no unset state here, so all three are written whatever their value.
    ann["readOnlyHint"] = t.Hints->ReadOnly;
    ann["destructiveHint"] = t.Hints->Destructive;
    ann["openWorldHint"] = t.Hints->OpenWorld;
  }
  if (platform || !ann.empty()) o["annotations"] = std::move(ann);
  return o;
}

base::OrderedJson McpWireTool(const Tool& t) { return mcpToolObject(t, false); }

base::Result<std::vector<Tool>> Parts::tools(const MCPHTTPHandler& h, const base::Context& ctx) {
  // The first source present wins: the platform's fixed list, then the host's callback, then the
  // toolkit. Only the callback can fail; with no source at all the list is empty.
  if (h.platform_) return h.platform_->tools;
  if (h.cfg_.ListTools) return h.cfg_.ListTools(ctx);
  return h.tk_ ? h.tk_->Tools() : std::vector<Tool>{};
}

base::Result<std::optional<Tool>> Parts::findTool(const MCPHTTPHandler& h, const base::Context& ctx,
                                                  const std::string& name) {
  // An error means the list could not be had; an empty optional means there is no such tool.
  std::optional<Tool> found;
  if (!h.platform_ && !h.cfg_.ListTools) {
    // Names are unique in a toolkit: no need to copy the whole list.
    if (h.tk_ != nullptr) found = h.tk_->Get(name);
  } else {
    base::Result<std::vector<Tool>> list = tools(h, ctx);
    if (!list.ok()) return list.error();
    for (Tool& t : *list) {
      // The first match wins if a list repeats a name.
      if (t.Name == name) {
        found = std::move(t);
        break;
      }
    }
  }
  if (found && !found->Execute) found.reset();  // a tool that cannot run counts as unknown
  return found;
}

// ---- the steps the revisions share ----

std::optional<RpcError> Parts::readCall(const Exchange& ex, Calls::Call& call) {
  const base::Json& p = ex.Params();
  const RpcError invalid{rpc::kInvalidParams, "invalid params"};
  // Null params pass and leave call.Name untouched, so such a call goes on to the tool lookup
  // instead of ending as invalid params.
  if (!p.is_object() && !p.is_null()) return invalid;
  if (p.is_object()) {
    base::RecordReader rd(p, {.keys = base::KeyMatch::kExact});
    rd.String("name", &call.Name);
    if (!rd.ok()) return invalid;
  }
  return std::nullopt;
}

ToolResult Parts::failed(std::string text) {
  // Makes a tool result marked as an error, which reaches the client as a result and not as a
  // JSON-RPC error.
  ToolResult r;
  r.Output = std::move(text);
  r.IsError = true;
  return r;
}

base::mcp::Ran<ToolResult> Parts::execute(const base::Context& ctx, Tool& tool, const base::Json& args,
                                          const Answer* answer) {
  // The context lives on this stack frame, so a tool must not keep the pointer after Execute
  // returns.
  ToolContext tc;
  tc.Ctx = ctx;
  tc.Answer = answer;
  base::Result<ToolResult> got = tool.Execute(args, &tc);
  base::mcp::Ran<ToolResult> ran;
  if (got.ok()) {
    ran.Result = std::move(*got);
  } else {
    // The tool's own failure is carried in Err, apart from a result the tool itself marked with
    // IsError.
    ran.Err = got.error();
  }
  return ran;
}

std::function<base::Result<base::mcp::Decision<ToolResult>>(const base::Context&, const Tool&, const std::string&)>
Parts::policy(MCPHTTPHandler& h) {
  // Without a host policy there is no function at all, and sessionCalls then leaves Decide unset.
  // The closure below refers to the handler, which must outlive it.
  if (!h.cfg_.BeforeCall) return nullptr;
  return [&h](const base::Context& ctx, const Tool& tool,
              const std::string& argsText) -> base::Result<base::mcp::Decision<ToolResult>> {
    base::Result<MCPDecision> d = h.cfg_.BeforeCall(ctx, tool, argsText);
    // A failing policy is passed on as an error, not turned into a decision to allow or deny.
    if (!d.ok()) return d.error();
    return base::mcp::Decision<ToolResult>{d->Kind, d->Message, d->Result};
  };
}

std::function<void(const base::Context&, const Tool&, const std::string&, const base::Error&, const base::mcp::Told&)>
Parts::teller(MCPHTTPHandler& h) {
  // As with policy, a null function tells sessionCalls to leave its step unset.
  if (!h.cfg_.OnCall) return nullptr;
  return [&h](const base::Context& ctx, const Tool& tool, const std::string& decision, const base::Error& err,
              const base::mcp::Told& told) {
    MCPCallEvent ev;
    ev.Name = tool.Name;
    ev.Source = tool.Source;
    ev.Ms = told.Ms;
    ev.IsError = told.IsError;
    ev.Err = err;
    ev.ResultBytes = told.ResultBytes;
    ev.Decision = decision;
    ev.Identity = IdentityFrom(ctx);
    ev.SessionID = SessionIDFrom(ctx);
    h.cfg_.OnCall(ev);
  };
}

// ---- tool calls of the session revisions ----

Parts::Calls Parts::plainCalls(MCPHTTPHandler& h) {
  // The steps that need no policy, confirmation or reporting; sessionCalls starts from these and
  // adds its own. Find refers to the handler, so the steps must not outlive it.
  Calls s;
  s.Read = readCall;
  s.Find = [&h](const Exchange& ex, const std::string& name) { return findTool(h, ex.ctx, name); };
  s.Unknown = "tool not found: ";
  // No Answer is given to the tool: in the session revisions a confirmation is asked over the open
  // response instead.
  s.Run = [](const base::Context& ctx, Calls::Call& call) { return execute(ctx, call.Tool, call.Args, nullptr); };
  s.Failed = failed;
  s.Encode = [](const base::Context&, Calls::Call&, ToolResult& r) {
    return base::mcp::Encoded{ToolResultToMcp(r), r.IsError};
  };
  // The pointer shares ownership of the whole state while pointing at its counter, so the counter
  // stays valid for as long as a holder needs it.
  s.Active = std::shared_ptr<std::atomic<int64_t>>(h.state_, &h.state_->active);
  return s;
}

Parts::Calls Parts::sessionCalls(MCPHTTPHandler& h) {
  Calls s = plainCalls(h);
  s.Arguments = [](const Exchange& ex, Calls::Call& call) -> base::mcp::ArgsOutcome<ToolResult> {
    // Only an object may be searched for a key; for other params the end iterator is a placeholder
    // that the next check turns away.
    const base::Json& p = ex.Params();
    auto it = p.is_object() ? p.find("arguments") : p.end();
    if (!p.is_object() || it == p.end() || it->is_null()) return {};  // an empty object, "{}"
    if (!it->is_object()) {
      std::shared_ptr<const MCPRequest> hr = RequestFrom(ex.ctx);
      if (hr && hr->Header("MCP-Protocol-Version") == kMcpRevision20251125) {
        // That revision answers with a tool result, and no call took place.
        return {std::nullopt, failed("invalid arguments: must be an object"), false};
      }
      // Other revisions, and a call with no HTTP request in its context, get a JSON-RPC error.
      return {RpcError{rpc::kInvalidParams, "arguments must be an object"}, std::nullopt, true};
    }
    call.Args = *it;
    // The text is made from the parsed value, so the policy sees it in marshalled form and not
    // with the client's own spacing.
    call.ArgsText = base::Marshal(*it);
    return {};
  };
  if (auto decide = policy(h)) {
    s.Decide = [decide](const base::Context& ctx, const Calls::Call& call) {
      return decide(ctx, call.Tool, call.ArgsText);
    };
  }
  s.Confirm = [&h](const base::Context& ctx, Calls::Call&, const std::string&) {
    base::mcp::Confirmation c;
    // A question is asked only if the session is recorded as able to answer it; otherwise the
    // pipeline learns at once that confirmation is impossible.
    c.kind = canElicit(h, SessionIDFrom(ctx)) ? base::mcp::Confirmation::kAsk : base::mcp::Confirmation::kImpossible;
    return c;
  };
  if (auto tell = teller(h)) {
    s.Tell = [tell](const base::Context& ctx, const Calls::Call& call, const base::mcp::Told& told) {
      tell(ctx, call.Tool, call.Policy.Kind, call.Err, told);
    };
  }
  return s;
}

bool Parts::canElicit(const MCPHTTPHandler& h, const std::string& sid) {
  // No session id, an unknown session and a recorded false all mean no. The lock is needed because
  // requests of other sessions share the map.
  if (sid.empty()) return false;
  std::lock_guard lk(h.state_->mu);
  auto it = h.state_->caps.find(sid);
  return it != h.state_->caps.end() && it->second;
}

base::Result<bool> Parts::elicitConfirm(MCPHTTPHandler& h, const base::Context& ctx, base::StreamWriter& out,
                                        const std::string& sid, const std::string& message) {
  // The counter belongs to the handler, so questions open at the same time have different ids: a
  // count of 7 gives "corvantix-confirm-7".
  const std::string id = fmt::format("corvantix-confirm-{}", ++h.seq_);
  // The session is part of the key, so an equal id from another session names a different entry.
  // The zero character keeps the two parts apart.
  const std::string key = sid + '\0' + id;
  auto slot = std::make_shared<State::Slot>();
  {
    // The slot is registered before the question is written; otherwise a quick reply could arrive
    // and find nobody waiting.
    std::lock_guard lk(h.state_->mu);
    h.state_->pending[key] = slot;
  }
  // Removes the entry on every way out, the failed write included. The raw State pointer holds
  // because the caller keeps the handler alive during the call.
  struct Unpend {
    State* st;
    std::string key;
    ~Unpend() {
      std::lock_guard lk(st->mu);
      st->pending.erase(key);
    }
  } unpend{h.state_.get(), key};

  base::OrderedJson confirm = base::OrderedJson::object();
  confirm["type"] = "boolean";
  confirm["title"] = "Confirm";
  confirm["description"] = message;
  base::OrderedJson schema = base::OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = {{"confirm", std::move(confirm)}};
  base::OrderedJson req = base::OrderedJson::object();
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = "elicitation/create";
  req["params"] = {{"message", message}, {"requestedSchema", std::move(schema)}};
  if (!out.Write(SSEEvent(base::Marshal(req)))) return base::Error::New("mcp: the client has gone");

  auto [wctx, cancel] = base::WithTimeout(ctx, h.cfg_.ConfirmTimeout);
  // `cut` is set under the slot's lock, so the wake-up cannot fall between the waiter's check and
  // its sleep. The callback owns a share of the slot.
  base::CancelRegistration reg = wctx.OnCancel([slot] {
    std::lock_guard lk(slot->mu);
    slot->cut = true;
    slot->cv.notify_all();
  });
  std::optional<base::Json> got;
  {
    std::unique_lock lk(slot->mu);
    // Blocks this thread until a reply is stored, the timeout passes or the call's context is
    // cancelled.
    slot->cv.wait(lk, [&] { return slot->msg.has_value() || slot->cut; });
    got = slot->msg;
  }
  // Read before cancel(), which would itself end the context and hide whether the wait had timed
  // out.
  base::Error ended = wctx.Err();
  reg.Stop();
  cancel();
  // A stored reply counts even if the wait was cut at the same moment; only a missing one is an
  // error.
  if (!got) return ended ? ended : base::Error::New("confirmation wait ended");
  if (auto e = got->find("error"); e != got->end() && !e->is_null()) return base::Error::New("client returned an error");
  std::string action;
  // The answer is yes for "accept" unless "confirm" is the boolean false: accept without content
  // gives true, accept with false gives false. Any other action, or a reply without a result,
  // gives false and no error.
  bool confirmed = true;
  if (auto r = got->find("result"); r != got->end() && !r->is_null()) {
    if (!r->is_object()) return base::Error::New("elicitation result: want an object");
    base::RecordReader rd(*r, {.keys = base::KeyMatch::kExact});
    rd.String("action", &action);
    base::RecordReader content = rd.Object("content");
    if (!rd.ok()) return rd.error();
    if (content.present()) {
      if (auto c = content.value()->find("confirm"); c != content.value()->end() && c->is_boolean()) {
        confirmed = c->get<bool>();
      }
    }
  }
  return action == "accept" && confirmed;
}

// ---- the host's resources and prompts (revision 2026-07-28 answers them the same way) ----

Answered Parts::listResources(const MCPHTTPHandler& h, const base::Context& ctx) {
  // The callback is called unchecked, so it must be set; sessionMethods registers the method only
  // when it is.
  base::Result<std::vector<MCPResource>> list = h.cfg_.ListResources(ctx);
  if (!list.ok()) return failure(rpc::kInternalError, list.error().message());
  base::OrderedJson arr = base::OrderedJson::array();
  for (const MCPResource& r : *list) {
    base::OrderedJson j = base::OrderedJson::object();
    putText(j, "uri", r.URI);
    putText(j, "name", r.Name);
    putText(j, "title", r.Title);
    putText(j, "description", r.Description);
    putText(j, "mimeType", r.MimeType);
    arr.push_back(std::move(j));
  }
  return Answered{{{"resources", std::move(arr)}}, std::nullopt};
}

Answered Parts::readResource(const MCPHTTPHandler& h, const base::Context& ctx, const base::Json& params) {
  std::string uri;
  if (params.is_object()) {
    base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
    // A missing or malformed uri is not refused here: the host is asked for an empty one and
    // decides itself.
    if (!rd.String("uri", &uri) || !rd.ok()) uri.clear();
  }
  base::Result<std::vector<MCPResourceContent>> got = h.cfg_.ReadResource(ctx, uri);
  // Any failure of the host's read gets this code, unlike the listings, which answer with an
  // internal error.
  if (!got.ok()) return failure(-32002, got.error().message());
  base::OrderedJson arr = base::OrderedJson::array();
  for (const MCPResourceContent& c : *got) {
    base::OrderedJson j = base::OrderedJson::object();
    putText(j, "uri", c.URI);
    putText(j, "mimeType", c.MimeType);
    putText(j, "blob", c.Blob);
    // Written without putText so that an empty text still appears: each item has either "blob" or
    // "text", never both.
    if (c.Blob.empty()) j["text"] = c.Text;
    arr.push_back(std::move(j));
  }
  return Answered{{{"contents", std::move(arr)}}, std::nullopt};
}

Answered Parts::listPrompts(const MCPHTTPHandler& h, const base::Context& ctx) {
  // As with resources, the callback must be set before this is called.
  base::Result<std::vector<MCPPrompt>> list = h.cfg_.ListPrompts(ctx);
  if (!list.ok()) return failure(rpc::kInternalError, list.error().message());
  base::OrderedJson arr = base::OrderedJson::array();
  for (const MCPPrompt& p : *list) {
    base::OrderedJson j = base::OrderedJson::object();
    putText(j, "name", p.Name);
    putText(j, "title", p.Title);
    putText(j, "description", p.Description);
    if (!p.Arguments.empty()) {
      base::OrderedJson args = base::OrderedJson::array();
      for (const MCPPromptArgument& a : p.Arguments) {
        base::OrderedJson aj = base::OrderedJson::object();
        putText(aj, "name", a.Name);
        putText(aj, "description", a.Description);
        // Written only when true; an optional argument has no "required" key.
        if (a.Required) aj["required"] = true;
        args.push_back(std::move(aj));
      }
      j["arguments"] = std::move(args);
    }
    arr.push_back(std::move(j));
  }
  return Answered{{{"prompts", std::move(arr)}}, std::nullopt};
}

Answered Parts::getPrompt(const MCPHTTPHandler& h, const base::Context& ctx, const base::Json& params) {
  // sessionMethods does not register prompts/get without this callback, so the check matters to
  // callers that come another way.
  if (!h.cfg_.GetPrompt) return failure(rpc::kMethodNotFound, "method not found: prompts/get");
  std::string name;
  std::map<std::string, std::string> args;
  // Null params are accepted and give the host an empty name and no arguments.
  bool ok = params.is_object() || params.is_null();
  if (params.is_object()) {
    base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
    rd.String("name", &name);
    base::RecordReader a = rd.Object("arguments");
    if (a.present()) {
      for (auto& [k, v] : a.value()->items()) {
        // Values are not converted: {"n": 5} makes the whole call invalid, while {"n": "5"}
        // passes.
        if (!v.is_string()) {
          ok = false;
          break;
        }
        args[k] = v.get<std::string>();
      }
    }
    // The reader's state is checked once, after both fields, so a bad name and a bad "arguments"
    // end in the same error.
    ok = ok && rd.ok();
  }
  if (!ok) return failure(rpc::kInvalidParams, "invalid params");
  base::Result<MCPPromptResult> got = h.cfg_.GetPrompt(ctx, name, args);
  // A host failure counts as a fault in the request, not as an internal error as in listPrompts.
  if (!got.ok()) return failure(rpc::kInvalidParams, got.error().message());
  base::OrderedJson msgs = base::OrderedJson::array();
  for (const MCPPromptMessage& m : got->Messages) {
    // Each message carries exactly one text content.
    base::OrderedJson content = {{"type", "text"}, {"text", m.Text}};
    base::OrderedJson mj = base::OrderedJson::object();
    mj["role"] = m.Role;
    mj["content"] = std::move(content);
    msgs.push_back(std::move(mj));
  }
  base::OrderedJson r = base::OrderedJson::object();
  putText(r, "description", got->Description);
  r["messages"] = std::move(msgs);
  return Answered{std::move(r), std::nullopt};
}

// ---- the method table ----

Parts::Methods Parts::sessionMethods(MCPHTTPHandler& h) {
  // Which methods exist is settled here from the callbacks set at this time. The entries refer to
  // the handler, so the table must not outlive it.
  Methods m;
  m.emplace_back("ping", [](Exchange&) { return Reply::Of(base::OrderedJson::object()); });
  m.emplace_back("tools/list", [&h](Exchange& ex) {
    base::Result<std::vector<Tool>> list = tools(h, ex.ctx);
    if (!list.ok()) return Reply::Error(rpc::kInternalError, list.error().message());
    base::OrderedJson arr = base::OrderedJson::array();
    for (const Tool& t : *list) arr.push_back(mcpToolObject(t, false));
    return Reply::Of({{"tools", std::move(arr)}});
  });
  m.emplace_back("tools/call", [&h](Exchange& ex) {
    // ServeToolCall either finishes the call, leaving `resume` empty, or fills it when the call
    // must stop for a confirmation.
    base::mcp::Resume resume;
    Reply r = base::mcp::ServeToolCall(h.parts_->calls, ex, &resume);
    if (!resume) return r;
    // The confirmation goes out on this call's own response, which becomes
    // an event stream; the call goes on in that stream's writer.
    auto self = h.shared_from_this();
    ex.res.SetHeader("Cache-Control", "no-cache");
    // The writer owns what it needs, the handler included, and holds no reference to the exchange,
    // so it does not depend on this function's locals.
    ex.res.Stream("text/event-stream", [self, id = ex.msg.ID, sid = SessionIDFrom(ex.ctx),
                                        resume = std::move(resume)](base::StreamWriter& out) {
      // The rest of the call runs here. Each question is written to this stream, and elicitConfirm
      // blocks until it is settled.
      base::mcp::Reply done = resume([&](const base::Context& c, const std::string& question) {
        return elicitConfirm(*self, c, out, sid, question);
      });
      // An error also goes out as an event under the call's own id, since the response is already
      // a stream.
      const std::string answer = done.error ? rpc::ErrorText(id, done.error->code, done.error->message)
                                            : rpc::ResultText(id, done.result);
      (void)out.Write(SSEEvent(answer));  // a client that has gone hears nothing
    });
    return r;
  });
  if (h.cfg_.ListResources) {
    m.emplace_back("resources/list", [&h](Exchange& ex) { return toReply(listResources(h, ex.ctx)); });
    // Reading is offered only together with listing: a host that sets ReadResource alone gets
    // neither method.
    if (h.cfg_.ReadResource) {
      m.emplace_back("resources/read", [&h](Exchange& ex) { return toReply(readResource(h, ex.ctx, ex.Params())); });
    }
  }
  if (h.cfg_.ListPrompts) {
    m.emplace_back("prompts/list", [&h](Exchange& ex) { return toReply(listPrompts(h, ex.ctx)); });
    // The same pairing as for resources: GetPrompt without ListPrompts is not served.
    if (h.cfg_.GetPrompt) {
      m.emplace_back("prompts/get", [&h](Exchange& ex) { return toReply(getPrompt(h, ex.ctx, ex.Params())); });
    }
  }
  return m;
}

}  // namespace corvantix::mcpserver
