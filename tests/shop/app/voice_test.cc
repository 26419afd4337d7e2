// Voice notes in the program: where the speech model is looked up; a real
// voice note on the Telegram and WhatsApp stand-ins, transcribed by a fake
// engine and answered as text (or, with the setting off, handed over with
// nothing logged), its audio file gone in every case; the same on Telegram
// through whisper.cpp itself on the tiny model of
// scripts/tiny-whisper-model.py; and `vendara transcribe` of the real
// program on that model and without a usable one.
#include "shop/app/voice.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "shop/channels/channel.h"
#include "shop/channels/telegram.h"
#include "shop/store/db.h"
#include "shop/voice/whisper.h"
#include "tests/common/http_helpers.h"
#include "tests/corvantix/log_capture.h"
#include "tests/common/tiny_whisper.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/voice_notes.h"
#include "tests/shop/channels/whatsapp_fixture.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// Segments " hello " for every note; counts the loads.
class helloEngine : public shop::voice::SpeechEngine {
 public:
  class model : public shop::voice::SpeechModel {
   public:
    int Run(const std::vector<float>& samples, int) override { return samples.empty() ? 1 : 0; }
    std::vector<std::string> Segments() override { return {" hello ", "\n"}; }
  };
  std::unique_ptr<shop::voice::SpeechModel> Load(const std::string&) override {
    ++loads;
    return std::make_unique<model>();
  }
  int loads = 0;  // models loaded
};

// Sends the bot's replies through a hub it does not own.
struct hubSender : shop::Sender {
  explicit hubSender(channels::Hub* h) : hub(h) {}
  base::Error Send(const Customer& c, const Out& o) override { return hub->Send(c, o); }
  channels::Hub* hub;  // outlives the bot's use of it
};

// The whisper.cpp engine on a model file, in place of the fake.
struct realEngine {
  std::string model;  // the model file
};

// A store, a bot without a model, and the program's receive step with a
// fake speech engine (or the real one); the audio paths that reached it.
class voiceShop {
 public:
  explicit voiceShop(channels::Hub* hub, bool voiceOn, std::optional<realEngine> real = std::nullopt)
      : sender_(std::make_shared<hubSender>(hub)) {
    auto s = OpenTestStore(dir.str("vendara.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
    std::string model = dir.str("ggml-base.bin");
    if (real) {
      model = real->model;
    } else {
      std::ofstream(model) << "model";
    }
    EXPECT_FALSE(store->Set("whisper_model", model));
    if (voiceOn) {
      EXPECT_FALSE(store->Set("voice", "on"));
    }
    bot.S = store;
    bot.M = std::make_shared<noBrain>(base::Error::New("no model here"));
    bot.Send = sender_;
    // Two threads for the real engine: ggml's spinning workers slow to
    // seconds per note with eight on a loaded machine.
    speech = std::make_shared<shop::voice::Speech>(
        real ? shop::voice::SpeechOptions{.engine = shop::voice::WhisperEngine(), .threads = 2}
             : shop::voice::SpeechOptions{.engine = engine});
    transcribe = transcriberOn(speech);
  }
  // What the hub's message callback does in the program.
  void receive(const shop::Inbound& m) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!m.AudioPath.empty()) audioPaths.push_back(m.AudioPath);
    }
    shop::app::receive(*store, bot, m, transcribe);
    std::lock_guard<std::mutex> l(mu);
    ++received;
  }
  int receivedCount() {
    std::lock_guard<std::mutex> l(mu);
    return received;
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> l(mu);
    return audioPaths;
  }

  vendara_test::TempDir dir{"vendara_voice_shop_"};
  std::shared_ptr<Store> store;
  std::shared_ptr<hubSender> sender_;
  shop::Bot bot;
  std::shared_ptr<helloEngine> engine = std::make_shared<helloEngine>();
  std::shared_ptr<shop::voice::Speech> speech;
  Transcriber transcribe;
  std::mutex mu;                        // guards audioPaths, received
  std::vector<std::string> audioPaths;  // every audio file handed to receive
  int received = 0;                     // messages receive finished
};

