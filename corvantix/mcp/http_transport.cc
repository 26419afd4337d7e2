/*
 * Carries JSON-RPC messages to a server over HTTP in two ways, both built on HttpChannel for
 * requests and on ReadStreamMessages for event streams. StreamableHttpTransport takes the answer
 * from the response to its POST, so the sending thread feeds the sinks, as does a background
 * listener. SseTransport posts too, but its messages arrive on one reader thread, and Start blocks
 * until that thread has learned where to post. Start puts the sinks in place and must precede
 * Send. A mutex guards the state the threads share and is released before network calls; Close
 * cancels the transport's own context to end the background stream.
 */
#include "corvantix/mcp/http_transport.h"

#include <fmt/format.h>

#include <condition_variable>
#include <utility>

#include "base/http/event_stream.h"
#include "base/strings.h"
#include "corvantix/mcp/session.h"

namespace corvantix::mcp {
namespace {

constexpr size_t kErrorBodyShown = 200;  // bytes of a failure body kept in its error
constexpr int kDefaultRetryMs = 1000;     // reconnection time of a stream that named none
constexpr int kMaxResumes = 5;            // resumptions of one answer's stream
constexpr auto kListenWait = std::chrono::seconds(1);  // longest wait for the server stream's answer

// The part of a URL up to its path: "http://host:port".
std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t path = url.find_first_of("/?#", scheme + 3);
  return base::ToLowerAscii(url.substr(0, path == std::string::npos ? url.size() : path));
}

// The error of a status that is no success, with the start of the body.
base::Error statusError(base::HttpStream& s) {
  // Decided before the body is read, so callers can test for this error whatever text the server
  // sent with it.
  if (s.Status() == 401) return ErrUnauthorized();
  std::string body;
  (void)s.ForEachChunk([&](std::string_view piece) {  // the status says enough when the body fails
    // The body never grows past the limit, so the subtraction cannot wrap. With pieces of 150 and
    // 100 bytes, the first is kept whole, the second gives 50, and the callback then returns
    // false.
    body.append(piece.substr(0, kErrorBodyShown - body.size()));
    return body.size() < kErrorBodyShown;
  });
  body = std::string(base::TrimSpace(body));
  if (body.empty()) return base::Error::New(fmt::format("HTTP {}", s.Status()));
  return base::Error::New(fmt::format("HTTP {}: {}", s.Status(), body));
}

}  // namespace

bool IsEventStream(const base::HttpStream& s) {
  // A prefix test on the lower-cased value, so parameters may follow, as in "Text/Event-Stream;
  // charset=utf-8".
  return std::string_view(base::ToLowerAscii(s.Headers().Get("Content-Type"))).starts_with("text/event-stream");
}

base::Error ReadStreamMessages(base::HttpStream& s, StreamFraming framing, size_t cap,
                               const std::function<bool(std::string_view type, std::string_view data)>& deliver,
                               const std::function<bool(const OversizedMessage&)>& oversized, StreamResume* resume) {
  RpcEnvelopeScanner scan;
  base::EventStreamSinks sinks;
  size_t maxLine = 0;  // the reader's own: the cap and room for a field name
  if (framing == StreamFraming::kEachDataLine) {
    maxLine = cap;
    sinks.line = [&](std::string_view line) {
      // Other fields and blank lines are passed over without ending the read. What follows the
      // colon is handed on untouched: "data: {}" delivers " {}" with its leading space.
      if (line.substr(0, 5) != "data:") return true;
      return deliver("message", line.substr(5));
    };
  } else {
    sinks.event = [&](const base::StreamEvent& ev) { return deliver(ev.type, ev.data); };
    // Too long to hold: looked through for the request it answers as it
    // passes, then skipped; the stream reads on.
    sinks.oversized = [&](std::string_view piece) { scan.Feed(piece); };
    sinks.oversizedEnd = [&](std::string_view type, size_t bytes) {
      // The scanner is read before it is replaced. Without the fresh one, the next oversized event
      // would be scanned on top of this one's state and could be blamed on the wrong request.
      OversizedMessage m{scan.id(), scan.hasMethod(), bytes, cap};
      scan = RpcEnvelopeScanner();
      // True keeps the stream going. An oversized event of another type, or one nobody asked to
      // hear about, is dropped silently; otherwise the callback decides.
      return type != "message" || !oversized || oversized(m);
    };
  }
  base::EventStreamReader r(cap, std::move(sinks), maxLine);
  base::Error e = base::ReadEventStream(s, r);
  // Filled in even when the read failed, so whatever id and retry time were seen before the
  // failure still reach the caller.
  if (resume != nullptr) *resume = StreamResume{r.lastEventID(), r.retryMs()};
  return e;
}

