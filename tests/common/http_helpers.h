// Small HTTP helpers for tests that talk to a real server on 127.0.0.1:
// serving a router there, building requests, sending them and keeping the
// answer, and starting the Telegram Bot API stand-in from the build folder. Not thread-safe beyond
// what base::HttpClient is.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/os/process.h"

namespace httptest {

// The folder of the running test executable (the build folder, where the
// stand-ins are built too).
inline std::string BinDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

// Serves `router` on a free port of 127.0.0.1; sets *server (stop it at the
// end of the test) and *url (its "http://127.0.0.1:<port>"). A failure to
// start is a fatal test failure.
inline void ServeLocal(const base::Router& router, std::unique_ptr<base::HttpServer>* server, std::string* url) {
  *server = std::make_unique<base::HttpServer>(router);
  auto port = (*server)->Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  *url = "http://127.0.0.1:" + std::to_string(*port);
}

// A request; a body with a content type when given.
inline base::HttpRequest Req(std::string method, std::string url, std::string body = "", std::string type = "") {
  base::HttpRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  if (!type.empty()) r.Headers.Set("Content-Type", type);
  return r;
}

// What a server answered.
struct Answer {
  int status = 0;   // HTTP status (0 when no answer came)
  base::Json body;  // parsed body (null when not JSON)
  std::string raw;  // body bytes
};

// Sends req with a 30 s limit; a transport failure is a test failure and
// gives an empty Answer.
inline Answer Fetch(base::HttpClient& http, base::HttpRequest req) {
  req.Timeout = std::chrono::seconds(30);
  auto r = http.Do(base::Background(), req);
  Answer a;
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return a;
  }
  a.status = r->Status;
  a.raw = r->Body;
  auto j = base::Parse(r->Body);
  if (j.ok()) a.body = *j;
  return a;
}

// Starts the Bot API stand-in on a free port, serving the given bot
// tokens; sets *proc and *url (its "http://127.0.0.1:<port>").
inline void StartBotApiStub(const std::vector<std::string>& tokens, std::unique_ptr<base::Process>* proc,
                            std::string* url) {
  base::ProcessOptions o;
  o.Argv = {BinDir() + "/telegram_api", "--port", "0"};
  for (const std::string& t : tokens) {
    o.Argv.push_back("--token");
    o.Argv.push_back(t);
  }
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kInherit;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  *proc = std::move(*p);
  base::LineReader lines((*proc)->Stdout(), 4096);
  std::string line;
  ASSERT_TRUE(lines.Next(&line)) << "no listening line";
  ASSERT_THAT(line, ::testing::StartsWith("listening on http://127.0.0.1:"));
  *url = line.substr(std::string("listening on ").size());
}

}  // namespace httptest
