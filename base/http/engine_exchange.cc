#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/http/engine_internal.h"
#include "base/http/framing.h"
#include "base/strings.h"

namespace base {

using namespace http_internal;

namespace {

// A blocking writer over a PushStream, for Response::Stream functions.
class PushWriter : public StreamWriter {
 public:
  explicit PushWriter(std::shared_ptr<PushStream> p) : push_(std::move(p)) {}
  bool Write(std::string_view data) override {
    // Waits while the client is behind, so a fast producer cannot queue
    // past the stream's cap.
    if (!push_->WaitRoom(PushStream::kMaxQueued / 4)) return false;
    return push_->Write(data);
  }

 private:
  std::shared_ptr<PushStream> push_;
};

}  // namespace

MHD_Result HttpServer::Engine::AccessCb(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                           const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto* e = static_cast<Engine*>(cls);
  auto* conn = static_cast<Conn*>(*con_cls);
  if (conn == nullptr || !conn->ex) return MHD_NO;
  Exchange& ex = *conn->ex;
  if (!ex.started) {
    ex.started = true;
    ex.method = method ? method : "";
    return e->HeadersDone(c, conn, ex);
  }
  if (*upload_data_size > 0) {
    size_t n = *upload_data_size;
    *upload_data_size = 0;
    conn->got += n;
    if (!ex.over && ex.body.size() + n <= ex.limit && (ex.framing.Length || e->HoldBody(ex, ex.body.size() + n))) {
      ex.body.reserve(e->BodyCapacity(ex, ex.body.size() + n));
      ex.body.append(upload_data, n);
      return MHD_YES;
    }
    if (!ex.over) {
      ex.over = true;
      ex.over_budget = ex.body.size() + n <= ex.limit;  // the limit held: memory ran short
      std::string().swap(ex.body);  // give the memory back at once
    }
    // MHD cannot answer in the middle of a body: the rest is dropped up
    // to a bound, so a client still sending gets its answer and no reset;
    // an upload that goes on past it is cut with its connection.
    ex.dropped += n;
    return ex.dropped <= DropLimit(ex.limit) ? MHD_YES : MHD_NO;
  }
  if (ex.ready) return e->Answer(c, conn, ex);
  if (ex.over) {
    ex.unread = true;  // closed after the answer
    if (ex.over_budget) return e->Refuse(c, kServerBusyStatus, ErrServerBusy().message(), true);
    if (!ex.req || !ex.req->Admitted()) return e->Refuse(c, 413, ErrBodyTooLarge().message(), true);
    // The route answers for itself: past its own limit through the router
    // (its TooLarge answer), past a limit its check lowered in the
    // handler's own words.
    ex.req->MarkBodyUnread(conn->got > ex.req->RouteBodyLimit());
    return e->Dispatch(c, conn, ex);
  }
  if (ex.req) ex.req->SetBody(std::move(ex.body));
  return e->Dispatch(c, conn, ex);
}

// The first Access call: headers are complete.
MHD_Result HttpServer::Engine::HeadersDone(MHD_Connection* c, Conn* conn, Exchange& ex) {
  conn->since = NowNs();
  conn->got = 0;
  conn->phase = kBody;
  Headers headers;
  MHD_get_connection_values_n(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value, size_t value_size) -> MHD_Result {
        static_cast<Headers*>(cls)->emplace(std::string(key ? key : "", key ? key_size : 0),
                                            std::string(value ? value : "", value ? value_size : 0));
        return MHD_YES;
      },
      &headers);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string remote = info && info->client_addr ? AddrText(info->client_addr) : "";

  // Framing a server in front of us could read differently, or a guard
  // could judge by the wrong field: refused before anything else.
  Result<BodyFraming> framing = CheckFraming(ex.method, ex.target, headers);
  if (!framing.ok()) {
    conn->linger = DropLimit(0);
    return Refuse(c, 400, "Bad Request", true);
  }
  ex.framing = *framing;
  const bool has_body = ex.framing.HasBody();

