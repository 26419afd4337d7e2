// Turning a transcript into the message list of one provider request.
//
// A transcript keeps content parts (see content.h) in the content of user
// messages and beside the text of tool results. Neither wire accepts them as
// they stand, so before every request the transcript goes through
// `emitMessages`: every part becomes a content block of the client's wire,
// the library's private keys go, and on the OpenAI wire the media of tool
// results move into one user message after the tool messages (a tool
// message there carries text only). The transcript itself is never changed.
//
// A part the wire cannot carry, or one over `MaxPartBytes`, is refused with
// an error or replaced by a text placeholder, by `OnUnsupportedPart`:
// "error" refuses, "text" replaces, anything else (the empty default
// included) refuses parts of a message's own content and replaces parts of
// tool results. A part that fails validation (both or neither of data and
// url, no media type, a construction error) is always refused. The first
// placeholder of one emission is logged once.
//
// Thread-safety: free functions working on their own copies; the block
// allow-lists are built once and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/content.h"

namespace corvantix::inline wire {

// The client options that emission reads.
struct EmitOptions {
  ClientStyle Style;              // the client's wire style as configured
  int64_t MaxPartBytes = 0;       // largest decoded part size; 0 or less: no limit
  std::string OnUnsupportedPart;  // "error", "text" or anything else (default policy)
};

// "anthropic" for the style "anthropic", "openai" for every other value.
std::string styleKey(const ClientStyle& style);

// The message list to send for `messages`, or the first error met. A list
// in which no message carries parts comes back as it is; changed messages
// and blocks are shallow copies, all others the given values.
base::Result<std::vector<base::Json>> emitMessages(const std::vector<base::Json>& messages,
                                                   const EmitOptions& opts);

// The JSON text of emitMessages(messages, opts), written without copying
// the messages that need no emission work.
base::Result<std::string> emitMessagesJson(const std::vector<base::Json>& messages, const EmitOptions& opts);

// One content block of the wire named by `styleKey` ("openai" or
// "anthropic") for `p`. A kind the wire has no block for fails with an
// UnsupportedPartError; a block type outside the wire's allow-list fails
// with "corvantix: block type %q is not in the %q allowlist for a %q part".
base::Result<base::Json> encodePart(const std::string& styleKey, const ContentPart& p);

// The text block that stands in for a part that cannot be sent:
// "[unsupported <kind> part (<mime type>, <bytes> bytes)]".
base::Json unsupportedPlaceholder(const ContentPart& p);

// The parts of `v` when it is a parts list: a non-empty list whose elements
// are all parts in transcript form or maps whose "type" is "text", "image",
// "audio" or "file". Anything else gives nullopt.
std::optional<std::vector<ContentPart>> partsOf(const base::Json& v);

// True when some message needs emission work: it has a "parts" key, its
// "content" is a parts list, or its "content" list holds a map with a
// "parts" key.
bool anyParts(const std::vector<base::Json>& messages);

// The OpenAI audio format of a media type: "mp3", "wav", or the media type
// without its "audio/" prefix.
std::string audioFormat(const std::string& mimeType);

}  // namespace corvantix::wire
