/*
 * Turns JSON-RPC text into typed messages and runs a client session over a `Transport`. A call
 * such as `CallTool` passes its params to `Request`, which registers a waiter under a fresh id,
 * sends, and blocks until an answer, a transport failure or the end of a context releases it; the
 * JSON result is then decoded into a record. Incoming text reaches `onMessage`, which finishes
 * waiters directly and hands notifications and server requests to queues with a thread each.
 * `Start` must succeed before `Request` accepts work. The session, the table of waiters and each
 * waiter have separate mutexes, and none is held while a handler runs or a message is sent.
 */
#include "corvantix/mcp/jsonrpc_session.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "base/json/record.h"
#include "base/log.h"
#include "base/strings.h"
#include "corvantix/mcp/elicitation.h"

namespace corvantix::mcp {

// ---------------------------------------------------------------------------
// Decoding

bool acceptedProtocolVersion(std::string_view v) {
  return v == "2025-11-25" || v == "2025-06-18" || v == "2025-03-26";
}

namespace {

base::Error malformed(const std::string& why) { return base::Error::New("malformed JSON-RPC message: " + why); }

base::Result<RpcMessage> decodeOne(const base::Json& v) {
  if (!v.is_object()) return malformed("want an object");
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || *version != "2.0") return malformed("\"jsonrpc\" is not \"2.0\"");
  RpcMessage m;
  auto id = v.find("id");
  // A null id counts as absent. So {"jsonrpc":"2.0","id":null,"method":"x"} becomes a
  // notification, not a request.
  bool hasID = id != v.end() && !id->is_null();
  if (hasID && !id->is_string() && !id->is_number_integer()) return malformed("\"id\" is no string or integer");
  if (hasID) m.id = *id;
  auto method = v.find("method");
  // A method decides the kind before result and error are looked at, so a message that carries
  // both a method and a result is taken as a request or notification and its result is ignored.
  if (method != v.end()) {
    if (!method->is_string() || method->get<std::string>().empty()) return malformed("\"method\" is no text");
    m.method = method->get<std::string>();
    m.kind = hasID ? RpcMessage::Kind::kRequest : RpcMessage::Kind::kNotification;
    auto params = v.find("params");
    if (params != v.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) return malformed("\"params\" is no object");
      m.params = *params;
    }
    return m;
  }
  auto result = v.find("result");
  auto error = v.find("error");
  if (result == v.end() && error == v.end()) return malformed("no method, result or error");
  m.kind = RpcMessage::Kind::kResponse;
  // A null error beside a result is a success: {"id":3,"result":{},"error":null} passes on to the
  // result below. A real error returns from this block before the id check, so an error without an
  // id still decodes.
  if (error != v.end() && !error->is_null()) {
    base::RecordReader r(*error);
    if (!error->is_object()) return malformed("\"error\" is no object");
    m.isError = true;
    r.Int("code", &m.errorCode);
    r.String("message", &m.errorMessage);
    if (!r.ok()) return malformed("error." + r.error().message());
    return m;
  }
  if (!hasID) return malformed("a result without an id");
  m.result = result != v.end() ? *result : base::Json();
  return m;
}

}  // namespace

