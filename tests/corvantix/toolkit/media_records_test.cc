// The JSON forms of the media provider records: written in field order with
// their keys, read back through the strict record reader.
#include "corvantix/toolkit/media.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/record.h"

namespace corvantix {
namespace {

// Parses the text of a test document. ASSERT needs a void function, so a parse error is recorded
// with EXPECT and null is returned, which lets the test go on to its own checks.
base::Json J(const std::string& text) {
  base::Result<base::Json> j = base::Parse(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : base::Json();
}

// A style with data only: it offers the verbs it lists and answers each
// call with its label, so that routing through it can be checked.
class DataStyle : public MediaStyle {
 public:
  // A verb is offered exactly while it has an entry in Verbs, so reading a document into the style
  // also changes what it offers.
  bool Supports(const std::string& verb) const override { return Verbs.count(verb) != 0; }
  // The label is part of the file's URL, which shows which style answered. Style and Model are
  // left empty, so a value found there later was added by the router.
  base::Result<MediaResult> Answer() {
    MediaResult r;
    r.Status = "completed";
    r.Files = {MediaFile{"image", "image/png", "https://cdn.example/" + Label + ".png", "", ""}};
    return r;
  }
  using Ctx = base::Context;
  // The verbs share one answer because these tests look at records and routing, not at what a verb
  // produces.
  base::Result<MediaResult> CloneVoice(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Image(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Music(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Speech(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Talk(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Transcribe(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
  base::Result<MediaResult> Video(const Ctx&, const base::Json&, const MediaCall&) override { return Answer(); }
};

// Writes a record, reads the text back and writes what was read.
template <typename T>
std::string Rewrite(const T& rec) {
  base::Result<T> back = T::FromJson(J(base::Marshal(rec.ToJson())));
  EXPECT_TRUE(back.ok()) << back.error().message();
  // If the read failed, the empty text also makes the caller's comparison fail, so the error shows
  // up at the place of use.
  return back.ok() ? base::Marshal(back->ToJson()) : "";
}

// A style is read into an existing object and returns an Error, while the other records have a
// static FromJson that returns a Result. The template cannot serve both, and overload resolution
// prefers this plain function for a DataStyle.
std::string Rewrite(const DataStyle& s) {
  DataStyle back;
  base::Error err = back.FromJson(J(base::Marshal(s.ToJson())));
  EXPECT_FALSE(err) << err.message();
  return base::Marshal(back.ToJson());
}

// Every member set: the keys, the field order, and a lossless read back.
TEST(MediaRecordsJson, FullStyleKeepsFieldOrderAndReadsBack) {
  DataStyle s;
  s.Label = "Falcon";
  // This label and the Config values below are set only to prove that they do not reach the JSON.
  s.CLI = "falcon-cli";
  s.Config.Model = "base-model";
  s.Config.Key = "sk-secret-key";
  s.Config.URL = "https://override.example";
  s.Config.HTTPClient = std::make_shared<base::HttpClient>();
  s.BaseURL = "https://api.falcon.example/v1";
  // Given out of alphabetical order on purpose: the map sorts its keys, so "Accept" is written
  // before "X-Team".
  s.Headers = {{"X-Team", "shop"}, {"Accept", "application/json"}};
  // The accepted values mix a number and a text, so they are kept as JSON values and must not be
  // turned into strings.
  s.ErrorEnvelope = MediaErrorEnvelope{"code", {base::Json(0), base::Json("ok")}, "msg"};
  MediaVerb image;
  image.Mode = "poll";
  image.Kind = "image";
  image.Start = MediaStart{"POST", "/images"};
  image.Defaults = {{"steps", 30}, {"quality", "high"}};
  image.Args = {{"prompt", "input.text"}, {"seed", "seed"}};
  image.Required = {"prompt"};
  image.IDPath = "id";
  image.Poll = MediaPoll{"GET", "/jobs/{id}", "state", {base::Json("done")}, {base::Json("error"), base::Json(-1)},
                         "error.message", 500, 60000};
  image.ResultPath = "output.url";
  s.Verbs["image"] = image;
  MediaVerb speech;
  // Only the path is set, so this verb shows which members appear even when empty: "kind", "args"
  // and "resultPath", but not the start method.
  speech.Mode = "sync";
  speech.Start.Path = "/speak";
  s.Verbs["speech"] = speech;

  // Two orders meet here: members of a record follow its fields, while keys of a map are sorted,
  // as with "quality" before "steps" and "image" before "speech".
  const std::string want =
      R"({"name":"Falcon","baseUrl":"https://api.falcon.example/v1",)"
      R"("headers":{"Accept":"application/json","X-Team":"shop"},)"
      R"("errorEnvelope":{"codePath":"code","okValues":[0,"ok"],"messagePath":"msg"},)"
      R"("verbs":{"image":{"mode":"poll","kind":"image","start":{"method":"POST","path":"/images"},)"
      R"("defaults":{"quality":"high","steps":30},"args":{"prompt":"input.text","seed":"seed"},)"
      R"("required":["prompt"],"idPath":"id",)"
      R"("poll":{"method":"GET","path":"/jobs/{id}","statusPath":"state","done":["done"],"failed":["error",-1],)"
      R"("errorPath":"error.message","intervalMs":500,"timeoutMs":60000},"resultPath":"output.url"},)"
      R"("speech":{"mode":"sync","kind":"","start":{"path":"/speak"},"args":null,"resultPath":""}}})";
  EXPECT_EQ(base::Marshal(s.ToJson()), want);
  // Equal text after reading and writing again means that no JSON member was lost or changed on
  // the way.
  EXPECT_EQ(Rewrite(s), want);

  // The command-line label and the configuration (with its key) stay out of
  // the JSON form, and reading a document leaves them as they were.
  const std::string text = base::Marshal(s.ToJson());
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("falcon-cli")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("sk-secret-key")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("override")));
  // The Error is false on success. The document has only a name, so the checks below can tell
  // cleared data from settings that are kept.
  ASSERT_FALSE(s.FromJson(J(R"({"name":"Other"})")));
  EXPECT_EQ(s.Label, "Other");
  EXPECT_EQ(s.CLI, "falcon-cli");
  EXPECT_EQ(s.Config.Key, "sk-secret-key");
  EXPECT_NE(s.Config.HTTPClient, nullptr);
  EXPECT_TRUE(s.Verbs.empty());  // the document replaces all of the style's data
  EXPECT_TRUE(s.Headers.empty());
  EXPECT_FALSE(s.ErrorEnvelope.has_value());
}

TEST(MediaRecordsJson, FullResultKeepsFieldOrderAndReadsBack) {
  // The first file has all its members and the second only its type and MIME type, so one list
  // shows both the full and the shortened form.
  MediaResult r;
  r.Files = {MediaFile{"image", "image/png", "https://cdn.example/a.png", "/tmp/a.png", "UE5H"},
             MediaFile{"file", "video/mp4", "", "", ""}};
  r.Text = "a cat";
  r.JobID = "job-7";
  r.Status = "completed";
  MediaUsage u;
  u.InputTokens = 12;
  u.OutputTokens = 0;  // set to zero is still set
  u.CostUsd = 0.125;
  u.Raw = {{"credits", 3}};
  r.Usage = u;
  r.Style = "falcon-cli";
  r.Model = "img-2";
  const std::string want =
      R"({"files":[{"type":"image","mimeType":"image/png","url":"https://cdn.example/a.png","path":"/tmp/a.png",)"
      R"("data":"UE5H"},{"type":"file","mimeType":"video/mp4"}],"text":"a cat","jobId":"job-7","status":"completed",)"
      R"("usage":{"inputTokens":12,"outputTokens":0,"costUsd":0.125,"raw":{"credits":3}},)"
      R"("style":"falcon-cli","model":"img-2"})";
  EXPECT_EQ(base::Marshal(r.ToJson()), want);
  // Compares text, so it covers only what is written; the checks below look at the fields
  // themselves.
  EXPECT_EQ(Rewrite(r), want);

  base::Result<MediaResult> back = MediaResult::FromJson(J(want));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Files.size(), 2u);
  EXPECT_EQ(back->Files[0].Path, "/tmp/a.png");
  ASSERT_TRUE(back->Usage.has_value());
  // Had zero been treated as unset, this would be an empty optional after the read.
  EXPECT_EQ(back->Usage->OutputTokens, std::optional<int64_t>(0));
  // The flag is not worked out from the text: the document says "a cat" and the flag still reads
  // false.
  EXPECT_FALSE(back->hasText);
}

// Each "left out" rule: the member is missing exactly while its field is
// empty, null or 0; members that are always written appear even when empty.
TEST(MediaRecordsJson, MembersLeftOutWhenEmpty) {
  struct Case {
    const char* name;
    // A function, so that a case can set one field and then write the record without a named
    // variable outside the table.
    std::function<base::OrderedJson()> write;
    std::string want;
  };
  // Turns one change into a case: the returned function starts from an empty verb, applies the
  // change and writes it. It holds the change by value, because it is called long after verbWith
  // has returned.
  auto verbWith = [](std::function<void(MediaVerb&)> set) {
    return [set] {
      MediaVerb v;
      set(v);
      return v.ToJson();
    };
  };
  // Shared by the cases in which a change must not show, such as an empty defaults object or an
  // empty required list.
  const std::string zeroVerb = R"({"mode":"","kind":"","start":{"path":""},"args":null,"resultPath":""})";
  std::vector<Case> cases = {
      {"usage: nothing set", [] { return MediaUsage{}.ToJson(); }, "{}"},
      {"usage: raw object kept even when empty",
       [] {
         MediaUsage u;
         // For Raw only null counts as unset, so an empty object is written. The defaults of a
         // verb follow another rule and are left out when empty.
         u.Raw = base::Json::object();
         return u.ToJson();
       },
       R"({"raw":{}})"},
      {"file: zero", [] { return MediaFile{}.ToJson(); }, R"({"type":"","mimeType":""})"},
      {"file: url only", [] { return MediaFile{"", "", "u", "", ""}.ToJson(); }, R"({"type":"","mimeType":"","url":"u"})"},
      {"file: path only", [] { return MediaFile{"", "", "", "p", ""}.ToJson(); }, R"({"type":"","mimeType":"","path":"p"})"},
      {"file: data only", [] { return MediaFile{"", "", "", "", "AA=="}.ToJson(); },
       R"({"type":"","mimeType":"","data":"AA=="})"},
      {"result: zero", [] { return MediaResult{}.ToJson(); }, R"({"files":null,"status":""})"},
      {"result: text answer flag is never written",
       [] {
         MediaResult r;
         r.hasText = true;
         return r.ToJson();
       },
       R"({"files":null,"status":""})"},
      {"result: usage set but empty",
       [] {
         MediaResult r;
         // Usage is optional, so being present is what counts: an empty record is written as {}
         // and not left out.
         r.Usage = MediaUsage{};
         return r.ToJson();
       },
       R"({"files":null,"status":"","usage":{}})"},
      {"start: zero", [] { return MediaStart{}.ToJson(); }, R"({"path":""})"},
      {"start: method", [] { return MediaStart{"PUT", "/x"}.ToJson(); }, R"({"method":"PUT","path":"/x"})"},
      {"poll: zero", [] { return MediaPoll{}.ToJson(); }, R"({"path":"","statusPath":"","done":null,"failed":null})"},
      {"poll: interval only",
       [] {
         MediaPoll p;
         p.IntervalMs = 1;
         return p.ToJson();
       },
       R"({"path":"","statusPath":"","done":null,"failed":null,"intervalMs":1})"},
      {"poll: negative timeout is not 0",
       [] {
         MediaPoll p;
         // The rule is "not 0", not "greater than 0", so a negative time is written as it stands.
         p.TimeoutMs = -5;
         return p.ToJson();
       },
       R"({"path":"","statusPath":"","done":null,"failed":null,"timeoutMs":-5})"},
      {"poll: method and error path",
       [] {
         MediaPoll p;
         p.Method = "GET";
         p.ErrorPath = "e";
         return p.ToJson();
       },
       R"({"method":"GET","path":"","statusPath":"","done":null,"failed":null,"errorPath":"e"})"},
      {"envelope: zero", [] { return MediaErrorEnvelope{}.ToJson(); }, R"({"codePath":"","okValues":null})"},
      {"envelope: null is a value to match",
       [] { return MediaErrorEnvelope{"c", {base::Json()}, ""}.ToJson(); },
       R"({"codePath":"c","okValues":[null]})"},
      {"verb: zero", [] { return MediaVerb{}.ToJson(); }, zeroVerb},
      {"verb: empty defaults object", verbWith([](MediaVerb& v) { v.Defaults = base::Json::object(); }), zeroVerb},
      {"verb: empty required list", verbWith([](MediaVerb& v) { v.Required = {}; }), zeroVerb},
      {"verb: defaults", verbWith([](MediaVerb& v) { v.Defaults = {{"n", 1}}; }),
       R"({"mode":"","kind":"","start":{"path":""},"defaults":{"n":1},"args":null,"resultPath":""})"},
      {"verb: id path", verbWith([](MediaVerb& v) { v.IDPath = "id"; }),
       R"({"mode":"","kind":"","start":{"path":""},"args":null,"idPath":"id","resultPath":""})"},
      {"verb: zero poll is still written", verbWith([](MediaVerb& v) { v.Poll = MediaPoll{}; }),
       R"({"mode":"","kind":"","start":{"path":""},"args":null,)"
       R"("poll":{"path":"","statusPath":"","done":null,"failed":null},"resultPath":""})"},
      {"style: zero", [] { return DataStyle{}.ToJson(); }, R"({"baseUrl":"","verbs":null})"},
      {"style: zero envelope is still written",
       [] {
         DataStyle s;
         // As with usage, presence decides: the envelope is written although each of its fields is
         // empty.
         s.ErrorEnvelope = MediaErrorEnvelope{};
         return s.ToJson();
       },
       R"({"baseUrl":"","errorEnvelope":{"codePath":"","okValues":null},"verbs":null})"},
      {"style: one header",
       [] {
         DataStyle s;
         // One entry makes the map non-empty, even though the header's value is empty.
         s.Headers["A"] = "";
         return s.ToJson();
       },
       R"({"baseUrl":"","headers":{"A":""},"verbs":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Marshal(c.write()), c.want) << c.name;
}

// What is written is read back as the same record, zero values included.
TEST(MediaRecordsJson, ZeroAndPartialRecordsReadBackAsWritten) {
  // Each expected text equals what the empty record writes in the test above, so defaults have to
  // survive a full round trip, including null for an empty list.
  EXPECT_EQ(Rewrite(MediaUsage{}), "{}");
  EXPECT_EQ(Rewrite(MediaFile{}), R"({"type":"","mimeType":""})");
  EXPECT_EQ(Rewrite(MediaResult{}), R"({"files":null,"status":""})");
  EXPECT_EQ(Rewrite(MediaStart{}), R"({"path":""})");
  EXPECT_EQ(Rewrite(MediaPoll{}), R"({"path":"","statusPath":"","done":null,"failed":null})");
  // Null, a fraction and a text each keep their type inside the list.
  EXPECT_EQ(Rewrite(MediaErrorEnvelope{"c", {base::Json(), base::Json(1.5), base::Json("x")}, ""}),
            R"({"codePath":"c","okValues":[null,1.5,"x"]})");
  MediaVerb v;
  v.Poll = MediaPoll{};
  v.Args = {{"a", ""}};
  EXPECT_EQ(Rewrite(v), R"({"mode":"","kind":"","start":{"path":""},"args":{"a":""},)"
                        R"("poll":{"path":"","statusPath":"","done":null,"failed":null},"resultPath":""})");
  DataStyle s;
  s.ErrorEnvelope = MediaErrorEnvelope{};
  s.Verbs["talk"] = MediaVerb{};
  EXPECT_EQ(Rewrite(s), R"({"baseUrl":"","errorEnvelope":{"codePath":"","okValues":null},)"
                        R"("verbs":{"talk":{"mode":"","kind":"","start":{"path":""},"args":null,"resultPath":""}}})");

  // Null members read as their zero values; integral floats as integers.
  base::Result<MediaPoll> p = MediaPoll::FromJson(J(R"({"done":null,"intervalMs":2e3,"timeoutMs":null})"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->Done.empty());
  // 2e3 is parsed as a floating-point number but has no fraction, so it is accepted as 2000; a
  // value such as 1.5 is refused.
  EXPECT_EQ(p->IntervalMs, 2000);
  EXPECT_EQ(p->TimeoutMs, 0);
  base::Result<MediaVerb> nv = MediaVerb::FromJson(J(R"({"start":null,"poll":null,"defaults":null,"args":null})"));
  ASSERT_TRUE(nv.ok()) << nv.error().message();
  // Null means no poll settings at all, whereas an object, even one with only empty members, would
  // set them.
  EXPECT_FALSE(nv->Poll.has_value());
  EXPECT_TRUE(nv->Defaults.is_null());
  // A null element of a list keeps its place.
  base::Result<MediaVerb> req = MediaVerb::FromJson(J(R"({"required":["a",null,"b"]})"));
  ASSERT_TRUE(req.ok()) << req.error().message();
  // Dropping the null would move "b" from index 2 to index 1.
  EXPECT_EQ(req->Required, (std::vector<std::string>{"a", "", "b"}));
}

// The text-answer flag belongs to the provider and the router: it is never
// written, and a member of that name in a document does not set it.
TEST(MediaRecordsJson, TextAnswerFlagStaysPrivate) {
  MediaResult r;
  r.Text = "hello";
  r.hasText = true;
  // Only the text itself is written; whoever reads this JSON cannot tell that the flag was set.
  EXPECT_EQ(base::Marshal(r.ToJson()), R"({"files":null,"text":"hello","status":""})");

  // Covers the exact name, a name that differs only in case, and a value of the wrong type. The
  // last must still be read without error, because a known member with text in place of a truth
  // value would fail.
  for (const char* doc : {R"({"text":"hi","hasText":true})", R"({"text":"","hastext":true})", R"({"hasText":"x"})"}) {
    base::Result<MediaResult> back = MediaResult::FromJson(J(doc));
    ASSERT_TRUE(back.ok()) << doc << ": " << back.error().message();
    EXPECT_FALSE(back->hasText) << doc;
  }

}

// Member names match exactly first and then without regard to case; members
// the records do not know are ignored.
TEST(MediaRecordsJson, UnknownMembersAreIgnoredAndNamesFoldCase) {
  DataStyle s;
  // "baseUrl" and "BaseURL" both occur, so the exact name has to win; "NAME" and "Headers" have no
  // exact match and are found by ignoring case. "comment", "version" and "mystery" match no member
  // at all.
  base::Error err = s.FromJson(J(R"({"NAME":"Folded","baseUrl":"exact","BaseURL":"folded","comment":"x",)"
                                 R"("Headers":{"k":"v"},"verbs":{"image":{"ResultPath":"out","mystery":[1,2],)"
                                 R"("POLL":{"Done":["ok"],"IntervalMS":5}}},"version":3})"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.Label, "Folded");
  EXPECT_EQ(s.BaseURL, "exact");
  EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_EQ(s.Verbs.count("image"), 1u);
  EXPECT_EQ(s.Verbs["image"].ResultPath, "out");
  // The folding also works in nested records: "POLL" and "IntervalMS" lie two levels deeper.
  ASSERT_TRUE(s.Verbs["image"].Poll.has_value());
  EXPECT_EQ(s.Verbs["image"].Poll->Done, std::vector<base::Json>{base::Json("ok")});
  EXPECT_EQ(s.Verbs["image"].Poll->IntervalMs, 5);

  // Map keys are data, not member names: their case is kept.
  EXPECT_EQ(s.ToJson()["headers"].begin().key(), "k");
}

// A member of the wrong type fails with its path from the document's root,
// and leaves a style that was read into unchanged.
TEST(MediaRecordsJson, WrongTypesNameTheMemberPath) {
  struct Case {
    const char* doc;
    std::string path;
    std::string message;
  };
  // A message is the prefix, the path and the problem. Object members are joined with dots and
  // list positions stand in brackets, as in verbs.image.required[1]; an error at the root has an
  // empty path and no path part in its message.
  std::vector<Case> styles = {
      {"[]", "", "media: decode style: want an object, got array"},
      {R"({"name":7})", "name", "media: decode style: name: want a string, got number"},
      {R"({"baseUrl":true})", "baseUrl", "media: decode style: baseUrl: want a string, got boolean"},
      {R"({"headers":["a"]})", "headers", "media: decode style: headers: want an object, got array"},
      {R"({"headers":{"X-A":1}})", "headers.X-A", "media: decode style: headers.X-A: want a string, got number"},
      {R"({"errorEnvelope":"x"})", "errorEnvelope", "media: decode style: errorEnvelope: want an object, got string"},
      {R"({"errorEnvelope":{"okValues":"ok"}})", "errorEnvelope.okValues",
       "media: decode style: errorEnvelope.okValues: want a list, got string"},
      {R"({"errorEnvelope":{"messagePath":{}}})", "errorEnvelope.messagePath",
       "media: decode style: errorEnvelope.messagePath: want a string, got object"},
      {R"({"verbs":[]})", "verbs", "media: decode style: verbs: want an object, got array"},
      {R"({"verbs":{"image":"x"}})", "verbs.image", "media: decode style: verbs.image: want an object, got string"},
      {R"({"verbs":{"image":{"start":{"path":1}}}})", "verbs.image.start.path",
       "media: decode style: verbs.image.start.path: want a string, got number"},
      {R"({"verbs":{"image":{"start":"/img"}}})", "verbs.image.start",
       "media: decode style: verbs.image.start: want an object, got string"},
      {R"({"verbs":{"image":{"defaults":[1]}}})", "verbs.image.defaults",
       "media: decode style: verbs.image.defaults: want an object, got array"},
      {R"({"verbs":{"image":{"args":{"prompt":true}}}})", "verbs.image.args.prompt",
       "media: decode style: verbs.image.args.prompt: want a string, got boolean"},
      {R"({"verbs":{"image":{"required":["a",2]}}})", "verbs.image.required[1]",
       "media: decode style: verbs.image.required[1]: want a string, got number"},
      {R"({"verbs":{"image":{"poll":{"intervalMs":1.5}}}})", "verbs.image.poll.intervalMs",
       "media: decode style: verbs.image.poll.intervalMs: want an integer, got number"},
      {R"({"verbs":{"image":{"poll":{"timeoutMs":"60"}}}})", "verbs.image.poll.timeoutMs",
       "media: decode style: verbs.image.poll.timeoutMs: want an integer, got string"},
      {R"({"verbs":{"image":{},"speech":{"poll":{"failed":{}}}}})", "verbs.speech.poll.failed",
       "media: decode style: verbs.speech.poll.failed: want a list, got object"},
  };
  for (const Case& c : styles) {
    DataStyle s;
    // Known content, put in before the read, so that the checks after the failure can show it was
    // not touched.
    s.Label = "kept";
    s.BaseURL = "https://kept.example";
    s.Verbs["video"] = MediaVerb{};
    base::Error err = s.FromJson(J(c.doc));
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.message(), c.message) << c.doc;
    // The path is also available as data, so a caller need not take it out of the message text.
    const base::DecodeError* d = err.As<base::DecodeError>();
    ASSERT_NE(d, nullptr) << c.doc;
    EXPECT_EQ(d->path, c.path) << c.doc;
    EXPECT_EQ(s.Label, "kept") << c.doc;
    EXPECT_EQ(s.BaseURL, "https://kept.example") << c.doc;
    // Matters most where something was read before the error: in the last case "image" is fine and
    // "speech" fails, yet "image" must not appear here. New data may be stored only after the
    // whole document has been read.
    EXPECT_EQ(s.Verbs.size(), 1u) << c.doc;
    EXPECT_EQ(s.Verbs.count("video"), 1u) << c.doc;
  }

  // The prefix names the record that was asked for, not the nested one that failed: a bad token
  // count is reported under "result" with the path usage.inputTokens. 1e30 has no fraction but is
  // far beyond 64 bits, so it is refused and not cut down.
  std::vector<std::pair<base::Error, std::string>> others = {
      {MediaResult::FromJson(J(R"({"files":{}})")).error(), "media: decode result: files: want a list, got object"},
      {MediaResult::FromJson(J(R"({"files":[{"type":"image"},{"mimeType":5}]})")).error(),
       "media: decode result: files[1].mimeType: want a string, got number"},
      {MediaResult::FromJson(J(R"({"files":["x"]})")).error(),
       "media: decode result: files[0]: want an object, got string"},
      {MediaResult::FromJson(J(R"({"status":0})")).error(), "media: decode result: status: want a string, got number"},
      {MediaResult::FromJson(J(R"({"usage":{"inputTokens":"3"}})")).error(),
       "media: decode result: usage.inputTokens: want an integer, got string"},
      {MediaResult::FromJson(J(R"({"usage":{"costUsd":"0.1"}})")).error(),
       "media: decode result: usage.costUsd: want a number, got string"},
      {MediaResult::FromJson(J(R"({"usage":{"raw":[1]}})")).error(),
       "media: decode result: usage.raw: want an object, got array"},
      {MediaUsage::FromJson(J(R"({"outputTokens":1e30})")).error(),
       "media: decode usage: outputTokens: want an integer, got number"},
      {MediaFile::FromJson(J(R"("file")")).error(), "media: decode file: want an object, got string"},
      {MediaStart::FromJson(J(R"({"method":[]})")).error(), "media: decode start: method: want a string, got array"},
      {MediaPoll::FromJson(J(R"({"statusPath":null,"done":"ok"})")).error(),
       "media: decode poll: done: want a list, got string"},
      {MediaErrorEnvelope::FromJson(J(R"({"codePath":1})")).error(),
       "media: decode error envelope: codePath: want a string, got number"},
      {MediaVerb::FromJson(J(R"({"poll":[]})")).error(), "media: decode verb: poll: want an object, got array"},
  };
  for (const auto& [err, message] : others) {
    EXPECT_EQ(err.message(), message);
    // Checks that the typed error is there for the other records too, and not only for styles.
    EXPECT_NE(err.As<base::DecodeError>(), nullptr) << message;
  }
}

// A style read from its JSON form takes part in routing under its name.
TEST(MediaRecordsJson, StyleReadFromJsonRoutesUnderItsName) {
  auto style = std::make_shared<DataStyle>();
  // Set before the document is read, because neither the label nor the configuration can come from
  // JSON and the read leaves both alone.
  style->CLI = "falcon-cli";
  style->Config.Models = {{"image", "img-2"}};
  ASSERT_FALSE(style->FromJson(J(R"({"name":"Falcon","baseUrl":"https://api.example",)"
                                 R"("verbs":{"image":{"mode":"sync","start":{"path":"/img"},"resultPath":"url"}}})")));
  Media m({style});
  std::vector<Tool> tools = m.Tools();
  // The document has one verb, and Supports goes by the verbs, so exactly one tool is offered.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Name, "generate_image");
  MediaRoute rt = m.route(base::Background(), "image", {{"prompt", "a fox"}}, {});
  ASSERT_FALSE(rt.err) << rt.err.message();
  // The route names the client by the name from the document, while the result's style carries the
  // command-line label set in code.
  EXPECT_EQ(rt.client, "Falcon");
  EXPECT_EQ(rt.result.Style, "falcon-cli");
  // The answer itself sets no model, so this comes from the style's per-verb Models entry for
  // "image".
  EXPECT_EQ(rt.result.Model, "img-2");
  // The file name Falcon.png shows that the label read from JSON was in use when the style
  // answered.
  EXPECT_EQ(base::Marshal(rt.result.ToJson()),
            R"({"files":[{"type":"image","mimeType":"image/png","url":"https://cdn.example/Falcon.png"}],)"
            R"("status":"completed","style":"falcon-cli","model":"img-2"})");
}

}  // namespace
}  // namespace corvantix
