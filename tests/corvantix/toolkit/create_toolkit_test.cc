/*
 * Exercises CreateToolkit and AddAgent, mostly against fake providers, by checking tool order,
 * error texts, log lines and what the providers were asked for. The fixture's fakes read its
 * fields at each call, so a test steers them by setting a field before it creates a toolkit, and
 * afterwards reads counters and recorded arguments from the same object. The provider setters
 * return the previous provider, which has to be put back before the next test runs. The closing
 * tests call the settings, argument, table and JSON helpers directly, without the fixture.
 */
#include "corvantix/toolkit/create_toolkit.h"

#include <any>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/toolkit/toolkit_sources.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix {
namespace {

using testlog::LogCapture;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Makes a tool that can be traced to its origin: the source also forms the description and is the
// output of Execute, so a test can tell two tools of the same name apart.
Tool Named(std::string name, std::string source) {
  Tool t;
  t.Name = std::move(name);
  t.Source = std::move(source);
  t.Description = t.Source + " tool";
  // The lambda takes its own copy of this text, because the local tool is gone once the function
  // has returned.
  std::string label = t.Source;
  t.Execute = [label](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = label;
    return r;
  };
  return t;
}

// Keeps the order of Tools(), so that ElementsAre checks the order of registration as well as
// which tools are there.
std::vector<std::string> Names(const Toolkit& tk) {
  std::vector<std::string> out;
  for (const Tool& t : tk.Tools()) out.push_back(t.Name);
  return out;
}

// Plugs fake built-in, MCP and agent modules in for one test and unplugs
// them afterwards.
class Sources : public ::testing::Test {
 protected:
  // The lambdas installed here capture the fixture itself, so TearDown has to put the earlier
  // providers back before the fixture is destroyed.
  void SetUp() override {
    auto p = std::make_shared<BuiltinToolsProvider>();
    p->Create = [this](const BuiltinsSetting&) {
      std::vector<Tool> out;
      for (const std::string& n : defaultBuiltinToolNames()) {
        Tool t = Named(n, "builtin");
        // at() throws for an unknown name, so a default built-in without an entry in the hints
        // table breaks these tests at once.
        t.Hints = builtinHints().at(n);
        out.push_back(t);
      }
      if (extraBuiltin) out.push_back(Named("websearch", "builtin"));
      return out;
    };
    // Reads the field when called, not when installed, so a test can replace the shell after
    // SetUp.
    p->Shell = [this](const BuiltinsSetting&) { return shell; };
    prevBuiltins = SetBuiltinToolsProvider(p);
    prevMcp = SetMcpLoader([this](const base::Context&, const McpConfig& cfg, const McpLoadOptions& o)
                               -> base::Result<std::shared_ptr<McpSource>> {
      // The counter and the option flags are recorded before the failure switch is looked at, so a
      // failing load is counted too.
      mcpLoads++;
      mcpDisabled = o.DisableTools;
      mcpHadTokenStore = o.TokenStore != nullptr;
      mcpHadOnServer = static_cast<bool>(o.OnServer);
      if (mcpFails) return base::Error::New("mcp: config: bad json");
      auto src = std::make_shared<McpSource>();
      // The name "shared" is there to clash with a caller's tool, while "m_search" is free.
      src->Tools = {Named("m_search", "mcp"), Named("shared", "mcp")};
      src->Status = {{"files", "connected"}, {"db", "failed"}};
      // Counts closings, so that a test can tell a source closed once from one left open or closed
      // twice.
      src->close = [this] { mcpClosed++; };
      src->SkillDirs = mcpSkillDirs;
      (void)cfg;
      return src;
    });
    prevAgents = SetAgentToolsProvider([this](const base::Context&, const Agent& a) -> base::Result<std::vector<Tool>> {
      // Recorded before the check for the bad card, so agentCalls also lists the agents that fail.
      agentCalls.push_back(a);
      if (a.Card == "https://bad/card") return base::Error::New("fetch card: 502 Bad Gateway");
      std::string base = a.Card.substr(a.Card.rfind('/') + 1);
      return std::vector<Tool>{Named(base + "_translate", "a2a"), Named(base + "_summarize", "a2a")};
    });
  }
  void TearDown() override {
    SetBuiltinToolsProvider(prevBuiltins);
    SetMcpLoader(prevMcp);
    SetAgentToolsProvider(prevAgents);
  }

