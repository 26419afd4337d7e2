/*
 * Drives the HTTP router, server and form, cookie and query helpers, mostly over real loopback
 * connections. A typical test registers handlers on a Router, hands it to Served, which starts a
 * server and points a client at it, then checks the reply's status, body and headers. Handlers run
 * on the server's side, so they usually pack what they saw into the response body, joined by "|",
 * for the test to compare. The start and stop tests use HttpServer directly, while pattern
 * refusal, Set-Cookie formatting and query parsing are checked without a connection.
 */
#include "base/http/http_server.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace {

using base::HttpServer;
using base::Request;
using base::Response;
using base::Router;

// A server on 127.0.0.1 with a port of its own and a keep-alive client.
class Served {
 public:
  // Port 0 lets the system pick a free port, and Start returns the one it got. A constructor
  // cannot use ASSERT macros, so a failed start is only recorded, the port stays 0 and the test's
  // own requests then fail.
  explicit Served(const Router& r) : server_(r) {
    auto port = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().message();
    port_ = port.value_or(0);
    // Built here and not in the initializer list, because the port is known only after Start.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_tcp_nodelay(true);
    // Requests of one test share a connection, so bytes left over from one exchange would spoil
    // the next reply.
    client_->set_keep_alive(true);
    // Turns a server that never answers into a failed result after five seconds instead of a hung
    // test run.
    client_->set_read_timeout(5, 0);
    client_->set_url_encode(false);  // send paths exactly as the tests write them
  }
  httplib::Client& client() { return *client_; }
  HttpServer& server() { return server_; }
  int port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so the client closes its kept-alive connection before
  // the server is torn down. Keep server_ declared ahead of client_.
  HttpServer server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// Answers with the route's name and its path values, so a test sees which
// route ran.
base::Handler Named(std::string name, std::vector<std::string> values = {}) {
  // Captures by value, because the handler runs long after Named has returned. Named("setup",
  // {"step"}) answers /setup/2 with "setup|step=2".
  return [name, values](Request& req, Response& res) {
    std::string out = name;
    for (const auto& v : values) out += "|" + v + "=" + req.PathValue(v);
    res.Text(200, out);
  };
}

// Registers patterns that overlap on purpose. Each must be accepted, since in every overlapping
// pair one is narrower than the other by path or method.
void RoutingTable(Router& r) {
  EXPECT_TRUE(r.Handle("GET /{$}", Named("root")).ok());
  EXPECT_TRUE(r.Handle("GET /health", Named("health")).ok());
  EXPECT_TRUE(r.Handle("GET /setup/{step}", Named("setup", {"step"})).ok());
  // Differs from the wildcard above by method, so GET /setup/1 must still reach the wildcard while
  // POST /setup/2 gets a 405.
  EXPECT_TRUE(r.Handle("POST /setup/1", Named("setup1")).ok());
  // A trailing slash matches the whole subtree: /static/css/site.css lands here, but /static
  // without the slash is a 404.
  EXPECT_TRUE(r.Handle("GET /static/", Named("static")).ok());
  EXPECT_TRUE(r.Handle("GET /files/{rest...}", Named("files", {"rest"})).ok());
  EXPECT_TRUE(r.Handle("/any", Named("any")).ok());
  EXPECT_TRUE(r.Handle("GET /orders/{id}/status", Named("order-get", {"id"})).ok());
  EXPECT_TRUE(r.Handle("POST /orders/{id}/status", Named("order-post", {"id"})).ok());
  // Registered after the wildcard forms and still expected to win for GET, so precedence comes
  // from how specific a pattern is and not from order. POST /orders/new/status has no literal
  // route and falls to the wildcard with id=new.
  EXPECT_TRUE(r.Handle("GET /orders/new/status", Named("order-new")).ok());
  EXPECT_TRUE(r.Handle("GET /x/lit/end", Named("x-lit")).ok());
  // Together with the route above this forces backtracking: /x/lit/other first fits the literal
  // "lit", fails at "end", and must then be retried with w=lit.
  EXPECT_TRUE(r.Handle("GET /x/{w}/other", Named("x-wild", {"w"})).ok());
  // Without a method the pattern takes any method, so POST /mixed/fixed ends up here although the
  // literal path exists for GET.
  EXPECT_TRUE(r.Handle("/mixed/{v}", Named("mixed-any", {"v"})).ok());
  EXPECT_TRUE(r.Handle("GET /mixed/fixed", Named("mixed-get")).ok());
  // The {$} ending matches the path up to the slash and nothing below it, so /dir/ is found and
  // /dir/x is not.
  EXPECT_TRUE(r.Handle("GET /dir/{$}", Named("dir-exact")).ok());
}

struct RouteCase {
  std::string method, path;
  int status;
  std::string body;   // for 200: the route's answer
  std::string allow;  // for 405
};

TEST(HttpRouter, RoutingTableOverTheWire) {
  Router r;
  RoutingTable(r);
  Served s(r);
  // Percent escapes are decoded for literals as well as values: /%73etup/3 matches "setup", and
  // b%2Fc in the rest wildcard comes out as b/c. An Allow list includes HEAD wherever GET is
  // registered, as in "GET, HEAD, POST" for /orders/7/status.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/nowhere", 404, "", ""},
      {"POST", "/", 405, "", "GET, HEAD"},
      {"GET", "/health", 200, "health", ""},
      {"GET", "/health/", 404, "", ""},
      {"GET", "/setup/2", 200, "setup|step=2", ""},
      {"GET", "/setup/a%20b", 200, "setup|step=a b", ""},
      {"GET", "/%73etup/3", 200, "setup|step=3", ""},
      {"POST", "/setup/1", 200, "setup1", ""},
      {"POST", "/setup/2", 405, "", "GET, HEAD"},
      {"GET", "/setup/1", 200, "setup|step=1", ""},
      {"GET", "/setup", 404, "", ""},
      {"GET", "/setup/1/more", 404, "", ""},
      {"GET", "/static/", 200, "static", ""},
      {"GET", "/static/css/site.css", 200, "static", ""},
      {"GET", "/static", 404, "", ""},
      {"GET", "/files/a/b%2Fc", 200, "files|rest=a/b/c", ""},
      {"GET", "/files/", 200, "files|rest=", ""},
      {"PUT", "/any", 200, "any", ""},
      {"DELETE", "/any", 200, "any", ""},
      {"GET", "/orders/7/status", 200, "order-get|id=7", ""},
      {"POST", "/orders/7/status", 200, "order-post|id=7", ""},
      {"PUT", "/orders/7/status", 405, "", "GET, HEAD, POST"},
      {"GET", "/orders/new/status", 200, "order-new", ""},
      {"POST", "/orders/new/status", 200, "order-post|id=new", ""},
      {"GET", "/x/lit/end", 200, "x-lit", ""},
      {"GET", "/x/lit/other", 200, "x-wild|w=lit", ""},
      {"GET", "/mixed/fixed", 200, "mixed-get", ""},
      {"POST", "/mixed/fixed", 200, "mixed-any|v=fixed", ""},
      {"GET", "/mixed/other", 200, "mixed-any|v=other", ""},
      {"GET", "/dir/", 200, "dir-exact", ""},
      {"GET", "/dir/x", 404, "", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Built by hand so that one loop can send any method, which the client's named helpers would
    // not allow.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // States an empty body explicitly, so the server has a definite end for it on the shared
    // connection.
    if (c.method == "POST" || c.method == "PUT") req.set_header("Content-Length", "0");
    auto res = s.client().send(req);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      EXPECT_EQ(res->body, "Method Not Allowed\n");
      EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    }
  }
}

