/*
 * Gathers a server's whole tool list page by page, and holds the one 401 error object that callers
 * share, built on first use.
 */
#include "corvantix/mcp/session.h"

#include <set>

#include "base/strings.h"

namespace corvantix::mcp {

const base::Error& ErrUnauthorized() {
  static const base::Error e = base::Error::New("unauthorized (401)");
  return e;
}

base::Result<std::vector<McpTool>> ListAllTools(const base::Context& ctx, Session& s) {
  std::vector<McpTool> out;
  std::set<std::string> seen;
  std::string cursor;
  while (true) {
    base::Result<ListToolsResult> page = s.ListTools(ctx, cursor);
    if (!page.ok()) return page.error();
    for (McpTool& t : page->Tools) out.push_back(std::move(t));
    if (page->NextCursor.empty()) return out;
    // Cursors A, B, A fail on the third page; the tools gathered so far are then dropped, not
    // returned as a partial list.
    if (!seen.insert(page->NextCursor).second) {
      return base::Error::New("list tools: cursor " + base::Quote(page->NextCursor) + " repeats");
    }
    cursor = page->NextCursor;
  }
}

}  // namespace corvantix::mcp
