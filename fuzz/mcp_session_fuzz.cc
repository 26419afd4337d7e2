// Feeds any bytes to the MCP session's readers of outside input: the bytes
// as event-stream lines (split where the first byte says), every event's
// data and the whole rest as JSON-RPC messages, and each decoded result or
// request through the answer and elicitation records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/jsonrpc_session.h"
#include "corvantix/mcp/sse_events.h"

namespace {

void decode(std::string_view text) {
  auto msgs = corvantix::mcp::DecodeMessages(text, 1 << 16);
  if (!msgs.ok()) return;
  for (const corvantix::mcp::RpcMessage& m : *msgs) {
    (void)corvantix::mcp::decodeInitializeResult(m.result);
    (void)corvantix::mcp::decodeListToolsResult(m.result);
    (void)corvantix::mcp::decodeCallToolResult(m.result);
    (void)corvantix::mcp::decodeListResourcesResult(m.result);
    (void)corvantix::mcp::decodeReadResourceResult(m.result);
    (void)corvantix::mcp::decodeElicitRequest(m.params);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char split = static_cast<char>(data[0] % 2 == 0 ? '\n' : '\r');
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  decode(body);
  corvantix::mcp::SseDecoder d(1 << 12);
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find(split, at);
    std::string_view line = body.substr(at, end == std::string_view::npos ? body.size() - at : end - at);
    auto ev = d.Line(line);
    if (!ev.ok()) break;
    if (ev->has_value()) decode((*ev)->data);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  (void)corvantix::mcp::resolveEndpoint("http://127.0.0.1:9/sse", std::string(body.substr(0, 256)));
  return 0;
}
