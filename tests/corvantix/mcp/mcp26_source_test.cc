// The revision-2026-07-28 server source against the scripted peer: the
// probe's three outcomes, the listing with its cache and filters, the
// tools' shape, input-request rounds answered at once or paused and
// resumed by the host, the round limit and the result mapping.
#include "corvantix/mcp/mcp26_source.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/run/pending.h"
#include "tests/common/files.h"
#include "tests/common/free_port.h"
#include "tests/corvantix/mcp/mcp26_peer.h"
#include "tests/common/temp_dir.h"

namespace corvantix::mcp {
namespace {

using test::HttpPeer;
using namespace std::chrono_literals;

// Each test connects to a peer of its own and looks at one stage of a source's life. connect2026
// reports through Mcp26Connect: an error, a fall-back that may hand over a running child, or a
// ready server, which is what connectOk expects. Calls then go through the Tool objects from
// tools(), by offered name, or straight to execute(), by the server's own name. When a call needs
// input, either waitFor answers inside execute(), or the result carries a pending request and a
// later execute() continues it with an Answer in the ToolContext.
ServerConfig local(const std::string& scenario) { return test::stdioConfig(scenario); }

// The checks here do not stop the test, because ASSERT macros need a void function. The result can
// therefore be null, and callers assert on it before use.
std::shared_ptr<Mcp26Source> connectOk(const std::string& name, const ServerConfig& cfg, mcpConnectOpts opts = {}) {
  Mcp26Connect c = connect2026(base::Background(), name, opts, cfg);
  EXPECT_FALSE(c.err) << c.err.message();
  EXPECT_FALSE(c.fallBack);
  return c.server;
}

// The pointer refers into the caller's vector, so that vector has to outlive it and stay
// unchanged. An absent name gives null.
const Tool* find(const std::vector<Tool>& tools, const std::string& name) {
  for (const Tool& t : tools) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// The context and the answer it points to are only lent for the length of the call. A failed
// Result becomes an empty ToolResult, so the caller's checks report a mismatch instead of
// dereferencing an error.
ToolResult run(const Tool& t, const base::Json& args, const Answer* a = nullptr) {
  ToolContext tc;
  tc.Answer = a;
  base::Result<ToolResult> r = t.Execute(args, &tc);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ToolResult{};
}

TEST(Mcp26Connect, LocalServerSpeakingTheRevisionBecomesASource) {
  auto s = connectOk("peer", local("ok"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->discovery().serverInfo["name"], "peer26");
  EXPECT_TRUE(s->discovery().skills);
  s->close();
}

// A JSON-RPC error to the probe means the process works but does not speak this revision, so the
// child is kept for the older connection instead of being started again.
TEST(Mcp26Connect, LocalProbeErrorHandsTheRunningChildOver) {
  Mcp26Connect c = connect2026(base::Background(), "peer", {}, local("rpcerror"));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_TRUE(c.fallBack);
  ASSERT_TRUE(c.handoff.has_value());
  pid_t pid = c.handoff->process->Pid();
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // The line break at the end completes the message, as the peer is spoken to in lines.
  ASSERT_TRUE(c.handoff->process->WriteStdin(R"({"jsonrpc":"2.0","id":1,"method":"pid"})" "\n").ok());
  base::LineReader lines(c.handoff->process->Stdout(), 1 << 20);
  std::string line;
  ASSERT_TRUE(lines.Next(&line));
  // Bytes the probe read beyond its own answer are in buffered and come before anything still in
  // the pipe, so the line has to be joined in this order. The equal pid shows that the same
  // process answers.
  EXPECT_EQ((*base::Parse(c.handoff->buffered + line))["result"]["pid"], pid);
}

// Silence counts as a fall-back, not as an error, but there is no live process left to pass on.
TEST(Mcp26Connect, SilentLocalServerIsKilledAndFallsBackWithoutHandOff) {
  ServerConfig cfg = local("silent");
  cfg.Timeout = 300;
  auto t0 = std::chrono::steady_clock::now();
  Mcp26Connect c = connect2026(base::Background(), "peer", {}, cfg);
  // The bound is far above the configured timeout, so a slow machine does not fail the test while
  // an ignored timeout does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(c.err) << c.err.message();
  EXPECT_TRUE(c.fallBack);
  EXPECT_FALSE(c.handoff.has_value());
}

// Over HTTP a JSON-RPC error leads to the older connection, while a refusal by status or a dead
// port is final and reported in err. The inner blocks end each peer before the next case starts.
TEST(Mcp26Connect, RemoteOutcomes) {
  {
    HttpPeer peer("rpcerror");
    ServerConfig cfg;
    cfg.URL = peer.url();
    Mcp26Connect c = connect2026(base::Background(), "r", {}, cfg);
    EXPECT_FALSE(c.err);
    EXPECT_TRUE(c.fallBack);
    EXPECT_NE(c.auth, nullptr) << "the older connection reuses the probe's OAuth state";
  }
  {
    HttpPeer peer("status:403");
    ServerConfig cfg;
    cfg.URL = peer.url();
    Mcp26Connect c = connect2026(base::Background(), "r", {}, cfg);
    EXPECT_FALSE(c.fallBack);
    EXPECT_EQ(c.err.message(), "HTTP 403");
  }
  ServerConfig gone;
  // A named object, so that it lives through the connect below and not just until its port is
  // read.
  const vendara_test::ClosedPort nobody;
  gone.URL = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/mcp";
  Mcp26Connect c = connect2026(base::Background(), "r", {}, gone);
  EXPECT_FALSE(c.fallBack);
  EXPECT_TRUE(c.err);
  ServerConfig none;
  none.Type = "local";
  EXPECT_EQ(connect2026(base::Background(), "x", {}, none).err.message(), "local server \"x\" has no command");
}

// The server name's dot and the blank in the weather tool's name both become underscores in the
// offered names. "loop" is hidden by its own name through Tools, and "weird" by its offered name
// through disabled.
TEST(Mcp26Source, ToolsAreNamedShapedAndFiltered) {
  ServerConfig cfg = local("ok");
  cfg.Tools = {{"loop", false}};
  mcpConnectOpts opts;
  opts.disabled = {"my_server_weird"};
  auto s = connectOk("my.server", cfg, opts);
  ASSERT_NE(s, nullptr);
  auto tools = s->tools(base::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  std::vector<std::string> names;
  for (const Tool& t : *tools) names.push_back(t.Name);
  // Comparing the whole vector checks the listing order and the absence of the two hidden tools
  // together.
  EXPECT_EQ(names, (std::vector<std::string>{"my_server_echo", "my_server_ask", "my_server_get_weather",
                                             "my_server_shape", "my_server_broken", "my_server_slow"}));
  const Tool* w = find(*tools, "my_server_get_weather");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Source, "mcp");
  EXPECT_EQ(w->Description, "Weather of a city");
  EXPECT_EQ(w->InputSchema, base::Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},
      "required":["city"],"$defs":{"c":{"type":"string"}},"additionalProperties":false})"));
  ASSERT_TRUE(w->Hints.has_value());
  EXPECT_EQ(*w->Hints, (ToolHints{.ReadOnly = true, .Destructive = false, .OpenWorld = true}));
  // A tool without hints keeps none, so a reader can tell "not stated" from a stated false.
  EXPECT_FALSE(find(*tools, "my_server_echo")->Hints.has_value());
  ToolResult r = run(*w, {{"city", "Oslo"}});
  EXPECT_EQ(r.Output, "sunny in Oslo") << "the call sends the name with its blank";
  // The metadata carries the configured name, not the form with underscores used in tool names.
  EXPECT_EQ(r.Metadata["server"], "my.server");
}

// The peer's own log serves as the witness: it shows how many listings reached the server,
// whatever the source returned.
TEST(Mcp26Source, ListingIsCachedForGoodOrForItsLifetime) {
  vendara_test::TempDir dir;
  for (const std::string scenario : {"ok", "ttl"}) {
    SCOPED_TRACE(scenario);
    // One log per scenario, so the requests of the first do not count for the second.
    std::string log = dir.str(scenario + ".log");
    ServerConfig cfg = local(scenario);
    cfg.Env = {{"MCP26_PEER_LOG", log}};
    auto s = connectOk("p", cfg);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->listTools(base::Background()).ok());
    ASSERT_TRUE(s->listTools(base::Background()).ok());
    // Reads the log afresh at each call. Stepping one character past a match keeps find from
    // returning the same one forever.
    auto lists = [&] {
      int n = 0;
      std::string text = vendara_test::readFile(log);
      for (size_t p = 0; (p = text.find("\"tools/list\"", p)) != std::string::npos; ++p) ++n;
      return n;
    };
    EXPECT_EQ(lists(), 1);
    // The ttl peer's lifetime is 2 s: the two lists above fall inside it
    // even on a fully busy machine, and this sleep takes the third past it.
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(s->listTools(base::Background()).ok());
    EXPECT_EQ(lists(), scenario == "ttl" ? 2 : 1);
  }
}

// With waitFor set, execute() asks for every input itself and returns only the final result, so
// nothing is left pending.
TEST(Mcp26Source, InputRoundsAnsweredByTheHostInKeyOrder) {
  std::vector<std::string> asked;
  mcpConnectOpts opts;
  // The callback holds a reference to asked, which is declared before the source and so outlives
  // it.
  opts.waitFor = [&](const Request& r) -> base::Result<Answer> {
    asked.push_back(r.Prompt);
    EXPECT_EQ(r.Kind, "input");
    EXPECT_EQ(r.ID.rfind("mrtr-", 0), 0u);
    // The answer repeats the request's ID. "Name?" is accepted with data and the other question
    // fails with "timeout", so one round covers two different outcomes.
    if (r.Prompt == "Name?") return Answer{.ID = r.ID, .Ok = true, .Data = {{"v", "Ann"}}};
    return Answer{.ID = r.ID, .Ok = false, .Reason = "timeout"};
  };
  auto s = connectOk("p", local("ok"), opts);
  ASSERT_NE(s, nullptr);
  ToolResult r = s->execute("ask", base::Json(), nullptr);
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(asked, (std::vector<std::string>{"Name?", "Colour?"}));
  // Both answers go back together under their keys, along with the server's state. An ok answer
  // becomes "accept" with its data as content, and the reason "timeout" becomes "cancel".
  EXPECT_EQ(base::Json::parse(r.Output), base::Json::parse(R"({"state":"round1","responses":{
      "a":{"action":"accept","content":{"v":"Ann"}},"b":{"action":"cancel"}}})"));
}

