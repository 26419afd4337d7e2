// Per-server tool search for a 2026-07-28 server whose configuration sets
// "toolSearch": its tools are offered as two, "<server>_search_tools" (BM25
// over the words of the tools' names, counted twice, and descriptions) and
// "<server>_call_tool" (runs one of them by its own name, with the input
// rounds and pauses of a direct call).
//
// Thread-safety: both tools read the source's shared tool cache under its
// lock and otherwise work on their own data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "corvantix/tool.h"

namespace corvantix::mcp {

class Mcp26Source;

// The two tools of `server`, search first.
std::vector<Tool> searchTools(const std::shared_ptr<Mcp26Source>& server);

// One search hit as written to the model.
struct searchHit {
  base::Json Name;          // "name" as listed
  base::Json Description;   // "description" as listed; null when none
  std::string InputSchema;  // "inputSchema": the exact bytes the server sent
  std::string Server;       // "server": the configured description, "" when none
};

// The best `limit` tools for `query`, highest score first, ties in list order.
std::vector<searchHit> rankTools(const std::vector<base::Json>& tools, std::string_view query, size_t limit,
                                 const std::string& server);
// The hits as the search tool's output: a JSON array ("[]" for none).
std::string hitsJSON(const std::vector<searchHit>& hits);
// Lower-case word tokens: camelCase splits, runs of capitals and digits do not.
std::vector<std::string> searchTokens(std::string_view text);

}  // namespace corvantix::mcp
