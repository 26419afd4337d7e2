/*
 * Lets a host carry out tool calls itself and continue the halted run with their outcome. A relay
 * tool only produces a pending request; the host reads its calls, runs them and packs the outputs
 * into an answer. On resume that answer is parsed, the last assistant turn with calls is located,
 * and the transcript is rebuilt up to that turn with one result per call. The new run starts from
 * the rebuilt list, and the conversation variant loads the transcript before and saves it after a
 * successful run.
 */
#include "corvantix/run/relay.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/run.h"

namespace corvantix {
namespace {

// The member `key` of an object when it is text, else "".
std::string textOf(const base::Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool isAssistant(const base::Json& m) { return m.is_object() && textOf(m, "role") == "assistant"; }

// The type name an error text shows for a value ("null" for a missing one).
std::string typeName(const base::Json* v) { return v == nullptr ? "null" : std::string(v->type_name()); }

// "[a b c]": the keys of the answer's data, in byte order ("[]" for none).
std::string answerKeys(const base::Json& data) {
  std::vector<std::string> keys;
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  }
  // Sorting makes the error text the same whatever order the object iterates in.
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += " ";
    out += keys[i];
  }
  return out + "]";
}

}  // namespace

bool IsRelayRequest(const Request* req) { return isRelayRequest(req); }

// Input and Arguments are read independently; an entry with neither is still returned, so the
// result has one element per object in the list.
std::vector<RelayCall> RelayCallsOf(const Request* req) {
  std::vector<RelayCall> out;
  if (!IsRelayRequest(req) || !req->Data.is_object()) return out;
  auto calls = req->Data.find("calls");
  if (calls == req->Data.end() || !calls->is_array()) return out;
  for (const base::Json& c : *calls) {
    if (!c.is_object()) continue;
    RelayCall rc;
    rc.ID = textOf(c, "id");
    rc.Name = textOf(c, "name");
    rc.Arguments = textOf(c, "arguments");
    auto in = c.find("input");
    if (in != c.end() && in->is_object()) rc.Input = *in;
    out.push_back(std::move(rc));
  }
  return out;
}

Tool RelayTool(std::string name, std::string description, base::Json inputSchema) {
  Tool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.InputSchema = std::move(inputSchema);
  t.Source = kSourceRelay;
  // The capture reads t.Name because the parameter has already been moved from. The lambda owns
  // its copy and stays valid after the tool is moved or copied.
  t.Execute = [name = t.Name](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    Request req;
    req.Kind = "tool_call";
    req.Prompt = "relay " + name;
    // No id is set here: the tool does not pass one on, and stampRelayCallID fills in calls
    // without one. Arguments that are no object are sent as {}.
    base::Json call = {{"name", name}, {"input", args.is_object() ? args : base::Json::object()}};
    req.Data = {{"calls", base::Json::array({call})}};
    return Pending(std::move(req));
  };
  return t;
}

Answer AnswerOutput(const std::string& id, const std::string& output) {
  Answer a;
  a.ID = id;
  a.Ok = true;
  a.Data = {{"output", output}};
  return a;
}

Answer RelayAnswer(const std::string& id, const std::vector<RelayResult>& results) {
  base::Json list = base::Json::array();
  for (const RelayResult& r : results) list.push_back({{"id", r.ID}, {"output", r.Output}, {"isError", r.IsError}});
  Answer a;
  a.ID = id;
  a.Ok = true;
  a.Data = {{"results", std::move(list)}};
  return a;
}

