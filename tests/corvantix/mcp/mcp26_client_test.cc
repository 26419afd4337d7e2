// The revision-2026-07-28 client against a scripted peer over HTTP and
// stdio: the envelope and headers, event streams, the fall-back triggers of
// the probe, the size cap and silence, and the hand-off of a running child.
#include "corvantix/mcp/mcp26_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json/json.h"
#include "base/json/jsonrpc.h"
#include "base/os/process.h"
#include "tests/common/files.h"
#include "tests/common/free_port.h"
#include "tests/corvantix/mcp/mcp26_peer.h"
#include "tests/common/temp_dir.h"

namespace corvantix::mcp {
namespace {

using test::HttpPeer;
using namespace std::chrono_literals;

// The peer's request log, one JSON object a line.
std::vector<base::Json> readLog(const std::string& path) {
  // A last line without a newline still counts. For two 8-character objects with one newline
  // between them, the second find gives npos, nl becomes 17, the size, and pos 18 ends the loop.
  std::vector<base::Json> out;
  std::string text = vendara_test::readFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    base::Result<base::Json> j = base::Parse(std::string_view(text).substr(pos, nl - pos));
    // A line that does not parse is left out without a failure, so a test that relies on the log
    // should check the number of entries as well.
    if (j.ok()) out.push_back(*j);
    pos = nl + 1;
  }
  return out;
}

// Gives each test its own request log in a temporary directory. dir_ must stay declared before
// log_, because members are initialized in that order and the log's path is built from the
// directory.
class Mcp26ClientTest : public ::testing::Test {
 protected:
  vendara_test::TempDir dir_;
  std::string log_ = dir_.str("requests.log");

  // Starts the scripted peer as a child in the given scenario and hands the session to a client.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<Mcp26Client> stdioClient(const std::string& scenario) {
    auto s = startMcp26Stdio(test::stdioConfig(scenario, log_));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::make_unique<Mcp26Client>(std::move(*s));
  }
};

TEST(Mcp26Header, EncodesWhatIsNotPlainPrintableAscii) {
  struct Case {
    std::string in;
    bool plain;
  };
  // Spaces inside a value and an empty value stay plain, while a space at either end is encoded:
  // "trail " becomes "=?base64?dHJhaWwg?=". Text that already looks encoded is encoded again, or
  // the receiver would decode something the caller meant literally.
  const std::vector<Case> cases = {
      {"weather", true},           {"", true},          {"get weather", true},
      {"caf\xc3\xa9", false},      {" lead", false},    {"tab\there", false},
      {"=?base64?abc?=", false},   {"trail ", false},   {"bad\xff", false},
  };
  for (const Case& c : cases) {
    std::string got = encodeMcpHeader(c.in);
    if (c.plain) {
      EXPECT_EQ(got, c.in);
    } else {
      EXPECT_EQ(got, "=?base64?" + base::Base64Encode(c.in) + "?=") << c.in;
    }
  }
}

TEST(Mcp26Raw, KeepsMemberBytesExactly) {
  // The string inside the array holds a closing brace and an escaped quote, so a scan that ignored
  // strings or escapes would end the member too early. Spaces around the value are dropped, those
  // inside are kept.
  std::string text = R"({"a" : 1, "result":  { "z":1,  "a" : [ "}\"" ] } ,"b":null})";
  auto m = base::jsonrpc::RawMember(text, "result");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, R"({ "z":1,  "a" : [ "}\"" ] })");
  // A missing member gives no value, but a member that is null gives the text "null"; callers can
  // tell the two apart.
  EXPECT_FALSE(base::jsonrpc::RawMember(text, "missing").has_value());
  EXPECT_EQ(*base::jsonrpc::RawMember(text, "b"), "null");
  // The comma and the bracket in the second element belong to a string and must not split the
  // list.
  auto els = base::jsonrpc::RawElements(R"([ {"x": [1,2]} , "s,]" ,3 ])");
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(els[0], R"({"x": [1,2]})");
  EXPECT_EQ(els[1], R"("s,]")");
  EXPECT_EQ(els[2], "3");
}

