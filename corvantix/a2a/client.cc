/*
 * Turns the skills of a remote agent into tools and runs the exchange behind them. AgentTools
 * fetches the card and passes its values to skillTool, which packs them into one shared read-only
 * record. A tool call enters that record's run, which posts the task through jsonRPC and polls
 * until there is an outcome. Helpers report failure as a Result error; run turns it into an
 * error-flagged result with what callState has gathered.
 */
#include "corvantix/a2a/client.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/http/http_client.h"
#include "base/json/record.h"
#include "base/random.h"
#include "base/strings.h"
#include "corvantix/client.h"

namespace corvantix::a2a {

namespace {

void setHeaders(base::HttpHeaders& out, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) out.Set(canonicalHeader(name), value);
}

// The whole exchange, body included, under a deadline of `timeout`:
// status and body, or the transport's error.
base::Result<base::HttpResponse> send(const base::Context& ctx, base::HttpRequest req,
                                      std::chrono::milliseconds timeout) {
  // The deadline sits on a derived context, so when it passes, ctx itself has not ended. run
  // relies on this to tell a slow exchange from a canceled call.
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  base::Result<base::HttpResponse> r = base::HttpClient::Default()->Do(dctx, req);
  cancel();
  return r;
}

base::Error statusError(const base::HttpResponse& r) {
  return base::Error::New("HTTP " + std::to_string(r.Status) + ": " + r.Body);
}

std::string joinTexts(const std::vector<A2APart>& parts) {
  std::vector<std::string> texts;
  for (const A2APart& p : parts) {
    // A text part without Text is skipped, but an empty string still counts: "a" and "" join to
    // "a\n".
    if (p.Kind == "text" && p.Text) texts.push_back(*p.Text);
  }
  return base::Join(texts, "\n");
}

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// What one call knows so far, for its metadata.
struct callState {
  std::string agent;                                  // agent name
  std::string taskID;                                 // from SendMessage
  std::string state = "submitted";                    // last known state
  int64_t polls = 0;                                  // GetTask polls that succeeded
  std::chrono::steady_clock::time_point start;        // call start

  // Copies the fields as they are now, so state must be up to date first. Before SendMessage is
  // answered, taskId is empty.
  ToolResult result(std::string output, bool isError) const {
    ToolResult r;
    r.Output = std::move(output);
    r.IsError = isError;
    r.Metadata = base::Json{{"agent", agent},
                            {"taskId", taskID},
                            {"state", state},
                            {"polls", polls},
                            {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()}};
    return r;
  }
  // Sets the local state before result copies it. No request goes to the agent, so this tells that
  // the wait ended, not that the remote work did.
  ToolResult canceled() {
    state = "canceled";
    return result("A2A task " + taskID + " canceled", true);
  }
};

// A task that does not decode becomes an empty one. run takes its empty State as no news, keeps
// the last known state and polls on.
A2ATask decodeTask(const base::Json& j) {
  base::Result<A2ATask> t = A2ATaskFromJson(j);
  return t.ok() ? std::move(*t) : A2ATask{};
}

// What a tool keeps from the card and the agent record.
struct skillCall {
  std::chrono::milliseconds timeout;  // call time-out
  Agent agent;                        // headers unexpanded
  std::string agentName;              // card name or "agent"
  std::string endpoint;               // JSON-RPC URL
  std::chrono::milliseconds poll;     // pause before each poll