base::Result<std::vector<RpcMessage>> DecodeMessages(std::string_view text, size_t cap) {
  // The length is checked before parsing, so the work spent on a long text stays bounded. A text
  // of exactly `cap` bytes still passes.
  if (text.size() > cap) return base::Error::New(fmt::format("JSON-RPC message over {} bytes", cap));
  base::Result<base::Json> v = base::Parse(text);
  if (!v.ok()) return malformed(v.error().message());
  std::vector<RpcMessage> out;
  if (v->is_array()) {
    if (v->empty()) return malformed("an empty batch");
    // A batch decodes as a whole or not at all: if the third of four messages is malformed, the
    // first two are discarded with it and the caller gets just the error.
    for (const base::Json& e : *v) {
      base::Result<RpcMessage> m = decodeOne(e);
      if (!m.ok()) return m.error();
      out.push_back(std::move(*m));
    }
    return out;
  }
  base::Result<RpcMessage> m = decodeOne(*v);
  if (!m.ok()) return m.error();
  out.push_back(std::move(*m));
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// Records

base::Error decodeFailure(const std::string& what, const base::Error& e) {
  return base::Error::Wrap("mcp " + what + ": bad answer", e);
}

Implementation readImplementation(const base::RecordReader& r) {
  Implementation i;
  r.String("name", &i.Name);
  r.String("version", &i.Version);
  r.String("title", &i.Title);
  return i;
}

// Absent annotations give nullopt, which keeps "the server said nothing" apart from an annotations
// object with no hints set.
std::optional<ToolAnnotations> readAnnotations(const base::RecordReader& r) {
  if (!r.present()) return std::nullopt;
  r.Object();
  ToolAnnotations a;
  r.String("title", &a.Title);
  auto opt = [&](std::string_view key, std::optional<bool>* out) {
    bool b = false;
    // The hint is stored only when the reader reports a value, so an unset hint stays distinct
    // from an explicit false.
    if (r.Bool(key, &b)) *out = b;
  };
  opt("readOnlyHint", &a.ReadOnlyHint);
  opt("destructiveHint", &a.DestructiveHint);
  opt("idempotentHint", &a.IdempotentHint);
  opt("openWorldHint", &a.OpenWorldHint);
  return a;
}

ResourceContents readContents(const base::RecordReader& r) {
  ResourceContents c;
  r.Object();
  r.String("uri", &c.URI);
  r.String("mimeType", &c.MimeType);
  std::string s;
  // Text and blob are set only when read, so a caller can tell an empty text from a missing one.
  if (r.String("text", &s)) c.Text = s;
  if (r.String("blob", &s)) c.Blob = s;
  return c;
}

Content readContent(const base::RecordReader& r) {
  Content c;
  r.Object();
  r.String("type", &c.Type);
  r.String("text", &c.Text);
  r.String("mimeType", &c.MimeType);
  r.String("data", &c.Data);
  r.String("uri", &c.URI);
  r.String("name", &c.Name);
  r.String("description", &c.Description);
  base::RecordReader res = r.Member("resource");
  // The embedded resource is read only for the resource type; a stray "resource" member on another
  // type is left alone.
  if (c.Type == kContentResource && res.present()) c.Resource = readContents(res);
  return c;
}

base::Json initializeParamsJson(const InitializeParams& p, bool elicitation) {
  base::Json info = {{"name", p.ClientInfo.Name}, {"version", p.ClientInfo.Version}};
  if (!p.ClientInfo.Title.empty()) info["title"] = p.ClientInfo.Title;
  base::Json caps = base::Json::object();
  // The capability is announced only if a handler was set by the time of the handshake. One set
  // later is still used by `answerServerRequest`, but the server was not told of it.
  if (elicitation) caps["elicitation"] = base::Json{{"form", base::Json::object()}, {"url", base::Json::object()}};
  return base::Json{{"protocolVersion", p.ProtocolVersion}, {"capabilities", caps}, {"clientInfo", info}};
}

base::Json cursorParams(const std::string& cursor) {
  base::Json p = base::Json::object();
  // An empty cursor is left out rather than sent as "", which asks for the first page.
  if (!cursor.empty()) p["cursor"] = cursor;
  return p;
}

std::string nextCursor(const base::RecordReader& r) {
  std::string c;
  r.String("nextCursor", &c);
  return c;
}

}  // namespace

base::Result<InitializeResult> decodeInitializeResult(const base::Json& v) {
  InitializeResult out;
  base::RecordReader rd(v);
  rd.Object();
  rd.String("protocolVersion", &out.ProtocolVersion);
  out.ServerInfo = readImplementation(rd.Object("serverInfo"));
  rd.Object("capabilities", &out.Capabilities);
  rd.String("instructions", &out.Instructions);
  // The decoders here read every member first and check for errors once at the end. A failure in a
  // nested reader shows up in the top one, so `out` must not be used before this check.
  if (!rd.ok()) return decodeFailure("initialize", rd.error());
  return out;
}

