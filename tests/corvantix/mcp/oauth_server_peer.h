// The authorization server stand-in (tools/oauth_server, a real process)
// for the authorization tests, a browser stand-in that follows an
// authorization URL, and the redirect an authorization URL leads to.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/mcp/auth_flow.h"
#include "tests/common/http_helpers.h"

namespace corvantix::mcp::test {

// The authorization server and its protected resource, as a child process.
class OAuthServer {
 public:
  explicit OAuthServer(std::vector<std::string> args = {}) {
    base::ProcessOptions o;
    o.Argv = {httptest::BinDir() + "/oauth_server", "--port", "0"};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Stdout = base::Stdio::kPipe;
    o.Stderr = base::Stdio::kInherit;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (!p.ok()) return;
    proc_ = std::move(*p);
    base::LineReader lines(proc_->Stdout(), 4096);
    std::string line;
    EXPECT_TRUE(lines.Next(&line)) << "no listening line";
    EXPECT_EQ(line.rfind("listening on ", 0), 0u) << line;
    url_ = line.substr(std::string("listening on ").size());
  }

  const std::string& url() const { return url_; }
  std::string resource() const { return url_ + "/mcp"; }

  // Flips switches at run time.
  void Control(const base::Json& sw) {
    httptest::Answer a = httptest::Fetch(http_, httptest::Req("POST", url_ + "/_control", base::Marshal(sw),
                                                              "application/json"));
    EXPECT_EQ(a.status, 200) << a.raw;
  }
  // What it was asked: {"authorize": [...], "token": [...], "resource": [...]}.
  base::Json Log() { return httptest::Fetch(http_, httptest::Req("GET", url_ + "/_log")).body; }
  // The grant types of its token requests, in order.
  std::vector<std::string> Grants() {
    std::vector<std::string> out;
    base::Json log = Log();
    for (const base::Json& t : log["token"]) out.push_back(t.value("grant_type", ""));
    return out;
  }

 private:
  std::unique_ptr<base::Process> proc_;  // the server; killed at the end
  std::string url_;                      // "http://127.0.0.1:<port>"
  base::HttpClient http_;                // for the control routes
};

// The browser stand-in: follows the authorization URL with GETs (the server
// consents at once and redirects to our listener) and counts its calls.
struct Browser {
  std::atomic<int> calls{0};     // URLs opened
  std::function<void()> before;  // runs before each visit
  OpenURLFunc Opener() {
    return [this](const std::string& url) -> base::Error {
      calls++;
      if (before) before();
      base::HttpClient http;
      base::HttpRequest r;
      r.URL = url;
      r.Timeout = std::chrono::seconds(20);
      base::Result<base::HttpResponse> res = http.Do(base::Background(), r);
      if (!res.ok()) return res.error();
      if (res->Status != 200) return base::Error::Format("browser landed on HTTP {}: {}", res->Status, res->Body);
      return {};
    };
  }
};

// Where the authorization server sends the browser, without following it.
inline std::string RedirectOf(const std::string& url) {
  base::HttpClient http(base::HttpClientOptions{.FollowRedirects = false});
  base::HttpRequest r;
  r.URL = url;
  base::Result<base::HttpResponse> res = http.Do(base::Background(), r);
  EXPECT_TRUE(res.ok());
  if (!res.ok()) return "";
  EXPECT_EQ(res->Status, 302) << res->Body;
  return res->Headers.Get("Location");
}

}  // namespace corvantix::mcp::test