TEST(Mcp26Reply, KeepsTheResultTextAfterAByteOrderMark) {
  // The decoder skips a leading byte-order mark, so the result's own text
  // must still be found behind one.
  auto r = decodeReply("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"result\": {\"tools\" :[]} }");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->Result.has_value());
  // The odd space before the colon survives, so this is the text as received and not the parsed
  // value written out again.
  EXPECT_EQ(r->raw, R"({"tools" :[]})");
}

TEST(Mcp26Reply, DecodesResultsAndErrors) {
  // A null result decodes without an error but leaves both the result and its raw text empty.
  // Refusing it is left to the call, as the "null/result" request below shows.
  auto r = decodeReply(R"({"jsonrpc":"2.0","id":1,"result":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Result.has_value());
  EXPECT_TRUE(r->raw.empty());
  // A result has to be an object; an array makes the whole reply invalid.
  EXPECT_FALSE(decodeReply(R"({"jsonrpc":"2.0","id":1,"result":[1]})").ok());
  // This error reply has no "jsonrpc" member and is accepted all the same.
  auto e = decodeReply(R"({"id":1,"error":{"code":-32601,"message":"nope","data":{"x":1}}})");
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->hasError);
  // The general error still holds the typed one, which is how a caller reaches the code and the
  // data; the message alone is the server's text.
  const auto* rpc = e->Err.As<McpRPCError>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32601);
  EXPECT_EQ(e->Err.message(), "nope");
  EXPECT_EQ(rpc->Data["x"], 1);
}

TEST_F(Mcp26ClientTest, HttpDiscoverSendsTheEnvelopeAndHeaders) {
  HttpPeer peer("ok", log_);
  ::setenv("MCP26_TEST_TOKEN", "s3cret", 1);
  // Three kinds of configured header: one takes its value from an environment variable, one
  // collides with a header the protocol sets and must lose, and one sets Authorization, which
  // stays because there is no token to replace it.
  Mcp26Client c(peer.url(),
                {{"X-Api-Key", "${MCP26_TEST_TOKEN}"}, {"Mcp-Method", "mine"}, {"Authorization", "Basic abc"}},
                nullptr, nullptr);
  auto d = c.Discover(base::Background());
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->serverInfo["name"], "peer26");
  EXPECT_TRUE(d->skills);

  // The literal is split after the accented letter because a hex escape takes every hex digit that
  // follows, and the "a" of "ather" is one. The _meta member checks that the caller's own is not
  // sent.
  base::Json params = {{"name", "get w\xc3\xa9""ather"}, {"arguments", {{"text", "hi"}}}, {"_meta", {{"x", 1}}}};
  auto r = c.Call(base::Background(), "tools/call", &params);
  ASSERT_FALSE(r.ok());  // the peer knows no such tool: its error object
  EXPECT_EQ(r.error().message(), "unknown tool get w\xc3\xa9""ather");
  EXPECT_EQ(params["_meta"]["x"], 1) << "the caller's params are not changed";
  // Without a name the Mcp-Name header is still sent for a tool call, only empty; the probe has no
  // such header at all.
  base::Json noName = {{"arguments", base::Json::object()}};
  (void)c.Call(base::Background(), "tools/call", &noName);

  auto reqs = readLog(log_);
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    // IDs count up from 1 for each client, and the failed call used one up too.
    EXPECT_EQ(reqs[i]["id"], i + 1);
    EXPECT_EQ(reqs[i]["jsonrpc"], "2.0");
    // Every request carries the whole envelope, not just the probe, so the server needs no memory
    // of an earlier one.
    const base::Json& meta = reqs[i]["params"]["_meta"];
    EXPECT_EQ(meta["io.modelcontextprotocol/protocolVersion"], "2026-07-28");
    EXPECT_EQ(meta["io.modelcontextprotocol/clientCapabilities"], base::Json({{"elicitation", {{"form", base::Json::object()}}}}));
    EXPECT_EQ(meta["io.modelcontextprotocol/clientInfo"], base::Json({{"name", "corvantix"}, {"version", "0.1.0"}}));
    const base::Json& h = reqs[i]["_headers"];
    EXPECT_EQ(h["X-Api-Key"], "s3cret");
    EXPECT_EQ(h["MCP-Protocol-Version"], "2026-07-28");
    EXPECT_EQ(h["Authorization"], "Basic abc") << "a configured Authorization stays without a token";
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["Accept"], "application/json, text/event-stream");
  }
  EXPECT_EQ(reqs[0]["_headers"]["Mcp-Method"], "server/discover");
  EXPECT_FALSE(reqs[0]["_headers"].contains("Mcp-Name"));
  EXPECT_EQ(reqs[0]["params"].size(), 1u) << "the probe sends only _meta";
  EXPECT_EQ(reqs[1]["_headers"]["Mcp-Method"], "tools/call");
  EXPECT_EQ(reqs[1]["_headers"]["Mcp-Name"], "=?base64?" + base::Base64Encode("get w\xc3\xa9""ather") + "?=");
  // The three members are the protocol version, the capabilities and the client info; the caller's
  // "x" is gone.
  EXPECT_EQ(reqs[1]["params"]["_meta"].size(), 3u) << "the caller's _meta is replaced";
  EXPECT_EQ(reqs[2]["_headers"]["Mcp-Name"], "");
}

