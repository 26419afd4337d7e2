/*
 * Talks to one MCP server at the 2026 revision, over HTTP or a child process's stdio, with a
 * single request path for both. Calls pass through CallRaw, which stamps the client metadata and
 * an id on the request and sends it by stdioRoundTrip when stdio_ is set, else by httpRoundTrip.
 * Both ways end in decodeParsedReply, so a server's error object looks the same whichever
 * transport carried it. On stdio, onLine and the calling thread meet in pending_, keyed by request
 * id; over HTTP the response itself belongs to the call. Discover checks that the server speaks
 * the revision, and discoverFallback sorts its failures for the caller.
 */
#include "corvantix/mcp/mcp26_client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/base64.h"
#include "base/json/jsonrpc.h"
#include "base/json/record.h"
#include "corvantix/mcp/auth_flow.h"

namespace corvantix::mcp {

// One shared object, so callers can recognise it with Is. Besides undecodable replies it covers a
// reply without a result, and a discovery that does not list this revision.
const base::Error& ErrNotJsonRpc() {
  static const base::Error e = base::Error::New("response is not a JSON-RPC response");
  return e;
}

// discoverFallback counts this silence as a reason to try the older revisions.
const base::Error& ErrStdioSilent() {
  static const base::Error e = base::Error::New("stdio server did not reply to server/discover");
  return e;
}

// Makes a value fit for an HTTP header: printable ASCII without outer whitespace passes unchanged,
// anything else is wrapped in Base64. " a" becomes "=?base64?IGE=?=", while "a b" stays as it is
// because an inner space is allowed.
std::string encodeMcpHeader(std::string_view v) {
  if (v.empty()) return {};
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  bool plain = !space(v.front()) && !space(v.back());
  // A plain value that already looks wrapped is wrapped again, or the receiver would decode it by
  // mistake. The minimum of 11 is the 9-character prefix plus the 2-character suffix; without it
  // the 10 characters "=?base64?=" would match both by sharing a "?".
  if (v.size() >= 11 && v.substr(0, 9) == "=?base64?" && v.substr(v.size() - 2) == "?=") plain = false;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) plain = false;
  }
  if (plain) return std::string(v);
  return "=?base64?" + base::Base64Encode(v) + "?=";
}

base::Result<RpcReply> decodeReply(std::string_view text) {
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc.ok()) return doc.error();
  return decodeParsedReply(*doc, text);
}

// `text` must be the message `doc` was parsed from, since the raw result is cut out of it. The id
// is not looked at here. A message with neither member gives an empty reply, which the callers
// turn into ErrNotJsonRpc.
base::Result<RpcReply> decodeParsedReply(const base::Json& doc, std::string_view text) {
  RpcReply r;
  base::RecordReader rd(doc, {base::KeyMatch::kExact});
  base::RecordReader res = rd.Member("result");
  if (res.present()) {
    base::Json obj;
    if (res.Object(&obj)) {
      r.Result = std::move(obj);
      r.raw = std::string(base::jsonrpc::RawMember(text, "result").value_or(""));
    }
  }
  base::RecordReader er = rd.Member("error");
  // There are three cases: a missing key leaves hasError false, a null enters this block and is
  // cleared again in the else branch, and a value is read into Err.
  if (!er.absent()) {
    r.hasError = true;
    if (er.present()) {
      base::Json eobj;
      if (er.Object(&eobj)) {
        int64_t code = 0;
        std::string msg;
        base::Json data;
        base::RecordReader e(eobj, {base::KeyMatch::kExact, true});
        e.Int("code", &code);
        e.String("message", &msg);
        e.Any("data", &data);
        r.Err = base::Error::Make<McpRPCError>(code, msg, data);
      }
    } else {
      r.hasError = false;  // "error": null carries no error object
    }
  }
  if (!rd.ok()) return rd.error();
  return r;
}

// ---- stdio ----

base::Result<std::unique_ptr<StdioTransport>> startMcp26Stdio(const ServerConfig& cfg) {
  if (cfg.Command.empty()) return base::Error::New("failed to start stdio server: no command");
  StdioCommand cmd{cfg.Command, configuredEnvironment(cfg), cfg.Cwd};
  StdioTransport::Options o;
  o.cap = 0;  // lines of any length
  o.park = true;
  o.closeGrace = std::chrono::seconds(2);
  base::Result<std::unique_ptr<StdioTransport>> t = StdioTransport::Launch(cmd, o);
  if (!t.ok()) return base::Error::Wrap("failed to start stdio server", t.error());
  return t;
}

