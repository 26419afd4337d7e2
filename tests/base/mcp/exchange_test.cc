// The MCP core's exchange of one POSTed message: the refusals of a body
// that is not one message, in their order, the hooks in theirs, and the
// answer with the request's id as it was sent.
#include "base/mcp/exchange.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json/record.h"

namespace base::mcp {
namespace {

struct Answer {
  bool taken = false;  // ServePost's result
  int status = 0;      // HTTP status
  std::string body;    // body bytes
  std::string type;    // Content-Type
};

// The limit belongs to the request and is separate from the server's MaxBody; the smaller one
// decides. With a limit of 10 a body of 40 bytes is refused although MaxBody is 64.
Answer post(const Server& s, const std::string& body, const std::string& type = "application/json",
            size_t limit = kDefaultBodyLimit) {
  Headers h;
  h.emplace("Content-Type", type);
  Request req("POST", "/mcp", h, body, "127.0.0.1:1", Background(), limit);
  Response res;
  Answer a;
  a.taken = s.ServePost(req.Ctx(), req, res);
  a.status = res.Status();
  a.body = res.BodyText();
  a.type = res.Header("Content-Type");
  if (!a.taken) {
    // What is left is still whole for whoever serves it next.
    Result<std::string> again = req.Body();
    EXPECT_TRUE(again.ok() && *again == body);
  }
  return a;
}

// The base configuration that the tests adjust. A refusal holds an HTTP status, a JSON-RPC code
// and a text: code 0 gives the text as a plain line, another code gives a JSON-RPC error with a
// null id.
ServerConfig echoing() {
  ServerConfig c;
  c.MaxBody = 64;
  c.Refuse.MediaType = {415, 0, "json only"};
  c.Refuse.TooLarge = {413, 0, "too long"};
  c.Refuse.Batch = {400, -32600, "no batches"};
  c.Refuse.Malformed = {400, -32700, "not one message"};
  // "echo" returns its params so that a test can see what arrived. "fail" gives its error an HTTP
  // status of its own, 409, which the answer must use.
  c.Methods = {
      {"echo", [](Exchange& ex) { return Reply::Of({{"params", OrderedCopy(ex.Params())}}); }},
      {"fail", [](Exchange&) { return Reply::Error(RpcError{-32001, "no", Json{{"why", 1}}, 409}); }},
  };
  c.Unknown = [](const std::string& m) { return RpcError{-32601, "unknown " + m}; };
  return c;
}

TEST(Exchange, BodiesThatAreNotOneMessageAreRefusedInOrder) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"echo"})";
  // The first rows break two rules at once, and the answer shows which is checked first. "[" as
  // text/plain also begins a batch but gets 415; "[" with 64 spaces is 65 bytes and gets 413, not
  // the batch refusal. The call itself is 40 bytes, so 24 spaces bring it to exactly 64, which is
  // still read.
  struct Case {
    const char* what;   // the body's fault
    std::string body;   // as sent
    std::string type;   // its Content-Type
    int status;         // the answer's status
    std::string text;   // the answer's body
  } cases[] = {
      {"media type before all", "[", "text/plain", 415, "json only\n"},
      {"too long before batch", "[" + std::string(64, ' '), "application/json", 413, "too long\n"},
      {"exactly the limit is read", call + std::string(64 - call.size(), ' '), "application/json", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"params":null}})" "\n"},
      {"a batch after white space", "  [" + call + "]", "application/json", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no batches"}})" "\n"},
      {"not JSON", "{nope", "application/json", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not one message"}})" "\n"},
      {"another jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"echo"})", "application/json; charset=utf-8", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not one message"}})" "\n"},
  };
  Server s(echoing());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = post(s, c.body, c.type);
    EXPECT_TRUE(a.taken);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.text);
  }
  // The request's own limit counts as well.
  EXPECT_EQ(post(s, call, "application/json", 10).status, 413);
}

TEST(Exchange, RefusalsWithoutAStatusLeaveTheRequest) {
  ServerConfig c = echoing();
  // Default refusals carry no status, so ServePost returns false and writes nothing, leaving the
  // request to another handler.
  c.Refuse = Refusals{};
  c.Utf8Only = true;
  Server s(std::move(c));
  // One body for each reason: a batch, broken JSON, 100 bytes against a limit of 64, and a call
  // within the limit holding a byte that is not UTF-8, which Utf8Only turns away. The helper post
  // also checks that the body can still be read afterwards.
  for (const std::string& body : {std::string("[1]"), std::string("{nope"), std::string(100, ' '),
                                 std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"x\":\"\xff\"}")}) {
    Answer a = post(s, body);
    EXPECT_FALSE(a.taken) << body;
    EXPECT_EQ(a.body, "");
  }
  EXPECT_FALSE(post(s, "{}", "text/plain").taken);
}

