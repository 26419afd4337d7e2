// JSON-RPC messages: what is read of a message (the id as the exact text it
// was sent as), the exact text of a member, and the answers written back.
#include "base/json/jsonrpc.h"

#include <gtest/gtest.h>

namespace base::jsonrpc {
namespace {

TEST(JsonRpc, TheIdIsKeptAsItsExactText) {
  struct Case {
    std::string body;  // the message
    std::string id;    // its id as kept
    bool noID;         // absent or null
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", "123456789012345678901234567890",
       false},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", "1e2", false},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "-0", false},
      {R"({"jsonrpc":"2.0","id":"x","method":"ping"})", R"("x")", false},
      {R"({"jsonrpc":"2.0","id": {"a": 1 , "b":[1, "]"]} ,"method":"ping"})", R"({"a": 1 , "b":[1, "]"]})", false},
      {R"({"jsonrpc":"2.0","id":"a\"}b","method":"ping"})", R"("a\"}b")", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "2", false},  // the last one, as the decoder keeps
      {R"({"jsonrpc":"2.0","\u0069d":7,"method":"ping"})", "7", false},
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":\t3\n,\"method\":\"ping\"}", "3", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null", true},
      {R"({"jsonrpc":"2.0","method":"ping"})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Message> m = Parse(c.body);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->ID, c.id);
    // A null id keeps the text "null" and an absent one is empty, yet NoID is true for both; the
    // text alone is not the test.
    EXPECT_EQ(m->NoID(), c.noID);
    EXPECT_EQ(m->Method, "ping");
  }
}

// An array is refused even when its one element is a valid message. A missing or wrong version and
// a method of the wrong type fail with the same text as broken JSON.
TEST(JsonRpc, WhatIsNotOneMessageIsRefused) {
  for (const char* body : {"[]", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "{", "7",
                           R"({"id":1,"method":"ping"})",
                           R"({"jsonrpc":"1.0","id":1,"method":"ping"})", R"({"jsonrpc":2,"id":1})",
                           R"({"jsonrpc":"2.0","id":1,"method":5})"}) {
    SCOPED_TRACE(body);
    Result<Message> m = Parse(body);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "not a JSON-RPC 2.0 message");
  }
  // A response has no method; a method null is none.
  Result<Message> r = Parse(R"({"jsonrpc":"2.0","id":"c1","method":null,"result":{"ok":true}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Method, "");
  EXPECT_EQ(r->ID, R"("c1")");
  EXPECT_EQ((*r->Result)["ok"], true);
  EXPECT_FALSE(r->Params.has_value());
}

// The name is given decoded, so k"ey finds the member written with an escaped quote. Of two
// members "a" the last wins, giving "true" and not the array. The "}" inside a string must not end
// the value early.
TEST(JsonRpc, RawMemberFindsTheExactText) {
  const std::string doc = R"( {"a" : [1, {"b":"}"}] , "k\"ey":"v" ,"n":-1.5e3,"o":{"x":{}},"a":true} )";
  EXPECT_EQ(RawMember(doc, "a"), "true");
  EXPECT_EQ(RawMember(doc, "k\"ey"), R"("v")");
  EXPECT_EQ(RawMember(doc, "n"), "-1.5e3");
  EXPECT_EQ(RawMember(doc, "o"), R"({"x":{}})");
  EXPECT_EQ(RawMember(doc, "x"), std::nullopt);  // members of members are not the object's
  EXPECT_EQ(RawMember("[1]", "a"), std::nullopt);
  EXPECT_EQ(RawMember("{}", "a"), std::nullopt);
}

// Commas, brackets and escaped quotes inside a string do not split an element. Blanks around an
// element go, but "[ ]" keeps its own. An object gives the same empty list as an empty array, and
// a leading byte order mark is skipped.
TEST(JsonRpc, RawElementsKeepEachElementsText) {
  const auto els = RawElements(" [ {\"x\": [1,2]} , \"s,]\\\"\" ,-3e1, [ ] ,null] ");
  ASSERT_EQ(els.size(), 5u);
  EXPECT_EQ(els[0], R"({"x": [1,2]})");
  EXPECT_EQ(els[1], R"("s,]\"")");
  EXPECT_EQ(els[2], "-3e1");
  EXPECT_EQ(els[3], "[ ]");
  EXPECT_EQ(els[4], "null");
  EXPECT_TRUE(RawElements("[]").empty());
  EXPECT_TRUE(RawElements(R"({"a":[1]})").empty());
  EXPECT_EQ(RawElements("\xEF\xBB\xBF[1]").size(), 1u);
}

TEST(JsonRpc, AnswersEchoTheIdAsGiven) {
  EXPECT_EQ(ResultText("1e2", R"({"x":1})"), R"({"jsonrpc":"2.0","id":1e2,"result":{"x":1}})");
  EXPECT_EQ(ResultText("", "{}"), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(ErrorText(R"({"a": 1})", -32601, "method not found: <x>"),
            R"({"jsonrpc":"2.0","id":{"a": 1},"error":{"code":-32601,"message":"method not found: \u003cx\u003e"}})");
  // The inner braces make a one-element array, the outer ones an object. Without this pointer, as
  // in the call above, the error has no "data" member at all.
  const Json data = {{"supported", {"2026-07-28"}}};
  EXPECT_EQ(ErrorText("7", -32022, "Unsupported protocol version", &data),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version",)"
            R"("data":{"supported":["2026-07-28"]}}})");
}

}  // namespace
}  // namespace base::jsonrpc
