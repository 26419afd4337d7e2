// The whisper.cpp engine on model files that cannot serve: garbage, empty,
// cut short at every part of a model's layout (whisper.cpp itself would
// take some of these for an empty model) and weight types ggml would end
// the process on. No speech model can be had here, so the files are made
// by the test in the model format; each gives the loader's error and no
// crash.
#include "shop/voice/whisper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shop/voice/speech.h"
#include "shop/voice/whisper_file.h"
#include "tests/common/temp_dir.h"
#include "tests/common/voice_notes.h"

namespace shop::voice {
namespace {

void put32(std::string* s, int32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

// The header of a model of whisper's smallest size with `ftype`.
std::string modelHeader(int32_t ftype = 1) {
  std::string m;
  put32(&m, 0x67676d6c);
  for (int32_t v : {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, ftype}) put32(&m, v);
  return m;
}

// Where the parts of a made model start.
struct modelParts {
  std::string bytes;   // the whole file
  size_t filters = 0;  // the mel filters
  size_t vocab = 0;    // the vocabulary
  size_t tensors = 0;  // the first tensor
};

// A model file complete in its layout: header, 80 x 201 mel filters, a
// vocabulary of three tokens, and two tensors (f32 and q8_0).
modelParts madeModel(int32_t ftype = 1) {
  modelParts p;
  p.bytes = modelHeader(ftype);
  p.filters = p.bytes.size();
  put32(&p.bytes, 80);
  put32(&p.bytes, 201);
  p.bytes.append(80 * 201 * 4, '\0');
  p.vocab = p.bytes.size();
  put32(&p.bytes, 3);
  for (std::string tok : {"!", "hello", ""}) {
    put32(&p.bytes, static_cast<int32_t>(tok.size()));
    p.bytes += tok;
  }
  p.tensors = p.bytes.size();
  auto tensor = [&](const std::string& name, int32_t type, std::vector<int32_t> ne, size_t bytes) {
    put32(&p.bytes, static_cast<int32_t>(ne.size()));
    put32(&p.bytes, static_cast<int32_t>(name.size()));
    put32(&p.bytes, type);
    for (int32_t n : ne) put32(&p.bytes, n);
    p.bytes += name;
    p.bytes.append(bytes, '\x01');
  };
  tensor("encoder.conv1.bias", 0, {1, 384}, 384 * 4);
  tensor("decoder.token_embedding.weight", 8, {64, 3}, 64 * 3 / 32 * 34);
  return p;
}

class WhisperFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vendara_quiet(); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.str(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  vendara_test::TempDir dir_{"vendara_whisper_"};
};

TEST_F(WhisperFiles, ACompleteLayoutPassesTheCheck) {
  modelParts m = madeModel();
  EXPECT_FALSE(checkWhisperFile(write("ok.bin", m.bytes))) << checkWhisperFile(write("ok.bin", m.bytes)).message();
}

TEST_F(WhisperFiles, LayoutErrors) {
  modelParts m = madeModel();
  auto patched = [&](size_t at, int32_t v) {
    std::string b = m.bytes;
    std::memcpy(&b[at], &v, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "model file: not a whisper model"},
      {"text", "this is not a model, just some text in a file", "model file: not a whisper model"},
      {"header cut", m.bytes.substr(0, 20), "model file: ends inside the header"},
      {"no audio layers", patched(4 + 4 * 4, 0), "model file: header number 5 out of range"},
      {"widths differ", patched(4 + 6 * 4, 512), "model file: audio and text widths differ"},
      // whisper.cpp would load these and then overrun or end the process.
      {"vocabulary below the special tokens", patched(4, 51000), "model file: vocabulary of 51000 below 51864"},
      {"audio heads do not divide", patched(4 + 3 * 4, 5), "model file: heads do not divide the width"},
      {"text heads do not divide", patched(4 + 7 * 4, 7), "model file: heads do not divide the width"},
      {"text context under four tokens", patched(4 + 5 * 4, 3), "model file: text context of 3 below 4"},
      {"filters of another band count", patched(m.filters, 81), "model file: mel filters of 81 x 201, not 80 x 201"},
      {"filters of another bin count", patched(m.filters + 4, 200),
       "model file: mel filters of 80 x 200, not 80 x 201"},
      {"more vocabulary than the header", patched(m.vocab, 51865),
       "model file: vocabulary of 51865 entries, more than 51864"},
      // ggml would end the process on these.
      {"weight type 4", patched(4 + 10 * 4, 4), "model file: unknown weight type 4"},
      {"weight type 6", patched(4 + 10 * 4, 6), "model file: unknown weight type 6"},
      {"weight type 1028", patched(4 + 10 * 4, 1028), "model file: unknown weight type 1028"},
      {"filters cut", m.bytes.substr(0, m.filters + 100), "model file: ends inside the mel filters"},
      {"filters huge", patched(m.filters, 1 << 20), "model file: mel filters out of range"},
      {"vocabulary cut", m.bytes.substr(0, m.vocab + 9), "model file: ends inside the vocabulary"},
      {"token huge", patched(m.vocab + 4, 1 << 30), "model file: vocabulary entry 0 too long"},
      {"no tensors", m.bytes.substr(0, m.tensors), "model file: no tensors"},
      {"tensor header cut", m.bytes.substr(0, m.tensors + 8), "model file: ends inside tensor 0"},
      {"five dimensions", patched(m.tensors, 5), "model file: tensor 0 has 5 dimensions"},
      {"unknown type", patched(m.tensors + 8, 4), "model file: tensor 0 has an unknown type 4"},
      {"weights cut", m.bytes.substr(0, m.bytes.size() - 1), "model file: ends inside tensor 1"},
      {"bytes after the last tensor", m.bytes + "x", "model file: ends inside tensor 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = checkWhisperFile(write("m.bin", c.bytes));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.want);
  }
}

// Cut at every point of the header, filters' start, vocabulary and tensor
// headers, and at steps through the weights: never loads, never crashes.
TEST_F(WhisperFiles, EveryTruncationFailsToLoad) {
  modelParts m = madeModel();
  auto engine = WhisperEngine();
  std::vector<size_t> cuts;
  for (size_t n = 0; n < m.filters + 16; ++n) cuts.push_back(n);
  for (size_t n = m.vocab; n < m.bytes.size(); n += (n < m.tensors + 80 ? 1 : 97)) cuts.push_back(n);
  for (size_t n : cuts) {
    const std::string path = write("cut.bin", m.bytes.substr(0, n));
    ASSERT_TRUE(checkWhisperFile(path)) << n;
    ASSERT_EQ(engine->Load(path), nullptr) << n;
  }
}

TEST_F(WhisperFiles, GarbageAndRefusedModelsGiveTheLoadError) {
  if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
  vendara_test::VoiceNote note = vendara_test::makeVoiceNote(dir_.str(), "n", "Hello, is the shop open?");
  ASSERT_FALSE(note.path.empty()) << note.error;
  std::string garbage(4096, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  modelParts m = madeModel();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"garbage", garbage},
      {"truncated", m.bytes.substr(0, m.bytes.size() / 2)},
      {"weight type ggml has no tensor type for", madeModel(4).bytes},
  };
  Speech speech(SpeechOptions{.engine = WhisperEngine()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(std::string(c.name) + ".bin", c.bytes);
    base::Result<std::string> t = speech.Transcribe(note.path, [&] { return path; });
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "whisper: cannot load model " + path);
    EXPECT_EQ(speech.loadedPath(), "");
  }
}

TEST(SpeechThreads, TheLogicalCPUsAtMostEight) {
  int n = speechThreads();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 8);
}

}  // namespace
}  // namespace shop::voice
