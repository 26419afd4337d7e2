// The endpoint's methods: ping, tools, resources, prompts, and served tool
// calls with the host's policy and confirmation through elicitation.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json/record.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/local_server.h"
#include "corvantix/mcpserver/results.h"

namespace corvantix {

namespace rpc = base::jsonrpc;

namespace {

using Steady = std::chrono::steady_clock;

void putText(base::OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void putBool(base::OrderedJson& o, const char* key, const std::optional<bool>& v) {
  if (v) o[key] = *v;
}

// A result of the endpoint's own making: text and the error flag only.
ToolResult failed(std::string text) {
  ToolResult r;
  r.Output = std::move(text);
  r.IsError = true;
  return r;
}

// Counts a call while it is handled, in whatever thread it ends: until
// Done, or until it is dropped unfinished.
struct ActiveCall {
  std::shared_ptr<MCPHTTPHandler::State> st;  // whose counter
  std::atomic<bool> counted{true};            // still counted
  explicit ActiveCall(std::shared_ptr<MCPHTTPHandler::State> s) : st(std::move(s)) { st->active++; }
  ~ActiveCall() { Done(); }
  void Done() {
    if (counted.exchange(false)) st->active--;
  }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
};

}  // namespace

base::OrderedJson McpWireTool(const Tool& t) {
  base::OrderedJson o = base::OrderedJson::object();
  o["name"] = t.Name;
  o["description"] = t.Description;
  o["inputSchema"] = t.InputSchema.is_null() ? base::OrderedJson{{"type", "object"}} : base::OrderedCopy(t.InputSchema);
  if (!t.OutputSchema.is_null()) o["outputSchema"] = base::OrderedCopy(t.OutputSchema);
  base::OrderedJson ann = base::OrderedJson::object();
  if (t.Annotations) {
    putText(ann, "title", t.Annotations->Title);
    putBool(ann, "readOnlyHint", t.Annotations->ReadOnlyHint);
    putBool(ann, "destructiveHint", t.Annotations->DestructiveHint);
    putBool(ann, "idempotentHint", t.Annotations->IdempotentHint);
    putBool(ann, "openWorldHint", t.Annotations->OpenWorldHint);
  } else if (t.Hints) {
    ann["readOnlyHint"] = t.Hints->ReadOnly;
    ann["destructiveHint"] = t.Hints->Destructive;
    ann["openWorldHint"] = t.Hints->OpenWorld;
  }
  if (!ann.empty()) o["annotations"] = std::move(ann);
  return o;
}

base::Result<std::vector<Tool>> MCPHTTPHandler::tools(const base::Context& ctx) const {
  if (platform_) return platform_->tools;
  if (cfg_.ListTools) return cfg_.ListTools(ctx);
  return tk_ ? tk_->Tools() : std::vector<Tool>{};
}

std::optional<Tool> MCPHTTPHandler::findTool(const base::Context& ctx, const std::string& name,
                                             base::Error* err) const {
  if (!platform_ && !cfg_.ListTools) {
    // Names are unique in a toolkit: no need to copy the whole list.
    if (tk_ == nullptr) return std::nullopt;
    return tk_->Get(name);
  }
  base::Result<std::vector<Tool>> list = tools(ctx);
  if (!list.ok()) {
    *err = list.error();
    return std::nullopt;
  }
  for (Tool& t : *list) {
    if (t.Name == name) return std::move(t);
  }
  return std::nullopt;
}

MCPHTTPHandler::Outcome MCPHTTPHandler::dispatch(const base::Context& ctx, RpcWriter* w, const std::string& sid,
                                                 const std::string& method, const base::Json& params) {
  Outcome o;
  auto fail = [&](int code, std::string msg) {
    o.error = std::make_pair(code, std::move(msg));
    return o;
  };
  if (method == "ping") {
    o.result = base::OrderedJson::object();
    return o;
  }
  if (method == "tools/list") {
    base::Result<std::vector<Tool>> list = tools(ctx);
    if (!list.ok()) return fail(rpc::kInternalError, list.error().message());
    base::OrderedJson arr = base::OrderedJson::array();
    for (const Tool& t : *list) arr.push_back(platform_ ? McpToolFor(t) : McpWireTool(t));
    o.result = {{"tools", std::move(arr)}};
    return o;
  }
  if (method == "tools/call") return platform_ ? platformCall(ctx, params) : callTool(ctx, w, sid, params);
  if (method == "resources/list" && cfg_.ListResources) {
    base::Result<std::vector<MCPResource>> list = cfg_.ListResources(ctx);
    if (!list.ok()) return fail(rpc::kInternalError, list.error().message());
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
    o.result = {{"resources", std::move(arr)}};
    return o;
  }
  if (method == "resources/read" && cfg_.ListResources && cfg_.ReadResource) {
    std::string uri;
    if (params.is_object()) {
      base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
      if (!rd.String("uri", &uri) || !rd.ok()) uri.clear();
    }
    base::Result<std::vector<MCPResourceContent>> got = cfg_.ReadResource(ctx, uri);
    if (!got.ok()) return fail(-32002, got.error().message());
    base::OrderedJson arr = base::OrderedJson::array();
    for (const MCPResourceContent& c : *got) {
      base::OrderedJson j = base::OrderedJson::object();
      putText(j, "uri", c.URI);
      putText(j, "mimeType", c.MimeType);
      putText(j, "blob", c.Blob);
      if (c.Blob.empty()) j["text"] = c.Text;
      arr.push_back(std::move(j));
    }
    o.result = {{"contents", std::move(arr)}};
    return o;
  }
  if (method == "prompts/list" && cfg_.ListPrompts) {
    base::Result<std::vector<MCPPrompt>> list = cfg_.ListPrompts(ctx);
    if (!list.ok()) return fail(rpc::kInternalError, list.error().message());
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
          if (a.Required) aj["required"] = true;
          args.push_back(std::move(aj));
        }
        j["arguments"] = std::move(args);
      }
      arr.push_back(std::move(j));
    }
    o.result = {{"prompts", std::move(arr)}};
    return o;
  }
  if (method == "prompts/get" && cfg_.ListPrompts && cfg_.GetPrompt) {
    std::string name;
    std::map<std::string, std::string> args;
    bool ok = params.is_object() || params.is_null();
    if (params.is_object()) {
      base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
      rd.String("name", &name);
      base::RecordReader a = rd.Object("arguments");
      if (a.present()) {
        for (auto& [k, v] : a.value()->items()) {
          if (!v.is_string()) {
            ok = false;
            break;
          }
          args[k] = v.get<std::string>();
        }
      }
      ok = ok && rd.ok();
    }
    if (!ok) return fail(rpc::kInvalidParams, "invalid params");
    base::Result<MCPPromptResult> got = cfg_.GetPrompt(ctx, name, args);
    if (!got.ok()) return fail(rpc::kInvalidParams, got.error().message());
    base::OrderedJson msgs = base::OrderedJson::array();
    for (const MCPPromptMessage& m : got->Messages) {
      base::OrderedJson content = {{"type", "text"}, {"text", m.Text}};
      base::OrderedJson mj = base::OrderedJson::object();
      mj["role"] = m.Role;
      mj["content"] = std::move(content);
      msgs.push_back(std::move(mj));
    }
    base::OrderedJson r = base::OrderedJson::object();
    putText(r, "description", got->Description);
    r["messages"] = std::move(msgs);
    o.result = std::move(r);
    return o;
  }
  return fail(rpc::kMethodNotFound, "method not found: " + method);
}