TEST_F(Mcp26ClientTest, HttpResultsGetTheirTypeAndRawBytes) {
  HttpPeer peer("ok", log_);
  Mcp26Client c(peer.url(), {}, nullptr, nullptr);
  auto r = c.CallRaw(base::Background(), "tools/list", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->first["resultType"], "complete");
  EXPECT_EQ(r->first["tools"].size(), 10u);
  // The space after the colon is what a parse and a new serialization would lose, so it proves
  // that the second half of the pair is the text the peer sent.
  EXPECT_EQ(r->second.rfind("{\"tools\": [", 0), 0u) << r->second;  // python's own spacing
  // The reply is well formed, but a call has to return a result, so null counts as no JSON-RPC
  // response.
  auto n = c.Call(base::Background(), "null/result", nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrNotJsonRpc()));
}

TEST_F(Mcp26ClientTest, HttpEventStreamsYieldTheLastResponse) {
  {
    HttpPeer peer("sse", log_);
    Mcp26Client c(peer.url(), {}, nullptr, nullptr);
    auto r = c.Call(base::Background(), "tools/list", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->at("tools").size(), 10u);
  }
  {
    // In this scenario the result holding "tools" must be returned and not the one holding
    // "first", so a client that stopped at the earliest response would fail.
    HttpPeer peer("sse2", log_);
    Mcp26Client c(peer.url(), {}, nullptr, nullptr);
    auto r = c.Call(base::Background(), "tools/list", nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->contains("tools"));
    EXPECT_FALSE(r->contains("first"));
  }
}

TEST_F(Mcp26ClientTest, ProbeOutcomesOverHttp) {
  struct Case {
    std::string scenario;
    bool fallBack;
    std::string text;  // the error's text
  };
  // True means that the error lets the loader try the older protocol. A server error or an
  // unusable body does; 401, 403 and 418 do not. A plain status gives "HTTP" and its number as the
  // text, but an error object in the body supplies its own message, as with "server broke".
  const std::vector<Case> cases = {
      {"rpcerror", true, "method not found"},
      {"status:400", true, "HTTP 400"},
      {"status:404", true, "HTTP 404"},
      {"status:405", true, "HTTP 405"},
      {"status:500", true, "HTTP 500"},
      {"status:503", true, "HTTP 503"},
      {"status-err:500", true, "server broke"},
      {"notrpc", true, "response is not a JSON-RPC response"},
      {"oldversion", true, "response is not a JSON-RPC response"},
      {"malformed", true, "response is not a JSON-RPC response"},
      {"big", true, "response is not a JSON-RPC response"},
      {"status:403", false, "HTTP 403"},
      {"status:401", false, "HTTP 401"},
      {"status:418", false, "HTTP 418"},
      {"challenge", false, "HTTP 401"},  // no authorization state: the challenge is not taken up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // The scenario is fixed when a peer starts, so each case needs a peer and a client of its own.
    HttpPeer peer(c.scenario, log_);
    Mcp26Client client(peer.url(), {}, nullptr, nullptr);
    auto d = client.Discover(base::Background());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.text);
    EXPECT_EQ(discoverFallback(d.error()), c.fallBack);
  }
}

