// OpenAI-shaped messages, tools and tool choice turned into the Anthropic
// shape.

#include "corvantix/wire/openai_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantix {
namespace {

using base::Json;

// The nested pairs form an object, so tests can add keys such as tool_calls or tool_call_id to the
// result.
Json msg(const std::string& role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

// The arguments may be a JSON text, as OpenAI sends them, or an object; the tests use both forms.
Json call(const std::string& id, const std::string& name, Json args) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", std::move(args)}}}};
}

// Six messages become four: the system text leaves the list and is returned separately, and the
// two neighbouring tool messages share one user message, as Anthropic expects tool results in a
// user turn.
TEST(OpenAIMessages, ConversationWithToolRound) {
  Json asst = msg("assistant", "");
  // The first arguments text parses to an object with x set to 1. The second is no JSON and
  // becomes an empty object, so a bad call still keeps its place and id.
  asst["tool_calls"] = Json::array({call("c1", "a", R"({"x":1})"), call("c2", "b", "not json")});
  Json t1 = msg("tool", "ra");
  t1["tool_call_id"] = "c1";
  // This result has no tool_call_id, so its block carries no tool_use_id key at all. Its two text
  // blocks are joined to "rb".
  Json t2 = msg("tool", Json::array({{{"type", "text"}, {"text", "r"}}, {{"type", "text"}, {"text", "b"}}}));
  std::vector<Json> in = {msg("system", "be kind"), msg("user", "hi"), asst, t1, t2, msg("user", "thanks")};
  // The messages go through normalizeMessages first; the translator is given its output, not the
  // raw list.
  auto [out, system] = openAIMessagesToAnthropic(normalizeMessages(in));
  EXPECT_EQ(system, "be kind");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], msg("user", "hi"));
  // The assistant's empty content adds no text block, so the array holds the two calls only.
  EXPECT_EQ(out[1], msg("assistant", Json::array({{{"type", "tool_use"}, {"id", "c1"}, {"name", "a"}, {"input", {{"x", 1}}}},
                                                  {{"type", "tool_use"}, {"id", "c2"}, {"name", "b"},
                                                   {"input", Json::object()}}})));
  EXPECT_EQ(out[2], msg("user", Json::array({{{"type", "tool_result"}, {"content", "ra"}, {"tool_use_id", "c1"}},
                                             {{"type", "tool_result"}, {"content", "rb"}}})));
  EXPECT_EQ(out[3], msg("user", "thanks"));
}

// Of the eleven entries, three give system text, three remain as messages and five vanish: the
// empty ones, the array with nothing readable and the bare string.
TEST(OpenAIMessages, DroppedAndGathered) {
  std::vector<Json> in = {msg("system", "one"),
                          msg("assistant", ""),
                          msg("developer", "two"),
                          msg("user", ""),
                          msg("system", ""),
                          msg("user", Json::array({"junk", 3})),
                          msg("system", Json::array({{{"type", "text"}, {"text", "three"}}})),
                          Json("not a message"),
                          msg("critic", "odd role counts as user"),
                          msg("user", "a"),
                          msg("user", "b")};
  // System and developer texts are gathered in order from anywhere in the list, with a blank line
  // between them; the empty one adds no second separator. Neighbouring user messages stay apart,
  // unlike the tool results above.
  auto [out, system] = openAIMessagesToAnthropic(normalizeMessages(in));
  EXPECT_EQ(system, "one\n\ntwo\n\nthree");
  ASSERT_EQ(out.size(), 3u);  // never merged
  EXPECT_EQ(out[0], msg("user", "odd role counts as user"));
  EXPECT_EQ(out[1], msg("user", "a"));
  EXPECT_EQ(out[2], msg("user", "b"));
}

// An object is written out as JSON text, so callers get one form of Arguments. The entry without a
// function is skipped, and empty arguments stay an empty string at this stage.
TEST(OpenAIMessages, ToolCallsOfReadsObjectArguments) {
  Json asst = msg("assistant", "text");
  asst["tool_calls"] = Json::array({call("c1", "a", {{"k", "v"}}), {{"id", "nofn"}}, call("c3", "c", "")});
  std::vector<TranslatedToolCall> calls = toolCallsOf(asst);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Arguments, R"({"k":"v"})");
  EXPECT_EQ(calls[1].ID, "c3");
  EXPECT_EQ(calls[1].Arguments, "");
  EXPECT_TRUE(toolCallsOf(msg("assistant", "x")).empty());
}