bool MCPHTTPHandler::canElicit(const std::string& sid) const {
  if (sid.empty()) return false;
  std::lock_guard lk(state_->mu);
  auto it = state_->caps.find(sid);
  return it != state_->caps.end() && it->second;
}

MCPHTTPHandler::Outcome MCPHTTPHandler::callTool(const base::Context& ctx, RpcWriter* w, const std::string& sid,
                                                 const base::Json& params) {
  Outcome o;
  auto fail = [&](int code, std::string msg) {
    o.error = std::make_pair(code, std::move(msg));
    return o;
  };
  std::string name;
  base::Json rawArgs;
  bool argsGiven = false;
  if (!params.is_object() && !params.is_null()) return fail(rpc::kInvalidParams, "invalid params");
  if (params.is_object()) {
    base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
    rd.String("name", &name);
    if (!rd.ok()) return fail(rpc::kInvalidParams, "invalid params");
    if (auto it = params.find("arguments"); it != params.end()) {
      rawArgs = *it;
      argsGiven = !it->is_null();
    }
  }
  base::Error listErr;
  std::optional<Tool> found = findTool(ctx, name, &listErr);
  if (listErr) return fail(rpc::kInternalError, listErr.message());
  if (!found || !found->Execute) return fail(rpc::kInvalidParams, "tool not found: " + name);

  auto encode = [](ToolResult r) { return ToolResultToMcp(r); };
  base::Json args = base::Json::object();
  std::string rawText = "{}";
  if (argsGiven) {
    if (!rawArgs.is_object()) {
      std::shared_ptr<const MCPRequest> hr = RequestFrom(ctx);
      if (hr && hr->Header("MCP-Protocol-Version") == kMcpRevision20251125) {
        o.result = encode(failed("invalid arguments: must be an object"));
        return o;
      }
      return fail(rpc::kInvalidParams, "arguments must be an object");
    }
    args = rawArgs;
    rawText = base::Marshal(rawArgs);
  }

  // Everything below ends in one result and one event.
  struct Call {
    Tool tool;                   // the tool
    base::Json args;             // its arguments
    MCPCallEvent ev;             // the event being filled
    Steady::time_point start;    // when handling began
    std::string confirm;         // the question, when a confirmation is to be asked
  };
  auto call = std::make_shared<Call>();
  call->start = Steady::now();
  call->tool = std::move(*found);
  call->args = std::move(args);
  call->ev.Name = call->tool.Name;
  call->ev.Source = call->tool.Source;
  call->ev.Decision = kDecisionAllow;
  call->ev.Identity = IdentityFrom(ctx);
  call->ev.SessionID = sid;
  auto active = std::make_shared<ActiveCall>(state_);

  std::optional<ToolResult> settled;
  if (cfg_.BeforeCall) {
    base::Result<MCPDecision> d = cfg_.BeforeCall(ctx, call->tool, rawText);
    MCPDecision dec = d.ok() ? *d : MCPDecision{kDecisionDeny, d.error().message(), std::nullopt};
    if (dec.Kind.empty()) dec.Kind = kDecisionAllow;
    call->ev.Decision = dec.Kind;
    if (dec.Kind == kDecisionDeny) {
      settled = dec.Result ? *dec.Result : failed(dec.Message.empty() ? "denied" : dec.Message);
    } else if (dec.Kind == kDecisionConfirm) {
      if (!canElicit(sid)) {
        settled = dec.Result ? *dec.Result : failed("confirmation required: " + dec.Message);
      } else {
        call->confirm = dec.Message.empty() ? "Confirm this action?" : dec.Message;
      }
    }
  }

  // Runs the tool (unless settled) and finishes: the JSON result and the event.
  auto self = shared_from_this();
  auto finish = [self, call, active](const base::Context& c, RpcWriter* sw, std::optional<ToolResult> r) {
    if (!r && !call->confirm.empty()) {
      base::Result<bool> yes = self->elicitConfirm(c, *sw, call->ev.SessionID, call->confirm);
      if (!yes.ok()) {
        r = failed("confirmation failed: " + yes.error().message());
      } else if (!*yes) {
        r = failed("declined");
      }
    }
    if (!r) {
      ToolContext tc;
      tc.Ctx = c;
      base::Result<ToolResult> got = call->tool.Execute(call->args, &tc);
      if (got.ok()) {
        r = std::move(*got);
      } else {
        call->ev.Err = got.error();
        r = failed(got.error().message());
      }
    }
    base::OrderedJson wire = ToolResultToMcp(*r);
    std::string text = base::Marshal(wire);
    call->ev.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - call->start).count();
    call->ev.IsError = r->IsError;
    call->ev.ResultBytes = static_cast<int64_t>(text.size());
    if (self->cfg_.OnCall) {
      try {
        self->cfg_.OnCall(call->ev);
      } catch (...) {
        // A failing host callback must not change the call's answer.
      }
    }
    active->Done();
    return wire;
  };

  if (!settled && !call->confirm.empty() && w->out == nullptr) {
    // The confirmation goes out on this call's own response, which becomes
    // an event stream; the call goes on in that stream's writer.
    base::Json id = w->id;
    base::Context c = ctx;
    w->res->SetHeader("Cache-Control", "no-cache");
    w->res->Stream("text/event-stream", [finish, id, c](base::StreamWriter& out) {
      RpcWriter sw;
      sw.out = &out;
      sw.id = id;
      base::OrderedJson wire = finish(c, &sw, std::nullopt);
      (void)sw.event(rpc::ResultAnswer(id, std::move(wire)));  // a client that has gone hears nothing
    });
    o.deferred = true;
    return o;
  }
  o.result = finish(ctx, w, std::move(settled));
  return o;
}