  // Each loop's requests hang off a context of its own, so the loops do
  // not all take the engine context's lock for every request.
  auto [ctx, cancel] = WithCancel(conn->loop != nullptr ? conn->loop->ctx : ctx_);
  {
    std::lock_guard lk(conn->mu);
    conn->cancel = std::move(cancel);
  }
  ex.req = std::make_unique<Request>(ex.method, ex.target, std::move(headers), std::string(), std::move(remote),
                                     std::move(ctx), opts_.DefaultBodyLimit);
  Request& req = *ex.req;
  ex.limit = opts_.DefaultBodyLimit;
  if (opts_.BodyLimits != nullptr) {
    // The header phase: the route's checks and limits, before any of the
    // body is read.
    auto res = std::make_unique<Response>();
    req.SetHeaderPhase(true);
    bool threw = false;
    {
      InHandler mark;
      try {
        handler_(req, *res);
      } catch (const std::exception&) {
        threw = true;
      }
    }
    req.SetHeaderPhase(false);
    if (threw) {
      ex.res = std::make_unique<Response>();
      ex.res->Error(500, "Internal Server Error");
    } else if (!req.Admitted() && res->Answered()) {
      ex.res = std::move(res);
    }
    if (ex.res) {
      // Refused from its headers: answered at once, the body left unread
      // (the connection closes after the answer and the rest is drained).
      conn->phase = kBusy;
      ex.ready = true;
      if (has_body) {
        // Drained as far as the route would have read (a 404 or 405 reads
        // nothing), so a refused upload costs no more than a taken one.
        ex.unread = true;
        std::string_view t = ex.target;
        const size_t route = opts_.BodyLimits->BodyLimitFor(ex.method, t.substr(0, t.find('?')));
        conn->linger = DropLimit(std::min(route, req.BodyLimit()));
      }
      return Answer(c, conn, ex);
    }
    if (req.Admitted()) {
      ex.limit = req.BodyLimit();
      ex.pre = std::move(res);  // what the checks set (headers) goes out with the answer
    } else {
      // The handler did not route it in its header phase: the router's
      // limit for the path, as before a body is read.
      std::string_view t = ex.target;
      ex.limit = opts_.BodyLimits->BodyLimitFor(ex.method, t.substr(0, t.find('?')));
    }
  }
  // A route without a limit of its own (its handler lowers it and answers
  // in its own words) still gets no more than the default read for it.
  if (ex.limit == std::numeric_limits<size_t>::max()) ex.limit = opts_.DefaultBodyLimit;
  req.SetBodyLimit(ex.limit);
  if (has_body &&
      (ex.limit == 0 || req.BodyPastRouteLimit() || (ex.framing.Length && *ex.framing.Length > ex.limit))) {
    // Too much to read (or no route takes a body): the handler answers
    // without it (404/405, the route's TooLarge, its own error), before the
    // client sends it; the connection closes after that answer.
    ex.unread = true;
    conn->linger = DropLimit(ex.limit);
    req.MarkBodyUnread();
    return Dispatch(c, conn, ex);
  }
  if (has_body && ex.framing.Length && !HoldBody(ex, static_cast<size_t>(*ex.framing.Length))) {
    // Memory for bodies in flight is spoken for: refused before the body
    // comes, like a body too large.
    ex.unread = true;
    conn->linger = DropLimit(ex.limit);
    return Refuse(c, kServerBusyStatus, ErrServerBusy().message(), true);
  }
  return MHD_YES;  // MHD calls again with the body (or at once, when there is none)
}

// Takes memory for the body of `ex` from the budget of bodies in flight,
// up to `total` bytes in all; false when that would pass the budget.
bool HttpServer::Engine::HoldBody(Exchange& ex, size_t total) {
  if (total <= ex.held) return true;
  const size_t more = total - ex.held;
  size_t now = body_bytes_.load();
  do {
    if (now + more > opts_.BodyMemory) return false;
  } while (!body_bytes_.compare_exchange_weak(now, now + more));
  ex.held = total;
  ex.engine = this;
  return true;
}

// The capacity to give a body about to hold `need` bytes: doubling as it
// grows, never past its declared length, so a declared length costs
// nothing until its bytes come.
size_t HttpServer::Engine::BodyCapacity(const Exchange& ex, size_t need) {
  size_t cap = ex.body.capacity();
  if (need <= cap) return cap;
  size_t grown = std::max({need, cap * 2, size_t{16} << 10});
  if (ex.framing.Length) grown = std::min<size_t>(grown, std::max<size_t>(need, *ex.framing.Length));
  return std::min(grown, std::max(need, ex.limit));
}

