// The records of one-shot translation (`Translate` of Client, client.h):
// one chat request written in the OpenAI chat-completions shape, sent to
// the client's provider on either wire, answered in OpenAI terms. No tools
// run, no turns, no compaction; the caller keeps the conversation and runs
// any tool calls itself. The request still gets the client's key, retries,
// fallback models, hooks (BeforeLLM and AfterLLM with Turn 0), request
// parameters, prompt caching and one "llm" metric event.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/records.h"

namespace corvantix {

class Toolkit;

// One request. Typed records in Messages or Tools are accepted through
// their JSON form.
struct TranslateRequest {
  std::vector<base::Json> Messages;  // OpenAI chat messages ("role", "content", "tool_calls", "tool_call_id")
  std::vector<base::Json> Tools;     // OpenAI declarations {"type":"function","function":{...}}
  const corvantix::Toolkit* Toolkit = nullptr;  // when set, its tools are declared ahead of Tools
  base::Json ToolChoice;             // "none", "auto", "required" or {"type":"function",...}; null: unset
  std::string System;                // the system prompt; empty: the client's SystemPrompt
  int MaxTokens = 0;                 // output limit; OpenAI: sent when above 0; Anthropic: 4096 below 1
};

// One tool call the model asked for.
struct TranslatedToolCall {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string Arguments;  // "arguments": the arguments as JSON object text

  // "name(arguments) id=ID", the arguments cut to 64 bytes plus "…".
  std::string String() const;
};

// The answer.
struct TranslateResult {
  std::string Text;                           // "text"
  std::vector<TranslatedToolCall> ToolCalls;  // "toolCalls", in the provider's order
  std::string FinishReason;                   // "finishReason": stop, length, tool_calls, content_filter, ...
  corvantix::Usage Usage;                     // "usage": this request's tokens
  std::string Model;                          // "model": the model that answered
  base::Json Raw;                             // the whole response object (null when none); never written

  // The calls in the OpenAI assistant form, for "tool_calls" of the next
  // request: {"id","type":"function","function":{"name","arguments"}}.
  std::vector<base::Json> ToolCallsJSON() const;
};

// JSON forms (fields in declared order; Raw is never written).
base::OrderedJson TranslatedToolCallToJson(const TranslatedToolCall& c);
base::OrderedJson TranslateResultToJson(const TranslateResult& r);

}  // namespace corvantix
