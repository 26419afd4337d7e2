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
                                const std::vector<base::OrderedJson>& decls, const std::string& system) const override;
  base::Result<WireAnswer> decode(const std::string& bytes) const override;
  std::pair<int64_t, int64_t> tokens(const base::Json& usage) const override;
  void addUsage(Usage* u, const base::Json& usage) const override;
  base::Json toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const override;
  void appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const override;

 private:
  EmitOptions emit_;  // the client's emission options
};

}  // namespace corvantix::wire