  // Changing values live in locals, so simultaneous calls share no progress. cs sits outside the
  // try so that the handlers can report the state reached.
  ToolResult run(const base::Json& args, const ToolContext* tc) const {
    callState cs;
    cs.agent = agentName;
    cs.start = std::chrono::steady_clock::now();
    try {
      std::chrono::milliseconds limit = timeout;
      // A positive Timeout in the tool context replaces the agent's, shorter or longer: 5000
      // against 300000 makes the limit 5 s.
      if (tc != nullptr && tc->Timeout > 0) limit = std::chrono::milliseconds(tc->Timeout);
      base::Context ctx = tc != nullptr ? tc->Ctx : base::Background();
      std::map<std::string, std::string> headers = expandHeaders(agent.Headers);
      std::string task;
      if (args.is_object()) {
        if (auto it = args.find("task"); it != args.end()) task = toStr(*it);
      }
      base::Result<std::string> mid = base::NewUUID();
      if (!mid.ok()) return cs.result(mid.error().message(), true);
      // "blocking" false asks for a reply before the work is done, as the loop below does the
      // waiting. A missing "task" is sent as empty text.
      base::Json params = {
          {"message", {{"role", "user"}, {"messageId", *mid}, {"parts", base::Json::array({{{"kind", "text"}, {"text", task}}})}}},
          {"configuration", {{"blocking", false}}}};
      base::Result<base::Json> sent = jsonRPC(ctx, endpoint, "SendMessage", params, headers, limit);
      if (!sent.ok()) {
        // An ended caller context also shows up as a failed exchange, so it is checked first. When
        // only the exchange's own deadline passed, the transport error is returned instead.
        if (aborted(ctx)) return cs.canceled();
        return cs.result(sent.error().message(), true);
      }
      A2ATask t = decodeTask(*sent);
      cs.taskID = t.ID;
      if (!t.Status.State.empty()) cs.state = t.Status.State;
      for (;;) {
        // Final states are tested before cancellation and the limit, so an answer already received
        // is not lost. A task completed in the first reply returns with 0 polls. Any state outside
        // these three keeps the loop going.
        if (cs.state == "completed") return cs.result(extractOutput(t), false);
        if (cs.state == "failed" || cs.state == "canceled") {
          std::string out = "A2A task " + cs.taskID + " " + cs.state;
          if (std::string msg = statusMessageText(t); !msg.empty()) out += ": " + msg;
          return cs.result(out, true);
        }
        if (aborted(ctx)) return cs.canceled();
        // Tested before the pause: with limit 2500, poll 1000 and instant replies, the tests see
        // 0, 1000, 2000 and 3000 ms, so the call times out after 3 polls. Each request has its own
        // full deadline, so a call can last longer than limit.
        if (std::chrono::steady_clock::now() - cs.start >= limit) {
          return cs.result("A2A task " + cs.taskID + " timed out after " + std::to_string(limit.count()) +
                               "ms (state=" + cs.state + ")",
                           true);
        }
        sleepCtx(ctx, poll);
        if (aborted(ctx)) return cs.canceled();
        base::Result<base::Json> got = jsonRPC(ctx, endpoint, "GetTask", base::Json{{"id", cs.taskID}}, headers, limit);
        if (!got.ok()) {
          if (aborted(ctx)) return cs.canceled();
          return cs.result(got.error().message(), true);
        }
        t = decodeTask(*got);
        cs.polls++;
        if (!t.Status.State.empty()) cs.state = t.Status.State;
      }
    } catch (const std::exception& e) {
      return cs.result(e.what(), true);
    } catch (...) {
      return cs.result("unexpected failure", true);
    }
  }
};

}  // namespace

std::chrono::milliseconds timeout(const Agent& a) {
  return std::chrono::milliseconds(a.Timeout > 0 ? a.Timeout : 300000);
}

std::chrono::milliseconds pollEvery(const Agent& a) {
  return std::chrono::milliseconds(a.PollEvery > 0 ? a.PollEvery : 1000);
}

base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent) {
  // Expanded here for the card request alone; skillTool gets agent with its raw headers, which run
  // expands again at call time.
  std::map<std::string, std::string> headers = expandHeaders(agent.Headers);
  base::Result<AgentCard> card = fetchCard(ctx, agent.Card, headers, timeout(agent));
  if (!card.ok()) return card.error();
  std::string endpoint = card->URL.empty() ? originOf(agent.Card) : card->URL;
  std::string name = card->Name.empty() ? "agent" : card->Name;
  std::vector<Tool> tools;
  // A card without skills gives an empty list, not an error.
  for (const A2ASkill& s : card->Skills) tools.push_back(skillTool(name, endpoint, agent, s));
  return tools;
}

base::Result<AgentCard> fetchCard(const base::Context& ctx, const std::string& url,
                                  const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  base::HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  setHeaders(req.Headers, headers);
  base::Result<base::HttpResponse> r = send(ctx, std::move(req), timeout);
  if (!r.ok()) return r.error();
  if (r->Status < 200 || r->Status > 299) return statusError(*r);
  return ParseAgentCard(r->Body);
}

base::Json taskSchema() {
  return base::Json{
      {"type", "object"},
      {"properties",
       {{"task", {{"type", "string"}, {"description", "The task to send to the agent, in natural language."}}}}},
      {"required", base::Json::array({"task"})},
      {"additionalProperties", false}};
}