// ---- the client ----

namespace {

// The channel of an HTTP server: the configured headers are expanded at
// each request, so a changed variable is seen at once.
HttpChannel channel(std::string url, std::map<std::string, std::string> headers,
                    std::shared_ptr<base::HttpClient> http) {
  HttpTransportOptions o;
  o.url = std::move(url);
  // The lambda owns the headers because it is called long after this function has returned.
  o.headerFunc = [headers = std::move(headers)](const base::Context&, base::HttpHeaders* h) {
    for (const auto& [k, v] : ExpandEnvHeaders(headers)) h->Set(k, v);
  };
  o.cap = kMcp26MaxMessage;
  return HttpChannel(std::move(o), http ? std::move(http) : base::HttpClient::Default());
}

}  // namespace

Mcp26Client::Mcp26Client(std::string url, std::map<std::string, std::string> headers,
                         std::shared_ptr<base::HttpClient> http, std::shared_ptr<McpOAuth> auth)
    : url_(url), ch_(channel(std::move(url), std::move(headers), std::move(http))), auth_(std::move(auth)) {}

// The sinks capture `this`, so the client must stay at its address while the transport runs; the
// destructor closes the transport for that reason.
Mcp26Client::Mcp26Client(std::unique_ptr<StdioTransport> stdio) : stdio_(std::move(stdio)) {
  TransportSinks sinks;
  sinks.message = [this](std::string_view line) { return onLine(line); };
  sinks.failed = [this](const base::Error& err) {
    pending_.Break(err.Is(ErrStdioClosed()) ? base::Error::New("stdio server closed its stdout")
                                            : base::Error::Wrap("stdio read", err.cause()));
  };
  if (base::Error e = stdio_->Start(base::Background(), std::move(sinks))) {
    // A constructor has no result to return, so a failed start is handed to pending_, where calls
    // look for their answers.
    pending_.Break(base::Error::Wrap("failed to start stdio server", e));
  }
}

Mcp26Client::~Mcp26Client() { Close(); }

// Does nothing for an HTTP client. The waiting calls are broken off before the transport is
// closed, so they hear of the close itself and not of the end of stdout that it may cause. The
// destructor calls this too, so it can run a second time.
void Mcp26Client::Close() {
  if (!stdio_) return;
  pending_.Break(base::Error::New("stdio server closed"));
  stdio_->Close();
}

bool Mcp26Client::onLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  base::Result<base::Json> doc = base::Parse(line);
  if (!doc.ok() || !doc->is_object()) return false;  // a banner, junk: skipped
  auto method = doc->find("method");
  // An empty or null method does not make the message a request: {"id":7,"method":""} still counts
  // as an answer, while {"id":7,"method":"ping"} is skipped.
  bool hasMethod = method != doc->end() && !(method->is_string() && method->get<std::string>().empty()) &&
                   !method->is_null();
  auto id = doc->find("id");
  if (hasMethod || id == doc->end()) return false;  // the server's requests and notifications go unanswered
  // Matched by the id's text alone: an id written as a string is never ours.
  std::string key = base::Marshal(*id);
  (void)pending_.Finish(key, RpcAnswer{std::move(*doc), std::string(line)});  // one nobody waits for is dropped
  return true;
}

// The waiter is registered before the line is written; the other way round, a quick answer could
// reach onLine with nobody waiting and be dropped.
base::Result<RpcAnswer> Mcp26Client::stdioRoundTrip(const base::Context& ctx, int64_t id, const std::string& body) {
  // The decimal text equals what onLine gets by marshalling a numeric id: 7 gives the key 7 on
  // both sides.
  std::string key = std::to_string(id);
  base::Result<std::shared_ptr<PendingRequests::Waiter>> w = pending_.Add(key);
  if (!w.ok()) return w.error();
  // Removes the waiter on every way out, including a failed write and an ended context, so
  // abandoned ids do not pile up in pending_.
  struct Forget {
    PendingRequests& p;
    const std::string& key;
    ~Forget() { p.Remove(key); }
  } forget{pending_, key};
  if (base::Error e = stdio_->WriteLine(body)) return base::Error::Wrap("stdio write", e);
  std::optional<base::Result<RpcAnswer>> out = (*w)->Wait(ctx);
  // No value means that the context ended before an answer came.
  if (!out.has_value()) return ctx.Err();
  return std::move(*out);
}

