/*
 * Builds the JSON answer of one tool call: ToolResultToMcp writes a leading text item, appends the
 * items PartsToMcpContent makes from the content parts, then adds the optional members in the
 * order they are to appear.
 */
#include "corvantix/mcpserver/results.h"

#include <string>

namespace corvantix::inline mcpserver {

std::vector<base::OrderedJson> PartsToMcpContent(const std::vector<ContentPart>& parts) {
  std::vector<base::OrderedJson> out;
  out.reserve(parts.size());
  for (const ContentPart& p : parts) {
    // Media without data is handled before the other media branches, so those can count on Data
    // being non-empty.
    const bool media = p.Type == "image" || p.Type == "audio" || p.Type == "file";
    base::OrderedJson item = base::OrderedJson::object();
    if (p.Type == "text") {
      item["type"] = "text";
      item["text"] = p.Text;
    } else if (media && p.Data.empty()) {
      item["type"] = "resource_link";
      item["uri"] = p.URL;
      item["name"] = p.Name;
      item["description"] = "";
      item["mimeType"] = p.MimeType;
    } else if (p.Type == "file") {
      base::OrderedJson res = base::OrderedJson::object();
      res["uri"] = p.Name;
      if (!p.MimeType.empty()) res["mimeType"] = p.MimeType;
      res["blob"] = p.Data;
      item["type"] = "resource";
      item["resource"] = std::move(res);
    } else if (media) {
      item["type"] = p.Type;
      item["data"] = p.Data;
      item["mimeType"] = p.MimeType;
    } else {
      // Skips the push below, so an unknown type leaves no empty object behind.
      continue;
    }
    out.push_back(std::move(item));
  }
  return out;
}

base::OrderedJson ToolResultToMcp(ToolResult& r) {
  std::string text = r.Output;
  // Output "" with Structured {"n":1} gives the text {"n":1} as well as structuredContent. With
  // neither, the text item is still written, empty.
  if (text.empty() && !r.Structured.is_null()) text = base::Marshal(r.Structured);
  base::OrderedJson content = base::OrderedJson::array();
  base::OrderedJson first = base::OrderedJson::object();
  first["type"] = "text";
  first["text"] = std::move(text);
  content.push_back(std::move(first));
  for (auto& item : PartsToMcpContent(r.Parts)) content.push_back(std::move(item));

  base::OrderedJson out = base::OrderedJson::object();
  out["content"] = std::move(content);
  if (!r.Structured.is_null()) out["structuredContent"] = base::OrderedCopy(r.Structured);
  if (r.IsError) out["isError"] = true;
  if (r.Meta.is_object()) {
    base::OrderedJson meta = base::OrderedJson::object();
    if (auto it = r.Meta.find("progressToken"); it != r.Meta.end() && !it->is_null()) {
      meta["progressToken"] = base::OrderedCopy(*it);
      // The token is copied before erase invalidates the iterator. Converting the same r again
      // would give a "_meta" without it.
      r.Meta.erase(it);
    }
    for (auto& [k, v] : r.Meta.items()) meta[k] = base::OrderedCopy(v);
    out["_meta"] = std::move(meta);
  }
  return out;
}

}  // namespace corvantix::mcpserver
