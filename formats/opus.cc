// Opus packets to samples with libopus.
#include "formats/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "formats/ogg.h"

namespace formats {

namespace {

// decodeOpus hands this to libopus as the room in its buffer, and one packet can never return more
// samples than that.
constexpr int kFrame = 1920;  // 120 ms at 16 kHz: the longest Opus packet

struct decoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

base::Error opusError(int code) { return base::Error::New(std::string("opus: ") + opus_strerror(code)); }

}  // namespace

base::Result<std::vector<float>> decodeOpus(std::string_view file) {
  base::Result<OpusPackets> packets = oggOpus(file);
  if (!packets.ok()) return packets.error();

  int code = OPUS_OK;
  std::unique_ptr<OpusDecoder, decoderFree> dec(opus_decoder_create(kVoiceRate, 1, &code));
  // A null decoder with an OK code is reported as a failed allocation, so the error text never
  // reads as success.
  if (code != OPUS_OK || !dec) return opusError(code != OPUS_OK ? code : OPUS_ALLOC_FAIL);

  constexpr size_t kMaxSamples = static_cast<size_t>(kMaxVoiceSeconds) * kVoiceRate;
  std::vector<float> samples;
  // Most voice notes use 20 ms packets: one reservation covers them.
  samples.reserve(std::min(packets->size() * (kVoiceRate / 50), kMaxSamples));
  float buf[kFrame];
  for (size_t i = 0; i < packets->size(); ++i) {
    std::string_view p = packets->packet(i);
    // libopus takes a zero length as a lost packet and would make up concealment audio for it, so
    // empty packets must not reach the decoder.
    if (p.empty()) continue;
    int n = opus_decode_float(dec.get(), reinterpret_cast<const unsigned char*>(p.data()),
                              static_cast<opus_int32>(p.size()), buf, kFrame, 0);
    if (n < 0) return opusError(n);
    // Checked before the append, so the vector never holds more than 3600 x 16000 = 57,600,000
    // samples.
    if (samples.size() + static_cast<size_t>(n) > kMaxSamples) {
      return base::Error::New("opus: voice note longer than 60 minutes");
    }
    samples.insert(samples.end(), buf, buf + n);
  }
  // The pre-skip counts 48 kHz samples, so a value of 312 drops 312 x 16000 / 48000 = 104 samples
  // here.
  const size_t skip = static_cast<size_t>(packets->preSkip) * kVoiceRate / 48000;
  if (skip >= samples.size()) return std::vector<float>{};
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skip));
  return samples;
}

}  // namespace formats
