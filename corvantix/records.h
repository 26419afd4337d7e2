// Records of a run: the outcome (`RunResult` with its `ToolCall`, `Usage`
// and `RunFile` records) and the question a pending tool call puts to the
// host (`Request`) with the host's reply (`Answer`).
//
// All are plain values with a JSON form. `...ToJson` writes the fields in
// their declared order with the keys below, leaving out exactly the fields
// marked "omitted when empty"; a list that is empty is written as null (an
// unset list), a map that is unset (null) as null. `...FromJson` reads the
// same form, matching member names exactly first and then
// case-insensitively; unknown members are ignored, a member of the wrong
// type is an error.
//
// Messages of a run are transcript messages (base::Json objects); parts
// stored inside them are written in their public form (see content.h).
//
// Thread-safety: plain values and free functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/content.h"

namespace corvantix {

// Token counts summed over a run's responses.
struct Usage {
  int64_t PromptTokens = 0;      // "promptTokens"
  int64_t CompletionTokens = 0;  // "completionTokens"
  int64_t TotalTokens = 0;       // "totalTokens"
  int64_t CacheReadTokens = 0;   // "cacheReadTokens", omitted when 0
  int64_t CacheWriteTokens = 0;  // "cacheWriteTokens", omitted when 0
};

// One executed tool call.
struct ToolCall {
  std::string Name;                // "name"
  base::Json Args;                 // "args": object of the call's arguments
  std::string Output;              // "output"
  bool IsError = false;            // "isError"
  base::Json Metadata;             // "metadata", omitted when null or {}
  std::vector<ContentPart> Parts;  // "parts", omitted when empty
  std::string callID;              // provider's id of the call; never written
};

// A non-text output of a run.
struct RunFile {
  std::string Type;      // "type"
  std::string MimeType;  // "mimeType", omitted when empty
  std::string URL;       // "url", omitted when empty
  std::string Data;      // "data", omitted when empty
  std::string Name;      // "name", omitted when empty
  std::string Path;      // "path", omitted when empty
  std::string From;      // "from": the tool whose result carried it
  std::string CallID;    // "callId": that call's id
};

// A question to the host.
struct Request {
  std::string ID;         // "id": an Answer must echo it
  std::string Kind;       // "kind": "question", "input", "authorization", "tool_call"
  std::string Prompt;     // "prompt": text shown to whoever answers
  std::string URL;        // "url", omitted when empty
  base::Json Data;        // "data" (object), omitted when null or {}
  std::string ExpiresAt;  // "expiresAt" (RFC 3339, UTC), omitted when empty
};

// The host's reply to a Request.
struct Answer {
  std::string ID;      // "id": the Request's ID
  bool Ok = false;     // "ok": true approved/answered, false declined/expired
  base::Json Data;     // "data" (object), omitted when null or {}
  std::string Reason;  // "reason", omitted when empty
};

// The outcome of a run.
struct RunResult {
  std::string Text;                 // "text": final text of the run
  std::vector<base::Json> Messages;  // "messages": whole wire-shaped transcript
  std::vector<ToolCall> ToolCalls;  // "toolCalls": executed calls in order
  std::vector<RunFile> Files;       // "files": non-text outputs
  int64_t ToolCallCount = 0;        // "toolCallCount": entries of ToolCalls
  int64_t Turns = 0;                // "turns": model requests begun
  corvantix::Usage Usage;           // "usage": summed token counts
  std::string Model;                // "model": model of the last answer
  std::string Status;               // "status": "done", "incomplete", "pending"
  std::string Limit;                // "limit" ("maxTurns"/"timeout"), omitted when empty
  std::optional<Request> Pending;   // "pending", omitted when none
};

// JSON forms (fields in declared order).
base::OrderedJson UsageToJson(const Usage& u);
base::OrderedJson ToolCallToJson(const ToolCall& c);
base::OrderedJson RunFileToJson(const RunFile& f);
base::OrderedJson RequestToJson(const Request& r);
base::OrderedJson AnswerToJson(const Answer& a);
base::OrderedJson RunResultToJson(const RunResult& r);
// A result's or call's metadata as written out: ExportJson, except that a
// "pending" member in the form a pending result stores (string "id", "kind"
// and "prompt") keeps the Request field order; members a Request lacks
// follow in sorted order.
base::OrderedJson MetadataToJson(const base::Json& md);

// Decoding; errors read "corvantix: decode <record>: <detail>".
base::Result<Usage> UsageFromJson(const base::Json& j);
base::Result<ToolCall> ToolCallFromJson(const base::Json& j);
base::Result<RunFile> RunFileFromJson(const base::Json& j);
base::Result<Request> RequestFromJson(const base::Json& j);
base::Result<Answer> AnswerFromJson(const base::Json& j);
base::Result<RunResult> RunResultFromJson(const base::Json& j);

}  // namespace corvantix
