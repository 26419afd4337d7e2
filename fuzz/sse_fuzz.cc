// Feeds any bytes, as a model service's event-stream body, to the line
// scanner and then to both wire styles' turn readers, in pieces whose size
// the first byte picks (so lines also arrive split across reads).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "corvantix/wire/anthropic_stream.h"
#include "corvantix/wire/openai_stream.h"
#include "corvantix/wire/sse.h"

namespace {

void readWith(std::string_view body, size_t piece,
              std::unique_ptr<corvantix::streamReader> (*make)(corvantix::Usage*, corvantix::streamTextFn)) {
  corvantix::Usage totals;
  std::string text;
  auto reader = make(&totals, [&text](const std::string& f) { text += f; });
  size_t at = 0;
  corvantix::SSEReader read = [&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min({n, piece, body.size() - at});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return k;
  };
  base::Error e = corvantix::scanSSE(base::Background(), read, [&](std::string_view line) -> base::Result<bool> {
    (void)corvantix::ssePayload(line);
    return reader->line(line);
  });
  (void)e;
  corvantix::WireAnswer a = reader->finish();
  (void)a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  readWith(body, piece, corvantix::newOpenAIStreamReader);
  readWith(body, piece, corvantix::newAnthropicStreamReader);
  return 0;
}