HttpServer::Engine::Exchange::~Exchange() {
  if (engine != nullptr && held > 0) engine->body_bytes_.fetch_sub(held);
}

std::string HttpServer::Engine::AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

// The body is complete (or not needed): the handler runs here at once for
// a quick route, or when this loop has no other connection to serve
// (RunHere), else on the pool. Handing a request to the pool costs two
// thread wake-ups, the worker's and, once it is done, this thread's, each
// after a sleep as long as the handler: on a machine whose idle cores halt
// that is more than a page's whole database read.
MHD_Result HttpServer::Engine::Dispatch(MHD_Connection* c, Conn* conn, Exchange& ex) {
  conn->phase = kBusy;
  const bool quick = ex.req && ex.req->Quick();
  if (quick || RunHere(conn->loop)) {
    Response::StreamFn fn;
    std::shared_ptr<PushStream> push;
    {
      // The loop takes new connections again once the handler is done,
      // however it ends.
      struct Here {
        Engine* engine;
        Loop* loop;
        ~Here() {
          if (loop != nullptr) engine->DoneHere(loop);
        }
      } here{this, quick ? nullptr : conn->loop};
      InHandler mark;
      RunHandler(ex, &fn, &push);
    }
    ex.ready = true;
    if (fn) {
      // A streamed body is written on the pool even for a quick route.
      Result<WorkerPool::Slot> slot = pool_.Reserve();
      if (!slot.ok()) {
        push->Close();
      } else {
        pool_.Run(std::move(*slot), [fn = std::move(fn), push] {
          InHandler mark;
          PushWriter w(push);
          fn(w);
          push->Close();
        });
      }
    }
    return Answer(c, conn, ex);
  }
  Result<WorkerPool::Slot> slot = pool_.Reserve();
  if (!slot.ok()) return Refuse(c, kServerBusyStatus, ErrServerBusy().message(), ex.unread);
  Exchange* exp = &ex;
  pool_.Run(std::move(*slot), [this, c, exp] {
    Response::StreamFn fn;
    std::shared_ptr<PushStream> push;
    {
      InHandler mark;
      RunHandler(*exp, &fn, &push);
    }
    exp->ready = true;
    int turn = kRunning;
    if (!exp->turn.compare_exchange_strong(turn, kFinished)) MHD_resume_connection(c);
    // `exp` may be gone from here on
    if (fn) {
      InHandler mark;
      PushWriter w(push);
      fn(w);
      push->Close();
    }
  });
  MHD_suspend_connection(c);
  int turn = kRunning;
  if (!ex.turn.compare_exchange_strong(turn, kSuspended)) MHD_resume_connection(c);  // it finished meanwhile
  return MHD_YES;
}

// A handler that blocks here holds only its own connection: the watcher
// places no new one on a loop that is running a handler (PickLoopLocked),
// and one loop always stays free for them. The mark goes up before the
// count is read and the watcher counts a connection in before it reads the
// mark, so of a connection placed meanwhile at least one side sees the
// other (all seq_cst).
bool HttpServer::Engine::RunHere(Loop* loop) {
  if (loop == nullptr) return false;
  if (handling_.fetch_add(1) + 1 >= loop_count_) {
    handling_.fetch_sub(1);
    return false;
  }
  loop->handling.store(true);
  if (loop->conns.load() != 1) {
    DoneHere(loop);
    return false;
  }
  return true;
}

void HttpServer::Engine::DoneHere(Loop* loop) {
  loop->handling.store(false);
  handling_.fetch_sub(1);
}

