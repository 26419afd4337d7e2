/*
 * Checks how applyPromptCache changes a request body in place, by comparing the whole JSON
 * afterwards with an expected copy. Style "openai" with a non-empty key gains a prompt_cache_key,
 * while "anthropic" gains cache_control markers on the last tool, the system text and the content
 * of the last message. Several tests start from the same body, built anew by anthropicBody, and
 * edit a copy of it into the expected value. withCacheControl, which returns a marked copy of a
 * single value, is also called directly with typed records, ordered JSON and values that are no
 * map.
 */
#include "corvantix/wire/prompt_cache.h"

#include <gtest/gtest.h>

namespace corvantix {
namespace {

using base::Json;

// The marker expected when the second field of PromptCacheOptions is false, which is also what
// default options give.
const Json kMarker = {{"type", "ephemeral"}};
// The marker expected when that field is true: the same type with a ttl member added.
const Json kLongMarker = {{"type", "ephemeral"}, {"ttl", "1h"}};

Json tool(const std::string& name) {
  return Json{{"name", name}, {"input_schema", {{"type", "object"}}}};
}

// Three tools and two messages leave earlier elements that must stay unmarked. The system and
// message contents are plain strings, so marking them has to change their shape. Each call returns
// a new value, which lets a test change one and compare it with another.
Json anthropicBody() {
  return Json{{"model", "claude"},
              {"max_tokens", 100},
              {"tools", Json::array({tool("a"), tool("b"), tool("c")})},
              {"system", "be brief"},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "first"}},
                                        Json{{"role", "user"}, {"content", "second"}}})}};
}

// The long flag is true in every row, so a whole-body match also shows that the flag leaves no
// trace outside the anthropic style. The rows with an unknown style show that a key alone is not
// enough.
TEST(PromptCache, OpenAIStyleKeyTable) {
  struct Case {
    std::string style;
    std::string key;
    bool wantKey;
  };
  const std::vector<Case> cases = {
      {"openai", "k1", true},
      {"openai", "", false},
      {"", "k1", false},          // the empty style speaks OpenAI but gets nothing
      {"OpenAI", "k1", false},    // the style is compared exactly
      {"Anthropic", "k1", false},
      {"something", "k1", false},
  };
  for (const auto& c : cases) {
    Json body = anthropicBody();
    const Json before = body;
    PromptCacheOptions opts{c.key, true};
    applyPromptCache(body, c.style, &opts);
    Json want = before;
    // The expected body is the input plus at most this one member, so a stray marker anywhere
    // fails the comparison.
    if (c.wantKey) want["prompt_cache_key"] = c.key;
    EXPECT_EQ(body, want) << "style " << c.style << " key " << c.key;
  }
}

// The options pointer may be null, and that turns caching off for both styles.
TEST(PromptCache, NullOptionsChangeNothing) {
  for (const char* style : {"openai", "anthropic"}) {
    Json body = anthropicBody();
    applyPromptCache(body, style, nullptr);
    EXPECT_EQ(body, anthropicBody());
  }
}

// A marker is a member of an object, so a plain string is first turned into a list with one text
// block that can hold it. Index 2 is the last of the three tools and index 1 the last of the two
// messages.
TEST(PromptCache, AnthropicMarksLastToolSystemAndLastMessage) {
  Json body = anthropicBody();
  const Json before = body;
  PromptCacheOptions opts{"ignored-key", false};
  applyPromptCache(body, "anthropic", &opts);

  Json want = before;
  want["tools"][2]["cache_control"] = kMarker;
  want["system"] = Json::array(
      {Json{{"type", "text"}, {"text", "be brief"}, {"cache_control", kMarker}}});
  want["messages"][1]["content"] = Json::array(
      {Json{{"type", "text"}, {"text", "second"}, {"cache_control", kMarker}}});
  EXPECT_EQ(body, want);
  // Earlier elements are the values that came in; no key is added.
  EXPECT_EQ(body["tools"][0], before["tools"][0]);
  EXPECT_EQ(body["tools"][1], before["tools"][1]);
  EXPECT_EQ(body["messages"][0], before["messages"][0]);
  EXPECT_FALSE(body.contains("prompt_cache_key"));
}

// The key is empty here and the markers still appear, so the anthropic style does not depend on a
// key.
TEST(PromptCache, LongTTLAddsTtlToEveryMarker) {
  Json body = anthropicBody();
  PromptCacheOptions opts{"", true};
  applyPromptCache(body, "anthropic", &opts);
  EXPECT_EQ(body["tools"][2]["cache_control"], kLongMarker);
  EXPECT_EQ(body["system"][0]["cache_control"], kLongMarker);
  EXPECT_EQ(body["messages"][1]["content"][0]["cache_control"], kLongMarker);
  EXPECT_EQ(cacheMarker(PromptCacheOptions{}), kMarker);
}

