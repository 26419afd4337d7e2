/*
 * Gives the model two read-only tools, one that lists the resources of connected MCP servers and
 * one that reads a single resource. A call takes its arguments from JSON, finds the connection by
 * name in the shared source, and talks to it under that server's time limit. Connections come in
 * two kinds: when `v26` is set the raw JSON answer is picked apart here, otherwise `client` gives
 * typed results, and both are brought to the same form before any output is built. Failures become
 * tool results marked as errors, not error values.
 */
#include "corvantix/mcp/resource_tools.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"

namespace corvantix::mcp {
namespace {

const ToolHints kResourceHints{.ReadOnly = true, .Destructive = false, .OpenWorld = false};

// An argument of another type counts as missing, so {"server": 5} makes the list tool ask all
// servers.
std::string stringArg(const base::Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// A member of a 2026 record: empty when missing or not a string.
std::string member(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

ToolResult failed(const char* tool, const std::string& why) {
  ToolResult r;
  r.Output = std::string(tool) + ": " + why;
  r.IsError = true;
  return r;
}

// The call's context bounded by the server's time limit.
std::pair<base::Context, std::function<void()>> callContext(const ToolContext* tc, const mcpServerConn& c) {
  // Without a tool context the call hangs on the background context and only the server's limit
  // ends it. The caller must run the returned function once the exchange is over, to release the
  // timer.
  base::Context parent = tc != nullptr ? tc->Ctx : base::Background();
  return base::WithTimeout(parent, c.timeout);
}

// One listed resource of either revision.
struct listed {
  std::string uri, name, mimeType, description;  // as the server gave them; "" when none
};

base::Result<std::vector<listed>> listResources(const base::Context& ctx, const mcpServerConn& c) {
  std::vector<listed> out;
  // A connection without `v26` must have `client` set, since it is used below without a test.
  if (c.v26 != nullptr) {
    base::Result<base::Json> r = c.v26->Call(ctx, "resources/list", base::Json::object());
    if (!r.ok()) return r.error();
    const base::Json* list = r->is_object() ? base::FindKey(*r, "resources") : nullptr;
    // An answer without a proper list counts as an empty one, not as a failure.
    if (list == nullptr || !list->is_array()) return out;
    for (const base::Json& e : *list) {
      out.push_back({member(e, "uri"), member(e, "name"), member(e, "mimeType"), member(e, "description")});
    }
    return out;
  }
  base::Result<ListResourcesResult> r = c.client->ListResources(ctx, "");
  if (!r.ok()) return r.error();
  for (const Resource& e : r->Resources) out.push_back({e.URI, e.Name, e.MimeType, e.Description});
  return out;
}

// The pieces of a read: a text as it is, a blob described.
base::Result<std::vector<std::string>> readResource(const base::Context& ctx, const mcpServerConn& c,
                                                    const std::string& uri) {
  // `n` is the length of the encoded text, not of the decoded data: four characters of image/png
  // give "[binary image/png, 4 base64 chars]". The data itself never reaches the output.
  auto blob = [](const std::string& mime, size_t n) { return fmt::format("[binary {}, {} base64 chars]", mime, n); };
  std::vector<std::string> pieces;
  if (c.v26 != nullptr) {
    base::Result<base::Json> r = c.v26->Call(ctx, "resources/read", base::Json{{"uri", uri}});
    if (!r.ok()) return r.error();
    const base::Json* list = r->is_object() ? base::FindKey(*r, "contents") : nullptr;
    if (list == nullptr || !list->is_array()) return pieces;
    for (const base::Json& e : *list) {
      if (!e.is_object()) continue;
      auto text = e.find("text");
      auto b = e.find("blob");
      // Text wins when an entry has both members, and an entry with neither adds no piece.
      if (text != e.end() && text->is_string()) {
        pieces.push_back(text->get<std::string>());
      } else if (b != e.end() && b->is_string()) {
        pieces.push_back(blob(member(e, "mimeType"), b->get<std::string>().size()));
      }
    }
    return pieces;
  }
  base::Result<ReadResourceResult> r = c.client->ReadResource(ctx, uri);
  if (!r.ok()) return r.error();
  for (const ResourceContents& e : r->Contents) {
    // Presence decides here, not content: an empty text still adds an empty piece, which shows as
    // a blank line once the pieces are joined.
    if (e.Text.has_value()) {
      pieces.push_back(*e.Text);
    } else if (e.Blob.has_value()) {
      pieces.push_back(blob(e.MimeType, e.Blob->size()));
    }
  }
  return pieces;
}

ToolResult listTool(const std::shared_ptr<const McpSource>& src, const base::Json& args, const ToolContext* tc) {
  std::string server = stringArg(args, "server");
  std::vector<std::string> names;
  // A server asked for by name must exist, or the whole call fails before anything is sent.
  // Without a name, having no servers at all is no error and ends in "No resources."
  if (!server.empty()) {
    base::Result<mcpServerConn> c = lookupServer(src.get(), server);
    if (!c.ok()) return failed("list_mcp_resources", c.error().message());
    names.push_back(server);
  } else {
    names = serverNames(src.get());
  }
  std::vector<std::string> lines;
  base::Json resources = base::Json::array();
  for (const std::string& name : names) {
    // Each name was just found in this same source, so the result is used without a check. This
    // holds only while the server map does not change during the loop.
    mcpServerConn c = *lookupServer(src.get(), name);
    // The limit starts anew for each server, and they are asked one after another: three servers
    // with 10 s each can take 30 s together, unless the parent context ends sooner.
    auto [ctx, cancel] = callContext(tc, c);
    base::Result<std::vector<listed>> got = listResources(ctx, c);
    cancel();
    if (!got.ok()) {
      // One failing server must not hide the others, so its error becomes a line of the output and
      // the loop goes on.
      lines.push_back(fmt::format("{}: error: {}", name, got.error().message()));
      continue;
    }
    for (const listed& l : *got) {
      std::string line = name + " " + l.uri;
      if (!l.name.empty()) line += " — " + l.name;
      if (!l.mimeType.empty()) line += " (" + l.mimeType + ")";
      if (!l.description.empty()) line += ": " + l.description;
      lines.push_back(std::move(line));
      resources.push_back(base::Json{
          {"server", name}, {"uri", l.uri}, {"name", l.name}, {"mimeType", l.mimeType}, {"description", l.description}});
    }
  }
  ToolResult r;
  // Tests the lines and not the resources, so that error lines are still shown when no server
  // listed anything.
  if (lines.empty()) {
    r.Output = "No resources.";
    r.Metadata = base::Json{{"count", 0}};
    return r;
  }
  r.Output = base::Join(lines, "\n");
  // The count covers resources only: two resources from one server and an error from another give
  // three lines and a count of 2.
  r.Metadata = base::Json{{"count", resources.size()}, {"resources", resources}};
  return r;
}

ToolResult readTool(const std::shared_ptr<const McpSource>& src, const base::Json& args, const ToolContext* tc) {
  std::string server = stringArg(args, "server");
  std::string uri = stringArg(args, "uri");
  // The server is checked before the uri, so a call lacking both reports the unknown server. An
  // empty name goes through the same lookup and its message.
  base::Result<mcpServerConn> c = lookupServer(src.get(), server);
  if (!c.ok()) return failed("read_mcp_resource", c.error().message());
  if (uri.empty()) return failed("read_mcp_resource", "uri is required");
  auto [ctx, cancel] = callContext(tc, *c);
  base::Result<std::vector<std::string>> pieces = readResource(ctx, *c, uri);
  // Runs before the result is looked at, so the timer is released on failure as well.
  cancel();
  if (!pieces.ok()) return failed("read_mcp_resource", pieces.error().message());
  ToolResult r;
  r.Output = base::Join(*pieces, "\n");
  r.Metadata = base::Json{{"server", server}, {"uri", uri}};
  return r;
}

base::Json stringProperty(const char* description) {
  return base::Json{{"type", "string"}, {"description", description}};
}

}  // namespace

// A missing source or server set gives an empty list, which lets lookupServer build its message
// without a test of its own.
std::vector<std::string> serverNames(const McpSource* src) {
  std::vector<std::string> out;
  if (src == nullptr || src->servers == nullptr) return out;
  for (const auto& [name, c] : src->servers->servers) out.push_back(name);  // a std::map: already in byte order
  return out;
}

// Returns a copy of the connection record. The error lists the connected names so that the model
// can correct its next call.
base::Result<mcpServerConn> lookupServer(const McpSource* src, const std::string& name) {
  if (src != nullptr && src->servers != nullptr) {
    auto it = src->servers->servers.find(name);
    if (it != src->servers->servers.end()) return it->second;
  }
  return base::Error::New(
      fmt::format("no connected MCP server {} (connected: {})", base::Quote(name), base::Join(serverNames(src), ", ")));
}

std::vector<Tool> ResourceTools(const std::shared_ptr<const McpSource>& src) {
  Tool list = mcpListResourcesTemplate();
  list.InputSchema = base::Json{{"type", "object"},
                                {"properties", {{"server", stringProperty("Only this server (default: all)")}}},
                                {"additionalProperties", false}};
  list.Hints = kResourceHints;
  // Each tool holds its own share of the source, which therefore outlives the caller's pointer.
  // Servers are looked up at every call, not when the tools are made.
  list.Execute = [src](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return listTool(src, args, tc);
  };
  Tool read = mcpReadResourceTemplate();
  // The schema requires both members, yet readTool checks them again and does not rely on the
  // arguments having been validated.
  read.InputSchema = base::Json{
      {"type", "object"},
      {"properties", {{"server", stringProperty("The MCP server name")}, {"uri", stringProperty("The resource uri")}}},
      {"required", {"server", "uri"}},
      {"additionalProperties", false}};
  read.Hints = kResourceHints;
  read.Execute = [src](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return readTool(src, args, tc);
  };
  return {list, read};
}

}  // namespace corvantix::mcp