// What the shop did with one voice note heard as `transcript`: the
// transcript in the chat log as the customer's message and in the log, an
// answer in text, the audio file gone, and no hand-off of the voice note
// (the bot, which has no model here, may hand over what it cannot answer:
// then the transcript).
void checkAnswered(voiceShop& shop, const std::string& transcript, const std::vector<std::string>& logLines,
                   const std::vector<std::string>& sent) {
  auto handoffs = shop.store->Handoffs();
  ASSERT_TRUE(handoffs.ok());
  auto chat = shop.store->ChatLog(20);
  ASSERT_TRUE(chat.ok());
  for (const std::string& p : shop.paths()) EXPECT_FALSE(fs::exists(p)) << "audio file left: " << p;
  for (const auto& h : *handoffs) EXPECT_EQ(h.Text, transcript) << "handed over: " << h.Reason;
  bool heard = false;
  for (const auto& r : *chat) heard = heard || (r.Direction == "in" && r.Text == transcript);
  EXPECT_TRUE(heard) << "the transcript is the customer's message: " << transcript;
  ASSERT_FALSE(sent.empty()) << "the bot answered in text";
  const std::string said = ": " + transcript;
  bool logged = false;
  for (const std::string& l : logLines) {
    logged = logged || (l.find("voice note from ") != std::string::npos && l.size() >= said.size() &&
                        l.compare(l.size() - said.size(), said.size(), said) == 0);
  }
  EXPECT_TRUE(logged) << "voice note from <customer>" << said;
}

class VoiceRoad : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
    note_ = vendara_test::makeVoiceNote(notes_.str(), "hello", "Hello there");
    ASSERT_FALSE(note_.path.empty()) << note_.error;
  }
  // What the shop did with one voice note: answered "hello" as text when on,
  // else a hand-off with nothing in the chat log or the log.
  void checkOutcome(voiceShop& shop, const std::vector<std::string>& logLines, const std::vector<std::string>& sent) {
    if (GetParam()) {
      EXPECT_EQ(shop.engine->loads, 1);
      checkAnswered(shop, "hello", logLines, sent);
      auto handoffs = shop.store->Handoffs();
      ASSERT_TRUE(handoffs.ok());
      EXPECT_TRUE(handoffs->empty()) << "a greeting needs no model";
      return;
    }
    auto handoffs = shop.store->Handoffs();
    ASSERT_TRUE(handoffs.ok());
    auto chat = shop.store->ChatLog(20);
    ASSERT_TRUE(chat.ok());
    for (const std::string& p : shop.paths()) EXPECT_FALSE(fs::exists(p)) << "audio file left: " << p;
    EXPECT_EQ(shop.engine->loads, 0);
    ASSERT_EQ(handoffs->size(), 1u);
    EXPECT_EQ((*handoffs)[0].Text, "[voice note]");
    EXPECT_EQ((*handoffs)[0].Reason, "voice notes are off (Settings)");
    EXPECT_TRUE(chat->empty()) << "nothing in the chat log";
    EXPECT_TRUE(sent.empty()) << "nothing sent to the customer";
    for (const std::string& l : logLines) EXPECT_EQ(l.find("voice note"), std::string::npos) << l;
  }
  vendara_test::TempDir notes_{"vendara_voice_notes_"};
  vendara_test::VoiceNote note_;
};

