/*
 * Adds caching hints to an already built request body, chosen by style. The "openai" style gets
 * one top-level key; the "anthropic" style gets the same marker in up to three spots, each looked
 * up on its own, so a missing or unusable one does not stop the others.
 */
#include "corvantix/wire/prompt_cache.h"

#include "base/json/record.h"

namespace corvantix::inline wire {

namespace {

// A copy of the non-empty list `list` whose last element is marked.
base::Json markLast(const base::Json& list, const base::Json& marker) {
  base::Json out = list;
  // Needs a non-empty list, which the callers check with nonEmptyList; a last element that is no
  // object stays unmarked.
  out.back() = withCacheControl(list.back(), marker);
  return out;
}

bool nonEmptyList(const base::Json& v) { return v.is_array() && !v.empty(); }

// The one-block list holding `text` with the marker.
base::Json markedText(const base::Json& text, const base::Json& marker) {
  return base::Json::array(
      {base::Json{{"type", "text"}, {"text", text}, {"cache_control", marker}}});
}

}  // namespace

base::Json cacheMarker(const PromptCacheOptions& opts) {
  base::Json m = {{"type", "ephemeral"}};
  if (opts.LongTTL) m["ttl"] = "1h";
  return m;
}

base::Json withCacheControl(const base::Json& v, const base::Json& marker) {
  if (!v.is_object()) return v;
  base::Json out = v;
  out["cache_control"] = marker;
  return out;
}

base::Json withCacheControl(const base::OrderedJson& v, const base::Json& marker) {
  return withCacheControl(base::SortedCopy(v), marker);
}

bool promptCacheMarksContent(const std::string& style) { return style == "anthropic"; }

void applyPromptCache(base::Json& body, const std::string& style,
                      const PromptCacheOptions* opts) {
  if (opts == nullptr || !body.is_object()) return;
  if (style == "openai") {
    if (!opts->Key.empty()) body["prompt_cache_key"] = opts->Key;
    return;
  }
  if (!promptCacheMarksContent(style)) return;

  const base::Json marker = cacheMarker(*opts);

  if (auto it = body.find("tools"); it != body.end() && nonEmptyList(*it)) {
    *it = markLast(*it, marker);
  }

  if (auto it = body.find("system"); it != body.end()) {
    // A marker needs an object to sit on, so a plain string is first turned into a one-block list;
    // an empty string is left as it is.
    if (nonEmptyList(*it)) {
      *it = markLast(*it, marker);
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = markedText(*it, marker);
    }
  }

  if (auto it = body.find("messages"); it != body.end() && nonEmptyList(*it)) {
    // Only the last message is touched: `last` refers into this copy, which replaces the list once
    // the edit is done.
    base::Json msgs = *it;
    base::Json& last = msgs.back();
    if (last.is_object()) {
      if (auto c = last.find("content"); c != last.end()) {
        if (nonEmptyList(*c)) {
          *c = markLast(*c, marker);
        } else if (c->is_string()) {
          *c = markedText(*c, marker);
        }
      }
    }
    *it = std::move(msgs);
  }
}

}  // namespace corvantix::wire
