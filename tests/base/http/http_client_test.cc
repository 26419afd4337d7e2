/*
 * Drives base::HttpClient against a real httplib server on loopback, so streaming, cancellation
 * and connection reuse are seen over real sockets. The fixture registers routes, binds a free port
 * and listens on its own thread; a test then sends requests with Do, which returns the complete
 * answer, or Open, which returns a stream to read by line, chunk or buffer. Routes send back what
 * reached them, and the client port in an answer shows which connection carried it. Handlers that
 * hold a response wait on a flag that TearDown sets before it stops the server. Two tests need no
 * fixture.
 */
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/strings.h"
#include "tests/common/free_port.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

base::HttpRequest Req(std::string url, std::string method = "GET", std::string body = "") {
  base::HttpRequest r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  r.Body = std::move(body);
  return r;
}

// A real listener on 127.0.0.1 with a few routes; handlers that hold a
// response open wait on `release`, which TearDown opens.
class HttpClientTest : public ::testing::Test {
 protected:
  // Registers every route before the listening thread starts, so no handler is added while
  // requests are served.
  void SetUp() override {
    // Without this, small writes such as the pieces of /sse could be held back until earlier ones
    // are acknowledged.
    srv_.set_tcp_nodelay(true);
    // The server ends a connection after three requests, so the client also
    // meets connections that are not kept.
    srv_.set_keep_alive_max_count(3);
    // The client's port tells the connections apart.
    auto peer = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    };
    srv_.Get("/peer", peer);
    srv_.Post("/peer", peer);
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Test", "yes");
      res.set_header("X-Multi", "a");
      res.set_content("hello body", "text/plain");
    });
    // One line each for method, Content-Type and X-Custom, then the body. A field that did not
    // arrive leaves an empty line, so a header the client added by itself would show.
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + "\n" + req.get_header_value("Content-Type") + "\n" +
                        req.get_header_value("X-Custom") + "\n" + req.body;
      res.set_content(out, "text/plain");
    });
    srv_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    // What arrived, for every method: the method, two header fields, the
    // port the request came from and the body.
    auto what = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("X-Custom") + "|" + std::to_string(req.remote_port) + "|" +
                          req.body,
                      "text/plain");
    };
    srv_.Get("/what", what);
    srv_.Post("/what", what);
    srv_.Put("/what", what);
    srv_.Delete("/what", what);
    // Header values with white space at their edges, ASCII and beyond.
    srv_.Get("/spaced", [](const httplib::Request&, httplib::Response& res) {
      // \xC2\xA0 is the UTF-8 form of the no-break space, which a trim of ASCII white space alone
      // would leave in place.
      res.set_header("X-Nbsp", "\xC2\xA0 kept inside\xC2\xA0\t");
      res.set_header("X-Tabs", "\t\tx y\t");
      res.set_header("X-Accent", "\xC3\xA9t\xC3\xA9");
      // A lone \xFF is never valid UTF-8, so the trimming has to cope with bytes it cannot decode.
      res.set_header("X-Invalid", "\xFFraw\xFF");
      res.set_content("ok", "text/plain");
    });
    srv_.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      std::string out;
      // httplib keeps the parts in a multimap keyed by field name, so they come out sorted by name
      // and not in the order they were sent.
      for (const auto& [name, f] : req.files) {
        out += name + "|" + f.filename + "|" + f.content_type + "|" + f.content + "\n";
      }
      res.set_content(out, "text/plain");
    });
    srv_.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc123; Path=/");
      res.set_content("ok", "text/plain");
    });
    srv_.Get("/show-cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    // Headers and a first line at once, then nothing until released.
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Early", "1");
      // httplib calls the provider again and again until done() is called. The offset counts the
      // bytes written so far: it is 0 on the first call, which sends the line, and above 0 on the
      // next, which blocks.
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string first = "data: first\n\n";
          sink.write(first.data(), first.size());
          return true;
        }
        // The 5 s limit ends the wait even if nobody releases it; the cancellation tests measure
        // against that time.
        WaitRelease(5s);
        sink.done();
        return true;
      });
    });
    // Lines arriving in pieces, split across writes.
    srv_.Get("/sse", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // The pieces cover a CRLF ending, a line cut after "da", an empty line, and a last line
        // that no newline ends.
        const char* pieces[] = {"data: one\r\n", "da", "ta: two\n\n", "data: three"};
        for (const char* p : pieces) {
          sink.write(p, std::strlen(p));
          std::this_thread::sleep_for(2ms);
        }
        sink.done();
        return true;
      });
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3 << 20 is 3145728 bytes, 3 MiB.
      res.set_content(std::string(3 << 20, 'x'), "application/octet-stream");
    });
    srv_.Get("/long-line", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'y') + "\n", "text/plain");
    });
    srv_.Get("/long-lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(3 << 20, 'z') + "\r\ntail\n", "text/plain");
    });
    // Waits before answering at all.
    srv_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      WaitRelease(5s);
      res.set_content("late", "text/plain");
    });
    // Binding comes before listening so that the port is known here, before any test builds a URL
    // from it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until the server stops, hence the thread. The loop below waits for
    // it to run, so that neither a request nor TearDown's stop comes ahead of it.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }

  // The order matters: handlers still waiting are released first, then the server is stopped, and
  // only then is its thread joined. Joining while a handler still waited could take up to the 5 s
  // of its own limit.
  void TearDown() override {
    {
      // The flag is set under the mutex so that a handler cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  // Returns as soon as released_ is set, at once if it already is, or after `d` at the latest. The
  // predicate covers spurious wakeups.
  void WaitRelease(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return released_; });
  }

  // Usable only once SetUp has bound the port; before that port_ is 0.
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_, which handler threads read while the test's thread sets it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, StatusHeadersAndBody) {
  base::HttpClient http;
  base::HttpRequest req;
  req.URL = URL("/hello");
  auto r = http.Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Headers.Get("x-test"), "yes");
  EXPECT_EQ(r->Headers.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->Body, "hello body");
}

