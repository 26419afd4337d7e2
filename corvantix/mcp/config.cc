/*
 * Turns each accepted form of MCP configuration into a map of servers by name, and answers later
 * questions about a single entry. Paths, bytes and JSON objects all end in parseMcpBytes, which
 * finds the object that holds the servers and hands it on as text to decodeServers. That function
 * decodes an entry first and normalises its command second, because the second step needs the
 * decoded type and URL. A record that is already built skips all of this. The first error ends the
 * reading, so a caller gets the full set of servers or none.
 */
#include "corvantix/mcp/config.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json/record.h"
#include "base/strings.h"
#include "corvantix/client.h"

namespace corvantix::mcp {
namespace {

// The keys the toolkit reads itself from a document without server key.
constexpr std::string_view kToolkitKeys[] = {"builtins", "agents", "a2a", "mcpServer"};
// The keys that hold the servers, in the order they are tried.
constexpr std::string_view kServerKeys[] = {"mcpServers", "servers", "mcp"};

// Applies whenever an entry's timeout is below 1, so the field's default of 0 and a negative
// number both mean 30 s, not "no limit".
constexpr std::chrono::milliseconds kDefaultTimeout{30000};

base::Error serverError(std::string_view server, const base::Error& cause) {
  return base::Error::Wrap("mcp server " + base::Quote(server), cause);
}

// Reads a map of strings (or booleans) under `key` the way a record map
// reads: a null value keeps the key with the zero value. Returns whether the
// member was present and not null.
template <typename V>
bool readMap(const base::RecordReader& rd, std::string_view key, std::map<std::string, V>* out) {
  base::RecordReader m = rd.Object(key);
  // An absent key and a null leave *out untouched and return false, while {} returns true.
  // decodeEntry relies on this to tell a missing "environment" from an empty one.
  if (!m.present() || !m.value()->is_object()) return false;
  for (auto it = m.value()->begin(); it != m.value()->end(); ++it) {
    const std::string& name = it.key();
    V value{};  // the member reader records a type error with its path
    if constexpr (std::is_same_v<V, bool>) {
      m.Member(name).Bool(&value);
    } else {
      m.Member(name).String(&value);
    }
    (*out)[name] = std::move(value);
  }
  return true;
}

// The auth record's own error with its member path under "auth".
base::Error authError(const base::Error& e) {
  // The decoder's path starts inside the auth record, so it is rebuilt from the entry's point of
  // view: "x" becomes "auth.x", and an empty path, meaning the record itself, becomes "auth".
  if (const auto* d = e.As<base::DecodeError>()) {
    std::string path = d->path.empty() ? "auth" : "auth." + d->path;
    return base::Error::Make<base::DecodeError>(std::move(path), d->want, d->got);
  }
  return base::Error::Wrap("auth", e);
}

// One server entry; "command" and "args" are normalised by the caller.
base::Result<ServerConfig> decodeEntry(const base::Json& entry) {
  ServerConfig s;
  // A null entry still counts as a server: decodeServers adds it with default values and an empty
  // Command.
  if (entry.is_null()) return s;
  base::RecordReader rd(entry);
  rd.Object();
  rd.String("type", &s.Type);
  // Read into a local first, since s.Environment has to stay unset when the key is absent or null.
  // Once set, even an empty map replaces "env" altogether.
  std::map<std::string, std::string> environment;
  if (readMap(rd, "environment", &environment)) s.Environment = std::move(environment);
  readMap(rd, "env", &s.Env);
  rd.String("cwd", &s.Cwd);
  rd.String("url", &s.URL);
  readMap(rd, "headers", &s.Headers);
  bool flag = false;
  // The flag is copied only when Bool returns true; otherwise the optional stays unset, which
  // isEnabled takes as no opinion.
  if (rd.Bool("enabled", &flag)) s.Enabled = flag;
  if (rd.Bool("disabled", &flag)) s.Disabled = flag;
  rd.Int("timeout", &s.Timeout);
  readMap(rd, "tools", &s.Tools);
  rd.String("description", &s.Description);
  rd.Bool("toolSearch", &s.ToolSearch);
  // Tested once for all the members above, and before "auth" is read, so their errors are reported
  // ahead of one inside the auth record.
  if (!rd.ok()) return rd.error();
  base::RecordReader auth = rd.Member("auth");
  if (auth.present()) {
    base::Result<McpAuthConfig> a = McpAuthConfigFromJson(*auth.value());
    if (!a.ok()) return authError(a.error());
    s.Auth = std::move(*a);
  }
  return s;
}

// The type test covers the null entry that decodeEntry accepts. The null pointer it gives reads as
// an absent member in normalizeCommand.
const base::Json* memberOf(const base::Json& entry, std::string_view key) {
  return entry.is_object() ? base::FindKey(entry, key) : nullptr;
}

// The name Go's %T gives the kinds of value the reader refuses.
std::string typeName(const corvantix::McpConfig& cfg) {
  if (const auto* j = std::get_if<base::Json>(&cfg)) return std::string("json ") + j->type_name();
  return "<nil>";
}

}  // namespace

base::Result<McpConfig> ParseMcpConfig(const corvantix::McpConfig& cfg, base::Env* env) {
  if (env == nullptr) env = base::Env::Default();
  if (const auto* b = std::get_if<McpBytes>(&cfg)) return parseMcpBytes(b->data);
  // Serves both McpPath and a JSON string. It captures env by value, so the default has to be
  // filled in before this point.
  auto readPath = [env](const std::string& path) -> base::Result<McpConfig> {
    base::Result<std::string> data = env->ReadFile(path);
    if (!data.ok()) return base::Error::Wrap("read mcp config", data.error());
    return parseMcpBytes(*data);
  };
  if (const auto* p = std::get_if<McpPath>(&cfg)) return readPath(p->path);
  if (const auto* j = std::get_if<base::Json>(&cfg)) {
    // Written back to text so that a map in memory is read by the same rules as bytes. Arrays,
    // numbers and a JSON null fall through to the type error, whereas the text "null" given as
    // bytes is an empty configuration.
    if (j->is_object()) return parseMcpBytes(base::Marshal(*j));
    if (j->is_string()) return readPath(j->get<std::string>());
  }
  // A null record pointer is not dereferenced; it falls through to the error below, where typeName
  // calls it "<nil>".
  if (const auto* r = std::get_if<std::shared_ptr<const McpConfigRecord>>(&cfg); r != nullptr && *r != nullptr) {
    return McpConfig(**r);
  }
  return base::Error::New("unsupported mcp config type: " + typeName(cfg));
}

base::Result<McpConfig> parseMcpBytes(std::string_view bytes) {
  base::Result<base::Json> doc = base::Parse(bytes);
  if (!doc.ok()) return base::Error::Wrap("parse mcp config", doc.error());
  if (doc->is_null()) return McpConfig{};
  if (!doc->is_object()) {
    base::RecordReader rd(*doc);
    rd.Object();
    return base::Error::Wrap("parse mcp config", rd.error());
  }
  // The first key present decides, whatever its value: {"mcpServers": null, "servers": {"a": {}}}
  // gives no servers, because "servers" is not looked at.
  for (std::string_view key : kServerKeys) {
    auto it = doc->find(std::string(key));
    if (it == doc->end()) continue;
    base::Result<McpConfig> servers = decodeServers(base::Marshal(*it));
    if (!servers.ok()) return base::Error::Wrap("parse mcp config " + base::Quote(key), servers.error());
    return servers;
  }
  base::Json rest = *doc;
  // Works on a copy with the toolkit's own keys taken out; left in, "agents" would be decoded as a
  // server of that name.
  for (std::string_view key : kToolkitKeys) rest.erase(std::string(key));
  base::Result<McpConfig> servers = decodeServers(base::Marshal(rest));
  if (!servers.ok()) return base::Error::Wrap("parse mcp config", servers.error());
  return servers;
}

base::Result<McpConfig> decodeServers(std::string_view bytes) {
  base::Result<base::Json> doc = base::Parse(bytes);
  if (!doc.ok()) return doc.error();
  McpConfig out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    base::RecordReader rd(*doc);
    rd.Object();
    return rd.error();
  }
  for (const auto& [name, entry] : doc->items()) {
    base::Result<ServerConfig> s = decodeEntry(entry);
    if (!s.ok()) return serverError(name, s.error());
    // These errors already name the server, so they are returned without serverError, which would
    // name it twice.
    base::Result<std::vector<std::string>> cmd =
        normalizeCommand(name, memberOf(entry, "command"), memberOf(entry, "args"), isRemote(*s));
    if (!cmd.ok()) return cmd.error();
    s->Command = std::move(*cmd);
    out.emplace(name, std::move(*s));
  }
  return out;
}