// ---------------------------------------------------------------------------
// What every HTTP transport shares

HttpChannel::HttpChannel(HttpTransportOptions o, std::shared_ptr<base::HttpClient> http)
    : o_(std::move(o)), http_(http != nullptr ? std::move(http) : std::make_shared<base::HttpClient>()) {}

base::Error HttpChannel::CheckURL() const {
  if (std::string_view(o_.url).starts_with("http://") || std::string_view(o_.url).starts_with("https://")) return {};
  return base::Error::New("mcp: server url " + base::Quote(o_.url) + " is not http or https");
}

base::HttpRequest HttpChannel::Request(const base::Context& ctx, const std::string& method,
                                       const std::string& url) const {
  base::HttpRequest req;
  req.Method = method;
  req.URL = url;
  for (const auto& [name, value] : o_.headers) req.Headers.Set(name, value);
  // Runs after the static headers are in place and gets the same header set, so it can see and
  // change them. Headers that callers set on the returned request come later still.
  if (o_.headerFunc) o_.headerFunc(ctx, &req.Headers);
  return req;
}

base::HttpRequest HttpChannel::Post(const base::Context& ctx, const std::string& url, const std::string& body) const {
  base::HttpRequest req = Request(ctx, "POST", url);
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json, text/event-stream");
  req.Body = body;
  return req;
}

base::Result<std::unique_ptr<base::HttpStream>> HttpChannel::Open(const base::Context& ctx,
                                                                   const base::HttpRequest& req) const {
  return http_->Open(ctx, req);
}

base::Result<std::string> resolveEndpoint(const std::string& streamURL, const std::string& endpoint) {
  std::string origin = originOf(streamURL);
  std::string out;
  if (endpoint.find("://") != std::string::npos) {
    out = endpoint;
  } else if (std::string_view(endpoint).starts_with("/")) {
    // The origin was lower-cased; keep the stream URL's own spelling.
    out = streamURL.substr(0, origin.size()) + endpoint;
  } else {
    size_t q = streamURL.find_first_of("?#", origin.size());
    std::string path = streamURL.substr(0, q == std::string::npos ? streamURL.size() : q);
    size_t slash = path.rfind('/');
    out = (slash == std::string::npos || slash < origin.size() ? path + "/" : path.substr(0, slash + 1)) + endpoint;
  }
  if (origin.empty() || originOf(out) != origin) {
    return base::Error::New("mcp sse: endpoint " + base::Quote(endpoint) + " is not on the server's origin");
  }
  return out;
}

// ---------------------------------------------------------------------------
// Streamable HTTP

StreamableHttpTransport::StreamableHttpTransport(HttpTransportOptions o) : ch_(std::move(o)) {
  // The listener runs under this context and not under that of the Send that opened it, so it
  // outlives that call and ends at Close.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  endLife_ = cancel;
}

// Close runs in the destructor's body, while the members that the listener thread reaches through
// `this` still exist.
StreamableHttpTransport::~StreamableHttpTransport() { Close(); }

std::string StreamableHttpTransport::SessionID() const {
  // Takes mu_, which is not recursive, so it must not be called with mu_ held.
  std::lock_guard<std::mutex> l(mu_);
  return sessionID_;
}

base::HttpRequest StreamableHttpTransport::request(const base::Context& ctx, const std::string& method) {
  // Built before mu_ is taken, so the caller-supplied header function does not run under the lock.
  // The session headers are set last.
  base::HttpRequest req = ch_.Request(ctx, method, ch_.options().url);
  std::lock_guard<std::mutex> l(mu_);
  if (!sessionID_.empty()) req.Headers.Set("Mcp-Session-Id", sessionID_);
  if (!protocol_.empty()) req.Headers.Set("MCP-Protocol-Version", protocol_);
  return req;
}

base::Error StreamableHttpTransport::Start(const base::Context& ctx, TransportSinks sinks) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error e = ch_.CheckURL()) return e;
  // Stored without the lock, so Start has to finish before the first Send. Nothing is sent to the
  // server here; a wrong address shows at the first message.
  sinks_ = std::move(sinks);
  return {};
}