base::Result<ListToolsResult> decodeListToolsResult(const base::Json& v) {
  ListToolsResult out;
  base::RecordReader rd(v);
  rd.Object();
  for (const base::RecordReader& t : rd.Member("tools").Elements()) {
    McpTool tool;
    t.Object();
    t.String("name", &tool.Name);
    t.String("description", &tool.Description);
    t.Object("inputSchema", &tool.InputSchema);
    tool.Annotations = readAnnotations(t.Member("annotations"));
    t.Object("outputSchema", &tool.OutputSchema);
    // A tool without a name could not be called, so an empty one is an error. The `t.ok()` test
    // keeps this message from piling on when an earlier member has already failed.
    if (tool.Name.empty() && t.ok()) t.Member("name").Fail("a tool name");
    out.Tools.push_back(std::move(tool));
  }
  out.NextCursor = nextCursor(rd);
  if (!rd.ok()) return decodeFailure("tools/list", rd.error());
  return out;
}

base::Result<CallToolResult> decodeCallToolResult(const base::Json& v) {
  CallToolResult out;
  base::RecordReader rd(v);
  rd.Object();
  for (const base::RecordReader& c : rd.Member("content").Elements()) out.Content.push_back(readContent(c));
  rd.Any("structuredContent", &out.StructuredContent);
  rd.Bool("isError", &out.IsError);
  if (!rd.ok()) return decodeFailure("tools/call", rd.error());
  return out;
}

base::Result<ListResourcesResult> decodeListResourcesResult(const base::Json& v) {
  ListResourcesResult out;
  base::RecordReader rd(v);
  rd.Object();
  for (const base::RecordReader& e : rd.Member("resources").Elements()) {
    Resource res;
    e.Object();
    e.String("uri", &res.URI);
    e.String("name", &res.Name);
    e.String("description", &res.Description);
    e.String("mimeType", &res.MimeType);
    out.Resources.push_back(std::move(res));
  }
  out.NextCursor = nextCursor(rd);
  if (!rd.ok()) return decodeFailure("resources/list", rd.error());
  return out;
}

base::Result<ReadResourceResult> decodeReadResourceResult(const base::Json& v) {
  ReadResourceResult out;
  base::RecordReader rd(v);
  rd.Object();
  for (const base::RecordReader& c : rd.Member("contents").Elements()) out.Contents.push_back(readContents(c));
  if (!rd.ok()) return decodeFailure("resources/read", rd.error());
  return out;
}

base::Result<ElicitRequest> decodeElicitRequest(const base::Json& params) {
  ElicitRequest e;
  base::RecordReader rd(params);
  rd.String("mode", &e.Mode);
  if (e.Mode.empty()) e.Mode = "form";
  rd.String("message", &e.Message);
  rd.Any("requestedSchema", &e.RequestedSchema);
  rd.String("elicitationId", &e.ElicitationID);
  rd.String("url", &e.URL);
  // The error goes back without the "bad answer" wrapping of the other decoders, because this is
  // the server's request and `answerServerRequest` sends the text back to it.
  if (!rd.ok()) return rd.error();
  return e;
}

// ---------------------------------------------------------------------------
// Messages over the cap

base::Error answerOverCap(size_t cap) { return base::Error::New(fmt::format("mcp: answer over {} bytes", cap)); }

