/*
 * Checks the JSON form of run records in both directions. The encoding tests fill structs, convert
 * them and compare the marshalled text, so key order and left-out keys matter as much as values.
 * The decoding tests parse literals and check either single fields or the exact error message, and
 * a round trip joins the two halves. J turns the literals into JSON values for both.
 */
#include "corvantix/records.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace corvantix {
namespace {

// A malformed literal is reported as a test failure and yields a default value, so the failed
// result is never dereferenced and the test can go on.
base::Json J(const char* text) {
  auto r = base::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : base::Json();
}

TEST(RunRecordsJson, FinishedResultHasNoLimitOrPending) {
  RunResult r;
  r.Text = "Your order is ready.";
  // Written with "role" first but expected with "content" first: free-form objects come out with
  // sorted keys, while the records' own keys keep a fixed order.
  r.Messages = {J(R"({"role":"user","content":"hi"})"),
                J(R"({"role":"assistant","content":"Your order is ready."})")};
  ToolCall c;
  c.Name = "order_status";
  c.Args = J(R"({"order":12,"verbose":true})");
  c.Output = "ready";
  // Has no key in the expected text, so it does not survive encoding.
  c.callID = "call_1";
  r.ToolCalls = {c};
  // A plain field that is encoded as given, separate from the length of the list.
  r.ToolCallCount = 1;
  r.Turns = 2;
  // The last two numbers are the cache counts, which are left out of the text when zero.
  r.Usage = Usage{10, 5, 15, 0, 0};
  r.Model = "m-1";
  r.Status = "done";
  EXPECT_EQ(base::Marshal(RunResultToJson(r)),
            R"({"text":"Your order is ready.","messages":[{"content":"hi","role":"user"},)"
            R"({"content":"Your order is ready.","role":"assistant"}],)"
            R"("toolCalls":[{"name":"order_status","args":{"order":12,"verbose":true},"output":"ready","isError":false}],)"
            R"("files":null,"toolCallCount":1,"turns":2,)"
            R"("usage":{"promptTokens":10,"completionTokens":5,"totalTokens":15},"model":"m-1","status":"done"})");
}

// Unset lists are written as null, not as empty arrays, and the usage object is written even when
// it is all zeros. Only limit and pending disappear.
TEST(RunRecordsJson, EmptyResultWritesUnsetLists) {
  EXPECT_EQ(base::Marshal(RunResultToJson(RunResult{})),
            R"({"text":"","messages":null,"toolCalls":null,"files":null,"toolCallCount":0,"turns":0,)"
            R"("usage":{"promptTokens":0,"completionTokens":0,"totalTokens":0},"model":"","status":""})");
}

TEST(RunRecordsJson, IncompleteAndPendingResults) {
  RunResult timeout;
  timeout.Status = "incomplete";
  timeout.Limit = "timeout";
  std::string t = base::Marshal(RunResultToJson(timeout));
  // The closing brace is part of the search, so limit must be the last key and no pending may
  // follow it.
  EXPECT_NE(t.find(R"("status":"incomplete","limit":"timeout"})"), std::string::npos) << t;

  RunResult pending;
  pending.Text = "Pick a size";
  pending.Status = "pending";
  // The empty strings are the url and the expiry time, and neither gets a key.
  pending.Pending = Request{"q1", "question", "Pick a size", "", J(R"({"questions":[{"q":"size?"}]})"), ""};
  std::string p = base::Marshal(RunResultToJson(pending));
  // The three closing braces end the data, the pending request and the whole result, so nothing
  // comes after pending.
  EXPECT_NE(p.find(R"("status":"pending","pending":{"id":"q1","kind":"question","prompt":"Pick a size",)"
                   R"("data":{"questions":[{"q":"size?"}]}}})"),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("\"limit\""), std::string::npos);
}

TEST(RunRecordsJson, ToolCallOptionalFields) {
  ToolCall c;
  c.Name = "photo";
  // An empty object is kept for the arguments and written as {}. Unset arguments, as in the last
  // check of this test, become null.
  c.Args = base::Json::object();
  c.Output = "boom";
  c.IsError = true;
  c.Metadata = base::Json::object();  // empty counts as unset
  EXPECT_EQ(base::Marshal(ToolCallToJson(c)), R"({"name":"photo","args":{},"output":"boom","isError":true})");

  c.Metadata = J(R"({"b":1,"a":2})");
  ContentPart img;
  img.Type = "image";
  img.MimeType = "image/png";
  img.Data = "QUJD";
  // A content part's path stays out of the JSON, unlike the path of a RunFile.
  img.path = "/not/written";
  c.Parts = {img};
  EXPECT_EQ(base::Marshal(ToolCallToJson(c)),
            R"({"name":"photo","args":{},"output":"boom","isError":true,"metadata":{"a":2,"b":1},)"
            R"("parts":[{"type":"image","mimeType":"image/png","data":"QUJD"}]})");

  ToolCall noArgs;
  EXPECT_EQ(base::Marshal(ToolCallToJson(noArgs)), R"({"name":"","args":null,"output":"","isError":false})");
}

// Each cache count is judged alone: a zero in one does not hide the other.
TEST(RunRecordsJson, UsageCacheCountsOnlyWhenSet) {
  EXPECT_EQ(base::Marshal(UsageToJson(Usage{1, 2, 3, 0, 0})),
            R"({"promptTokens":1,"completionTokens":2,"totalTokens":3})");
  EXPECT_EQ(base::Marshal(UsageToJson(Usage{1, 2, 3, 4, 0})),
            R"({"promptTokens":1,"completionTokens":2,"totalTokens":3,"cacheReadTokens":4})");
  EXPECT_EQ(base::Marshal(UsageToJson(Usage{1, 2, 3, 0, 5})),
            R"({"promptTokens":1,"completionTokens":2,"totalTokens":3,"cacheWriteTokens":5})");
}

// Type, from and callId are written even when empty. The other keys appear only when they have a
// value.
TEST(RunRecordsJson, RunFileKeys) {
  RunFile minimal;
  minimal.Type = "image";
  minimal.From = "photo";
  minimal.CallID = "c1";
  EXPECT_EQ(base::Marshal(RunFileToJson(minimal)), R"({"type":"image","from":"photo","callId":"c1"})");
  RunFile full{"file", "application/pdf", "https://x/a.pdf", "QQ==", "a.pdf", "/tmp/a.pdf", "invoice", "c2"};
  EXPECT_EQ(base::Marshal(RunFileToJson(full)),
            R"({"type":"file","mimeType":"application/pdf","url":"https://x/a.pdf","data":"QQ==",)"
            R"("name":"a.pdf","path":"/tmp/a.pdf","from":"invoice","callId":"c2"})");
  RunFile empty;
  EXPECT_EQ(base::Marshal(RunFileToJson(empty)), R"({"type":"","from":"","callId":""})");
}

TEST(RunRecordsJson, RequestAndAnswerKeys) {
  Request auth{"r1", "authorization", "Open the page", "https://auth/x", base::Json(), "2030-01-02T03:04:05Z"};
  EXPECT_EQ(base::Marshal(RequestToJson(auth)),
            R"({"id":"r1","kind":"authorization","prompt":"Open the page","url":"https://auth/x",)"
            R"("expiresAt":"2030-01-02T03:04:05Z"})");
  EXPECT_EQ(base::Marshal(RequestToJson(Request{})), R"({"id":"","kind":"","prompt":""})");

  // A false ok is written out, while unset data and an empty reason are dropped.
  EXPECT_EQ(base::Marshal(AnswerToJson(Answer{"r1", false, base::Json(), ""})), R"({"id":"r1","ok":false})");
  // An empty data object counts as unset, just like null.
  EXPECT_EQ(base::Marshal(AnswerToJson(Answer{"r1", false, base::Json::object(), "declined"})),
            R"({"id":"r1","ok":false,"reason":"declined"})");
  EXPECT_EQ(base::Marshal(AnswerToJson(Answer{"r1", true, J(R"({"output":"done"})"), ""})),
            R"({"id":"r1","ok":true,"data":{"output":"done"}})");
}

TEST(RunRecordsDecode, RoundTripOfAFullResult) {
  RunResult r;
  r.Text = "t";
  r.Messages = {J(R"({"role":"user","content":"x"})")};
  ToolCall c;
  c.Name = "n";
  c.Args = J(R"({"a":[1,2]})");
  c.Output = "o";
  c.IsError = true;
  c.Metadata = J(R"({"k":"v"})");
  ContentPart p;
  p.Type = "file";
  p.MimeType = "application/pdf";
  p.URL = "https://x";
  p.Name = "x.pdf";
  c.Parts = {p};
  r.ToolCalls = {c};
  r.Files = {RunFile{"file", "application/pdf", "https://x", "", "x.pdf", "", "n", "id9"}};
  r.ToolCallCount = 1;
  r.Turns = 3;
  r.Usage = Usage{1, 2, 3, 4, 5};
  r.Model = "m";
  r.Status = "pending";
  r.Pending = Request{"q", "tool_call", "p", "", J(R"({"calls":[]})"), ""};

  // Encoding, decoding and encoding again must give the same text, which covers all written fields
  // without comparing structs. The cache counts are non-zero so that their keys take part.
  std::string text = base::Marshal(RunResultToJson(r));
  auto back = RunResultFromJson(J(text.c_str()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(base::Marshal(RunResultToJson(*back)), text);
  // The direct checks from here on prove that values reach the right struct fields, which equal
  // text alone does not show.
  ASSERT_EQ(back->ToolCalls.size(), 1u);
  EXPECT_EQ(back->ToolCalls[0].Parts[0].Name, "x.pdf");
  ASSERT_TRUE(back->Pending.has_value());
  EXPECT_EQ(back->Pending->Kind, "tool_call");
  EXPECT_EQ(back->Usage.CacheWriteTokens, 5);
}

TEST(RunRecordsDecode, KeysMatchCaseInsensitivelyAndUnknownKeysAreIgnored) {
  auto a = AnswerFromJson(J(R"({"ID":"x","OK":true,"Reason":"fine","extra":1})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ID, "x");
  EXPECT_TRUE(a->Ok);
  EXPECT_EQ(a->Reason, "fine");

  // An explicit null for data is accepted and stays null, whereas an array is refused in the next
  // test.
  auto req = RequestFromJson(J(R"({"id":"r","data":null,"expiresAt":"2030-01-01T00:00:00Z"})"));
  ASSERT_TRUE(req.ok());
  EXPECT_TRUE(req->Data.is_null());
  EXPECT_EQ(req->ExpiresAt, "2030-01-01T00:00:00Z");

  // A number with a zero fraction passes as an integer. The 1.5 in the next test does not.
  auto u = UsageFromJson(J(R"({"promptTokens":7.0})"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->PromptTokens, 7);
}

TEST(RunRecordsDecode, WrongTypesAreErrors) {
  struct Case {
    const char* json;
    std::string want;
  };
  // The message names the field, the wanted type and the type found. When the outer value itself
  // is wrong, as with the bare array, there is no field to name.
  Case cases[] = {
      {R"({"ok":"yes"})", "corvantix: decode answer: field \"ok\": want a boolean, got string"},
      {R"({"data":[1]})", "corvantix: decode answer: field \"data\": want an object, got array"},
      {R"([])", "corvantix: decode answer: want an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = AnswerFromJson(J(c.json));
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.want);
  }
  auto r = RunResultFromJson(J(R"({"turns":1.5})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "corvantix: decode run result: field \"turns\": want an integer, got number");
  // An error inside usage is passed on unchanged, without mention of the run result around it.
  auto nested = RunResultFromJson(J(R"({"usage":{"totalTokens":"3"}})"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(), "corvantix: decode usage: field \"totalTokens\": want an integer, got string");
  // An error inside a list is wrapped instead: the outer message names the key and then repeats
  // the tool call's own message in full.
  auto calls = RunResultFromJson(J(R"({"toolCalls":[{"name":1}]})"));
  ASSERT_FALSE(calls.ok());
  EXPECT_EQ(calls.error().message(),
            "corvantix: decode run result: \"toolCalls\": corvantix: decode tool call: field \"name\": want a string, got number");
}

}  // namespace
}  // namespace corvantix
