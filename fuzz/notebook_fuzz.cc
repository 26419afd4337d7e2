// Feeds any bytes to the notebook reader and writes what it reads in the
// rewrite layout; reading that text back must give the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvantix/builtin/notebook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = corvantix::DecodeNotebook(in);
  if (!doc.ok()) return 0;
  const std::string text = corvantix::NotebookText(*doc);
  auto again = corvantix::DecodeNotebook(text);
  if (!again.ok() || corvantix::NotebookText(*again) != text) std::abort();
  return 0;
}
