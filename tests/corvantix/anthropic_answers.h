// Answers of the Anthropic Messages protocol for the scripted stub
// (tools/openai_stub serves whatever body it is given on every path).
#pragma once

#include <string>
#include <utility>

#include "base/json/json.h"
#include "tools/openai_stub/stub.h"

namespace corvantix::anthtest {

inline base::Json Text(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
inline base::Json Thinking(const std::string& t) {
  return {{"type", "thinking"}, {"thinking", t}, {"signature", "sig"}};
}
inline base::Json ToolUse(const std::string& id, const std::string& name, base::Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// A whole Messages response body, in the form the provider sends it.
inline base::Json Body(base::Json blocks, const std::string& stop = "end_turn",
                       base::Json usage = {{"input_tokens", 11}, {"output_tokens", 7}},
                       const std::string& model = "claude-test") {
  return {{"id", "msg_01"},     {"type", "message"},      {"role", "assistant"},
          {"model", model},     {"content", std::move(blocks)}, {"stop_reason", stop},
          {"stop_sequence", nullptr}, {"usage", std::move(usage)}};
}

// The stub answer carrying that body.
inline openai_stub::StubAnswer Answer(base::Json blocks, const std::string& stop = "end_turn",
                                  base::Json usage = {{"input_tokens", 11}, {"output_tokens", 7}}) {
  return openai_stub::StubAnswer::Json(200, Body(std::move(blocks), stop, std::move(usage)));
}

}  // namespace corvantix::anthtest