base::Error StreamableHttpTransport::Send(const base::Context& ctx, const std::string& text,
                                          const std::function<bool()>& answered) {
  base::Error e = post(ctx, text, answered);
  // Does nothing until Initialized has set the pending flag, so the handshake's own messages do
  // not open the stream. A failed post leaves the flag set for a later Send.
  if (!e) openListener();
  return e;
}

base::Error StreamableHttpTransport::post(const base::Context& ctx, const std::string& text,
                                          const std::function<bool()>& answered) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New("mcp http: transport closed");
  }
  base::HttpRequest req = request(ctx, "POST");
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json, text/event-stream");
  req.Body = text;
  base::Result<std::unique_ptr<base::HttpStream>> opened = ch_.Open(ctx, req);
  if (!opened.ok()) return opened.error();
  base::HttpStream& s = **opened;
  // Must come before the general status check, which would turn it into a plain "HTTP 404".
  // Without a session id, a 404 does take that path.
  if (s.Status() == 404 && !SessionID().empty()) return base::Error::New("mcp session expired (HTTP 404)");
  if (s.Status() < 200 || s.Status() > 299) return statusError(s);
  if (std::string id = s.Headers().Get("Mcp-Session-Id"); !id.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    // The first id is kept; one that a later response names does not replace it.
    if (sessionID_.empty()) sessionID_ = id;
  }
  // Accepted without a body to read, so this succeeds without asking `answered`.
  if (s.Status() == 202) return {};
  if (IsEventStream(s)) {
    StreamResume resume;
    if (base::Error e = readAnswers(s, answered, &resume)) return e;
    // Returns at once when the answer has arrived or no event id was seen, so the check below
    // covers both a finished stream and one that could not be resumed.
    if (base::Error e = resumeStream(ctx, resume, answered)) return e;
    if (!answered()) return base::Error::New("mcp: the server's event stream ended without an answer");
    return {};
  }
  base::Result<std::string> body = s.ReadAll(ch_.options().cap);
  if (!body.ok()) return base::Error::Wrap(answerOverCap(ch_.options().cap).message(), body.error());
  // An empty body is fine only if the answer has come by another way or none is awaited, as
  // `answered` tells.
  if (base::TrimSpace(*body).empty()) {
    if (answered()) return {};
    return base::Error::New(fmt::format("mcp: HTTP {} without an answer", s.Status()));
  }
  sinks_.message(*body);
  return {};
}

// Serves the POST's own stream, a resumed one and the listener's. `answered` is asked after each
// event, so server requests and notifications ahead of the answer reach the sink first, and
// reading stops at the event after which it holds. Events with empty data are not passed on,
// though their id still counts for resuming.
base::Error StreamableHttpTransport::readAnswers(base::HttpStream& s, const std::function<bool()>& answered,
                                                 StreamResume* resume) {
  return ReadStreamMessages(
      s, StreamFraming::kEvents, ch_.options().cap,
      [&](std::string_view type, std::string_view data) {
        if (type == "message" && !data.empty()) sinks_.message(data);
        return !answered();
      },
      [&](const OversizedMessage& m) {
        // Reported before `answered` is asked, because the report may be what settles the request.
        sinks_.oversized(m);
        return !answered();
      },
      resume);
}

base::Error StreamableHttpTransport::resumeStream(const base::Context& ctx, StreamResume resume,
                                                  const std::function<bool()>& answered) {
  // A stream that closed before its answer but named an event id is
  // resumed with a GET carrying Last-Event-ID, after the server's retry
  // time; the server replays what was missed there.
  for (int attempt = 0; attempt < kMaxResumes && !answered() && !resume.lastEventID.empty(); ++attempt) {
    if (base::Error e = ctx.Sleep(std::chrono::milliseconds(resume.retryMs.value_or(kDefaultRetryMs)))) return e;
    // The answer may have come during the sleep, since the listener feeds the same sinks; that
    // spares a GET.
    if (answered()) return {};
    base::HttpRequest req = request(ctx, "GET");
    req.Headers.Set("Accept", "text/event-stream");
    req.Headers.Set("Last-Event-ID", resume.lastEventID);
    base::Result<std::unique_ptr<base::HttpStream>> opened = ch_.Open(ctx, req);
    if (!opened.ok()) return base::Error::Wrap("mcp: resuming the event stream", opened.error());
    base::HttpStream& s = **opened;
    if (s.Status() < 200 || s.Status() > 299) return base::Error::Wrap("mcp: resuming the event stream", statusError(s));
    if (!IsEventStream(s)) return base::Error::New("mcp: the resumed stream is not an event stream");
    StreamResume next;
    if (base::Error e = readAnswers(s, answered, &next)) return e;
    // A stream that named no new id keeps the former one. If the first ended after id 7 and the
    // next sent none, the following GET asks from 7 again. The retry time is carried over the same
    // way.
    if (!next.lastEventID.empty()) resume.lastEventID = next.lastEventID;
    if (next.retryMs.has_value()) resume.retryMs = next.retryMs;
  }
  return {};
}

