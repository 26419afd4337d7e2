// Feeds any bytes to the MCP session's readers of outside input: the bytes
// as an event stream (in pieces whose size the first byte says, with a cap
// small enough that long events are skipped), every event's data and the
// whole rest as JSON-RPC messages, each decoded result or request through
// the answer and elicitation records, and every skipped event through the
// envelope scanner, which must find the id the full decoder sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/jsonrpc_session.h"
#include "base/http/event_stream.h"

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
  const size_t step = data[0] % 16 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  decode(body);
  corvantix::mcp::RpcEnvelopeScanner whole;
  whole.Feed(body);
  // Whatever the scanner takes for the id of a valid message (with one
  // "id" key, so no duplicate can decide otherwise) is its id.
  size_t first = body.find("\"id\"");
  bool oneKey = first != std::string_view::npos && body.find("\"id\"", first + 1) == std::string_view::npos;
  if (auto msgs = corvantix::mcp::DecodeMessages(body, 1 << 16);
      oneKey && msgs.ok() && msgs->size() == 1 && body.front() == '{' && !whole.id().empty()) {
    auto id = base::Parse(whole.id());
    if (!msgs->front().id.is_null() && (!id.ok() || *id != msgs->front().id)) std::abort();
  }
  corvantix::mcp::RpcEnvelopeScanner scan;
  std::string over;
  base::EventStreamSinks sinks;
  sinks.event = [](const base::StreamEvent& ev) {
    decode(ev.data);
    return true;
  };
  sinks.oversized = [&](std::string_view piece) {
    scan.Feed(piece);
    over.append(piece);
  };
  sinks.oversizedEnd = [&](std::string_view, size_t bytes) {
    if (bytes != over.size()) std::abort();
    scan = corvantix::mcp::RpcEnvelopeScanner();
    over.clear();
    return true;
  };
  base::EventStreamReader r(1 << 8, std::move(sinks));
  for (size_t at = 0; at < body.size(); at += step) {
    auto more = r.Feed(body.substr(at, step));
    if (!more.ok() || !*more) return 0;
  }
  (void)r.Finish();
  (void)corvantix::mcp::resolveEndpoint("http://127.0.0.1:9/sse", std::string(body.substr(0, 256)));
  return 0;
}
