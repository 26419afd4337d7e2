/*
 * Exercises the path from an MCP config document to what is needed to start or reach a server.
 * Parsing takes several input forms down to one map of server entries, and the tests then ask
 * those entries for their command line, enabled and remote state, timeout, headers and child
 * environment. Small literal documents pin the precedence rules and error texts, and sample host
 * files check the same rules together. Tests that depend on environment variables set them through
 * a scoped helper, which has to be alive before the code under test reads the environment.
 */
#include "corvantix/mcp/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/os/env.h"
#include "base/os/process.h"
#include "tests/common/temp_dir.h"

namespace corvantix::mcp {
namespace {

using Strings = std::vector<std::string>;

// The path starts at the source directory compiled into the test, so the working directory of the
// run doesn't matter.
std::string hostFile(const std::string& name) {
  return std::string(VENDARA_SOURCE_DIR) + "/tests/corvantix/mcp/hosts/" + name;
}

// The two McpConfig types differ: the qualified one is the input in any accepted form, the plain
// one is the parsed map. gtest's ASSERT macros need a void function, so a failure is recorded with
// EXPECT and an empty config returned; the callers' ASSERT on the names then ends the test before
// at() could throw.
McpConfig mustParse(const corvantix::McpConfig& cfg) {
  base::Result<McpConfig> r = ParseMcpConfig(cfg);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : McpConfig{};
}

// Names come out in the map's own order, and the expected lists must be written in it:
// "Perplexity" stands before "fetch" because capitals sort first.
Strings names(const McpConfig& c) {
  Strings out;
  for (const auto& [name, s] : c) out.push_back(name);
  return out;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, since setenv or unsetenv may invalidate
  // the pointer getenv returned. A null value means the variable must be absent during the test,
  // even if the caller's shell had set it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    if (old != nullptr) old_ = old;
    // Kept apart from old_ because a variable set to the empty string must come back as empty, not
    // be removed.
    had_ = old != nullptr;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The environment belongs to the whole process, so a variable left changed would leak into tests
  // that run later in the same binary.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;  // the variable
  std::string old_;   // its value before
  bool had_ = false;  // whether it was set before
};

// ---- the document's forms and its server keys ----

TEST(ParseMcpConfig, EveryAcceptedFormGivesTheSameServers) {
  const std::string text = R"({"mcpServers":{"files":{"command":"npx","args":["-y","fs"]}}})";
  vendara_test::TempDir dir;
  const std::string path = (dir.path() / "mcp.json").string();
  // WriteFile returns an error that is true when something went wrong, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(base::Env::Default()->WriteFile(path, text));

  // The wrapper type tells document text from a path, as both are plain strings underneath.
  const corvantix::McpConfig forms[] = {
      McpBytes{text},
      base::Json::parse(text),
      McpPath{path},
      base::Json(path),  // a JSON string is a path too
  };
  for (const corvantix::McpConfig& form : forms) {
    McpConfig c = mustParse(form);
    ASSERT_EQ(names(c), Strings{"files"});
    // The command string and its args end up in one list: "npx" plus ["-y","fs"] gives three
    // elements, the program first.
    EXPECT_EQ(c.at("files").Command, (Strings{"npx", "-y", "fs"}));
  }
}

// A ready-made record skips the JSON reader, so its values must arrive untouched: "run me" keeps
// its space and the timeout stays -4, though timeout() replaces values like that with the default
// when asked.
TEST(ParseMcpConfig, ARecordIsUsedAsItIs) {
  auto rec = std::make_shared<McpConfigRecord>();
  ServerConfig s;
  s.Command = {"run me", "--flag"};  // no normalisation: kept as given
  s.Timeout = -4;
  (*rec)["direct"] = s;
  McpConfig c = mustParse(std::shared_ptr<const McpConfigRecord>(rec));
  ASSERT_EQ(names(c), Strings{"direct"});
  EXPECT_EQ(c.at("direct").Command, (Strings{"run me", "--flag"}));
  EXPECT_EQ(c.at("direct").Timeout, -4);
}

// An empty variant and a null record pointer must give the same "<nil>" error, so a null record is
// reported and not dereferenced. JSON values other than an object or a string are refused by their
// type name.
TEST(ParseMcpConfig, RefusedFormsAndMissingFiles) {
  struct Case {
    corvantix::McpConfig cfg;
    std::string want;
  } cases[] = {
      {std::monostate{}, "unsupported mcp config type: <nil>"},
      {base::Json::array({1}), "unsupported mcp config type: json array"},
      {base::Json(3), "unsupported mcp config type: json number"},
      {std::shared_ptr<const McpConfigRecord>(), "unsupported mcp config type: <nil>"},
  };
  for (const Case& c : cases) {
    base::Result<McpConfig> r = ParseMcpConfig(c.cfg);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }

  // JSON text given as a string is a path; no such file exists.
  base::Result<McpConfig> text = ParseMcpConfig(base::Json(R"({"mcpServers":{}})"));
  ASSERT_FALSE(text.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix check; the rest
  // of the message is left open.
  EXPECT_EQ(text.error().message().rfind("read mcp config: ", 0), 0u) << text.error().message();
  // The added "read mcp config: " context must not hide the cause: callers can still ask whether
  // the file was missing.
  EXPECT_TRUE(text.error().Is(base::NotExist()));

  vendara_test::TempDir dir;
  base::Result<McpConfig> missing = ParseMcpConfig(McpPath{(dir.path() / "none.json").string()});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::NotExist()));
}

// The order is mcpServers, servers, mcp, and presence counts, not content: a null mcpServers gives
// no servers even though "servers" holds one. Once a key is chosen its siblings are not read, so
// "other":"text" does no harm beside it. Without any of the three, the top level itself is the
// server map.
TEST(ParseMcpBytes, TheFirstPresentServerKeyDecides) {
  struct Case {
    const char* doc;
    Strings servers;
  } cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"mcpServers":null,"servers":{"a":{}}})", {}},
      {R"({"mcpServers":{"m":{}},"servers":{"s":{}},"mcp":{"p":{}}})", {"m"}},
      {R"({"servers":{"s":{}},"mcp":{"p":{}},"other":"text"})", {"s"}},
      {R"({"mcp":{"p":{}},"other":"text"})", {"p"}},
      // No server key: every key but the toolkit's own is a server.
      {R"({"one":{"command":"x"},"builtins":true,"agents":{"q":{"card":"c"}},"a2a":{"name":"n"},"mcpServer":{}})",
       {"one"}},
  };
  for (const Case& c : cases) {
    base::Result<McpConfig> r = parseMcpBytes(c.doc);
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().message();
    EXPECT_EQ(names(*r), c.servers) << c.doc;
  }
}