void StreamableHttpTransport::Initialized(const std::string& protocolVersion) {
  std::lock_guard<std::mutex> l(mu_);
  protocol_ = protocolVersion;
  listenPending_ = true;  // opened after the next message: the initialized notification
}

void StreamableHttpTransport::openListener() {
  {
    // Test and clearing share one lock, so of several concurrent Sends just one opens the stream.
    // The flag stays cleared if the GET fails, so it is not tried again.
    std::lock_guard<std::mutex> l(mu_);
    if (!listenPending_ || closed_) return;
    listenPending_ = false;
  }
  // The server's own stream; one that offers none answers 405. Its answer
  // is awaited (briefly), so the stream is open before the next request and
  // a server that answers a later request there finds it.
  auto opened = std::make_shared<Opened>();
  if (listener_.Go(life_, [this, opened](const base::Context& ctx) { listen(ctx, opened); })) return;  // only
      // unprompted messages are lost without it
  std::unique_lock<std::mutex> l(opened->mu);
  // The predicate covers a signal sent before the wait began. On timeout the Send still succeeds
  // and the listener carries on.
  opened->cv.wait_for(l, kListenWait, [&] { return opened->done; });
}

void StreamableHttpTransport::listen(const base::Context& ctx, const std::shared_ptr<Opened>& signal) {
  auto settle = [&] {
    std::lock_guard<std::mutex> l(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  };
  base::HttpRequest req = request(ctx, "GET");
  req.Headers.Set("Accept", "text/event-stream");
  base::Result<std::unique_ptr<base::HttpStream>> opened = ch_.Open(ctx, req);
  // Signalled before the outcome is looked at, so a refusal or failed connection releases the
  // waiting Send as promptly as a success.
  settle();
  // The stream is read until the transport's context ends, as there is no single answer to wait
  // for. It passes no resume record, so a stream that closes is not reopened.
  if (!opened.ok() || (*opened)->Status() != 200 || !IsEventStream(**opened)) return;
  (void)readAnswers(**opened, [&] { return ctx.Done(); }, nullptr);  // the stream ending is no failure of a request
}

void StreamableHttpTransport::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    // Set first, so later Sends are refused. The lock is then released because the listener takes
    // it while building its request.
    closed_ = true;
  }
  endLife_();
  listener_.Stop();
  if (SessionID().empty()) return;
  // The transport's own context is already cancelled, so the DELETE needs a fresh one, bounded so
  // that closing cannot hang on a slow server.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  base::HttpRequest req = request(ctx, "DELETE");
  if (auto r = ch_.Open(ctx, req); r.ok()) (void)(*r)->ReadAll(kErrorBodyShown);  // idle sessions are forgotten anyway
  cancel();
}

// ---------------------------------------------------------------------------
// HTTP+SSE

SseTransport::SseTransport(HttpTransportOptions o) : ch_(std::move(o)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  endLife_ = cancel;
}

SseTransport::~SseTransport() { Close(); }

std::string SseTransport::Endpoint() const {
  std::lock_guard<std::mutex> l(mu_);
  return endpoint_;
}