// Walks the message byte by byte and keeps its whole state in members, so a piece may end
// anywhere, even inside a key or right after a backslash. Only depth 1 is examined. The objects of
// a batch sit at depth 2, so a batch yields neither an id nor a method.
void RpcEnvelopeScanner::Feed(std::string_view bytes) {
  constexpr size_t kKeyKept = 16;     // enough for "id" and "method"
  constexpr size_t kValueKept = 256;  // an id longer than this is not ours
  auto endValue = [&] {
    // `value_` stops growing at 257 bytes, one past the limit, and that extra byte marks it as too
    // long. Such an id becomes "" instead of a cut text that might match another request.
    if (inID_) id_ = value_.size() <= kValueKept ? value_ : std::string();
    inID_ = false;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // An escaped byte must not take this shortcut. In `\n"` the skip would jump from the n to the
    // quote with `escaped_` still set, and the quote would then be read as escaped and the string
    // would not end.
    if (inString_ && !escaped_ && !inKey_ && !inID_) {
      // The long part of a long message is string content: skip to what
      // can end it.
      size_t next = bytes.find_first_of("\"\\", i);
      // The rest of this piece is string content. `inString_` stays set, so the next piece goes on
      // from here.
      if (next == std::string_view::npos) return;
      i = next;
      c = bytes[i];
    }
    if (inString_) {
      if (inKey_ && key_.size() <= kKeyKept) key_.push_back(c);
      if (inID_ && value_.size() <= kValueKept) value_.push_back(c);
      // The escape is tested first, so in `\"` the quote does not end the string, while in `\\"`
      // the second backslash uses up the escape and the quote does.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inKey_) {
          inKey_ = false;
          // For a key longer than 16 bytes the quote was not stored, and this drops a byte of the
          // key instead. That changes nothing, as a 16-byte remainder equals neither "id" nor
          // "method".
          key_.pop_back();  // the closing quote
          want_ = Want::kColon;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        // A string at depth 1 is a key only after the opening brace or a comma. After a colon
        // `want_` is `kValue`, so the value "id" in {"method":"id"} is not mistaken for a key.
        if (depth_ == 1 && want_ == Want::kKey) {
          inKey_ = true;
          key_.clear();
        } else if (inID_ && value_.size() <= kValueKept) {
          // The opening quote is kept, and the string branch above adds the closing one, so the id
          // "7" and the number 7 give different texts.
          value_.push_back(c);
        }
        break;
      case '{':
      case '[':
        // Overfilling the value makes `endValue` discard it, and since it is already past the
        // limit nothing from inside the nested value is added.
        if (depth_ == 1 && inID_) value_.assign(kValueKept + 1, ' ');  // an object or array: no id of ours
        ++depth_;
        if (depth_ == 1) want_ = Want::kKey;
        break;
      case '}':
      case ']':
        --depth_;
        // The last member has no comma after it, so the closing brace ends its value: in
        // {"result":{},"id":7} the 7 is taken here.
        if (depth_ == 0) endValue();
        break;
      case ':':
        if (depth_ == 1 && want_ == Want::kColon) {
          want_ = Want::kValue;
          if (key_ == "method") method_ = true;
          if (key_ == "id") {
            inID_ = true;
            value_.clear();
          }
        }
        break;
      case ',':
        if (depth_ == 1) {
          endValue();
          want_ = Want::kKey;
        }
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        if (inID_ && depth_ == 1 && value_.size() <= kValueKept) value_.push_back(c);
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Waiting requests

void PendingRequests::Waiter::finish(base::Result<RpcAnswer> r) {
  std::lock_guard<std::mutex> l(mu_);
  // The first outcome wins; a later one is dropped without waking anyone.
  if (out_.has_value()) return;
  out_ = std::move(r);
  cv_.notify_all();
}

bool PendingRequests::Waiter::done() {
  std::lock_guard<std::mutex> l(mu_);
  return out_.has_value();
}

std::optional<base::Result<RpcAnswer>> PendingRequests::Waiter::Wait(const base::Context& ctx) {
  // The callback takes `mu_` before it notifies. Without that, a cancel could fall between the
  // test of the condition and the start of the wait, and the wakeup would be lost. It is
  // registered before this method locks `mu_`, since it needs that lock itself.
  base::CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return out_.has_value() || ctx.Done(); });
  // An outcome counts even when the context has ended too. It is moved out below, so a waiter
  // gives its outcome to a single `Wait`.
  if (!out_.has_value()) return std::nullopt;
  return std::move(*out_);
}

base::Result<std::shared_ptr<PendingRequests::Waiter>> PendingRequests::Add(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  if (broken_) return broken_;
  auto w = std::make_shared<Waiter>();
  // Ids must be unique among waiting requests. A second `Add` with the same id would replace the
  // first waiter, and `Finish` could no longer reach it. `Request` ensures this by counting up.
  waiting_[id] = w;
  return w;
}

void PendingRequests::Remove(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  waiting_.erase(id);
}

// The waiter leaves the table under the lock, so when an answer and a failure race, only one of
// them gets it. The wakeup happens after the lock is released, so the table's mutex and the
// waiter's are not held together.
bool PendingRequests::Finish(const std::string& id, base::Result<RpcAnswer> r) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    w = std::move(it->second);
    waiting_.erase(it);
  }
  w->finish(std::move(r));
  return true;
}