TEST(ParseMcpBytes, BadDocumentsNameTheServerAndTheMember) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"", "parse mcp config: invalid json"},
      {"[1,2]", "parse mcp config: want an object, got array"},
      {R"({"mcpServers":"x"})", R"(parse mcp config "mcpServers": want an object, got string)"},
      {R"({"servers":{"s":5}})", R"(parse mcp config "servers": mcp server "s": want an object, got number)"},
      {R"({"one":{},"bad":"str"})", R"(parse mcp config: mcp server "bad": want an object, got string)"},
      {R"({"mcp":{"s":{"timeout":"5"}}})", R"(parse mcp config "mcp": mcp server "s": timeout: want an integer, got string)"},
      {R"({"mcp":{"s":{"timeout":1.5}}})", R"(mcp server "s": timeout: want an integer, got number)"},
      {R"({"mcp":{"s":{"env":{"A":1}}}})", R"(mcp server "s": env.A: want a string, got number)"},
      {R"({"mcp":{"s":{"environment":[]}}})", R"(mcp server "s": environment: want an object, got array)"},
      {R"({"mcp":{"s":{"headers":{"X":true}}}})", R"(mcp server "s": headers.X: want a string, got boolean)"},
      {R"({"mcp":{"s":{"tools":{"t":"yes"}}}})", R"(mcp server "s": tools.t: want a boolean, got string)"},
      {R"({"mcp":{"s":{"enabled":"no"}}})", R"(mcp server "s": enabled: want a boolean, got string)"},
      {R"({"mcp":{"s":{"url":7}}})", R"(mcp server "s": url: want a string, got number)"},
      {R"({"mcp":{"s":{"auth":{"clientIds":{"https://as":3}}}}})",
       R"(mcp server "s": auth.clientIds.https://as: want a string, got number)"},
      {R"({"mcp":{"s":{"auth":"x"}}})", R"(mcp server "s": auth: want an object, got string)"},
  };
  for (const Case& c : cases) {
    base::Result<McpConfig> r = parseMcpBytes(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    // The match is on a part of the message because some cases leave out the leading "parse mcp
    // config" text.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.doc << " -> " << r.error().message();
  }
}

