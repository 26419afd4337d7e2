// The serving engine under hostile and heavy use, over real sockets on
// 127.0.0.1: stalled, trickling and idle connections, connection caps,
// body limits, framing a trusting server could misread, ranges, push
// streams, the CPU an idle server burns, refused uploads drained so their
// 413 is read, and request contexts that end when their client goes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/local_guard.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"

namespace {

using base::HttpServer;
using base::Request;
using base::Response;
using base::Router;
using base::ServerOptions;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One client connection over a plain socket.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  // Reads until `until` has arrived, the server closes, or `timeout` passes;
  // everything read so far is kept in got().
  bool ReadUntil(std::string_view until, milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (got_.find(until) == std::string::npos) {
      if (!ReadSome(end)) return false;
    }
    return true;
  }
  // Whether the server closes the connection within `timeout` (reading and
  // keeping whatever comes before).
  bool WaitClosed(milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!closed_) {
      if (!ReadSome(end)) break;
    }
    return closed_;
  }
  const std::string& got() const { return got_; }

 private:
  bool ReadSome(Clock::time_point end) {
    if (closed_) return false;
    int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// A server on a free port of 127.0.0.1.
class Served {
 public:
  Served(const Router& r, ServerOptions opts = {}) : server_(r, opts) {
    auto port = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok()) << port.error().message();
    port_ = port.value_or(0);
  }
  int port() const { return port_; }
  HttpServer& server() { return server_; }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_tcp_nodelay(true);
    c->set_keep_alive(true);
    c->set_read_timeout(5, 0);
    return c;
  }

 private:
  HttpServer server_;
  int port_ = 0;
};

void HealthRoutes(Router& r) {
  ASSERT_TRUE(r.Handle("GET /health", [](Request&, Response& res) { res.Text(200, "vendara"); }).ok());
  ASSERT_TRUE(r.Handle("POST /small", [](Request& q, Response& res) {
                 auto b = q.Body();
                 res.Text(200, b.ok() ? std::to_string(b->size()) : b.error().message());
               }, {.BodyLimit = 1000}).ok());
}

double Elapsed(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The p99 (the worst but one of each hundred) of /health over one client.
double HealthP99(int port, int n) {
  httplib::Client c("127.0.0.1", port);
  c.set_tcp_nodelay(true);
  c.set_keep_alive(true);
  c.set_read_timeout(5, 0);
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto res = c.Get("/health");
    ms.push_back(Elapsed(t0));
    if (!res || res->body != "vendara") return 1e9;
  }
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

TEST(HttpEngine, StalledAndIdleConnectionsDoNotDelayOthers) {
  Router r;
  HealthRoutes(r);
  Served s(r);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 100; i++) {  // half a header each, never finished
    held.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "));
  }
  for (int i = 0; i < 100; i++) {  // one request each, then kept open idle
    held.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(held.back()->ReadUntil("vendara", milliseconds(5000))) << held.back()->got();
  }
  EXPECT_LT(HealthP99(s.port(), 200), 50.0);
}

TEST(HttpEngine, SlowHeadersSlowBodiesAndIdleConnectionsAreCut) {
  Router r;
  HealthRoutes(r);
  ASSERT_TRUE(r.Handle("POST /upload", [](Request& q, Response& res) { res.Text(200, std::to_string(q.Body()->size())); }).ok());
  ServerOptions o;
  o.HeaderTimeout = milliseconds(300);
  o.IdleTimeout = milliseconds(300);
  o.BodyGrace = milliseconds(200);
  o.MinBodyRate = 1000;
  Served s(r, o);

  {
    SCOPED_TRACE("header trickle: a byte every 100 ms keeps MHD's own inactivity clock happy");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\n"));
    auto t0 = Clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; i++) {
      c.Send("X");
      closed = c.WaitClosed(milliseconds(100));
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Elapsed(t0), 250.0);
    EXPECT_LT(Elapsed(t0), 2000.0);
    EXPECT_EQ(c.got(), "");
  }
  {
    SCOPED_TRACE("slow body: 10 bytes every 100 ms is 100 B/s, under the 1000 B/s floor");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"));
    auto t0 = Clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; i++) {
      c.Send("0123456789");
      closed = c.WaitClosed(milliseconds(100));
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Elapsed(t0), 2000.0);
  }
  {
    SCOPED_TRACE("a body at a fair rate is read in full");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n"));
    for (int i = 0; i < 4; i++) {
      std::this_thread::sleep_for(milliseconds(100));  // the pace of the client under test
      ASSERT_TRUE(c.Send(std::string(1000, 'b')));
    }
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n4000", milliseconds(2000))) << c.got();
  }
  {
    SCOPED_TRACE("idle keep-alive and a connection that never sends");
    Raw kept(s.port()), silent(s.port());
    ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(kept.ReadUntil("vendara", milliseconds(2000)));
    auto t0 = Clock::now();
    EXPECT_TRUE(kept.WaitClosed(milliseconds(3000)));
    EXPECT_GE(Elapsed(t0), 200.0);
    EXPECT_TRUE(silent.WaitClosed(milliseconds(3000)));
  }
}