// Response header values lose the white space at their edges, Unicode
// spaces included; other bytes beyond ASCII (and invalid ones) stay.
TEST_F(HttpClientTest, HeaderValuesLoseTheWhiteSpaceAtTheirEdges) {
  base::HttpClient http;
  auto r = http.Do(base::Background(), Req(URL("/spaced")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Headers.Get("X-Nbsp"), "kept inside");
  EXPECT_EQ(r->Headers.Get("X-Tabs"), "x y");
  EXPECT_EQ(r->Headers.Get("X-Accent"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(r->Headers.Get("X-Invalid"), "\xFFraw\xFF");
}

TEST_F(HttpClientTest, PostSendsHeadersAndBodyWithoutDefaultContentType) {
  base::HttpClient http;
  // The method is given in lower case on purpose: the server must see "POST".
  base::HttpRequest req = Req(URL("/echo"), "post", "{\"a\":1}");
  req.Headers.Set("X-Custom", "first");
  req.Headers.Set("x-custom", "second");  // same name: replaces
  auto r = http.Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The empty second line shows that no Content-Type was sent for a body whose type the caller did
  // not name.
  EXPECT_EQ(r->Body, "POST\n\nsecond\n{\"a\":1}");

  // The same request object is sent again with one more field, so Do must leave it usable.
  req.Headers.Set("Content-Type", "application/json");
  r = http.Do(base::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "POST\napplication/json\nsecond\n{\"a\":1}");

  base::HttpRequest put = Req(URL("/echo"), "PUT", "x");
  r = http.Do(base::Background(), put);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "PUT:x");
}

TEST_F(HttpClientTest, MultipartBody) {
  base::HttpClient http;
  base::HttpRequest req = Req(URL("/form"), "POST");
  // Each part is name, file name, content type and content. The explicit length 6 keeps the
  // leading NUL byte, at which a plain string literal would end.
  req.Multipart = {{"model", "", "", "whisper"},
                   {"file", "note.ogg", "audio/ogg", std::string("\x00\x01OggS", 6)}};
  auto r = http.Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // "file" comes before "model" because the route lists the parts by name; the empty columns of
  // "model" show that no file name or type was sent for it.
  EXPECT_EQ(r->Body, "file|note.ogg|audio/ogg|" + std::string("\x00\x01OggS", 6) + "\nmodel|||whisper\n");
}

TEST_F(HttpClientTest, CookieJarIsPerClient) {
  base::HttpClientOptions with_jar;
  with_jar.Cookies = true;
  base::HttpClient jar(with_jar);
  base::HttpClient other(with_jar);
  base::HttpClient none;
  // Two clients receive the cookie, but only one has a jar. `other` has a jar and never visits the
  // route, so a cookie showing up there would mean that jars are shared.
  for (base::HttpClient* c : {&jar, &none}) {
    ASSERT_TRUE(c->Do(base::Background(), Req(URL("/set-cookie"))).ok());
  }
  auto a = jar.Do(base::Background(), Req(URL("/show-cookie")));
  auto b = other.Do(base::Background(), Req(URL("/show-cookie")));
  auto c = none.Do(base::Background(), Req(URL("/show-cookie")));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->Body, "session=abc123");
  EXPECT_EQ(b->Body, "");
  EXPECT_EQ(c->Body, "");
}

TEST_F(HttpClientTest, RedirectsFollowedOrReturned) {
  base::HttpClient follow;
  auto r = follow.Do(base::Background(), Req(URL("/redirect")));
  ASSERT_TRUE(r.ok());
  // 201 is the status of /hello; the redirect itself answers 302, as the second half shows.
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Body, "hello body");

  base::HttpClientOptions no_follow;
  no_follow.FollowRedirects = false;
  base::HttpClient stay(no_follow);
  r = stay.Do(base::Background(), Req(URL("/redirect")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(r->Headers.Get("Location"), "/hello");
}

TEST_F(HttpClientTest, HeadersArriveBeforeTheBodyEnds) {
  base::HttpClient http;
  // Open has to return while the handler still holds the body open. A client that waited for the
  // whole body would sit here until the route's 5 s limit.
  auto st = http.Open(base::Background(), Req(URL("/stall")));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ((*st)->Status(), 200);
  EXPECT_EQ((*st)->Headers().Get("X-Early"), "1");
  auto line = (*st)->ReadLine(1024);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->value_or("?"), "data: first");
  (*st)->Close();  // aborts; the server is still holding the body open
  // Reading after Close gives a plain end, a result that is ok but has no line, and not an error.
  auto after = (*st)->ReadLine(1024);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST_F(HttpClientTest, CancelMidBodyReturnsPromptly) {
  base::HttpClient http;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto st = http.Open(ctx, Req(URL("/stall")));
  ASSERT_TRUE(st.ok()) << st.error().message();
  // Reading the first line proves that the body has begun, so the cancel meets a transfer in
  // progress and not one still waiting for its headers.
  ASSERT_TRUE((*st)->ReadLine(1024).ok());
  // Holds the clock's raw tick count, as the canceller writes it from another thread; it is turned
  // back into a time point below, after the join.
  std::atomic<Clock::rep> cancelledAt{0};
  // The canceller owns a copy of the cancel function and borrows the rest by reference, which is
  // sound because it is joined before the test checks anything that could return early.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  auto rest = (*st)->ReadAll();
  auto end = Clock::now();
  canceller.join();
  ASSERT_FALSE(rest.ok());
  EXPECT_TRUE(rest.error().Is(base::Canceled()));
  // The message names the method in lower case and the quoted URL, then the context's own text.
  EXPECT_EQ(rest.error().message(), "http get " + base::Quote(URL("/stall")) + ": context canceled");
  // From the cancel on, however late a busy machine ran the canceller:
  // not the 5 s stall, nor the wait for a 1 s progress callback.
  EXPECT_LT(end - Clock::time_point(Clock::duration(cancelledAt.load())), 1s);
}

TEST_F(HttpClientTest, CancelBeforeHeadersAndAlreadyCancelled) {
  base::HttpClient http;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<Clock::rep> cancelledAt{0};
  std::thread canceller([&cancelledAt, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    cancel();
  });
  // /hang sends nothing before its wait ends, so this cancel arrives while the client has not yet
  // seen a status line.
  auto r = http.Do(ctx, Req(URL("/hang")));
  auto end = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  // From the cancel on: the hanging answer is not waited for, nor a 1 s
  // progress callback.
  EXPECT_LT(end - Clock::time_point(Clock::duration(cancelledAt.load())), 1s);

  // The context is already cancelled, so even a route that would answer at once has to fail.
  r = http.Do(ctx, Req(URL("/hello")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
}

// Each case sets one of the three limits to 100 ms; 0 leaves a limit out. The route would hold its
// answer for 5 s, so whichever limit is set has to end the request.
TEST_F(HttpClientTest, Deadlines) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client, request, context;
  } cases[] = {
      {"client timeout", 100ms, 0ms, 0ms},
      {"request timeout", 0ms, 100ms, 0ms},
      {"context deadline", 0ms, 0ms, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpClientOptions opts;
    opts.Timeout = c.client;
    base::HttpClient http(opts);
    base::Context ctx = base::Background();
    std::function<void()> release = [] {};
    // std::tie overwrites both the background context and the empty release function, so the
    // release() below is valid in every case.
    if (c.context.count() > 0) std::tie(ctx, release) = base::WithTimeout(ctx, c.context);
    auto start = Clock::now();
    base::HttpRequest req = Req(URL("/hang"));
    req.Timeout = c.request;
    auto r = http.Do(ctx, req);
    auto took = Clock::now() - start;
    release();
    ASSERT_FALSE(r.ok());
    // The lower bound leaves 10 ms for timer inaccuracy and catches a request that failed for some
    // quicker reason; the upper one stays well under the 5 s hold.
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 1s);
    if (c.context.count() > 0) {
      // Only the context's deadline is checked by error identity; the other two limits are
      // recognised by "timed out" in the text.
      EXPECT_TRUE(r.error().Is(base::DeadlineExceeded()));
    } else {
      EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
    }
  }
}

TEST_F(HttpClientTest, StreamingLinesAndChunks) {
  base::HttpClient http;
  auto st = http.Open(base::Background(), Req(URL("/sse")));
  ASSERT_TRUE(st.ok());
  std::vector<std::string> lines;
  ASSERT_TRUE((*st)->ForEachLine(1024, [&](std::string_view l) {
                      lines.emplace_back(l);
                      return true;
                    })
                  .ok());
  // "da" and "ta: two" are joined across two writes, the CR goes with its newline, the blank line
  // is kept as "", and the unended last line is delivered when the body ends.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "", "data: three"}));

  st = http.Open(base::Background(), Req(URL("/sse")));
  ASSERT_TRUE(st.ok());
  std::string all;
  ASSERT_TRUE((*st)->ForEachChunk([&](std::string_view c) {
                      all += c;
                      return true;
                    })
                  .ok());
  // Chunks carry the bytes untouched, CRLF included. Only their joined text is compared, since
  // where the cuts fall is not fixed.
  EXPECT_EQ(all, "data: one\r\ndata: two\n\ndata: three");
}

// The client port of each request, in order; "" for a failed one.
std::vector<std::string> Peers(base::HttpClient& http, const std::string& url, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // GET and POST alternate so that reuse is also tested across a change of method.
    auto r = http.Do(base::Background(), Req(url, i % 2 == 0 ? "GET" : "POST", "body"));
    out.push_back(r.ok() && r->Status == 200 ? r->Body : "");
  }
  return out;
}

TEST_F(HttpClientTest, ConsecutiveRequestsReuseTheConnection) {
  base::HttpClient http;
  std::vector<std::string> p = Peers(http, URL("/peer"), 7);
  // Checked before the ports are compared, since two failed requests would both give "" and look
  // like one connection.
  for (const std::string& port : p) ASSERT_FALSE(port.empty());
  // Three requests per connection (the server's limit), then a new one.
  EXPECT_EQ(p[1], p[0]);
  EXPECT_EQ(p[2], p[0]);
  EXPECT_NE(p[3], p[2]);
  EXPECT_EQ(p[4], p[3]);
  EXPECT_EQ(p[5], p[3]);
  EXPECT_NE(p[6], p[5]);
}

// Consecutive requests of one client run over the same kept connection
// and handles: nothing one request set (method, body, header fields, a
// multipart form, a failure) may reach the next.
TEST_F(HttpClientTest, EachRequestOfAKeptConnectionIsOnlyItself) {
  base::HttpClient http;
  base::HttpRequest post = Req(URL("/what"), "POST", "posted");
  post.Headers.Set("Content-Type", "text/x-first");
  post.Headers.Set("X-Custom", "first");
  base::HttpRequest put = Req(URL("/what"), "PUT", "put body");
  put.Headers.Set("X-Custom", "third");
  base::HttpRequest form = Req(URL("/form"), "POST");
  form.Multipart = {{"field", "", "", "value"}};
  base::HttpRequest head = Req(URL("/hello"), "HEAD");
  base::HttpRequest refused = Req("http://127.0.0.1:1/what");

  // `req` points at the requests above, which outlive the list. The loop compares these addresses
  // to pick out the HEAD and the form, whose answers have another shape.
  struct Step {
    const base::HttpRequest* req;
    std::string want;  // the body without the port; "" with status 201: a HEAD answer
  };
  const base::HttpRequest get = Req(URL("/what"));
  const base::HttpRequest plainPost = Req(URL("/what"), "POST", "plain");
  const base::HttpRequest del = Req(URL("/what"), "DELETE");
  // Requests that set something are followed by ones that do not: the PUT with its header and body
  // by a bare GET, the form by a plain POST, the HEAD by a GET that must get its body again.
  const std::vector<Step> steps = {
      {&put, "PUT||third|put body"},
      {&get, "GET|||"},
      {&form, "field|||value\n"},
      {&plainPost, "POST|||plain"},
      {&head, ""},
      {&get, "GET|||"},
      {&del, "DELETE|||"},
      {&get, "GET|||"},
  };
  auto first = http.Do(base::Background(), post);
  ASSERT_TRUE(first.ok());
  // The 18 characters are "POST|" (5), "text/x-first" (12) and the next "|" (1); the rest is left
  // out because it contains the port.
  EXPECT_EQ(first->Body.substr(0, 18), "POST|text/x-first|");
  // A failed connection comes between the first request and the steps, so that its leftovers would
  // show in them too.
  EXPECT_FALSE(http.Do(base::Background(), refused).ok());
  std::set<std::string> ports;
  for (size_t i = 0; i < steps.size(); i++) {
    auto r = http.Do(base::Background(), *steps[i].req);
    ASSERT_TRUE(r.ok()) << "step " << i << ": " << r.error().message();
    if (steps[i].req == &head) {
      EXPECT_EQ(r->Status, 201);
      EXPECT_EQ(r->Body, "") << "a HEAD answer has no body";
      continue;
    }
    ASSERT_EQ(r->Status, 200) << "step " << i;
    std::string body = r->Body;
    if (steps[i].req != &form) {
      // method|type|custom|port|body: the port tells the connections apart
      std::vector<std::string> f = base::Split(body, "|");
      ASSERT_EQ(f.size(), 5u) << body;
      ports.insert(f[3]);
      // Joins the fields again without the port, which changes between runs: "GET|||40000|"
      // becomes "GET|||".
      body = f[0] + "|" + f[1] + "|" + f[2] + "|" + f[4];
    }
    EXPECT_EQ(body, steps[i].want) << "step " << i;
  }
  // The server ends a connection after three requests: the steps went over
  // kept connections, not one each.
  EXPECT_LT(ports.size(), steps.size() - 1);
}

TEST_F(HttpClientTest, KeptConnectionsArePerClientAndAnAbortedTransferDropsOnlyItsOwn) {
  base::HttpClient a, b;
  std::string a1 = Peers(a, URL("/peer"), 1)[0];
  std::string b1 = Peers(b, URL("/peer"), 1)[0];
  ASSERT_FALSE(a1.empty());
  ASSERT_FALSE(b1.empty());
  // Both clients hold a connection open at this point, so equal ports would mean that they share
  // one.
  EXPECT_NE(a1, b1);
  EXPECT_EQ(Peers(a, URL("/peer"), 1)[0], a1);  // a's second request

  // A body left unread: its connection cannot carry another request.
  {
    auto st = a.Open(base::Background(), Req(URL("/big")));
    ASSERT_TRUE(st.ok());
    char buf[100];
    // At most 100 of the 3 MiB are read before the scope destroys the stream.
    ASSERT_TRUE((*st)->Read(buf, sizeof buf).ok());
  }
  std::string after_abort = Peers(a, URL("/peer"), 1)[0];
  ASSERT_FALSE(after_abort.empty());
  EXPECT_NE(after_abort, a1);

  // A cancelled transfer, the same.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto st = a.Open(ctx, Req(URL("/stall")));
  ASSERT_TRUE(st.ok());
  cancel();
  // The cancel came before this read, which must report it as a failure and not pass off the part
  // received as a complete body.
  EXPECT_FALSE((*st)->ReadAll().ok());
  // Destroys the stream before the next request, so the cancelled transfer is over by the time the
  // client picks a connection.
  st->reset();
  std::string after_cancel = Peers(a, URL("/peer"), 1)[0];
  ASSERT_FALSE(after_cancel.empty());
  EXPECT_NE(after_cancel, after_abort);
  EXPECT_EQ(Peers(b, URL("/peer"), 1)[0], b1) << "b's connection is untouched";
}

TEST_F(HttpClientTest, ConcurrentRequestsThroughOneClient) {
  base::HttpClient http;
  // constexpr is needed for the size_t{...} below: braces refuse to narrow an int unless its value
  // is a constant that fits.
  constexpr int kThreads = 8, kEach = 10;
  std::mutex mu;
  std::vector<std::string> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      std::vector<std::string> mine = Peers(http, URL("/peer"), kEach);
      // The lock is taken only after a thread has finished its ten requests, so it guards the
      // shared list without putting the requests in line.
      std::lock_guard<std::mutex> lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (const std::string& port : all) EXPECT_FALSE(port.empty());
  // At most kThreads transfers run at once, so at most that many
  // connections are open at a time, each carrying three requests before
  // the server ends it (the last on each pair maybe fewer).
  std::set<std::string> distinct(all.begin(), all.end());
  // 80 / 3 + 8 is 26 + 8 = 34 connections at most, where a new one for each request could give 80.
  EXPECT_LE(distinct.size(), size_t{kThreads * kEach / 3 + kThreads});
}

// The connection the client keeps must not hold our own server's Stop for
// its keep-alive time (5 s): Stop ends kept connections at once.
TEST(HttpClientKeepAlive, OurServerStopsPromptlyWhileAClientKeepsItsConnection) {
  base::Router router;
  // Handle returns an Error, which is true on failure, so ASSERT_FALSE means that the route was
  // accepted.
  ASSERT_FALSE(router.Handle("GET /x", [](base::Request&, base::Response& res) { res.Text(200, "x"); }));
  base::HttpServer srv(router);
  // Port 0 lets the system choose a free one; Start returns the port it got.
  base::Result<int> port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  base::HttpClient http;  // outlives the server, connection and all
  auto r = http.Do(base::Background(), Req("http://127.0.0.1:" + std::to_string(*port) + "/x"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Body, "x");
  auto t0 = Clock::now();
  srv.Stop();
  // 2 s is generous for a prompt stop, yet clearly below the 5 s keep-alive time.
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(HttpClientTest, LargeBodyThroughSmallReads) {
  base::HttpClient http;
  auto st = http.Open(base::Background(), Req(URL("/big")));
  ASSERT_TRUE(st.ok());
  size_t total = 0;
  // 7000 does not divide 3145728, so at least one read must come back short; the loop therefore
  // uses the returned count and never the buffer's size.
  char buf[7000];
  for (;;) {
    auto n = (*st)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    // A count of 0 marks the end of the body, not an error.
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) ASSERT_EQ(buf[i], 'x');
    total += *n;
  }
  EXPECT_EQ(total, size_t{3} << 20);
}

TEST_F(HttpClientTest, Limits) {
  base::HttpClient http;
  auto st = http.Open(base::Background(), Req(URL("/long-line")));
  ASSERT_TRUE(st.ok());
  // The line has 5000 bytes against a cap of 4096, so the read fails instead of returning a
  // shortened line.
  auto line = (*st)->ReadLine(4096);
  ASSERT_FALSE(line.ok());
  EXPECT_NE(line.error().message().find("http: line too long"), std::string::npos);

  st = http.Open(base::Background(), Req(URL("/big")));
  ASSERT_TRUE(st.ok());
  // The cap is 1 MiB for a body of 3 MiB.
  auto body = (*st)->ReadAll(1 << 20);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().message().find("http: body too large"), std::string::npos);
}

// A line longer than what the client buffers before it pauses receiving
// still arrives whole, and the line after it too.
TEST_F(HttpClientTest, LinesLongerThanTheReceiveBufferArrive) {
  base::HttpClient http;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);  // a stalled read ends here, not never
  auto st = http.Open(ctx, Req(URL("/long-lines")));
  ASSERT_TRUE(st.ok());
  // The cap of 4 MiB is above the 3 MiB line, so the line limit cannot be what ends this read.
  auto first = (*st)->ReadLine(size_t{4} << 20);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // The exact comparison also shows that the CR before the newline was dropped.
  EXPECT_EQ(**first, std::string(3 << 20, 'z'));
  auto second = (*st)->ReadLine(size_t{4} << 20);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The fallback text tells an early end of the body apart from a wrong line.
  EXPECT_EQ(second->value_or("(end)"), "tail");
  auto end = (*st)->ReadLine(size_t{4} << 20);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  cancel();
}

