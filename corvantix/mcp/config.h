// The MCP client's configuration: which servers to connect and how.
//
// One document names every server; `ParseMcpConfig` reads it in any form
// the toolkit accepts (JSON bytes, a free-form JSON map, a file path, or an
// already built `McpConfig`) and gives the servers by name:
//
//   {"mcpServers": {
//      "files": {"command": "npx", "args": ["-y", "files-server"], "env": {"ROOT": "/srv"}},
//      "issues": {"url": "https://mcp.example/issues", "headers": {"Authorization": "Bearer ${TOKEN}"}}}}
//
// The servers stand under the first of "mcpServers", "servers" and "mcp"
// that is present; without any of them, every top-level key but the
// toolkit's own ("builtins", "agents", "a2a", "mcpServer") is a server.
// Errors name the server and the member ("mcp server \"files\": timeout:
// want an integer, got string") and wrap the reader's or file system's
// error, so callers can test for it.
//
// Thread-safety: plain values and free functions; nothing is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/os/env.h"
#include "corvantix/mcp/auth_config.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::mcp {

// One server entry of the document.
struct ServerConfig {
  std::string Type;                                          // "type": "local", "remote"; see isRemote
  std::vector<std::string> Command;                          // "command" (+ "args"): program, then arguments
  std::optional<std::map<std::string, std::string>> Environment;  // "environment": child variables; set when present
  std::map<std::string, std::string> Env;                    // "env": used when "environment" is absent or null
  std::string Cwd;                                           // "cwd": child's working folder; "": ours
  std::string URL;                                           // "url": endpoint of a remote server
  std::map<std::string, std::string> Headers;                // "headers": extra HTTP headers, ${NAME} expanded
  std::optional<bool> Enabled;                               // "enabled": false turns the server off
  std::optional<bool> Disabled;                              // "disabled": true turns the server off
  int64_t Timeout = 0;                                       // "timeout" (ms): per request, idle limit per call
  std::map<std::string, bool> Tools;                         // "tools": filter by the server's tool names
  std::optional<McpAuthConfig> Auth;                         // "auth": OAuth settings of a remote server
  std::string Description;                                   // "description": how tool search names it
  bool ToolSearch = false;                                   // "toolSearch": search tools instead (2026 servers)
};

// The servers of a configuration by name: the record form the toolkit's
// `McpConfig` variant carries. Handled in no fixed order by the loader.
struct McpConfigRecord : std::map<std::string, ServerConfig> {
  using std::map<std::string, ServerConfig>::map;
};

// The servers of a configuration by name.
using McpConfig = McpConfigRecord;

// Reads a configuration in any accepted form:
//   McpBytes   the JSON text (parseMcpBytes);
//   base::Json a string-keyed map, written as JSON and read as bytes; a
//              JSON string is a file path like McpPath;
//   McpPath    a JSON file, read whole ("read mcp config: %w");
//   a record   returned as it is (no command normalisation, no "args").
// Anything else, and no value at all, fails with
// "unsupported mcp config type: %T". `env` reads the file (default: the
// real file system).
base::Result<McpConfig> ParseMcpConfig(const corvantix::McpConfig& cfg, base::Env* env = nullptr);

// Reads one document: a JSON object (or the literal null, which names no
// server). Fails with "parse mcp config: %w" when it is none, and with
// "parse mcp config %q: %w" when the chosen server key does not read.
base::Result<McpConfig> parseMcpBytes(std::string_view bytes);

// Reads one JSON object of server entries by name; null gives no servers.
// A text that is no object fails with the reader's error unwrapped; an
// entry that does not read fails with "mcp server %q: %w".
base::Result<McpConfig> decodeServers(std::string_view bytes);

// The command of the entry `server` from its raw "command" and "args"
// members (null pointer: the member is absent). A string is the whole
// program (no splitting at blanks); an array holds the program and its
// arguments; "args" is appended for a local server. Each malformed shape
// fails with its own "mcp server %q: invalid command: ..." or
// "... invalid args: ..." text.
base::Result<std::vector<std::string>> normalizeCommand(std::string_view server, const base::Json* command,
                                                        const base::Json* args, bool remote);

// A copy of `headers` in which every ${NAME} (letters, digits, "_") is the
// environment variable NAME, or nothing when it is unset; all other text,
// "$NAME" and "${}" included, is kept. The input is not changed.
std::map<std::string, std::string> ExpandEnvHeaders(const std::map<std::string, std::string>& headers);

// False when "disabled" is true or "enabled" is false ("disabled" wins).
bool isEnabled(const ServerConfig& s);
// True for "type" "remote", false for "local"; otherwise whether a URL is set.
bool isRemote(const ServerConfig& s);
// The server's time limit: Timeout ms when at least 1, else 30 s.
std::chrono::milliseconds timeout(const ServerConfig& s);

// The variables a local server's child process adds to what it inherits,
// as NAME=value in name order: "environment" when present (even empty),
// else "env".
std::vector<std::string> configuredEnvironment(const ServerConfig& s);

// The whole environment of a local server's child: the entries of
// `inherited` (NAME=value, as the host process has them) whose name the
// configuration does not set, in their order, then configuredEnvironment.
// A configured value therefore wins over an inherited one of the same name.
std::vector<std::string> childEnvironment(const ServerConfig& s, const std::vector<std::string>& inherited);

}  // namespace corvantix::mcp

// The library's public names stay corvantix::X.
namespace corvantix {
using mcp::McpConfigRecord;
}  // namespace corvantix