void HttpServer::Engine::RunHandler(Exchange& ex, Response::StreamFn* fn, std::shared_ptr<PushStream>* push) {
  std::unique_ptr<Response> res = ex.pre ? std::move(ex.pre) : std::make_unique<Response>();
  if (!ex.req) {
    res->Error(500, "Internal Server Error");
  } else {
    try {
      handler_(*ex.req, *res);
    } catch (const std::exception&) {
      res = std::make_unique<Response>();
      res->Error(500, "Internal Server Error");
    }
  }
  ex.req.reset();  // the body's memory goes back before the answer is sent
  if (ex.engine != nullptr && ex.held > 0) {
    ex.engine->body_bytes_.fetch_sub(ex.held);
    ex.held = 0;
  }
  if (Response::StreamFn f = res->TakeStream()) {
    *fn = std::move(f);
    *push = std::make_shared<PushStream>();
    res->SetPushHandle(*push);
  }
  ex.res = std::move(res);
}

// Queues the handler's answer.
MHD_Result HttpServer::Engine::Answer(MHD_Connection* c, Conn* conn, Exchange& ex) {
  Response& res = *ex.res;
  MHD_Response* r;
  std::shared_ptr<PushStream> push = res.PushHandle();
  std::string ctype = res.Header("Content-Type");
  if (push) {
    auto* src = new StreamSource{push, c, this};
    r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &Engine::ReadStream, src,
                                          &Engine::FreeStream);
    if (r == nullptr) {
      delete src;
      return MHD_NO;
    }
    push->Attach([c] { MHD_resume_connection(c); });
    bool stopping;
    {
      std::lock_guard lk(mu_);
      stopping = stopping_;
      if (!stopping) streams_.insert(push);
    }
    {
      std::lock_guard lk(conn->mu);
      conn->push = push;
    }
    if (stopping) push->Close();
    if (ctype.empty()) ctype = "text/plain; charset=utf-8";
  } else {
    const std::string& body = res.BodyText();
    r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    if (ctype.empty() && !body.empty()) ctype = SniffType(body);
  }
  for (const auto& [k, v] : res.AllHeaders()) {
    if (EqualFoldAscii(k, "Content-Type") || EqualFoldAscii(k, "Content-Length") ||
        EqualFoldAscii(k, "Transfer-Encoding")) {
      continue;
    }
    MHD_add_response_header(r, k.c_str(), v.c_str());
  }
  if (!ctype.empty()) MHD_add_response_header(r, "Content-Type", ctype.c_str());
  if (ex.unread) MHD_add_response_header(r, "Connection", "close");
  // From here a client that goes may have its whole answer: MHD's
  // completion notice tells, so the watcher leaves the context alone.
  if (!push) conn->answered = true;
  MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.Status()), r);
  MHD_destroy_response(r);
  return ok;
}

// An answer of the engine's own, the connection closed after it when
// `close` (a body left unread, framing we do not trust).
MHD_Result HttpServer::Engine::Refuse(MHD_Connection* c, unsigned status, std::string_view text, bool close) {
  std::string body = std::string(text) + "\n";
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (close) MHD_add_response_header(r, "Connection", "close");
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

ssize_t HttpServer::Engine::ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  auto* src = static_cast<StreamSource*>(cls);
  bool ended = false;
  MHD_Connection* c = src->c;
  size_t n = src->push->Take(buf, max, &ended, [c] { MHD_suspend_connection(c); });
  if (ended) return MHD_CONTENT_READER_END_OF_STREAM;
  return static_cast<ssize_t>(n);
}

void HttpServer::Engine::FreeStream(void* cls) {
  auto* src = static_cast<StreamSource*>(cls);
  src->push->Attach(nullptr);
  src->push->Close();  // the client has gone, or the body ended
  {
    std::lock_guard lk(src->engine->mu_);
    src->engine->streams_.erase(src->push);
  }
  delete src;
}

// What to call a body that came without a Content-Type.
std::string HttpServer::Engine::SniffType(const std::string& body) {
  std::string_view head = TrimSpace(std::string_view(body).substr(0, 512));
  std::string low = ToLowerAscii(head.substr(0, 14));
  if (low.rfind("<!doctype html", 0) == 0 || low.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  for (unsigned char ch : std::string_view(body).substr(0, 512)) {
    if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') return "application/octet-stream";
  }
  return ValidUtf8(std::string_view(body).substr(0, 512)) ? "text/plain; charset=utf-8"
                                                          : "application/octet-stream";
}

}  // namespace base
