// Reading chat-completions answers: what each shape decodes to, and the
// member path every malformed answer names.
#include "corvantix/wire/openai_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantix {
namespace {

base::Result<WireAnswer> Decode(const std::string& body) {
  ClientOptions o;
  return openAIWire(o).decode(body);
}

TEST(OpenAIWireDecode, MalformedAnswersNameTheMember) {
  struct Case {
    const char* body;  // the answer
    const char* err;   // the whole error
  };
  const Case cases[] = {
      {R"([1])", "corvantix: decode response: want an object, got array"},
      {R"({"choices":{}})", "corvantix: decode response: choices: want a list, got object"},
      {R"({"choices":[7]})", "corvantix: decode response: choices[0]: want an object, got number"},
      {R"({"choices":[{"finish_reason":1}]})",
       "corvantix: decode response: choices[0].finish_reason: want a string, got number"},
      {R"({"choices":[{"message":"hi"}]})",
       "corvantix: decode response: choices[0].message: want an object, got string"},
      {R"({"choices":[{"message":{"content":["a"]}}]})",
       "corvantix: decode response: choices[0].message.content: want a string, got array"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":{}}}]}}]})",
       "corvantix: decode response: choices[0].message.tool_calls[0].function.arguments: want a string, got object"},
      {R"({"choices":[{"message":{"tool_calls":[{},{"id":3}]}}]})",
       "corvantix: decode response: choices[0].message.tool_calls[1].id: want a string, got number"},
  };
  for (const Case& c : cases) {
    base::Result<WireAnswer> a = Decode(c.body);
    ASSERT_FALSE(a.ok()) << c.body;
    EXPECT_EQ(a.error().message(), c.err) << c.body;
  }
}

TEST(OpenAIWireDecode, NullAndAbsentMembersReadAsEmpty) {
  // No body, no choices and an empty list: nothing to read.
  for (const char* body : {"null", "{}", R"({"choices":null})", R"({"choices":[]})"}) {
    base::Result<WireAnswer> a = Decode(body);
    ASSERT_TRUE(a.ok()) << body << ": " << a.error().message();
    EXPECT_TRUE(a->NoAnswer) << body;
  }
  // A choice of nulls is an answer with no text and no calls.
  base::Result<WireAnswer> a =
      Decode(R"({"choices":[{"finish_reason":null,"message":{"content":null,"tool_calls":null}}]})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_FALSE(a->NoAnswer);
  EXPECT_EQ(a->Text, "");
  EXPECT_TRUE(a->Calls.empty());
}

TEST(OpenAIWireDecode, ReadsTextCallsAndUsage) {
  base::Result<WireAnswer> a = Decode(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"ok","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"honey\"}"}}]}}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":2}})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Text, "ok");
  ASSERT_EQ(a->Calls.size(), 1u);
  EXPECT_EQ(a->Calls[0].Name, "lookup");
  EXPECT_EQ(a->Calls[0].ID, "c1");
  EXPECT_EQ(a->Calls[0].Args, base::Json({{"q", "honey"}}));
  EXPECT_EQ(a->Usage["prompt_tokens"], 5);
}

}  // namespace
}  // namespace corvantix