Tool skillTool(const std::string& agentName, const std::string& endpoint, const Agent& agent, const A2ASkill& skill) {
  // The tool's name prefers the ID, its description the readable name: ID "sum", Name "Summarize"
  // and no description give the description "Summarize".
  std::string id = skill.ID.empty() ? skill.Name : skill.ID;
  Tool t;
  t.Name = Sanitize(agentName) + "_" + Sanitize(id);
  t.Description = !skill.Description.empty() ? skill.Description : !skill.Name.empty() ? skill.Name : id;
  t.InputSchema = taskSchema();
  t.Source = "a2a";
  // Fields are filled by position, and timeout and poll share a type, so swapping them would still
  // compile. Copies of the tool share the record, which lives as long as the last of them.
  auto call = std::make_shared<const skillCall>(skillCall{timeout(agent), agent, agentName, endpoint, pollEvery(agent)});
  t.Execute = [call](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return call->run(args, tc);
  };
  return t;
}

base::Result<base::Json> jsonRPC(const base::Context& ctx, const std::string& endpoint, const std::string& method,
                                 const base::Json& params, const std::map<std::string, std::string>& headers,
                                 std::chrono::milliseconds timeout) {
  base::Result<std::string> id = base::NewUUID();
  if (!id.ok()) return id.error();
  base::OrderedJson body = base::OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = *id;
  body["method"] = method;
  body["params"] = base::OrderedCopy(params);
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = endpoint;
  req.Body = base::Marshal(body);
  req.Headers.Set("Content-Type", "application/json");
  setHeaders(req.Headers, headers);
  base::Result<base::HttpResponse> r = send(ctx, std::move(req), timeout);
  if (!r.ok()) return r.error();
  if (r->Status < 200 || r->Status > 299) return statusError(*r);

  return rpcReply(r->Body);
}

base::Result<base::Json> rpcReply(std::string_view body) {
  base::Result<base::Json> reply = base::Parse(body);
  // An unreadable reply is a null result, not an error; during polling it leads to an empty task
  // and another try.
  if (!reply.ok() || !reply->is_object()) return base::Json();
  base::RecordReader rd(*reply);
  base::Json result;
  rd.Any("result", &result);
  base::RecordReader err = rd.Object("error");
  std::string message;
  int64_t code = 0;
  err.String("message", &message);
  err.Int("code", &code);
  // Comes after the error fields are read, so that a failed read among them also gives null.
  if (!rd.ok()) return base::Json();
  if (err.present()) {
    if (message.empty()) {
      // Code 0, also the default for a missing code, is left out and the trailing space trimmed,
      // giving "JSON-RPC error"; -32601 gives "JSON-RPC error -32601".
      message = std::string(base::TrimSpace("JSON-RPC error " + (code != 0 ? std::to_string(code) : std::string())));
    }
    return base::Error::New(message);
  }
  return result;
}

std::string extractOutput(const A2ATask& t) {
  std::vector<std::string> texts;
  for (const A2AArtifact& a : t.Artifacts) {
    for (const A2APart& p : a.Parts) {
      if (p.Kind == "text" && p.Text) texts.push_back(*p.Text);
    }
  }
  // Asks whether there were text parts, not what they hold: a single empty text returns "" here
  // and the history is not consulted.
  if (!texts.empty()) return base::Join(texts, "\n");
  for (auto it = t.History.rbegin(); it != t.History.rend(); ++it) {
    if (it->Role != "agent") continue;
    if (std::string s = joinTexts(it->Parts); !s.empty()) return s;
  }
  return "";
}

std::string statusMessageText(const A2ATask& t) {
  if (!t.Status.Message) return "";
  return joinTexts(t.Status.Message->Parts);
}

std::string originOf(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(url);
  }
  size_t p = url.find("://");
  if (p == std::string_view::npos || !validScheme(url.substr(0, p))) return std::string(url);
  std::string_view rest = url.substr(p + 3);
  // The path is cut off before the search for '@', so an '@' in the path is not taken for the end
  // of the user info. A port stays with the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::string(url);
  return std::string(url.substr(0, p)) + "://" + std::string(rest);
}

bool terminal(std::string_view state) { return state == "completed" || state == "failed" || state == "canceled"; }

bool aborted(const base::Context& ctx) { return ctx.Done(); }

void sleepCtx(const base::Context& ctx, std::chrono::milliseconds d) {
  (void)ctx.Sleep(d);  // an ended context only cuts the wait short; the caller checks it
}

std::string canonicalHeader(std::string_view name) {
  for (char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {
// Linking this library in is what lets toolkits import remote agents.
[[maybe_unused]] const bool kClientPlugged = [] {
  (void)SetAgentToolsProvider(&AgentTools);  // nothing was plugged in before
  return true;
}();
}  // namespace

}  // namespace corvantix::a2a
