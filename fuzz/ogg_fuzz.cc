// Feeds any bytes to the voice-note reader as a downloaded file: the Ogg
// pages are split into Opus packets and the packets decoded by libopus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/ogg.h"
#include "formats/opus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  base::Result<formats::OpusPackets> packets = formats::oggOpus(file);
  if (packets.ok()) {
    // Packets are pieces of the file: together never longer than it.
    size_t total = 0;
    for (size_t i = 0; i < packets->size(); ++i) total += packets->packet(i).size();
    if (total > size) std::abort();
  }
  base::Result<std::vector<float>> samples = formats::decodeOpus(file);
  // A file the reader refuses is never decoded.
  if (!packets.ok() && samples.ok()) std::abort();
  return 0;
}
