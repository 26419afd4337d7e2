// Per-server tool search: the tokens, the BM25 ranking, and the two tools a
// "toolSearch" server offers instead of its many tools, against the
// scripted peer.
#include "corvantix/mcp/tool_search.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/run/pending.h"
#include "tests/corvantix/mcp/mcp26_peer.h"

namespace corvantix::mcp {
namespace {

// The splitting and ranking tests call searchTokens, rankTools and hitsJSON directly on small
// literals. The fixture tests start a peer process per test, connect to it with connect2026 and
// work on the list that tools() returns. They address that list by position, with the search tool
// at 0 and the call tool at 1, so its order matters. Text is compared exactly where the bytes
// count and as parsed JSON elsewhere.
TEST(Mcp26SearchTokens, SplitsLikeWords) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // A capital starts a new word only after a lower-case letter: "getUserName" gives three tokens,
  // but "HTTPServer" and "v2Api" stay whole because their capitals follow a capital or a digit.
  // Lower-casing reaches beyond ASCII ("Ü" becomes "ü"), repeated words are kept, and punctuation
  // alone gives no token.
  const std::vector<Case> cases = {
      {"getUserName", {"get", "user", "name"}},
      {"HTTPServer", {"httpserver"}},
      {"v2Api", {"v2api"}},
      {"list_issues now-now", {"list", "issues", "now", "now"}},
      {"Ünïcode Straße", {"ünïcode", "straße"}},
      {"", {}},
      {"--- ...", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(searchTokens(c.in), c.want) << c.in;
}

std::vector<base::Json> tools(const char* text) { return base::Json::parse(text).get<std::vector<base::Json>>(); }

// Keeps the hits in rank order and drops the rest, so the tests below can compare order and
// membership at once.
std::vector<std::string> names(const std::vector<searchHit>& hits) {
  std::vector<std::string> out;
  for (const searchHit& h : hits) out.push_back(h.Name.get<std::string>());
  return out;
}

TEST(Mcp26Rank, WordsNamesAndTies) {
  // Words must match whole, with no stemming: "issues" finds list_issues but not create_issue, and
  // "issue" the reverse.
  auto ts = tools(R"([{"name":"list_issues","description":"List open issues"},{"name":"create_issue"}])");
  EXPECT_EQ(names(rankTools(ts, "issues", 5, "")), std::vector<std::string>{"list_issues"});
  EXPECT_EQ(names(rankTools(ts, "issue", 5, "")), std::vector<std::string>{"create_issue"});
  EXPECT_TRUE(rankTools(ts, "", 5, "").empty());
  // A query of blanks has no tokens, and its empty result still prints as a JSON array.
  EXPECT_EQ(hitsJSON(rankTools(ts, "  ", 5, "")), "[]");

  // Both tools hold the same three words, so the text alone would not separate them. "mail" ranks
  // first, although it is listed second, because the query word is in its name.
  auto named = tools(R"([{"name":"zeta","description":"send mail"},{"name":"mail","description":"send zeta"}])");
  EXPECT_EQ(names(rankTools(named, "mail", 5, "")), (std::vector<std::string>{"mail", "zeta"}));

  // Equal scores keep the listing order, so b_thing stays ahead of a_thing. The limit cuts after
  // ranking, which is why a limit of 1 leaves b_thing.
  auto tie = tools(R"([{"name":"b_thing"},{"name":"a_thing"},{"name":"c_other"}])");
  EXPECT_EQ(names(rankTools(tie, "thing", 5, "")), (std::vector<std::string>{"b_thing", "a_thing"}));
  EXPECT_EQ(names(rankTools(tie, "thing", 1, "")), std::vector<std::string>{"b_thing"});
}

class Mcp26SearchServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig cfg;
    cfg = test::stdioConfig("many");
    cfg.ToolSearch = true;
    // The two filters use different names: Tools takes the server's own tool name, while disabled
    // takes the offered name, with the server prefix and the dot of "big.srv" turned into an
    // underscore.
    cfg.Tools = {{"tool_3", false}};
    cfg.Description = description_;
    mcpConnectOpts opts;
    opts.disabled = {"big_srv_tool_4"};
    Mcp26Connect c = connect2026(base::Background(), "big.srv", opts, cfg);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use tools_
    // without checking the connection again.
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_NE(c.server, nullptr);
    server_ = c.server;
    auto t = server_->tools(base::Background());
    ASSERT_TRUE(t.ok()) << t.error().message();
    tools_ = *t;
  }
  ToolResult run(size_t i, const base::Json& args) {
    auto r = tools_.at(i).Execute(args, nullptr);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  // SetUp copies this into the configuration, so a derived fixture has to change it before it
  // calls the base SetUp.
  std::string description_ = "the issue tracker";
  std::shared_ptr<Mcp26Source> server_;
  std::vector<Tool> tools_;
};

TEST_F(Mcp26SearchServer, OffersTwoToolsForManyTools) {
  ASSERT_EQ(tools_.size(), 2u);
  EXPECT_EQ(tools_[0].Name, "big_srv_search_tools");
  EXPECT_EQ(tools_[0].Description,
            "Search the tools of the issue tracker by keywords. Returns name, description and inputSchema of the "
            "best matches; run one with call_tool.");
  EXPECT_EQ(tools_[0].InputSchema, base::Json::parse(R"({"type":"object","properties":{"query":{"type":"string"},
      "limit":{"type":"integer"}},"required":["query"]})"));
  EXPECT_EQ(tools_[1].Name, "big_srv_call_tool");
  EXPECT_EQ(tools_[1].Description, "Run a tool found with search_tools.");
  EXPECT_EQ(tools_[0].Source, "mcp");
  EXPECT_FALSE(tools_[0].Hints.has_value());
}

TEST_F(Mcp26SearchServer, SearchReturnsHitsWithTheServersOwnSchemaBytes) {
  ToolResult r = run(0, {{"query", "issues"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Metadata["server"], "big.srv");
  // Compared as raw text on purpose: the schema keeps its blanks and has "z" before "a", which
  // parsing and printing it again could change.
  EXPECT_EQ(r.Output, R"([{"name":"list_issues","description":"List open issues","inputSchema":)"
                      R"({"type": "object", "properties": {"z": {"type": "string"}, "a": {"type": "integer"}}})"
                      R"(,"server":"the issue tracker"}])");
  ToolResult none = run(0, {{"query", "create"}});
  EXPECT_EQ(base::Json::parse(none.Output)[0]["description"], nullptr);
}

TEST_F(Mcp26SearchServer, LimitsAndFilters) {
  struct Case {
    base::Json limit;
    size_t want;
  };
  // The fraction is cut off after the test for a positive number: 2.7 gives 2 and 0.5 gives none,
  // while 0 and -3 fall back to the default of 5, as do a string and a missing limit.
  const std::vector<Case> cases = {{2.7, 2}, {0.5, 0}, {0, 5}, {-3, 5}, {"x", 5}, {nullptr, 5}, {100, 38}};
  for (const Case& c : cases) {
    base::Json args = {{"query", "thing number"}};
    // The null row stands for an argument left out, not for an explicit null.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(base::Json::parse(run(0, args).Output).size(), c.want) << c.limit;
  }
  // The query contains 3 and 4 so that the hidden tools would match if they were indexed, and the
  // high limit keeps them from merely being cut off. The quotes in the searches below prevent a
  // match on a longer name such as tool_30.
  std::string all = run(0, {{"query", "thing number 3 4"}, {"limit", 100}}).Output;
  EXPECT_EQ(all.find("\"tool_3\""), std::string::npos) << "hidden by the tools filter";
  EXPECT_EQ(all.find("\"tool_4\""), std::string::npos) << "hidden by DisableTools";
}

TEST_F(Mcp26SearchServer, CallRunsAToolByItsOwnName) {
  ToolResult r = run(1, {{"name", "create_issue"}, {"arguments", {{"title", "x"}}}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, R"(create_issue ran with {"title": "x"})");
  // Calls take the server's own names, so the prefixed form is unknown. Both filters hold here
  // too: a hidden tool cannot be run by someone who knows its name.
  EXPECT_EQ(run(1, {{"name", "big_srv_create_issue"}}).Output, "unknown tool \"big_srv_create_issue\" on big.srv");
  EXPECT_EQ(run(1, {{"name", "tool_3"}}).Output, "unknown tool \"tool_3\" on big.srv");
  EXPECT_EQ(run(1, {{"name", "tool_4"}}).Output, "unknown tool \"tool_4\" on big.srv");
  // A missing name gives an error result, not a failed call, since run() also expects the Result
  // to be ok.
  EXPECT_TRUE(run(1, base::Json::object()).IsError);
}

class Mcp26SearchUnnamed : public Mcp26SearchServer {
 protected:
  void SetUp() override {
    description_ = "";
    Mcp26SearchServer::SetUp();
  }
};

TEST_F(Mcp26SearchUnnamed, NamesTheServerWhenItHasNoDescription) {
  // rfind with position 0 tests for a prefix. The server's configured name, dot included, takes
  // the place of the description.
  EXPECT_EQ(tools_[0].Description.rfind("Search the tools of big.srv by keywords.", 0), 0u);
  EXPECT_EQ(base::Json::parse(run(0, {{"query", "issues"}}).Output)[0]["server"], "");
}

}  // namespace
}  // namespace corvantix::mcp
