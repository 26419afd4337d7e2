// Our server driven by the scripted peer as its client: the peer sends the
// exchanges as bytes and prints each answer, which must match exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "corvantix/a2a/server.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/a2a/a2a_test_util.h"

namespace corvantix::a2a {
namespace {

// Plays `steps` against `url`; one parsed answer per step.
std::vector<base::Json> play(const std::string& url, const base::Json& steps) {
  vendara_test::TempDir dir;
  std::string path = (dir.path() / "steps.json").string();
  // The temporary stream is closed at the end of this statement, so the shell command below reads
  // a complete file. The folder stays until the function returns.
  std::ofstream(path) << base::Marshal(steps);
  // The peer reads the steps from standard input. Its error stream goes to the test's own, so
  // stray messages do not get mixed into the answers parsed below.
  auto r = testshell::RunShell("/usr/bin/python3 " + a2atest::kPeer + " client " + url + " < " + path,
                               testshell::ErrStream::kInherited);
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<base::Json> out;
  // One JSON value per line; the empty piece after the last newline is skipped. A line that does
  // not parse is reported and left out, so the caller's size check fails as well.
  for (const std::string& line : base::Split(r.output, "\n")) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    EXPECT_TRUE(j.ok()) << line;
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

// One step for the peer: a POST with a JSON content type, which the server asks for before it
// reads a request.
base::Json post(const std::string& body, const std::string& path = "/") {
  return {{"method", "POST"}, {"path", path}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body}};
}

TEST(A2APeerExchanges, CardSendPollAndErrors) {
  a2atest::Runner runner;
  auto cfg = std::make_shared<A2AConfig>();
  cfg->Name = "Shop Desk";
  auto h = a2atest::startServer(runner, cfg, nullptr, {{"find.item", "Finds an item", "", "", "", {}, ""}});
  // The text is split over two parts to show that the server joins them without a separator; the
  // run must see "Hello".
  base::Json send = post(
      R"({"jsonrpc":"2.0","id":"9d0c","method":"SendMessage","params":{"message":{"role":"user","messageId":"m-1",)"
      R"("parts":[{"kind":"text","text":"Hel"},{"kind":"text","text":"lo"}]},"configuration":{"blocking":false}}})");
  base::Json poll = post(R"({"jsonrpc":"2.0","id":"p","method":"GetTask","params":{"id":"{{taskId}}"}})");
  // The peer puts the id from the earlier answer in place of {{taskId}} and repeats this step
  // until the state is reached. It still prints a single answer, so steps and answers keep the
  // same index.
  poll["until_state"] = "completed";
  base::Json steps = base::Json::array({
      {{"method", "GET"}, {"path", "/.well-known/agent-card.json"}},
      send,
      poll,
      post(R"({"jsonrpc":"2.0","id":5,"method":"GetTask","params":{"id":"no-such-task"}})"),
      post(R"([{"jsonrpc":"2.0","id":1,"method":"GetTask","params":{"id":"x"}}])"),
      post(R"({"jsonrpc":"2.0","method":"tasks/get","params":{}})"),
      {{"method", "GET"}, {"path", "/"}},
  });
  std::vector<base::Json> got = play(h->URL(), steps);
  // The checks below index by step, so a missing answer has to end the test here.
  ASSERT_EQ(got.size(), steps.size());

  EXPECT_EQ(got[0]["status"], 200);
  EXPECT_EQ(got[0]["content_type"], "application/json");
  // Compared byte for byte, including the order of the fields and the closing newline.
  EXPECT_EQ(got[0]["body"],
            R"({"name":"Shop Desk","description":"","version":"0.1.0","protocolVersion":"0.3.0","capabilities":)"
            R"({"streaming":false,"pushNotifications":false},"defaultInputModes":["text"],"defaultOutputModes":)"
            R"(["text"],"skills":[{"id":"find.item","name":"find.item","description":"Finds an item"}],"url":")" +
                h->URL() + "/\"}\n");

  std::smatch m;
  // Kept in a variable of its own because the match results point into it and are read after the
  // match.
  std::string sent = got[1]["body"];
  ASSERT_TRUE(std::regex_match(sent, m, std::regex(R"re(\{"jsonrpc":"2\.0","id":"9d0c","result":\{"id":"([0-9a-f-]{36})",)re"
                                                   R"("status":\{"state":"submitted"\}\}\}\n)")))
      << sent;
  std::string id = m[1];

  std::string polled = got[2]["body"];
  // The task id consists of hex digits and hyphens, so it can be pasted into the pattern without
  // escaping. The artifact id is random and matched by its form.
  ASSERT_TRUE(std::regex_match(polled, std::regex(R"(\{"jsonrpc":"2\.0","id":"p","result":\{"id":")" + id +
                                                  R"(","status":\{"state":"completed"\},"artifacts":\[\{"artifactId":")"
                                                  R"([0-9a-f-]{36}","parts":\[\{"kind":"text","text":"done: Hello"\}\]\}\]\}\}\n)")))
      << polled;
  // The number 5 comes back as a number, just as the string ids above came back as strings.
  EXPECT_EQ(got[3]["body"], "{\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"code\":-32001,\"message\":\"Task not found: no-such-task\"}}\n");
  // A batch is refused as a whole, and the id inside it is not used.
  EXPECT_EQ(got[4]["body"], "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
  EXPECT_EQ(got[5]["body"],
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found: tasks/get\"}}\n");
  EXPECT_EQ(got[6]["status"], 404);
  EXPECT_EQ(got[6]["body"], "not found");
  // Errors of the JSON-RPC layer still travel with HTTP 200; in this list only the unknown GET
  // route has an HTTP error.
  for (size_t i = 1; i < 6; i++) EXPECT_EQ(got[i]["status"], 200) << i;
}

}  // namespace
}  // namespace corvantix::a2a
