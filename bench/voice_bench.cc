// Voice notes of espeak-ng speech tiled to a length, encoded by opusenc as
// a phone would (mono, 20 ms packets):
//   - BM_DecodeOpus: decodeOpus on a 60 s note's bytes in memory;
//   - BM_Opusdec: opus-tools' opusdec doing the same in the same run
//     (--rate 16000 into a WAV file), a process per iteration;
//   - BM_Transcribe/<seconds>/<threads>: a whole transcription (read,
//     decode, whisper.cpp) of a 10 s and a 60 s note on the tiny model of
//     scripts/tiny-whisper-model.py, loaded once before the timing, with
//     the program's thread count (the logical CPUs, at most 8) and with
//     one thread.
// Counter rtf is the real-time factor (seconds of work per second of
// audio); opusdec_ratio is our decoding time over opusdec's (target: at
// most 1.5). The tiny model's widths are a fraction of a real one's, so its
// rtf is the engine's own cost around the model (log-mel input, the 30 s
// windows, beam search over a full vocabulary), not a real model's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/opus.h"
#include "shop/voice/speech.h"
#include "shop/voice/whisper.h"
#include "tests/common/files.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/common/tiny_whisper.h"
#include "tests/common/voice_notes.h"

namespace {

constexpr double kDecodeSeconds = 60;

// A note of `seconds`, made once: speech tiled to that length, then encoded.
struct note {
  vendara_test::TempDir dir{"vendara_voice_bench_"};
  double seconds;
  std::string path;   // the .ogg file
  std::string bytes;  // its content
  std::string error;  // why it could not be made
  double opusdecSeconds = 0;  // the mean time of opusdec's runs

  explicit note(double length) : seconds(length) {
    vendara_test::VoiceNote spoken = vendara_test::makeVoiceNote(
        dir.str(), "speech",
        "Hello, I would like two loaves of sourdough bread and a jar of honey. Can you deliver them on "
        "Saturday morning to my shop on the main street? Thank you very much.");
    if (spoken.path.empty()) {
      error = spoken.error;
      return;
    }
    std::vector<int16_t> pcm, tiled;
    int rate = 0, channels = 0;
    if (!vendara_test::readWav(dir.str("speech.wav"), &pcm, &rate, &channels) || pcm.empty()) {
      error = "espeak-ng wrote no samples";
      return;
    }
    while (tiled.size() < static_cast<size_t>(seconds * rate)) tiled.insert(tiled.end(), pcm.begin(), pcm.end());
    tiled.resize(static_cast<size_t>(seconds * rate));
    const std::string raw = dir.str("tiled.raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(tiled.data()), static_cast<std::streamsize>(tiled.size() * 2));
    path = dir.str("tiled.ogg");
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

note& noteOf(double seconds) {
  static std::map<double, std::unique_ptr<note>> notes;
  std::unique_ptr<note>& n = notes[seconds];
  if (!n) n = std::make_unique<note>(seconds);
  return *n;
}

// The tiny model, made once.
struct tinyModel {
  vendara_test::TempDir dir{"vendara_voice_bench_model_"};
  vendara_test::TinyWhisper model = vendara_test::makeTinyWhisper(dir.str());
};

const vendara_test::TinyWhisper& theModel() {
  static tinyModel m;
  return m.model;
}

void BM_Opusdec(benchmark::State& state) {
  note& n = noteOf(kDecodeSeconds);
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
  state.counters["rtf"] = n.opusdecSeconds / n.seconds;
}
BENCHMARK(BM_Opusdec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_DecodeOpus(benchmark::State& state) {
  note& n = noteOf(kDecodeSeconds);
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
  state.counters["rtf"] = mean / n.seconds;
  state.counters["samples"] = static_cast<double>(samples);
  if (n.opusdecSeconds > 0) state.counters["opusdec_ratio"] = mean / n.opusdecSeconds;
}
BENCHMARK(BM_DecodeOpus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_Transcribe(benchmark::State& state) {
  note& n = noteOf(static_cast<double>(state.range(0)));
  if (n.path.empty()) return state.SkipWithError(n.error.c_str());
  const vendara_test::TinyWhisper& m = theModel();
  if (m.path.empty()) return state.SkipWithError(m.error.c_str());
  vendara_quiet();
  const int threads = state.range(1) == 0 ? shop::voice::speechThreads() : static_cast<int>(state.range(1));
  shop::voice::Speech speech(shop::voice::SpeechOptions{.engine = shop::voice::WhisperEngine(), .threads = threads});
  auto model = [&] { return m.path; };
  base::Result<std::string> warm = speech.Transcribe(n.path, model);  // the load, not timed
  if (!warm.ok()) return state.SkipWithError(warm.error().message().c_str());
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    base::Result<std::string> t = speech.Transcribe(n.path, model);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (!t.ok()) return state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t->data());
  }
  state.counters["rtf"] = total / runs / n.seconds;
  state.counters["threads"] = threads;
}
// Threads 0: the program's count.
BENCHMARK(BM_Transcribe)
    ->ArgsProduct({{10, 60}, {0, 1}})
    ->ArgNames({"seconds", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
