// The webfetch and websearch tools: webfetch against a real HTTP server on
// 127.0.0.1 (formats, status metadata, redirects and their checks, the
// size cap, time-outs), websearch with a host search function, and the
// markup removal.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/http/http_server.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/web.h"
#include "tests/common/free_port.h"
#include "tests/common/http_helpers.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ToolResult Call(const Tool& t, const base::Json& args, const ToolContext* tc = nullptr) {
  auto r = t.Execute(args, tc);
  EXPECT_TRUE(r.ok()) << "a built-in tool returned an error value";
  return r.ok() ? *r : ToolResult{};
}

constexpr char kPage[] = "<html><head><style>p { color: red }</style></head>"
                         "<body><p>a</p>   \n\n\n\n<SCRIPT type=\"x\">var x = '<p>';</SCRIPT>b &amp; c</body></html>";

class Webfetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto route = [this](const char* pattern, base::Handler h) { ASSERT_FALSE(router_.Handle(pattern, std::move(h))); };
    route("GET /page", [](base::Request&, base::Response& res) { res.Bytes(200, "text/html", kPage); });
    route("GET /created", [](base::Request&, base::Response& res) { res.Bytes(201, "text/plain", "made"); });
    route("GET /missing", [](base::Request&, base::Response& res) { res.Error(404, "no such page here"); });
    route("GET /r1", [](base::Request&, base::Response& res) { res.Redirect("/r2", 302); });
    route("GET /r2", [](base::Request&, base::Response& res) { res.Redirect("/page", 301); });
    route("GET /see-other", [](base::Request&, base::Response& res) { res.Redirect("/created", 303); });
    route("GET /no-location", [](base::Request&, base::Response& res) { res.Text(302, "moved, but where?"); });
    route("GET /to-file", [](base::Request&, base::Response& res) { res.Redirect("file:///etc/passwd", 302); });
    route("GET /to-ftp", [](base::Request&, base::Response& res) { res.Redirect("ftp://127.0.0.1/x", 307); });
    route("GET /to-odd", [](base::Request&, base::Response& res) { res.Redirect("gopher://127.0.0.1/x", 308); });
    route("GET /loop/{n}", [](base::Request& req, base::Response& res) {
      res.Redirect("/loop/" + std::to_string(std::stoi(req.PathValue("n")) + 1), 302);
    });
    route("GET /auth", [](base::Request& req, base::Response& res) {
      res.Text(200, "auth=" + req.Header("Authorization"));
    });
    route("GET /same-host", [](base::Request&, base::Response& res) { res.Redirect("/auth", 302); });
    route("GET /other-host", [this](base::Request&, base::Response& res) {
      res.Redirect("http://localhost:" + std::to_string(port_) + "/auth", 302);
    });
    route("GET /other-host-relative", [this](base::Request&, base::Response& res) {
      res.Redirect("//localhost:" + std::to_string(port_) + "/auth", 302);
    });
    route("GET /other-host-creds", [this](base::Request&, base::Response& res) {
      res.Redirect("http://user:pw@localhost:" + std::to_string(port_) + "/auth", 302);
    });
    route("GET /size/{n}", [](base::Request& req, base::Response& res) {
      res.Bytes(200, "text/plain", std::string(std::stoul(req.PathValue("n")), 'x'));
    });
    route("GET /forever", [this](base::Request&, base::Response& res) {
      res.Stream("text/plain", [this](base::StreamWriter& w) {
        const std::string chunk(64 << 10, 'y');
        // Bounded: a client that never stops reading ends the loop at 1 GiB.
        while (sent_ < (size_t{1} << 30) && w.Write(chunk)) sent_ += chunk.size();
        streamEnded_ = true;
      });
    });
    route("GET /silent", [this](base::Request&, base::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      silent_.push_back(res.Push("text/plain"));  // nothing is ever written
    });
    route("GET /late", [](base::Request&, base::Response& res) {
      res.Stream("text/plain", [](base::StreamWriter& w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a slow server is the point here
        w.Write("late");
      });
    });
    httptest::ServeLocal(router_, &server_, &url_);
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
    tool_ = WebfetchTool();
  }
  void TearDown() override { server_->Stop(); }

  ToolResult Fetch(const std::string& path, base::Json extra = base::Json::object()) {
    extra["url"] = path.starts_with("http") ? path : url_ + path;
    return Call(tool_, extra);
  }

  base::Router router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string url_;
  int port_ = 0;
  Tool tool_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> streamEnded_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<base::PushStream>> silent_;
};