TEST(HttpRouter, RefusesMalformedAndDuplicatePatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /health", Named("a")).ok());
  ASSERT_TRUE(r.Handle("GET /files/{p...}", Named("f")).ok());
  // Covers a path without a slash, an empty pattern, an unclosed brace, {$} or a rest wildcard
  // before the end, a repeated name, a wildcard filling part of a segment, an empty name and a
  // lower-case method. The others clash with the two routes above: {q...} differs from {p...} only
  // in name, and "GET /files/" covers the same paths.
  const std::vector<std::string> bad = {
      "GET health",         "",          "GET /a/{x",         "/a/{$}/b",
      "/a/{x...}/b",        "/a/{x}/{x}", "/a/b{c}",           "/a/{}",
      "GET /health",        "get /lower", "GET /files/{q...}", "GET /files/",
  };
  for (const std::string& p : bad) {
    EXPECT_FALSE(r.Handle(p, Named("x")).ok()) << p;
  }
  // The loop checks only that registration failed; this also checks that the message gives the
  // conflict as the reason.
  base::Error e = r.Handle("GET /health", Named("b"));
  EXPECT_NE(e.message().find("conflicts with"), std::string::npos) << e.message();
  // The same path under another method is no conflict.
  EXPECT_TRUE(r.Handle("POST /health", Named("c")).ok());
}

