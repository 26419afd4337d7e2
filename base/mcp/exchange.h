// The JSON-RPC exchange of an MCP server over HTTP: one message per POST,
// read, refused, or answered by a method of the server's table. Every MCP
// endpoint of the project is a configuration of this one exchange (the
// session revisions, revision 2026-07-28, the platform server, the
// commerce endpoint's binding); what differs between them is data and a few
// hooks of its ServerConfig.
//
//   base::mcp::ServerConfig c;
//   c.Refuse.Batch = {400, base::jsonrpc::kParseError, "one request, please"};
//   c.Methods = {{"ping", [](base::mcp::Exchange&) { return base::mcp::Reply::Of(base::OrderedJson::object()); }}};
//   c.Unknown = [](const std::string& m) { return base::mcp::RpcError{-32601, "method not found: " + m}; };
//   base::mcp::Server server(std::move(c));
//   router.Handle("POST /mcp", [&](base::Request& q, base::Response& s) { server.ServePost(q.Ctx(), q, s); });
//
// One POST, in this order:
//   1. the media type must be JSON (when JsonOnly), the body at most MaxBody
//      bytes, not a batch (its text begins with "["), one JSON-RPC 2.0
//      message, valid UTF-8 (when Utf8Only), with a method (when
//      RequireMethod); each failure is answered as Refuse says, or left to
//      someone else;
//   2. Take: whether the message is this server's, and what the server
//      checks before it looks at the message's kind;
//   3. a message without an id (or with id null) or without a method is
//      answered 202 with no body, after OnResponse for a response;
//   4. Admit: what the server checks before a method runs;
//   5. the method of the table, or the Unknown error;
//   6. the answer: {"jsonrpc":"2.0","id":...,"result"|"error":...} and a line
//      end, the request's id echoed byte for byte.
//
// Thread-safety: a Server is read-only once made; ServePost runs from many
// threads at once, and so do the hooks and methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/json/jsonrpc.h"

namespace base::mcp {

// A JSON-RPC error answer.
struct RpcError {
  RpcError() = default;
  RpcError(int c, std::string m, std::optional<Json> d = std::nullopt, int s = 200)
      : code(c), message(std::move(m)), data(std::move(d)), status(s) {}

  int code = 0;              // the error code
  std::string message;       // its message
  std::optional<Json> data;  // "data", written only when set
  int status = 200;          // the HTTP status of the answer
};

// What a method answers.
struct Reply {
  std::string result;             // the result's JSON text, when there is no error
  std::optional<RpcError> error;  // the error instead
  bool deferred = false;          // the method answered on its own (a stream): nothing to write

  // A result.
  static Reply Of(const OrderedJson& result) { return Reply{Marshal(result), std::nullopt, false}; }
  // A result already written as JSON text.
  static Reply Text(std::string result) { return Reply{std::move(result), std::nullopt, false}; }
  // An error.
  static Reply Error(RpcError e) { return Reply{{}, std::move(e), false}; }
  static Reply Error(int code, std::string message) { return Error(RpcError{code, std::move(message), {}, 200}); }
  // Nothing to write.
  static Reply Deferred() { return Reply{{}, std::nullopt, true}; }
};

// One POSTed message as the hooks and methods see it.
struct Exchange {
  Context ctx;               // the request's context; hooks may add values to it
  Request& req;              // the HTTP request
  Response& res;             // the HTTP response (a method may answer on it itself)
  std::string body;          // the body as read
  jsonrpc::Message msg;      // the message

  // The params; null when not given.
  const Json& Params() const;
};

// A method of the table.
using Method = std::function<Reply(Exchange&)>;

// How a body that is not one message is answered: `status` 0 leaves the
// request to someone else (ServePost returns false); `code` 0 answers
// plain text (the text and a line end); any other code answers that
// JSON-RPC error with id null.
struct Refusal {
  int status = 0;    // HTTP status; 0: not taken
  int code = 0;      // JSON-RPC code; 0: plain text
  std::string text;  // the text or the error message
};

// The answers of step 1, one per failure.
struct Refusals {
  Refusal MediaType;  // the Content-Type is not JSON
  Refusal Read;       // the body could not be read
  Refusal TooLarge;   // the body is longer than MaxBody
  Refusal Batch;      // the body is a JSON array
  Refusal Malformed;  // not one JSON-RPC 2.0 message
};

// What a hook of step 2 decides.
enum class Step {
  kGo,        // go on
  kAnswered,  // the hook answered the request: stop
  kLeave,     // not this server's message: leave it (ServePost returns false)
};

// One configuration of the exchange.
struct ServerConfig {
  bool JsonOnly = true;                                  // the media type must be application/json
  bool Utf8Only = false;                                 // the body must be valid UTF-8
  bool RequireMethod = false;                            // a message without a method is malformed (no responses)
  size_t MaxBody = std::numeric_limits<size_t>::max();   // the longest body read
  Refusals Refuse;                                       // the answers of step 1
  std::function<Step(Exchange&)> Take;                   // step 2; absent: go
  std::function<void(Exchange&)> OnResponse;             // step 3, for a response; may be absent
  std::function<bool(Exchange&)> Admit;                  // step 4: false when it answered; may be absent
  std::vector<std::pair<std::string, Method>> Methods;   // step 5: the method table
  std::function<RpcError(const std::string& method)> Unknown;  // a method not in the table
};

// One server.
class Server {
 public:
  explicit Server(ServerConfig cfg) : cfg_(std::move(cfg)) {}

  // Answers one POST; false when it left the request to someone else, which
  // may read the same body again.
  bool ServePost(Context ctx, Request& req, Response& res) const;
  // The answer of the method the exchange names.
  Reply Dispatch(Exchange& ex) const;
  // The configuration.
  const ServerConfig& Config() const { return cfg_; }

 private:
  ServerConfig cfg_;  // as made
};

// Writes `reply` to the request whose id is `id` (exact JSON text, "" for
// null): status 200 and the result, or the error's status and the error;
// nothing for a deferred reply.
void WriteReply(Response& res, std::string_view id, const Reply& reply);

// Whether `content_type` parses as a media type whose type is
// "application/json" (parameters allowed).
bool IsJSONMediaType(std::string_view content_type);

}  // namespace base::mcp