TEST_F(Webfetch, FormatsAndStatusMetadata) {
  const std::string stripped = "a\n\nb &amp; c";
  struct Case {
    base::Json args;
    std::string out;
    std::string format;
  };
  const Case cases[] = {
      {{{"format", "text"}}, stripped, "text"},
      {base::Json::object(), stripped, "markdown"},
      {{{"format", "markdown"}}, stripped, "markdown"},
      {{{"format", "xml"}}, stripped, "markdown"},
      {{{"format", 3}}, stripped, "markdown"},
      {{{"format", "html"}}, kPage, "html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = Fetch("/page", c.args);
    EXPECT_FALSE(r.IsError) << r.Output;
    EXPECT_EQ(r.Output, c.out);
    EXPECT_EQ(r.Metadata, (base::Json{{"status", 200}, {"format", c.format}}));
  }

  ToolResult made = Fetch("/created");
  EXPECT_FALSE(made.IsError);
  EXPECT_EQ(made.Output, "made");
  EXPECT_EQ(made.Metadata["status"], 201);

  ToolResult missing = Fetch("/missing", {{"format", "html"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Output, "HTTP 404");  // the body is not passed on
  EXPECT_EQ(missing.Metadata, (base::Json{{"status", 404}}));
}

TEST_F(Webfetch, FollowsRedirectsAndChecksEveryHop) {
  ToolResult chain = Fetch("/r1", {{"format", "html"}});
  EXPECT_FALSE(chain.IsError) << chain.Output;
  EXPECT_EQ(chain.Output, kPage);
  EXPECT_EQ(chain.Metadata["status"], 200);

  ToolResult seeOther = Fetch("/see-other");
  EXPECT_EQ(seeOther.Output, "made");
  EXPECT_EQ(seeOther.Metadata["status"], 201);

  // A redirect without a Location is the final answer.
  ToolResult nowhere = Fetch("/no-location");
  EXPECT_TRUE(nowhere.IsError);
  EXPECT_EQ(nowhere.Output, "HTTP 302");

  struct Refused {
    const char* path;
    const char* target;
  };
  const Refused refused[] = {
      {"/to-file", "file:///etc/passwd"},
      {"/to-ftp", "ftp://127.0.0.1/x"},
      {"/to-odd", "gopher://127.0.0.1/x"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.path);
    ToolResult r = Fetch(c.path);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, std::string("webfetch: redirect to \"") + c.target +
                            "\" refused: only http and https URLs are fetched");
  }

  ToolResult loop = Fetch("/loop/0");
  EXPECT_TRUE(loop.IsError);
  EXPECT_EQ(loop.Output, "webfetch: stopped after 10 redirects");
  // Ten hops are still followed.
  ASSERT_FALSE(router_.Handle("GET /ten/{n}", [](base::Request& req, base::Response& res) {
    int n = std::stoi(req.PathValue("n"));
    if (n == 10) return res.Text(200, "arrived");
    res.Redirect("/ten/" + std::to_string(n + 1), 302);
  }));
  EXPECT_EQ(Fetch("/ten/0").Output, "arrived");
}

TEST_F(Webfetch, CredentialsStayWithTheirHost) {
  std::string withCreds = "http://user:pw@127.0.0.1:" + std::to_string(port_);
  const std::string basic = "Basic " + base::Base64Encode("user:pw");
  EXPECT_EQ(Fetch(withCreds + "/auth").Output, "auth=" + basic);
  EXPECT_EQ(Fetch(withCreds + "/same-host").Output, "auth=" + basic);
  // localhost is another host than 127.0.0.1, though the same server: no
  // credentials reach it, also when the redirect writes them into its URL.
  for (const char* path : {"/other-host", "/other-host-relative", "/other-host-creds"}) {
    SCOPED_TRACE(path);
    ToolResult other = Fetch(withCreds + path);
    EXPECT_FALSE(other.IsError) << other.Output;
    EXPECT_EQ(other.Output, "auth=");
  }
}

TEST_F(Webfetch, RefusesOtherSchemesBeforeFetching) {
  struct Case {
    base::Json url;
    std::string out;
  };
  const Case cases[] = {
      {nullptr, "webfetch: url is required"},
      {"", "webfetch: url is required"},
      {42, "webfetch: url is required"},
      {"file:///etc/passwd", "webfetch: only http and https URLs are fetched, not \"file:///etc/passwd\""},
      {"FTP://127.0.0.1/", "webfetch: only http and https URLs are fetched, not \"FTP://127.0.0.1/\""},
      {"javascript:alert(1)", "webfetch: only http and https URLs are fetched, not \"javascript:alert(1)\""},
      {"127.0.0.1/page", "webfetch: only http and https URLs are fetched, not \"127.0.0.1/page\""},
      {"http://", "webfetch: only http and https URLs are fetched, not \"http://\""},
      {"http:/page", "webfetch: only http and https URLs are fetched, not \"http:/page\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.dump());
    base::Json args = base::Json::object();
    if (!c.url.is_null()) args["url"] = c.url;
    ToolResult r = Call(tool_, args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.out);
  }
  // An upper-case scheme is still http.
  EXPECT_EQ(Call(tool_, {{"url", "HTTP://127.0.0.1:" + std::to_string(port_) + "/created"}}).Output, "made");
  // Nothing listening is a transport failure.
  const vendara_test::ClosedPort nobody;
  ToolResult closed = Fetch("http://127.0.0.1:" + std::to_string(nobody.port()) + "/");
  EXPECT_TRUE(closed.IsError);
  EXPECT_THAT(closed.Output, StartsWith("webfetch: http get \"http://127.0.0.1:"));
}

TEST_F(Webfetch, SizeCapCutsTheTransferOff) {
  ToolResult exact = Fetch("/size/" + std::to_string(kWebfetchMaxBytes));
  EXPECT_FALSE(exact.IsError) << exact.Output.substr(0, 200);
  EXPECT_EQ(exact.Output.size(), kWebfetchMaxBytes);

  const std::string over = "webfetch: response body is over the 5242880 byte limit";
  EXPECT_EQ(Fetch("/size/" + std::to_string(kWebfetchMaxBytes + 1)).Output, over);

  auto start = std::chrono::steady_clock::now();
  ToolResult endless = Fetch("/forever");
  EXPECT_TRUE(endless.IsError);
  EXPECT_EQ(endless.Output, over);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The server's writes fail once the client has gone: the transfer was
  // aborted, not read to its end.
  EXPECT_TRUE(vendara_test::eventually([&] { return streamEnded_.load(); }, std::chrono::seconds(10)));
  EXPECT_LT(sent_.load(), size_t{64} << 20);
}

TEST_F(Webfetch, TimeOutsBoundTheExchange) {
  auto start = std::chrono::steady_clock::now();
  ToolResult r = Fetch("/silent", {{"timeout", 0.2}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("webfetch: http get \"" + url_ + "/silent\": "));
  EXPECT_THAT(r.Output, HasSubstr("deadline"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // 0.0015 s is 1 ms; a timeout given as text is no number and leaves 30 s.
  EXPECT_TRUE(Fetch("/late", {{"timeout", 0.0015}}).IsError);
  ToolResult textual = Fetch("/late", {{"timeout", "0.0015"}});
  EXPECT_FALSE(textual.IsError) << textual.Output;
  EXPECT_EQ(textual.Output, "late");
  // Huge and negative values neither overflow nor hang.
  EXPECT_EQ(Fetch("/created", {{"timeout", 1e300}}).Output, "made");
  EXPECT_TRUE(Fetch("/created", {{"timeout", -4}}).IsError);

  // The call's own context bounds it too.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  ToolContext tc;
  tc.Ctx = ctx;
  ToolResult viaCtx = Call(tool_, {{"url", url_ + "/silent"}}, &tc);
  cancel();
  EXPECT_TRUE(viaCtx.IsError);
  EXPECT_THAT(viaCtx.Output, HasSubstr("deadline"));
}

TEST_F(Webfetch, RecordInTheSet) {
  std::vector<Tool> set = BuiltinTools(base::Json{{"shell", {"sh", "-c"}}});
  ASSERT_GE(set.size(), 7u);
  const Tool& t = set[6];
  EXPECT_EQ(t.Name, "webfetch");
  EXPECT_EQ(t.Description, "HTTP GET a URL and return its body as text, markdown, or html.");
  EXPECT_EQ(t.Source, "builtin");
  EXPECT_EQ(t.Hints, (ToolHints{true, false, true}));
  EXPECT_EQ(t.InputSchema, base::Json::parse(R"js({
    "type": "object",
    "properties": {
      "url": {"type": "string", "description": "URL to fetch"},
      "format": {"type": "string", "enum": ["text", "markdown", "html"], "description": "Response format (default markdown)"},
      "timeout": {"type": "number", "description": "Timeout in seconds (default 30)"}
    },
    "required": ["url"],
    "additionalProperties": false})js"));
  EXPECT_EQ(Call(t, {{"url", url_ + "/created"}}).Output, "made");
}

TEST(StripHTML, RemovesMarkup) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<p>a</p>\n\n\n\n<script>x()</script>b", "a\n\nb"},
      {"<ScRiPt>\nvar a = 1;\n</sCrIpT>kept", "kept"},
      {"one<script>x</script>two<script>y</script>three", "onetwothree"},  // shortest matches
      {"<style type='t'>\nbody{}\n</style>text", "text"},
      {"<b>bold</b> &amp; &lt;tag&gt;", "bold &amp; &lt;tag&gt;"},
      {"a \t \nb", "a\nb"},
      {"a\n\n\n\n\n\nb\n\nc", "a\n\nb\n\nc"},
      {"  \n\t padded \n\n ", "padded"},
      {"<script>never closed", "never closed"},
      {"a < b and b > c", "a  c"},
      {"<a\nhref='x'\n>link</a>", "link"},
      {"caf\xe9 <i>\xff\xfe</i>", "caf\xe9 \xff\xfe"},  // bytes that are no UTF-8 survive
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripHTML(c.in), c.out);
  }
}

TEST(WebURL, SplitsAndChecks) {
  URLParts p = SplitURL("HTTPS://Me:Secret@Example.COM:8443/a@b?q#f");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.userinfo, "Me:Secret");
  EXPECT_EQ(p.hostPort, "example.com:8443");
  EXPECT_EQ(WithoutUserinfo("HTTPS://Me:Secret@Example.COM:8443/a@b?q#f"), "HTTPS://Example.COM:8443/a@b?q#f");
  EXPECT_EQ(WithoutUserinfo("http://host/p@q"), "http://host/p@q");
  EXPECT_EQ(WithoutUserinfo("http://a@b@host/"), "http://host/");
  EXPECT_TRUE(WebfetchAllowed("http://h"));
  EXPECT_TRUE(WebfetchAllowed("https://h/x"));
  for (const char* bad : {"file:///x", "ftp://h/", "http://", "http:h", "://h", "h:80", "", "1http://h", "https://@/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WebfetchAllowed(bad));
  }
}

// A host search function that records its calls.
struct FakeSearch {
  struct Call {
    std::string query;
    int limit = 0;
    bool ctxDone = false;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<WebSearchResult> hits;
  base::Error fail;

  WebSearchFunc Func() {
    return [this](const base::Context& ctx, const std::string& q, int limit)
               -> base::Result<std::vector<WebSearchResult>> {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back({q, limit, ctx.Done()});
      if (fail) return fail;
      return hits;
    };
  }
};

std::vector<WebSearchResult> Hits(int n) {
  std::vector<WebSearchResult> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({"Title " + std::to_string(i), "https://e.example/" + std::to_string(i),
                   i % 2 == 1 ? "snippet " + std::to_string(i) : ""});
  }
  return out;
}

TEST(WebSearch, LimitsAndFormatting) {
  FakeSearch search;
  search.hits = Hits(5);
  Tool t = WebSearchTool(search.Func());
  struct Case {
    base::Json limit;  // null: not given
    int passed;
    size_t kept;
  };
  const Case cases[] = {
      {nullptr, 5, 5}, {0.5, 5, 5}, {-3, 5, 5}, {"2", 5, 5}, {2.9, 2, 2}, {1, 1, 1}, {7, 7, 5}, {1e300, 1000000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    base::Json args{{"query", "  shop hours "}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    ToolResult r = Call(t, args);
    ASSERT_FALSE(r.IsError) << r.Output;
    ASSERT_FALSE(search.calls.empty());
    EXPECT_EQ(search.calls.back().query, "  shop hours ");  // passed on untrimmed
    EXPECT_EQ(search.calls.back().limit, c.passed);
    EXPECT_EQ(r.Metadata["count"], c.kept);
    EXPECT_EQ(r.Metadata["results"].size(), c.kept);
  }

  ToolResult two = Call(t, {{"query", "q"}, {"limit", 2}});
  // A hit with a snippet takes three lines, one without two.
  EXPECT_EQ(two.Output,
            "1. Title 1\n   https://e.example/1\n   snippet 1\n\n"
            "2. Title 2\n   https://e.example/2");
  EXPECT_EQ(two.Metadata["results"], base::Json::parse(R"([
    {"title": "Title 1", "url": "https://e.example/1", "snippet": "snippet 1"},
    {"title": "Title 2", "url": "https://e.example/2", "snippet": ""}])"));
}

TEST(WebSearch, EmptyFailedAndRefused) {
  FakeSearch search;
  Tool t = WebSearchTool(search.Func());
  ToolResult none = Call(t, {{"query", "q"}});
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Output, "No results.");
  EXPECT_EQ(none.Metadata, (base::Json{{"count", 0}}));

  search.fail = base::Error::New("search service down");
  ToolResult failed = Call(t, {{"query", "q"}});
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Output, "websearch: search service down");

  size_t before = search.calls.size();
  for (const base::Json& q : {base::Json("   \t"), base::Json(""), base::Json(3), base::Json()}) {
    SCOPED_TRACE(q.dump());
    base::Json args = base::Json::object();
    if (!q.is_null()) args["query"] = q;
    ToolResult r = Call(t, args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "websearch: query is required");
  }
  EXPECT_EQ(search.calls.size(), before);  // refused before the host was asked

  // The call's context reaches the host function.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ToolContext tc;
  tc.Ctx = ctx;
  (void)Call(t, {{"query", "q"}}, &tc);  // its outcome is the host's business
  EXPECT_TRUE(search.calls.back().ctxDone);
}

TEST(WebSearch, OfferedOnlyWithAHostFunction) {
  auto names = [](const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const Tool& t : tools) out.push_back(t.Name);
    return out;
  };
  BuiltinsConfig plain;
  plain.Shell = {"sh", "-c"};
  EXPECT_THAT(names(BuiltinTools(plain)), ::testing::Not(::testing::Contains("websearch")));

  FakeSearch search;
  search.hits = Hits(1);
  BuiltinsConfig with = plain;
  with.WebSearch = search.Func();
  std::vector<Tool> set = BuiltinTools(with);
  ASSERT_EQ(set.back().Name, "websearch");
  const Tool& t = set.back();
  EXPECT_EQ(t.Description, "Search the web. Returns numbered results with title, URL and snippet.");
  EXPECT_EQ(t.Hints, (ToolHints{true, false, true}));
  EXPECT_EQ(t.InputSchema, base::Json::parse(R"js({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "The search query"},
      "limit": {"type": "number", "description": "Maximum number of results (default 5)"}
    },
    "required": ["query"],
    "additionalProperties": false})js"));
  EXPECT_EQ(Call(t, {{"query", "x"}}).Output, "1. Title 1\n   https://e.example/1\n   snippet 1");
}

}  // namespace
}  // namespace corvantix
