/*
 * Filters a server's listed tools by their Name through the shared template, and logs filter keys
 * that match none of the listed names.
 */
#include "corvantix/mcp/tools_filter.h"

#include "base/log.h"
#include "base/strings.h"

namespace corvantix::mcp {

void logUnmatchedFilterNames(std::string_view server, const std::set<std::string>& names,
                             const std::map<std::string, bool>& filter) {
  // The map is sorted, so unmatched keys are logged in key order, one line each.
  for (const auto& [name, on] : filter) {
    (void)on;  // false entries name tools too
    if (names.count(name) == 0) {
      base::Logf("[corvantix] server {} tools filter name {} matched no tool", base::Quote(server), base::Quote(name));
    }
  }
}

std::vector<McpTool> applyToolsFilter(std::string_view server, const std::vector<McpTool>& tools,
                                      const std::map<std::string, bool>& filter) {
  return applyNameFilter<McpTool>(server, tools, [](const McpTool& t) { return t.Name; }, filter);
}

}  // namespace corvantix::mcp
