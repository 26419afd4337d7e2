/*
 * Binds one listener, checks where each request comes from, and turns JSON-RPC calls into tasks
 * that run after the reply has gone out. A POST passes from serve to rpc to A2ARpcAnswer, which
 * saves the task and hands it to a starter; the starter puts fulfil on the worker pool. Request
 * threads and task threads meet only in the task store, where a later GetTask finds what fulfil
 * saved. StartA2AServer sets up the store, the MCP route and the base URL before the serving
 * thread starts, because the handler reads them without a lock.
 */
#include "corvantix/a2a/server.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "base/http/http_server.h"
#include "base/http/local_guard.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/threads.h"
#include "corvantix/mcpserver/local_server.h"

namespace corvantix::a2a {

namespace {

// The first three codes are the ones JSON-RPC 2.0 reserves; -32001 lies in the range -32000 to
// -32099 that it leaves to servers.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;
constexpr int kTaskNotFound = -32001;

// The caller names the one outcome member, "result" or "error", so a reply never carries both. The
// id goes back with the JSON type it came with, so 7 stays a number and "7" a text.
base::OrderedJson rpcReply(const base::Json& id, const char* member, base::OrderedJson value) {
  base::OrderedJson o = base::OrderedJson::object();
  o["jsonrpc"] = "2.0";
  o["id"] = base::OrderedCopy(id);
  o[member] = std::move(value);
  return o;
}

// Callers that could not read the request pass nullptr as the id, which becomes JSON null.
base::OrderedJson rpcError(const base::Json& id, int code, std::string message) {
  base::OrderedJson e = base::OrderedJson::object();
  e["code"] = code;
  e["message"] = std::move(message);
  return rpcReply(id, "error", std::move(e));
}

// The params of SendMessage as far as this server reads them.
struct sendParams {
  std::string text;       // the text parts joined
  std::string contextID;  // message.contextId
};

// Returns nullopt when a member has the wrong JSON type, which differs from a message that decodes
// but has no text. Type errors are judged once, at the end, so the loop needs no checks of its
// own.
std::optional<sendParams> readSendParams(const base::Json* params) {
  if (params == nullptr || !params->is_object()) return std::nullopt;
  base::RecordReader r(*params);
  base::RecordReader msg = r.Object("message");
  sendParams out;
  std::string ignored;
  // The role and messageId are read for their type alone: a number in either makes the params
  // undecodable, while their values are dropped.
  msg.String("role", &ignored);
  msg.String("messageId", &ignored);
  msg.String("contextId", &out.contextID);
  for (const base::RecordReader& p : msg.Member("parts").Elements()) {
    if (p.present() && !p.value()->is_object()) p.Fail("an object");
    std::string kind, text;
    p.String("kind", &kind);
    p.String("text", &text);
    // Parts of another kind are skipped, not refused: text "ab", a part of kind "file" and text
    // "cd" give "abcd".
    if (kind == "text") out.text += text;
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

// The id of GetTask's params; "" when they do not decode.
std::string readTaskID(const base::Json* params) {
  // Bad params and an empty id look the same to the caller, and both are then looked up as the id
  // "".
  if (params == nullptr || !params->is_object()) return "";
  base::RecordReader r(*params);
  std::string id;
  r.String("id", &id);
  return r.ok() ? id : "";
}

// The host of a Host header, without its port or square brackets.
std::string hostOnly(std::string_view host) {
  // An IPv6 host is cut at its bracket, since its own colons would mislead the port search below:
  // for "[::1]:8080" the bracket is at 4, so 3 characters from 1 give "::1".
  if (!host.empty() && host.front() == '[') return std::string(host.substr(1, host.find(']') - 1));
  // "localhost:8080" gives "localhost"; with no colon rfind returns npos and the whole text is
  // kept.
  return std::string(host.substr(0, host.rfind(':')));
}

bool loopbackHost(const std::string& host) {
  return base::LocalHost(host) || host.rfind("127.", 0) == 0;
}

// The "host[:port]" of an Origin value, lower case; "" when it is no URL.
std::string originHost(std::string_view origin) {
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return "";
  std::string_view rest = origin.substr(p + 3);
  rest = rest.substr(0, rest.find('/'));
  return base::ToLowerAscii(rest);
}

// A browser page of another site may not drive this server; one of this
// computer, or of the very address asked for, may.
bool foreignOrigin(const base::Request& req) {
  std::string origin = req.Header("Origin");
  // Clients other than browsers usually send no Origin, so its absence has to pass.
  if (origin.empty() || base::LocalOrigin(origin)) return false;
  std::string host = originHost(origin);
  // An Origin that is no URL, such as the "null" browsers send for sandboxed pages, gives an empty
  // host and counts as foreign. The comparison includes the port, so a page on box:3000 is foreign
  // to box:8080.
  return host.empty() || host != base::ToLowerAscii(req.Host());
}

// Parameters and letter case do not matter: "Application/JSON; charset=utf-8" passes.
bool jsonContentType(const std::string& ct) {
  std::string_view media = ct;
  media = media.substr(0, media.find(';'));
  return base::ToLowerAscii(base::TrimSpace(media)) == "application/json";
}

// The message id stays empty, so the JSON form has no "messageId" key.
A2AMessage agentMessage(std::string text) {
  A2AMessage m;
  m.Role = "agent";
  m.Parts.push_back(TextPart(std::move(text)));
  return m;
}

// The running server. The HTTP handler holds a plain pointer to it: the
// listener is stopped (in the destructor at the latest) before it goes.
struct a2aServer {
  std::shared_ptr<A2AConfig> a2a;               // null: no A2A routes
  std::vector<SkillInfo> skills;                // for the card
  std::shared_ptr<TaskStore> store;             // null without A2A
  TaskRunner runTask;                           // answers tasks
  std::function<void(const OnTaskEvent&)> onTask;  // may be empty
  std::optional<GuardedMcpServer> mcp;          // the /mcp route when on
  bool loopback = true;                         // bound to a loopback host
  std::string host;                             // the host bound, as configured
  std::string url;                              // base URL, set before serving
  base::WorkerPool pool{"vd-a2a-task", {.Workers = kTaskWorkers, .QueueLimit = kTaskQueue}};
  std::unique_ptr<base::HttpServer> http;       // the listener
  base::Threads serving{"vd-a2a-serve"};        // runs http->Serve

  // The order matters. The listener stops first because its handler uses this object and queues
  // tasks; then the thread running Serve can end; the pool comes last, when no request can add to
  // it.
  ~a2aServer() {
    // The listener is null when starting failed before it was made, for example on an invalid
    // port.
    if (http) http->Stop();
    serving.Stop();
    pool.Stop();  // tasks already queued still run and save their records
  }

  void serve(base::Request& req, base::Response& res) {
    if (loopback && !base::LocalHost(req.Host()) && hostOnly(req.Host()) != host) {
      return res.Error(403, "this A2A server answers requests for this computer only");
    }
    if (foreignOrigin(req)) return res.Error(403, "forbidden origin");
    // This must come before the POST branch, which takes any path and would otherwise swallow MCP
    // calls.
    if (mcp && req.Path() == "/mcp") return mcp->Handler(req, res);
    if (a2a && req.Method() == "GET" && req.Path() == "/.well-known/agent-card.json") {
      // The card is built anew for each request from the config and the skills handed over at
      // start.
      return res.Json(200, ServedAgentCardToJson(BuildAgentCard(a2a.get(), skills, url + "/")));
    }
    if (a2a && req.Method() == "POST") return rpc(req, res);
    res.Bytes(404, "text/plain; charset=utf-8", "not found");
  }

  void rpc(base::Request& req, base::Response& res) {
    // Browsers let a page send text/plain to another site without asking first, but
    // application/json needs a CORS preflight.
    if (!jsonContentType(req.Header("Content-Type"))) {
      return res.Error(415, "send Content-Type: application/json");
    }
    // The listener's limit may have been raised for MCP, so it is brought back down here, before
    // the body is read.
    req.SetBodyLimit(std::min(req.BodyLimit(), kRpcBodyLimit));
    base::Result<std::string> body = req.Body();
    if (!body.ok()) {
      if (body.error().Is(base::ErrBodyTooLarge())) return res.Error(413, "request body too large");
      return res.Error(400, "cannot read the request body");
    }
    // Called during A2ARpcAnswer on the request thread; a false return becomes the "Server busy"
    // error.
    TaskStarter start = [this](const std::string& id, const std::string& text, const std::string& contextID) {
      // Reserving first settles whether there is room before any work is handed over.
      base::Result<base::WorkerPool::Slot> slot = pool.Reserve();
      if (!slot.ok()) return false;
      // Everything is captured by value: the id and texts belong to the request and are gone once
      // it is answered, while the task may still be waiting.
      pool.Run(std::move(*slot), [id, text, contextID, st = store, run = runTask, on = onTask] {
        fulfil(id, text, contextID, st, run, on);
      });
      return true;
    };
    res.Json(200, A2ARpcAnswer(*body, *store, start));
  }
};

}  // namespace

base::OrderedJson ServedAgentCardToJson(const servedAgentCard& c) {
  // OrderedJson keeps the order of insertion, so the order of these assignments is the order in
  // the published card.
  base::OrderedJson o = base::OrderedJson::object();
  o["name"] = c.Name;
  o["description"] = c.Description;
  o["version"] = c.Version;
  o["protocolVersion"] = c.ProtocolVersion;
  base::OrderedJson caps = base::OrderedJson::object();
  caps["streaming"] = c.Streaming;
  caps["pushNotifications"] = c.PushNotifications;
  o["capabilities"] = std::move(caps);
  o["defaultInputModes"] = c.DefaultInputModes;
  o["defaultOutputModes"] = c.DefaultOutputModes;
  base::OrderedJson skills = base::OrderedJson::array();
  for (const auto& [name, description] : c.Skills) {
    base::OrderedJson s = base::OrderedJson::object();
    s["id"] = name;
    s["name"] = name;
    s["description"] = description;
    skills.push_back(std::move(s));
  }
  o["skills"] = std::move(skills);
  o["url"] = c.URL;
  if (c.Provider) {
    base::OrderedJson p = base::OrderedJson::object();
    p["organization"] = c.Provider->first;
    p["url"] = c.Provider->second;
    o["provider"] = std::move(p);
  }
  return o;
}

servedAgentCard BuildAgentCard(const A2AConfig* cfg, const std::vector<SkillInfo>& skills, const std::string& url) {
  servedAgentCard c;
  // An empty name or version in the config counts as unset and takes the default.
  c.Name = cfg && !cfg->Name.empty() ? cfg->Name : "corvantix-agent";
  c.Description = cfg ? cfg->Description : "";
  c.Version = cfg && !cfg->Version.empty() ? cfg->Version : "0.1.0";
  c.ProtocolVersion = "0.3.0";
  c.DefaultInputModes = {"text"};
  c.DefaultOutputModes = {"text"};
  for (const SkillInfo& s : skills) {
    // With no list in the config each skill is published; with an empty list none is. The order
    // stays the toolkit's: skills a, b, c with the list [c, a] publish a, then c.
    if (cfg && cfg->Skills && std::find(cfg->Skills->begin(), cfg->Skills->end(), s.Name) == cfg->Skills->end()) {
      continue;
    }
    c.Skills.emplace_back(s.Name, s.Description);
  }
  c.URL = url;
  if (cfg && cfg->Provider.is_object()) {
    std::string org, purl;
    // Decoding is lenient and its outcome is not checked, so a provider object with neither member
    // still yields a provider of two empty texts.
    base::RecordReader r(cfg->Provider, {.ignore_mismatch = true});
    r.String("organization", &org);
    r.String("url", &purl);
    c.Provider = std::make_pair(org, purl);
  }
  return c;
}

std::pair<std::string, std::string> splitAddr(std::string_view addr) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:80" splits into "[::1]" and "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {"127.0.0.1", std::string(addr)};
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  return {host, std::string(addr.substr(colon + 1))};
}

std::string baseURL(const std::string& host, int port) {
  // The wildcard addresses can be bound but are no address to call, so the URL names loopback
  // instead.
  std::string h = host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

std::string messageText(const base::Json* params) {
  std::optional<sendParams> p = readSendParams(params);
  return p ? p->text : "";
}

std::string messageContextID(const base::Json* params) {
  std::optional<sendParams> p = readSendParams(params);
  return p ? p->contextID : "";
}

void fulfil(const std::string& id, const std::string& text, const std::string& contextID,
            const std::shared_ptr<TaskStore>& store, const TaskRunner& runTask,
            const std::function<void(const OnTaskEvent&)>& onTask) {
  try {
    // Each save replaces the whole record, and these records are built afresh from the id, not
    // from the submitted one.
    A2ATask working;
    working.ID = id;
    working.Status.State = "working";
    (void)store->Save(working);  // a failed save leaves the earlier record, which is all a reader can get

    // Blocks this pool thread until the run ends; readers see "working" meanwhile.
    std::pair<RunResult, base::Error> run = runTask(text, contextID);
    A2ATask final;
    final.ID = id;
    OnTaskEvent ev;
    // The error is looked at first, so a failed run's result is ignored and ev.Result stays
    // absent.
    if (run.second) {
      final.Status.State = "failed";
      final.Status.Message = agentMessage(run.second.message());
    } else if (run.first.Status == "pending" && run.first.Pending) {
      final.Status.State = "input-required";
      final.Status.Message = agentMessage(run.first.Pending->Prompt);
      ev.Result = run.first;
    } else {
      final.Status.State = "completed";
      A2AArtifact art;
      base::Result<std::string> aid = base::NewUUID();
      if (aid.ok()) art.ArtifactID = std::move(*aid);  // without a random source the artifact goes unnamed
      art.Parts.push_back(TextPart(run.first.Text));
      final.Artifacts.push_back(std::move(art));
      ev.Result = run.first;
    }
    (void)store->Save(final);  // as above
    // The host hears of the task after the final save was tried, so a store lookup from the
    // callback can already find the outcome.
    if (onTask) {
      ev.ID = id;
      ev.Task = final;
      ev.State = final.Status.State;
      try {
        onTask(ev);
      } catch (...) {
        // The host's callback failing changes nothing about the task.
      }
    }
  } catch (...) {
    // A run that raised leaves the task "working"; the server goes on.
  }
}

base::OrderedJson A2ARpcAnswer(std::string_view body, TaskStore& store, const TaskStarter& start) {
  base::Result<base::Json> j = base::Parse(body);
  // A batch parses well but is an array, so it ends here too.
  if (!j.ok() || !j->is_object()) return rpcError(nullptr, kParseError, "Parse error");
  base::RecordReader r(*j);
  std::string method;
  r.String("method", &method);
  base::Json id;
  // Any JSON type is accepted, because the id is only echoed.
  r.Any("id", &id);
  const base::Json* params = r.Member("params").value();
  // A wrongly typed member, such as a numeric "method", is answered with a null id even if the id
  // was readable.
  if (!r.ok()) return rpcError(nullptr, kParseError, "Parse error");

  if (method == "GetTask") {
    std::string tid = readTaskID(params);
    base::Result<std::optional<A2ATask>> t = store.Get(tid);
    // A store error and a missing task get the same answer, so the client cannot tell them apart.
    if (t.ok() && t->has_value()) return rpcReply(id, "result", A2ATaskToJson(**t));
    return rpcError(id, kTaskNotFound, "Task not found: " + tid);
  }
  if (method == "SendMessage") {
    std::optional<sendParams> p = readSendParams(params);
    // Params that do not decode still make a task, with empty text and no context id.
    if (!p) p = sendParams{};
    base::Result<std::string> tid = base::NewUUID();
    if (!tid.ok()) return rpcError(id, kInternalError, "Internal error: " + tid.error().message());
    // This record must be saved before start is called: a worker may save "working" at once, and a
    // later "submitted" would overwrite it.
    A2ATask submitted;
    submitted.ID = *tid;
    submitted.ContextID = p->contextID;
    submitted.Status.State = "submitted";
    (void)store.Save(submitted);  // a store that cannot save shows as "Task not found" on GetTask
    if (!start(*tid, p->text, p->contextID)) {
      // Replaces the submitted record, which no worker will ever pick up, so that it does not stay
      // "submitted" in the store.
      A2ATask refused = submitted;
      refused.ContextID.clear();
      refused.Status.State = "failed";
      refused.Status.Message = agentMessage("Server busy: too many tasks waiting");
      (void)store.Save(refused);  // as above
      return rpcError(id, kInternalError, "Server busy: too many tasks waiting");
    }
    // Answers from the local record, so the client reads "submitted" even if a worker has already
    // moved the task on.
    return rpcReply(id, "result", A2ATaskToJson(submitted));
  }
  return rpcError(id, kMethodNotFound, "Method not found: " + method);
}

base::Result<std::shared_ptr<ServeHandle>> StartA2AServer(const startServerOptions& o) {
  auto [host, portText] = splitAddr(o.addr);
  // Shared because the returned handle's stop function keeps the server alive; on an early error
  // return this is the last reference and the destructor cleans up.
  auto st = std::make_shared<a2aServer>();
  st->a2a = o.a2a;
  st->skills = o.skills;
  st->runTask = o.runTask;
  st->onTask = o.onTask;
  if (o.a2a) {
    base::Result<std::shared_ptr<TaskStore>> store = ResolveStore(*o.a2a);
    if (!store.ok()) return store.error();
    st->store = std::move(*store);
  }
  // The listener has one default limit for all routes, so it takes the larger of the two; rpc
  // narrows it again for its own requests.
  size_t bodyLimit = kRpcBodyLimit;
  if (o.mcp) {
    base::Result<GuardedMcpServer> g = NewGuardedMcpServer(ExposedMcpTools(o.mcpTools, o.mcp.get()), o.mcp.get(), o.onCall);
    if (!g.ok()) return base::Error::Wrap("a2a: mcp token", g.error());
    bodyLimit = std::max(bodyLimit, g->BodyLimit);
    st->mcp = std::move(*g);
  }
  // Port 0 asks the system for a free port, which is what an address such as "localhost:" gets.
  int port = 0;
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check refuses trailing text such as "80x", ec catches numbers too large for an int,
    // and the range check catches 70000.
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
      return base::Error::New("listen tcp " + host + ":" + portText + ": invalid port");
    }
  }
  st->loopback = loopbackHost(host);
  st->host = host;
  base::ServerOptions opts;
  opts.DefaultBodyLimit = bodyLimit;
  // A plain pointer, because a shared one inside the handler would make the server own itself and
  // never be destroyed.
  a2aServer* raw = st.get();
  st->http = std::make_unique<base::HttpServer>([raw](base::Request& q, base::Response& s) { raw->serve(q, s); },
                                                opts);
  base::Result<int> bound = st->http->Bind(host, port);
  if (!bound.ok()) return bound.error();
  // Uses the port really bound, which differs from the one asked for when that was 0.
  st->url = baseURL(host, *bound);
  base::HttpServer* http = st->http.get();
  if (base::Error err = st->serving.Go([http](const base::Context&) { (void)http->Serve(); })) return err;
  if (!st->loopback) {
    base::Logf("[corvantix] A2A server on {}:{} asks no one for credentials: anyone who can reach it can run tasks",
               host, *bound);
  }
  std::string token = st->mcp ? st->mcp->Token : "";
  std::string url = st->url;
  return std::make_shared<ServeHandle>(
      url,
      [st]() -> base::Error {
        // Ends the listener only; the captured reference keeps the pool and the store alive for
        // tasks still running.
        st->http->Stop();
        return {};
      },
      std::move(token));
}

namespace {
// Linking this library in is what lets Serve of Toolkit start A2A servers.
[[maybe_unused]] const bool kServerPlugged = [] {
  (void)SetA2AServerStarter(&StartA2AServer);  // nothing was plugged in before
  // The value itself means nothing; initialising the constant is what runs the registration at
  // program start.
  return true;
}();
}  // namespace

}  // namespace corvantix::a2a
