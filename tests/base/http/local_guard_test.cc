// The local-only guards over a real listener on 127.0.0.1: what each guard
// refuses and lets through, with the texts it is given, and the host and
// origin tables behind them.
#include "base/http/local_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "tests/common/raw_http.h"

namespace base {
namespace {

TEST(LocalHost, NamesOfThisComputerOnly) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},      {"localhost:2007", true},  {"127.0.0.1", true},      {"127.0.0.1:80", true},
      {"::1", true},            {"[::1]", true},           {"[::1]:2007", true},     {"localhost:", true},
      {"127.0.0.1:2007", true}, {"", false},               {"Localhost", false},     {"LOCALHOST:2007", false},
      {"127.0.0.2", false},     {"10.0.0.1:2007", false},  {"192.168.1.20:2007", false},
      {"example.com", false},   {"[::2]:1", false},        {"localhost.a:1", false}, {"0.0.0.0", false},
  };
  // The host is printed on a mismatch, since the two booleans alone would not tell which row
  // failed. EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(LocalHost(c.host), c.want) << c.host;
}

TEST(LocalOrigin, SchemeAndLocalHostOnly) {
  struct Case {
    const char* origin;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost:2007", true},       {"https://127.0.0.1", true},
      {"http://[::1]:2007/path", true},      {"chrome-extension+x.y://localhost", true},
      {"null", false},                       {"localhost:2007", false},
      {"http://localhost@evil.example", false}, {"://localhost", false},
      {"http://evil.example", false},        {"ht tp://localhost", false},
      {"http://evil.example@localhost", true},  // the user part is no host
  };
  for (const Case& c : cases) EXPECT_EQ(LocalOrigin(c.origin), c.want) << c.origin;
}

using httptest::rawExchange;

