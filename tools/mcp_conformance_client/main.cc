// Runs our MCP client against one scenario server of the MCP conformance
// suite (`conformance client --command "mcp_conformance_client"`):
//
//   mcp_conformance_client <server URL>
//
// The suite names the scenario in MCP_CONFORMANCE_SCENARIO and, where the
// scenario gives the client something (pre-registered credentials), puts
// it in MCP_CONFORMANCE_CONTEXT as a JSON object. The program loads the
// server as a host would (LoadMcpWithOptions: the revision-2026-07-28
// probe, then the older revisions), calls every tool it lists with
// arguments made from the tool's input schema, and exits 0 when every call
// succeeded, 1 otherwise (the reason on standard error).
//
// The host's parts are played here: the browser that follows the
// authorization redirect back to the loopback listener, the person who
// accepts every elicitation with the defaults of its schema, and the OAuth
// client identity of each scenario (client identities are configured, never
// registered dynamically).
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcp/oauth_remote.h"

namespace {

using base::Json;
using namespace corvantix;
using namespace corvantix::mcp;

// The client id metadata document the suite's authorization servers expect.
constexpr const char* kClientMetadataURL = "https://conformance-test.local/client-metadata.json";

std::string env(const char* name) {
  const char* v = std::getenv(name);  // the suite's two variables, read once at start
  return v == nullptr ? "" : v;
}

// The "auth" record a host would configure for the scenario's server.
Json authFor(const std::string& scenario, const Json& context) {
  Json auth = {{"allowHttp", true}};  // the suite serves its authorization servers on http://localhost
  if (context.is_object() && context.contains("client_id")) {
    auth["clientId"] = context.value("client_id", "");
    if (context.contains("client_secret")) auth["clientSecret"] = context.value("client_secret", "");
  } else if (scenario == "auth/basic-cimd") {
    auth["clientMetadataUrl"] = kClientMetadataURL;  // no client id: the metadata document URL is one
  } else if (scenario == "auth/token-endpoint-auth-basic" || scenario == "auth/token-endpoint-auth-post") {
    auth["clientId"] = "conformance-client";
    auth["clientSecret"] = "conformance-secret";
    auth["tokenAuthMethod"] = scenario.ends_with("basic") ? "client_secret_basic" : "client_secret_post";
  } else {
    auth["clientId"] = "conformance-client";  // a pre-registered public client
  }
  return auth;
}

// The browser: follows the authorization URL's redirects to the loopback
// listener, as a person who consents at once would.
base::Error openInBrowser(const std::string& url) {
  base::HttpClient http;
  base::HttpRequest req;
  req.URL = url;
  req.Timeout = std::chrono::seconds(20);
  base::Result<base::HttpResponse> r = http.Do(base::Background(), req);
  if (!r.ok()) return r.error();
  if (r->Status != 200) return base::Error::Format("the browser landed on HTTP {}", r->Status);
  return {};
}

// The person: accepts every elicitation with its schema's defaults.
base::Result<Answer> answerWithDefaults(const Request& r) {
  Answer a{.ID = r.ID, .Ok = true, .Data = Json::object()};
  const Json schema = r.Data.is_object() ? r.Data.value("schema", Json()) : Json();
  if (schema.is_object() && schema.contains("properties") && schema["properties"].is_object()) {
    for (const auto& [name, prop] : schema["properties"].items()) {
      if (prop.is_object() && prop.contains("default")) a.Data[name] = prop["default"];
    }
  }
  return a;
}

// Arguments for a call: each property's default, else a value of its type
// for the required ones.
Json argumentsFor(const Json& schema) {
  Json args = Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return args;
  std::set<std::string> required;
  if (schema.contains("required") && schema["required"].is_array()) {
    for (const Json& n : schema["required"]) {
      if (n.is_string()) required.insert(n.get<std::string>());
    }
  }
  for (const auto& [name, prop] : schema["properties"].items()) {
    if (prop.is_object() && prop.contains("default")) {
      args[name] = prop["default"];
      continue;
    }
    if (!required.count(name)) continue;
    std::string type = prop.is_object() ? prop.value("type", "string") : "string";
    if (type == "number" || type == "integer") {
      args[name] = 2;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "object") {
      args[name] = Json::object();
    } else if (type == "array") {
      args[name] = Json::array();
    } else {
      args[name] = "conformance";
    }
  }
  return args;
}

// The revision-2026-07-28 probe for a build whose loader has none plugged
// in: every scenario server speaks the older revisions, so only the fall
// back and the error outcomes are taken.
Probe2026 probeOnly(const base::Context& ctx, const std::string& name, const ServerConfig& cfg,
                    const McpConnectOpts& opts) {
  mcpConnectOpts o{opts.waitFor, opts.tokenStore, opts.openURL, opts.disabled};
  Mcp26Connect c = connect2026(ctx, name, o, cfg);
  Probe2026 p;
  if (c.server != nullptr) {
    c.server->close();
    p.outcome = Probe2026::Outcome::kError;
    p.err = base::Error::New("the server speaks revision 2026-07-28, which this program does not drive");
  } else if (c.fallBack) {
    p.outcome = Probe2026::Outcome::kFallBack;
    p.auth = NewRemoteAuth(c.auth, cfg);
  } else {
    p.outcome = Probe2026::Outcome::kError;
    p.err = c.err;
  }
  return p;
}

int run(const std::string& url) {
  std::string scenario = env("MCP_CONFORMANCE_SCENARIO");
  Json context = base::Parse(env("MCP_CONFORMANCE_CONTEXT")).value_or(Json());
  std::fprintf(stderr, "scenario %s against %s\n", scenario.c_str(), url.c_str());

  Mcp2026Hooks plugged = SetMcp2026Hooks({});
  if (plugged.connect) {
    (void)SetMcp2026Hooks(std::move(plugged));  // the loader's own probe
  } else {
    (void)SetMcp2026Hooks(Mcp2026Hooks{.connect = probeOnly, .isAuthPending = IsAuthPending});
  }

  Json server = {{"type", "remote"}, {"url", url}, {"timeout", 20000}};
  if (scenario.starts_with("auth/")) server["auth"] = authFor(scenario, context);
  Json cfg = {{"mcpServers", {{"conformance", server}}}};

  McpLoadOptions opts;
  opts.WaitFor = answerWithDefaults;
  opts.OpenURL = openInBrowser;
  base::Result<std::shared_ptr<McpSource>> src = corvantix::mcp::LoadMcpWithOptions(base::Background(), cfg, opts);
  if (!src.ok()) {
    std::fprintf(stderr, "load: %s\n", src.error().message().c_str());
    return 1;
  }
  int failed = 0;
  if ((*src)->Status["conformance"] != "connected") {
    std::fprintf(stderr, "server %s\n", (*src)->Status["conformance"].c_str());
    failed++;
  }
  for (const Tool& t : (*src)->Tools) {
    Json args = argumentsFor(t.InputSchema);
    ToolContext tc{.Ctx = base::Background()};
    base::Result<ToolResult> r = t.Execute(args, &tc);
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", t.Name.c_str(), r.error().message().c_str());
      failed++;
    } else {
      std::printf("%s: %s%s\n", t.Name.c_str(), r->IsError ? "error: " : "", r->Output.c_str());
      if (r->IsError) failed++;
    }
  }
  if ((*src)->close) (*src)->close();
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client <server URL>\n");
    return 2;
  }
  return run(argv[argc - 1]);
}
