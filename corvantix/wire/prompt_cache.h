// Prompt caching markers in request bodies.
//
// A client with prompt caching on asks the provider to reuse the processed
// prefix of its prompts: on the OpenAI wire with "prompt_cache_key", on the
// Anthropic wire with a "cache_control" marker on the last tool, the last
// system block and the last content block of the last message.
//
// Nothing here fails: a value that cannot be marked is sent unmarked and
// keys of an unexpected type are left alone. Only the values under
// "tools", "system" and "messages" are replaced, always by new copies, so
// nothing the caller built the body from is changed.
//
// Thread-safety: free functions, no shared state.
#pragma once

#include <string>
#include <utility>

#include "base/json/json.h"
#include "corvantix/provider.h"

namespace corvantix::inline wire {

// The Anthropic cache marker: {"type":"ephemeral"} plus "ttl":"1h" with
// LongTTL.
base::Json cacheMarker(const PromptCacheOptions& opts);

// `v` with "cache_control" set to `marker`: a copy of an object with the key
// added; any other value comes back unmarked.
base::Json withCacheControl(const base::Json& v, const base::Json& marker);
// An insertion-ordered object is read back as a string-keyed map and marked.
base::Json withCacheControl(const base::OrderedJson& v, const base::Json& marker);

// A typed value (for example a tool declaration record with a to_json)
// written as JSON and read back as a map, then marked. When writing fails or
// the JSON is no object the value comes back as it was written, unmarked;
// when it cannot be written at all the result is null.
template <typename T>
base::Json withCacheControl(const T& v, const base::Json& marker) {
  base::Json j;
  try {
    j = v;
  } catch (const std::exception&) {
    return nullptr;
  }
  return withCacheControl(j, marker);
}

// Adds the caching markers of `style` (the client's Style exactly as
// configured) to `body` in place: "openai" sets "prompt_cache_key" when
// Key is set; "anthropic" marks the last tool, the last system block and
// the last content block of the last message; every other style, the
// empty one included, leaves the body alone. A null `opts` means caching is
// off.
void applyPromptCache(base::Json& body, const std::string& style,
                      const PromptCacheOptions* opts);

// Whether applyPromptCache may change "tools", "system" or "messages" for
// `style` (otherwise it at most adds "prompt_cache_key").
bool promptCacheMarksContent(const std::string& style);

}  // namespace corvantix::wire
