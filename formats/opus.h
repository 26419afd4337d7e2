// Decoding an Ogg Opus voice note into one run of 16 kHz mono samples
// (libopus; a stereo stream is mixed down by the decoder).
//
// The whole file is held in memory; each packet is decoded into one reused
// buffer of 120 ms (the longest Opus packet) and appended. The first
// pre-skip x 16000 / 48000 samples are dropped (all of them when there are
// fewer). Empty packets are skipped.
//
// Errors: those of oggOpus (formats/ogg.h) unchanged, and "opus: <text>"
// with libopus's own text for a decoder that cannot be made or a packet
// that does not decode. Audio longer than kMaxVoiceSeconds fails with
// "opus: voice note longer than 60 minutes" instead of growing without
// bound: an Opus packet of two bytes can stand for 120 ms of audio, so a
// small file could otherwise ask for gigabytes of samples.
//
// Thread-safety: pure functions (each call has its own decoder).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace formats {

// The rate of decoded voice notes, in samples per second.
inline constexpr int kVoiceRate = 16000;

// The longest voice note decoded, in seconds.
inline constexpr int kMaxVoiceSeconds = 3600;

// The samples (32-bit float, kVoiceRate per second, one channel) of an Ogg
// Opus file.
base::Result<std::vector<float>> decodeOpus(std::string_view file);

}  // namespace formats