TEST_F(Mcp26ClientTest, UnreachableOrSilentServersFailWithoutFallBack) {
  const vendara_test::ClosedPort nobody;
  Mcp26Client gone("http://127.0.0.1:" + std::to_string(nobody.port()) + "/mcp", {}, nullptr, nullptr);
  auto d = gone.Discover(base::Background());
  ASSERT_FALSE(d.ok());
  // A server that cannot be reached has said nothing about the revision it speaks, so this is no
  // reason to fall back.
  EXPECT_FALSE(discoverFallback(d.error()));

  HttpPeer peer("silent", log_);
  Mcp26Client c(peer.url(), {}, nullptr, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto s = c.Discover(ctx);
  cancel();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::DeadlineExceeded())) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Silence over HTTP does not lead to a fall-back, whereas the error for a silent stdio server
  // does, as a later test checks.
  EXPECT_FALSE(discoverFallback(s.error()));
}

TEST_F(Mcp26ClientTest, StdioCallsRunSideBySide) {
  auto c = stdioClient("banner");
  auto d = c->Discover(base::Background());
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Comes after the probe and before the calls that share the child. The tests that hand the child
  // over leave it out.
  c->stdio()->KeepReading();
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      base::Json p = {{"name", "echo"}, {"arguments", {{"text", "n" + std::to_string(i)}}}};
      auto r = c->Call(base::Background(), "tools/call", &p);
      // Each thread sends a text of its own, so a reply that reached the wrong caller is not
      // counted.
      if (r.ok() && r->at("content")[0]["text"] == "n" + std::to_string(i)) ++good;
    });
  }
  // The joins come before the count is read and before the client and the counter, which the
  // threads use by reference, go away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 8);
  c->Close();
}

// The client's IDs are numbers. A reply that carries its ID as a string belongs to no request, so
// the probe waits until its deadline and does not take the reply.
TEST_F(Mcp26ClientTest, StdioStringIdIsNeverMatched) {
  auto c = stdioClient("stringid");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto d = c->Discover(ctx);
  cancel();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(base::DeadlineExceeded()));
}

