// Ogg Opus voice notes: the Opus packets of an Ogg file (RFC 3533 pages,
// RFC 7845 headers).
//
// Only what a voice note needs is read: one logical stream of mono or
// stereo Opus. Pages of several streams are taken as one; the checksum,
// granule position, serial and sequence numbers are not read. A packet is
// the data of consecutive segments up to the first lacing value below 255,
// and may go on on the next page when that page is flagged as continuing
// one; a page that is not flagged drops an unfinished packet. The first
// packet must be the "OpusHead" identification header, the second (the
// comment header) is skipped unread, every further one is audio.
//
// Errors: "ogg: truncated page", "ogg: not an Ogg file", "ogg: not an Opus
// stream", "ogg: <n>-channel Opus not supported".
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace formats {

// The audio packets of an Ogg Opus stream. The packets are kept back to
// back in one buffer, so a file of many tiny packets costs one allocation.
struct OpusPackets {
  std::string bytes;         // every audio packet, back to back, in stream order
  std::vector<size_t> ends;  // where each packet ends in `bytes`
  int preSkip = 0;           // samples at 48 kHz to drop from the decoded start

  // The number of audio packets.
  size_t size() const { return ends.size(); }
  // Packet `i` (0-based, below size()).
  std::string_view packet(size_t i) const {
    size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
};

// Splits an Ogg file into its Opus audio packets and reads the pre-skip
// from the identification header. An empty file is "not an Opus stream".
base::Result<OpusPackets> oggOpus(std::string_view file);

}  // namespace formats
