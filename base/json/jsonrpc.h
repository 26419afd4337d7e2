// JSON-RPC 2.0 messages over a request/answer transport: reading one
// request object and writing its result or error answer. No batches.
//
//   auto req = base::jsonrpc::ParseRequest(body);
//   if (!req) answer(400, ErrorAnswer(nullptr, kParseError, "..."));
//   else if (req->Notification()) answer(202);
//   else answer(200, ResultAnswer(req->ID, result));
//
// The id is kept as the raw JSON value it was sent as, so it is echoed
// back exactly (a number stays a number, a text a text).
//
// Thread-safety: free functions over values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace base::jsonrpc {

// The standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One request as read.
struct Request {
  std::optional<Json> ID;  // the id as sent; absent for a notification
  std::string Method;      // never empty
  std::optional<Json> Params;  // the params as sent; absent when not given

  // True when the id is absent or JSON null.
  bool Notification() const { return !ID || ID->is_null(); }
};

// Reads one request: `body` must be one JSON object with "jsonrpc" exactly
// "2.0" and a non-empty text "method". An array (a batch), any other value
// or a member of the wrong type fails with "not a JSON-RPC 2.0 request".
Result<Request> ParseRequest(std::string_view body);

// One message of either direction, as read: a request or notification
// (Method set) or a response to a request of ours (Method empty, Result or
// Error set). Members keep the JSON they were sent as.
struct Message {
  std::optional<Json> ID;      // the id as sent; absent when not given
  std::string Method;          // empty for a response
  std::optional<Json> Params;  // absent when not given
  std::optional<Json> Result;  // a response's result; absent when not given
  std::optional<Json> Error;   // a response's error; absent when not given

  // True when the id is absent or JSON null.
  bool NoID() const { return !ID || ID->is_null(); }
};

// Reads one message: `body` must be one JSON object with "jsonrpc" exactly
// "2.0"; "method", when present and not null, must be a text. Anything else
// (a batch included) fails with "not a JSON-RPC 2.0 message".
Result<Message> ParseMessage(std::string_view body);

// {"jsonrpc":"2.0","id":id,"result":result}.
OrderedJson ResultAnswer(const Json& id, OrderedJson result);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}; pass a
// null id when the request itself could not be read.
OrderedJson ErrorAnswer(const Json& id, int code, std::string_view message);

}  // namespace base::jsonrpc