// The typed DecodeError must survive the context wrapped around it. Its path is relative to the
// server entry, so it is "timeout" here, while the names "mcp" and "s" appear just in the message
// text.
TEST(ParseMcpBytes, ReaderErrorsStayTestable) {
  base::Result<McpConfig> r = parseMcpBytes(R"({"mcp":{"s":{"timeout":"5"}}})");
  ASSERT_FALSE(r.ok());
  const auto* d = r.error().As<base::DecodeError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->path, "timeout");
}

// The number 1e3 is accepted as the integer 1000 because its value is whole, and the "unknown"
// member is skipped without an error.
TEST(DecodeServers, ReadsEveryMemberOfAnEntry) {
  base::Result<McpConfig> r = decodeServers(R"({"svc":{
    "type":"remote","url":"https://mcp.example/x","headers":{"A":"1"},"enabled":true,"disabled":false,
    "timeout":1e3,"tools":{"t":true},"description":"The service","toolSearch":true,"cwd":"/w",
    "environment":{},"env":{"E":"v"},"unknown":[1],
    "auth":{"clientId":"cid","mode":"pause","allowHttp":true}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // This reference points into the map held by r, so r has to outlive it.
  const ServerConfig& s = r->at("svc");
  EXPECT_EQ(s.Type, "remote");
  EXPECT_EQ(s.URL, "https://mcp.example/x");
  EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"A", "1"}}));
  // Enabled and Disabled are optional, which keeps an explicit false distinct from a member that
  // was not given.
  EXPECT_EQ(s.Enabled, std::optional<bool>(true));
  EXPECT_EQ(s.Disabled, std::optional<bool>(false));
  EXPECT_EQ(s.Timeout, 1000);
  EXPECT_EQ(s.Tools, (std::map<std::string, bool>{{"t", true}}));
  EXPECT_EQ(s.Description, "The service");
  EXPECT_TRUE(s.ToolSearch);
  EXPECT_EQ(s.Cwd, "/w");
  // An empty object still counts as given. The difference matters because a present "environment"
  // replaces "env" even when it has no entries.
  ASSERT_TRUE(s.Environment.has_value());
  EXPECT_TRUE(s.Environment->empty());
  EXPECT_EQ(s.Env.at("E"), "v");
  ASSERT_TRUE(s.Auth.has_value());
  EXPECT_EQ(s.Auth->ClientID, "cid");
  EXPECT_EQ(s.Auth->Mode, "pause");
  EXPECT_TRUE(s.Auth->AllowHTTP);

  // A null member reads the same as a missing one, so neither optional gets a value.
  base::Result<McpConfig> plain = decodeServers(R"({"p":{"auth":null,"environment":null}})");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->at("p").Auth.has_value());
  EXPECT_FALSE(plain->at("p").Environment.has_value());

  // A null server map means no servers, while an array in the same place is an error.
  base::Result<McpConfig> none = decodeServers("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  base::Result<McpConfig> notObject = decodeServers("[]");
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().message(), "want an object, got array");  // the caller wraps it
}

// ---- the command line ----

