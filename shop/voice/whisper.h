// The speech engine on whisper.cpp (its C interface, on the CPU).
//
// Three functions of the program's own bind whisper.cpp: `vendara_load`
// (a model file into a context), `vendara_quiet` (silences whisper.cpp and
// its tensor library; run once when the program starts) and `vendara_run`
// (one transcription). `WhisperEngine` is the `SpeechEngine` of
// shop/voice/speech.h on top of them.
//
// A model file is loaded only when its layout is complete
// (shop/voice/whisper_file.h): whisper.cpp itself takes a file cut short
// for an empty model. An exception thrown inside whisper.cpp is a failed
// load or run. Freeing a model gives the freed memory back to the system,
// so the process shrinks to its size before the load.
//
// Thread-safety: a context is used by one thread at a time (Speech holds
// its lock around every use); vendara_quiet before other threads use
// whisper.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "shop/voice/speech.h"

struct whisper_context;

extern "C" {
// The context of the model file at `path` (whisper.cpp's default context
// parameters), or null when the file is incomplete, does not load or
// throws.
whisper_context* vendara_load(const char* path);
// Installs a log callback that prints nothing, for whisper.cpp and ggml.
void vendara_quiet(void);
// Runs whisper_full on `n` samples: beam search of 5, the spoken language
// detected, no translation, no timestamps, nothing printed, `threads`
// threads. whisper_full's result (0 for success); -1 when it throws.
int vendara_run(whisper_context* ctx, const float* samples, int32_t n, int threads);
}

namespace shop::voice {

// The whisper.cpp engine.
std::shared_ptr<SpeechEngine> WhisperEngine();

}  // namespace shop::voice
