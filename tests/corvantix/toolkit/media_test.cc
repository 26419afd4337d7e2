/*
 * Drives Media with in-memory fake providers and checks what comes out at each stage. Providers go
 * into Media in order of preference, Tools() turns the verbs they support into tools, and running
 * a tool routes the call to a provider and shapes its answer into a ToolResult. Some tests call
 * route() directly instead, to see the typed error, source label and model that a ToolResult does
 * not show. The fakes record the calls that reach them, so a test can tell a provider that was
 * tried from one that was passed over.
 */
#include "corvantix/toolkit/media.h"

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/os/env.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

using Behaviour = std::function<base::Result<MediaResult>(const std::string& verb, const base::Json& args)>;

// Shared fake body of both provider kinds: supports chosen verbs, records
// what it was given and answers with a scripted behaviour.
struct FakeState {
  std::string name;
  std::set<std::string> verbs;
  Behaviour behave;
  // Filled before the behaviour runs, so a call that ends in an error is counted too.
  std::vector<std::pair<std::string, base::Json>> calls;  // (verb, args)
};

// The base is a template parameter so that one set of overrides serves both MediaClient and
// MediaStyle. The overrides drop the context and the MediaCall and hand Do the verb in the
// spelling that Supports is asked about, such as "cloneVoice", not the tool name "clone_voice".
template <typename Base>
class FakeProvider : public Base {
 public:
  explicit FakeProvider(FakeState s) : st(std::move(s)) {}
  FakeState st;
  base::Result<MediaResult> Do(const std::string& verb, const base::Json& args) {
    st.calls.emplace_back(verb, args);
    // An empty std::function tests false, so a fake built with nullptr falls through to the
    // default answer below.
    if (st.behave) return st.behave(verb, args);
    MediaResult r;
    r.Status = "completed";
    r.Files.push_back(MediaFile{"image", "image/png", "https://cdn.example/" + st.name + ".png", "", ""});
    return r;
  }
  using Ctx = base::Context;
  base::Result<MediaResult> CloneVoice(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("cloneVoice", a); }
  base::Result<MediaResult> Image(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("image", a); }
  base::Result<MediaResult> Music(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("music", a); }
  base::Result<MediaResult> Speech(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("speech", a); }
  base::Result<MediaResult> Talk(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("talk", a); }
  base::Result<MediaResult> Transcribe(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("transcribe", a); }
  base::Result<MediaResult> Video(const Ctx&, const base::Json& a, const MediaCall&) override { return Do("video", a); }
  bool Supports(const std::string& verb) const override { return st.verbs.count(verb) != 0; }
};

class Fake : public FakeProvider<MediaClient> {
 public:
  using FakeProvider::FakeProvider;
  // FakeStyle has no such override, so a style's name comes from the real MediaStyle code.
  std::string Name() const override { return st.name; }
};

// A provider that narrows the accepted arguments.
class FakeWithArgs : public Fake, public MediaArgsProvider {
 public:
  FakeWithArgs(FakeState s, std::vector<MediaArg> args) : Fake(std::move(s)), args_(std::move(args)) {}
  // The verb is ignored: one list is returned for each verb, which leaves it to Media to drop the
  // entries that do not belong to the verb at hand.
  std::optional<std::vector<MediaArg>> Args(const std::string&) const override { return args_; }

 private:
  std::vector<MediaArg> args_;
};

class FakeStyle : public FakeProvider<MediaStyle> {
 public:
  using FakeProvider::FakeProvider;
};

// Returns a shared pointer so that a test can keep its own handle and read st.calls after Media
// has used the fake.
std::shared_ptr<Fake> MakeFake(std::string name, std::set<std::string> verbs, Behaviour b = nullptr) {
  return std::make_shared<Fake>(FakeState{std::move(name), std::move(verbs), std::move(b), {}});
}

