// The Ogg page reader: pages into packets, then the two Opus headers.
#include "formats/ogg.h"

#include <fmt/format.h>

namespace formats {

namespace {

constexpr size_t kPageHeader = 27;  // bytes before the segment table
constexpr size_t kHeadSize = 19;    // the shortest OpusHead

}  // namespace

base::Result<OpusPackets> oggOpus(std::string_view file) {
  // Every packet, headers included; the headers are split off at the end.
  std::string bytes;
  std::vector<size_t> ends;
  size_t unfinished = 0;  // where the packet being gathered starts in `bytes`
  size_t at = 0;
  while (at < file.size()) {
    if (file.size() - at < kPageHeader) return base::Error::New("ogg: truncated page");
    std::string_view header = file.substr(at, kPageHeader);
    if (header.substr(0, 4) != "OggS") return base::Error::New("ogg: not an Ogg file");
    const bool continued = (static_cast<uint8_t>(header[5]) & 1) != 0;
    const size_t segments = static_cast<uint8_t>(header[26]);
    at += kPageHeader;
    if (file.size() - at < segments) return base::Error::New("ogg: truncated page");
    std::string_view lacing = file.substr(at, segments);
    at += segments;
    if (!continued) bytes.resize(unfinished);
    for (char c : lacing) {
      const size_t len = static_cast<uint8_t>(c);
      if (file.size() - at < len) return base::Error::New("ogg: truncated page");
      bytes.append(file.substr(at, len));
      at += len;
      if (len < 255) {
        ends.push_back(bytes.size());
        unfinished = bytes.size();
      }
    }
  }
  bytes.resize(unfinished);  // a packet the file cut short is dropped

  if (ends.size() >= 2 && ends[0] >= kHeadSize && std::string_view(bytes).substr(0, 8) == "OpusHead") {
    const int channels = static_cast<uint8_t>(bytes[9]);
    if (channels >= 3) return base::Error::New(fmt::format("ogg: {}-channel Opus not supported", channels));
    OpusPackets out;
    out.preSkip = static_cast<uint8_t>(bytes[10]) | (static_cast<uint8_t>(bytes[11]) << 8);
    const size_t audio = ends[1];  // the audio packets start after the two headers
    out.bytes = bytes.substr(audio);
    out.ends.reserve(ends.size() - 2);
    for (size_t i = 2; i < ends.size(); ++i) out.ends.push_back(ends[i] - audio);
    return out;
  }
  return base::Error::New("ogg: not an Opus stream");
}

}  // namespace formats
