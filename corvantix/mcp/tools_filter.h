// The per-server tools filter of the MCP configuration ("tools": name to
// boolean), by the server's own tool names (before the server prefix).
//
// With at least one true value the filter is an allow list: a tool passes
// when its name is a key whose value is true. With only false values it is
// a deny list: a tool passes when its name is not a key. A missing or empty
// filter passes everything. Each key that names no item is logged as
// "[corvantix] server %q tools filter name %q matched no tool"; the filter
// still applies.
//
// Thread-safety: free functions; the log is the process-wide logger.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvantix/mcp/session.h"

namespace corvantix::mcp {

// Logs the filter keys that name none of `names`.
void logUnmatchedFilterNames(std::string_view server, const std::set<std::string>& names,
                             const std::map<std::string, bool>& filter);

// The items of `items` that pass `filter`, in their order; `nameOf` gives an
// item's tool name.
template <typename T>
std::vector<T> applyNameFilter(std::string_view server, const std::vector<T>& items,
                               const std::function<std::string(const T&)>& nameOf,
                               const std::map<std::string, bool>& filter) {
  if (filter.empty()) return items;
  bool allow = false;
  for (const auto& [name, on] : filter) allow = allow || on;
  std::set<std::string> names;
  for (const T& item : items) names.insert(nameOf(item));
  logUnmatchedFilterNames(server, names, filter);
  std::vector<T> out;
  for (const T& item : items) {
    auto it = filter.find(nameOf(item));
    bool pass = allow ? (it != filter.end() && it->second) : it == filter.end();
    if (pass) out.push_back(item);
  }
  return out;
}

// applyNameFilter on the tools a server listed, by their "name".
std::vector<McpTool> applyToolsFilter(std::string_view server, const std::vector<McpTool>& tools,
                                      const std::map<std::string, bool>& filter);

}  // namespace corvantix::mcp