void PendingRequests::FailAll(const base::Error& err) {
  std::map<std::string, std::shared_ptr<Waiter>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Swapping the table out fails exactly the requests registered so far. Those added afterwards
    // are untouched unless `broken_` is set.
    all.swap(waiting_);
  }
  for (auto& [id, w] : all) w->finish(err);
}

void PendingRequests::Break(const base::Error& err) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set before `FailAll`, so that no request slips through: an `Add` that ran earlier is in the
    // table and fails below, and one that runs later is refused with this error.
    if (!broken_) broken_ = err;
  }
  FailAll(err);
}

base::Error PendingRequests::broken() const {
  std::lock_guard<std::mutex> l(mu_);
  return broken_;
}

// ---------------------------------------------------------------------------
// The session's parts

// A bounded queue of jobs run one at a time on a thread of its own.
struct RpcSession::Queue {
  static constexpr size_t kMax = 1024;  // jobs held at most; more are dropped
  std::mutex mu;                        // guards jobs and stopped
  std::condition_variable cv;           // signalled on a new job and at stop
  std::deque<std::function<void()>> jobs;  // waiting jobs in order
  bool stopped = false;                 // no more jobs run
  // Members are destroyed in reverse order, so the runner goes while the mutex, the condition and
  // the jobs it uses still exist.
  base::Threads thread{"mcp-session"};  // the one runner; declared last

  base::Error start() {
    return thread.Go([this](const base::Context& ctx) {
      base::CancelRegistration wake = ctx.OnCancel([this] {
        std::lock_guard<std::mutex> l(mu);
        stopped = true;
        cv.notify_all();
      });
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return stopped || !jobs.empty(); });
          // Stopping comes before waiting jobs: whatever is still queued is not run.
          if (stopped) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        // Runs without `mu`, so a long job does not block `push`, and a job may itself push. It
        // has left `jobs` by now and does not count towards `kMax`.
        job();
      }
    });
  }
  bool push(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu);
    if (stopped || jobs.size() >= kMax) return false;
    jobs.push_back(std::move(job));
    cv.notify_all();
    return true;
  }
  void stop() { thread.Stop(); }
};

std::shared_ptr<RpcSession> RpcSession::New(std::unique_ptr<Transport> t, InitializeParams handshake) {
  // The constructor is private, so `std::make_shared` cannot call it. The session has to live in a
  // shared_ptr because queued jobs reach it through `weak_from_this`.
  return std::shared_ptr<RpcSession>(new RpcSession(std::move(t), std::move(handshake)));
}

RpcSession::RpcSession(std::unique_ptr<Transport> t, InitializeParams handshake)
    : transport_(std::move(t)), startHandshake_(std::move(handshake)) {
  // The session's life hangs on the background context, not on the one given to `Start`, which may
  // end as soon as the session is up.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  endLife_ = cancel;
  notices_ = std::make_shared<Queue>();
  serverRequests_ = std::make_shared<Queue>();
  outgoing_ = std::make_shared<Queue>();
}

RpcSession::~RpcSession() { (void)Close(); }  // nothing is left to report a close failure to

void RpcSession::AddNotificationHandler(NotificationHandler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_.push_back(std::move(h));
}

void RpcSession::SetElicitationHandler(ElicitationHandler h) {
  std::lock_guard<std::mutex> l(mu_);
  elicit_ = std::move(h);
}

base::Error RpcSession::Start(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New("mcp session closed");
    if (started_) return base::Error::New("mcp session already started");
  }
  // The runners start before the transport, because messages may arrive as soon as that opens.
  for (const auto& q : {notices_, serverRequests_, outgoing_}) {
    if (base::Error e = q->start()) return e;
  }
  // The sinks run on the transport's threads; the session outlives them,
  // since Close joins the transport before the session goes.
  TransportSinks sinks;
  sinks.message = [this](std::string_view text) { return onMessage(text); };
  sinks.oversized = [this](const OversizedMessage& m) { onOversized(m); };
  sinks.failed = [this](const base::Error& err) { pending_.Break(err); };
  base::Error e = transport_->Start(ctx, std::move(sinks));
  if (e) return e;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Must be set before the handshake below, since `Request` refuses to send until it is.
    started_ = true;
  }
  if (transport_->HandshakeAtStart()) {
    base::Result<InitializeResult> r = handshake(ctx, startHandshake_);
    if (!r.ok()) return r.error();
  }
  return {};
}