// Without waitFor the same two questions come out one at a time, each as a pending result that the
// host answers with another execute().
TEST(Mcp26Source, PausedCallIsResumedByTheHost) {
  auto s = connectOk("p", local("ok"));
  ASSERT_NE(s, nullptr);
  ToolResult first = s->execute("ask", base::Json(), nullptr);
  auto req = PendingOf(first);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->ID.rfind("mrtr-", 0), 0u);
  EXPECT_EQ(req->Prompt, "Name?");
  // The round has two questions but counts as one paused call.
  EXPECT_EQ(s->pausedCalls(), 1u);

  Answer a1{.ID = req->ID, .Ok = true, .Data = {{"v", "Ann"}}};
  ToolContext tc;
  tc.Answer = &a1;
  ToolResult second = s->execute("whatever", base::Json(), &tc);  // found by the answer's id alone
  auto req2 = PendingOf(second);
  ASSERT_TRUE(req2.has_value());
  // The first answer is kept with the paused call, and the next question comes back under an ID of
  // its own.
  EXPECT_EQ(req2->Prompt, "Colour?");

  // The reason decides the action sent: "declined" becomes "decline", unlike the "timeout" above,
  // which becomes "cancel".
  Answer a2{.ID = req2->ID, .Ok = false, .Reason = "declined"};
  tc.Answer = &a2;
  ToolResult done = s->execute("ask", base::Json(), &tc);
  EXPECT_FALSE(done.IsError) << done.Output;
  EXPECT_EQ(base::Json::parse(done.Output), base::Json::parse(R"({"state":"round1","responses":{
      "a":{"action":"accept","content":{"v":"Ann"}},"b":{"action":"decline"}}})"));
  EXPECT_EQ(s->pausedCalls(), 0u);

  // An answer with an "auth-" ID is looked up among the authorizations. Since none matches, the
  // call ends there and echo is not run.
  Answer stray{.ID = "auth-nope", .Ok = true};
  tc.Answer = &stray;
  EXPECT_EQ(s->execute("echo", base::Json(), &tc).Output, "unknown pending authorization \"auth-nope\"");
}