TEST(HttpRouter, HeadServedByGetWithoutBody) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /page", [](Request&, Response& res) { res.Text(200, "twelve bytes"); }).ok());
  Served s(r);
  auto head = s.client().Head("/page");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // The length is that of the body GET would send, 12 for "twelve bytes". Had the body been sent
  // too, the GET that follows on this connection would read it as its reply.
  EXPECT_EQ(head->get_header_value("Content-Length"), "12");
  auto get = s.client().Get("/page");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "twelve bytes");
}

TEST(HttpServer, UrlEncodedFormsPastEightKiB) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /form", [](Request& req, Response& res) {
                 // An Error converts to true when it holds a failure, so this branch is the
                 // failing one. Parsing comes before any form value is read.
                 if (base::Error e = req.ParseForm()) return res.Error(400, e.message());
                 res.Text(200, std::to_string(req.PostFormValue("big").size()) + "|" +
                                   req.FormValue("name") + "|" + req.FormValue("q") + "|" +
                                   std::to_string(req.PostForm().All("multi").size()));
               }).ok());
  Served s(r);
  std::string big(20000, 'x');
  // The body's name must win over name=shadowed in the query, while q exists only in the query and
  // is still found by FormValue. Decoding turns + into a space, %26 into & and %C3%BC into ü, and
  // the repeated multi keeps both values.
  std::string body = "name=J%C3%BCrgen+M%26M&big=" + big + "&multi=1&multi=2";
  auto res = s.client().Post("/form?q=from+query&name=shadowed", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "20000|Jürgen M&M|from query|2");
}

TEST(HttpServer, MultipartFieldsAndFiles) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /upload", [](Request& req, Response& res) {
                 if (base::Error e = req.ParseForm()) return res.Error(400, e.message());
                 // File returns null when no uploaded file has that name, and a plain field such
                 // as sku does not count as a file.
                 const base::FormFile* f = req.File("photo");
                 if (f == nullptr) return res.Error(400, "no photo");
                 res.Text(200, req.PostFormValue("sku") + "|" + f->FileName + "|" + f->ContentType + "|" +
                                   std::to_string(f->Data.size()) + "|" +
                                   (f->Data.find("\r\n--") != std::string::npos ? "tricky" : "plain") + "|" +
                                   (req.File("sku") == nullptr ? "sku-not-file" : "sku-file"));
               }).ok());
  Served s(r);
  // Binary content holding CRLF and dashes, as real image bytes may.
  std::string data = std::string("\x89PNG\r\n\x1a\n", 8) + "\r\n--not-the-boundary\r\n" + std::string(3000, '\0');
  // An empty file name makes sku a plain field. The photo carries a full Windows path, of which
  // the server must keep only photo.png.
  httplib::MultipartFormDataItems items = {
      {"sku", "A-1", "", ""},
      {"photo", data, "C:\\Users\\me\\photo.png", "image/png"},
  };
  auto res = s.client().Post("/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The size is 8 + 22 + 3000 = 3030 bytes, so nothing was cut at a zero byte or at the inner CRLF
  // and dashes, which only resemble a boundary.
  EXPECT_EQ(res->body, "A-1|photo.png|image/png|" + std::to_string(data.size()) + "|tricky|sku-not-file");

  // A broken body is an error, not a crash.
  auto broken = s.client().Post("/upload", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end",
                                "multipart/form-data; boundary=b");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  // The content type names no boundary, so the body cannot be split into parts and must be refused
  // as well.
  auto noboundary = s.client().Post("/upload", "x", "multipart/form-data");
  ASSERT_TRUE(noboundary);
  EXPECT_EQ(noboundary->status, 400);
}