base::Result<InitializeResult> RpcSession::Initialize(const base::Context& ctx, const InitializeParams& p) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A handshake already done, for instance by `Start`, is not repeated: its stored result is
    // returned and `p` is ignored.
    if (init_.has_value()) return *init_;
  }
  return handshake(ctx, p);
}

base::Result<InitializeResult> RpcSession::handshake(const base::Context& ctx, const InitializeParams& p) {
  bool elicitation;
  {
    std::lock_guard<std::mutex> l(mu_);
    elicitation = static_cast<bool>(elicit_);
  }
  base::Result<base::Json> r = Request(ctx, "initialize", initializeParamsJson(p, elicitation));
  if (!r.ok()) return r.error();
  base::Result<InitializeResult> decoded = decodeInitializeResult(*r);
  if (!decoded.ok()) return decoded.error();
  InitializeResult out = std::move(*decoded);
  if (!acceptedProtocolVersion(out.ProtocolVersion)) {
    return base::Error::New("mcp initialize: server protocol version " + base::Quote(out.ProtocolVersion) +
                            " is not supported");
  }
  // The transport learns the revision before the notification goes out, since that message is
  // already one of those that may have to carry it.
  transport_->Initialized(out.ProtocolVersion);
  if (base::Error e = Notify(ctx, "notifications/initialized", base::Json::object())) return e;
  std::lock_guard<std::mutex> l(mu_);
  // Stored last, so a handshake that failed at any step leaves `init_` empty and `Initialize` can
  // try again.
  init_ = out;
  return out;
}

base::Result<ListToolsResult> RpcSession::ListTools(const base::Context& ctx, const std::string& cursor) {
  base::Result<base::Json> r = Request(ctx, "tools/list", cursorParams(cursor));
  if (!r.ok()) return r.error();
  return decodeListToolsResult(*r);
}

base::Result<CallToolResult> RpcSession::CallTool(const base::Context& ctx, const CallToolParams& p) {
  // Null arguments are sent as an empty object, so the member is present in every call.
  base::Json params = {{"name", p.Name}, {"arguments", p.Arguments.is_null() ? base::Json::object() : p.Arguments}};
  if (!p.Meta.is_null()) params["_meta"] = p.Meta;
  base::Result<base::Json> r = Request(ctx, "tools/call", std::move(params));
  if (!r.ok()) return r.error();
  return decodeCallToolResult(*r);
}

base::Result<ListResourcesResult> RpcSession::ListResources(const base::Context& ctx, const std::string& cursor) {
  base::Result<base::Json> r = Request(ctx, "resources/list", cursorParams(cursor));
  if (!r.ok()) return r.error();
  return decodeListResourcesResult(*r);
}

base::Result<ReadResourceResult> RpcSession::ReadResource(const base::Context& ctx, const std::string& uri) {
  base::Result<base::Json> r = Request(ctx, "resources/read", base::Json{{"uri", uri}});
  if (!r.ok()) return r.error();
  return decodeReadResourceResult(*r);
}

base::Error RpcSession::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // New requests are already refused through `closed_`. The waiting ones are failed before
  // `endLife_`, so they receive this error as their outcome; one that registers just after this
  // still ends through `life_`.
  pending_.FailAll(base::Error::New("mcp session closed"));
  endLife_();
  // The runners first: a handler still running may send through the
  // transport, which must then still be there.
  notices_->stop();
  serverRequests_->stop();
  outgoing_->stop();
  transport_->Close();
  return {};
}

base::Error RpcSession::Notify(const base::Context& ctx, const std::string& method, base::Json params) {
  base::Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  // No answer is awaited, so `answered` is true from the start and the transport need not read on
  // for one.
  base::Error e = transport_->Send(ctx, base::Marshal(msg), [] { return true; });
  if (e) return base::Error::Wrap("mcp " + method, e);
  return {};
}