// The result has three shapes: a plain string when there is only text, an array once another kind
// of block appears, and null when nothing is left to send.
TEST(OpenAIMessages, ContentArrays) {
  const std::string png = "iVBORw0KGgo=";
  struct Case {
    const char* name;
    Json blocks;
    Json want;
  };
  // Beside an image, texts stay separate blocks so their place around it is kept. A data URL is
  // split into media type and data only when marked as base64. For the audio, four base64
  // characters without padding decode to the 3 bytes in the placeholder.
  const std::vector<Case> cases = {
      {"texts join into a plain text",
       Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "ab"},
      {"empty texts give nothing", Json::array({{{"type", "text"}, {"text", ""}}}), nullptr},
      {"nothing readable", Json::array({"x", 1}), nullptr},
      {"text image text",
       Json::array({{{"type", "text"}, {"text", "look "}},
                    {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png}}}},
                    {{"type", "text"}, {"text", "there"}}}),
       Json::array({{{"type", "text"}, {"text", "look "}},
                    {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png}}}},
                    {{"type", "text"}, {"text", "there"}}})},
      {"image link",
       Json::array({{{"type", "image_url"}, {"image_url", {{"url", "https://x.test/a.png"}}}}}),
       Json::array({{{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x.test/a.png"}}}}})},
      {"data url that is not base64 stays a url",
       Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png,raw"}}}}}),
       Json::array({{{"type", "image"}, {"source", {{"type", "url"}, {"url", "data:image/png,raw"}}}}})},
      {"audio becomes its placeholder",
       Json::array({{{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}, {"format", "wav"}}}}}),
       Json::array({{{"type", "text"}, {"text", "[unsupported audio part (audio/wav, 3 bytes)]"}}})},
  };
  for (const Case& c : cases) EXPECT_EQ(translateContentArray(c.blocks), c.want) << c.name;
}

// Reads both OpenAI blocks and parts already in transcript form. The mime type comes from the data
// URL for the file and from the format for the audio, where "mp3" gives audio/mpeg. An unknown
// type is kept as text if it has any, otherwise dropped, so five entries give four parts.
TEST(OpenAIMessages, ContentArrayParts) {
  std::vector<ContentPart> parts = contentArrayParts(Json::array({
      {{"type", "file"}, {"file", {{"file_data", "data:application/pdf;base64,JVBE"}, {"filename", "a.pdf"}}}},
      {{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}, {"format", "mp3"}}}},
      {{"type", "image"}, {"mimeType", "image/jpeg"}, {"url", "https://x.test/p.jpg"}, {"name", "p"}},
      {{"type", "refusal"}, {"text", "kept as text"}},
      {{"type", "refusal"}},
  }));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Type, "file");
  EXPECT_EQ(parts[0].MimeType, "application/pdf");
  EXPECT_EQ(parts[0].Data, "JVBE");
  EXPECT_EQ(parts[0].Name, "a.pdf");
  EXPECT_EQ(parts[1].MimeType, "audio/mpeg");
  EXPECT_EQ(parts[2].URL, "https://x.test/p.jpg");
  EXPECT_EQ(parts[2].Name, "p");
  EXPECT_EQ(parts[3].Type, "text");
  EXPECT_EQ(parts[3].Text, "kept as text");
}

// Three of six tools survive. The nameless function, the web_search entry and the bare string are
// dropped, while a tool that already has an input_schema passes through unchanged.
TEST(OpenAIMessages, Tools) {
  std::vector<Json> tools = {
      {{"type", "function"}, {"function", {{"name", "a"}, {"description", "does a"}, {"parameters", {{"type", "object"}}}}}},
      {{"type", "function"}, {"function", {{"name", "b"}, {"description", ""}}}},
      {{"type", "function"}, {"function", {{"description", "no name"}}}},
      {{"name", "c"}, {"input_schema", {{"type", "object"}}}},
      {{"type", "web_search"}},
      Json("x"),
  };
  std::vector<Json> out = openAIToolsToAnthropic(tools);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Json{{"name", "a"}, {"description", "does a"}, {"input_schema", {{"type", "object"}}}}));
  // An empty description is left out, and missing parameters become an object schema without
  // properties, because Anthropic requires an input_schema on such tools.
  EXPECT_EQ(out[1], (Json{{"name", "b"}, {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}}));
  EXPECT_EQ(out[2], tools[3]);
}

// No value means that no choice is passed on, which differs from the explicit type "none" that
// forbids tool use.
TEST(OpenAIMessages, ToolChoice) {
  struct Case {
    Json in;
    std::optional<Json> want;
  };
  // OpenAI's "required" corresponds to Anthropic's "any", and "any" itself is accepted too. A
  // function choice needs a name that is not empty, and a choice already in Anthropic's tool shape
  // gives no value.
  const std::vector<Case> cases = {
      {"none", Json{{"type", "none"}}},
      {"required", Json{{"type", "any"}}},
      {"any", Json{{"type", "any"}}},
      {"auto", std::nullopt},
      {nullptr, std::nullopt},
      {{{"type", "function"}, {"function", {{"name", "pick"}}}}, Json{{"type", "tool"}, {"name", "pick"}}},
      {{{"type", "function"}, {"function", {{"name", ""}}}}, std::nullopt},
      {{{"type", "tool"}, {"name", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(openAIToolChoiceToAnthropic(c.in), c.want) << c.in.dump();
}

}  // namespace
}  // namespace corvantix