// Finds a tool by name and runs it. Execute itself must succeed even when routing fails, because
// such failures arrive as a ToolResult with IsError set. An unknown name fails the test without
// stopping it and yields a default result.
ToolResult CallTool(const std::vector<Tool>& tools, const std::string& name, const base::Json& args) {
  for (const Tool& t : tools) {
    if (t.Name == name) {
      base::Result<ToolResult> r = t.Execute(args, nullptr);
      EXPECT_TRUE(r.ok());
      return r.ok() ? *r : ToolResult{};
    }
  }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

TEST(MediaTools, OneToolPerSupportedVerbInTableOrder) {
  // Speech has two providers yet gives one tool, and image comes first although the first provider
  // only does speech: the order is the verb table's, not the providers'.
  Media m({MakeFake("p1", {"speech"}), MakeFake("p2", {"image", "speech"})});
  std::vector<Tool> tools = m.Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "generate_image");
  EXPECT_EQ(tools[0].Description, "Generate an image from a text prompt.");
  EXPECT_EQ(tools[1].Name, "generate_speech");
  for (const Tool& t : tools) {
    EXPECT_EQ(t.Source, "media");
    EXPECT_FALSE(t.Hints.has_value());
    // Asserted rather than expected because the next line calls it, and an empty callable must not
    // be called.
    ASSERT_TRUE(t.ConcurrencySafe);
    EXPECT_TRUE(t.ConcurrencySafe(base::Json::object()));
  }
  // The comparison is on exact text, so it relies on Marshal writing the keys of a plain Json in
  // sorted order.
  EXPECT_EQ(base::Marshal(tools[1].InputSchema),
            R"({"properties":{"text":{"description":"The text to speak.","type":"string"},)"
            R"("voice":{"description":"Voice name or id, including a cloned voice.","type":"string"}},)"
            R"("required":["text"],"type":"object"})");

  EXPECT_TRUE(Media({}).Tools().empty());
}

TEST(MediaTools, SchemaFollowsTheFirstCandidatesArguments) {
  // For image the list shrinks to seed and prompt, and only seed stays required because the later
  // prompt entry is optional. Samples is hidden there but is the one argument left for
  // clone_voice. The second provider accepts more for image, yet does not widen the schema.
  auto first = std::make_shared<FakeWithArgs>(FakeState{"narrow", {"image", "cloneVoice"}, nullptr, {}},
                                              std::vector<MediaArg>{{"seed", true},
                                                                    {"prompt", true},
                                                                    {"prompt", false},  // the last entry counts
                                                                    {"style", true},    // beyond the table: hidden
                                                                    {"samples", true}});
  Media m({first, MakeFake("wide", {"image"})});
  std::vector<Tool> tools = m.Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(base::Marshal(tools[0].InputSchema),
            R"({"properties":{"prompt":{"description":"What to draw.","type":"string"},)"
            R"("seed":{"description":"Seed for reproducible output.","type":"integer"}},)"
            R"("required":["seed"],"type":"object"})");
  EXPECT_EQ(tools[1].Name, "clone_voice");
  EXPECT_EQ(base::Marshal(tools[1].InputSchema),
            R"({"properties":{"samples":{"description":"URLs or local paths of audio samples of the voice.",)"
            R"("items":{"type":"string"},"type":"array"}},"required":["samples"],"type":"object"})");
}

TEST(MediaRoute, FiltersNullsAndRefusesArgumentsOutsideTheTable) {
  auto p = MakeFake("p", {"image"});
  Media m({p});
  std::vector<Tool> tools = m.Tools();
  // A null counts as not given: seed is removed before the provider sees the arguments, so only
  // prompt is recorded.
  ToolResult ok = CallTool(tools, "generate_image", {{"prompt", "a cat"}, {"seed", nullptr}});
  EXPECT_FALSE(ok.IsError) << ok.Output;
  ASSERT_EQ(p->st.calls.size(), 1u);
  EXPECT_EQ(p->st.calls[0].second, (base::Json{{"prompt", "a cat"}}));

  ToolResult bad = CallTool(tools, "generate_image", {{"prompt", "a cat"}, {"style", "noir"}, {"zzz", 1}});
  EXPECT_TRUE(bad.IsError);
  EXPECT_EQ(bad.Output, "image: argument \"style\" not supported");
  EXPECT_EQ(p->st.calls.size(), 1u);  // no provider was asked

  // The refusal is a MediaError with status "failed", which keeps it apart from the unavailable
  // errors that let routing move on.
  MediaRoute rt = m.route(base::Background(), "image", {{"prompt", "x"}, {"style", "y"}}, {});
  const MediaError* me = rt.err.As<MediaError>();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Status, "failed");
  EXPECT_FALSE(isMediaUnavailable(rt.err));
}