TEST(PromptCache, AnthropicShapesTable) {
  // Each case: one key of the body before and after marking.
  struct Case {
    std::string name;
    std::string key;
    Json before;
    Json after;
  };
  // Both blocks start unmarked. In the rows for lists only the second one changes, which shows
  // that the marker goes on the last block and not on each of them.
  Json blockA = {{"type", "text"}, {"text", "A"}};
  Json blockB = {{"type", "text"}, {"text", "B"}};
  Json markedB = blockB;
  markedB["cache_control"] = kMarker;
  // Two rules are easy to miss. Empty system text is left alone, but an empty last message becomes
  // a block with the text "" and a marker. And when the last element is no map, the marker is not
  // moved to an earlier one: a tool followed by "odd" comes back unchanged.
  const std::vector<Case> cases = {
      {"empty system text stays", "system", "", ""},
      {"system list marks last", "system", Json::array({blockA, blockB}),
       Json::array({blockA, markedB})},
      {"system of another type stays", "system", 42, 42},
      {"empty system list stays", "system", Json::array(), Json::array()},
      {"empty tool list stays", "tools", Json::array(), Json::array()},
      {"tools of another type stay", "tools", Json{{"a", 1}}, Json{{"a", 1}}},
      {"last tool not a map stays", "tools", Json::array({tool("a"), "odd"}),
       Json::array({tool("a"), "odd"})},
      {"no messages", "messages", Json::array(), Json::array()},
      {"empty last text becomes a marked block", "messages",
       Json::array({Json{{"role", "user"}, {"content", ""}}}),
       Json::array({Json{{"role", "user"},
                         {"content", Json::array({Json{{"type", "text"},
                                                       {"text", ""},
                                                       {"cache_control", kMarker}}})}}})},
      {"last content list marks last block", "messages",
       Json::array({Json{{"role", "user"}, {"content", Json::array({blockA, blockB})}}}),
       Json::array({Json{{"role", "user"}, {"content", Json::array({blockA, markedB})}}})},
      {"empty content list stays", "messages",
       Json::array({Json{{"role", "user"}, {"content", Json::array()}}}),
       Json::array({Json{{"role", "user"}, {"content", Json::array()}}})},
      {"content of another type stays", "messages",
       Json::array({Json{{"role", "user"}, {"content", nullptr}}}),
       Json::array({Json{{"role", "user"}, {"content", nullptr}}})},
      {"message without content stays", "messages",
       Json::array({Json{{"role", "user"}}}), Json::array({Json{{"role", "user"}}})},
      {"last message not a map stays", "messages",
       Json::array({Json{{"role", "user"}, {"content", "x"}}, "tail"}),
       Json::array({Json{{"role", "user"}, {"content", "x"}}, "tail"})},
      {"last block not a map stays", "messages",
       Json::array({Json{{"role", "user"}, {"content", Json::array({blockA, "raw"})}}}),
       Json::array({Json{{"role", "user"}, {"content", Json::array({blockA, "raw"})}}})},
  };
  PromptCacheOptions opts;
  for (const auto& c : cases) {
    // The body holds only the model and the key under test, so each row also runs with the other
    // two places absent.
    Json body = {{"model", "m"}, {c.key, c.before}};
    applyPromptCache(body, "anthropic", &opts);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(body, (Json{{"model", "m"}, {c.key, c.after}})) << c.name;
  }
}

// Looking for tools, system or messages must not create them; a lookup that inserts a null member
// would show up as a difference here.
TEST(PromptCache, BodyWithoutTheKeysGetsNoMarkers) {
  Json body = {{"model", "m"}};
  PromptCacheOptions opts;
  applyPromptCache(body, "anthropic", &opts);
  EXPECT_EQ(body, (Json{{"model", "m"}}));
}

// A plain C++ record, used to show that withCacheControl also takes values that are not JSON yet.
struct ToolDecl {
  std::string name;
  std::string description;
};

// The JSON library finds this conversion by its name through the namespace of ToolDecl, so it has
// to keep the name and stay beside the record.
void to_json(Json& j, const ToolDecl& t) {
  j = Json{{"name", t.name}, {"description", t.description}};
}

TEST(PromptCache, TypedRecordsAreReadBackAsMapsAndMarked) {
  EXPECT_EQ(withCacheControl(ToolDecl{"find", "finds"}, kMarker),
            (Json{{"name", "find"}, {"description", "finds"}, {"cache_control", kMarker}}));
  // The keys go in as z, then a. The comparison asks for the same members plus the marker and does
  // not look at their order.
  base::OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(withCacheControl(ordered, kMarker),
            (Json{{"z", 1}, {"a", 2}, {"cache_control", kMarker}}));
  // Values that are no map come back unmarked.
  EXPECT_EQ(withCacheControl(std::string("text"), kMarker), Json("text"));
  EXPECT_EQ(withCacheControl(Json(nullptr), kMarker), Json(nullptr));
  EXPECT_EQ(withCacheControl(Json::array({1}), kMarker), Json::array({1}));
  // A map is copied, never changed.
  const Json m = {{"k", "v"}};
  Json marked = withCacheControl(m, kMarker);
  EXPECT_EQ(m, (Json{{"k", "v"}}));
  EXPECT_EQ(marked, (Json{{"k", "v"}, {"cache_control", kMarker}}));
}

// The old value is a string and the new one an object, so the marker is overwritten as a whole,
// not merged into.
TEST(PromptCache, ExistingMarkerIsReplaced) {
  Json body = {{"tools", Json::array({Json{{"name", "t"}, {"cache_control", "old"}}})}};
  PromptCacheOptions opts{"", true};
  applyPromptCache(body, "anthropic", &opts);
  EXPECT_EQ(body["tools"][0]["cache_control"], kLongMarker);
}

}  // namespace
}  // namespace corvantix
