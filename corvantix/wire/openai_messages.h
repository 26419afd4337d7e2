// OpenAI-shaped conversations on the Anthropic wire: the conversion the
// one-shot translation applies to its messages, tool declarations and tool
// choice for a client on the Anthropic wire. System and developer texts
// come apart, tool results become tool_result blocks of a user message
// (consecutive ones share it), assistant tool calls become tool_use
// blocks, and multimodal content becomes Anthropic blocks.
//
// Everything works on generic JSON values; nothing fails: what cannot be
// read is skipped.
//
// Thread-safety: free functions on their arguments only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/translate.h"

namespace corvantix::inline wire {

// The object `v` is, or null for anything else.
const base::Json* asJSONMap(const base::Json& v);

// The elements of `messages` that are objects, in order.
std::vector<base::Json> normalizeMessages(const std::vector<base::Json>& messages);

// A message content as plain text: a text unchanged; for a list, the
// non-empty "text" members of its objects joined with nothing between;
// anything else "".
std::string contentText(const base::Json& content);

// The tool calls of an assistant message ("tool_calls"): ID, function name
// and argument text (an object given instead of text is written as JSON);
// elements without a readable "function" are skipped.
std::vector<TranslatedToolCall> toolCallsOf(const base::Json& message);

// The Anthropic messages for normalised OpenAI messages, and the gathered
// system and developer texts joined by a blank line.
std::pair<std::vector<base::Json>, std::string> openAIMessagesToAnthropic(const std::vector<base::Json>& messages);

// Anthropic tool declarations for OpenAI ones ({"name","description",
// "input_schema"}); declarations already in that shape pass as they are.
std::vector<base::Json> openAIToolsToAnthropic(const std::vector<base::Json>& tools);

// The Anthropic tool choice: "none" -> {"type":"none"}, "required"/"any" ->
// {"type":"any"}, a named function -> {"type":"tool","name"}; anything else
// (including "auto") -> nullopt, the key is left out.
std::optional<base::Json> openAIToolChoiceToAnthropic(const base::Json& choice);

// The content parts of an OpenAI content list (text, image_url,
// input_audio, file and the library's own part objects), in order.
std::vector<ContentPart> contentArrayParts(const base::Json& blocks);

// A part of `kind` for a URL: a readable base64 data URL gives MimeType and
// Data; anything else is kept whole as URL.
ContentPart fromWireURL(const std::string& kind, const std::string& url);

// An Anthropic content for a non-empty OpenAI content list: a plain text
// when every part is text (null when that text is empty), else a list of
// blocks with adjacent texts joined and parts the wire cannot carry as
// placeholders; null when no part could be read.
base::Json translateContentArray(const base::Json& blocks);

}  // namespace corvantix::wire