TEST(MediaRoute, FallsBackPastUnavailableProviders) {
  // There are two ways to report being unavailable, and both must lead to the next provider:
  // wrapping the ErrMediaUnavailable sentinel, as here, or a MediaError whose status is
  // "unavailable", as in the next lambda.
  auto unavailable = [](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    return base::Error::Wrap("p1 busy", ErrMediaUnavailable());
  };
  auto quota = [](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    return base::Error::Make<MediaError>("p2: quota exhausted", "unavailable", "job-7");
  };
  auto p1 = MakeFake("p1", {"image"}, unavailable);
  auto p2 = MakeFake("p2", {"image"});
  Media m({p1, p2});
  ToolResult r = CallTool(m.Tools(), "generate_image", {{"prompt", "sunset"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "image ready: https://cdn.example/p2.png");
  EXPECT_EQ(r.Metadata, (base::Json{{"source", "media"}, {"verb", "image"}, {"client", "p2"}, {"status", "completed"}}));
  ASSERT_EQ(r.Parts.size(), 1u);
  EXPECT_EQ(r.Parts[0].URL, "https://cdn.example/p2.png");
  EXPECT_EQ(r.Parts[0].Data, "");
  // Shows that p1 was asked first and then passed over. The check has to stand before the direct
  // route() call below, which asks p1 again.
  EXPECT_EQ(p1->st.calls.size(), 1u);

  MediaRoute rt = m.route(base::Background(), "image", {{"prompt", "sunset"}}, {});
  EXPECT_EQ(rt.client, "p2");
  EXPECT_EQ(rt.result.Style, "p2");  // a plain client's source label is its name

  // With both providers unavailable, their messages are joined in provider order with "; ". The
  // combined error still counts as unavailable, and no client is named since none gave the final
  // answer.
  Media both({MakeFake("p1", {"image"}, unavailable), MakeFake("p2", {"image"}, quota)});
  r = CallTool(both.Tools(), "generate_image", {{"prompt", "sunset"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "media: no client available for \"image\": p1 busy: media: unavailable; p2: quota exhausted");
  rt = both.route(base::Background(), "image", {{"prompt", "sunset"}}, {});
  EXPECT_TRUE(isMediaUnavailable(rt.err));
  EXPECT_EQ(rt.client, "");
}

TEST(MediaRoute, ProvidersThatRefuseArgumentsArePassedOver) {
  // Seed is a known image argument, so the call is not refused outright; each provider is checked
  // against its own list. The first does not list seed, the second takes it but lacks its required
  // width. Both checks come before the provider call, hence the empty call lists.
  auto narrow = std::make_shared<FakeWithArgs>(FakeState{"narrow", {"image"}, nullptr, {}},
                                               std::vector<MediaArg>{{"prompt", true}});
  auto strict = std::make_shared<FakeWithArgs>(FakeState{"strict", {"image"}, nullptr, {}},
                                               std::vector<MediaArg>{{"prompt", true}, {"seed", false}, {"width", true}});
  Media m({narrow, strict});
  MediaRoute rt = m.route(base::Background(), "image", {{"prompt", "p"}, {"seed", 3}}, {});
  EXPECT_EQ(rt.err.message(),
            "media: no client available for \"image\": narrow: argument \"seed\" not supported; "
            "strict: missing required argument \"width\"");
  EXPECT_TRUE(narrow->st.calls.empty());
  EXPECT_TRUE(strict->st.calls.empty());
}

TEST(MediaRoute, OtherErrorsStopTheRouting) {
  // A plain error is neither the sentinel nor a MediaError with status "unavailable", so it is
  // returned as it stands and p2 is not asked. The route still names p1, unlike the case where all
  // providers were unavailable.
  auto broken = MakeFake("p1", {"speech"}, [](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    return base::Error::New("p1: bad voice id");
  });
  auto p2 = MakeFake("p2", {"speech"});
  Media m({broken, p2});
  ToolResult r = CallTool(m.Tools(), "generate_speech", {{"text", "hi"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "p1: bad voice id");
  EXPECT_TRUE(p2->st.calls.empty());
  MediaRoute rt = m.route(base::Background(), "speech", {{"text", "hi"}}, {});
  EXPECT_EQ(rt.client, "p1");
}

TEST(MediaRoute, NoProviderForTheVerb) {
  // The wording depends on the list: with no providers or styles alone it says "style", and once a
  // client is present it says "client".
  EXPECT_EQ(Media({}).route(base::Background(), "image", {}, {}).err.message(), "media: no style supports \"image\"");
  auto style = std::make_shared<FakeStyle>(FakeState{"", {"speech"}, nullptr, {}});
  EXPECT_EQ(Media({style}).route(base::Background(), "image", {}, {}).err.message(),
            "media: no style supports \"image\"");
  EXPECT_EQ(Media({style, MakeFake("c", {"speech"})}).route(base::Background(), "image", {}, {}).err.message(),
            "media: no client supports \"image\"");
  // A verb outside the table has no arguments at all.
  auto odd = MakeFake("odd", {"dance"});
  // Arguments are checked before a provider is looked for, so x is reported first. Without it, the
  // lookup still finds nobody, although the fake claims to support "dance".
  EXPECT_EQ(Media({odd}).route(base::Background(), "dance", {{"x", 1}}, {}).err.message(),
            "dance: argument \"x\" not supported");
  EXPECT_EQ(Media({odd}).route(base::Background(), "dance", {}, {}).err.message(),
            "media: no client supports \"dance\"");
}

TEST(MediaRoute, StyleLabelsAndModels) {
  auto style = std::make_shared<FakeStyle>(FakeState{"", {"image", "speech"}, nullptr, {}});
  style->Label = "Falcon";
  style->CLI = "falcon-cli";
  style->Config.Model = "base-model";
  // A per-verb entry wins over Config.Model: image gets "img-model", while speech has no entry and
  // falls back to "base-model".
  style->Config.Models = {{"image", "img-model"}};
  Media m({style});
  MediaRoute rt = m.route(base::Background(), "image", {{"prompt", "x"}}, {});
  EXPECT_EQ(rt.client, "Falcon");
  EXPECT_EQ(rt.result.Style, "falcon-cli");
  EXPECT_EQ(rt.result.Model, "img-model");
  rt = m.route(base::Background(), "speech", {{"text", "x"}}, {});
  EXPECT_EQ(rt.result.Model, "base-model");

  // The source label falls back in steps: CLI, then Label, then the literal "style". Name() skips
  // the CLI, which is why the client above was "Falcon" while the source was "falcon-cli".
  style->CLI = "";
  EXPECT_EQ(mediaSourceID(*style), "Falcon");
  style->Label = "";
  EXPECT_EQ(mediaSourceID(*style), "style");
  EXPECT_EQ(style->Name(), "style");
}

using vendara_test::TempDir;

TEST(MediaToolResult, FilesBecomeParts) {
  TempDir t;
  std::string video = t.str() + "/clip.mp4";
  std::string audio = t.str() + "/voice.mp3";
  ASSERT_FALSE(base::Env::Default()->WriteFile(video, "MP4DATA"));
  ASSERT_FALSE(base::Env::Default()->WriteFile(audio, "ID3"));
  auto p = MakeFake("vid", {"video", "speech", "image"}, [&](const std::string& verb, const base::Json&) -> base::Result<MediaResult> {
    MediaResult r;
    r.Status = "completed";
    r.JobID = "j1";
    MediaUsage u;
    u.CostUsd = 0.25;
    u.OutputTokens = 3;
    r.Usage = u;
    if (verb == "video") r.Files = {MediaFile{"file", "video/mp4", "", video, ""}};
    if (verb == "speech") r.Files = {MediaFile{"audio", "audio/mpeg", "file://" + audio, "", ""}};
    if (verb == "image") r.Files = {MediaFile{"image", "image/png", "", "", base::Base64Encode("PNG")}};
    return r;
  });
  Media m({p});
  std::vector<Tool> tools = m.Tools();

  ToolResult r = CallTool(tools, "generate_video", {{"prompt", "waves"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "video ready: " + video);
  ASSERT_EQ(r.Parts.size(), 1u);
  EXPECT_EQ(r.Parts[0].Type, "file");
  EXPECT_EQ(r.Parts[0].MimeType, "video/mp4");
  // The local file is read and its bytes are put in the part as base64, while the path is kept
  // beside them.
  EXPECT_EQ(r.Parts[0].Data, base::Base64Encode("MP4DATA"));
  EXPECT_EQ(r.Parts[0].path, video);
  EXPECT_EQ(base::Marshal(r.Metadata),
            R"({"client":"vid","jobId":"j1","source":"media","status":"completed","usage":{"costUsd":0.25,"outputTokens":3},"verb":"video"})");

  r = CallTool(tools, "generate_speech", {{"text", "hello"}});
  // The text shows the file URL unchanged, but the part holds the file's content and an empty URL.
  EXPECT_EQ(r.Output, "audio ready: file://" + audio);
  ASSERT_EQ(r.Parts.size(), 1u);
  EXPECT_EQ(r.Parts[0].Data, base::Base64Encode("ID3"));
  EXPECT_EQ(r.Parts[0].URL, "");

  r = CallTool(tools, "generate_image", {{"prompt", "dot"}});
  // The size is that of the decoded data: "PNG" is 3 bytes, though its base64 form has 4
  // characters.
  EXPECT_EQ(r.Output, "image ready: inline image/png 3 bytes");
  EXPECT_EQ(r.Parts[0].Data, base::Base64Encode("PNG"));
}

TEST(MediaToolResult, UnreadableLocalFileIsAnErrorResult) {
  // The provider itself succeeds; the failure comes later, when its file is read to build the
  // parts. It becomes an error result with no parts, and the message is matched in pieces because
  // its tail is the system's own text.
  auto p = MakeFake("p", {"image"}, [](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    MediaResult r;
    r.Files = {MediaFile{"image", "image/png", "", "/nonexistent/x.png", ""}};
    return r;
  });
  ToolResult r = CallTool(Media({p}).Tools(), "generate_image", {{"prompt", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, ::testing::StartsWith("image: cannot read \"/nonexistent/x.png\": "));
  EXPECT_THAT(r.Output, ::testing::HasSubstr("No such file"));
  EXPECT_TRUE(r.Parts.empty());
}

TEST(MediaToolResult, TextAnswers) {
  auto p = MakeFake("stt", {"transcribe", "music"}, [](const std::string& verb, const base::Json&) -> base::Result<MediaResult> {
    MediaResult r;
    r.Text = verb == "transcribe" ? "hello there" : "";
    r.Status = "done";
    if (verb == "transcribe") r.Files = {MediaFile{"file", "text/plain", "https://x/t.txt", "", ""}};
    // Marks an empty Text as a real answer. Transcribe leaves it false, and its non-empty text is
    // still used, in place of the attached file.
    r.hasText = verb == "music";
    return r;
  });
  std::vector<Tool> tools = Media({p}).Tools();
  ToolResult r = CallTool(tools, "transcribe_audio", {{"audio", "/a.ogg"}});
  EXPECT_EQ(r.Output, "hello there");
  EXPECT_TRUE(r.Parts.empty());
  EXPECT_EQ(r.Metadata["client"], "stt");
  // No files and a text answer (even an empty one): the text alone.
  r = CallTool(tools, "generate_music", {{"prompt", "jazz"}});
  EXPECT_EQ(r.Output, "");
  EXPECT_FALSE(r.IsError);
  EXPECT_TRUE(r.Parts.empty());
}

TEST(MediaToolResult, NoFilesWithoutTextIsAudioReady) {
  auto p = MakeFake("p", {"music"}, [](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    // Without files, text or hasText, the result is the ready line with nothing after the colon,
    // not the empty output of an empty text answer.
    return MediaResult{};
  });
  EXPECT_EQ(CallTool(Media({p}).Tools(), "generate_music", {{"prompt", "x"}}).Output, "audio ready: ");
}

// Raw usage data from a provider may hold text that is not UTF-8: it is
// kept as its bytes and replaced only where the JSON is written.
TEST(MediaUsageJson, RawTextThatIsNotUtf8IsKept) {
  const std::string bad = "caf\xe9 \xff";
  MediaUsage u;
  u.InputTokens = 2;
  u.CostUsd = 1.0;
  u.Raw = {{"note", bad}, {"cents", {1, 2.5}}};
  // The ordered form puts inputTokens before costUsd. Metadata further down is sorted, so the same
  // usage is written there with costUsd first. The raw part is sorted in both.
  base::OrderedJson j = u.ToJson();
  EXPECT_EQ(j["raw"]["note"].get<std::string>(), bad);
  EXPECT_EQ(base::Marshal(j), R"({"inputTokens":2,"costUsd":1,"raw":{"cents":[1,2.5],"note":"caf\ufffd \ufffd"}})");

  auto p = MakeFake("p", {"transcribe"}, [&](const std::string&, const base::Json&) -> base::Result<MediaResult> {
    MediaResult r;
    r.Text = "heard";
    r.Usage = u;
    return r;
  });
  ToolResult r = CallTool(Media({p}).Tools(), "transcribe_audio", {{"audio", "/a.ogg"}});
  EXPECT_EQ(r.Output, "heard");
  EXPECT_EQ(r.Metadata["usage"]["raw"]["note"].get<std::string>(), bad);
  EXPECT_THAT(base::Marshal(r.Metadata),
              ::testing::HasSubstr(R"("usage":{"costUsd":1,"inputTokens":2,"raw":{"cents":[1,2.5],"note":"caf\ufffd \ufffd"}})"));
}

TEST(MediaHelpers, MissingRequiredPrefersTableOrder) {
  // All three are required, but the list order does not decide: prompt is reported first, as in
  // the video table, and extra, which the table lacks, comes last. Only presence matters, so the
  // number 1 satisfies prompt.
  std::vector<MediaArg> accepted = {{"extra", true}, {"seconds", true}, {"prompt", true}};
  EXPECT_EQ(missingRequired(accepted, "video", base::Json::object()), "prompt");
  EXPECT_EQ(missingRequired(accepted, "video", {{"prompt", 1}, {"seconds", 2}}), "extra");
  EXPECT_EQ(missingRequired(accepted, "video", {{"prompt", 1}, {"seconds", 2}, {"extra", 3}}), "");
  // An unknown verb gives an empty spec rather than an error.
  EXPECT_EQ(mediaVerbSpecOf("nope").ToolName, "");
  EXPECT_EQ(mediaVerbSpecOf("talk").ToolName, "talking_video");
  auto plain = MakeFake("x", {});
  // This fake does not narrow its arguments, so the verb's table entries are returned. It supports
  // no verbs at all, which shows that clientArgs does not ask Supports.
  std::vector<MediaArg> talk = clientArgs(*plain, "talk");
  ASSERT_EQ(talk.size(), 4u);
  EXPECT_EQ(talk[0].Name, "image");
  EXPECT_TRUE(talk[0].Required);
  EXPECT_TRUE(clientArgs(*plain, "nope").empty());
}

}  // namespace
}  // namespace corvantix