namespace {

// Goes out with each request, as CallRaw relies on no earlier handshake to tell the server the
// version, capabilities and identity.
base::Json clientMeta() {
  return base::Json{
      {"io.modelcontextprotocol/protocolVersion", kMcp2026Revision},
      {"io.modelcontextprotocol/clientCapabilities", {{"elicitation", {{"form", base::Json::object()}}}}},
      {"io.modelcontextprotocol/clientInfo", {{"name", "corvantix"}, {"version", "0.1.0"}}},
  };
}

std::string stringMember(const base::Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// Repeats the method, and the name or URI it acts on, as headers beside the body. The order
// matters: headerOverride may replace the headers set above it, and a non-empty token is set last
// so that it decides Authorization.
base::Result<std::unique_ptr<base::HttpStream>> Mcp26Client::post(const base::Context& ctx, const std::string& method,
                                                                  const base::Json& params, const std::string& body,
                                                                  const std::string& token) {
  base::HttpRequest req = ch_->Post(ctx, url_, body);
  req.Headers.Set("MCP-Protocol-Version", kMcp2026Revision);
  req.Headers.Set("Mcp-Method", method);
  if (method == "tools/call" || method == "prompts/get") {
    req.Headers.Set("Mcp-Name", encodeMcpHeader(stringMember(params, "name")));
  } else if (method == "resources/read") {
    req.Headers.Set("Mcp-Name", encodeMcpHeader(stringMember(params, "uri")));
  }
  for (const auto& [k, v] : headerOverride) req.Headers.Set(k, v);
  if (!token.empty()) req.Headers.Set("Authorization", "Bearer " + token);
  return ch_->Open(ctx, req);
}

base::Result<RpcReply> Mcp26Client::httpRoundTrip(const base::Context& ctx, const std::string& method,
                                                  const base::Json& params, const std::string& body) {
  for (int attempt = 0;; ++attempt) {
    // Read anew on each pass, so a token gained by the Challenge of the previous pass is used.
    std::string token = auth_ ? auth_->Bearer(ctx, url_) : std::string();
    base::Result<std::unique_ptr<base::HttpStream>> resp = post(ctx, method, params, body, token);
    if (!resp.ok()) return resp.error();
    base::HttpStream& s = **resp;
    int status = s.Status();
    std::string challenge = s.Headers().Get("WWW-Authenticate");
    // A refusal without a challenge header, or without auth_, gives nothing to act on and is
    // handled below like any other response.
    if (auth_ && (status == 401 || status == 403) && !challenge.empty()) {
      s.Close();
      // Attempts count from 0, so this is the fourth refusal: three challenges have been answered
      // and no further one is started.
      if (attempt == 3) return base::Error::Format("authorization failed: HTTP {} after {} attempts", status, 4);
      if (base::Error e = auth_->Challenge(ctx, url_, status, challenge, token)) return e;
      continue;
    }
    std::optional<RpcReply> reply;
    if (IsEventStream(s)) {
      // Each "data:" line by itself; the last response line wins, ids are
      // not compared.
      base::Error e = ReadStreamMessages(s, StreamFraming::kEachDataLine, kMcp26MaxMessage,
                                         [&](std::string_view, std::string_view line) {
                                           base::Result<base::Json> doc = base::Parse(line);
                                           if (!doc.ok() || !doc->is_object()) return true;
                                           // Notifications and other messages on the stream are
                                           // stepped over; returning true goes on to the next
                                           // line.
                                           if (!doc->contains("result") && !doc->contains("error")) return true;
                                           base::Result<RpcReply> r = decodeParsedReply(*doc, line);
                                           if (r.ok()) reply = std::move(*r);
                                           return true;
                                         });
      if (e) return e;
    } else {
      // Only the first 16 MiB count: a longer body reads as cut off and so
      // fails to decode.
      std::string text;
      base::Error e = s.ForEachChunk([&](std::string_view piece) {
        // Cannot wrap below zero, because the append never takes text past the limit. With 10
        // bytes of room, a 25-byte piece adds 10 and ends the reading.
        size_t room = kMcp26MaxMessage - text.size();
        text.append(piece.substr(0, room));
        return text.size() < kMcp26MaxMessage;
      });
      if (e) return e;
      base::Result<RpcReply> r = decodeReply(text);
      if (r.ok()) reply = std::move(*r);
    }
    // Looked at before the status, so an error object in a 404 body is returned as the server's
    // own error, and a 404 with an HTML page becomes McpHTTPStatusError. A result sent with a
    // failing status is not accepted.
    if (reply && reply->hasError) return std::move(*reply);
    if (status < 200 || status > 299) return base::Error::Make<McpHTTPStatusError>(status);
    if (!reply || !reply->Result) return ErrNotJsonRpc();
    return std::move(*reply);
  }
}

base::Result<std::pair<base::Json, std::string>> Mcp26Client::CallRaw(const base::Context& ctx,
                                                                      const std::string& method,
                                                                      const base::Json* params) {
  // Works on a copy, leaving the caller's params untouched. Null or non-object params become {},
  // and a "_meta" given by the caller is replaced.
  base::Json p = (params != nullptr && params->is_object()) ? *params : base::Json::object();
  p["_meta"] = clientMeta();
  int64_t id = ++nextID_;
  base::Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}};
  std::string body = base::Marshal(req);
  RpcReply reply;
  if (stdio_) {
    base::Result<RpcAnswer> line = stdioRoundTrip(ctx, id, body);
    if (!line.ok()) return line.error();
    base::Result<RpcReply> r = decodeParsedReply(line->result, line->text);  // parsed once, by the reader
    if (!r.ok()) return r.error();
    reply = std::move(*r);
  } else {
    base::Result<RpcReply> r = httpRoundTrip(ctx, method, p, body);
    if (!r.ok()) return r.error();
    reply = std::move(*r);
  }
  if (reply.hasError) return reply.Err;
  if (!reply.Result) return ErrNotJsonRpc();
  base::Json result = std::move(*reply.Result);
  // A server may leave this out, so callers can rely on it being there. The raw text returned
  // beside the result does not get the added member.
  if (!result.contains("resultType")) result["resultType"] = "complete";
  return std::make_pair(std::move(result), std::move(reply.raw));
}