TEST(HttpServer, CookiesBothWays) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /c", [](Request& req, Response& res) {
                 res.SetCookie({.Name = "vendara_webchat", .Value = "abc123", .Path = "/webchat",
                                .HttpOnly = true, .Same = base::SameSite::kStrict});
                 // A MaxAge of zero is written out and tells the browser to drop the cookie,
                 // unlike an unset one, which adds no attribute.
                 res.SetCookie({.Name = "gone", .Value = "", .Path = "/webchat", .MaxAge = 0});
                 res.Text(200, req.CookieValue("vendara_webchat").value_or("<none>") + "|" +
                                   req.CookieValue("b").value_or("<none>") + "|" +
                                   req.CookieValue("missing").value_or("<none>"));
               }).ok());
  Served s(r);
  // The quotes around tok are stripped, and of the two values for b the first one, 2, is returned
  // even though the second comes in a separate header.
  auto res = s.client().Get("/c", {{"Cookie", "a=1; vendara_webchat=\"tok\"; b=2"}, {"Cookie", "b=3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "tok|2|<none>");
  // Cookies may not be folded into one header, so each SetCookie call adds its own, in call order.
  ASSERT_EQ(res->get_header_value_count("Set-Cookie"), 2u);
  EXPECT_EQ(res->get_header_value("Set-Cookie", 0), "vendara_webchat=abc123; Path=/webchat; HttpOnly; SameSite=Strict");
  EXPECT_EQ(res->get_header_value("Set-Cookie", 1), "gone=; Path=/webchat; Max-Age=0");
}

TEST(HttpServer, SetCookieFormatting) {
  struct Case {
    base::Cookie c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Name = "a", .Value = "b"}, "a=b"},
      {{.Name = "a", .Value = "has space"}, "a=\"has space\""},
      {{.Name = "a", .Value = "x;y\"z\\"}, "a=xyz"},
      {{.Name = "a", .Value = "v", .MaxAge = -1}, "a=v; Max-Age=0"},
      {{.Name = "a", .Value = "v", .MaxAge = 3600, .Secure = true, .Same = base::SameSite::kLax},
       "a=v; Max-Age=3600; Secure; SameSite=Lax"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FormatSetCookie(c.c), c.want);
}

TEST(HttpServer, RedirectIsSeeOtherWithLocation) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /settings", [](Request&, Response& res) {
                 res.Redirect("/settings?msg=" + base::QueryEscape("Read 3 products and 2 questions."));
               }).ok());
  Served s(r);
  auto res = s.client().Post("/settings", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  // The client does not follow redirects by default, so the test sees the 303 itself. That status
  // makes a browser fetch the new address with GET and not repeat the POST.
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/settings?msg=Read+3+products+and+2+questions.");
}