// Sends the voice note at `notePath` through the Bot API stand-in to a
// Telegram channel on `hub`, whose messages go to `shop`; the texts the bot
// sent back (waited for when `answered`). The channel is stopped after.
std::vector<std::string> telegramVoiceNote(voiceShop& shop, channels::Hub& hub, const std::string& notePath, bool answered) {
  const std::string token = "123456:AAHsecretA";
  std::unique_ptr<base::Process> proc;
  std::string api;
  httptest::StartBotApiStub({token}, &proc, &api);
  base::HttpClient http;
  auto control = [&](const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto req = body.is_null() ? httptest::Req(method, api + path)
                              : httptest::Req(method, api + path, base::Marshal(body), "application/json");
    httptest::Answer a = httptest::Fetch(http, std::move(req));
    auto j = base::Parse(a.raw);
    return j.ok() ? *j : Json();
  };

  hub.SetOnMessage([&](const shop::Inbound& m) { shop.receive(m); });
  std::weak_ptr<Store> weak = shop.store;
  auto tg = std::make_shared<channels::Telegram>(token, api, [weak] {
    auto st = weak.lock();
    return st && st->Get("voice") == "on";
  });
  tg->pollRetry = 300ms;
  EXPECT_FALSE(hub.Add(tg));
  // Updates from before the start are skipped: wait for the long poll.
  EXPECT_TRUE(vendara_test::eventually([&] {
    const Json calls = control("GET", "/_stub/calls?method=getUpdates&after=0&timeout=1")["calls"];
    for (const Json& c : calls) {
      if (c["params"].value("timeout", Json(0)) == 25) return true;
    }
    return false;
  }, 10s));
  control("POST", "/_stub/updates", {{"voice", {{"data_base64", base::Base64Encode(vendara_test::readFile(notePath))}}}});
  // The real engine takes seconds for a note on a loaded machine.
  EXPECT_TRUE(vendara_test::eventually([&] { return shop.receivedCount() == 1; }, 60s));
  Json sent = control("GET", "/_stub/sent?after=0&timeout=" + std::string(answered ? "5" : "0.2"))["sent"];
  std::vector<std::string> texts;
  for (const Json& s : sent) {
    if (s["method"] == "sendMessage") texts.push_back(s["text"].get<std::string>());
  }
  hub.Close();
  EXPECT_TRUE(tg->WaitStopped(5s));
  return texts;
}

TEST_P(VoiceRoad, Telegram) {
  channels::Hub hub;
  voiceShop shop(&hub, GetParam());
  corvantix::testlog::LogCapture logs;
  std::vector<std::string> texts = telegramVoiceNote(shop, hub, note_.path, GetParam());
  checkOutcome(shop, logs.lines(), texts);
  EXPECT_EQ(shop.paths().size(), GetParam() ? 1u : 0u) << "downloaded only when voice notes are on";
}

TEST_P(VoiceRoad, WhatsApp) {
  wa_test::Rig rig;
  voiceShop shop(&rig.hub, GetParam());
  corvantix::testlog::LogCapture logs;
  rig.onMessage = [&](const shop::Inbound& m) { shop.receive(m); };
  rig.link();
  auto w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_TRUE(vendara_test::eventually([&] { return w->Status() == "connected" && rig.followerPid() != 0; }))
      << w->Status();
  rig.drop("01.json", Json{{"Chat", "15557654321@s.whatsapp.net"},
                           {"ID", "VOICE1"},
                           {"PushName", "Cleo"},
                           {"Media", {{"Type", "audio"}}},
                           {"_media_base64", base::Base64Encode(vendara_test::readFile(note_.path))},
                           {"_media_name", "note.ogg"}});
  ASSERT_TRUE(vendara_test::eventually([&] { return shop.receivedCount() == 1; }, 15s));
  std::vector<std::string> texts;
  if (GetParam()) {
    ASSERT_TRUE(vendara_test::eventually([&] {
      for (const Json& o : rig.outbox()) {
        if (o["command"] == "send text") return true;
      }
      return false;
    }));
  }
  for (const Json& o : rig.outbox()) {
    if (o["command"] == "send text") texts.push_back(o["message"].get<std::string>());
  }
  checkOutcome(shop, logs.lines(), texts);
  EXPECT_EQ(shop.paths().size(), 1u) << "the copy of the download reached receive";
}

