// Feeds any bytes, as a chat-completions answer, to the one-pass answer
// reader and to the tree reader it stands in for, and checks that both
// read the same (the same error text included); then to the wire's whole
// decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvantix/client.h"
#include "corvantix/wire/openai_wire.h"

namespace {

bool same(const corvantix::chatAnswer& a, const corvantix::chatAnswer& b) {
  if (a.hasChoice != b.hasChoice || a.content != b.content || a.finishReason != b.finishReason ||
      a.usage != b.usage || a.calls.size() != b.calls.size()) {
    return false;
  }
  for (size_t i = 0; i < a.calls.size(); ++i) {
    const corvantix::chatCall& x = a.calls[i];
    const corvantix::chatCall& y = b.calls[i];
    if (x.id != y.id || x.type != y.type || x.name != y.name || x.arguments != y.arguments) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<corvantix::chatAnswer> fast = corvantix::decodeChat(text);
  base::Result<corvantix::chatAnswer> tree = corvantix::decodeChatTree(text);
  if (fast.ok() != tree.ok()) std::abort();
  if (!fast.ok() && fast.error().message() != tree.error().message()) std::abort();
  if (fast.ok() && !same(*fast, *tree)) std::abort();
  static const corvantix::ClientOptions opts;
  (void)corvantix::openAIWire(opts).decode(text);
  return 0;
}
