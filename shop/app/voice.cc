// Voice-note transcription as the program wires it.
#include "shop/app/voice.h"

#include <utility>

#include "shop/app/bundle.h"
#include "shop/store/db.h"
#include "shop/voice/whisper.h"

namespace shop::app {

std::string whisperModel(Store& s) {
  std::string path = s.Get("whisper_model");
  if (path.empty()) path = "models/ggml-base.bin";
  return findFile(path);
}

Transcriber transcriberOn(std::shared_ptr<shop::voice::Speech> speech) {
  return [speech = std::move(speech)](Store& s, const std::string& audioPath) {
    // The lookup goes in as a callback, so the setting is read only when Speech asks for it; it
    // borrows the store, which must outlive the call.
    return speech->Transcribe(audioPath, [&s] { return whisperModel(s); });
  };
}

Transcriber builtTranscriber() {
  // Copies of the returned function share this one Speech through its shared pointer.
  return transcriberOn(std::make_shared<shop::voice::Speech>(shop::voice::SpeechOptions{
      .engine = shop::voice::WhisperEngine()}));
}

}  // namespace shop::app