TEST(DecodeServers, CommandAndArgsShapes) {
  struct Case {
    const char* entry;
    Strings command;
    const char* error;  // substring; null when the entry reads
  } cases[] = {
      {R"({"command":"my server --flag"})", {"my server --flag"}, nullptr},
      {"null", {}, nullptr},
      {R"({"command":null,"args":5})", {}, nullptr},  // no command: args not looked at
      {R"({"args":["a"]})", {}, nullptr},
      {R"({"command":["node","srv.js"],"args":["--a","b","c"]})", {"node", "srv.js", "--a", "b", "c"}, nullptr},
      {R"({"command":"python","args":["-m","srv","--x"]})", {"python", "-m", "srv", "--x"}, nullptr},
      {R"({"command":"node","args":null})", {"node"}, nullptr},
      {R"({"command":["node"],"args":["x","y","z"],"type":"remote"})", {"node"}, nullptr},
      {R"({"command":"node","args":"--x","url":"https://r"})", {"node"}, nullptr},  // remote by url
      {R"({"command":""})", {}, R"(mcp server "s": invalid command: empty string)"},
      {R"({"command":[]})", {}, R"(mcp server "s": invalid command: empty array)"},
      {R"({"command":["node",3]})", {}, R"(mcp server "s": invalid command: array elements must be strings)"},
      {R"({"command":{"p":1}})", {}, R"(mcp server "s": invalid command: must be a string or an array of strings)"},
      {R"({"command":[],"type":"remote"})", {}, R"(mcp server "s": invalid command: empty array)"},
      {R"({"command":"node","args":"--x"})", {}, R"(mcp server "s": invalid args: must be an array of strings)"},
      {R"({"command":"node","args":["ok",1]})", {}, R"(mcp server "s": invalid args: elements must be strings)"},
  };
  for (const Case& c : cases) {
    // The entry is pasted in as the value of "s", so the case "null" becomes {"s":null}, a server
    // with nothing set.
    std::string doc = std::string(R"({"s":)") + c.entry + "}";
    base::Result<McpConfig> r = decodeServers(doc);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.entry;
      // The whole message is compared, unlike in the document tests, as decodeServers adds no
      // prefix of its own.
      EXPECT_EQ(r.error().message(), c.error) << c.entry;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.entry << ": " << r.error().message();
    EXPECT_EQ(r->at("s").Command, c.command) << c.entry;
  }
}

// ---- derived properties ----

TEST(ServerConfig, EnabledRemoteAndTimeout) {
  struct Case {
    const char* entry;
    bool enabled;
    bool remote;
    int64_t timeoutMs;
  } cases[] = {
      {"{}", true, false, 30000},
      {R"({"enabled":false})", false, false, 30000},
      {R"({"disabled":true})", false, false, 30000},
      {R"({"enabled":true,"disabled":true})", false, false, 30000},
      {R"({"enabled":true,"disabled":false})", true, false, 30000},
      {R"({"url":"https://x"})", true, true, 30000},
      {R"({"type":"stdio","url":"https://x"})", true, true, 30000},
      {R"({"type":"stdio"})", true, false, 30000},
      {R"({"type":"local","url":"https://x"})", true, false, 30000},
      {R"({"type":"remote"})", true, true, 30000},
      {R"({"timeout":0})", true, false, 30000},
      {R"({"timeout":-5})", true, false, 30000},
      {R"({"timeout":1})", true, false, 1},
      {R"({"timeout":120000})", true, false, 120000},
  };
  for (const Case& c : cases) {
    base::Result<McpConfig> r = decodeServers(std::string(R"({"s":)") + c.entry + "}");
    ASSERT_TRUE(r.ok()) << c.entry;
    const ServerConfig& s = r->at("s");
    EXPECT_EQ(isEnabled(s), c.enabled) << c.entry;
    EXPECT_EQ(isRemote(s), c.remote) << c.entry;
    EXPECT_EQ(timeout(s).count(), c.timeoutMs) << c.entry;
  }
}

// ---- headers ----

TEST(ExpandEnvHeaders, BracedNamesOnly) {
  ScopedEnv tok("VD_MCP_TOKEN", "s3cret");
  ScopedEnv team("VD_MCP_TEAM", "t1");
  // Forces the variable to be absent; its reference must then expand to nothing, leaving "Bearer "
  // with the trailing space.
  ScopedEnv unset("VD_MCP_UNSET", nullptr);
  const std::map<std::string, std::string> in = {
      {"Authorization", "Bearer ${VD_MCP_TOKEN}"},
      {"X-Unset", "Bearer ${VD_MCP_UNSET}"},
      {"X-Both", "${VD_MCP_TEAM}/${VD_MCP_TOKEN}"},
      {"X-Plain", "$VD_MCP_TOKEN and ${} and ${VD_MCP_TOKEN and ${bad-name}"},
      {"X-Dollar", "$${VD_MCP_TEAM}}"},
  };
  std::map<std::string, std::string> out = ExpandEnvHeaders(in);
  EXPECT_EQ(out.at("Authorization"), "Bearer s3cret");
  EXPECT_EQ(out.at("X-Unset"), "Bearer ");
  EXPECT_EQ(out.at("X-Both"), "t1/s3cret");
  EXPECT_EQ(out.at("X-Plain"), "$VD_MCP_TOKEN and ${} and ${VD_MCP_TOKEN and ${bad-name}");
  EXPECT_EQ(out.at("X-Dollar"), "$t1}");
  EXPECT_EQ(in.at("Authorization"), "Bearer ${VD_MCP_TOKEN}");  // input unchanged
  EXPECT_TRUE(ExpandEnvHeaders({}).empty());
}

// ---- the child's environment ----

TEST(ChildEnvironment, ConfiguredValuesWinOverInheritedOnes) {
  ServerConfig s;
  s.Env = {{"MODE", "env"}, {"ONLY_ENV", "1"}};
  const Strings inherited = {"PATH=/usr/bin", "MODE=inherited", "HOME=/home/a"};
  // The inherited MODE is taken out and not overwritten in place: what remains keeps its order,
  // and the configured pairs follow at the end.
  EXPECT_EQ(childEnvironment(s, inherited), (Strings{"PATH=/usr/bin", "HOME=/home/a", "MODE=env", "ONLY_ENV=1"}));

  // "environment", even empty, wins over "env".
  s.Environment = std::map<std::string, std::string>{{"MODE", "environment"}};
  EXPECT_EQ(configuredEnvironment(s), Strings{"MODE=environment"});
  EXPECT_EQ(childEnvironment(s, inherited), (Strings{"PATH=/usr/bin", "HOME=/home/a", "MODE=environment"}));
  s.Environment = std::map<std::string, std::string>{};
  EXPECT_TRUE(configuredEnvironment(s).empty());
  // The empty "environment" hides the MODE and ONLY_ENV still set in Env, so the child gets the
  // inherited list unchanged.
  EXPECT_EQ(childEnvironment(s, inherited), inherited);

  // A value holding "=" stays whole; a name is only what precedes the first "=".
  ServerConfig eq;
  eq.Env = {{"OPTS", "a=b"}};
  // Names must match in full: OPTS replaces the inherited OPTS=x=y, but OPTSX=1 stays although it
  // begins with the same letters.
  EXPECT_EQ(childEnvironment(eq, {"OPTS=x=y", "OPTSX=1"}), (Strings{"OPTSX=1", "OPTS=a=b"}));
}

// Runs the computed list through a real process, with one variable set in three places: inherited,
// "env" and "environment". The last must win.
TEST(ChildEnvironment, ARealChildSeesTheConfiguredValue) {
  ScopedEnv shared("VD_MCP_SHARED", "inherited");
  ScopedEnv kept("VD_MCP_KEPT", "kept");
  base::Result<McpConfig> r =
      decodeServers(R"({"s":{"command":"sh","env":{"VD_MCP_SHARED":"from env"},
                             "environment":{"VD_MCP_SHARED":"configured","VD_MCP_NEW":"new"}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ServerConfig& s = r->at("s");

  Strings inherited;
  // environ is a null-terminated array. It is read after the ScopedEnv objects above were made, so
  // their values are part of the inherited list.
  for (char** e = environ; *e != nullptr; e++) inherited.emplace_back(*e);
  Strings env = childEnvironment(s, inherited);
  // With two entries for one name, which of them a program sees depends on how it reads its
  // environment, so the list must hold exactly one.
  size_t shared_count = 0;
  for (const std::string& kv : env) shared_count += kv.rfind("VD_MCP_SHARED=", 0) == 0 ? 1 : 0;
  EXPECT_EQ(shared_count, 1u);

  base::ProcessOptions po;
  // The bars keep the three values apart, so a missing one would show as an empty field in the
  // output. The shell is started by its full path and needs no PATH lookup.
  po.Argv = {"/bin/sh", "-c", R"(printf '%s|%s|%s' "$VD_MCP_SHARED" "$VD_MCP_KEPT" "$VD_MCP_NEW")"};
  po.Env = env;
  base::RunResult run = base::Run(po);
  ASSERT_FALSE(run.Err) << run.Err.message();
  EXPECT_EQ(run.Output, "configured|kept|new");
}

// ---- files other MCP hosts write ----

TEST(HostFiles, DesktopAppConfig) {
  McpConfig c = mustParse(McpPath{hostFile("claude_desktop_config.json")});
  ASSERT_EQ(names(c), (Strings{"filesystem", "github", "sqlite"}));  // "globalShortcut" is not read
  const ServerConfig& fs = c.at("filesystem");
  EXPECT_FALSE(isRemote(fs));
  EXPECT_TRUE(isEnabled(fs));
  EXPECT_EQ(fs.Command, (Strings{"npx", "-y", "@modelcontextprotocol/server-filesystem", "/Users/asha/Desktop",
                                 "/Users/asha/Downloads"}));
  const ServerConfig& gh = c.at("github");
  EXPECT_EQ(gh.Command.front(), "docker");
  // Seven counts the program and its arguments together.
  EXPECT_EQ(gh.Command.size(), 7u);
  EXPECT_EQ(configuredEnvironment(gh), Strings{"GITHUB_PERSONAL_ACCESS_TOKEN=ghp_example"});
  EXPECT_FALSE(isEnabled(c.at("sqlite")));
}

// Covers the "servers" style of document beside another top-level key, and placeholders in a
// host's own syntax. Those must pass through unchanged, because the colon in ${input:...} or
// ${env:...} is not part of a variable name.
TEST(HostFiles, EditorWorkspaceConfig) {
  // Set before the headers are expanded below; parsing itself leaves the reference in the stored
  // header.
  ScopedEnv team("TEAM_ID", "team-7");
  McpConfig c = mustParse(McpPath{hostFile("vscode_mcp.json")});
  ASSERT_EQ(names(c), (Strings{"Perplexity", "fetch", "my-remote"}));  // "inputs" is not a server
  const ServerConfig& p = c.at("Perplexity");
  EXPECT_EQ(p.Type, "stdio");
  EXPECT_FALSE(isRemote(p));
  EXPECT_EQ(p.Command, (Strings{"npx", "-y", "server-perplexity-ask"}));
  EXPECT_EQ(p.Env.at("PERPLEXITY_API_KEY"), "${input:perplexity-key}");  // not ours to expand
  const ServerConfig& remote = c.at("my-remote");
  EXPECT_TRUE(isRemote(remote));
  EXPECT_EQ(remote.URL, "http://localhost:3000/mcp");
  std::map<std::string, std::string> h = ExpandEnvHeaders(remote.Headers);
  EXPECT_EQ(h.at("Authorization"), "Bearer ${env:MY_TOKEN}");  // not a ${NAME} reference
  EXPECT_EQ(h.at("X-Team"), "team-7");
}

// Combines a remote server that has a timeout, a tool filter and a token header with a local one
// that carries a working directory and both environment members.
TEST(HostFiles, EditorUserConfigWithFilterAndBothEnvironments) {
  ScopedEnv tok("LINEAR_TOKEN", "lin_123");
  McpConfig c = mustParse(McpPath{hostFile("cursor_mcp.json")});
  ASSERT_EQ(names(c), (Strings{"linear", "local-notes"}));
  const ServerConfig& lin = c.at("linear");
  EXPECT_TRUE(isRemote(lin));
  EXPECT_EQ(timeout(lin).count(), 60000);
  // Expansion works on a copy made at this call, so the parsed entry itself keeps the reference
  // and not the token.
  EXPECT_EQ(ExpandEnvHeaders(lin.Headers).at("Authorization"), "Bearer lin_123");
  EXPECT_EQ(lin.Tools.size(), 2u);
  const ServerConfig& notes = c.at("local-notes");
  EXPECT_EQ(notes.Cwd, "/home/asha/notes-server");
  EXPECT_EQ(configuredEnvironment(notes), Strings{"NOTES_DIR=/srv/notes"});  // "environment" wins over "env"
}

}  // namespace
}  // namespace corvantix::mcp