// A page guard on /page and JSON guards on /api (16-byte bodies) and
// /api/any (the route's own limit); every inner handler answers the size
// of the body it could read, or "unread".
class LocalGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    // A body that cannot be read still gets status 200, so a body limit shows in the answer text
    // and not in the status. A 403 or 415 in these tests therefore comes from a guard, before this
    // handler ran.
    Handler inner = [](Request& r, Response& w) {
      Result<std::string> body = r.Body();
      w.Text(200, body.ok() ? "read " + std::to_string(body->size()) : std::string("unread"));
    };
    ASSERT_FALSE(router_.Handle("/page", LocalPageGuard("pages here only", inner)));
    // With a limit of 16, the 17-byte POST in the table below reads as "unread".
    ASSERT_FALSE(router_.Handle("/api", LocalJSONGuard({.HostRefusal = "api here only", .BodyLimit = 16}, inner)));
    ASSERT_FALSE(router_.Handle("/api/any", LocalJSONGuard({.HostRefusal = "api here only", .BodyLimit = 0}, inner)));
    server_ = std::make_unique<HttpServer>(router_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the number chosen
    // comes back as the result and is what Do and rawExchange connect to.
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT ended SetUp early, and then server_ may still be
    // null.
    if (server_) server_->Stop();
  }

  HttpResponse Do(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body = "") {
    // Redirects are not followed, so the status checked is the one this server gave first.
    HttpClient client(HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
    HttpRequest req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
    for (auto& [k, v] : headers) req.Headers.Add(k, v);
    req.Body = std::move(body);
    auto res = client.Do(Background(), req);
    // ASSERT cannot be used in a function that returns a value. A failed exchange is recorded here
    // and an empty response returned, so res is not dereferenced without a value.
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpResponse{};
  }

  // Declared before server_, so it is destroyed after the server built from it.
  Router router_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Each row checks the status and the whole body, which tells the refusals apart: both the Host and
// the Origin check give 403, but with different texts. The row with a foreign Host and Origin
// "null" must get the Host text, which fixes the order of the two checks. Refusal texts arrive
// with a newline added to the text the guard was given.
TEST_F(LocalGuards, EachGuardRefusesWhatItShould) {
  const std::string json = "application/json; charset=utf-8";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      // Pages: Host always, Origin and Sec-Fetch-Site only when the request changes state.
      {"page read", "GET", "/page", {}, "", 200, "read 0"},
      {"page foreign host", "GET", "/page", {{"Host", "evil.example:2007"}}, "", 403, "pages here only\n"},
      {"page post foreign host", "POST", "/page", {{"Host", "evil.example"}}, "x", 403, "pages here only\n"},
      {"page read with foreign origin", "GET", "/page", {{"Origin", "https://evil.example"}}, "", 200, "read 0"},
      {"page options with cross-site fetch", "OPTIONS", "/page", {{"Sec-Fetch-Site", "cross-site"}}, "", 200, "read 0"},
      {"page post foreign origin", "POST", "/page", {{"Origin", "https://evil.example"}}, "x", 403,
       "forbidden origin\n"},
      {"page delete cross-site", "DELETE", "/page", {{"Sec-Fetch-Site", " Cross-Site "}}, "", 403,
       "forbidden origin\n"},
      {"page post same site", "POST", "/page", {{"Origin", "http://localhost:2007"}, {"Sec-Fetch-Site", "same-origin"}},
       "abc", 200, "read 3"},
      // JSON: Host, then Origin on every method, then the content type of a POST.
      {"api read", "GET", "/api", {}, "", 200, "read 0"},
      {"api foreign host", "GET", "/api", {{"Host", "127.0.0.2"}}, "", 403, "api here only\n"},
      {"api foreign host before origin", "GET", "/api", {{"Host", "evil.example"}, {"Origin", "null"}}, "", 403,
       "api here only\n"},
      {"api read with foreign origin", "GET", "/api", {{"Origin", "https://evil.example"}}, "", 403,
       "forbidden origin\n"},
      {"api cross-site fetch is no origin", "GET", "/api", {{"Sec-Fetch-Site", "cross-site"}}, "", 200, "read 0"},
      {"api post without JSON", "POST", "/api", {{"Content-Type", "text/plain"}}, "{}", 415,
       "send Content-Type: application/json\n"},
      {"api post JSON", "POST", "/api", {{"Content-Type", json}}, "{\"a\":1}", 200, "read 7"},
      {"api post past its limit", "POST", "/api", {{"Content-Type", json}}, std::string(17, ' '), 200, "unread"},
      {"api put is no post", "PUT", "/api", {{"Content-Type", "text/plain"}}, std::string(17, ' '), 200, "read 17"},
      {"route limit kept", "POST", "/api/any", {{"Content-Type", json}}, std::string(5000, ' '), 200, "read 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.answer);
  }
}

// Both headers must be on the handler's own 200 answers as well as on 403s from the Host, Origin
// and Sec-Fetch-Site checks, so they cannot be set only on the path that reaches the inner
// handler.
TEST_F(LocalGuards, PageAnswersForbidFramingRefusalsToo) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"read", "GET", {}, 200},
      {"post", "POST", {{"Origin", "http://localhost:2007"}}, 200},
      {"foreign host", "GET", {{"Host", "evil.example"}}, 403},
      {"foreign origin", "POST", {{"Origin", "https://evil.example"}}, 403},
      {"cross-site fetch", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Do(c.method, "/page", c.headers, "x");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

// These requests are written as raw text because Do builds a URL that always has a host.
TEST_F(LocalGuards, MissingOrEmptyHostIsForeign) {
  // No Host (HTTP/1.0) and an empty one (HTTP/1.1) are refused by both guards.
  const std::pair<const char*, const char*> requests[] = {
      {"no host", " HTTP/1.0\r\n\r\n"},
      {"empty host", " HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& [name, rest] : requests) {
    SCOPED_TRACE(name);
    // The rest starts with a space, so the first request line becomes "GET /page HTTP/1.0".
    std::string page = rawExchange(port_, std::string("GET /page") + rest);
    // rfind with position 0 can match only at the start, which makes it a prefix test. The status
    // line says HTTP/1.1 even when the request was HTTP/1.0.
    EXPECT_EQ(page.rfind("HTTP/1.1 403", 0), 0u) << page;
    // The blank line in the pattern ties the text to the start of the body.
    EXPECT_NE(page.find("\r\n\r\npages here only\n"), std::string::npos) << page;
    std::string api = rawExchange(port_, std::string("GET /api") + rest);
    EXPECT_EQ(api.rfind("HTTP/1.1 403", 0), 0u) << api;
    EXPECT_NE(api.find("\r\n\r\napi here only\n"), std::string::npos) << api;
  }
}

}  // namespace
}  // namespace base
