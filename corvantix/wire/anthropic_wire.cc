/*
 * Builds requests for the Anthropic Messages API and reads its answers. On the way out, body()
 * puts the emitted transcript, the tool declarations and the system prompt into one object. On the
 * way back, decode() parses the bytes and anthropicAnswer turns the content blocks into text,
 * calls and the assistant message. The streaming reader joins at anthropicAnswer with blocks it
 * assembled itself, so both paths share the block rules. After the tools run, toolResult makes one
 * block per call and appendResults adds them to the transcript.
 */
#include "corvantix/wire/anthropic_wire.h"

#include "base/json/record.h"
#include "corvantix/provider.h"
#include "corvantix/toolkit.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/usage.h"

namespace corvantix::inline wire {

std::string anthropicEndpoint(std::string_view baseURL) {
  // Slashes go first so that the suffix test sees a bare "/v1": "host/v1//" and "host" both give
  // "host/v1/messages".
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) return base + "/messages";
  return base + "/v1/messages";
}

std::map<std::string, std::string> anthropicHeaders(const std::string& key) {
  return {{"anthropic-version", kAnthropicVersion}, {"x-api-key", key}};
}

base::Json anthropicBody(const std::string& model, base::Json messages, base::Json tools, const std::string& system) {
  base::Json body = base::Json::object();
  body["model"] = model;
  // The Messages API requires this member, so it is set even when the caller has no limit of its
  // own.
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = std::move(messages);
  if (!system.empty()) body["system"] = system;
  // Null is what leaves the key out; an empty array would still be sent as "tools": [].
  if (!tools.is_null()) body["tools"] = std::move(tools);
  return body;
}

base::Result<AnthropicResponse> decodeAnthropic(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  const base::Json& j = *parsed;
  AnthropicResponse r;
  // A body that is the JSON value null counts as an empty response, not as an error.
  if (j.is_null()) return r;
  base::RecordReader body(j);
  body.Object();
  body.String("stop_reason", &r.StopReason);
  base::RecordReader usage = body.Member("usage");
  if (usage.present() && usage.value()->is_object()) r.Usage = *usage.value();
  for (const base::RecordReader& b : body.Member("content").Elements()) {
    AnthropicBlock blk;
    b.Object();
    b.String("type", &blk.Type);
    b.String("text", &blk.Text);
    b.String("id", &blk.ID);
    b.String("name", &blk.Name);
    base::RecordReader in = b.Member("input");
    if (in.present()) {
      // Tells an input of the wrong type from a missing one; anthropicAnswer marks only the former
      // as malformed.
      blk.HasInput = true;
      blk.Input = *in.value();
    }
    r.Blocks.push_back(std::move(blk));
  }
  // Checked once after all members are read, so a partly filled record is never returned when the
  // reader reports an error.
  if (base::Error e = body.error()) return base::Error::Wrap("corvantix: decode response", e);
  return r;
}

WireAnswer anthropicAnswer(AnthropicResponse resp) {
  WireAnswer a;
  a.Usage = std::move(resp.Usage);
  a.CutOff = resp.StopReason == "max_tokens";
  base::Json blocks = base::Json::array();
  for (AnthropicBlock& b : resp.Blocks) {
    if (b.Type == "text") {
      // An empty text adds nothing to the answer and must not leave an empty block in the
      // assistant message, which the service would refuse when it is sent back.
      if (b.Text.empty()) continue;
      a.Text += b.Text;
      blocks.push_back({{"type", "text"}, {"text", b.Text}});
    } else if (b.Type == "tool_use") {
      const bool object = b.Input.is_object();
      if (b.HasInput && !object) a.Malformed = true;
      // Copied before the call below moves the input out. With an input of "x", the assistant
      // message gets null, the call gets {} and the answer is marked malformed.
      base::Json input = object ? b.Input : base::Json(nullptr);
      blocks.push_back({{"type", "tool_use"}, {"id", b.ID}, {"name", b.Name}, {"input", input}});
      a.Calls.push_back(WireCall{b.ID, b.Name, object ? std::move(b.Input) : base::Json::object()});
    }
  }
  // Without a kept block, Assistant stays at its default instead of becoming a message with empty
  // content. Blocks of other types are not kept.
  if (!blocks.empty()) a.Assistant = base::Json{{"role", "assistant"}, {"content", std::move(blocks)}};
  return a;
}

