/*
 * Adapts the tools of an MCP server to the toolkit and turns the outcome of a call into a
 * ToolResult. convertTool fills in the description of a tool and stores a closure over the session
 * and router, which the calls of that tool share. Each call then goes through execute, which sets
 * up its own context, idle timer and progress token, blocks in the session, takes these down again
 * and chooses the result. Failures and time-outs become flagged results there, and a finished call
 * goes to callResultToToolResult.
 */
#include "corvantix/mcp/convert.h"

#include <atomic>
#include <functional>
#include <utility>

#include "base/context.h"
#include "corvantix/mcp/idle_timer.h"
#include "corvantix/mcp/names.h"
#include "corvantix/mcp/results.h"

namespace corvantix::mcp {
namespace {

base::Json serverMetadata(const std::string& server) { return base::Json{{"server", server}}; }

ToolResult failure(const std::string& server, std::string text) {
  ToolResult r;
  r.Output = std::move(text);
  r.IsError = true;
  r.Metadata = serverMetadata(server);
  return r;
}

// One call of `name` on the server; see Execute in the header.
ToolResult execute(const std::string& server, const std::shared_ptr<Session>& client, std::chrono::milliseconds limit,
                   const std::shared_ptr<progressRouter>& router, const std::string& name, const base::Json& args,
                   const ToolContext* tc) {
  base::Context parent = tc != nullptr ? tc->Ctx : base::Background();
  // A timeout from the caller replaces the configured limit whether it is longer or shorter; a
  // value below 1 leaves the configured one.
  if (tc != nullptr && tc->Timeout >= 1) limit = std::chrono::milliseconds(tc->Timeout);
  auto [callCtx, cancel] = base::WithCancel(parent);
  // Set before the call's context is cancelled, so a call that fails
  // because of it finds it set.
  auto idle = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<IdleTimer>(limit, [idle, cancel = cancel] {
    idle->store(true);
    cancel();
  });

  std::string token = nextProgressToken();
  std::function<void()> unregister;
  if (router != nullptr) {
    // Registered before the request is sent, so that early progress already finds its timer. The
    // Done test keeps a late notification from starting the timer again for a cancelled call.
    unregister = router->registerToken(token, [timer, ctx = callCtx] {
      if (!ctx.Done()) timer->Restart();
    });
  }

  CallToolParams p;
  p.Name = name;
  // Null arguments are sent as {}, so the server gets an object.
  p.Arguments = args.is_null() ? base::Json::object() : args;
  p.Meta = base::Json{{"progressToken", token}};
  base::Result<CallToolResult> res = client->CallTool(callCtx, p);

  // Unregistering comes before Stop, so that new progress does not start the timer again. These
  // three steps run on success and failure alike.
  if (unregister) unregister();
  timer->Stop();
  cancel();

  if (!res.ok()) {
    // The flag matters only once the call has failed, so a result that arrives just as the timer
    // fires is still used. When it is set, the time-out text replaces the session's error; a limit
    // of 30000 reads "mcp tool call timed out after 30000ms without progress".
    if (idle->load()) {
      base::Error why = base::Error::WithCause(
          fmt::format("{} after {}ms without progress", ErrToolCallTimedOut().message(), limit.count()),
          ErrToolCallTimedOut());
      return failure(server, why.message());
    }
    return failure(server, res.error().message());
  }
  return callResultToToolResult(server, *res);
}

}  // namespace

const base::Error& ErrToolCallTimedOut() {
  static const base::Error e = base::Error::New("mcp tool call timed out");
  return e;
}

// Built up from an empty object, so keywords that are not copied here drop out. A declared schema
// that is not an object gives a tool that takes no arguments.
base::Json buildInputSchema(const base::Json& declared) {
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  const base::Json* props = declared.is_object() ? base::FindKey(declared, "properties") : nullptr;
  schema["properties"] = props != nullptr && props->is_object() ? *props : base::Json::object();
  schema["additionalProperties"] = false;
  if (declared.is_object()) {
    // References inside the properties may point into "$defs", so the definitions have to travel
    // with them.
    auto defs = declared.find("$defs");
    if (defs != declared.end() && defs->is_object() && !defs->empty()) schema["$defs"] = *defs;
    auto req = declared.find("required");
    if (req != declared.end() && req->is_array() && !req->empty()) schema["required"] = *req;
  }
  return schema;
}

std::optional<ToolHints> mcpHints(const std::optional<ToolAnnotations>& a) {
  if (!a.has_value()) return std::nullopt;
  if (!a->ReadOnlyHint && !a->DestructiveHint && !a->OpenWorldHint) return std::nullopt;
  ToolHints h{.ReadOnly = false, .Destructive = true, .OpenWorld = true};
  if (a->ReadOnlyHint) h.ReadOnly = *a->ReadOnlyHint;
  if (a->DestructiveHint) h.Destructive = *a->DestructiveHint;
  if (a->OpenWorldHint) h.OpenWorld = *a->OpenWorldHint;
  // Comes last so that it overrides a stated value: read-only true with destructive true ends as
  // Destructive false.
  if (h.ReadOnly) h.Destructive = false;
  return h;
}

Tool convertTool(const std::string& server, std::shared_ptr<Session> client, std::chrono::milliseconds limit,
                 std::shared_ptr<progressRouter> router, const McpTool& tool) {
  Tool t = mcpToolTemplate();
  t.Name = toolName(server, tool.Name);
  t.Description = tool.Description;
  t.InputSchema = buildInputSchema(tool.InputSchema);
  t.Hints = mcpHints(tool.Annotations);
  // Captures the server's own tool name, which the call has to send; t.Name holds the sanitised,
  // prefixed form.
  t.Execute = [server, client = std::move(client), limit, router = std::move(router), name = tool.Name](
                  const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    return execute(server, client, limit, router, name, args, tc);
  };
  return t;
}

ToolResult callResultToToolResult(const std::string& server, const CallToolResult& r) {
  ToolResult out;
  out.Metadata = serverMetadata(server);
  out.Parts = mcpContentParts(r.Content);
  // The error flag is tested first, so structured content of a failed call does not reach the
  // output.
  if (r.IsError) {
    out.Output = formatToolErrorContent(r.Content);
    out.IsError = true;
  } else if (!r.StructuredContent.is_null()) {
    // Marshal never fails (invalid UTF-8 is replaced), so there is no
    // encoding failure to report here.
    out.Output = base::Marshal(r.StructuredContent);
  } else {
    out.Output = joinTextContent(r.Content);
    // Parts without text would leave the output empty, so a description of them stands in. This
    // needs out.Parts filled in beforehand.
    if (out.Output.empty() && !out.Parts.empty()) out.Output = describeParts(out.Parts);
  }
  return out;
}

}  // namespace corvantix::mcp
