// Voice notes in the program: where the speech model is, and the one
// speech model state each start makes.
//
// `whisperModel` is the setting `whisper_model` when it is not empty, else
// "models/ggml-base.bin", looked up with findFile (shop/app/bundle.h): where
// it is given, then by its base name in the model folders. A changed
// setting takes effect with the next voice note.
//
// Thread-safety: every function may be called from any thread; the
// Transcriber builtTranscriber returns holds its own lock (one
// transcription at a time).
#pragma once

#include <memory>
#include <string>

#include "shop/app/serve.h"
#include "shop/voice/speech.h"

namespace shop {
class Store;
}

namespace shop::app {

// The speech model file of the store's settings.
std::string whisperModel(Store& s);

// The store's voice-note transcription on `speech`.
Transcriber transcriberOn(std::shared_ptr<shop::voice::Speech> speech);

}  // namespace shop::app