INSTANTIATE_TEST_SUITE_P(VoiceSetting, VoiceRoad, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The whisper.cpp engine itself on the tiny model: a Telegram voice note is
// transcribed (to nonsense) and answered as text, its audio file gone.
TEST(VoiceRoadRealEngine, TelegramNoteTranscribedByWhisperAndAnswered) {
  if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
  vendara_quiet();
  vendara_test::TempDir dir{"vendara_voice_real_"};
  vendara_test::TinyWhisper model = vendara_test::makeTinyWhisper(dir.str());
  ASSERT_FALSE(model.path.empty()) << model.error;
  vendara_test::VoiceNote note = vendara_test::makeVoiceNote(dir.str(), "note", "Do you have two loaves of bread?");
  ASSERT_FALSE(note.path.empty()) << note.error;
  // What whisper.cpp hears in this note on this model.
  base::Result<std::string> heard =
      shop::voice::Speech(shop::voice::SpeechOptions{.engine = shop::voice::WhisperEngine(), .threads = 2})
          .Transcribe(note.path, [&] { return model.path; });
  ASSERT_TRUE(heard.ok()) << heard.error().message();

  channels::Hub hub;
  voiceShop shop(&hub, true, realEngine{model.path});
  corvantix::testlog::LogCapture logs;
  std::vector<std::string> texts = telegramVoiceNote(shop, hub, note.path, true);
  checkAnswered(shop, *heard, logs.lines(), texts);
  EXPECT_EQ(shop.paths().size(), 1u);
  EXPECT_EQ(shop.speech->loadedPath(), model.path) << "kept loaded for the next note";
}

TEST(WhisperModel, SettingOrTheBaseModelLookedUpInTheModelFolders) {
  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok());
  const std::string models = dir.str("models");
  fs::create_directories(models);
  const char* old = getenv("VENDARA_MODELS");
  std::string saved = old ? old : "";
  setenv("VENDARA_MODELS", dir.str("nothing-here").c_str(), 1);
  EXPECT_EQ(whisperModel(**s), "models/ggml-base.bin") << "not found: unchanged";
  std::ofstream(models + "/ggml-base.bin") << "m";
  setenv("VENDARA_MODELS", models.c_str(), 1);
  EXPECT_EQ(whisperModel(**s), models + "/ggml-base.bin");
  std::ofstream(models + "/ggml-small.bin") << "m";
  ASSERT_FALSE((*s)->Set("whisper_model", "/elsewhere/ggml-small.bin"));
  EXPECT_EQ(whisperModel(**s), models + "/ggml-small.bin") << "the setting's base name in the model folders";
  const std::string direct = dir.str("mine.bin");
  std::ofstream(direct) << "m";
  ASSERT_FALSE((*s)->Set("whisper_model", direct));
  EXPECT_EQ(whisperModel(**s), direct);
  if (old) setenv("VENDARA_MODELS", saved.c_str(), 1);
  else unsetenv("VENDARA_MODELS");
}

// `vendara transcribe` with `args` on a new database in `dir` named after
// `name`, whose setting whisper_model is `model`; `models` is the model
// folder (VENDARA_MODELS).
std::unique_ptr<vendara_test::Vendara> transcribeRun(const vendara_test::TempDir& dir, const std::string& name,
                                                     const std::string& model, const std::vector<std::string>& args,
                                                     const std::string& models = "") {
  const std::string db = dir.str(name + ".db");
  {
    auto s = OpenTestStore(db);
    EXPECT_TRUE(s.ok());
    if (s.ok()) {
      EXPECT_FALSE((*s)->Set("whisper_model", model));
    }
  }
  std::vector<std::string> argv = {"transcribe", "--db", db};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<vendara_test::Vendara>(
      argv,
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.str(), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                               "VENDARA_MODELS=" + models},
      dir.str());
}