TEST(HttpEngine, ConnectionCapsRefuseAtOnce) {
  Router r;
  HealthRoutes(r);
  ServerOptions o;
  o.MaxConnections = 20;
  o.MaxConnectionsPerClient = 4;
  Served s(r, o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(held.back()->ReadUntil("vendara", milliseconds(2000)));
  }
  Raw extra(s.port());
  ASSERT_TRUE(extra.connected());  // the kernel accepts; the engine closes it at once
  extra.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto t0 = Clock::now();
  EXPECT_TRUE(extra.WaitClosed(milliseconds(2000)));
  EXPECT_LT(Elapsed(t0), 1000.0);
  EXPECT_EQ(extra.got().find("vendara"), std::string::npos);

  held.pop_back();  // a place comes free
  bool served = false;
  for (int i = 0; i < 50 && !served; i++) {
    Raw again(s.port());
    again.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    served = again.ReadUntil("vendara", milliseconds(200));
  }
  EXPECT_TRUE(served);
}

TEST(HttpEngine, TotalCapRefusesAndStopsCleanlyAtIt) {
  Router r;
  HealthRoutes(r);
  ServerOptions o;
  o.MaxConnections = 3;
  o.MaxConnectionsPerClient = 10;
  auto s = std::make_unique<Served>(r, o);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<Raw>(s->port()));
    ASSERT_TRUE(held.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(held.back()->ReadUntil("vendara", milliseconds(2000)));
  }
  Raw extra(s->port());
  extra.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto t0 = Clock::now();
  EXPECT_TRUE(extra.WaitClosed(milliseconds(2000)));  // refused, not left waiting in the backlog
  EXPECT_LT(Elapsed(t0), 1000.0);
  EXPECT_EQ(extra.got().find("vendara"), std::string::npos);
  s->server().Stop();  // at the cap: must end every connection, not abort
  for (auto& h : held) EXPECT_TRUE(h->WaitClosed(milliseconds(1000)));
}

