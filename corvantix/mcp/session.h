// A client session with one MCP server on the older protocol revisions
// ("2025-11-25", "2025-06-18"): the interface the converted tools, the
// source loader and the resource tools call, whatever the transport
// (a child process over stdio, streamable HTTP, server-sent events).
//
// A session is used in this order: install the handlers, `Start` (opens the
// transport), `Initialize` (the handshake; a session with an elicitation
// handler announces the elicitation capability), then any number of
// requests, from any thread and overlapping; `Close` ends the transport
// (for stdio, the child process with it) and every request after it fails.
//
// Requests end with an error when the server answers with a JSON-RPC error,
// when the transport fails, or when their context ends (the session then
// stops waiting for that answer). A request the server answers with HTTP
// 401 fails with an error that tests as `ErrUnauthorized()`.
//
// The handlers run on the session's receiving thread, never on the thread
// of a request: a notification handler must not block, an elicitation
// handler may block until the host has answered (other answers keep
// arriving meanwhile).
//
// Thread-safety: every operation may be called from any thread; the
// records are plain values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/tool.h"

namespace corvantix::mcp {

// The protocol revision the older client announces.
inline constexpr const char* kSessionProtocolVersion = "2025-11-25";

// The error a request answered with HTTP 401 tests as: "unauthorized (401)".
const base::Error& ErrUnauthorized();

// A program's identity in the handshake.
struct Implementation {
  std::string Name;     // "name"
  std::string Version;  // "version"
  std::string Title;    // "title", left out when empty
};

// What the client says in "initialize".
struct InitializeParams {
  std::string ProtocolVersion = kSessionProtocolVersion;  // "protocolVersion"
  Implementation ClientInfo;                              // "clientInfo"
};

// What the server answered to "initialize".
struct InitializeResult {
  std::string ProtocolVersion;  // "protocolVersion": the revision the server chose
  Implementation ServerInfo;    // "serverInfo"
  base::Json Capabilities;      // "capabilities": the server's capability object
  std::string Instructions;     // "instructions", empty when none
};

// One tool as the server lists it.
struct McpTool {
  std::string Name;                           // "name": the server's own name
  std::string Description;                    // "description"
  base::Json InputSchema;                     // "inputSchema": the declared JSON schema object
  std::optional<ToolAnnotations> Annotations;  // "annotations", unset when the server gave none
  base::Json OutputSchema;                    // "outputSchema", null when none
};

// One page of "tools/list".
struct ListToolsResult {
  std::vector<McpTool> Tools;  // "tools", in the server's order
  std::string NextCursor;      // "nextCursor": empty on the last page
};

// Contents of a resource: text or a blob.
struct ResourceContents {
  std::string URI;                  // "uri"
  std::string MimeType;             // "mimeType"
  std::optional<std::string> Text;  // "text": set for text contents
  std::optional<std::string> Blob;  // "blob": base64, set for blob contents
};

// The kinds of content item.
inline constexpr const char* kContentText = "text";
inline constexpr const char* kContentImage = "image";
inline constexpr const char* kContentAudio = "audio";
inline constexpr const char* kContentResourceLink = "resource_link";
inline constexpr const char* kContentResource = "resource";  // an embedded resource

// One content item of a tool result.
struct Content {
  std::string Type;                         // "type": one of the kinds above, or another
  std::string Text;                         // "text" of a text item
  std::string MimeType;                     // "mimeType" of an image, audio or link item
  std::string Data;                         // "data": base64 of an image or audio item
  std::string URI;                          // "uri" of a resource link
  std::string Name;                         // "name" of a resource link
  std::string Description;                  // "description" of a resource link
  std::optional<ResourceContents> Resource;  // "resource" of an embedded resource
};

// What "tools/call" asks.
struct CallToolParams {
  std::string Name;      // "name": the server's own tool name
  base::Json Arguments;  // "arguments": an object
  base::Json Meta;       // "_meta": request metadata (e.g. "progressToken"), null for none
};

// What "tools/call" answered.
struct CallToolResult {
  std::vector<mcp::Content> Content;  // "content", in order
  base::Json StructuredContent;       // "structuredContent", null when none
  bool IsError = false;               // "isError"
};

// One resource as the server lists it.
struct Resource {
  std::string URI;          // "uri"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string MimeType;     // "mimeType"
};

// One page of "resources/list".
struct ListResourcesResult {
  std::vector<Resource> Resources;  // "resources"
  std::string NextCursor;           // "nextCursor": empty on the last page
};

// What "resources/read" answered.
struct ReadResourceResult {
  std::vector<ResourceContents> Contents;  // "contents", in order
};

// A notification the server sent.
struct Notification {
  std::string Method;  // "method", e.g. "notifications/progress"
  base::Json Params;   // "params": an object (null when none), "_meta" included
};
// Called for every notification of the server.
using NotificationHandler = std::function<void(const Notification&)>;

// An elicitation the server asks for ("elicitation/create").
struct ElicitRequest {
  std::string Mode;             // "mode": "form" (also when absent) or "url"
  std::string Message;          // "message": what to ask the user
  base::Json RequestedSchema;   // "requestedSchema" of a form, null when none
  std::string ElicitationID;    // "elicitationId" of a url elicitation
  std::string URL;              // "url" of a url elicitation
};

// The answer to an elicitation.
struct ElicitResult {
  std::string Action;  // "action": "accept", "decline" or "cancel"
  base::Json Content;  // "content": the form's values (an object) on accept, else null
};
// Answers one elicitation; an error is answered to the server as one.
using ElicitationHandler = std::function<base::Result<ElicitResult>(const base::Context&, const ElicitRequest&)>;

// A session with one server; see the top of this file.
class Session {
 public:
  virtual ~Session() = default;

  // Called with every notification from now on (handlers add up).
  virtual void AddNotificationHandler(NotificationHandler h) = 0;
  // Answers the server's elicitations; set before Initialize, as the
  // handshake announces the capability only when a handler is set.
  virtual void SetElicitationHandler(ElicitationHandler h) = 0;

  // Opens the transport; `ctx` bounds the opening only.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // The handshake: "initialize", then "notifications/initialized". Fails
  // when the server's revision is not one the session speaks.
  virtual base::Result<InitializeResult> Initialize(const base::Context& ctx, const InitializeParams& p) = 0;

  // One page of tools; an empty cursor asks for the first.
  virtual base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor) = 0;
  // Calls a tool.
  virtual base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& p) = 0;
  // One page of resources; an empty cursor asks for the first.
  virtual base::Result<ListResourcesResult> ListResources(const base::Context& ctx, const std::string& cursor) = 0;
  // Reads one resource.
  virtual base::Result<ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) = 0;

  // Ends the transport; idempotent.
  virtual base::Error Close() = 0;
};

// Every tool of the server, following the next-page cursors until the
// last page, in the order listed. Fails with the first failing page, and
// with "list tools: cursor %q repeats" when the server hands back a cursor
// it gave before (it would never end).
base::Result<std::vector<McpTool>> ListAllTools(const base::Context& ctx, Session& s);

}  // namespace corvantix::mcp
