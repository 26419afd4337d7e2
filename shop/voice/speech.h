// Speech: voice-note files into text on this computer.
//
// `Speech` holds the speech model state of a process: the loaded model (or
// none), the path it came from, the idle timer and one lock. The first
// transcription loads the model; each transcription re-arms the idle timer
// (120 s) before it runs; when the timer fires the model is freed, and the
// next voice note loads it again. A different model path (a changed
// setting) frees the old model and loads the new one. One transcription
// runs at a time: the lock is held from before the model is loaded until
// the text is collected, and the idle free takes the same lock.
//
//   auto speech = std::make_shared<Speech>(SpeechOptions{.engine = WhisperEngine()});
//   base::Result<std::string> text = speech->Transcribe("/tmp/note.ogg", [] { return path; });
//
// The engine that runs the model is an interface (`SpeechEngine`), so tests
// use a fake one; shop/voice/whisper.h is the real one. The idle timer is
// made through `SpeechOptions::timer`, so tests fire it by hand.
//
// Errors (every failure is returned, nothing is retried): the audio file's
// read error and decodeOpus's errors unchanged (formats/opus.h), "voice
// note too short" (under a tenth of a second; the model is not loaded),
// "whisper model: <lookup error>", "whisper: cannot load model <path>",
// "whisper: transcription failed", "whisper: no speech found". A model that
// cannot be found or loaded leaves none loaded, so the next note tries again.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os/env.h"

namespace shop::voice {

// One loaded speech model; destroying it frees the model.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Transcribes 16 kHz mono samples with `threads` threads; 0 on success.
  virtual int Run(const std::vector<float>& samples, int threads) = 0;
  // The text segments of the last successful Run, in order.
  virtual std::vector<std::string> Segments() = 0;
};

// Loads speech model files.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The model in the file at `path`, or null when it cannot be loaded.
  virtual std::unique_ptr<SpeechModel> Load(const std::string& path) = 0;
};

// A one-shot timer that can be re-armed; destroying it stops it (a firing
// in progress is waited for).
class IdleTimer {
 public:
  virtual ~IdleTimer() = default;
  // Fires once `after` from now; an earlier arming is replaced.
  virtual void Arm(std::chrono::milliseconds after) = 0;
};

// Makes a timer that calls `fire` each time it runs out.
using TimerMaker = std::function<std::unique_ptr<IdleTimer>(std::function<void()> fire)>;

// The real timer: its own thread waits for the deadline and calls `fire`
// there.
std::unique_ptr<IdleTimer> NewIdleTimer(std::function<void()> fire);

// The thread count of a transcription: the logical CPUs, at most 8.
int speechThreads();

// What a Speech is made with.
struct SpeechOptions {
  std::shared_ptr<SpeechEngine> engine;                // loads the models
  TimerMaker timer = NewIdleTimer;                     // makes the idle timer
  std::chrono::milliseconds idle{120000};              // unused time before the model is freed
  int threads = speechThreads();                       // threads per transcription
  base::Env* env = base::Env::Default();               // reads the audio and looks the model up
};

// The speech model state of a process; see the top of this header.
class Speech {
 public:
  explicit Speech(SpeechOptions opts);
  // Stops the idle timer, then frees the model.
  ~Speech();
  Speech(const Speech&) = delete;
  Speech& operator=(const Speech&) = delete;

  // The text of the voice-note file at `audioPath`. `modelPath` is asked
  // for the model's path once the samples are decoded, under the lock.
  base::Result<std::string> Transcribe(const std::string& audioPath, const std::function<std::string()>& modelPath);

  // Makes sure the model of `path` is the loaded one.
  base::Error loadWhisper(const std::string& path);

  // Frees the loaded model, if any. The idle timer stays and is re-armed by
  // the next transcription.
  void freeWhisper();

  // The path of the loaded model; empty when none is loaded.
  std::string loadedPath();

 private:
  base::Error loadLocked(const std::string& path);  // loadWhisper with mu_ held

  SpeechOptions opts_;                  // engine, timer maker, limits
  std::mutex mu_;                       // one transcription at a time; the idle free
  std::unique_ptr<SpeechModel> model_;  // the loaded model, or null
  std::string path_;                    // where model_ came from
  std::unique_ptr<IdleTimer> timer_;    // made on the first transcription; stopped first
};

// Turns every run of white space into one blank and trims both ends (the
// segments of a transcription joined into its text).
std::string joinSegments(const std::vector<std::string>& segments);

}  // namespace shop::voice