TEST(HttpEngine, BodiesPastTheLimit) {
  Router r;
  HealthRoutes(r);
  std::atomic<int> ran{0};
  ASSERT_TRUE(r.Handle("POST /count", [&](Request& q, Response& res) {
                 ran++;
                 res.Text(200, std::to_string(q.Body()->size()));
               }, {.BodyLimit = 1000}).ok());
  Served s(r);
  {
    SCOPED_TRACE("Content-Length past the limit: 413 before the body is sent, then closed");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n", milliseconds(2000))) << c.got();
    EXPECT_EQ(c.got().rfind("HTTP/1.1 413", 0), 0u) << c.got();
    EXPECT_TRUE(c.WaitClosed(milliseconds(2000)));
    EXPECT_NE(c.got().find("http: request body too large\n"), std::string::npos) << c.got();
  }
  {
    SCOPED_TRACE("chunked past the limit: 413 and closed; the handler never runs");
    Raw c(s.port());
    std::string req = "POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; i++) req += "1f4\r\n" + std::string(500, 'c') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    EXPECT_TRUE(c.WaitClosed(milliseconds(2000)));
    EXPECT_EQ(c.got().rfind("HTTP/1.1 413", 0), 0u) << c.got();
    EXPECT_EQ(ran.load(), 0);
  }
  {
    SCOPED_TRACE("a chunked upload that goes on and on is cut without reading it all");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
    size_t sent = 0;
    for (int i = 0; i < 20000 && c.Send(chunk); i++) sent += 0x2000;
    EXPECT_TRUE(c.WaitClosed(milliseconds(2000)));
    EXPECT_LT(sent, size_t{64} << 20);  // the server stopped taking it long before
    EXPECT_EQ(ran.load(), 0);
  }
  {
    SCOPED_TRACE("within the limit, chunked or not, the handler gets it all");
    auto c = s.Client();
    auto plain = c->Post("/count", std::string(1000, 'a'), "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "1000");
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send("POST /count HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_TRUE(raw.ReadUntil("\r\n\r\n5", milliseconds(2000))) << raw.got();
  }
}

TEST(HttpEngine, FramingATrustingServerCouldMisreadIsRefused) {
  Router r;
  HealthRoutes(r);
  Served s(r);
  const std::string head = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"two differing lengths", head + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"},
      {"a malformed length", head + "Content-Length: 3x\r\n\r\nabc"},
      {"a negative length", head + "Content-Length: -3\r\n\r\nabc"},
      {"chunked twice in one header", head + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked in two headers", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a coding we do not know", head + "Transfer-Encoding: gzip\r\n\r\nabc"},
      {"a malformed chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
      {"a negative chunk size", head + "Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send(c.request));
    EXPECT_TRUE(raw.WaitClosed(milliseconds(2000)));
    EXPECT_EQ(raw.got().rfind("HTTP/1.1 400", 0), 0u) << raw.got();
  }
  // Equal lengths repeated are one length.
  Raw same(s.port());
  ASSERT_TRUE(same.Send(head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_TRUE(same.ReadUntil("\r\n\r\n3", milliseconds(2000))) << same.got();
}

TEST(HttpEngine, UnknownMethodsAreAnsweredNotHung) {
  Router r;
  HealthRoutes(r);
  Served s(r);
  for (const char* req : {"BREW /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "BREW /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nmilk"}) {
    SCOPED_TRACE(req);
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send(req));
    EXPECT_TRUE(raw.ReadUntil("Method Not Allowed\n", milliseconds(2000))) << raw.got();
    EXPECT_EQ(raw.got().rfind("HTTP/1.1 405", 0), 0u) << raw.got();
    EXPECT_NE(raw.got().find("Allow: GET, HEAD\r\n"), std::string::npos) << raw.got();
  }
}

TEST(HttpEngine, RangesOnlyForFiles) {
  vendara_test::TempDir dir;
  const std::string path = dir.str("ranged.txt");
  {
    std::ofstream f(path, std::ios::binary);
    f << "0123456789";
  }
  Router r;
  HealthRoutes(r);
  ASSERT_TRUE(r.Handle("GET /file", [&](Request& q, Response& res) { res.File(q, path); }).ok());
  Served s(r);
  auto c = s.Client();

  auto health = c->Get("/health", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "vendara");

  struct Case {
    std::string range;
    int status;
    std::string body;           // exact body, or "" to check `parts`
    std::vector<std::string> parts;  // pieces a multipart body must hold
  };
  const std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", {}},
      {"bytes=7-", 206, "789", {}},
      {"bytes=-2", 206, "89", {}},
      {"bytes=5-100", 206, "56789", {}},
      {"bytes=0-1,4-5", 206, "", {"Content-Range: bytes 0-1/10\r\n\r\n01\r\n", "Content-Range: bytes 4-5/10\r\n\r\n45\r\n"}},
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8", 200, "0123456789", {}},  // past the cap: whole file
      {"bytes=20-30", 416, "", {}},
      {"bytes=x-y", 200, "0123456789", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    auto res = c->Get("/file", {{"Range", k.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (!k.body.empty() || k.parts.empty()) {
      EXPECT_EQ(res->body, k.body);
    }
    for (const std::string& p : k.parts) EXPECT_NE(res->body.find(p), std::string::npos) << res->body;
  }
}

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

TEST(HttpEngine, PushStreamsHoldNoThread) {
  Router r;
  HealthRoutes(r);
  std::mutex mu;
  std::vector<std::shared_ptr<base::PushStream>> streams;
  std::atomic<int> closed{0};
  ASSERT_TRUE(r.Handle("GET /events", [&](Request&, Response& res) {
                 auto p = res.Push("text/event-stream");
                 p->OnClose([&] { closed++; });
                 std::lock_guard lk(mu);
                 streams.push_back(p);
               }).ok());
  ServerOptions o;
  o.Threads = 1;  // every stream would starve the rest if it held one
  Served s(r, o);
  const int kStreams = 6;
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kStreams; i++) {
    clients.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(clients.back()->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(clients.back()->ReadUntil("\r\n\r\n", milliseconds(2000)));
    EXPECT_NE(clients.back()->got().find("Transfer-Encoding: chunked"), std::string::npos);
  }
  const int threads = ThreadCount();
  auto health = s.Client()->Get("/health");  // the one pool thread is free
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "vendara");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(streams.size(), static_cast<size_t>(kStreams));
  }
  std::thread writer([&] {
    std::lock_guard lk(mu);
    for (int n = 1; n <= 3; n++) {
      for (auto& p : streams) EXPECT_TRUE(p->Write("data: " + std::to_string(n) + "\n\n"));
    }
    for (auto& p : streams) p->Close();
  });
  writer.join();
  for (auto& c : clients) {
    EXPECT_TRUE(c->WaitClosed(milliseconds(100)) || c->ReadUntil("0\r\n\r\n", milliseconds(2000))) << c->got();
    for (int n = 1; n <= 3; n++) EXPECT_NE(c->got().find("data: " + std::to_string(n) + "\n\n"), std::string::npos);
    EXPECT_NE(c->got().find("\r\n0\r\n\r\n"), std::string::npos) << c->got();  // the body ended
  }
  EXPECT_LE(ThreadCount(), threads + 1);  // at most the writer, already joined
  EXPECT_EQ(closed.load(), kStreams);
  std::lock_guard lk(mu);
  EXPECT_FALSE(streams[0]->Write("late"));
}

TEST(HttpEngine, StopEndsOpenStreamsAndKeptConnections) {
  Router r;
  HealthRoutes(r);
  std::shared_ptr<base::PushStream> stream;
  ASSERT_TRUE(r.Handle("GET /events", [&](Request&, Response& res) { stream = res.Push("text/event-stream"); }).ok());
  auto s = std::make_unique<Served>(r);
  Raw events(s->port()), kept(s->port());
  ASSERT_TRUE(events.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(events.ReadUntil("\r\n\r\n", milliseconds(2000)));
  ASSERT_TRUE(kept.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(kept.ReadUntil("vendara", milliseconds(2000)));
  auto t0 = Clock::now();
  s->server().Stop();
  EXPECT_LT(Elapsed(t0), 1000.0);
  EXPECT_TRUE(events.WaitClosed(milliseconds(1000)));
  EXPECT_TRUE(kept.WaitClosed(milliseconds(1000)));
  EXPECT_TRUE(stream->Closed());
  EXPECT_FALSE(stream->Write("after stop"));
}

double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

TEST(HttpEngine, IdleConnectionsCostNoCpu) {
  Router r;
  HealthRoutes(r);
  Served s(r);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 100; i++) {
    idle.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(idle.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ReadUntil("vendara", milliseconds(2000)));
  }
  double before = CpuMs();
  std::this_thread::sleep_for(milliseconds(2000));  // the span measured
  double used = CpuMs() - before;
  // An engine that polled its connections would burn a core (2000 ms
  // here); one that sleeps until something happens uses next to nothing.
  // 100 ms (5 % of the span) leaves room for a fully busy machine.
  EXPECT_LT(used, 100.0) << used << " ms of CPU in two idle seconds";
}

// A body sent whole, the answer read only afterwards (the way most clients
// send): the upload past the limit is drained, so the 413 is always read,
// never lost to a reset. From many connections at once, many times over,
// for both framings.
TEST(HttpEngine, RefusedUploadsSentWholeStillReadTheir413) {
  constexpr size_t kLimit = 256 << 10;
  Router r;
  std::atomic<int> got_body{0};
  ASSERT_TRUE(r.Handle("POST /up", [&](Request& q, Response& res) {
                 if (q.Body().ok()) got_body++;
                 res.Text(200, "stored");
               }, {.BodyLimit = kLimit}).ok());
  Served s(r);
  const std::string body(4 * kLimit, 'u');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 0x8000) chunked += "8000\r\n" + body.substr(at, 0x8000) + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;     // the framing
    std::string request;  // head and whole body
  } cases[] = {
      {"Content-Length", "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body},
      {"chunked", "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0};
    std::mutex mu;
    std::string wrong;  // the first answer that was not the 413
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
      clients.emplace_back([&] {
        for (int i = 0; i < 25; i++) {
          std::string got = httptest::rawExchange(s.port(), c.request);
          if (got.rfind("HTTP/1.1 413", 0) == 0 && got.find("\r\n\r\nhttp: request body too large\n") != std::string::npos) {
            answered++;
          } else {
            std::lock_guard lk(mu);
            if (wrong.empty()) wrong = got.empty() ? "(reset, nothing read)" : got.substr(0, 200);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), 200) << wrong;
    EXPECT_EQ(got_body.load(), 0);
  }
}

TEST(HttpEngine, TheDrainOfARefusedUploadIsBounded) {
  Router r;
  HealthRoutes(r);  // POST /small takes 1000 bytes; its drain stops a little past 1 MiB
  ServerOptions o;
  o.MaxConnections = 2;
  o.IdleTimeout = milliseconds(300);
  Served s(r, o);
  {
    SCOPED_TRACE("an upload far past the bound: the 413 at once, then the connection is cut");
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n"));
    ASSERT_TRUE(c.ReadUntil("too large\n", milliseconds(2000))) << c.got();
    EXPECT_EQ(c.got().rfind("HTTP/1.1 413", 0), 0u) << c.got();
    const std::string piece(64 << 10, 'p');
    size_t sent = 0;
    while (sent < (size_t{256} << 20) && c.Send(piece)) sent += piece.size();
    EXPECT_LT(sent, size_t{32} << 20);  // cut soon after the bound, not read to the end
  }
  {
    SCOPED_TRACE("lingering sockets count against the cap and end when their client pauses");
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < 2; i++) {
      held.push_back(std::make_unique<Raw>(s.port()));
      ASSERT_TRUE(held.back()->Send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n"));
      ASSERT_TRUE(held.back()->WaitClosed(milliseconds(2000)));  // the 413, then our end
      EXPECT_EQ(held.back()->got().rfind("HTTP/1.1 413", 0), 0u) << held.back()->got();
    }
    auto t0 = Clock::now();
    Raw refused(s.port());
    refused.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(refused.WaitClosed(milliseconds(200)));  // both places are still taken
    EXPECT_EQ(refused.got(), "");
    bool served = false;  // the two sent nothing for IdleTimeout: their places come free
    while (!served && Elapsed(t0) < 3000) {
      Raw again(s.port());
      again.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      served = again.ReadUntil("vendara", milliseconds(50));
      if (!served) std::this_thread::sleep_for(milliseconds(20));  // the pace of retries
    }
    EXPECT_TRUE(served);
    EXPECT_GE(Elapsed(t0), 250.0);
  }
}

// A handler's context ends when its client goes before the answer is
// complete: while the handler runs, and while a Push answer waits for its
// next bytes after the handler has returned; not before.
TEST(HttpEngine, RequestContextsEndWhenTheClientGoes) {
  Router r;
  std::promise<base::Context> running;
  ASSERT_TRUE(r.Handle("GET /long", [&](Request& q, Response& res) {
                 running.set_value(q.Ctx());
                 q.Ctx().WaitUntil(Clock::now() + std::chrono::seconds(20));
                 res.Text(200, q.Ctx().Done() ? "cancelled" : "timed out");
               }).ok());
  std::shared_ptr<base::PushStream> pushed;
  std::promise<base::Context> streaming;
  ASSERT_TRUE(r.Handle("GET /events", [&](Request& q, Response& res) {
                 pushed = res.Push("text/event-stream");
                 pushed->Write("data: first\n\n");
                 streaming.set_value(q.Ctx());
               }).ok());
  Served s(r);
  {
    SCOPED_TRACE("a handler that runs when its client closes");
    auto c = std::make_unique<Raw>(s.port());
    ASSERT_TRUE(c->Send("GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto f = running.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    base::Context ctx = f.get();
    EXPECT_FALSE(ctx.Done());
    c.reset();
    EXPECT_TRUE(ctx.WaitUntil(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(ctx.Err().message(), "context canceled");
  }
  {
    SCOPED_TRACE("a parked push stream: still live after the handler returned, ended by the close");
    auto c = std::make_unique<Raw>(s.port());
    ASSERT_TRUE(c->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto f = streaming.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    base::Context ctx = f.get();
    ASSERT_TRUE(c->ReadUntil("data: first", milliseconds(2000))) << c->got();
    std::promise<void> closed;
    pushed->OnClose([&] { closed.set_value(); });
    EXPECT_FALSE(ctx.Done());  // the answer goes on
    EXPECT_FALSE(pushed->Closed());
    c.reset();
    EXPECT_TRUE(ctx.WaitUntil(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(pushed->Write("data: late\n\n"));
  }
}

TEST(HttpEngine, RequestContextsOutliveACompleteAnswerAndEndAtStop) {
  Router r;
  std::mutex mu;
  std::vector<base::Context> seen;
  ASSERT_TRUE(r.Handle("GET /kept", [&](Request& q, Response& res) {
                 std::lock_guard lk(mu);
                 seen.push_back(q.Ctx());
                 res.Text(200, "kept");
               }).ok());
  ServerOptions o;
  o.MaxConnections = 1;  // the second client is served once the first one's close is through
  auto s = std::make_unique<Served>(r, o);
  {
    Raw first(s->port());
    ASSERT_TRUE(first.Send("GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(first.ReadUntil("kept", milliseconds(2000))) << first.got();
  }  // closed by the client after its answer was complete
  bool served = false;
  for (int i = 0; i < 100 && !served; i++) {
    Raw second(s->port());
    second.Send("GET /kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    served = second.ReadUntil("kept", milliseconds(50));
  }
  ASSERT_TRUE(served);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Done());
  s->server().Stop();
  for (const base::Context& ctx : seen) EXPECT_TRUE(ctx.Done());
}

// Heads framed in a way a server in front of us, or a guard, could read
// differently: 400 at once and the connection closed, not a wait for a
// time-out (the server's own time-outs here are a minute long).
TEST(HttpEngine, StrictFramingIsRefusedAtOnce) {
  Router r;
  HealthRoutes(r);
  ServerOptions o;
  o.HeaderTimeout = milliseconds(60000);
  o.IdleTimeout = milliseconds(60000);
  Served s(r, o);
  struct Case {
    const char* name;
    std::string request;
    int want;  // 400, or 200 for heads that pass
  };
  const std::string post = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"a blank before a colon", post + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a tab before a colon", "GET /health HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n", 400},
      {"a blank inside a name", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX A: b\r\n\r\n", 400},
      {"a bare CR inside a value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rX-B: b\r\n\r\n", 400},
      {"a control character in a value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x01" "b\r\n\r\n", 400},
      {"DEL in a value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\x7f\r\n\r\n", 400},
      {"Content-Length and Transfer-Encoding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"two Host headers", "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"a user part in the Host", "GET /health HTTP/1.1\r\nHost: localhost:1@evil.example\r\n\r\n", 400},
      {"a name in brackets", "GET /health HTTP/1.1\r\nHost: [localhost]\r\n\r\n", 400},
      {"a port that is no number", "GET /health HTTP/1.1\r\nHost: localhost:80x\r\n\r\n", 400},
      {"a user part in an absolute target", "GET http://localhost@evil.example/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"a request line without a version", "GET /health\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a request line with a field too many", "GET /health HTTP/1.1 x\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a target that is no path", "GET health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a method that is no token", "GE(T /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"a bracketed IPv6 host with a port", "GET /health HTTP/1.1\r\nHost: [::1]:2007\r\n\r\n", 200},
      {"the bare ::1", "GET /health HTTP/1.1\r\nHost: ::1\r\n\r\n", 200},
      {"an empty port", "GET /health HTTP/1.1\r\nHost: localhost:\r\n\r\n", 200},
      {"an empty Host", "GET /health HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"an absolute target", "GET http://localhost:2007/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send(c.request));
    if (c.want == 400) {
      EXPECT_TRUE(raw.WaitClosed(milliseconds(5000)));
      EXPECT_EQ(raw.got().rfind("HTTP/1.1 400", 0), 0u) << raw.got();
    } else {
      EXPECT_TRUE(raw.ReadUntil("vendara", milliseconds(5000))) << raw.got();
      EXPECT_EQ(raw.got().rfind("HTTP/1.1 200", 0), 0u) << raw.got();
    }
  }
}

// The host of a request is the authority of an absolute-form target, which
// the Host header cannot override: every guard judges that one value.
TEST(HttpEngine, AnAbsoluteTargetIsJudgedByItsAuthority) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /page", [](Request& q, Response& res) { res.Text(200, "page for " + q.Host()); },
                       {.Check = base::LocalPageCheck("served on this computer only")})
                  .ok());
  Served s(r);
  {
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send("GET http://evil.example/page HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(raw.ReadUntil("only\n", milliseconds(5000))) << raw.got();
    EXPECT_EQ(raw.got().rfind("HTTP/1.1 403", 0), 0u) << raw.got();
  }
  {
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send("GET http://localhost:2007/page HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
    EXPECT_TRUE(raw.ReadUntil("page for localhost:2007", milliseconds(5000))) << raw.got();
  }
}

// A foreign Host, a foreign Origin or a wrong content type is refused from
// the headers: the answer comes before any of the body is sent, and
// nothing of it is kept.
TEST(HttpEngine, GuardsAnswerBeforeTheBodyIsSent) {
  Router r;
  std::atomic<int> ran{0};
  base::LocalJSONGuardOptions g;
  g.HostRefusal = "served here only";
  ASSERT_TRUE(r.Handle("POST /api", [&](Request& q, Response& res) {
                 ran++;
                 res.Text(200, std::to_string(q.Body()->size()));
               }, {.BodyLimit = size_t{32} << 20, .Check = base::LocalJSONCheck(g)}).ok());
  Served s(r);
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  };
  const std::string len = "Content-Length: 31457280\r\n";  // 30 MiB, never sent
  const Case cases[] = {
      {"a foreign Host", "POST /api HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n" + len + "\r\n",
       "HTTP/1.1 403"},
      {"a foreign Origin", "POST /api HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
                           "Content-Type: application/json\r\n" + len + "\r\n", "HTTP/1.1 403"},
      {"no JSON", "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n" + len + "\r\n",
       "HTTP/1.1 415"},
      {"chunked from a foreign Host", "POST /api HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(s.port());
    ASSERT_TRUE(raw.Send(c.head));
    EXPECT_TRUE(raw.ReadUntil("\r\n\r\n", milliseconds(5000))) << raw.got();
    EXPECT_EQ(raw.got().rfind(c.want, 0), 0u) << raw.got();
    EXPECT_NE(raw.got().find("Connection: close"), std::string::npos) << raw.got();
  }
  EXPECT_EQ(ran.load(), 0);
  Raw ok(s.port());
  ASSERT_TRUE(ok.Send("POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2\r\n\r\n{}"));
  EXPECT_TRUE(ok.ReadUntil("\r\n\r\n2", milliseconds(5000))) << ok.got();
}

// Bodies in flight share one memory budget: past it a body is answered
// 503 from its headers (a chunked one once it ends), and a body fits again
// once the memory is back.
TEST(HttpEngine, BodiesInFlightShareOneMemoryBudget) {
  Router r;
  HealthRoutes(r);
  ASSERT_TRUE(r.Handle("POST /up", [](Request& q, Response& res) { res.Text(200, std::to_string(q.Body()->size())); },
                       {.BodyLimit = size_t{4} << 20}).ok());
  ServerOptions o;
  o.BodyMemory = size_t{1} << 20;
  Served s(r, o);
  const std::string head = "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800000\r\n\r\n";
  // Holds 800,000 of the 1 MiB while it sends. Its headers are taken on an
  // event thread of their own, so the "100 Continue" it asks for is what
  // shows they are in (and the memory held) before the others come.
  Raw held(s.port());
  ASSERT_TRUE(held.Send("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800000\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(held.ReadUntil("100 Continue\r\n\r\n", milliseconds(5000))) << held.got();
  ASSERT_TRUE(held.Send(std::string(400000, 'a')));
  {
    SCOPED_TRACE("a second body that does not fit: 503 before it is sent");
    Raw refused(s.port());
    ASSERT_TRUE(refused.Send(head));
    EXPECT_TRUE(refused.ReadUntil("try again\n", milliseconds(5000))) << refused.got();
    EXPECT_EQ(refused.got().rfind("HTTP/1.1 503", 0), 0u) << refused.got();
  }
  {
    SCOPED_TRACE("a chunked body that grows past what is left: 503 once it ends");
    Raw chunked(s.port());
    std::string req = "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; i++) req += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(chunked.Send(req));
    EXPECT_TRUE(chunked.WaitClosed(milliseconds(5000)));
    EXPECT_EQ(chunked.got().rfind("HTTP/1.1 503", 0), 0u) << chunked.got();
  }
  {
    SCOPED_TRACE("bodies without a body are not held up");
    Raw health(s.port());
    ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(health.ReadUntil("vendara", milliseconds(5000)));
  }
  ASSERT_TRUE(held.Send(std::string(400000, 'a')));
  EXPECT_TRUE(held.ReadUntil("\r\n\r\n800000", milliseconds(5000))) << held.got();
  bool fits = false;  // the budget comes back once the answer is out
  for (int i = 0; i < 50 && !fits; i++) {
    Raw again(s.port());
    ASSERT_TRUE(again.Send(head + std::string(800000, 'b')));
    fits = again.ReadUntil("\r\n\r\n800000", milliseconds(5000));
    if (!fits) std::this_thread::sleep_for(milliseconds(20));  // the pace of retries
  }
  EXPECT_TRUE(fits);
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Forty clients that each send 30 MiB of a 32 MiB upload at once and then
// trickle the rest fast enough for the slow-body rule: the server holds no
// more than its memory budget for them (the rest are refused from their
// headers and drained), not 40 bodies. The process's resident memory is
// sampled throughout; the budget is 48 MiB, the bound 64 MiB above idle.
TEST(HttpEngine, FortyHeldUploadsStayWithinTheMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here";
#endif
  constexpr size_t kSent = size_t{30} << 20;
  Router r;
  HealthRoutes(r);
  std::atomic<int> ran{0};
  ASSERT_TRUE(r.Handle("POST /products/upload", [&](Request&, Response& res) {
                 ran++;
                 res.Text(200, "ok");
               }, {.BodyLimit = size_t{32} << 20}).ok());
  Served s(r);
  const std::string payload(kSent, 'x');  // touched before the idle figure
  std::this_thread::sleep_for(milliseconds(200));
  const long idle = RssKiB();
  long peak = idle;

  const std::string head = "POST /products/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(kSent + (1 << 20)) + "\r\n\r\n";
  struct Client {
    int fd = -1;
    size_t sent = 0;  // of head + payload
    bool done = false;
  };
  std::vector<Client> cs(40);
  for (Client& c : cs) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress
  }
  // Everything at once: each socket takes what the server reads of it.
  const size_t total = head.size() + kSent;
  const auto until = Clock::now() + std::chrono::seconds(60);
  size_t finished = 0;
  char sink[4096];
  while (finished < cs.size() && Clock::now() < until) {
    std::vector<pollfd> ps;
    for (Client& c : cs) ps.push_back({c.fd, static_cast<short>(c.done ? POLLIN : POLLIN | POLLOUT), 0});
    ::poll(ps.data(), ps.size(), 100);
    for (size_t i = 0; i < cs.size(); i++) {
      Client& c = cs[i];
      if (ps[i].revents & POLLIN) (void)::recv(c.fd, sink, sizeof sink, 0);  // a refusal, kept out of the way
      if (c.done || !(ps[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      while (c.sent < total) {
        const char* from = c.sent < head.size() ? head.data() + c.sent : payload.data() + (c.sent - head.size());
        size_t n = c.sent < head.size() ? head.size() - c.sent : total - c.sent;
        ssize_t w = ::send(c.fd, from, std::min<size_t>(n, 1 << 20), MSG_NOSIGNAL);
        if (w <= 0) break;
        c.sent += static_cast<size_t>(w);
      }
      if (c.sent >= total || (ps[i].revents & (POLLERR | POLLHUP))) {
        c.done = true;
        finished++;
      }
    }
    peak = std::max(peak, RssKiB());
  }
  // Then the trickle: 2 KiB a second each, for three seconds.
  for (int tick = 0; tick < 15; tick++) {
    for (Client& c : cs) (void)::send(c.fd, payload.data(), 400, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(200));  // the pace of the trickle
    peak = std::max(peak, RssKiB());
  }
  for (Client& c : cs) ::close(c.fd);
  EXPECT_EQ(ran.load(), 0);  // no body was complete
  const double above_mib = static_cast<double>(peak - idle) / 1024.0;
  RecordProperty("rss_above_idle_mib", std::to_string(above_mib));
  EXPECT_LT(above_mib, 64.0) << "resident memory rose " << above_mib << " MiB";
}

// A client that sends much of a body at once and then trickles is cut in
// the first window that brings too little, not only once the average from
// the start falls below the floor.
TEST(HttpEngine, ASlowBodyIsCutInAnyWindow) {
  Router r;
  HealthRoutes(r);
  ASSERT_TRUE(r.Handle("POST /upload", [](Request& q, Response& res) { res.Text(200, std::to_string(q.Body()->size())); },
                       {.BodyLimit = size_t{4} << 20}).ok());
  ServerOptions o;
  o.BodyGrace = milliseconds(300);
  o.MinBodyRate = 1000;
  Served s(r, o);
  Raw c(s.port());
  // 1 MB at once would keep a 100-byte-a-second trickle above the average
  // floor for some 1,000 s.
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n" +
                     std::string(1000000, 'a')));
  auto t0 = Clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) {
    c.Send("0123456789");
    closed = c.WaitClosed(milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Elapsed(t0), 8000.0);
}

// A quick route is answered where it arrives: with every pool thread held
// by a slow handler and more waiting for one, /health still answers.
TEST(HttpEngine, QuickRoutesDoNotWaitBehindHandlers) {
  Router r;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(r.Handle("GET /health", [](Request&, Response& res) { res.Text(200, "vendara"); }, {.Quick = true}).ok());
  ASSERT_TRUE(r.Handle("GET /slow", [&](Request&, Response& res) {
                 std::unique_lock lk(mu);
                 cv.wait(lk, [&] { return release; });
                 res.Text(200, "slow");
               }).ok());
  ServerOptions o;
  o.Threads = 2;
  o.QueueLimit = 64;
  auto s = std::make_unique<Served>(r, o);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 20; i++) {
    slow.push_back(std::make_unique<Raw>(s->port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(milliseconds(200));  // the slow ones take the pool and its queue
  Raw health(s->port());
  ASSERT_TRUE(health.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(health.ReadUntil("vendara", milliseconds(5000))) << health.got();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : slow) EXPECT_TRUE(c->ReadUntil("slow", milliseconds(5000)));
}

// The name of the thread this runs on.
std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A connection alone on its event thread has its handler run there instead
// of on the pool; a handler that blocks there holds only its own client,
// since new connections go to the other loops, even when every loop holds
// as many as the blocked one. With one event thread there is none to spare:
// handlers go to the pool.
TEST(HttpEngine, ALoneConnectionsHandlerRunsOnItsEventThreadAndHoldsNoOther) {
  for (size_t threads : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE("event threads: " + std::to_string(threads));
    Router r;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::promise<std::string> blocked;
    ASSERT_TRUE(r.Handle("GET /block", [&](Request&, Response& res) {
                   blocked.set_value(ThreadName());
                   std::unique_lock lk(mu);
                   cv.wait(lk, [&] { return release; });
                   res.Text(200, "released");
                 }).ok());
    ASSERT_TRUE(r.Handle("GET /where", [](Request&, Response& res) { res.Text(200, "<" + ThreadName() + ">"); }).ok());
    ASSERT_TRUE(r.Handle("GET /health", [](Request&, Response& res) { res.Text(200, "vendara"); }, {.Quick = true}).ok());
    ServerOptions o;
    o.EventThreads = threads;
    Served s(r, o);
    // One idle client on every loop but one; the blocking one takes that.
    std::vector<std::unique_ptr<Raw>> idle;
    for (size_t i = 0; i + 1 < threads; i++) {
      idle.push_back(std::make_unique<Raw>(s.port()));
      ASSERT_TRUE(idle.back()->connected());
    }
    std::this_thread::sleep_for(milliseconds(50));  // placed before the next one comes
    Raw a(s.port());
    ASSERT_TRUE(a.Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto f = blocked.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get() == "vd-http", threads == 1) << "a lone client's handler runs on its event thread";
    for (size_t i = 0; i < 2 * threads + 2; i++) {
      Raw b(s.port());
      ASSERT_TRUE(b.Send("GET /where HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_TRUE(b.ReadUntil(">", milliseconds(5000))) << "client " << i << ": " << b.got();
      Raw c(s.port());
      ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_TRUE(c.ReadUntil("vendara", milliseconds(5000))) << "client " << i << ": " << c.got();
    }
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(a.ReadUntil("released", milliseconds(5000))) << a.got();
  }
}

// A handler that takes longer than the write time-out still has its answer
// sent, on its event thread and on the pool alike: the time-out is for a
// client that takes nothing, not for the handler's own time.
TEST(HttpEngine, AHandlerLongerThanTheWriteTimeOutIsStillAnswered) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /long", [](Request&, Response& res) {
                 std::this_thread::sleep_for(milliseconds(1600));
                 res.Text(200, "done");
               }).ok());
  for (size_t threads : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE("event threads: " + std::to_string(threads));
    ServerOptions o;
    o.EventThreads = threads;
    o.WriteTimeoutSec = 1;
    Served s(r, o);
    Raw a(s.port());
    ASSERT_TRUE(a.Send("GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(a.ReadUntil("done", milliseconds(10000))) << a.got();
  }
}

// Clients that connect together are dealt over the event threads, one
// each, not left to whichever thread woke first: a quick route answers on
// the thread its connection is on and names it.
TEST(HttpEngine, ConnectionsAreSpreadOverTheEventThreads) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /thread/{round}", [](Request& q, Response& res) {
                 const std::string round = q.PathValue("round");
                 res.Text(200, "<" + round + " on " +
                                   std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + " " +
                                   round + ">");
               }, {.Quick = true}).ok());
  ServerOptions o;
  o.EventThreads = 6;
  Served s(r, o);
  std::vector<std::unique_ptr<Raw>> conns;
  for (size_t i = 0; i < o.EventThreads; i++) {
    conns.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(conns.back()->connected());
  }
  // Each connection answers twice, on one thread; the threads differ.
  std::set<std::string> threads;
  for (auto& c : conns) {
    std::string first;
    for (std::string round : {"1", "2"}) {
      ASSERT_TRUE(c->Send("GET /thread/" + round + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(c->ReadUntil(" " + round + ">", milliseconds(5000))) << c->got();
      const std::string mark = "<" + round + " on ";
      const size_t at = c->got().find(mark) + mark.size();
      const std::string id = c->got().substr(at, c->got().find(" " + round + ">", at) - at);
      if (first.empty()) first = id;
      EXPECT_EQ(id, first) << "a connection stays on its thread";
    }
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), o.EventThreads) << "each connection has a thread of its own";
}

// A route's own answer to a body past its limit, before the body is read;
// its handler never runs.
TEST(HttpEngine, ARouteAnswersAnOverLimitBodyInItsOwnForm) {
  Router r;
  std::atomic<int> ran{0};
  ASSERT_TRUE(r.Handle("POST /rpc", [&](Request&, Response& res) {
                 ran++;
                 res.Text(200, "ran");
               }, {.BodyLimit = 1000, .TooLarge = [](Request&, Response& res) {
                 res.Json(413, base::Json{{"error", "request too large"}});
               }}).ok());
  Served s(r);
  {
    Raw c(s.port());
    ASSERT_TRUE(c.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000000\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("}\n", milliseconds(5000))) << c.got();
    EXPECT_EQ(c.got().rfind("HTTP/1.1 413", 0), 0u) << c.got();
    EXPECT_NE(c.got().find("{\"error\":\"request too large\"}"), std::string::npos) << c.got();
  }
  {
    Raw c(s.port());
    std::string req = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; i++) req += "1f4\r\n" + std::string(500, 'c') + "\r\n";
    ASSERT_TRUE(c.Send(req + "0\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("}\n", milliseconds(5000))) << c.got();
    EXPECT_NE(c.got().find("{\"error\":\"request too large\"}"), std::string::npos) << c.got();
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(HttpRequest, BuiltFromPlainData) {
  base::Headers h{{"Host", "localhost:2007"}, {"content-type", "application/x-www-form-urlencoded"}};
  Request q("POST", "http://localhost:2007/a%20b/c?x=1&y=two+words", h, "k=v", "127.0.0.1:5000", base::Background(), 5);
  EXPECT_EQ(q.Method(), "POST");
  EXPECT_EQ(q.Path(), "/a b/c");
  EXPECT_EQ(q.RawPath(), "/a%20b/c");
  EXPECT_EQ(q.Query("y"), "two words");
  EXPECT_EQ(q.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(q.RemoteAddr(), "127.0.0.1:5000");
  EXPECT_EQ(q.PostFormValue("k"), "v");
  q.SetBodyLimit(2);
  EXPECT_TRUE(q.Body().error().Is(base::ErrBodyTooLarge()));

  Request unread("POST", "/up", {}, "", "", base::Background());
  EXPECT_TRUE(unread.Body().ok());
  unread.MarkBodyUnread();
  EXPECT_TRUE(unread.Body().error().Is(base::ErrBodyTooLarge()));

  // An absolute-form target names the host; the Host header does not.
  Request absolute("GET", "http://evil.example:80/x", {{"Host", "localhost"}}, "", "", base::Background());
  EXPECT_EQ(absolute.Host(), "evil.example:80");
  Request origin("GET", "/x", {{"Host", "localhost"}}, "", "", base::Background());
  EXPECT_EQ(origin.Host(), "localhost");
}

}  // namespace
