// What the endpoint's source files share and nothing else sees: the
// handler's tables, the answer channel of one POST, the context keys.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "corvantix/mcpserver/endpoint.h"

namespace corvantix {

// Context keys of the values a request carries.
inline constexpr const char* kCtxRequest = "corvantix.mcpserver.request";
inline constexpr const char* kCtxIdentity = "corvantix.mcpserver.identity";
inline constexpr const char* kCtxSession = "corvantix.mcpserver.session";
inline constexpr const char* kCtxMeta = "corvantix.mcpserver.meta";
inline constexpr const char* kCtxHold = "corvantix.mcpserver.hold";

// The handler's tables. Streams and calls hold it by shared_ptr (or weak,
// where a stream's own callback would otherwise keep it alive).
struct MCPHTTPHandler::State {
  // One open GET stream.
  struct Stream {
    std::shared_ptr<base::PushStream> push;  // the response body
    std::deque<uint64_t> ends;               // byte offsets where queued messages end
    uint64_t written = 0;                    // bytes written so far
  };
  // The awaited response of one confirmation request: room for one.
  struct Slot {
    std::mutex mu;                      // guards msg
    std::condition_variable cv;         // signalled when msg is set or the wait is cut
    std::optional<base::Json> msg;      // the client's response
    bool cut = false;                   // the call's context ended
  };

  mutable std::mutex mu;                                 // guards the three tables
  std::map<std::string, bool> caps;                      // session -> declared elicitation
  std::map<uint64_t, Stream> streams;                    // open GET streams by number
  uint64_t nextStream = 0;                               // numbers streams
  std::map<std::string, std::shared_ptr<Slot>> pending;  // session NUL id -> slot
  std::atomic<int64_t> active{0};                        // tool calls being handled
};

// The answer channel of one POST: the response while the handler runs, or
// the stream writer once the answer has become an event stream.
struct MCPHTTPHandler::RpcWriter {
  base::Response* res = nullptr;     // the handler's response; null in the stream phase
  base::StreamWriter* out = nullptr;  // the event stream; null in the handler phase
  base::Json id;                     // the request's id
  // Writes one message as an event; fails when the client has gone.
  base::Error event(const base::OrderedJson& msg) const;
};

// "event: message\ndata: <json>\n\n".
std::string SSEEvent(const std::string& json);

}  // namespace corvantix
