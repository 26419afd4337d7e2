// Revision 2026-07-28 of the endpoint through ServeHTTP: which POSTs it
// takes, the header checks, the reply envelope, authentication failures,
// discovery and the method table.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "corvantix/mcpserver/mcp26.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/mcpserver/mcp26_helpers.h"

namespace corvantix {
namespace {

using base::Json;
using namespace test26;

// The versions that make() fills in, leaving no session path to fall back on.
const std::vector<std::string> kOnly2026 = {kMcpRevision2026};
// Both kinds of revision in one handler. Tests use it to see which path a request is given to.
const std::vector<std::string> kMixed = {kMcpRevision2026, kMcpRevision20251125};

class Endpoint26 : public ::testing::Test {
 protected:
  // The tools are registered out of alphabetical order, so that the listing test can tell sorting
  // by name from the order of registration.
  void SetUp() override {
    tk_.Register(echoTool("zeta"));
    tk_.Register(echoTool("alpha"));
    tk_.Register(echoTool("echo"));
  }
  // A config without versions gets the 2026 revision alone, so a test names only the hooks it
  // needs. The handler is given a pointer to tk_, so it must not be used after the fixture is
  // gone.
  std::shared_ptr<MCPHTTPHandler> make(MCPHandlerConfig c = {}) {
    if (c.ProtocolVersions.empty()) c.ProtocolVersions = kOnly2026;
    return MCPHandler(&tk_, std::move(c));
  }
  Toolkit tk_;
};

// Takes the headers by value, so the caller's set stays as it was. An absent name changes nothing.
base::Headers without(base::Headers h, const std::string& name) {
  h.erase(name);
  return h;
}

// The old value is erased first, because emplace would not overwrite it. Whatever was there, the
// result has this one value under the name.
base::Headers with(base::Headers h, const std::string& name, const std::string& value) {
  h.erase(name);
  h.emplace(name, value);
  return h;
}

// ---- the header checks ----

TEST_F(Endpoint26, HeaderChecksAnswerInTheirOrder) {
  auto h = make();
  // The same name as the body's "echo" in its encoded header form. The row that uses it succeeds
  // only if the header is decoded before it is compared.
  const std::string b64echo = "=?base64?" + base::Base64Encode("echo") + "?=";
  const Json metaOld = {{"io.modelcontextprotocol/protocolVersion", "2025-11-25"}};
  // A row departs from a good request in one point, and the message tells which check caught it. A
  // header "alpha" over a body name "echo" gives -32020 with both values quoted. A numeric name 7
  // reads as '', so even a header "7" does not match it. When header and _meta agree on 2025-11-25
  // nothing mismatches, and the later support check answers -32022.
  struct Case {
    const char* what;      // the rule
    std::string method;    // body method
    Json params;           // body params ("_meta" added unless given)
    base::Headers headers;  // request headers
    int status;            // expected HTTP status
    int code;              // expected error code; 0 for a success
    std::string message;   // expected error message
  } cases[] = {
      {"version header missing", "ping", Json::object(), without(headers26("ping"), "MCP-Protocol-Version"), 400,
       -32020, "Header mismatch: MCP-Protocol-Version header missing"},
      {"version header empty", "ping", Json::object(), with(headers26("ping"), "MCP-Protocol-Version", ""), 400,
       -32020, "Header mismatch: MCP-Protocol-Version header missing"},
      {"method header missing", "ping", Json::object(), without(headers26("ping"), "Mcp-Method"), 400, -32020,
       "Header mismatch: Mcp-Method header value '' does not match body value 'ping'"},
      {"method header differs", "ping", Json::object(), headers26("tools/list"), 400, -32020,
       "Header mismatch: Mcp-Method header value 'tools/list' does not match body value 'ping'"},
      {"name header missing", "tools/call", {{"name", "echo"}}, headers26("tools/call"), 400, -32020,
       "Header mismatch: Mcp-Name header value '' does not match body value 'echo'"},
      {"name header differs", "tools/call", {{"name", "echo"}}, headers26("tools/call", "alpha"), 400, -32020,
       "Header mismatch: Mcp-Name header value 'alpha' does not match body value 'echo'"},
      {"name not a string counts as empty", "tools/call", {{"name", 7}}, headers26("tools/call", "7"), 400, -32020,
       "Header mismatch: Mcp-Name header value '7' does not match body value ''"},
      {"name header of base64 matches", "tools/call", {{"name", "echo"}}, headers26("tools/call", b64echo), 200, 0,
       ""},
      {"undecodable base64 is a mismatch", "tools/call", {{"name", "echo"}},
       headers26("tools/call", "=?base64?e!ho?="), 400, -32020,
       "Header mismatch: Mcp-Name header value '' does not match body value 'echo'"},
      {"prompts/get compares its name", "prompts/get", {{"name", "p"}}, headers26("prompts/get", "q"), 400, -32020,
       "Header mismatch: Mcp-Name header value 'q' does not match body value 'p'"},
      {"resources/read compares its uri", "resources/read", {{"uri", "file:///a"}},
       headers26("resources/read", "file:///b"), 400, -32020,
       "Header mismatch: Mcp-Name header value 'file:///b' does not match body value 'file:///a'"},
      {"other methods ignore Mcp-Name", "ping", Json::object(), with(headers26("ping"), "Mcp-Name", "x"), 200, 0, ""},
      {"meta version missing", "ping", {{"_meta", Json::object()}}, headers26("ping"), 400, -32020,
       "Header mismatch: MCP-Protocol-Version header value '2026-07-28' does not match _meta value ''"},
      {"meta version differs", "ping", {{"_meta", metaOld}}, headers26("ping"), 400, -32020,
       "Header mismatch: MCP-Protocol-Version header value '2026-07-28' does not match _meta value '2025-11-25'"},
      {"another version in both", "ping", {{"_meta", metaOld}},
       with(headers26("ping"), "MCP-Protocol-Version", "2025-11-25"), 400, -32022, "Unsupported protocol version"},
      {"header names fold case", "ping", Json::object(),
       [] {
         // The usual spelling is removed before the odd one is added, so the request passes only
         // if "mcp-METHOD" itself is recognised.
         base::Headers hd = headers26("ping");
         hd.erase("Mcp-Method");
         hd.emplace("mcp-METHOD", "ping");
         return hd;
       }(),
       200, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json params = c.params;
    // Rows about _meta bring their own, even an empty one, and must keep it; the others get a
    // valid one here so that they fail only at the rule they name.
    if (!params.contains("_meta")) params["_meta"] = meta26();
    Ans a = serveHTTP(*h, "POST", base::Marshal(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", c.method}, {"params", params}}),
                  c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // The id is returned in refusals too, so a client can match a header error to its request.
    EXPECT_EQ(a.json["id"], 5);
    if (c.code == 0) {
      EXPECT_FALSE(a.json.contains("error")) << a.body;
    } else {
      EXPECT_EQ(a.json["error"]["code"], c.code);
      // The code alone would not do: most rows share -32020, and the text proves which header was
      // at fault.
      EXPECT_EQ(a.json["error"]["message"], c.message);
    }
  }
}

TEST_F(Endpoint26, UnsupportedVersionTellsWhatIsSupported) {
  // The same message goes to the session path when that revision is served.
  const Json params = {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-11-25"}}}};
  base::Headers hd = with(headers26("ping"), "MCP-Protocol-Version", "2025-11-25");
  // With the 2026 revision alone there is no other path, so the refusal lists what is supported
  // and repeats the version asked for.
  Ans only = serveHTTP(*make(), "POST", body26("ping", params), hd);
  EXPECT_EQ(only.status, 400);
  EXPECT_EQ(only.json["error"]["data"], Json::parse(R"({"supported":["2026-07-28"],"requested":"2025-11-25"})"));
  Ans mixed = serveHTTP(*make({.ProtocolVersions = kMixed}), "POST", body26("ping", params), hd);
  EXPECT_EQ(mixed.status, 400);
  // The plain text with its line end shows that the session path answered: the version header is
  // one it serves, but the request belongs to no session.
  EXPECT_EQ(mixed.body, "Bad Request: missing Mcp-Session-Id\n");
}

TEST(Mcp26Headers, ValuesDecode) {
  // nullopt and an empty string differ: an empty header counts as absent, while an encoded empty
  // value is present and empty. The marks are 9 and 2 characters long, so 11 is the shortest
  // encoded form. At 10 characters a single '?' would have to serve both marks, and the value is
  // taken literally. A value with both marks but bad content in between is absent, not literal.
  struct Case {
    std::string in;                    // header value
    std::optional<std::string> out;    // decoded; nullopt: absent
  } cases[] = {
      {"", std::nullopt},
      {"plain", "plain"},
      {"=?base64?" + base::Base64Encode("h\xc3\xa9llo w\n") + "?=", "h\xc3\xa9llo w\n"},
      {"=?base64?AA==?=", std::string("\0", 1)},
      {"=?base64?" "?=", ""},          // 11 characters: decoded, and empty
      {"=?base64?=", "=?base64?="},   // too short to be encoded: taken as it is
      {"=?base64?YWJj", "=?base64?YWJj"},  // no end mark
      {"=?base64?YWJ?=", std::nullopt},    // padding missing
      {"=?base64?YW\nJj?=", std::nullopt},  // a line end inside
      {"=?base64?YW-j?=", std::nullopt},    // not the standard alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing optionals keeps "absent" and "present but empty" apart, which a comparison of
    // plain strings would lose.
    EXPECT_EQ(mcpDecodeHeaderValue(c.in), c.out);
  }
}

// ---- which POSTs this revision takes ----

TEST_F(Endpoint26, BesideSessionRevisionsOnlyItsOwnRequestsAreTaken) {
  // With both revisions served, the handler must decide for each POST which path it belongs to,
  // and this table fixes that choice.
  auto h = make({.ProtocolVersions = kMixed});
  const Json noMeta = Json::object();
  const Json meta = {{"_meta", meta26()}};
  // Just enough for a valid local POST, with no header of the protocol. Rows add to it the one
  // sign that should make the 2026 path claim the request.
  base::Headers plain = {{"Host", "127.0.0.1:9"}, {"Content-Type", "application/json"}};
  // Being taken is not the same as succeeding. One sign is enough to claim a request: the discover
  // method, an Mcp-Method header, or the revision in _meta. Two things outweigh those signs: the
  // method initialize, and a version header of a session revision.
  struct Case {
    const char* what;       // the request
    std::string method;     // body method
    Json params;            // body params as sent
    base::Headers headers;  // request headers
    bool taken;             // answered by this revision
  } cases[] = {
      {"discover without headers", "server/discover", noMeta, plain, true},
      {"an Mcp-Method header", "ping", noMeta, with(plain, "Mcp-Method", "ping"), true},
      {"the revision in _meta", "ping", meta, plain, true},
      {"nothing of the revision", "ping", noMeta, plain, false},
      {"initialize, whatever it carries", "initialize", meta, headers26("initialize"), false},
      {"a session revision header", "ping", meta, with(headers26("ping"), "MCP-Protocol-Version", "2025-11-25"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The params go out exactly as the row gives them, without a _meta filled in, since its
    // absence is part of what is tested.
    Ans a = serveHTTP(*h, "POST", base::Marshal(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", c.method}, {"params", c.params}}),
                  c.headers);
    // This revision answers in JSON-RPC (or its header error); the session
    // path without a session refuses in plain text, or initializes.
    const bool byRevision = a.json.is_object() && ((a.json.contains("result") && a.json["result"].contains("resultType")) ||
                                                   (a.json.contains("error") && a.json["error"]["code"] == -32020));
    EXPECT_EQ(byRevision, c.taken) << a.body;
  }
  // A handler of the session revisions alone never takes them.
  auto legacy = make({.ProtocolVersions = {kMcpRevision20251125}});
  // Even a fully formed 2026 ping is refused in the session path's plain text when the config does
  // not list that revision.
  EXPECT_EQ(post26(*legacy, "ping").body, "Bad Request: unsupported MCP-Protocol-Version\n");
}

TEST_F(Endpoint26, BodiesThatAreNotOneMessage) {
  // The two message columns tell the paths apart by spelling: "Parse error" comes from the 2026
  // path, "parse error" from the session path. The batch row starts with a space, so a batch must
  // be recognised past leading white space, and it is refused even with a single message in it.
  struct Case {
    const char* what;     // the body
    std::string body;     // as sent
    int code;             // error code on a handler of this revision alone
    std::string message;  // its message there
    std::string legacy;   // the session path's answer beside other revisions
  } cases[] = {
      {"batch", R"( [{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "batch requests are not supported",
       "batch requests are not supported"},
      {"not JSON", "{nope", -32700, "Parse error", "parse error"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32700, "Parse error", "parse error"},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}", -32700,
       "Parse error", "parse error"},
  };
  auto only = make();
  auto mixed = make({.ProtocolVersions = kMixed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The headers are those of a correct ping, so the refusal can only come from the body.
    Ans a = serveHTTP(*only, "POST", c.body, headers26("ping"));
    EXPECT_EQ(a.status, 400);
    // The id is null even where the text contains "id":1, because the body was not accepted as one
    // message to answer.
    EXPECT_TRUE(a.json["id"].is_null());
    EXPECT_EQ(a.json["error"]["code"], c.code);
    EXPECT_EQ(a.json["error"]["message"], c.message);
    // With session revisions present the same bodies, 2026 headers and all, are answered by the
    // session path.
    Ans b = serveHTTP(*mixed, "POST", c.body, headers26("ping"));
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.json["error"]["message"], c.legacy) << b.body;
  }
}

TEST_F(Endpoint26, WhatThisPathLeavesTheSessionPathAnswers) {
  // The 80-character name alone exceeds this limit of 64 bytes, whatever the envelope around it
  // adds.
  auto h = make({.MaxBodyBytes = 64});
  Ans wrongType = serveHTTP(*h, "POST", body26("ping"), with(headers26("ping"), "Content-Type", "text/plain"));
  EXPECT_EQ(wrongType.status, 415);
  // The headers lack Mcp-Name, which would be a 400 on the 2026 path. The 413 shows that the
  // length is judged before the headers are compared.
  Ans tooLong = serveHTTP(*h, "POST", body26("tools/call", {{"name", std::string(80, 'x')}}), headers26("tools/call"));
  EXPECT_EQ(tooLong.status, 413);
  // GET and DELETE are not of this revision: 405, before any authentication.
  auto authed = make({.Authenticate = [](const base::Request&) -> base::Result<std::any> {
    return base::Error::New("nobody");
  }});
  for (const char* m : {"GET", "DELETE"}) {
    Ans a = serveHTTP(*authed, m, "", headers26("ping"));
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.header("Allow"), "POST");
  }
}

TEST_F(Endpoint26, NotificationsAndResponsesGet202BeforeAnyCheck) {
  int authCalls = 0;
  // The hook both refuses and counts, so an early authentication would show in the status as well
  // as in the count.
  auto h = make({.Authenticate = [&](const base::Request&) -> base::Result<std::any> {
    ++authCalls;
    return base::Error::New("nobody");
  }});
  // Two faults at once, a foreign method name and no version header. Either would make a request
  // with an id fail with 400.
  base::Headers wrong = without(headers26("other"), "MCP-Protocol-Version");
  // The three bodies have no id, a null id, and a result instead of a method. None of them expects
  // an answer, so a null id is treated like a missing one even for "ping".
  for (const std::string body : {R"({"jsonrpc":"2.0","method":"notifications/x"})",
                                 R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                                 R"({"jsonrpc":"2.0","id":4,"result":{}})"}) {
    SCOPED_TRACE(body);
    Ans a = serveHTTP(*h, "POST", body, wrong);
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(authCalls, 0);
}

TEST_F(Endpoint26, TheForeignHostGuardHoldsWithoutAuthentication) {
  // No Authenticate hook is set, which is the case in which this guard has to hold by itself.
  auto h = make();
  // Only Host is foreign here, and only Origin in the next request, so each one must be enough for
  // a 403.
  Ans a = serveHTTP(*h, "POST", body26("ping"), with(headers26("ping"), "Host", "evil.example.com"));
  EXPECT_EQ(a.status, 403);
  Ans b = serveHTTP(*h, "POST", body26("ping"), with(headers26("ping"), "Origin", "http://evil.example.com"));
  EXPECT_EQ(b.status, 403);
}

// ---- results ----

TEST_F(Endpoint26, IdsComeBackAsTheyWereSent) {
  auto h = make();
  // The request is put together as text, because passing the ids through a JSON value could
  // rewrite them before they are sent.
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  // These ids are easily changed by parsing and writing again: 30 digits do not fit a 64-bit
  // integer, "1e2" could become 100, "-0" could lose its sign, and the object has a space that
  // compact output would drop.
  for (const std::string& id : std::vector<std::string>{"123456789012345678901234567890", "1e2", "-0", R"("x")",
                                                        R"({"a": 1})"}) {
    SCOPED_TRACE(id);
    Ans ping = serveHTTP(*h, "POST", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{)" + meta + "}}",
                     headers26("ping"));
    EXPECT_EQ(ping.status, 200);
    // rfind from position 0 that returns 0 means "starts with". The raw bytes are compared, since
    // parsing the reply could hide a changed id.
    EXPECT_EQ(ping.body.rfind(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)", 0), 0u) << ping.body;
    // The body says "nope" while the header says "ping", so this takes the error path, which must
    // keep the id's spelling just as the result path does.
    Ans bad = serveHTTP(*h, "POST", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope","params":{)" + meta + "}}",
                    headers26("ping"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.rfind(R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32020,)", 0), 0u) << bad.body;
  }
}

TEST_F(Endpoint26, PingIsCompletedWithTheServerIdentity) {
  auto h = make();
  Ans a = post26(*h, "ping");
  EXPECT_EQ(a.status, 200);
  // The whole reply is compared, so an extra member would fail as well. The config is empty here,
  // so the name and version are the defaults.
  EXPECT_EQ(a.json, Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{
      "_meta":{"io.modelcontextprotocol/serverInfo":{"name":"corvantix","version":"0.1.0"}},
      "resultType":"complete"}})"));
  EXPECT_EQ(a.body.back(), '\n');
  // A string id comes back as it was sent.
  Ans s = serveHTTP(*h, "POST", body26("ping", Json::object(), "abc"), headers26("ping"));
  EXPECT_EQ(s.json["id"], "abc");

  // The hook's identity replaces the configured one as a whole. Its empty version becomes the
  // default 0.1.0, not the configured "9", and the title "T" does not appear. The instructions go
  // into the discovery result, not into the identity.
  auto named = make({.Name = "n", .Title = "T", .Version = "9",
                     .ServerInfo = [](const base::Context&) { return MCPServerInfo{"hooked", "", "", "use me"}; }});
  Ans b = post26(*named, "server/discover");
  EXPECT_EQ(b.result()["_meta"]["io.modelcontextprotocol/serverInfo"],
            Json::parse(R"({"name":"hooked","version":"0.1.0"})"));
  EXPECT_EQ(b.result()["instructions"], "use me");
}

TEST_F(Endpoint26, DiscoveryStatesTheCapabilitiesOfTheHooksSet) {
  // This hook and the next return empty lists. A capability is stated because the hook is set, not
  // because it has something to offer.
  auto resources = [](const base::Context&) -> base::Result<std::vector<MCPResource>> {
    return std::vector<MCPResource>{};
  };
  auto prompts = [](const base::Context&) -> base::Result<std::vector<MCPPrompt>> { return std::vector<MCPPrompt>{}; };
  auto auth = [](const base::Request&) -> base::Result<std::any> { return std::any(); };
  // In the last row the Authenticate hook accepts everyone. It adds no capability, and the
  // discovery result stays "public", unlike the tool list of an authenticated handler.
  struct Case {
    const char* what;        // the configuration
    MCPHandlerConfig cfg;    // it
    std::string caps;        // expected capabilities
  } cases[] = {
      {"tools only", {}, R"({"tools":{}})"},
      {"resources", {.ListResources = resources}, R"({"tools":{},"resources":{}})"},
      {"prompts", {.ListPrompts = prompts}, R"({"tools":{},"prompts":{}})"},
      {"authenticated", {.Authenticate = auth}, R"({"tools":{}})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ans a = post26(*make(c.cfg), "server/discover");
    ASSERT_EQ(a.status, 200) << a.body;
    const Json& r = a.result();
    EXPECT_EQ(r["capabilities"], Json::parse(c.caps));
    EXPECT_EQ(r["supportedVersions"], Json::parse(R"(["2026-07-28"])"));
    // 3600000 milliseconds are one hour, against the one minute that a tool list may be kept.
    EXPECT_EQ(r["ttlMs"], 3600000);
    EXPECT_EQ(r["cacheScope"], "public");
    // No row sets a ServerInfo hook, so the member must be left out, not sent as an empty string.
    EXPECT_FALSE(r.contains("instructions"));
    EXPECT_EQ(r["resultType"], "complete");
  }
}

TEST_F(Endpoint26, ToolsAreListedByNameWithTheirCacheScope) {
  Ans a = post26(*make(), "tools/list");
  std::vector<std::string> names;
  for (const Json& t : a.result()["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "echo", "zeta"}));
  EXPECT_EQ(a.result()["ttlMs"], 60000);
  EXPECT_EQ(a.result()["cacheScope"], "public");
  EXPECT_EQ(a.result()["tools"][0]["inputSchema"]["properties"]["text"]["type"], "string");

  // Setting the hook is enough to turn the scope from public to private, even though it lets
  // everyone in and the tools are the same.
  auto authed = make({.Authenticate = [](const base::Request&) -> base::Result<std::any> { return std::any(); }});
  EXPECT_EQ(post26(*authed, "tools/list").result()["cacheScope"], "private");

  // A failing hook is an error inside the protocol, not of HTTP: the status stays 200, the code is
  // -32603, and the hook's own text reaches the client.
  auto failing = make({.ListTools = [](const base::Context&) -> base::Result<std::vector<Tool>> {
    return base::Error::New("tool store down");
  }});
  Ans f = post26(*failing, "tools/list");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.json["error"]["code"], -32603);
  EXPECT_EQ(f.json["error"]["message"], "tool store down");
}

TEST_F(Endpoint26, MethodTableAnswers) {
  auto noHooks = make();
  // This handler can list and read resources and list prompts, but has no hook to get a single
  // prompt. The last row of the table depends on that gap.
  auto hooks = make({
      .ListResources = [](const base::Context&) -> base::Result<std::vector<MCPResource>> {
        return std::vector<MCPResource>{{"file:///a", "a", "", "", "text/plain"}};
      },
      .ReadResource = [](const base::Context&, const std::string& uri) -> base::Result<std::vector<MCPResourceContent>> {
        // One uri fails, so that a read error can be told from a missing method: it answers 200
        // with -32002 and the hook's message.
        if (uri == "file:///gone") return base::Error::New("no such resource");
        return std::vector<MCPResourceContent>{{uri, "text/plain", "", ""}};
      },
      .ListPrompts = [](const base::Context&) -> base::Result<std::vector<MCPPrompt>> {
        return std::vector<MCPPrompt>{{"greet", "", "says hi", {}}};
      },
  });
  // A method the handler does not offer gives 404 and "Method not found: ...". A prompts/get on a
  // handler that has prompts but no hook for it gives 200 and the lower-case "method not found:
  // ...", with the same code. In results, empty optional strings such as a description are left
  // out, while a resource's empty text is still sent.
  struct Case {
    const char* what;              // the request
    // A plain pointer is enough, as noHooks and hooks keep the handlers alive until the loop is
    // done.
    MCPHTTPHandler* h;             // to whom
    std::string method;            // its method
    Json params;                   // its params
    int status;                    // expected HTTP status
    std::string result;            // expected result without "_meta" and "resultType"; "" for an error
    int code;                      // expected error code
    std::string message;           // expected error message
  } cases[] = {
      {"unknown method", noHooks.get(), "tools/destroy", Json::object(), 404, "", -32601,
       "Method not found: tools/destroy"},
      {"initialize is not of this revision", noHooks.get(), "initialize", Json::object(), 404, "", -32601,
       "Method not found: initialize"},
      {"skills without the hook", noHooks.get(), "skills/list", Json::object(), 404, "", -32601,
       "Method not found: skills/list"},
      {"skills/get without the hook", noHooks.get(), "skills/get", {{"uri", "skill://a/SKILL.md"}}, 404, "", -32601,
       "Method not found: skills/get"},
      {"resources without hooks", noHooks.get(), "resources/list", Json::object(), 404, "", -32601,
       "Method not found: resources/list"},
      {"reading without hooks", noHooks.get(), "resources/read", {{"uri", "skill://a/SKILL.md"}}, 404, "", -32601,
       "Method not found: resources/read"},
      {"resources listed", hooks.get(), "resources/list", Json::object(), 200,
       R"({"resources":[{"uri":"file:///a","name":"a","mimeType":"text/plain"}]})", 0, ""},
      {"resource read", hooks.get(), "resources/read", {{"uri", "file:///a"}}, 200,
       R"({"contents":[{"uri":"file:///a","mimeType":"text/plain","text":""}]})", 0, ""},
      {"resource read fails", hooks.get(), "resources/read", {{"uri", "file:///gone"}}, 200, "", -32002,
       "no such resource"},
      {"prompts listed", hooks.get(), "prompts/list", Json::object(), 200,
       R"({"prompts":[{"name":"greet","description":"says hi"}]})", 0, ""},
      {"prompts/get without its hook", hooks.get(), "prompts/get", {{"name", "greet"}}, 200, "", -32601,
       "method not found: prompts/get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ans a = post26(*c.h, c.method, c.params);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty expected result marks an error row. The code and message columns are read only
    // there.
    if (c.result.empty()) {
      EXPECT_EQ(a.json["error"]["code"], c.code) << a.body;
      EXPECT_EQ(a.json["error"]["message"], c.message);
    } else {
      // A copy, because the envelope members are checked and then erased. What remains must equal
      // the expected JSON exactly.
      Json r = a.result();
      EXPECT_EQ(r["resultType"], "complete");
      EXPECT_TRUE(r["_meta"].contains("io.modelcontextprotocol/serverInfo"));
      r.erase("_meta");
      r.erase("resultType");
      EXPECT_EQ(r, Json::parse(c.result));
    }
  }
}

// ---- authentication ----

TEST_F(Endpoint26, FailedAuthenticationAnswers) {
  // A typed error brings its own status and challenge and gets a JSON body; it is found even
  // inside a wrapping error, and its status 0 becomes 401. A plain error gets 401 and a text body.
  // When the hook and the typed error both give a challenge, the hook's is sent: "Bearer
  // realm=\"h\"" wins over "Bearer".
  struct Case {
    const char* what;          // the refusal
    base::Error err;           // what Authenticate returns
    std::string hookChallenge;  // what WWWAuthenticate gives ("" for no hook)
    int status;                // expected status
    std::string challenge;     // expected WWW-Authenticate
    std::string body;          // expected body
  } cases[] = {
      {"typed, with its status and challenge", base::Error::Make<MCPAuthError>(403, "Bearer scope=x", "no scope"), "",
       403, "Bearer scope=x", R"({"error":"unauthorized"})"},
      {"typed, wrapped, status 0", base::Error::Wrap("auth", base::Error::Make<MCPAuthError>(0, "Bearer", "")), "",
       401, "Bearer", R"({"error":"unauthorized"})"},
      {"typed, the hook's challenge first", base::Error::Make<MCPAuthError>(401, "Bearer", ""), "Bearer realm=\"h\"",
       401, "Bearer realm=\"h\"", R"({"error":"unauthorized"})"},
      {"plain error", base::Error::New("bad token"), "Bearer", 401, "Bearer", "Unauthorized\n"},
      {"plain error without challenge", base::Error::New("bad token"), "", 401, "", "Unauthorized\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MCPHandlerConfig cfg;
    // The hooks hold the row by reference. That works because the handler made from them is
    // dropped at the end of the same pass.
    cfg.Authenticate = [&](const base::Request&) -> base::Result<std::any> { return c.err; };
    // An empty column leaves the hook unset, so those rows show which challenge is sent without
    // one, down to none for a plain error.
    if (!c.hookChallenge.empty()) {
      cfg.WWWAuthenticate = [&](const base::Request&, const base::Error&) { return c.hookChallenge; };
    }
    // Both revisions are served so that one handler can be asked through either path, with the
    // same refusal expected.
    cfg.ProtocolVersions = kMixed;
    auto h = make(cfg);
    Ans a = post26(*h, "server/discover");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(a.body, c.body);
    // The session revisions refuse the same way.
    base::Headers hd = {{"Host", "127.0.0.1:9"}, {"Content-Type", "application/json"}};
    Ans s = serveHTTP(*h, "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", hd);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
  }
  // An empty message is replaced by a readable one, so logs and wrapped errors do not end in
  // nothing.
  EXPECT_EQ(base::Error::Make<MCPAuthError>(401, "", "").message(), "unauthorized");
}

TEST_F(Endpoint26, AuthenticationRunsAfterTheHeaderChecksAndGivesTheIdentity) {
  int calls = 0;
  std::string seen;
  Tool who = echoTool("whoami");
  // The tool reads the identity from its call context, which is the value the Authenticate hook
  // returned. The cast must name the stored type exactly, std::string here, or it throws.
  who.Execute = [&](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    const std::any id = IdentityFrom(tc->Ctx);
    seen = id.has_value() ? std::any_cast<std::string>(id) : "none";
    return ToolResult{};
  };
  tk_.Register(who);
  // Counting the calls shows when authentication runs, and the token check lets one request
  // through and refuses the others.
  auto h = make({.Authenticate = [&](const base::Request& r) -> base::Result<std::any> {
    ++calls;
    if (r.Header("Authorization") != "Bearer ok") return base::Error::New("no");
    return std::any(std::string("ana"));
  }});
  // This request lacks Mcp-Method and a token as well. The 400 with a count of 0 proves that the
  // header check comes first.
  Ans bad = serveHTTP(*h, "POST", body26("ping"), without(headers26("ping"), "Mcp-Method"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(calls, 0);
  // The headers are right but there is no token, so the hook runs for the first time and refuses.
  EXPECT_EQ(post26(*h, "ping").status, 401);
  base::Headers hd = with(headers26("tools/call", "whoami"), "Authorization", "Bearer ok");
  Ans ok = serveHTTP(*h, "POST", body26("tools/call", {{"name", "whoami"}}), hd);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(seen, "ana");
  // The refused ping and the accepted call make 2. The request with the bad header added nothing,
  // and the tool call was authenticated once.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvantix
