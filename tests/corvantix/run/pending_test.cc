// Pending tool results: the maker and reader, settling with the host's wait
// function, relay calls of one turn, and runs that end pending.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::rawTool;
using runtest::Recorder;
using runtest::stubOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Follows a pending tool result through three layers: the plain functions that build, read, stamp,
// merge and write a request, then resolvePending called straight on the client core, then whole
// runs against a stub OpenAI server. AskKit serves the last two layers: its tool returns a request
// until it is called with a context that carries an answer, so its run counter tells how often the
// tool was executed. Stub answers are pushed before a run starts and are used up in order, one per
// model request, so a run that goes on after the pause needs a second one.
TEST(Pending, MakesIdsAndOutput) {
  // The braces fill id, kind, prompt, url, data and expiresAt in that order. A non-empty id is
  // kept as given, and an empty url leaves the prompt alone as the output.
  ToolResult kept = Pending(Request{"mine", "input", "Your email?", "", {}, ""});
  ASSERT_TRUE(PendingOf(kept));
  EXPECT_EQ(PendingOf(kept)->ID, "mine");
  EXPECT_EQ(kept.Output, "Your email?");
  EXPECT_TRUE(kept.IsError);
  EXPECT_TRUE(kept.Parts.empty());
  // The request itself is the single metadata entry, stored under "pending".
  EXPECT_EQ(kept.Metadata.size(), 1u);

  ToolResult withURL = Pending(Request{"x", "authorization", "Sign in", "https://auth.example/a", {}, ""});
  EXPECT_EQ(withURL.Output, "Sign in\nhttps://auth.example/a");

  // Reads the wall clock in the unit the id uses, so that one reading before and one after the
  // call bracket the time inside the id.
  auto unixMs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  std::set<std::string> ids;
  std::string prev;
  for (int i = 0; i < 50; ++i) {
    uint64_t before = unixMs();
    // An empty id asks Pending to make one.
    std::string id = PendingOf(Pending(Request{"", "question", "q", "", {}, ""}))->ID;
    uint64_t after = unixMs();
    ASSERT_EQ(id.rfind("pnd-", 0), 0u) << id;
    // The last dash parts the time from the counter, and the prefix "pnd-" takes four characters.
    // For "pnd-abc-7" dash is 7, so the time is the 3 characters from index 4, "abc", and the
    // counter is "7".
    size_t dash = id.rfind('-');
    std::string ms = id.substr(4, dash - 4);
    // The alphabet is checked first because stoull would also take a sign, leading spaces or
    // capitals, and would stop quietly at a character it cannot read.
    ASSERT_EQ(ms.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
    uint64_t when = std::stoull(ms, nullptr, 36);  // base 36 of the Unix milliseconds
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    // The first id has no predecessor. Comparing neighbours avoids assuming where the counter
    // starts, since other Pending calls in the same process may have moved it. Unlike the time,
    // the counter is read as decimal.
    if (!prev.empty()) {
      // The counter grows by one per id, so ids of one millisecond differ.
      EXPECT_EQ(std::stoull(id.substr(dash + 1)), std::stoull(prev.substr(prev.rfind('-') + 1)) + 1);
    }
    prev = id;
    ids.insert(id);
  }
  // A set drops duplicates, so 50 entries prove that the 50 ids differ.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(Pending, ReaderRecognisesOnlyRequests) {
  // In a Json initialiser a list of pairs with text keys becomes an object and other lists become
  // arrays, so "calls" holds an array with one object here.
  Request req{"r1", "tool_call", "Run these", "u", {{"calls", {{{"name", "x"}}}}}, ""};
  std::optional<Request> back = PendingOf(Pending(req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "tool_call");
  EXPECT_EQ(back->URL, "u");
  EXPECT_EQ(back->Data, req.Data);

  struct Case {
    const char* name;
    base::Json metadata;
  };
  // The rows come closer and closer to a request: the last one has a proper id and kind and fails
  // only on its numeric prompt. Each must give an empty optional, not an exception.
  const Case none[] = {
      {"null metadata", nullptr},
      {"no pending key", {{"source", "media"}}},
      {"a text", {{"pending", "yes"}}},
      {"a map that is no request", {{"pending", {{"foo", 1}}}}},
      {"a request with a bad member", {{"pending", {{"id", "a"}, {"kind", "q"}, {"prompt", 3}}}}},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    ToolResult r;
    // Output and IsError keep their defaults, so recognition is tested on the metadata alone.
    r.Metadata = c.metadata;
    EXPECT_FALSE(PendingOf(r));
  }
}

// Json objects keep their keys sorted in memory, so the field order has to be restored at the
// moment of writing. Each case goes through three writers: the request alone, the tool result, and
// the tool call inside a run result.
TEST(Pending, RequestInMetadataIsWrittenInFieldOrder) {
  struct Case {
    const char* label;
    Request req;
    std::string want;  // the "pending" member as written
  };
  // The first row shows that an empty url, null data and an empty expiresAt are left out. In the
  // second, "z" and "b" inside data come out sorted, because the fixed order covers the request's
  // own members and not what is nested in them.
  std::vector<Case> cases = {
      {"the three members", Request{"q1", "question", "Pick", "", nullptr, ""},
       R"({"id":"q1","kind":"question","prompt":"Pick"})"},
      {"every member", Request{"a1", "authorization", "Sign in", "https://auth.example/a", {{"z", 1}, {"b", 2}},
                               "2030-01-02T03:04:05Z"},
       R"({"id":"a1","kind":"authorization","prompt":"Sign in","url":"https://auth.example/a",)"
       R"("data":{"b":2,"z":1},"expiresAt":"2030-01-02T03:04:05Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = Pending(c.req);
    // As written by the request record itself.
    EXPECT_EQ(base::Marshal(RequestToJson(c.req)), c.want);
    // The output is quoted by JsonQuote because the second case has a newline between prompt and
    // url, which must appear escaped in the written text.
    EXPECT_EQ(base::Marshal(ToolResultToJson(r)),
              R"({"output":)" + base::JsonQuote(r.Output) + R"(,"isError":true,"metadata":{"pending":)" + c.want + "}}");
    ToolCall call{"ask", base::Json::object(), r.Output, true, r.Metadata, {}, "c1"};
    RunResult run;
    run.ToolCalls = {call};
    std::string written = base::Marshal(RunResultToJson(run));
    // A substring search is enough here: the run result has further members that this test does
    // not pin down.
    EXPECT_NE(written.find(R"("metadata":{"pending":)" + c.want + "}"), std::string::npos) << written;
    // Read back (keys sorted in memory) and written again: the same bytes.
    base::Result<RunResult> back = RunResultFromJson(base::Json::parse(written));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(base::Marshal(RunResultToJson(*back)), written);
  }

  // Members a request lacks follow in sorted order; other metadata and a
  // "pending" that is no request keep sorted keys.
  base::Json md = base::Json::parse(
      R"({"z":{"prompt":"p","id":"i"},"pending":{"zz":1,"prompt":"p","kind":"k","aa":2,"id":"i"},"a":1})");
  // Plain sorting would give aa, id, kind, prompt, zz for the "pending" member. As a recognised
  // request it starts with id, kind and prompt instead, and the extras aa and zz follow. The outer
  // keys a, pending, z stay sorted.
  EXPECT_EQ(base::Marshal(MetadataToJson(md)),
            R"({"a":1,"pending":{"id":"i","kind":"k","prompt":"p","aa":2,"zz":1},"z":{"id":"i","prompt":"p"}})");
  base::Json notRequest = base::Json::parse(R"({"pending":{"prompt":"p","id":"i","kind":3}})");
  EXPECT_EQ(base::Marshal(MetadataToJson(notRequest)), R"({"pending":{"id":"i","kind":3,"prompt":"p"}})");
  // A "pending" that is not even an object is written through unchanged.
  EXPECT_EQ(base::Marshal(MetadataToJson(base::Json::parse(R"({"pending":true})"))), R"({"pending":true})");
}

TEST(Pending, RelayCallsAreStampedAndMerged) {
  // The four entries are a missing id, an id already set, an empty id and a value that is no
  // object. Stamping fills the first and third with the call's id, keeps "keep", and passes over
  // the 7.
  base::Json aCalls = base::Json::array();
  aCalls.push_back({{"name", "x"}});
  aCalls.push_back({{"id", "keep"}, {"name", "y"}});
  aCalls.push_back({{"id", ""}});
  aCalls.push_back(7);
  Request a{"a", "tool_call", "p", "", base::Json{{"calls", aCalls}}, ""};
  stampRelayCallID(a, "call-1");
  EXPECT_EQ(a.Data["calls"][0]["id"], "call-1");
  EXPECT_EQ(a.Data["calls"][1]["id"], "keep");
  EXPECT_EQ(a.Data["calls"][2]["id"], "call-1");
  EXPECT_EQ(a.Data["calls"][3], 7);

  Request question{"q", "question", "p", "", {{"calls", {{{"id", "no"}}}}}, ""};
  stampRelayCallID(question, "call-9");  // not a relay request: untouched
  EXPECT_EQ(question.Data["calls"][0]["id"], "no");

  Request b{"b", "tool_call", "p", "", {{"calls", {{{"id", "b1"}}}}}, ""};
  Request c{"c", "tool_call", "p", "", {{"calls", {{{"id", "c1"}}, {{"id", "c2"}}}}}, ""};
  // There is one slot per tool call of the turn, in call order, and nullopt stands for a call that
  // did not end pending. The first relay request sits in slot 2 and collects from b and c: 4 + 1 +
  // 2 gives 7 entries.
  std::vector<std::optional<Request>> turn = {std::nullopt, question, a, std::nullopt, b, c};
  mergeRelayCalls(turn);
  std::vector<std::string> ids;
  // Calling value() on the number 7 would throw, so the entry that is no object is spelled out by
  // hand.
  for (const auto& call : turn[2]->Data["calls"]) ids.push_back(call.is_object() ? call.value("id", "") : "7");
  EXPECT_EQ(ids, (std::vector<std::string>{"call-1", "keep", "call-1", "7", "b1", "c1", "c2"}));
  EXPECT_EQ(turn[1]->Data["calls"].size(), 1u);  // a question collects nothing
  EXPECT_EQ(turn[4]->Data["calls"].size(), 1u);  // later relay requests stay as they were

  // A first relay request without data (or without a list) gets a new list.
  Request bare{"z", "tool_call", "p", "", nullptr, ""};
  Request text{"t", "tool_call", "p", "", {{"calls", "none"}}, ""};
  // The vectors hold copies, so merging leaves b itself unchanged and it can be used again in t3.
  std::vector<std::optional<Request>> t2 = {bare, b};
  mergeRelayCalls(t2);
  EXPECT_EQ(t2[0]->Data, (base::Json{{"calls", {{{"id", "b1"}}}}}));
  std::vector<std::optional<Request>> t3 = {text, b};
  mergeRelayCalls(t3);
  EXPECT_EQ(t3[0]->Data, (base::Json{{"calls", {{{"id", "b1"}}}}}));
}

// A toolkit whose "ask" tool is pending until it sees an answer.
struct AskKit {
  // Counts executions including those that end pending. It is atomic because it is raised before
  // the lock is taken.
  std::atomic<int> runs{0};
  // Guarded by mu. An execution that uses an answer adds one entry: the answer's data as JSON
  // text, a space, and the call id.
  std::vector<std::string> answers;
  std::mutex mu;
  Toolkit tk;
  // Makes the tool ask again even when it has been given an answer.
  bool staysPending = false;
  // The registered tool captures this, so the kit must outlive the runs that use its toolkit.
  AskKit() {
    tk.Register(rawTool("ask", [this](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
      ++runs;
      if (tc == nullptr || tc->Answer == nullptr || staysPending) {
        // Returns before anything is added to answers. The call's own arguments are wrapped in the
        // "questions" list, which lets a test tell which call a request came from.
        return Pending(Request{"", "question", "Which colour?", "", {{"questions", {args}}}, ""});
      }
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(tc->Answer->Data.dump() + " " + tc->CallID);
      return ToolResult{"picked " + tc->Answer->Data.value("colour", ""), false, {}, {}, {}, {}};
    }));
  }
};

// The request is passed in ready-made, so the first execution of the tool never happens here, and
// the run counter shows just the second one that follows an answer.
TEST(ResolvePending, Outcomes) {
  struct Case {
    const char* name;
    bool waitFor, waitForCtx;
    base::Result<Answer> answer;
    bool staysPending;
    std::string wantErr, wantOutput;
    bool wantIsError, wantStill;
    int wantRuns;
    std::string wantCalled;
  };
  // The fields are id, ok, data and reason. The id is left empty although the request is "q-1":
  // settling through a wait function works without the echo that a resume insists on.
  Answer yes{"", true, {{"colour", "red"}}, ""};
  Answer no{"", false, nullptr, "declined"};
  // Without a wait function the request stays pending and is handed back in still. A refusal
  // becomes an error result without running the tool. A tool that asks again after its answer ends
  // as "unresolved", with still empty, so the host is not asked a second time for the same call.
  std::vector<Case> cases = {
      {"no wait function", false, false, yes, false, "", "Which colour?", true, true, 0, ""},
      {"declined", true, false, no, false, "", "declined/expired: Which colour?", true, false, 0, "WaitFor"},
      {"answered", true, false, yes, false, "", "picked red", false, false, 1, "WaitFor"},
      {"both set: only the context form", true, true, yes, false, "", "picked red", false, false, 1, "WaitForCtx"},
      {"still pending after the answer", false, true, yes, true, "", "unresolved: Which colour?", true, false, 1,
       "WaitForCtx"},
      {"wait error", true, false, base::Error::New("host gone"), false, "host gone", "", false, false, 0, "WaitFor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskKit kit;
    kit.staysPending = c.staysPending;
    std::string called;
    Recorder rec;
    ClientOptions o;
    o.OnMetric = rec.fn();
    // The two functions append to one string, so a wrong or repeated call shows up too: calling
    // both would give "WaitForWaitForCtx".
    if (c.waitFor) o.WaitFor = [&](const Request&) { called += "WaitFor"; return c.answer; };
    if (c.waitForCtx) o.WaitForCtx = [&](const base::Context&, const Request&) { called += "WaitForCtx"; return c.answer; };
    auto client = CreateClient(o);
    Request req{"q-1", "question", "Which colour?", "", nullptr, ""};
    ToolResult res;
    std::optional<Request> still;
    base::Error err = coreOf(*client).resolvePending(base::Background(), &kit.tk, "ask", {{"n", 1}}, "call-3", req, 0, &res, &still);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(called, c.wantCalled);
    EXPECT_EQ(kit.runs.load(), c.wantRuns);
    // After an error the two output parameters carry no result to check.
    if (err) continue;
    EXPECT_EQ(res.Output, c.wantOutput);
    EXPECT_EQ(res.IsError, c.wantIsError);
    // The metadata must be gone even when the call stays pending. PendingOf reads the request from
    // there, so a leftover entry would make a settled result look pending again.
    EXPECT_TRUE(res.Metadata.is_null() || res.Metadata.empty()) << res.Metadata.dump();
    EXPECT_EQ(still.has_value(), c.wantStill);
    if (still) {
      EXPECT_EQ(still->ID, "q-1");
    }
    EXPECT_EQ(static_cast<int>(rec.of("tool").size()), c.wantRuns);  // one metric per second execution
    // The "still pending" row also executes once but returns before recording anything, hence its
    // expected empty text.
    if (c.wantRuns == 1) {
      EXPECT_EQ(kit.answers.empty() ? "" : kit.answers[0], c.staysPending ? "" : R"({"colour":"red"} call-3)");
    }
  }
}

// BeforeTool merely counts its calls, while AfterTool notes what it saw and replaces the result.
// Together they show which hooks surround the execution that follows an answer.
TEST(ResolvePending, SecondExecutionGoesThroughAfterToolOnly) {
  AskKit kit;
  int before = 0;
  std::vector<std::string> after;
  ClientOptions o;
  o.WaitFor = [](const Request& r) { return base::Result<Answer>(Answer{r.ID, true, {{"colour", "blue"}}, ""}); };
  o.Hooks = std::make_shared<Hooks>();
  o.Hooks->BeforeTool = [&](const base::Context&, const BeforeToolEvent&) -> base::Result<std::optional<ToolOverride>> {
    ++before;
    return std::optional<ToolOverride>{};
  };
  o.Hooks->AfterTool = [&](const base::Context&, const AfterToolEvent& ev) -> base::Result<std::optional<ToolOverride>> {
    after.push_back(ev.Name + ":" + ev.Result.Output + ":" + ev.ID);
    ToolOverride ov;
    // The replacement is built from the event's result, so the final "hooked picked blue" proves
    // both that the hook saw the answered output and that its override was used.
    ov.Result = ToolResult{"hooked " + ev.Result.Output, false, {}, {}, {}, {}};
    return std::optional<ToolOverride>{ov};
  };
  auto client = CreateClient(o);
  ToolResult res;
  std::optional<Request> still;
  ASSERT_FALSE(coreOf(*client).resolvePending(base::Background(), &kit.tk, "ask", base::Json::object(), "c9",
                                      Request{"q", "question", "Which colour?", "", nullptr, ""}, 2, &res, &still));
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, (std::vector<std::string>{"ask:picked blue:c9"}));
  EXPECT_EQ(res.Output, "hooked picked blue");
}

// googletest builds a new fixture for each test, so each starts with its own stub, an empty answer
// queue and a request count of zero.
class PendingRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  OpenAIStub stub;
};

TEST_F(PendingRun, WithoutAWaitFunctionTheRunEndsPending) {
  // Both calls come in one model answer, and both are executed before the run halts, as the two
  // tool metrics below show.
  stub.Push(StubAnswer::ToolCalls({{"c1", "ask", R"({"n":1})"}, {"c2", "ask", "{}"}}));
  AskKit kit;
  Recorder rec;
  ClientOptions o = stubOptions(stub);
  o.OnMetric = rec.fn();
  int rounds = 0;
  o.Hooks = std::make_shared<Hooks>();
  o.Hooks->AfterRound = [&](const base::Context&, const AfterRoundEvent&) -> base::Result<std::optional<RoundInjection>> {
    ++rounds;
    return std::optional<RoundInjection>{};
  };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "paint it", &kit.tk);
  ASSERT_FALSE(err) << err.message();
  // The run stops before a second request, so the model is not shown the pending output.
  EXPECT_EQ(stub.RequestCount(), 1u);
  EXPECT_EQ(res.Status, "pending");
  EXPECT_EQ(res.Text, "Which colour?");
  ASSERT_TRUE(res.Pending);
  EXPECT_EQ(res.Pending->Kind, "question");
  // The n of 1 identifies the request as the one made by call c1, since c2 had empty arguments.
  EXPECT_EQ(res.Pending->Data, (base::Json{{"questions", {{{"n", 1}}}}}));
  // Only the first call is kept; its entry has the prompt, the error flag and no metadata.
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Output, "Which colour?");
  EXPECT_TRUE(res.ToolCalls[0].IsError);
  EXPECT_TRUE(res.ToolCalls[0].Metadata.is_null() || res.ToolCalls[0].Metadata.empty());
  // The three are the user message, the assistant message with its calls, and the tool message for
  // c1. The result of c2 has no message.
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[2]["tool_call_id"], "c1");
  // A round that ends pending does not reach the AfterRound hook.
  EXPECT_EQ(rounds, 0);
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  // The run metric counts the one call that was kept, not the two that ran, and a halt is not
  // reported as an error.
  EXPECT_EQ(runs[0].ToolCalls, 1);
  EXPECT_EQ(runs[0].Error, "");
  auto tools = rec.of("tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_TRUE(tools[0].Pending);
}

TEST_F(PendingRun, WithAWaitFunctionTheRunGoesOn) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "ask", "{}"}}));
  stub.Push(StubAnswer::Chat("red it is"));
  AskKit kit;
  ClientOptions o = stubOptions(stub);
  o.WaitFor = [](const Request& r) { return base::Result<Answer>(Answer{r.ID, true, {{"colour", "red"}}, ""}); };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "paint it", &kit.tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "red it is");
  // The first execution returns the request and the second one uses the answer.
  EXPECT_EQ(kit.runs.load(), 2);
  EXPECT_EQ(res.ToolCalls[0].Output, "picked red");
  // Request 1 is the model's second one, and message 2 comes after the user and assistant
  // messages. It holds the settled output in place of the prompt.
  EXPECT_EQ(stub.Requests()[1].JsonBody()["messages"][2]["content"], "picked red");
}

TEST_F(PendingRun, WaitErrorFailsTheRun) {
  // One answer is enough, because the failed wait ends the run before the model is asked again.
  stub.Push(StubAnswer::ToolCalls({{"c1", "ask", "{}"}}));
  AskKit kit;
  ClientOptions o = stubOptions(stub);
  o.WaitForCtx = [](const base::Context&, const Request&) { return base::Result<Answer>(base::Error::New("no host")); };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "paint it", &kit.tk);
  // The host's error text comes through without a prefix, and the status is neither "done" nor
  // "pending".
  EXPECT_EQ(err.message(), "no host");
  EXPECT_EQ(res.Status, "");
}

TEST_F(PendingRun, RelayRequestsOfOneTurnAreGathered) {
  // An ordinary call sits between the two relay calls, so gathering has to skip a result that is
  // not pending.
  stub.Push(StubAnswer::ToolCalls({{"m1", "relay", R"({"q":"a"})"}, {"m2", "plain", "{}"}, {"m3", "relay", R"({"q":"b"})"}}));
  Toolkit tk;
  tk.Register(rawTool("relay", [](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    // The entry has no id, so the ids m1 and m3 expected below come from the stamping. The
    // arguments travel along as input and show which call each entry belongs to.
    return Pending(Request{"", "tool_call", "host runs it", "", {{"calls", {{{"name", "lookup"}, {"input", args}}}}}, ""});
  }));
  tk.Register(fnTool("plain", [](const base::Json&) { return "plain ran"; }));
  auto [res, err] = CreateClient(stubOptions(stub))->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "pending");
  ASSERT_TRUE(res.Pending);
  const base::Json& calls = res.Pending->Data["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (base::Json{{"id", "m1"}, {"name", "lookup"}, {"input", {{"q", "a"}}}}));
  EXPECT_EQ(calls[1], (base::Json{{"id", "m3"}, {"name", "lookup"}, {"input", {{"q", "b"}}}}));
  // Calls after the first pending one are not kept, although they ran.
  EXPECT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.Messages.size(), 3u);
}

TEST_F(PendingRun, ADeclinedAnswerIsAResultAndTheRunGoesOn) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "ask", "{}"}}));
  stub.Push(StubAnswer::Chat("no colour then"));
  AskKit kit;
  ClientOptions o = stubOptions(stub);
  // The reason "expired" does not appear in the output, which is a fixed prefix followed by the
  // prompt.
  o.WaitFor = [](const Request& r) { return base::Result<Answer>(Answer{r.ID, false, nullptr, "expired"}); };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "paint it", &kit.tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  // A refusal does not execute the tool again; the single run is the one that asked.
  EXPECT_EQ(kit.runs.load(), 1);
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Output, "declined/expired: Which colour?");
  EXPECT_TRUE(res.ToolCalls[0].IsError);
  EXPECT_EQ(stub.Requests()[1].JsonBody()["messages"][2]["content"], "declined/expired: Which colour?");
}

}  // namespace
}  // namespace corvantix
