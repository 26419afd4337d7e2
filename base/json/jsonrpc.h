// JSON-RPC 2.0 messages over a request/answer transport: reading one
// message and writing the result or error answer to it. No batches.
//
//   auto m = base::jsonrpc::Parse(body);
//   if (!m.ok()) answer(400, ErrorText("", kParseError, "..."));
//   else if (m->NoID()) answer(202);
//   else answer(200, ResultText(m->ID, Marshal(result)));
//
// The id is kept as the exact bytes it was sent as and written back as
// those bytes, so a client finds its own id in the answer whatever it chose
// (123456789012345678901234567890, 1e2, -0, "x" and {"a":1} come back as
// they went; a decoded and re-encoded number would not).
//
// Thread-safety: free functions over values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace base::jsonrpc {

// The standard error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One message of either direction, as read: a request or notification
// (Method set) or a response to a request of ours (Method empty, Result or
// Error set).
struct Message {
  std::string ID;              // the id's exact JSON text; "" when not given
  std::string Method;          // "" for a response
  std::optional<Json> Params;  // absent when not given
  std::optional<Json> Result;  // a response's result; absent when not given
  std::optional<Json> Error;   // a response's error; absent when not given

  // True when the id is absent or JSON null.
  bool NoID() const { return ID.empty() || ID == "null"; }
};

// Reads one message: `body` must be one JSON object with "jsonrpc" exactly
// "2.0"; "method", when present and not null, must be a text. Anything else
// (a batch included) fails with "not a JSON-RPC 2.0 message".
Result<Message> Parse(std::string_view body);

// The exact text of the member `key` of the JSON object `text`, which must
// be valid JSON (the last one when the key repeats, as a decoder keeps it),
// without the white space around it; nullopt when `text` is no object or
// has no such member. Keys are compared as decoded ("\u0069d" is "id").
std::optional<std::string_view> RawMember(std::string_view text, std::string_view key);

// The exact texts of the elements of the JSON array `text`, which must be
// valid JSON, each without the white space around it; empty when `text` is
// no array.
std::vector<std::string_view> RawElements(std::string_view text);

// {"jsonrpc":"2.0","id":<id>,"result":<result>}: `id` is exact JSON text
// ("" writes null) and `result` the JSON text of the result.
std::string ResultText(std::string_view id, std::string_view result);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..}}, with
// "data" after them when `data` is given.
std::string ErrorText(std::string_view id, int code, std::string_view message, const Json* data = nullptr);

}  // namespace base::jsonrpc
