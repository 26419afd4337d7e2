// Feeds any bytes to the patch parser, as "file content" NUL "patch text":
// every update section it reads is applied to the content, so the hunk
// splitter and matcher see the same inputs the tool would give them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvantix/builtin/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view content = nul == std::string_view::npos ? std::string_view() : in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);
  auto ops = corvantix::ParsePatch(text);
  if (!ops.ok()) return 0;
  for (const corvantix::PatchOp& op : *ops) {
    if (op.kind != "add" && op.kind != "update" && op.kind != "delete") std::abort();
    if (op.kind != "update") continue;
    auto next = corvantix::ApplyUpdate(content, op.body);
    (void)next;
  }
  return 0;
}
