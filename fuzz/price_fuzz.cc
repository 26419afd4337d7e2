// Feeds any text to the price reader of the workbook and the console forms:
// it answers nothing or a finite price of zero or more, and a price it
// answers reads back to itself from its own shortest exact form.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shop/documents/shopfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<double> v = shop::parsePrice(text);
  if (!v) return 0;
  if (!std::isfinite(*v) || std::signbit(*v)) std::abort();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *v);
  std::optional<double> again = shop::parsePrice(buf);
  if (!again || *again != *v) std::abort();
  return 0;
}
