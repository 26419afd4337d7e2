// The OpenAI chat-completions wire: one JSON POST per turn to
// "<BaseURL without trailing '/'>/chat/completions" with a bearer key;
// the answer's first choice holds the text and the tool calls.
//
// Transcript shapes it writes (the loop appends them): the assistant
// message {"role":"assistant","content":text} plus "tool_calls" [{"id",
// "type":"function","function":{"name","arguments"}}] when the model
// called tools ("arguments" the raw text); one {"role":"tool",
// "tool_call_id","content"} message per result, plus "parts" and "name"
// when the result carries content parts.
//
// Thread-safety: immutable after construction (see wire.h).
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

// One tool call of an answer, as read.
struct chatCall {
  std::string id;         // the provider's call id
  std::string type;       // "function"
  std::string name;       // function name
  std::string arguments;  // raw argument text
};

// The parts of a chat-completions answer the loop reads.
struct chatAnswer {
  bool hasChoice = false;       // the choices list was non-empty
  std::string content;          // first choice's message content
  std::vector<chatCall> calls;  // first choice's tool calls
  std::string finishReason;     // first choice's finish_reason
  base::Json usage;             // the usage object (null when absent)
};

// Reads an answer: member names exact, absent and null members read as
// empty, any other type than the one wanted fails with the member's path.
// A clean answer is read in one pass; any other goes to decodeChatTree.
base::Result<chatAnswer> decodeChat(const std::string& bytes);
// The same reading through the whole JSON tree (the reference of
// decodeChat, which must give the same for every text).
base::Result<chatAnswer> decodeChatTree(const std::string& bytes);

class openAIWire : public Wire {
 public:
  // A wire for a client with these options (emission reads Style,
  // MaxPartBytes and OnUnsupportedPart).
  explicit openAIWire(const ClientOptions& o);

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