base::Result<base::Json> RpcSession::Request(const base::Context& ctx, const std::string& method, base::Json params) {
  int64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New("mcp " + method + ": mcp session closed");
    if (!started_) return base::Error::New("mcp " + method + ": mcp session not started");
    id = nextID_++;
  }
  const std::string key = std::to_string(id);
  // Registered before sending, because the transport may deliver the answer from inside `Send`;
  // without an entry `Finish` would drop it.
  base::Result<std::shared_ptr<PendingRequests::Waiter>> added = pending_.Add(key);
  if (!added.ok()) return base::Error::Wrap("mcp " + method, added.error());
  std::shared_ptr<PendingRequests::Waiter> p = *added;
  // The request ends with the caller's context and with the session.
  auto derived = base::WithCancel(ctx);
  base::Context rctx = derived.first;
  std::function<void()> cancel = derived.second;
  base::CancelRegistration onClose = life_.OnCancel(cancel);

  base::Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  base::Error sent = transport_->Send(rctx, base::Marshal(msg), [p] { return p->done(); });
  // Tells the server that the caller gave up, without holding the caller up.
  auto tellCancelled = [&](const base::Error& why) {
    if (method == "initialize") return;
    std::weak_ptr<RpcSession> self = weak_from_this();
    std::string reason = why.message();
    (void)outgoing_->push([self, id, reason] {  // a full queue only loses a courtesy notice
      auto s = self.lock();
      if (s == nullptr) return;
      // The caller's context has ended by the time this runs, so the notice gets its own: at most
      // 5 seconds, less if the session closes.
      auto [nctx, ncancel] = base::WithTimeout(s->life_, std::chrono::seconds(5));
      base::Error e = s->Notify(nctx, "notifications/cancelled", base::Json{{"requestId", id}, {"reason", reason}});
      ncancel();
      if (e && !s->life_.Done()) base::Logf("[corvantix] {}", e.message());
    });
  };
  // A send can fail after the answer has come in, for example when the stream breaks right behind
  // it. The outcome then counts, and `Wait` below returns it at once.
  if (sent && !p->done()) {
    pending_.Remove(key);
    cancel();
    // The caller's context is checked first, since its end may be what made the send fail, and its
    // error says more.
    if (ctx.Done()) {
      tellCancelled(ctx.Err());
      return base::Error::Wrap("mcp " + method, ctx.Err());
    }
    return base::Error::Wrap("mcp " + method, sent);
  }
  std::optional<base::Result<RpcAnswer>> out = p->Wait(rctx);
  cancel();
  if (!out.has_value()) {
    // With the entry gone, a late answer finds no waiter and is dropped.
    pending_.Remove(key);
    // `rctx` ends with the caller's context or with the session. If the caller's is still alive,
    // the session closed.
    base::Error why = ctx.Done() ? ctx.Err() : base::Error::New("mcp session closed");
    if (ctx.Done()) tellCancelled(why);
    return base::Error::Wrap("mcp " + method, why);
  }
  if (!out->ok()) return base::Error::Wrap("mcp " + method, out->error());
  return std::move((*out)->result);
}

void RpcSession::onOversized(const OversizedMessage& m) {
  base::Error err = answerOverCap(m.cap);
  // Checked before the id, because a server numbers its own requests: its request 3 must not fail
  // our request 3.
  if (m.hasMethod) {
    base::Logf("[corvantix] mcp: a message of the server over {} bytes was dropped", m.cap);
    return;
  }
  // The request it answers fails; one without a readable id is junk where
  // an answer belongs, as in onMessage.
  if (!m.id.empty()) {
    (void)pending_.Finish(m.id, err);  // an answer nobody waits for is dropped
    return;
  }
  pending_.FailAll(err);
}