// Command "npx" with args ["-y", "files-server"] gives three elements for a local server, and just
// "npx" for a remote one.
base::Result<std::vector<std::string>> normalizeCommand(std::string_view server, const base::Json* command,
                                                        const base::Json* args, bool remote) {
  auto invalid = [server](std::string_view what) {
    return base::Error::New("mcp server " + base::Quote(server) + ": " + std::string(what));
  };
  std::vector<std::string> out;
  // Without a command the result is empty and args is not examined. That is no error here, even
  // for a local server.
  if (command == nullptr || command->is_null()) return out;
  if (command->is_string()) {
    if (command->get_ref<const std::string&>().empty()) return invalid("invalid command: empty string");
    out.push_back(command->get<std::string>());
  } else {
    if (!command->is_array()) return invalid("invalid command: must be a string or an array of strings");
    if (command->empty()) return invalid("invalid command: empty array");
    for (const base::Json& e : *command) {
      if (!e.is_string()) return invalid("invalid command: array elements must be strings");
      out.push_back(e.get<std::string>());
    }
  }
  // The remote test comes before the shape checks, so the args of a remote server cannot make its
  // entry fail.
  if (remote || args == nullptr || args->is_null()) return out;
  if (!args->is_array()) return invalid("invalid args: must be an array of strings");
  std::vector<std::string> extra;
  for (const base::Json& e : *args) {
    if (!e.is_string()) return invalid("invalid args: elements must be strings");
    extra.push_back(e.get<std::string>());
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::map<std::string, std::string> ExpandEnvHeaders(const std::map<std::string, std::string>& headers) {
  return corvantix::expandHeaders(headers);
}

bool isEnabled(const ServerConfig& s) {
  // With both members unset the server is on.
  if (s.Disabled.has_value() && *s.Disabled) return false;
  if (s.Enabled.has_value() && !*s.Enabled) return false;
  return true;
}

bool isRemote(const ServerConfig& s) {
  // The comparison is exact. An empty or unknown type is settled by the URL, while "local" stays
  // local even when a URL is set.
  if (s.Type == "remote") return true;
  if (s.Type == "local") return false;
  return !s.URL.empty();
}

std::chrono::milliseconds timeout(const ServerConfig& s) {
  return s.Timeout >= 1 ? std::chrono::milliseconds(s.Timeout) : kDefaultTimeout;
}

std::vector<std::string> configuredEnvironment(const ServerConfig& s) {
  const std::map<std::string, std::string>& vars = s.Environment.has_value() ? *s.Environment : s.Env;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> childEnvironment(const ServerConfig& s, const std::vector<std::string>& inherited) {
  // Has to choose the same map as configuredEnvironment. If the two differed, an inherited name
  // could be dropped without a replacement, or appear twice.
  const std::map<std::string, std::string>& vars = s.Environment.has_value() ? *s.Environment : s.Env;
  std::vector<std::string> out;
  for (const std::string& kv : inherited) {
    // The name is the text before the first "=", or the whole entry when there is none. With PATH
    // configured, "PATH=/bin" is dropped and "PATHS=x" stays.
    if (vars.count(kv.substr(0, kv.find('='))) == 0) out.push_back(kv);
  }
  std::vector<std::string> own = configuredEnvironment(s);
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace corvantix::mcp
