#include "corvantix/wire/openai_wire.h"

#include "base/json/record.h"
#include "corvantix/toolkit.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/usage.h"

namespace corvantix::inline wire {

namespace {

// One tool call of a response.
struct wireCall {
  std::string id;         // the provider's call id
  std::string type;       // "function"
  std::string name;       // function name
  std::string arguments;  // raw argument text
};

// The parts of a response the loop reads.
struct wireResponse {
  bool hasChoice = false;       // the choices list was non-empty
  std::string content;          // first choice's message content
  std::vector<wireCall> calls;  // first choice's tool calls
  std::string finishReason;     // first choice's finish_reason
  base::Json usage;             // the usage object (null when absent)
};

// Decodes a chat-completions answer through the record reader: member
// names exact, absent and null members read as empty, any other type than
// the one wanted fails with the member's path.
base::Result<wireResponse> decodeChat(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  const base::Json& j = *parsed;
  wireResponse r;
  if (j.is_null()) return r;
  base::RecordReader body(j, base::RecordOptions{base::KeyMatch::kExact, false});
  body.Object();
  base::RecordReader usage = body.Member("usage");
  if (usage.present() && usage.value()->is_object()) r.usage = *usage.value();
  std::vector<base::RecordReader> choices = body.Member("choices").Elements();
  if (!choices.empty()) {
    r.hasChoice = true;
    const base::RecordReader& ch = choices[0];
    ch.Object();
    ch.String("finish_reason", &r.finishReason);
    base::RecordReader msg = ch.Object("message");
    msg.String("content", &r.content);
    for (const base::RecordReader& c : msg.Member("tool_calls").Elements()) {
      wireCall w;
      c.Object();
      c.String("id", &w.id);
      c.String("type", &w.type);
      base::RecordReader fn = c.Object("function");
      fn.String("name", &w.name);
      fn.String("arguments", &w.arguments);
      r.calls.push_back(std::move(w));
    }
  }
  if (base::Error e = body.error()) return base::Error::Wrap("corvantix: decode response", e);
  return r;
}

}  // namespace

openAIWire::openAIWire(const ClientOptions& o) : emit_{o.Style, o.MaxPartBytes, o.OnUnsupportedPart} {}

Wire::Switches openAIWire::switches() const { return Switches{}; }

std::string openAIWire::endpoint(std::string_view baseURL) const {
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

std::map<std::string, std::string> openAIWire::headers(const std::string& key) const {
  return {{"Authorization", "Bearer " + key}};
}

std::vector<base::OrderedJson> openAIWire::declarations(const std::vector<Tool>& tools) const {
  return ToOpenAI(tools);
}

base::Result<base::Json> openAIWire::body(const std::string& model, const std::vector<base::Json>& transcript,
                                          const std::vector<base::OrderedJson>& decls, const std::string&) const {
  base::Result<std::vector<base::Json>> wireMsgs = emitMessages(transcript, emit_);
  if (!wireMsgs.ok()) return wireMsgs.error();
  base::Json body = base::Json::object();
  body["model"] = model;
  body["messages"] = std::move(wireMsgs).value();
  if (!decls.empty()) {
    base::Json list = base::Json::array();
    for (const base::OrderedJson& d : decls) list.push_back(base::Json(d));
    body["tools"] = std::move(list);
    body["tool_choice"] = "auto";
  }
  return body;
}

base::Result<WireAnswer> openAIWire::decode(const std::string& bytes) const {
  base::Result<wireResponse> decoded = decodeChat(bytes);
  if (!decoded.ok()) return decoded.error();
  wireResponse& resp = decoded.value();
  WireAnswer a;
  a.Usage = std::move(resp.usage);
  if (!resp.hasChoice) {
    a.NoAnswer = true;
    return a;
  }
  base::Json asst = {{"role", "assistant"}, {"content", resp.content}};
  if (!resp.calls.empty()) {
    base::Json list = base::Json::array();
    for (const wireCall& c : resp.calls) {
      list.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      a.Malformed = a.Malformed || malformedArgs(c.arguments);
      a.Calls.push_back(WireCall{c.id, c.name, safeJSONArgs(c.arguments)});
    }
    asst["tool_calls"] = std::move(list);
  }
  a.Assistant = std::move(asst);
  a.Text = std::move(resp.content);
  a.CutOff = resp.finishReason == "length";
  return a;
}

std::pair<int64_t, int64_t> openAIWire::tokens(const base::Json& usage) const { return perCall(usage, "openai"); }

void openAIWire::addUsage(Usage* u, const base::Json& usage) const { corvantix::addUsage(u, usage, "openai"); }

base::Json openAIWire::toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const {
  base::Json msg = {{"role", "tool"}, {"tool_call_id", call.ID}, {"content", result.Output}};
  if (!parts.empty()) {
    msg["parts"] = std::move(parts);
    msg["name"] = call.Name;
  }
  return msg;
}

void openAIWire::appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const {
  for (base::Json& m : results) transcript->push_back(std::move(m));
}

}  // namespace corvantix::wire