bool RpcSession::onMessage(std::string_view text) {
  base::Result<std::vector<RpcMessage>> msgs = DecodeMessages(text);
  if (!msgs.ok()) {
    // A peer that writes junk where an answer belongs: the requests that
    // wait for one learn why instead of waiting out their time limit.
    pending_.FailAll(msgs.error());
    return false;
  }
  bool answered = false;
  for (RpcMessage& m : *msgs) {
    switch (m.kind) {
      case RpcMessage::Kind::kResponse: {
        // Our ids are sent as integers, so a string id matches nothing. An error without an id
        // ends here too.
        if (!m.id.is_number_integer()) break;  // not one of ours
        std::string key = std::to_string(m.id.get<int64_t>());
        if (m.isError) {
          // `Finish` is false for a late or unknown id, so only an answer that reached a waiter
          // counts. The error text reads like "no such tool (code -32602)".
          answered |= pending_.Finish(key, base::Error::New(fmt::format("{} (code {})", m.errorMessage, m.errorCode)));
        } else {
          answered |= pending_.Finish(key, RpcAnswer{std::move(m.result), {}});
        }
        break;
      }
      case RpcMessage::Kind::kNotification: {
        if (m.method == "notifications/cancelled") break;  // we run nothing the server could cancel
        std::weak_ptr<RpcSession> self = weak_from_this();
        Notification n{m.method, m.params};
        if (!notices_->push([self, n = std::move(n)] {
              auto s = self.lock();
              if (s == nullptr) return;
              std::vector<NotificationHandler> hs;
              {
                std::lock_guard<std::mutex> l(s->mu_);
                // The list is copied and the handlers run without `mu_`, so a handler may add
                // another one or send a request. One added while the notification was queued still
                // receives it.
                hs = s->handlers_;
              }
              for (const auto& h : hs) h(n);
            })) {
          base::Logf("[corvantix] mcp: notification {} dropped: too many waiting", m.method);
        }
        break;
      }
      case RpcMessage::Kind::kRequest: {
        std::weak_ptr<RpcSession> self = weak_from_this();
        if (!serverRequests_->push([self, m] {
              if (auto s = self.lock()) s->answerServerRequest(m);
            })) {
          base::Logf("[corvantix] mcp: server request {} dropped: too many waiting", m.method);
        }
        break;
      }
    }
  }
  return answered;
}

void RpcSession::answerServerRequest(const RpcMessage& m) {
  // The id is echoed as it came, string or integer. Each branch below sets exactly one of "result"
  // and "error".
  base::Json answer = {{"jsonrpc", "2.0"}, {"id", m.id}};
  auto fail = [&](int code, const std::string& message) {
    answer["error"] = base::Json{{"code", code}, {"message", message}};
  };
  if (m.method == "ping") {
    answer["result"] = base::Json::object();
  } else if (m.method == "elicitation/create") {
    ElicitationHandler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Copied so that the handler runs without `mu_`. The lambda below owns its handler, request
      // and context, since the host may still be busy after this method has given up and returned.
      h = elicit_;
    }
    if (!h) {
      fail(-32601, "elicitation is not supported");
    } else {
      base::Result<ElicitRequest> e = decodeElicitRequest(m.params);
      if (!e.ok()) {
        fail(-32602, e.error().message());
      } else {
        // A person may take long; closing the session must not wait for
        // them, so the session gives up on the answer when it closes.
        base::Result<ElicitResult> r = askUntilDone<ElicitResult>(
            life_, [h, req = *e, life = life_] { return h(life, req); });
        if (!r.ok()) {
          fail(-32603, r.error().message());
        } else {
          base::Json res = {{"action", r->Action}};
          // Content goes along only with "accept", as {} when the host gave none; for other
          // actions just the action is sent.
          if (r->Action == "accept") res["content"] = r->Content.is_null() ? base::Json::object() : r->Content;
          answer["result"] = res;
        }
      }
    }
  } else {
    fail(-32601, "method not found: " + m.method);
  }
  // A session closing while the host was asked has no one left to answer.
  if (life_.Done()) return;
  // Server requests share one thread, so a send that hangs would hold up the ones behind it; 30
  // seconds bounds that, and closing the session ends it sooner.
  auto [ctx, cancel] = base::WithTimeout(life_, std::chrono::seconds(30));
  base::Error e = transport_->Send(ctx, base::Marshal(answer), [] { return true; });
  cancel();
  if (e && !life_.Done()) base::Logf("[corvantix] mcp: answer to {}: {}", m.method, e.message());
}

}  // namespace corvantix::mcp
