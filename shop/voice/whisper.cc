// The whisper.cpp binding and the engine on it.
#include "shop/voice/whisper.h"

#include <whisper.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "shop/voice/whisper_file.h"

extern "C" {

// whisper.cpp is C++ behind a C interface and can throw from inside it (a
// vocabulary without the blank token throws from the middle of
// whisper_full, an allocation can fail): an exception is a failed call here,
// never the end of the process.

whisper_context* vendara_load(const char* path) {
  if (shop::voice::checkWhisperFile(path)) return nullptr;
  try {
    return whisper_init_from_file_with_params(path, whisper_context_default_params());
  } catch (...) {
    return nullptr;
  }
}

void vendara_quiet(void) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

int vendara_run(whisper_context* ctx, const float* samples, int32_t n, int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = threads;
  p.language = "auto";
  p.beam_search.beam_size = 5;
  p.no_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  try {
    return whisper_full(ctx, p, samples, n);
  } catch (...) {
    return -1;
  }
}
}

namespace shop::voice {

namespace {

void giveBackFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

class whisperContext : public SpeechModel {
 public:
  explicit whisperContext(whisper_context* ctx) : ctx_(ctx) {}
  ~whisperContext() override {
    whisper_free(ctx_);
    // The model and its buffers leave the allocator holding tens of
    // megabytes of free pages, more with every load; freeing the model is
    // meant to give the memory back.
    giveBackFreeMemory();
  }
  int Run(const std::vector<float>& samples, int threads) override {
    return vendara_run(ctx_, samples.data(), static_cast<int32_t>(samples.size()), threads);
  }
  std::vector<std::string> Segments() override {
    std::vector<std::string> out;
    const int n = whisper_full_n_segments(ctx_);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text(ctx_, i);
      out.emplace_back(text ? text : "");
    }
    return out;
  }

 private:
  whisper_context* ctx_;  // owned
};

class whisperEngine : public SpeechEngine {
 public:
  std::unique_ptr<SpeechModel> Load(const std::string& path) override {
    whisper_context* ctx = vendara_load(path.c_str());
    if (!ctx) return nullptr;
    return std::make_unique<whisperContext>(ctx);
  }
};

}  // namespace

std::shared_ptr<SpeechEngine> WhisperEngine() { return std::make_shared<whisperEngine>(); }

}  // namespace shop::voice