base::Result<bool> MCPHTTPHandler::elicitConfirm(const base::Context& ctx, RpcWriter& w, const std::string& sid,
                                                 const std::string& message) {
  const std::string id = fmt::format("corvantix-confirm-{}", ++seq_);
  const std::string key = sid + '\0' + id;
  auto slot = std::make_shared<State::Slot>();
  {
    std::lock_guard lk(state_->mu);
    state_->pending[key] = slot;
  }
  struct Unpend {
    State* st;
    std::string key;
    ~Unpend() {
      std::lock_guard lk(st->mu);
      st->pending.erase(key);
    }
  } unpend{state_.get(), key};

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
  if (base::Error e = w.event(req)) return e;

  auto [wctx, cancel] = base::WithTimeout(ctx, cfg_.ConfirmTimeout);
  base::CancelRegistration reg = wctx.OnCancel([slot] {
    std::lock_guard lk(slot->mu);
    slot->cut = true;
    slot->cv.notify_all();
  });
  std::optional<base::Json> got;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->msg.has_value() || slot->cut; });
    got = slot->msg;
  }
  base::Error ended = wctx.Err();
  reg.Stop();
  cancel();
  if (!got) return ended ? ended : base::Error::New("confirmation wait ended");
  if (auto e = got->find("error"); e != got->end() && !e->is_null()) return base::Error::New("client returned an error");
  std::string action;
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

}  // namespace corvantix