// The two forms exclude each other. A "results" list is used even when it is empty, and "output"
// is then ignored; a "results" member of another type is passed over and "output" is tried. Data
// that is no object yields an empty value, not an error, leaving the caller to decide whether that
// is acceptable.
base::Result<relayResults> relayResultsOf(const Answer& answer) {
  relayResults out;
  const base::Json& data = answer.Data;
  if (!data.is_object()) return out;
  if (auto results = data.find("results"); results != data.end() && results->is_array()) {
    for (size_t i = 0; i < results->size(); ++i) {
      const base::Json& e = (*results)[i];
      if (!e.is_object()) {
        return base::Error::New(fmt::format(
            "corvantix: cannot resume — answer data[\"results\"][{}] is {}, want an object {{id, output, isError}}",
            i, typeName(&e)));
      }
      auto output = e.find("output");
      // The output must be text because it becomes the content of a tool message. One bad entry
      // fails the whole answer, so no partly read list is used.
      if (output == e.end() || !output->is_string()) {
        return base::Error::New(
            fmt::format("corvantix: cannot resume — answer data[\"results\"][{}].output is {}, want a string", i,
                        typeName(output == e.end() ? nullptr : &*output)));
      }
      RelayResult r;
      r.ID = textOf(e, "id");
      r.Output = output->get<std::string>();
      auto isErr = e.find("isError");
      // Anything but a boolean true counts as success, including the text "true".
      r.IsError = isErr != e.end() && isErr->is_boolean() && isErr->get<bool>();
      // For a repeated id the last entry wins; an entry without a text id is filed under "".
      // std::move is only a cast, so the key is looked up before the assignment empties r.
      out.byID[r.ID] = std::move(r);
    }
    return out;
  }
  if (auto output = data.find("output"); output != data.end()) {
    if (!output->is_string()) {
      return base::Error::New(fmt::format(
          "corvantix: cannot resume — answer data[\"output\"] is {}, want a string (build it with "
          "AnswerOutput(id, output))",
          typeName(&*output)));
    }
    RelayResult r;
    r.Output = output->get<std::string>();
    auto isErr = data.find("isError");
    r.IsError = isErr != data.end() && isErr->is_boolean() && isErr->get<bool>();
    out.single = std::move(r);
  }
  return out;
}

// Assistant messages without calls are passed over rather than ending the search. For [user,
// assistant with calls, tool, assistant text], the position is 1. A call without a text id
// contributes "", which keeps the ids aligned with the calls that are objects.
haltedTurnInfo haltedTurn(const std::vector<base::Json>& messages) {
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    const base::Json& m = messages[i];
    if (!isAssistant(m)) continue;
    auto calls = m.find("tool_calls");
    if (calls != m.end() && calls->is_array() && !calls->empty()) {
      haltedTurnInfo h{i, {}, false};
      for (const base::Json& c : *calls) {
        if (c.is_object()) h.ids.push_back(textOf(c, "id"));
      }
      return h;
    }
    auto content = m.find("content");
    if (content != m.end() && content->is_array()) {
      haltedTurnInfo h{i, {}, true};
      for (const base::Json& b : *content) {
        if (b.is_object() && textOf(b, "type") == "tool_use") h.ids.push_back(textOf(b, "id"));
      }
      // Plain content blocks without a tool_use do not make a halted turn, so the search continues
      // with earlier messages.
      if (!h.ids.empty()) return h;
    }
  }
  return {};
}