TEST(HttpServer, BodyLimitPerRoute) {
  Router r;
  // Atomic because the handler increments it on a server thread while the test thread reads it.
  std::atomic<int> calls{0};
  base::Handler echo = [&](Request& req, Response& res) {
    calls++;
    auto body = req.Body();
    if (!body.ok()) {
      EXPECT_TRUE(body.error().Is(base::ErrBodyTooLarge()));
      return res.Error(413, body.error().message());
    }
    res.Text(200, std::to_string(body->size()));
  };
  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  ASSERT_TRUE(r.Handle("POST /small", echo, {.BodyLimit = 1000}).ok());
  // A wrapper that lowers the limit and reads a too-long body as bad input.
  ASSERT_TRUE(r.Handle("POST /json", [](Request& req, Response& res) {
                 // Lowered before the body is read, so that JsonBody already works under the new
                 // limit.
                 req.SetBodyLimit(100);
                 auto j = req.JsonBody();
                 if (!j.ok()) return res.Json(400, base::Json{{"error", "bad JSON"}});
                 res.Json(200, *j);
               }).ok());
  Served s(r);

  auto ok = s.client().Post("/small", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1000");
  EXPECT_EQ(calls.load(), 1);

  // Content-Length past the limit: refused before the handler runs.
  auto big = s.client().Post("/small", std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(calls.load(), 1);

  // A chunked body has no length up front: the engine cuts it at the limit
  // and answers 413 without running the handler.
  auto chunked = s.client().Post(
      "/small",
      [](size_t offset, httplib::DataSink& sink) {
        // The client calls this repeatedly with the bytes sent so far. Ten pieces of 500 would
        // make 5000 bytes, and the third already takes the total to 1500, past the limit of 1000.
        if (offset < 5000) {
          std::string piece(500, 'c');
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(calls.load(), 1);

  // The same keep-alive connection still serves the next request.
  auto after = s.client().Post("/small", "abc", "text/plain");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "3");

  auto json_ok = s.client().Post("/json", R"({"text":"hi"})", "application/json");
  ASSERT_TRUE(json_ok);
  EXPECT_EQ(json_ok->body, "{\"text\":\"hi\"}\n");
  EXPECT_EQ(json_ok->get_header_value("Content-Type"), "application/json");
  // The text is valid JSON of 211 bytes, so the 400 can come only from the limit of 100 set in the
  // handler.
  auto json_big = s.client().Post("/json", R"({"text":")" + std::string(200, 'x') + "\"}", "application/json");
  ASSERT_TRUE(json_big);
  EXPECT_EQ(json_big->status, 400);
  EXPECT_EQ(json_big->body, "{\"error\":\"bad JSON\"}\n");
}

TEST(HttpServer, UnreadBodyDoesNotDesyncKeepAlive) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /ignore", [](Request&, Response& res) { res.Text(200, "ignored"); }).ok());
  ASSERT_TRUE(r.Handle("GET /next", [](Request&, Response& res) { res.Text(200, "next"); }).ok());
  Served s(r);
  // The handler never reads these 50000 bytes. Unless the server discards them, they would be
  // taken for the start of the next request on the same connection.
  auto first = s.client().Post("/ignore", std::string(50000, 'z'), "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "ignored");
  auto second = s.client().Get("/next");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "next");
}

TEST(HttpServer, StreamingEventsAndStopEndsThem) {
  Router r;
  // Declared before the server object, so it outlives the threads that use it through the
  // reference.
  std::promise<void> streaming;
  ASSERT_TRUE(r.Handle("GET /events", [&](Request& req, Response& res) {
                 base::Context ctx = req.Ctx();
                 res.SetHeader("Cache-Control", "no-cache");
                 // Takes ctx by value so that the stream callback does not depend on the request
                 // object.
                 res.Stream("text/event-stream", [ctx, &streaming](base::StreamWriter& w) {
                   for (int i = 1; i <= 3; i++) {
                     if (!w.Write("data: " + std::to_string(i) + "\n\n")) return;
                   }
                   streaming.set_value();
                   ctx.Wait();  // held open until the server stops
                 });
               }).ok());
  auto s = std::make_unique<Served>(r);
  std::string got;
  std::promise<void> three;
  // The search matches again on any later data, and setting a promise twice throws, so the flag
  // lets it happen once.
  bool signalled = false;
  // Get blocks until the stream ends, so it needs its own thread while the test goes on to call
  // Stop.
  std::thread reader([&] {
    s->client().Get("/events", [&](const char* data, size_t n) {
      got.append(data, n);
      if (!signalled && got.find("data: 3\n\n") != std::string::npos) {
        signalled = true;
        three.set_value();
      }
      return true;
    });
  });
  three.get_future().wait();
  // After both waits the three events have been received and the writer sends nothing more, so got
  // can be read here without a lock.
  streaming.get_future().wait();
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  s->server().Stop();  // must not hang on the open stream
  // Joined only after Stop, since ending the stream is what lets Get return.
  reader.join();
}

TEST(HttpServer, ListenReportsPortAndRefusesBusyPort) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /health", [](Request&, Response& res) { res.Text(200, "vendara"); }).ok());
  HttpServer first(r);
  auto port = first.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  EXPECT_GT(*port, 0);
  EXPECT_EQ(first.Port(), *port);

  HttpServer second(r);
  // Uses the port the first server still holds, so Bind must fail and name the address in its
  // message.
  auto again = second.Bind("127.0.0.1", *port);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp 127.0.0.1:" + std::to_string(*port) + ": address already in use");

  httplib::Client c("127.0.0.1", *port);
  auto res = c.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "vendara");
  first.Stop();
  first.Stop();  // idempotent
  // A result without a response tests false: with the listener gone, the request must fail
  // outright.
  EXPECT_FALSE(c.Get("/health"));
}