// execute() returns failures as a ToolResult with text for the model, so no error path needs
// separate handling by the caller.
TEST(Mcp26Source, CallFailuresAreErrorResults) {
  int answered = 0;
  mcpConnectOpts opts;
  opts.waitFor = [&](const Request& r) -> base::Result<Answer> {
    ++answered;
    return Answer{.ID = r.ID, .Ok = true};
  };
  auto s = connectOk("p", local("ok"), opts);
  ASSERT_NE(s, nullptr);
  ToolResult loop = s->execute("loop", base::Json(), nullptr);
  EXPECT_EQ(loop.Output, "tools/call loop: too many input_required rounds");
  // The host answers seven times before the round limit ends the call, which bounds a server that
  // keeps asking.
  EXPECT_EQ(answered, 7);
  EXPECT_EQ(s->execute("weird", base::Json(), nullptr).Output, "tools/call weird: unknown resultType bogus");
  EXPECT_EQ(s->execute("nothere", base::Json(), nullptr).Output, "unknown tool nothere");
  ToolContext tc;
  // The timeout is in milliseconds, as the message below shows.
  tc.Timeout = 200;
  ToolResult slow = s->execute("slow", base::Json(), &tc);
  EXPECT_EQ(slow.Output, "mcp tool call timed out after 200ms");
  EXPECT_TRUE(slow.IsError);
  EXPECT_EQ(slow.Metadata["server"], "p");
}

