// Reading chat-completions answers: what each shape decodes to, and the
// member path every malformed answer names.
#include "corvantix/wire/openai_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantix {
namespace {

// Sends one body through the wire made with default options, so these tests see what a caller of
// openAIWire gets: a WireAnswer or an error whose text starts with "corvantix: decode response:".
base::Result<WireAnswer> Decode(const std::string& body) {
  ClientOptions o;
  return openAIWire(o).decode(body);
}

// The rows break one level after another: the top value, the list of choices, a choice, then
// members inside its message. List indexes in the path count from 0 and are those of the bad
// element. In the last row the empty first call is accepted and the numeric id in the second gives
// tool_calls[1].id.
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
    // This has to stop the test, because the next line reads error() and there is no error to read
    // on a decoded answer.
    ASSERT_FALSE(a.ok()) << c.body;
    EXPECT_EQ(a.error().message(), c.err) << c.body;
  }
}

// Null is treated like a missing member at every level tried here, so none of these bodies is a
// type error. NoAnswer tells a body without any choice from one whose choice is merely empty.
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
  // The list holds one choice, so there is an answer even though nothing in it carries text or
  // calls.
  EXPECT_FALSE(a->NoAnswer);
  EXPECT_EQ(a->Text, "");
  EXPECT_TRUE(a->Calls.empty());
}

// The arguments member is JSON written inside a JSON string, so it is parsed a second time before
// it reaches Args.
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
  // The inner text {"q":"honey"} has become an object with one member; a string holding that text
  // would not compare equal.
  EXPECT_EQ(a->Calls[0].Args, base::Json({{"q", "honey"}}));
  EXPECT_EQ(a->Usage["prompt_tokens"], 5);
}

// Feeds each text to decodeChat and to decodeChatTree and asks for the same outcome: both succeed
// with equal fields or both fail with the same message. The rows state no expected result, so a
// change made to both readers alike passes here.
TEST(OpenAIWireDecode, OnePassReadsAsTheTreeReaderDoes) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  // This text nests 10001 lists, against 600 in the one above. The test does not say which depths
  // are accepted, only that both readers take the same view of them.
  std::string tooDeep;
  for (int i = 0; i < 10001; ++i) tooDeep += "[";
  for (int i = 0; i < 10001; ++i) tooDeep += "]";
  const std::string cases[] = {
      // clean answers
      R"({"choices":[{"finish_reason":"stop","message":{"content":"caf\u00e9 \ud83d\ude00 <&>"}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"id":"b","function":{"name":"g","arguments":"[1]"}}]}},{"message":7}],"usage":{"prompt_tokens":3,"x":[1,{"y":null}]}})",
      R"({"choices":[{"message":{"tool_calls":[null,{},{"function":null}]}}]})",
      R"({"usage":5,"choices":null})",
      R"({"usage":[1,2],"choices":[]})",
      R"({"model":{"choices":[1]},"choices":[{"message":{"content":"x","other":{"content":3}}}]})",
      "  {\"choices\":[{\"message\":{\"content\":\"lone \\ud800 half\"}}]}  ",
      // members given twice: the last one holds
      R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
      R"({"usage":{"a":1},"usage":{"b":2}})",
      R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})",
      // wrong types, not JSON, deep texts
      R"({"choices":[{"message":{"content":5}}]})",
      R"({"choices":[{"message":{"content":"a","content":5}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":{}}}]}}]})",
      R"({"choices":[{"message":{"content":"a"}}]} trailing)",
      R"({"choices":[{"message":{"content":"a"}})",
      "",
      "[1]",
      "\"text\"",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"d":)" + deep + "}}",
      R"({"choices":[{"message":{"content":"x"}}],"junk":)" + deep + "}",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"d":)" + tooDeep + "}}",
  };
  for (const std::string& text : cases) {
    // Only the first 120 bytes label a failure, since the deepest text has 20002 brackets.
    SCOPED_TRACE(text.substr(0, 120));
    base::Result<chatAnswer> fast = decodeChat(text);
    base::Result<chatAnswer> tree = decodeChatTree(text);
    // When the two disagree, exactly one of them holds an error, and the condition picks that one
    // to print.
    ASSERT_EQ(fast.ok(), tree.ok()) << (fast.ok() ? tree.error().message() : fast.error().message());
    // After a shared failure there are no fields to compare, so the messages are checked and the
    // loop goes on with the next text.
    if (!fast.ok()) {
      EXPECT_EQ(fast.error().message(), tree.error().message());
      continue;
    }
    EXPECT_EQ(fast->hasChoice, tree->hasChoice);
    EXPECT_EQ(fast->content, tree->content);
    EXPECT_EQ(fast->finishReason, tree->finishReason);
    EXPECT_EQ(fast->usage, tree->usage);
    // The sizes must match before the loop below indexes both lists with the same i.
    ASSERT_EQ(fast->calls.size(), tree->calls.size());
    for (size_t i = 0; i < fast->calls.size(); ++i) {
      EXPECT_EQ(fast->calls[i].id, tree->calls[i].id);
      EXPECT_EQ(fast->calls[i].type, tree->calls[i].type);
      EXPECT_EQ(fast->calls[i].name, tree->calls[i].name);
      EXPECT_EQ(fast->calls[i].arguments, tree->calls[i].arguments);
    }
  }
  // The last of two members is the one read.
  base::Result<WireAnswer> twice = Decode(R"({"choices":[{"message":{"content":"a","content":"b"}}]})");
  // The comparison above would also pass if both readers kept the first member, so the value
  // itself is pinned here.
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->Text, "b");
}

}  // namespace
}  // namespace corvantix