base::Error SseTransport::Start(const base::Context& ctx, TransportSinks sinks) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error e = ch_.CheckURL()) return e;
  // The first outcome wins and later calls change nothing. The reader relies on this: after a
  // rejected endpoint it calls settle again below, and the more precise first error stays.
  auto settle = [this](std::string endpoint, base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (settled_) return;
    endpoint_ = std::move(endpoint);
    startErr_ = std::move(err);
    settled_ = true;
    cv_.notify_all();
  };
  base::Error e = reader_.Go(life_, [this, settle, sinks = std::move(sinks)](const base::Context& lctx) {
    base::HttpRequest req = ch_.Request(lctx, "GET", ch_.options().url);
    req.Headers.Set("Accept", "text/event-stream");
    base::Result<std::unique_ptr<base::HttpStream>> opened = ch_.Open(lctx, req);
    if (!opened.ok()) return settle("", opened.error());
    base::HttpStream& s = **opened;
    if (s.Status() != 200) return settle("", statusError(s));
    if (!IsEventStream(s)) {
      return settle("", base::Error::New("mcp sse: content type " + base::Quote(s.Headers().Get("Content-Type")) +
                                         " is not text/event-stream"));
    }
    // Divides the two ways of reporting: until the endpoint is accepted, failures go to Start
    // through settle; afterwards they go to the failed sink. Messages before that point are
    // dropped.
    bool started = false;
    auto open = [&] { return !lctx.Done(); };
    auto oversized = [&](const OversizedMessage& m) {
      if (started) sinks.oversized(m);
      return open();
    };
    base::Error err = ReadStreamMessages(s, StreamFraming::kEvents, ch_.options().cap, [&](std::string_view type,
                                                                                           std::string_view data) {
      // Only the first endpoint counts. A later endpoint event matches neither branch and is
      // ignored, so the POST address stays fixed once Start has returned it.
      if (type == "endpoint" && !started) {
        base::Result<std::string> at = resolveEndpoint(ch_.options().url, std::string(base::TrimSpace(data)));
        if (!at.ok()) {
          settle("", at.error());
          return false;
        }
        started = true;
        settle(*at, {});
      } else if (type == "message" && started && !data.empty()) {
        sinks.message(data);
      }
      return open();
    }, oversized);
    if (!started) return settle("", err ? err : base::Error::New("mcp sse: the stream ended before its endpoint"));
    // A cancelled context means the transport ended the stream itself, which is no failure to
    // report. Any other end is one, even a clean one, since answers arrive nowhere else.
    if (lctx.Done()) return;
    sinks.failed(err ? base::Error::Wrap("mcp sse: event stream", err)
                     : base::Error::New("mcp sse: the event stream ended"));
  });
  if (e) return e;
  // The stream itself outlives this call; only the wait for its endpoint
  // is bounded by `ctx`.
  std::unique_lock<std::mutex> l(mu_);
  base::CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l2(mu_);
    cv_.notify_all();
  });
  // Whether the start settled is tested before the context is blamed, so an endpoint that arrives
  // just as `ctx` ends still counts as a start.
  cv_.wait(l, [&] { return settled_ || ctx.Done(); });
  if (!settled_) {
    // Released before Stop, because the reader may still need mu_ to settle. The same holds for
    // the unlock below, where the error is copied first, while still guarded.
    l.unlock();
    endLife_();
    reader_.Stop();
    return base::Error::Wrap("mcp sse: waiting for the endpoint event", ctx.Err());
  }
  if (startErr_) {
    base::Error err = startErr_;
    l.unlock();
    reader_.Stop();
    return err;
  }
  return {};
}

// The callback is unused: a nil error means the server took the message, while its answer reaches
// the sinks from the reader thread, possibly before this returns.
base::Error SseTransport::Send(const base::Context& ctx, const std::string& text, const std::function<bool()>&) {
  std::string endpoint;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New("mcp sse: transport closed");
    endpoint = endpoint_;
  }
  // Empty before the endpoint event has come and also after a start that failed with an error.
  if (endpoint.empty()) return base::Error::New("mcp sse: not started");
  base::HttpRequest req = ch_.Request(ctx, "POST", endpoint);
  req.Headers.Set("Content-Type", "application/json");
  req.Body = text;
  base::Result<std::unique_ptr<base::HttpStream>> opened = ch_.Open(ctx, req);
  if (!opened.ok()) return opened.error();
  if ((*opened)->Status() < 200 || (*opened)->Status() > 299) return statusError(**opened);
  (void)(*opened)->ReadAll(kErrorBodyShown);  // the answer comes on the stream; the body is only an echo
  return {};
}

void SseTransport::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Cancelled before Stop, so the reader, which otherwise reads on for as long as the stream
  // lasts, has been told to end.
  endLife_();
  reader_.Stop();
}

}  // namespace corvantix::mcp
