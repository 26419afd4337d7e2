#include "corvantix/wire/openai_wire.h"

#include "corvantix/toolkit.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/usage.h"

namespace corvantix {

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

base::Error decodeErr(const std::string& what) {
  return base::Error::New("corvantix: decode response: " + what);
}

// A string member: absent or null reads "", anything else but a string is
// an error.
base::Error readString(const base::Json& obj, const char* key, const std::string& path, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return decodeErr(path + "." + key + " is not a string");
  *out = it->get<std::string>();
  return {};
}

// An object member: absent or null reads as absent, anything else but an
// object is an error.
base::Error readObject(const base::Json& obj, const char* key, const std::string& path, const base::Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return decodeErr(path + "." + key + " is not an object");
  *out = &*it;
  return {};
}

base::Result<wireResponse> decodeChat(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  const base::Json& j = *parsed;
  wireResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return decodeErr("the body is not an object");
  auto u = j.find("usage");
  if (u != j.end() && u->is_object()) r.usage = *u;
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return r;
  if (!choices->is_array()) return decodeErr("choices is not a list");
  if (choices->empty()) return r;
  const base::Json& ch = (*choices)[0];
  if (ch.is_null()) {
    r.hasChoice = true;
    return r;
  }
  if (!ch.is_object()) return decodeErr("choices[0] is not an object");
  r.hasChoice = true;
  if (base::Error e = readString(ch, "finish_reason", "choices[0]", &r.finishReason)) return e;
  const base::Json* msg = nullptr;
  if (base::Error e = readObject(ch, "message", "choices[0]", &msg)) return e;
  if (msg == nullptr) return r;
  if (base::Error e = readString(*msg, "content", "choices[0].message", &r.content)) return e;
  auto tc = msg->find("tool_calls");
  if (tc == msg->end() || tc->is_null()) return r;
  if (!tc->is_array()) return decodeErr("choices[0].message.tool_calls is not a list");
  for (size_t i = 0; i < tc->size(); ++i) {
    const base::Json& c = (*tc)[i];
    std::string path = "choices[0].message.tool_calls[" + std::to_string(i) + "]";
    wireCall w;
    if (!c.is_null()) {
      if (!c.is_object()) return decodeErr(path + " is not an object");
      if (base::Error e = readString(c, "id", path, &w.id)) return e;
      if (base::Error e = readString(c, "type", path, &w.type)) return e;
      const base::Json* fn = nullptr;
      if (base::Error e = readObject(c, "function", path, &fn)) return e;
      if (fn != nullptr) {
        if (base::Error e = readString(*fn, "name", path + ".function", &w.name)) return e;
        if (base::Error e = readString(*fn, "arguments", path + ".function", &w.arguments)) return e;
      }
    }
    r.calls.push_back(std::move(w));
  }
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

}  // namespace corvantix