base::Result<base::Json> Mcp26Client::Call(const base::Context& ctx, const std::string& method,
                                           const base::Json* params) {
  base::Result<std::pair<base::Json, std::string>> r = CallRaw(ctx, method, params);
  if (!r.ok()) return r.error();
  return std::move(r->first);
}

base::Result<Mcp26Discovery> Mcp26Client::Discover(const base::Context& ctx) {
  base::Result<base::Json> r = Call(ctx, "server/discover", nullptr);
  if (!r.ok()) return r.error();
  const base::Json& res = *r;
  bool supported = false;
  if (auto v = res.find("supportedVersions"); v != res.end() && v->is_array()) {
    for (const base::Json& e : *v) supported = supported || (e.is_string() && e.get<std::string>() == kMcp2026Revision);
  }
  // A missing list, or one such as ["2025-11-25"], yields an error that discoverFallback accepts,
  // so the server can still be tried on an older revision.
  if (!supported) return ErrNotJsonRpc();
  Mcp26Discovery d;
  if (auto si = res.find("serverInfo"); si != res.end() && si->is_object()) {
    d.serverInfo = *si;
  } else if (auto m = res.find("_meta"); m != res.end() && m->is_object()) {
    if (auto s2 = m->find("io.modelcontextprotocol/serverInfo"); s2 != m->end() && s2->is_object()) d.serverInfo = *s2;
  }
  if (auto c = res.find("capabilities"); c != res.end() && c->is_object()) {
    if (auto x = c->find("extensions"); x != c->end() && x->is_object()) {
      // Only the key's presence counts; its value is not read.
      d.skills = x->contains("io.modelcontextprotocol/skills");
    }
  }
  return d;
}

// True when the failure suggests a server that does not know this revision, such as an RPC error
// or HTTP 404 or 503. HTTP 401, 403 or 429 gives false. connectServer uses the false case to add
// the authorization failure to a second 401.
bool discoverFallback(const base::Error& err) {
  if (!err) return false;
  if (err.As<McpRPCError>() != nullptr) return true;
  if (const auto* h = err.As<McpHTTPStatusError>()) {
    return h->Status == 400 || h->Status == 404 || h->Status == 405 || h->Status >= 500;
  }
  return err.Is(ErrNotJsonRpc()) || err.Is(ErrStdioSilent());
}

}  // namespace corvantix::mcp