TEST_F(HttpClientTest, TransportErrorsNameTheOperation) {
  base::HttpClient http;
  // Neither URL can be fetched over HTTP: one is empty, the other has a foreign scheme. The error
  // must still start with the method and the URL as given, quoted even when empty.
  struct Case {
    std::string url;
    std::string want_prefix;
  } cases[] = {
      {"", "http post \"\": "},
      {"ftp://127.0.0.1/x", "http post \"ftp://127.0.0.1/x\": "},
  };
  for (const Case& c : cases) {
    auto r = http.Do(base::Background(), Req(c.url, "POST"));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
  // A closed port: connection refused.
  const vendara_test::ClosedPort closed;  // bound, never listening: nobody answers
  const int port = closed.port();
  ASSERT_NE(port, 0);
  auto r = http.Do(base::Background(), Req("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("connect"), std::string::npos) << r.error().message();
}

TEST(HttpHeaders, SetAddDelAreCaseInsensitive) {
  base::HttpHeaders h;
  h.Add("Accept", "a");
  h.Add("X-One", "1");
  h.Add("accept", "b");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  // Set leaves one entry for the name: it takes the place of the first "Accept", adopts the new
  // spelling and removes the later "accept". The three entries become two, and "X-One" stays
  // second.
  h.Set("ACCEPT", "c");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[0], (std::pair<std::string, std::string>{"ACCEPT", "c"}));
  EXPECT_EQ(h.All()[1].first, "X-One");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  // A missing field reads as an empty string, so telling it from an empty value takes Has.
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
