// Feeds any bytes to the WhatsApp webhook body decoder, as a signed post
// from the follower would reach it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shop/channels/whatsapp_hook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = shop::channels::parseWacliMessage(body);
  if (m && m->Timestamp) {
    // Delivery turns the time into whole seconds.
    (void)std::chrono::floor<std::chrono::seconds>(m->Timestamp->time_since_epoch()).count();
  }
  return 0;
}
