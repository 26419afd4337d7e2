// Feeds any bytes to the Telegram update decoder: the text is parsed as the
// "getUpdates" answer's "result" would be, then decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "shop/channels/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::Json> j = base::Parse(text);
  if (!j.ok()) return 0;
  auto ups = shop::channels::parseUpdates(*j);
  if (ups.ok()) {
    for (const auto& u : *ups) {
      if (u.Message && u.Message->Location) (void)(u.Message->Location->Latitude + u.Message->Location->Longitude);
    }
  }
  return 0;
}
