// The Anthropic Messages wire: one JSON POST per turn to
// "<BaseURL without trailing '/'>/v1/messages" ("/messages" when the base
// already ends in "/v1"), the key in "x-api-key" beside "anthropic-version"
// 2023-06-01 and no Authorization header. The body carries "max_tokens"
// 4096 and the system text as its "system" key on every request (never as
// a transcript message); tools are {"name","description","input_schema"}
// and no "tool_choice" is sent. The answer is a list of content blocks.
//
// Transcript shapes it writes (the loop appends them):
//   - the assistant message {"role":"assistant","content":[blocks]} with
//     each non-empty "text" block as {"type":"text","text"} and each
//     "tool_use" block as {"type":"tool_use","id","name","input"} ("input"
//     null unless the answer's was an object); thinking blocks, empty text
//     blocks and other types are left out, and no message is written when
//     nothing was kept;
//   - the tool results of one turn as one {"role":"user","content":[...]}
//     message of {"type":"tool_result","tool_use_id","content","is_error"}
//     blocks, plus "parts" and "name" when a result carries content parts.
//
// The request building and answer reading are also offered as free
// functions (anthropicEndpoint, anthropicHeaders, anthropicBody,
// decodeAnthropic, anthropicAnswer) so that the streaming loop and the
// one-shot translation build the same requests and read the same blocks:
// a streaming run feeds the blocks it assembled from the event stream to
// anthropicAnswer.
//
// Thread-safety: immutable after construction (see wire.h); the free
// functions work on their arguments only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/wire/emit.h"
#include "corvantix/wire/wire.h"

namespace corvantix::inline wire {

// The "max_tokens" of every Anthropic request unless RequestParams sets one.
inline constexpr int kAnthropicMaxTokens = 4096;
// The protocol version every Anthropic request names.
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// The messages endpoint for a base address: trailing "/" removed, then
// "/messages" after a final "/v1", else "/v1/messages".
std::string anthropicEndpoint(std::string_view baseURL);

// The protocol headers for an API key: "anthropic-version" and "x-api-key".
std::map<std::string, std::string> anthropicHeaders(const std::string& key);

// A request body with "model", "max_tokens" (4096), "messages"
// (already emitted for this wire, as a list or a raw member), "system"
// (only when not empty) and "tools" (unless null: the declaration list or
// its raw member).
base::Json anthropicBody(const std::string& model, base::Json messages, base::Json tools, const std::string& system);

// One content block of an answer, as read.
struct AnthropicBlock {
  std::string Type;         // "text", "tool_use", "thinking", ...
  std::string Text;         // a text block's text
  std::string ID;           // a tool_use block's id
  std::string Name;         // a tool_use block's tool name
  bool HasInput = false;    // the block carried a non-null "input"
  base::Json Input;         // the "input" value as given (any JSON value)
};

// The parts of a Messages answer the library reads (other keys ignored).
struct AnthropicResponse {
  std::vector<AnthropicBlock> Blocks;  // "content", in answer order
  std::string StopReason;              // "stop_reason" ("" when absent)
  base::Json Usage;                    // "usage" object (null when absent)
};

// Reads an answer's bytes; fails with "corvantix: decode response: ..." on
// text that is no JSON or a member of the wrong type.
base::Result<AnthropicResponse> decodeAnthropic(const std::string& bytes);

// What the run loop reads of one answer: the assistant message of the kept
// blocks (none when none was kept), the join of the non-empty texts, the
// tool calls (arguments {} unless "input" was an object), Malformed for a
// present, non-object "input", CutOff for "stop_reason" "max_tokens".
WireAnswer anthropicAnswer(AnthropicResponse resp);

class anthropicWire : public Wire {
 public:
  // A wire for a client with these options (emission reads Style,
  // MaxPartBytes and OnUnsupportedPart).
  explicit anthropicWire(const ClientOptions& o);

  Switches switches() const override;
  std::string endpoint(std::string_view baseURL) const override;
  std::map<std::string, std::string> headers(const std::string& key) const override;
  std::vector<base::OrderedJson> declarations(const std::vector<Tool>& tools) const override;
  base::Result<base::Json> body(const std::string& model, const std::vector<base::Json>& transcript,
                                const toolDecls& tools, const std::string& system, bool encoded) const override;
  base::Result<std::string> messagesJson(const std::vector<base::Json>& transcript) const override;
  base::Result<WireAnswer> decode(const std::string& bytes) const override;
  std::pair<int64_t, int64_t> tokens(const base::Json& usage) const override;
  void addUsage(Usage* u, const base::Json& usage) const override;
  base::Json toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const override;
  void appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const override;

 private:
  EmitOptions emit_;  // the client's emission options
};

}  // namespace corvantix::wire
