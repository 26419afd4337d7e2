// Feeds any bytes, as a 2026-07-28 MCP server's reply line or body, to the
// reply decoder and the exact-bytes member finder, and checks that the bytes
// found for "result" (and for each element of its "tools" array) decode to
// the very value the full decoder saw; also encodes the bytes as a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "base/json/jsonrpc.h"
#include "corvantix/mcp/mcp26_client.h"

namespace mcp = corvantix::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string h = mcp::encodeMcpHeader(text);
  for (char c : h) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) std::abort();
  }
  base::Result<mcp::RpcReply> r = mcp::decodeReply(text);
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc.ok()) {
    if (r.ok()) std::abort();
    return 0;
  }
  if (!r.ok() || !r->Result) return 0;
  base::Result<base::Json> again = base::Parse(r->raw);
  if (!again.ok() || *again != *r->Result) std::abort();
  auto tools = base::jsonrpc::RawMember(r->raw, "tools");
  if (tools) {
    base::Result<base::Json> t = base::Parse(*tools);
    if (!t.ok() || *t != (*r->Result)["tools"]) std::abort();
    if (t->is_array()) {
      auto els = base::jsonrpc::RawElements(*tools);
      if (els.size() != t->size()) std::abort();
      for (size_t i = 0; i < els.size(); ++i) {
        base::Result<base::Json> e = base::Parse(els[i]);
        if (!e.ok() || *e != (*t)[i]) std::abort();
      }
    }
  }
  return 0;
}