TEST(HttpServer, BlockingServeAndImmediateStop) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /health", [](Request&, Response& res) { res.Text(200, "vendara"); }).ok());
  HttpServer blocking(r);
  // Bind reports the port before Serve blocks, so the client can be set up while another thread
  // serves.
  auto port = blocking.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  // Starts as a failure, so the check at the end passes only if Serve really returned and stored a
  // success.
  base::Error served = base::Error::New("not returned");
  std::thread t([&] { served = blocking.Serve(); });
  httplib::Client c("127.0.0.1", *port);
  // A reply proves that Serve is running, so the Stop below ends an active server.
  auto res = c.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "vendara");
  blocking.Stop();
  // The join must come before served is read, as the other thread writes it.
  t.join();
  EXPECT_TRUE(served.ok()) << served.message();

  // Stop right after Start must neither hang nor leave the port bound.
  for (int i = 0; i < 20; i++) {
    // Repeated because a race between the starting thread and Stop may not show in a single round.
    // Binding the same port number right away shows that it was released.
    HttpServer quick(r);
    auto p = quick.Start("127.0.0.1", 0);
    ASSERT_TRUE(p.ok());
    quick.Stop();
    HttpServer again(r);
    EXPECT_TRUE(again.Bind("127.0.0.1", *p).ok()) << "port " << *p << " still taken";
  }
}

TEST(HttpServer, ServesFilesWithConditionsAndRanges) {
  vendara_test::TempDir folder;
  const std::string path = folder.str("http_server_test_file.png");
  {
    // The inner scope closes the stream, so all ten bytes are on disk before the server reads the
    // file.
    std::ofstream f(path, std::ios::binary);
    f << "0123456789";
  }
  Router r;
  ASSERT_TRUE(r.Handle("GET /img", [&](Request& req, Response& res) { res.File(req, path); }).ok());
  ASSERT_TRUE(r.Handle("GET /missing", [&](Request& req, Response& res) { res.File(req, path + ".nope"); }).ok());
  Served s(r);
  auto full = s.client().Get("/img");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "0123456789");
  EXPECT_EQ(full->get_header_value("Content-Type"), "image/png");
  std::string modified = full->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // Sends back the server's own timestamp, so the file counts as unchanged and the answer is a 304
  // with no body.
  auto cond = s.client().Get("/img", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->status, 304);
  EXPECT_EQ(cond->body, "");

  // Both ends of a byte range are inclusive and count from zero, so 2-5 means four bytes, "2345".
  auto part = s.client().Get("/img", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "2345");

  auto missing = s.client().Get("/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  std::remove(path.c_str());
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /boom", [](Request&, Response&) { throw std::runtime_error("secret detail"); }).ok());
  Served s(r);
  auto res = s.client().Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The exception's text must stay on the server and not reach the client.
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
}

TEST(HttpServer, RequestBasics) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /info", [](Request& req, Response& res) {
                 // RawQuery keeps %41 undecoded, while Query returns a single decoded value. The
                 // header is asked for in lower case although it was sent as X-Custom, so the
                 // lookup must ignore case.
                 res.Text(200, req.Method() + "|" + req.Path() + "|" + req.RawQuery() + "|" + req.Query("after") +
                                   "|" + req.Host() + "|" + req.Header("x-custom") + "|" +
                                   (req.TLS() ? "tls" : "plain"));
               }).ok());
  Served s(r);
  auto res = s.client().Get("/info?after=12&x=%41", {{"X-Custom", "yes"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET|/info|after=12&x=%41|12|127.0.0.1:" + std::to_string(s.port()) + "|yes|plain");
}

TEST(HttpQuery, ParseAndEscape) {
  // Get returns the first of repeated keys and All returns them in order. A key without "=" still
  // counts as present, and the invalid escape %zz is kept as it stands.
  base::FormValues v = base::ParseQuery("a=1&b=x+y%21&a=2&flag&empty=&bad=%zz&=skip");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b"), "x y!");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("bad"), "%zz");
  EXPECT_FALSE(v.Has("missing"));
  // Escaping works on bytes, so é becomes its two UTF-8 bytes, %C3%A9. The next check confirms
  // that parsing restores the original text.
  EXPECT_EQ(base::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(base::ParseQuery("k=" + base::QueryEscape("a b&c=d/é")).Get("k"), "a b&c=d/é");
}

}  // namespace
