// Decoding a 60 s voice note (espeak-ng speech, encoded by opusenc as a
// phone would: mono, 20 ms packets) into 16 kHz mono samples:
//   - BM_DecodeOpus: decodeOpus on the file's bytes in memory;
//   - BM_Opusdec: opus-tools' opusdec doing the same in the same run
//     (--rate 16000 into a WAV file), a process per iteration.
// Counter rtf is the real-time factor (decoding time over the note's
// length); opusdec_ratio is our time over opusdec's (target: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "formats/opus.h"
#include "tests/common/files.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/common/voice_notes.h"

namespace {

constexpr double kSeconds = 60;

// The 60 s note, made once: speech tiled to a minute, then encoded.
struct note {
  vendara_test::TempDir dir{"vendara_voice_bench_"};
  std::string path;   // the .ogg file
  std::string bytes;  // its content
  std::string error;  // why it could not be made
  double opusdecSeconds = 0;  // the mean time of opusdec's runs

  note() {
    vendara_test::VoiceNote spoken = vendara_test::makeVoiceNote(
        dir.str(), "speech",
        "Hello, I would like two loaves of sourdough bread and a jar of honey. Can you deliver them on "
        "Saturday morning to my shop on the main street? Thank you very much.");
    if (spoken.path.empty()) {
      error = spoken.error;
      return;
    }
    std::vector<int16_t> pcm, minute;
    int rate = 0, channels = 0;
    if (!vendara_test::readWav(dir.str("speech.wav"), &pcm, &rate, &channels) || pcm.empty()) {
      error = "espeak-ng wrote no samples";
      return;
    }
    while (minute.size() < static_cast<size_t>(kSeconds * rate)) minute.insert(minute.end(), pcm.begin(), pcm.end());
    minute.resize(static_cast<size_t>(kSeconds * rate));
    const std::string raw = dir.str("minute.raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(minute.data()), static_cast<std::streamsize>(minute.size() * 2));
    path = dir.str("minute.ogg");
    testshell::ShellResult enc = testshell::RunShell("opusenc --quiet --raw --raw-bits 16 --raw-chan 1 --raw-rate " +
                                                     std::to_string(rate) + " '" + raw + "' '" + path + "'");
    if (enc.status != 0) {
      error = "opusenc: " + enc.output;
      path.clear();
      return;
    }
    bytes = vendara_test::readFile(path);
  }
};

note& theNote() {
  static note n;
  return n;
}

void BM_Opusdec(benchmark::State& state) {
  note& n = theNote();
  if (n.path.empty()) return state.SkipWithError(n.error.c_str());
  if (testshell::RunShell("command -v opusdec").status != 0) return state.SkipWithError("opusdec is not installed");
  const std::string cmd = "opusdec --quiet --rate 16000 '" + n.path + "' '" + n.dir.str("out.wav") + "'";
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    testshell::ShellResult r = testshell::RunShell(cmd);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (r.status != 0) return state.SkipWithError(("opusdec: " + r.output).c_str());
  }
  n.opusdecSeconds = total / runs;
  state.counters["rtf"] = n.opusdecSeconds / kSeconds;
}
BENCHMARK(BM_Opusdec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_DecodeOpus(benchmark::State& state) {
  note& n = theNote();
  if (n.path.empty()) return state.SkipWithError(n.error.c_str());
  double total = 0;
  int runs = 0;
  size_t samples = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::vector<float>> s = formats::decodeOpus(n.bytes);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
    samples = s->size();
    benchmark::DoNotOptimize(s->data());
  }
  const double mean = total / runs;
  state.counters["rtf"] = mean / kSeconds;
  state.counters["samples"] = static_cast<double>(samples);
  if (n.opusdecSeconds > 0) state.counters["opusdec_ratio"] = mean / n.opusdecSeconds;
}
BENCHMARK(BM_DecodeOpus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