  // By default a shell is found, so the bash tool can be created; a test of shell detection swaps
  // in a value that says otherwise.
  BuiltinShell shell{true, "/bin/sh", {}};
  bool extraBuiltin = false;
  int mcpLoads = 0;
  int mcpClosed = 0;
  bool mcpFails = false;
  bool mcpHadTokenStore = false;
  // Starts as true so that a later EXPECT_FALSE proves the loader ran and got no callback, which a
  // default of false could not show.
  bool mcpHadOnServer = true;
  std::vector<std::string> mcpDisabled;
  std::vector<std::string> mcpSkillDirs;
  std::vector<Agent> agentCalls;

 private:
  std::shared_ptr<const BuiltinToolsProvider> prevBuiltins;
  McpLoader prevMcp;
  AgentToolsFunc prevAgents;
};

// A media provider offering images only.
class ImageOnly : public MediaClient {
 public:
  using C = base::Context;
  using R = base::Result<MediaResult>;
  R CloneVoice(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  R Image(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  R Music(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  std::string Name() const override { return "img"; }
  R Speech(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  // The other verbs have working methods but are refused here, so generate_image is the one media
  // tool a toolkit may list.
  bool Supports(const std::string& v) const override { return v == "image"; }
  R Talk(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  R Transcribe(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
  R Video(const C&, const base::Json&, const MediaCall&) override { return MediaResult{}; }
};

TEST(CreateToolkitShop, BuiltinsFalseAloneGivesAnEmptyToolkit) {
  // No modules plugged in at all: the shop's case must still work.
  ToolkitOptions o{};
  // Names the alternative to store, so the setting holds a JSON false, the same form a settings
  // map would give.
  o.Builtins.emplace<base::Json>(false);
  base::Result<std::shared_ptr<Toolkit>> tk = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(tk.ok()) << tk.error().message();
  EXPECT_TRUE((*tk)->Tools().empty());
  EXPECT_EQ((*tk)->mcpSource(), nullptr);
  EXPECT_EQ((*tk)->skillSource(), nullptr);
  EXPECT_EQ((*tk)->SkillsPrompt(), "");
  EXPECT_TRUE((*tk)->McpStatus().empty());

  // The guard runs all the same, against the default built-in names.
  o.Tools = {Named("ask_owner", "relay"), Named("read", "relay")};
  tk = CreateToolkit(base::Background(), o);
  // One clash fails the whole creation. The message lists only "read", since "ask_owner" matches
  // no built-in name.
  ASSERT_FALSE(tk.ok());
  EXPECT_EQ(tk.error().message(),
            "corvantix: relay tool name collides with a built-in tool: [read] — rename the relay tool (the guard "
            "applies even with builtins disabled, so a future builtin cannot capture a declaration-only tool)");
}

TEST(CreateToolkitShop, UnpluggedSourcesGiveClearErrors) {
  ToolkitOptions o;  // built-ins on by default, but none plugged in
  std::shared_ptr<const BuiltinToolsProvider> linked = SetBuiltinToolsProvider(nullptr);
  base::Result<std::shared_ptr<Toolkit>> tk = CreateToolkit(base::Background(), o);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would otherwise leave the provider unplugged for later tests.
  SetBuiltinToolsProvider(linked);
  ASSERT_FALSE(tk.ok());
  EXPECT_EQ(tk.error().message(), "corvantix: built-in tools are not available in this build; set Builtins to false");

  // With built-ins still on, and possibly unplugged, their error could hide the one about MCP that
  // is wanted here.
  o.Builtins.emplace<base::Json>(false);
  o.Mcp = base::Json{{"servers", base::Json::object()}};
  McpLoader loader = SetMcpLoader(nullptr);
  tk = CreateToolkit(base::Background(), o);
  SetMcpLoader(loader);
  ASSERT_FALSE(tk.ok());
  EXPECT_EQ(tk.error().message(), "corvantix: MCP servers are not available in this build");

  // A remote agent that cannot be reached is logged and skipped.
  o.Mcp = McpConfig{};
  o.Agents = {Agent{"https://agents.example/card", {}, 0, 0}};
  LogCapture logs;
  AgentToolsFunc agents = SetAgentToolsProvider(nullptr);
  tk = CreateToolkit(base::Background(), o);
  SetAgentToolsProvider(agents);
  // An agent failure does not fail the creation, unlike the two unplugged sources above.
  ASSERT_TRUE(tk.ok());
  EXPECT_THAT(logs.lines(), ElementsAre("[corvantix] A2A agent \"https://agents.example/card\" failed: corvantix: "
                                        "remote agents are not available in this build"));
}

// Combines MCP, skills, built-ins, remote agents, media and the caller's own tools in one toolkit,
// to pin the order they are registered in and what happens when names clash.
TEST_F(Sources, SourceOrderDisplacementAndDuplicates) {
  ToolkitOptions o{};
  // The entries cover each way an agent can drop out: enabled false, disabled true, an empty card,
  // and a card that fails to load. "zeta" is written first but is called after "bad", so the
  // entries are visited in key order and not in the order written.
  o.Mcp = base::Json{{"servers", {{"files", {{"command", "x"}}}}},
                     {"agents",
                      {{"zeta", {{"card", "https://z/zagent"}, {"timeout", 5000}}},
                       {"off", {{"card", "https://o/off"}, {"enabled", false}}},
                       {"gone", {{"card", "https://g/gone"}, {"disabled", true}}},
                       {"blank", {{"card", ""}}},
                       {"bad", {{"card", "https://bad/card"}}}}}};
  o.Skills = {SkillDef{"notes", "Take notes", "Write them down.", {}, ""}};
  o.Agents = {Agent{"https://a/first", {{"X-Key", "k"}}, 0, 0}};
  o.Media = std::make_shared<Media>(std::vector<std::shared_ptr<MediaClient>>{std::make_shared<ImageOnly>()});
  // Three outcomes: "read" meets a built-in and replaces it, "shared" meets an MCP tool and is
  // dropped, and "mine" meets nothing.
  o.Tools = {Named("read", "native"), Named("shared", "native"), Named("mine", "native")};
  // One built-in and one agent tool, to show that the list applies to both sources.
  o.DisableTools = {"glob", "first_summarize"};

  LogCapture logs;
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Toolkit& tk = **r;
  // Of the ten default built-ins, "glob" is disabled and "read" gave way to the caller's tool, so
  // eight stand between "skill" and "first_translate". The replacing "read" takes its place among
  // the caller's tools at the end, not the place of the built-in.
  EXPECT_THAT(Names(tk), ElementsAre("m_search", "shared", "skill", "bash", "write", "edit", "grep", "webfetch",
                                     "question", "apply_patch", "todowrite", "first_translate", "zagent_translate",
                                     "zagent_summarize", "generate_image", "read", "mine"));
  EXPECT_EQ(tk.Get("read")->Source, "native");  // displaced the built-in one
  EXPECT_EQ(tk.Get("shared")->Source, "mcp");   // the MCP tool came first
  // Replacing the built-in "read" and disabling tools leave no line; only the failed agent and the
  // dropped duplicate do.
  EXPECT_THAT(logs.lines(), ElementsAre("[corvantix] A2A agent \"https://bad/card\" failed: fetch card: 502 Bad Gateway",
                                        "[corvantix] duplicate tool name \"shared\" — keeping first"));

  // Agents: the option's first, then the map's enabled entries with a card.
  std::vector<std::string> cards;
  for (const Agent& a : agentCalls) cards.push_back(a.Card);
  EXPECT_THAT(cards, ElementsAre("https://a/first", "https://bad/card", "https://z/zagent"));
  EXPECT_EQ(agentCalls[0].Headers.at("X-Key"), "k");
  // Index 2 is "zagent", because the failed card at index 1 was recorded as well; its timeout
  // comes from the map entry.
  EXPECT_EQ(agentCalls[2].Timeout, 5000);

  EXPECT_EQ(mcpLoads, 1);
  // The loader receives the full disable list, including names that belong to other sources.
  EXPECT_THAT(mcpDisabled, ElementsAre("glob", "first_summarize"));
  EXPECT_FALSE(mcpHadOnServer);
  EXPECT_EQ(tk.McpStatus().at("db"), "failed");
  EXPECT_THAT(tk.SkillsPrompt(), ::testing::HasSubstr("- **notes**: Take notes"));
  EXPECT_EQ(mcpClosed, 0);
  tk.Close();
  // Closing the toolkit closes the MCP source it holds, exactly once.
  EXPECT_EQ(mcpClosed, 1);
}

TEST_F(Sources, RelayGuardRunsBeforeTheDisableListAndClosesMcp) {
  ToolkitOptions o{};
  o.Mcp = base::Json{{"servers", base::Json::object()}};
  // Only tools whose source is "relay" are guarded: "edit" also carries a built-in name, but as a
  // native tool it is allowed and is not in the message.
  o.Tools = {Named("bash", "relay"), Named("read", "relay"), Named("approve", "relay"), Named("edit", "native")};
  // Both clashing names are disabled too, and yet both are reported, so a clash cannot be hidden
  // by disabling the name.
  o.DisableTools = {"read", "bash"};
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "corvantix: relay tool name collides with a built-in tool: [bash read] — rename the relay tool (the "
            "guard applies even with builtins disabled, so a future builtin cannot capture a declaration-only tool)");
  // The source had been loaded when the guard failed. No toolkit is handed back that the caller
  // could close, so creation itself has to close it.
  EXPECT_EQ(mcpClosed, 1);

  // The guard knows the plugged-in module's names beyond the default ten.
  extraBuiltin = true;
  o.Mcp = McpConfig{};
  o.Builtins.emplace<base::Json>(false);
  o.Tools = {Named("websearch", "relay")};
  r = CreateToolkit(base::Background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("[websearch]"));
}

TEST_F(Sources, DisableToolsRemovesSilentlyWhateverTheSource) {
  ToolkitOptions o{};
  o.Mcp = base::Json{{"servers", base::Json::object()}};
  o.Skills = {SkillDef{"s", "d", "", {}, ""}};
  o.Tools = {Named("mine", "native")};
  // One name from each source: MCP, skills, built-ins and the caller. What stays is "shared" and
  // nine of the ten built-ins.
  o.DisableTools = {"m_search", "skill", "bash", "mine"};
  LogCapture logs;
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Names(**r), ElementsAre("shared", "read", "write", "edit", "grep", "glob", "webfetch", "question",
                                      "apply_patch", "todowrite"));
  // Disabling is the caller's wish and is not logged, in contrast to a dropped duplicate.
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// Built-ins can be switched by the option or by the "builtins" key of the MCP map, and the map
// counts only if the option says nothing. So true in the option beats false in the map, while a
// null config pointer says nothing and lets {"enabled": false} in the map turn them off.
TEST_F(Sources, BuiltinSettings) {
  struct Case {
    const char* label;
    BuiltinsSetting builtins;
    base::Json mcpBuiltins;  // null: no "builtins" key / no MCP map
    bool wantBuiltins;
  };
  // Has to outlive the cases, since one of them stores its address instead of a copy.
  BuiltinsConfig off;
  off.Disabled = true;
  std::vector<Case> cases = {
      {"default", {}, nullptr, true},
      {"false", base::Json(false), nullptr, false},
      {"map false from mcp", {}, false, false},
      {"option wins over mcp", base::Json(true), false, true},
      {"config disabled", off, nullptr, false},
      {"pointer to config", &off, nullptr, false},
      {"null pointer counts as none", static_cast<const BuiltinsConfig*>(nullptr), base::Json{{"enabled", false}}, false},
      {"map enabled false", base::Json{{"enabled", false}}, nullptr, false},
      {"map with other keys", base::Json{{"shell", "/bin/zsh"}}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolkitOptions o;
    o.Builtins = c.builtins;
    if (!c.mcpBuiltins.is_null()) o.Mcp = base::Json{{"builtins", c.mcpBuiltins}};
    base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // These settings switch the built-ins as a group, so looking for one of them is enough.
    EXPECT_EQ((*r)->Get("bash").has_value(), c.wantBuiltins);
  }
}

TEST_F(Sources, PerToolSwitchesAndShellDetection) {
  shell = BuiltinShell{false, "", {"bash", "sh", "zsh"}};
  ToolkitOptions o{};
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  // With no shell, creation fails instead of quietly leaving bash out. The names that were tried
  // go into the message in their given order.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "no shell interpreter found (tried: bash, sh, zsh); set Builtins.Shell, or disable the bash builtin with "
            "Builtins.Tools{\"bash\": false}");

  BuiltinsConfig cfg;
  // Switching bash off also lifts the need for a shell, which is still not found here. The entry
  // for "read" changes nothing, so 10 - 2 = 8 tools remain.
  cfg.Tools = {{"bash", false}, {"grep", false}, {"read", true}};
  o.Builtins = cfg;
  r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(Names(**r), ElementsAre("read", "write", "edit", "glob", "webfetch", "question", "apply_patch", "todowrite"));

  // The map form: only truth values under "tools" count.
  o.Builtins = base::Json{{"tools", {{"bash", false}, {"write", "no"}, {"edit", false}}}};
  // The map has to switch bash off again, because the new setting replaces the earlier one as a
  // whole and there is still no shell.
  r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE((*r)->Get("edit").has_value());
  // The text "no" is not a truth value, so the entry is ignored and the tool stays on.
  EXPECT_TRUE((*r)->Get("write").has_value());
}

TEST_F(Sources, McpErrorsAndSkillFolders) {
  mcpFails = true;
  ToolkitOptions o{};
  o.Mcp = McpBytes{"{"};
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  ASSERT_FALSE(r.ok());
  // The loader's error comes back word for word, with no prefix added, and fails the creation.
  EXPECT_EQ(r.error().message(), "mcp: config: bad json");

  // Skill folders of MCP servers join the caller's; a missing one is logged.
  mcpFails = false;
  mcpSkillDirs = {"/nonexistent/mcp-skills"};
  o.Builtins.emplace<base::Json>(false);
  o.TokenStore = nullptr;
  LogCapture logs;
  // The broken configuration text is still set; the fake loader does not look at it and goes by
  // mcpFails alone.
  r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok());
  // Naming a folder is enough to get a skill source, so the skill tool is registered even though
  // the folder does not exist.
  EXPECT_THAT(Names(**r), ElementsAre("m_search", "shared", "skill"));
  EXPECT_THAT(logs.lines(), ElementsAre("[corvantix] skills dir not found: /nonexistent/mcp-skills"));
  // A source without skills has this prompt, while a toolkit without a skill source has an empty
  // one.
  EXPECT_EQ((*r)->SkillsPrompt(), "No skills are currently available.");
}

TEST_F(Sources, SkillOptions) {
  ToolkitOptions o{};
  o.Builtins.emplace<base::Json>(false);
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  EXPECT_FALSE((*r)->Get("skill").has_value());  // no skill source at all

  // A failing provider is logged; the skill tool is there even with no skill.
  o.SkillProvider = [](const base::Context&) -> base::Result<std::vector<SkillDef>> {
    return base::Error::New("skills api down");
  };
  {
    // The block ends this capture before the later calls, so it holds only the lines of the
    // failing provider.
    LogCapture logs;
    r = CreateToolkit(base::Background(), o);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE((*r)->Get("skill").has_value());
    EXPECT_THAT(logs.lines(), ElementsAre("[corvantix] skill provider failed: skills api down"));
  }

  // DisableSkills joins the filter; the filter's own value wins.
  o.SkillProvider = [](const base::Context&) -> base::Result<std::vector<SkillDef>> {
    return std::vector<SkillDef>{{"keep", "K", "", {}, ""}, {"drop", "D", "", {}, ""}, {"other", "O", "", {}, ""}};
  };
  o.SkillsFilter = {{"keep", true}, {"other", true}};
  // "keep" is in both settings and stays because the filter says true; "drop" is only in this list
  // and goes.
  o.DisableSkills = {"keep", "drop"};
  r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok());
  // The toolkit hands out a more general type, so the cast is needed to read the filtered skills
  // themselves.
  auto src = std::dynamic_pointer_cast<SkillSource>((*r)->skillSource());
  ASSERT_NE(src, nullptr);
  std::vector<std::string> names;
  for (const auto& [n, _] : src->Skills) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("keep", "other"));

  // With an empty filter, this list alone decides: "drop" goes, and skills named nowhere stay.
  o.SkillsFilter = {};
  o.DisableSkills = {"drop"};
  r = CreateToolkit(base::Background(), o);
  src = std::dynamic_pointer_cast<SkillSource>((*r)->skillSource());
  names.clear();
  for (const auto& [n, _] : src->Skills) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("keep", "other"));
}

TEST_F(Sources, ServingSettingsFromTheMcpMap) {
  ToolkitOptions o{};
  o.Builtins.emplace<base::Json>(false);
  o.Mcp = base::Json{{"a2a", {{"name", "shop"}, {"skills", {"notes"}}, {"provider", {{"organization", "V"}}}}},
                     {"mcpServer", "not a record"}};
  base::Result<std::shared_ptr<Toolkit>> r = CreateToolkit(base::Background(), o);
  ASSERT_TRUE(r.ok());
  ASSERT_NE((*r)->a2aConfig(), nullptr);
  EXPECT_EQ((*r)->a2aConfig()->Name, "shop");
  ASSERT_TRUE((*r)->a2aConfig()->Skills.has_value());
  EXPECT_THAT(*(*r)->a2aConfig()->Skills, ElementsAre("notes"));
  // Written in the record's own field order, with the provider before the skills, although the map
  // above gave them the other way round.
  EXPECT_EQ(base::Marshal(A2AConfigToJson(*(*r)->a2aConfig())),
            R"({"name":"shop","provider":{"organization":"V"},"skills":["notes"]})");
  ASSERT_NE((*r)->mcpServerConfig(), nullptr);  // stored even though it did not convert
  EXPECT_EQ(base::Marshal(MCPServeConfigToJson(*(*r)->mcpServerConfig())), "{}");

  // An absent key leaves a null pointer, which tells it apart from a key whose value did not
  // convert and is stored as an empty record.
  o.Mcp = base::Json{{"servers", base::Json::object()}};
  r = CreateToolkit(base::Background(), o);
  EXPECT_EQ((*r)->a2aConfig(), nullptr);
  EXPECT_EQ((*r)->mcpServerConfig(), nullptr);
}

TEST_F(Sources, AddAgent) {
  Toolkit tk;
  tk.Register(Named("x_translate", "native"));
  struct Case {
    const char* label;
    std::any target;
    std::string err;
  };
  std::vector<Case> bad = {
      {"number", std::any(42), "addAgent: unsupported argument type int"},
      {"null", std::any(), "addAgent: unsupported argument type <nil>"},
      {"float", std::any(1.5), "addAgent: unsupported argument type float64"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.label);
    // The message names types in its own terms and not as C++ does: a double is "float64" and an
    // empty any is "<nil>".
    EXPECT_EQ(AddAgent(tk, base::Background(), c.target, nullptr).message(), c.err);
  }
  // A target of the wrong type is refused before the agent provider is asked.
  EXPECT_TRUE(agentCalls.empty());

  // Used with a target that is only a card text: the headers and times are taken from here, but
  // the card is replaced by the target.
  Agent opts{"ignored", {{"Authorization", "Bearer t"}}, 1000, 50};
  LogCapture logs;
  // An Error converts to true when it holds one, so false means success.
  EXPECT_FALSE(AddAgent(tk, base::Background(), std::string("https://h/x"), &opts));
  ASSERT_EQ(agentCalls.size(), 1u);
  EXPECT_EQ(agentCalls[0].Card, "https://h/x");
  EXPECT_EQ(agentCalls[0].Headers.at("Authorization"), "Bearer t");
  EXPECT_EQ(agentCalls[0].PollEvery, 50);
  // A duplicate costs only the clashing tool: the tool registered earlier stays and the agent's
  // other tool is still added.
  EXPECT_THAT(Names(tk), ElementsAre("x_translate", "x_summarize"));
  EXPECT_THAT(logs.lines(), ElementsAre("[corvantix] duplicate tool name \"x_translate\" — keeping first"));

  EXPECT_FALSE(AddAgent(tk, base::Background(), Agent{"https://h/y", {}, 0, 0}, &opts));
  EXPECT_TRUE(agentCalls[1].Headers.empty());  // an Agent target ignores the options
  EXPECT_FALSE(AddAgent(tk, base::Background(), static_cast<const char*>("https://h/z"), nullptr));

  base::Error e = AddAgent(tk, base::Background(), std::string("https://bad/card"), nullptr);
  EXPECT_EQ(e.message(), "fetch card: 502 Bad Gateway");
  // Two names each for x, y and z; the failed agent added nothing.
  EXPECT_EQ(tk.Tools().size(), 6u);
}

TEST(BuiltinSeam, EnabledArgNumberAndTables) {
  struct EnabledCase {
    const char* label;
    BuiltinsSetting s;
    bool want;
  };
  BuiltinsConfig enabledFalse;
  enabledFalse.Enabled = false;
  BuiltinsConfig enabledTrue;
  enabledTrue.Enabled = true;
  std::vector<EnabledCase> cases = {
      {"none", {}, true},
      {"true", base::Json(true), true},
      {"false", base::Json(false), false},
      {"config enabled false", enabledFalse, false},
      {"config enabled true", enabledTrue, true},
      {"map disabled true", base::Json{{"disabled", true}}, false},
      {"map disabled false", base::Json{{"disabled", false}}, true},
      {"map disabled as text", base::Json{{"disabled", "true"}}, true},
      {"text value", base::Json("off"), true},
  };
  for (const EnabledCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Only real JSON truth values switch the built-ins: the text "true" under "disabled" and the
    // plain text "off" both leave them on.
    EXPECT_EQ(BuiltinsEnabled(c.s), c.want);
  }

  // argNumber returns the number with a flag that says whether the argument was one. The text "3",
  // true and null are not converted, and give the same false flag as an absent name.
  base::Json args = {{"i", 3}, {"f", 2.9}, {"neg", -1}, {"txt", "3"}, {"b", true}, {"n", nullptr}};
  EXPECT_EQ(argNumber(args, "i"), std::make_pair(3.0, true));
  EXPECT_EQ(argNumber(args, "f"), std::make_pair(2.9, true));
  EXPECT_EQ(argNumber(args, "neg"), std::make_pair(-1.0, true));
  for (const char* k : {"txt", "b", "n", "missing"}) EXPECT_FALSE(argNumber(args, k).second) << k;

  EXPECT_EQ(builtinHints().at("bash"), (ToolHints{false, true, true}));
  EXPECT_EQ(builtinHints().at("bash_output"), (ToolHints{true, false, false}));
  EXPECT_EQ(builtinHints().at("notebook_edit"), (ToolHints{false, true, false}));
  EXPECT_EQ(builtinHints().at("websearch"), (ToolHints{true, false, true}));
  EXPECT_EQ(builtinHints().size(), 14u);
  EXPECT_TRUE(reservedNames().count("LPT9"));
  EXPECT_TRUE(reservedNames().count("NUL"));
  EXPECT_FALSE(reservedNames().count("COM0"));
  // The order matters too, because the fixture creates its built-ins from this list and the tests
  // above expect their tools in that order.
  EXPECT_THAT(defaultBuiltinToolNames(), ElementsAre("bash", "read", "write", "edit", "grep", "glob", "webfetch",
                                                     "question", "apply_patch", "todowrite"));
}

TEST(A2ASeam, JsonForms) {
  // Headers, timeout and poll interval are written only when they hold something, so an agent with
  // just a card gives one member.
  EXPECT_EQ(base::Marshal(AgentToJson(Agent{"https://c", {}, 0, 0})), R"({"card":"https://c"})");
  EXPECT_EQ(base::Marshal(AgentToJson(Agent{"https://c", {{"A", "b"}}, 10, 20})),
            R"({"card":"https://c","headers":{"A":"b"},"timeout":10,"pollEvery":20})");
  // This reader is lenient: the number as card and the text as timeout leave the defaults, and
  // header "N" is dropped while "A" is kept. No error is reported.
  AgentConfig c = AgentConfigFromJson({{"card", 5}, {"headers", {{"A", "b"}, {"N", 1}}}, {"timeout", "x"}, {"enabled", true}});
  EXPECT_EQ(c.Card, "");
  EXPECT_EQ(c.Headers, (std::map<std::string, std::string>{{"A", "b"}}));
  EXPECT_EQ(c.Timeout, 0);
  EXPECT_EQ(c.Enabled, std::optional<bool>(true));
  // Absent stays distinct from false, since both switches are optional values.
  EXPECT_FALSE(c.Disabled.has_value());
  EXPECT_EQ(base::Marshal(MCPServeConfigToJson(MCPServeConfigFromJson({{"name", "n"}, {"tools", {"a", "b"}}}))),
            R"({"name":"n","tools":["a","b"]})");
}

// A provider record or store setting with text that is not UTF-8 (from a
// settings file in another encoding) is kept as its bytes and replaced only
// where the JSON is written.
TEST(A2ASeam, ProviderTextThatIsNotUtf8IsKept) {
  A2AConfig c;
  c.Name = "shop";
  c.Provider = {{"organization", "caf\xe9"}, {"url", "https://x"}};
  c.Store = "\xff/tasks";
  base::OrderedJson j = A2AConfigToJson(c);
  // The tree still holds the original byte, so it must not be taken for valid UTF-8 before it is
  // written.
  EXPECT_EQ(j["provider"]["organization"].get<std::string>(), "caf\xe9");
  // The expected text is a raw string, so each bad byte appears in the output as the six-character
  // escape and not as the replacement character itself.
  EXPECT_EQ(base::Marshal(j), R"({"name":"shop","provider":{"organization":"caf\ufffd","url":"https://x"},"store":"\ufffd/tasks"})");
}

}  // namespace
}  // namespace corvantix
