// Real voice notes for tests and benchmarks: espeak-ng speaks a sentence
// into a WAV file, opusenc (opus-tools) encodes it as Ogg Opus, as a phone
// would send it. Also the Ogg page writer the crafted-file tests build on.
// Needs no test framework, so benchmarks use it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/shell.h"

namespace vendara_test {

// A voice note made on disk.
struct VoiceNote {
  std::string path;      // the .ogg file; empty when it could not be made
  double seconds = 0;    // the spoken audio's length
  std::string error;     // why it could not be made
};

// Whether the programs that make voice notes are installed.
inline bool voiceToolsPresent() {
  return testshell::RunShell("command -v espeak-ng && command -v opusenc").status == 0;
}

// The 16-bit PCM samples and rate of a canonical WAV file (the "data"
// chunk found by walking the chunks); false when it does not read.
inline bool readWav(const std::string& path, std::vector<int16_t>* pcm, int* rate, int* channels) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string w = ss.str();
  if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return false;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, w.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, w.data() + at, 2);
    return v;
  };
  size_t at = 12;
  bool fmt = false;
  while (at + 8 <= w.size()) {
    std::string id = w.substr(at, 4);
    size_t len = u32(at + 4);
    // espeak-ng writes its streamed length as 0x7fffffff: the data runs to the end.
    if (id == "data") len = std::min(len, w.size() - at - 8);
    if (at + 8 + len > w.size()) return false;
    if (id == "fmt " && len >= 16) {
      *channels = u16(at + 10);
      *rate = static_cast<int>(u32(at + 12));
      fmt = u16(at + 22) == 16;
    } else if (id == "data" && fmt) {
      pcm->resize(len / 2);
      std::memcpy(pcm->data(), w.data() + at + 8, pcm->size() * 2);
      return true;
    }
    at += 8 + len + (len & 1);
  }
  return false;
}

// Speaks `text` and encodes it into `dir`/`name`.ogg; with `stereo` the
// speech is written on two channels first. `extra` goes to opusenc (e.g.
// "--bitrate 16").
inline VoiceNote makeVoiceNote(const std::string& dir, const std::string& name, const std::string& text,
                               bool stereo = false, const std::string& extra = "") {
  VoiceNote v;
  const std::string wav = dir + "/" + name + ".wav";
  const std::string ogg = dir + "/" + name + ".ogg";
  std::string quoted;
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  testshell::ShellResult spoken = testshell::RunShell("espeak-ng -w '" + wav + "' '" + quoted + "'");
  std::vector<int16_t> pcm;
  int rate = 0, channels = 0;
  if (spoken.status != 0 || !readWav(wav, &pcm, &rate, &channels) || channels != 1 || rate <= 0) {
    v.error = "espeak-ng: " + spoken.output;
    return v;
  }
  v.seconds = static_cast<double>(pcm.size()) / rate;
  std::string cmd;
  if (stereo) {
    // Left the speech, right the speech at half volume: two real channels.
    std::vector<int16_t> two(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
      two[2 * i] = pcm[i];
      two[2 * i + 1] = static_cast<int16_t>(pcm[i] / 2);
    }
    const std::string raw = dir + "/" + name + ".raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(two.data()),
                                               static_cast<std::streamsize>(two.size() * 2));
    cmd = "opusenc --quiet --raw --raw-bits 16 --raw-chan 2 --raw-rate " + std::to_string(rate) + " " + extra +
          " '" + raw + "' '" + ogg + "'";
  } else {
    cmd = "opusenc --quiet " + extra + " '" + wav + "' '" + ogg + "'";
  }
  testshell::ShellResult enc = testshell::RunShell(cmd);
  if (enc.status != 0) {
    v.error = "opusenc: " + enc.output;
    return v;
  }
  v.path = ogg;
  return v;
}

// One Ogg page: the 27-byte header (checksum left 0, as the reader ignores
// it) with `flags` in byte 5, the lacing values and the data.
inline std::string oggPage(const std::vector<uint8_t>& lacing, std::string_view data, uint8_t flags = 0) {
  std::string p = "OggS";
  p += '\0';
  p += static_cast<char>(flags);
  p.append(20, '\0');  // granule, serial, sequence, checksum
  p += static_cast<char>(lacing.size());
  for (uint8_t l : lacing) p += static_cast<char>(l);
  p.append(data);
  return p;
}

// The lacing values of one whole packet of `n` bytes.
inline std::vector<uint8_t> lacingOf(size_t n) {
  std::vector<uint8_t> l(n / 255, 255);
  l.push_back(static_cast<uint8_t>(n % 255));
  return l;
}

// A page holding exactly the whole `packets`.
inline std::string oggPackets(const std::vector<std::string>& packets, uint8_t flags = 0) {
  std::vector<uint8_t> lacing;
  std::string data;
  for (const std::string& p : packets) {
    std::vector<uint8_t> l = lacingOf(p.size());
    lacing.insert(lacing.end(), l.begin(), l.end());
    data += p;
  }
  return oggPage(lacing, data, flags);
}

// An OpusHead identification header: version 1, `channels`, `preSkip`,
// 48 kHz, no gain, mapping family 0.
inline std::string opusHead(int channels, int preSkip) {
  std::string h = "OpusHead";
  h += '\1';
  h += static_cast<char>(channels);
  h += static_cast<char>(preSkip & 0xff);
  h += static_cast<char>((preSkip >> 8) & 0xff);
  h += std::string("\x80\xbb\0\0", 4);  // 48000
  h += std::string("\0\0\0", 3);        // gain, mapping family
  return h;
}

// The two headers of a stream, each on its own page.
inline std::string opusHeaders(int channels = 1, int preSkip = 312) {
  return oggPackets({opusHead(channels, preSkip)}, 2) + oggPackets({std::string("OpusTags") + std::string(8, '\0')});
}

}  // namespace vendara_test