TEST_F(Mcp26ClientTest, StdioChildThatExitsFailsEveryLaterRequestAtOnce) {
  auto c = stdioClient("exit");
  ASSERT_TRUE(c->Discover(base::Background()).ok());
  c->stdio()->KeepReading();
  // The first call may be the one that notices the closed output; the second proves that the
  // client remembers it and does not wait.
  for (int i = 0; i < 2; ++i) {
    // The context lasts 10 s and the bound below is 5 s, so the failure has to come from the
    // closed output and cannot be the deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->Call(ctx, "tools/list", nullptr);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "stdio server closed its stdout");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// Stdio lines have no length limit: a reply of 17 MiB arrives whole (here
// it is no discover result), and the next request works.
TEST_F(Mcp26ClientTest, StdioRepliesOfAnyLengthArriveAndTheNextRequestWorks) {
  auto c = stdioClient("big");
  // One context covers both requests, so it is cancelled only after the second.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto d = c->Discover(ctx);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrNotJsonRpc())) << d.error().message();
  c->stdio()->KeepReading();
  auto r = c->Call(ctx, "tools/list", nullptr);
  cancel();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The 17 MiB are 17825792 characters, above the cap that applies over HTTP. The whole text is
  // compared, so a lost or repeated piece would show and not just a wrong length.
  EXPECT_EQ((*r)["blob"].get<std::string>(), std::string(size_t{17} << 20, 'x'));
  c->Close();
}

TEST_F(Mcp26ClientTest, StdioMalformedReplyIsSkippedUntilTheDeadline) {
  // Over HTTP the same scenario fails at once and falls back, since the body is the only answer to
  // the request. On stdio a bad line may be followed by a good one, so the client reads on.
  auto c = stdioClient("malformed");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto d = c->Discover(ctx);
  cancel();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(base::DeadlineExceeded()));
}

TEST_F(Mcp26ClientTest, StdioProbeErrorFallsBack) {
  auto c = stdioClient("rpcerror");
  auto d = c->Discover(base::Background());
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(discoverFallback(d.error()));
  // The decision depends on the kind of error, also when it is wrapped in another. Failed
  // authorization is not among those kinds, whatever status its text mentions.
  EXPECT_TRUE(discoverFallback(ErrStdioSilent()));
  EXPECT_TRUE(discoverFallback(base::Error::Wrap("probe", ErrNotJsonRpc())));
  EXPECT_FALSE(discoverFallback(base::Error::New("authorization failed: HTTP 401 after 4 attempts")));
}

TEST_F(Mcp26ClientTest, HandoffKeepsTheChildRunningWithItsUnreadOutput) {
  auto c = stdioClient("trailing");
  auto d = c->Discover(base::Background());
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Give the child time to write its two trailing lines; they may or may
  // not be in our buffer yet, and either way must come out first.
  auto h = c->stdio()->Handoff();
  ASSERT_TRUE(h.has_value());
  ASSERT_NE(h->process, nullptr);
  // Read now, because the checks below compare it after the client is gone.
  pid_t pid = h->process->Pid();
  c.reset();  // the old client lets go of nothing it handed over
  // Signal 0 delivers nothing; kill only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the child lives on";

  // The request goes in behind the two trailing lines, so its reply has to be the third line read.
  ASSERT_TRUE(h->process->WriteStdin(R"({"jsonrpc":"2.0","id":7,"method":"pid"})" "\n").ok());
  base::LineReader lines(h->process->Stdout(), 1 << 20);
  // What the old client had read may stop in the middle of a line. Whole lines go to got, and the
  // remainder is put before the next line from the pipe: "A\nB1" followed by "B2\n" gives "A" and
  // "B1B2".
  std::string all = h->buffered;
  std::vector<std::string> got;
  size_t pos = 0;
  for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) got.push_back(all.substr(pos, nl - pos));
  std::string rest = all.substr(pos);
  std::string line;
  // Stops at three lines, since the child keeps running and a further read would wait for output
  // that does not come.
  while (got.size() < 3 && lines.Next(&line)) {
    got.push_back(rest + line);
    rest.clear();
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("\"n\":1"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("\"n\":2"), std::string::npos) << got[1];
  auto reply = base::Parse(got[2]);
  ASSERT_TRUE(reply.ok());
  // The same process ID in the reply shows that the child was kept and not started again.
  EXPECT_EQ((*reply)["result"]["pid"], pid);
  // The end of its input lets the child leave by itself, so Wait can expect a clean exit.
  h->process->CloseStdin();
  EXPECT_TRUE(h->process->Wait().ok());
}

TEST_F(Mcp26ClientTest, HandoffFailsForASilentChild) {
  auto c = stdioClient("silent");
  auto t0 = std::chrono::steady_clock::now();
  // No context is passed, so Handoff has to give up on a silent child by a limit of its own.
  EXPECT_FALSE(c->stdio()->Handoff().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A failed hand-off leaves the child with the old client, which must end it.
  c->stdio()->Kill();
}

TEST_F(Mcp26ClientTest, StartFailureIsNamed) {
  ServerConfig cfg;
  cfg.Command = {"/nonexistent/mcp26-server"};
  // The error comes from the start itself, before any request is made. Its prefix is the one the
  // loader's test expects in the server's report.
  auto s = startMcp26Stdio(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("failed to start stdio server: ", 0), 0u) << s.error().message();
}

}  // namespace
}  // namespace corvantix::mcp