base::Result<std::vector<base::Json>> repairHaltedTurn(const std::vector<base::Json>& messages,
                                                       const Answer& answer, const Request& req) {
  haltedTurnInfo h = haltedTurn(messages);
  if (h.position < 0) {
    return base::Error::New("corvantix: cannot resume — the transcript has no halted assistant turn with tool calls");
  }
  // The data is parsed before Ok is looked at, so a malformed answer fails even when it declines.
  base::Result<relayResults> got = relayResultsOf(answer);
  if (!got.ok()) return got.error();
  const relayResults& res = *got;
  // An approval must bring at least one result, or each call would be reported as unanswered
  // although the host agreed. Partial cover passes: calls left out get an error result below.
  if (answer.Ok && res.byID.empty() && !res.single) {
    return base::Error::New(fmt::format(
        "corvantix: cannot resume — answer.Ok is true but its data carries no result the engine can read "
        "(expected data[\"output\"] as a string, or data[\"results\"] as an array of {{id, output, isError}}); "
        "build it with AnswerOutput(id, output) or RelayAnswer(id, results). Keys seen: {}",
        answerKeys(answer.Data)));
  }
  std::map<std::string, std::string> names;
  // emplace keeps the first name for a repeated id. An id without a known name is shown as itself
  // in the messages.
  for (const RelayCall& c : RelayCallsOf(&req)) names.emplace(c.ID, c.Name);
  auto nameOf = [&](const std::string& id) {
    auto it = names.find(id);
    return it != names.end() && !it->second.empty() ? it->second : id;
  };

  // The end iterator is exclusive, hence the + 1: position 3 keeps messages 0 to 3. Everything
  // after the turn is dropped, including results already there, so the loop below must write one
  // for each id.
  std::vector<base::Json> out(messages.begin(), messages.begin() + h.position + 1);
  const std::string reason = answer.Reason.empty() ? "declined" : answer.Reason;
  base::Json blocks = base::Json::array();
  for (size_t j = 0; j < h.ids.size(); ++j) {
    const std::string& id = h.ids[j];
    RelayResult r;
    // The order matters: a refusal covers all calls, then a result with a matching id is used,
    // then the single output, which belongs to the first call only. With ids [a, b] and the single
    // output "ok", a gets "ok" and b gets "no result supplied on resume for b" as an error.
    if (!answer.Ok) {
      r = RelayResult{id, "relay declined for " + nameOf(id) + ": " + reason, true};
    } else if (auto it = res.byID.find(id); it != res.byID.end()) {
      r = it->second;
    } else if (j == 0 && res.single) {
      r = *res.single;
      // The single output comes without an id, so it takes that of the call it answers.
      r.ID = id;
    } else {
      r = RelayResult{id, "no result supplied on resume for " + nameOf(id), true};
    }
    if (h.anthropic) {
      blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", r.Output}, {"is_error", r.IsError}});
    } else {
      // This form has no error member, so a failure shows only through the output text.
      out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", r.Output}});
    }
  }
  // The results of one turn go together into a single user message, after the loop has gathered
  // them.
  if (h.anthropic) out.push_back({{"role", "user"}, {"content", std::move(blocks)}});
  return out;
}

Client::RunOutcome Client::RunWithAnswer(const base::Context& ctx, const Toolkit* tk,
                                         const std::vector<base::Json>& messages, const Request& req,
                                         const Answer& answer) const {
  // Checked first, so an answer meant for another request cannot be written into this transcript.
  if (answer.ID != req.ID) {
    return {RunResult{}, base::Error::New(fmt::format(
                             "corvantix: cannot resume — answer id {} does not echo the pending request id {}",
                             base::Quote(answer.ID), base::Quote(req.ID)))};
  }
  if (messages.empty()) return {RunResult{}, base::Error::New("corvantix: cannot resume — no transcript supplied")};
  base::Result<std::vector<base::Json>> repaired = repairHaltedTurn(messages, answer, req);
  if (!repaired.ok()) return {RunResult{}, repaired.error()};
  return RunWithHistory(ctx, resumeMarker(), tk, *repaired);
}

// The stored conversation is changed only after a run without error. If the resume fails, nothing
// is saved here and the same request can be answered again. A run that ends pending once more
// carries no error, so its transcript is saved too.
Client::RunOutcome Client::AskWithAnswer(const base::Context& ctx, const Toolkit* tk, const std::string& convID,
                                         const Request& req, const Answer& answer) const {
  if (convID.empty()) return {RunResult{}, base::Error::New("corvantix: AskWithAnswer needs a conversation id")};
  base::Result<std::vector<base::Json>> stored = core_->store().Get(convID);
  if (!stored.ok()) return {RunResult{}, stored.error()};
  RunOutcome out = RunWithAnswer(ctx, tk, *stored, req, answer);
  if (out.second) return out;
  base::Error err = core_->store().Save(convID, out.first.Messages);
  // A failed save is reported next to the finished result, so the caller still has the messages
  // although the store does not.
  return {std::move(out.first), err};
}

}  // namespace corvantix