TEST(Mcp26Source, ResultsMapContentStructuredAndErrors) {
  auto s = connectOk("p", local("ok"));
  ASSERT_NE(s, nullptr);
  ToolResult shape = s->execute("shape", base::Json(), nullptr);
  // Compared as text, so the compact spacing and the key order are part of the check.
  EXPECT_EQ(shape.Output, R"({"a":[true],"b":1})");
  ToolResult broken = s->execute("broken", base::Json(), nullptr);
  EXPECT_TRUE(broken.IsError);
  // The error brought an image but no text, so a fixed message becomes the output while the image
  // stays in Parts.
  EXPECT_EQ(broken.Output, "MCP tool returned an error");
  ASSERT_EQ(broken.Parts.size(), 1u);
  EXPECT_EQ(broken.Parts[0].Type, "image");

  // The number 7, the entry whose text is 5 and the unknown type add nothing. The two usable
  // texts, "a" and the resource's "r", are joined by a blank line, with no gaps for the skipped
  // entries.
  ToolResult mixed = mapCallResult("srv", base::Json::parse(R"({"content":[{"type":"text","text":"a"},7,
      {"type":"text","text":5},{"type":"resource","resource":{"uri":"u","text":"r"}},{"type":"odd"}]})"));
  EXPECT_EQ(mixed.Output, "a\n\nr");
  EXPECT_EQ(answerToInputResponse(Answer{.Ok = true}), base::Json::parse(R"({"action":"accept","content":{}})"));
}

// The mode decides the kind: "url" gives an authorization request with a URL, and a request
// without a mode is a form whose schema is passed on in Data.
TEST(Mcp26Source, InputRequestsConvert) {
  auto url = inputRequestToRequest(base::Json::parse(
      R"({"method":"elicitation/create","params":{"message":"Sign in","mode":"url","url":"https://x/y"}})"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->Kind, "authorization");
  EXPECT_EQ(url->URL, "https://x/y");
  auto form = inputRequestToRequest(base::Json::parse(
      R"({"method":"elicitation/create","params":{"message":"Age","requestedSchema":{"type":"object"}}})"));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->Kind, "input");
  EXPECT_EQ(form->Data, base::Json::parse(R"({"schema":{"type":"object"}})"));
  // Each conversion makes a new ID, which is what later matches an answer to its request.
  EXPECT_NE(form->ID, url->ID);
  EXPECT_EQ(inputRequestToRequest(base::Json(3)).error().message(), "malformed input request");
  EXPECT_EQ(inputRequestToRequest(base::Json::parse(R"({"method":"sampling/createMessage"})")).error().message(),
            "unsupported input request method \"sampling/createMessage\"");
}

}  // namespace
}  // namespace corvantix::mcp