// `vendara transcribe` of the real program: every way without a usable
// model ends with exit code 1 and one log line, never a crash.
TEST(TranscribeProgram, FatalWithTheErrorAndNoCrash) {
  if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
  vendara_test::TempDir dir{"vendara_transcribe_"};
  vendara_test::VoiceNote note = vendara_test::makeVoiceNote(dir.str(), "n", "Hello, do you sell honey?");
  ASSERT_FALSE(note.path.empty()) << note.error;
  const std::string garbage = dir.str("garbage.bin");
  std::ofstream(garbage) << std::string(5000, '\x7f');
  // A model's header that stops inside its mel filters.
  std::string cut;
  for (int32_t v : {0x67676d6c, 51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1, 80, 201, 7}) {
    cut.append(reinterpret_cast<const char*>(&v), 4);
  }
  const std::string truncated = dir.str("truncated.bin");
  std::ofstream(truncated) << cut;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string model;  // the setting whisper_model
    std::string want;   // the end of the one line on standard error
  };
  const Case cases[] = {
      {"no file", {}, "", "usage: vendara transcribe <voice-note.ogg>"},
      {"two files", {note.path, note.path}, "", "usage: vendara transcribe <voice-note.ogg>"},
      {"no model", {note.path}, "", "whisper model: stat models/ggml-base.bin: No such file or directory"},
      {"garbage model", {note.path}, garbage, "whisper: cannot load model " + garbage},
      {"truncated model", {note.path}, truncated, "whisper: cannot load model " + truncated},
      {"not a voice note", {garbage}, garbage, "ogg: not an Ogg file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<vendara_test::Vendara> run = transcribeRun(dir, c.name, c.model, c.args);
    vendara_test::Vendara& v = *run;
    ASSERT_TRUE(v.startError.empty()) << v.startError;
    EXPECT_EQ(v.exitCode(), 1);
    std::string err = v.Err();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    err.pop_back();
    EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
    ASSERT_GE(err.size(), c.want.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.want.size()), c.want) << err;
    EXPECT_EQ(v.Out(), "");
  }
}

// `vendara transcribe` of the real program on the tiny model: the text and
// the seconds, nothing else (whisper.cpp prints nothing), whether the
// setting names the model or the default ggml-base.bin is found in the
// model folder.
TEST(TranscribeProgram, PrintsTheTextAndTheSecondsOnARealModel) {
  if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
  vendara_test::TempDir dir{"vendara_transcribe_real_"};
  vendara_test::TinyWhisper model = vendara_test::makeTinyWhisper(dir.str());
  ASSERT_FALSE(model.path.empty()) << model.error;
  const std::string models = dir.str("models");
  fs::create_directories(models);
  fs::copy_file(model.path, models + "/ggml-base.bin");
  vendara_test::VoiceNote note = vendara_test::makeVoiceNote(dir.str(), "n", "Hello, do you sell honey?");
  ASSERT_FALSE(note.path.empty()) << note.error;
  struct Case {
    const char* name;
    std::string setting;  // whisper_model
    std::string folder;   // VENDARA_MODELS
  };
  const Case cases[] = {
      {"the setting names the model", model.path, ""},
      {"the base model in the model folder", "", models},
  };
  const std::regex printed("([^\\n]+)\\n\\(([0-9]+\\.[0-9]{2})s\\)\\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<vendara_test::Vendara> run = transcribeRun(dir, c.name, c.setting, {note.path}, c.folder);
    vendara_test::Vendara& v = *run;
    ASSERT_TRUE(v.startError.empty()) << v.startError;
    EXPECT_EQ(v.exitCode(), 0) << v.Err();
    EXPECT_EQ(v.Err(), "") << "whisper.cpp and ggml print nothing";
    const std::string out = v.Out();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, printed)) << out;
    EXPECT_EQ(m[1].str(), shop::voice::joinSegments({m[1].str()})) << "the transcript, trimmed";
    EXPECT_GE(std::stod(m[2].str()), 0.0);
  }
}

}  // namespace
}  // namespace shop::app
