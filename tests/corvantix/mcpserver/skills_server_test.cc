// The skills extension's serving side, called directly: the skill URI rules
// (the one parser both sides share), the three methods' results and errors,
// their order and lookups, and the digest format.
#include "corvantix/mcpserver/skills.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcpserver/endpoint.h"

namespace corvantix {
namespace {

using ParseFn = base::Result<SkillURIParts> (*)(std::string_view);

// Both sides' names for the parser; they must agree on every case.
class SkillURIRules : public ::testing::TestWithParam<ParseFn> {};

// Runs the whole table once for each parser given to the suite below, so a rule changed on one
// side alone fails here.
TEST_P(SkillURIRules, ParsesOrRefusesWithTheRightText) {
  struct Case {
    const char* uri;
    const char* name;  // expected name; null when the parse fails
    const char* path;  // expected path, or the error text
  };
  // The URI is decoded once and split afterwards: "a%2Fb/c" becomes "a/b/c", hence name "a" and
  // path "b/c", and "%2E%2E" is refused just like "..". A percent sign left after that one
  // decoding is refused too, as in "a%2541", which turns into "a%41". A "+" stays a plus and does
  // not become a space.
  const Case cases[] = {
      {"skill://pdf/SKILL.md", "pdf", "SKILL.md"},
      {"skill://pdf/ref/forms.md", "pdf", "ref/forms.md"},
      {"skill://a%2Fb/c", "a", "b/c"},
      {"skill://p%64f/a+b", "pdf", "a+b"},
      {"skill://caf%C3%A9/x", "caf\xC3\xA9", "x"},
      {"skill://pdf", nullptr, "skill URI needs skill://<name>/<path>"},
      {"skill://", nullptr, "skill URI needs skill://<name>/<path>"},
      {"skill://pdf/../x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf//x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/./x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill:///x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://../x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/c:x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/%2E%2E/x", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/a%2F%2Fb", nullptr, "skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/a%5Cb", nullptr, "skill URI has encoded, backslash or NUL characters"},
      {"skill://pdf/a\\b", nullptr, "skill URI has encoded, backslash or NUL characters"},
      {"skill://pdf/a%00b", nullptr, "skill URI has encoded, backslash or NUL characters"},
      {"skill://pdf/a%2541", nullptr, "skill URI has encoded, backslash or NUL characters"},
      {"skill://pdf/a%zz", nullptr, "bad percent-encoding"},
      {"skill://pdf/a%4", nullptr, "bad percent-encoding"},
      {"skill://pdf/a%", nullptr, "bad percent-encoding"},
      {"SKILL://pdf/SKILL.md", nullptr, "not a skill:// URI"},
      {"file:///etc/passwd", nullptr, "not a skill:// URI"},
      {"", nullptr, "not a skill:// URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    base::Result<SkillURIParts> p = GetParam()(c.uri);
    if (c.name == nullptr) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.path);
      // A failed result holds no parts, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Path, c.path);
  }
  // A NUL byte sent as is, not encoded.
  base::Result<SkillURIParts> nul = GetParam()(std::string_view("skill://pdf/a\0b", 15));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "skill URI has encoded, backslash or NUL characters");
}

// Supplies the two functions that GetParam() returns; the suite has no cases to run without this
// line.
INSTANTIATE_TEST_SUITE_P(BothSides, SkillURIRules, ::testing::Values(&mcpParseSkillURI, &mcp::parseSkillURI));

// Pins the format to fixed values, including the "sha256:" prefix. Other tests here use
// SkillDigest itself for the expected value and would not notice a change of algorithm.
TEST(SkillDigest, IsSha256OfTheTextInLowerCaseHex) {
  EXPECT_EQ(SkillDigest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SkillDigest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A handler configuration whose hook serves `skills` (in the given order)
// and counts its calls.
struct Host {
  // Copied out on each call of the hook, so a change made between two requests is seen by the next
  // one.
  std::vector<MCPSkill> skills;
  // While this is set the hook returns it in place of the skills; the default value counts as no
  // error.
  base::Error fail;
  // Raised before the failure check, so calls that fail are counted too.
  int calls = 0;
  // The hook keeps a pointer to this Host. The Host must therefore outlive the configuration and
  // stay where it is once cfg() has been called; later changes to its fields reach configurations
  // already handed out.
  MCPHandlerConfig cfg() {
    MCPHandlerConfig c;
    c.ListSkills = [this](const base::Context&) -> base::Result<std::vector<MCPSkill>> {
      ++calls;
      if (fail) return fail;
      return skills;
    };
    return c;
  }
};

// The skills and files are out of order on purpose, so sorted output cannot come from the input
// order. The two README names differ in case alone, "b/a.md" is empty, and skill "a" has a nested
// file but no SKILL.md.
Host sampleHost() {
  Host h;
  h.skills = {
      {"zeta", base::Json(), {{"SKILL.md", "z"}}},
      {"pdf",
       base::Json{{"name", "pdf"}, {"description", "Fill forms"}},
       {{"SKILL.md", "# PDF\n"}, {"notes.txt", "n"}, {"README.md", "r"}, {"README.MD", "R"}, {"b/a.md", ""}}},
      {"a", base::Json(), {{"b/c", "nested"}}},
  };
  return h;
}

base::Json params(const std::string& uri) { return base::Json{{"uri", uri}}; }

// Checks the protocol error and also that no special HTTP status was chosen, unlike the 404 given
// when the hook is missing.
void expectError(const MCPSkillReply& r, int code, const std::string& message) {
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.status, 0);  // sent with HTTP 200
}

TEST(SkillsList, ListsInNameOrderWithDefaultFrontMatterAndCacheHints) {
  Host h = sampleHost();
  MCPSkillReply r = mcpSkillsList(h.cfg(), base::Background());
  ASSERT_EQ(r.code, 0) << r.message;
  // Compares the exact text, so key order counts. "a" and "zeta" came without front matter and get
  // their name as the default; for "pdf" the keys come out sorted, "description" before "name".
  // Skill "a" is listed under a SKILL.md URI although it has no such file.
  EXPECT_EQ(base::Marshal(r.result),
            R"({"skills":[{"uri":"skill://a/SKILL.md","frontmatter":{"name":"a"}},)"
            R"({"uri":"skill://pdf/SKILL.md","frontmatter":{"description":"Fill forms","name":"pdf"}},)"
            R"({"uri":"skill://zeta/SKILL.md","frontmatter":{"name":"zeta"}}],"ttlMs":60000,"cacheScope":"public"})");

  // With callers told apart, a client may cache for its own caller only.
  MCPHandlerConfig auth = h.cfg();
  // Having the Authenticate hook is enough to switch the scope: these direct calls pass no request
  // that it could check.
  auth.Authenticate = [](const base::Request&) -> base::Result<std::any> { return std::any(); };
  EXPECT_EQ(mcpSkillsList(auth, base::Background()).result["cacheScope"], "private");
  EXPECT_EQ(mcpSkillRead(auth, base::Background(), params("skill://a/b/c")).result["cacheScope"], "private");
}

TEST(SkillsList, SortIsStableForRepeatedNames) {
  Host h;
  // Sorting has to give "b", then the "dup" with n 1, then the one with n 2. A sort that is not
  // stable could swap the last two and so change which skill answers for the name.
  h.skills = {{"dup", base::Json{{"n", 1}}, {{"f", "first"}}}, {"b", base::Json(), {}},
              {"dup", base::Json{{"n", 2}}, {{"f", "second"}}}};
  base::Result<std::vector<MCPSkill>> s = skills26(h.cfg(), base::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].Name, "b");
  EXPECT_EQ((*s)[1].Frontmatter["n"], 1);
  EXPECT_EQ((*s)[2].Frontmatter["n"], 2);
  // The first of a repeated name answers lookups.
  EXPECT_EQ(mcpSkillRead(h.cfg(), base::Background(), params("skill://dup/f")).result["contents"][0]["text"], "first");
  // Neither "dup" has a SKILL.md file, yet the lookup succeeds: for skills/get this URI names the
  // skill and not a file in it.
  EXPECT_EQ(mcpSkillsGet(h.cfg(), base::Background(), params("skill://dup/SKILL.md")).result["skill"]["frontmatter"]["n"],
            1);
}

TEST(SkillsGet, GivesTheEntryWithResourcesSortedByPathAndTheirDigests) {
  Host h = sampleHost();
  MCPSkillReply r = mcpSkillsGet(h.cfg(), base::Background(), params("skill://pdf/SKILL.md"));
  ASSERT_EQ(r.code, 0) << r.message;
  // Unlike skills/list and resources/read, this reply carries no cache hints.
  EXPECT_FALSE(r.result.contains("ttlMs"));
  EXPECT_FALSE(r.result.contains("cacheScope"));
  // A reference into r.result, valid only as long as r.
  const base::OrderedJson& e = r.result["skill"];
  EXPECT_EQ(e["uri"], "skill://pdf/SKILL.md");
  EXPECT_EQ(e["frontmatter"]["description"], "Fill forms");
  std::vector<std::string> uris;
  for (const auto& res : e["resources"]) uris.push_back(res["uri"].get<std::string>());
  // Paths are sorted by byte value, which puts capitals first: "README.MD" before "README.md"
  // because "D" is below "d", and "SKILL.md" before "b/a.md".
  EXPECT_EQ(uris, (std::vector<std::string>{"skill://pdf/README.MD", "skill://pdf/README.md", "skill://pdf/SKILL.md",
                                            "skill://pdf/b/a.md", "skill://pdf/notes.txt"}));
  // Index 2 after sorting is SKILL.md. Its text "# PDF\n" is 6 bytes with the newline, which is
  // the size given.
  EXPECT_EQ(base::Marshal(e["resources"][2]),
            R"({"uri":"skill://pdf/SKILL.md",)"
            R"("digest":"sha256:746672cfab53a9eb6eeda7033a5f72cb72b0bc0c6e63c691bc3896a8a6a724e5","size":6})");
  // Index 3 is the empty "b/a.md": it is listed with the digest of the empty text and size 0, not
  // left out.
  EXPECT_EQ(e["resources"][3]["digest"], SkillDigest(""));
  EXPECT_EQ(e["resources"][3]["size"], 0);
}

TEST(SkillsGet, RefusesWhatDoesNotNameASkillAsSent) {
  Host h = sampleHost();
  struct Case {
    base::Json params;
    const char* message;
  };
  // The first three URIs parse and fail in the lookup, the others fail in the parser, and the
  // prefix tells the two apart. A "uri" that is a number or absent gets the same answer as an
  // empty text. The unknown URI is repeated in the spelling the client sent.
  const Case cases[] = {
      {params("skill://pdf/other.md"), "Unknown skill: skill://pdf/other.md"},
      {params("skill://p%64f/SKILL.md"), "Unknown skill: skill://p%64f/SKILL.md"},  // equal only once decoded
      {params("skill://nope/SKILL.md"), "Unknown skill: skill://nope/SKILL.md"},
      {params("skill://pdf"), "Invalid skill URI: skill URI needs skill://<name>/<path>"},
      {base::Json{{"uri", 7}}, "Invalid skill URI: not a skill:// URI"},
      {base::Json(), "Invalid skill URI: not a skill:// URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectError(mcpSkillsGet(h.cfg(), base::Background(), c.params), -32602, c.message);
  }
}

TEST(SkillRead, ReadsTheDecodedFileWithItsMimeType) {
  Host h = sampleHost();
  struct Case {
    const char* uri;
    const char* mime;
    const char* text;
  };
  // Here the lookup uses the decoded name and path, so "%70df" finds "pdf", whereas skills/get
  // refuses such a spelling. The ending is matched by case: ".md" gives text/markdown and ".MD"
  // falls back to text/plain. An empty file is a success with an empty text.
  const Case cases[] = {
      {"skill://pdf/notes.txt", "text/plain", "n"},
      {"skill://pdf/README.md", "text/markdown", "r"},
      {"skill://pdf/README.MD", "text/plain", "R"},
      {"skill://pdf/b/a.md", "text/markdown", ""},
      {"skill://a%2Fb/c", "text/plain", "nested"},
      {"skill://%70df/notes.txt", "text/plain", "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    MCPSkillReply r = mcpSkillRead(h.cfg(), base::Background(), params(c.uri));
    ASSERT_EQ(r.code, 0) << r.message;
    base::OrderedJson want = base::OrderedJson::object();
    want["uri"] = c.uri;  // as sent
    want["mimeType"] = c.mime;
    want["text"] = c.text;
    // Exactly one content item is expected, since a URI names one file.
    EXPECT_EQ(r.result["contents"], base::OrderedJson::array({want}));
    EXPECT_EQ(r.result["ttlMs"], 60000);
    EXPECT_EQ(r.result["cacheScope"], "public");
  }
}

TEST(SkillRead, RefusesBadAndUnknownURIs) {
  Host h = sampleHost();
  struct Case {
    const char* uri;
    const char* message;
  };
  // A URI that parses but finds nothing is "not found"; one the parser refuses is "invalid" and
  // carries the parser's text. "pdf/../zeta/SKILL.md" is refused and not resolved, even though
  // zeta has that file.
  const Case cases[] = {
      {"skill://pdf/missing.txt", "Resource not found: skill://pdf/missing.txt"},
      {"skill://nope/SKILL.md", "Resource not found: skill://nope/SKILL.md"},
      {"skill://zeta/notes.txt", "Resource not found: skill://zeta/notes.txt"},  // another skill's file
      {"skill://pdf/../zeta/SKILL.md",
       "Invalid resource URI: skill URI path escapes the skill (empty, '.', '..' or ':' segment)"},
      {"skill://pdf/a%zz", "Invalid resource URI: bad percent-encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    expectError(mcpSkillRead(h.cfg(), base::Background(), params(c.uri)), -32602, c.message);
  }
}

TEST(SkillMethods, AskTheHookEveryTimeAndPassItsFailureOn) {
  Host h = sampleHost();
  // One configuration serves the whole test; setting h.fail further down changes what its hook
  // returns.
  MCPHandlerConfig cfg = h.cfg();
  ASSERT_EQ(mcpSkillsList(cfg, base::Background()).code, 0);
  ASSERT_EQ(mcpSkillsList(cfg, base::Background()).code, 0);
  ASSERT_EQ(mcpSkillRead(cfg, base::Background(), params("skill://pdf/notes.txt")).code, 0);
  EXPECT_EQ(h.calls, 3);  // nothing is cached between requests

  h.fail = base::Error::New("skill store offline");
  // The hook's failure is an internal error, -32603, unlike the -32602 for bad parameters, and its
  // text is passed on without a prefix.
  expectError(mcpSkillsList(cfg, base::Background()), -32603, "skill store offline");
  expectError(mcpSkillsGet(cfg, base::Background(), params("skill://pdf/SKILL.md")), -32603, "skill store offline");
  expectError(mcpSkillRead(cfg, base::Background(), params("skill://pdf/notes.txt")), -32603, "skill store offline");
  // A bad URI is refused before the hook is asked.
  int before = h.calls;
  // h.fail is still set, so asking the hook first would have given -32603 here.
  expectError(mcpSkillsGet(cfg, base::Background(), params("x")), -32602, "Invalid skill URI: not a skill:// URI");
  EXPECT_EQ(h.calls, before);
}

TEST(SkillMethods, WithoutTheHookAreUnknownMethods) {
  MCPHandlerConfig cfg;
  struct Case {
    MCPSkillReply reply;
    const char* message;
  };
  // The replies are computed while the table is built. The URIs are well formed, so the missing
  // hook is the only reason left for an error.
  const Case cases[] = {
      {mcpSkillsList(cfg, base::Background()), "Method not found: skills/list"},
      {mcpSkillsGet(cfg, base::Background(), params("skill://pdf/SKILL.md")), "Method not found: skills/get"},
      {mcpSkillRead(cfg, base::Background(), params("skill://pdf/x")), "Method not found: resources/read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, 404);
    EXPECT_EQ(c.reply.code, -32601);
    EXPECT_EQ(c.reply.message, c.message);
  }
}

}  // namespace
}  // namespace corvantix