anthropicWire::anthropicWire(const ClientOptions& o) : emit_{o.Style, o.MaxPartBytes, o.OnUnsupportedPart} {}

Wire::Switches anthropicWire::switches() const {
  Switches s;
  s.systemMessage = false;
  s.lastTextAtLimit = false;
  s.failedRoundKeepsCalls = false;
  return s;
}

std::string anthropicWire::endpoint(std::string_view baseURL) const { return anthropicEndpoint(baseURL); }

std::map<std::string, std::string> anthropicWire::headers(const std::string& key) const {
  return anthropicHeaders(key);
}

std::vector<base::OrderedJson> anthropicWire::declarations(const std::vector<Tool>& tools) const {
  return ToAnthropic(tools);
}

base::Result<base::Json> anthropicWire::body(const std::string& model, const std::vector<base::Json>& transcript,
                                             const toolDecls& tools, const std::string& system, bool encoded) const {
  base::Json list;  // the declarations; null: none
  // With no tools the list stays null, and anthropicBody then omits the key.
  if (!tools.list.empty()) list = encoded ? RawBodyMember(tools.bytes) : tools.asBody;
  // When encoded, the messages and tools enter the body as ready JSON text through RawBodyMember;
  // otherwise they enter as values. Both ways use emit_ and the same body layout.
  if (encoded) {
    base::Result<std::string> msgs = messagesJson(transcript);
    if (!msgs.ok()) return msgs.error();
    return anthropicBody(model, RawBodyMember(*msgs), std::move(list), system);
  }
  base::Result<std::vector<base::Json>> wireMsgs = emitMessages(transcript, emit_);
  if (!wireMsgs.ok()) return wireMsgs.error();
  return anthropicBody(model, std::move(wireMsgs).value(), std::move(list), system);
}

base::Result<std::string> anthropicWire::messagesJson(const std::vector<base::Json>& transcript) const {
  return emitMessagesJson(transcript, emit_);
}

base::Result<WireAnswer> anthropicWire::decode(const std::string& bytes) const {
  base::Result<AnthropicResponse> decoded = decodeAnthropic(bytes);
  if (!decoded.ok()) return decoded.error();
  return anthropicAnswer(std::move(decoded).value());
}

std::pair<int64_t, int64_t> anthropicWire::tokens(const base::Json& usage) const {
  return perCall(usage, kStyleAnthropic);
}

void anthropicWire::addUsage(Usage* u, const base::Json& usage) const {
  // The qualification is needed: inside this class the plain name finds the member, which hides
  // the free function.
  corvantix::addUsage(u, usage, kStyleAnthropic);
}

base::Json anthropicWire::toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const {
  base::Json block = {{"type", "tool_result"},
                      {"tool_use_id", call.ID},
                      {"content", result.Output},
                      {"is_error", result.IsError}};
  // Null or empty parts add neither key, leaving the plain four-member result block.
  if (!parts.empty()) {
    block["parts"] = std::move(parts);
    block["name"] = call.Name;
  }
  return block;
}

void anthropicWire::appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const {
  // No results, no message. Otherwise all results of a round share one user message, as the API
  // expects after an assistant message with tool calls: three results give one message with three
  // blocks.
  if (results.empty()) return;
  base::Json content = base::Json::array();
  for (base::Json& b : results) content.push_back(std::move(b));
  transcript->push_back({{"role", "user"}, {"content", std::move(content)}});
}

}  // namespace corvantix::wire
