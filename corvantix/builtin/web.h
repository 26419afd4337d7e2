// The web tools of the built-in set: `webfetch` (one HTTP GET, the body as
// raw HTML or with the markup removed) and `websearch` (the host's search
// function, its hits as a numbered list).
//
// webfetch fetches http and https URLs only. It follows up to
// kWebfetchMaxRedirects redirects itself, one hop at a time, so every hop is
// checked again: a redirect to any other scheme (file://, ftp://, ...) is
// refused, and credentials written into the URL are dropped when a redirect
// leads to another host. The body is read with a cap (kWebfetchMaxBytes):
// the transfer is cut off as soon as more arrives. The time-out bounds the
// whole exchange, every hop and the body included.
//
// Thread-safety: the tools keep no state of their own; their calls may run
// side by side (the HTTP client each webfetch tool holds is thread-safe).
// StripHTML and the URL helpers are pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvantix/tool.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline builtin {

// The most body bytes webfetch reads; a longer body fails the call.
inline constexpr size_t kWebfetchMaxBytes = size_t{5} << 20;
// The most redirects webfetch follows for one call.
inline constexpr int kWebfetchMaxRedirects = 10;

// The "webfetch" tool record.
Tool WebfetchTool();
// The "websearch" tool record around the host's search function.
Tool WebSearchTool(WebSearchFunc search);

// Markup removal: script and style elements go with their content, every
// other tag goes, blanks before a line break go, three or more line breaks
// become two; the ends are trimmed. Character references stay as they are.
std::string StripHTML(std::string_view html);
// Compiles StripHTML's patterns now; library start-up does, so no call pays
// for it.
void CompileStripPatterns();

// The parts of an absolute URL webfetch looks at. Empty members when the
// text has no scheme ("scheme:" with a letter first).
struct URLParts {
  std::string scheme;    // lower case, without ":"
  std::string userinfo;  // before "@" in the authority, "" when none
  std::string hostPort;  // the authority after the userinfo, lower case
  size_t userinfoAt = 0;  // offset of the userinfo in the URL (when non-empty)
};
// Splits `url` into the parts above; never fails.
URLParts SplitURL(std::string_view url);
// Whether `url` is an http or https URL with a host.
bool WebfetchAllowed(std::string_view url);
// `url` without the userinfo of its authority (and its "@").
std::string WithoutUserinfo(std::string_view url);

}  // namespace corvantix::builtin