TEST(Exchange, MessagesWithoutAnIdOrAMethodAreTakenWithoutAnAnswer) {
  std::vector<std::string> responses;
  int admitted = 0;
  ServerConfig c = echoing();
  c.OnResponse = [&](Exchange& ex) { responses.push_back(ex.msg.ID); };
  // The comma operator counts the call and then yields true, so the hook would admit whatever
  // reached it.
  c.Admit = [&](Exchange&) { return ++admitted, true; };
  Server s(std::move(c));
  // In order: no id, a null id that counts as none, a response with an id, and a response without
  // one.
  for (const char* body : {R"({"jsonrpc":"2.0","method":"echo"})", R"({"jsonrpc":"2.0","id":null,"method":"echo"})",
                           R"({"jsonrpc":"2.0","id":"r1","result":{}})", R"({"jsonrpc":"2.0","result":{}})"}) {
    Answer a = post(s, body);
    EXPECT_EQ(a.status, 202) << body;
    EXPECT_EQ(a.body, "");
  }
  // Only the response with an id reaches OnResponse. The id is kept as raw JSON text, so its
  // quotes are part of it.
  EXPECT_EQ(responses, std::vector<std::string>{R"("r1")"});
  EXPECT_EQ(admitted, 0);

  ServerConfig strict = echoing();
  // The same response that got 202 above is now refused with 400, because a message must name a
  // method.
  strict.RequireMethod = true;
  EXPECT_EQ(post(Server(std::move(strict)), R"({"jsonrpc":"2.0","id":"r1","result":{}})").status, 400);
}

TEST(Exchange, HooksRunInTheirOrderAndMayAnswerOrLeave) {
  std::vector<std::string> seen;
  ServerConfig c = echoing();
  // Take decides first. kLeave makes ServePost return false, kAnswered means the hook has already
  // filled the response, and kGo carries on with the context it may have replaced.
  c.Take = [&](Exchange& ex) {
    seen.push_back("take " + ex.msg.Method);
    if (ex.msg.Method == "other") return Step::kLeave;
    if (ex.msg.Method == "busy") {
      ex.res.Error(503, "busy");
      return Step::kAnswered;
    }
    ex.ctx = WithValue(ex.ctx, "who", std::string("ana"));
    return Step::kGo;
  };
  c.Admit = [&](Exchange& ex) {
    // Given a pointer, any_cast returns null instead of throwing, so a context that was not handed
    // on would show as "?" in the record.
    const std::string* who = std::any_cast<std::string>(ex.ctx.Value("who"));
    seen.push_back("admit " + (who ? *who : std::string("?")));
    if (ex.msg.Method == "locked") {
      ex.res.Error(401, "no");
      // False ends the exchange with the response the hook wrote, here the 401.
      return false;
    }
    return true;
  };
  Server s(std::move(c));
  EXPECT_FALSE(post(s, R"({"jsonrpc":"2.0","id":1,"method":"other"})").taken);
  EXPECT_EQ(post(s, R"({"jsonrpc":"2.0","id":1,"method":"busy"})").status, 503);
  EXPECT_EQ(post(s, R"({"jsonrpc":"2.0","method":"note"})").status, 202);  // taken, not admitted
  EXPECT_EQ(post(s, R"({"jsonrpc":"2.0","id":1,"method":"locked"})").status, 401);
  Answer unknown = post(s, R"({"jsonrpc":"2.0","id":1,"method":"nope"})");
  // An RpcError without a status of its own is sent with 200.
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown nope"}})" "\n");
  // "other" and "busy" end in Take, and "note" has no id, so none of them is admitted. "nope" is
  // admitted before its method is found to be unknown.
  EXPECT_EQ(seen, (std::vector<std::string>{"take other", "take busy", "take note", "take locked", "admit ana",
                                            "take nope", "admit ana"}));
}

TEST(Exchange, AnswersCarryTheIdAsItWasSent) {
  ServerConfig c = echoing();
  // The longest id makes a body of 88 bytes, more than the 64 set by echoing().
  c.MaxBody = 1024;
  Server s(std::move(c));
  // Parsing and rewriting would alter several of these, such as 1e2 into 100 or the spacing in
  // {"a": 1}, so the id has to be kept as text.
  for (const std::string& id : std::vector<std::string>{"123456789012345678901234567890", "1e2", "-0", R"("x")",
                                                       R"({"a": 1})", "[1,2]"}) {
    SCOPED_TRACE(id);
    Answer ok = post(s, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"echo","params":{"n":1e2}})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.type, "application/json");
    // The params are parsed, unlike the id, so 1e2 comes back as 100.
    EXPECT_EQ(ok.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"params":{"n":100}}})" "\n");
    Answer err = post(s, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"fail"})");
    EXPECT_EQ(err.status, 409);
    EXPECT_EQ(err.body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32001,"message":"no","data":{"why":1}}})" "\n");
  }
}

}  // namespace
}  // namespace base::mcp
