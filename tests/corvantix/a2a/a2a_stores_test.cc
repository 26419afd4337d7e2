// The A2A records' JSON forms and the task stores: the in-memory bound,
// the file store's names, modes and whole-file saves, and ResolveStore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "corvantix/a2a/records.h"
#include "corvantix/a2a/stores.h"
#include "tests/common/failing_env.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace corvantix::a2a {
namespace {

// Builds one fully populated task, which the record tests encode and parse and the store tests
// save and read back. Whole records are compared through base::Marshal, so the store checks rest
// on the encoding that the record tests pin down. Save gives an error that tests true on failure,
// hence ASSERT_FALSE for success. Get answers in two layers: the outer result carries an error,
// the inner optional says whether a task was found.
A2ATask sample() {
  A2ATask t;
  t.ID = "t-1";
  t.ContextID = "c";
  t.Status.State = "input-required";
  // The empty second field is the message id. Its key must be missing from the expected JSON,
  // while the history message with "m1" keeps it.
  t.Status.Message = A2AMessage{"agent", "", {TextPart("Which size?")}};
  // The second part has no text at all, which must encode as "text":null rather than lose its key.
  t.Artifacts.push_back(A2AArtifact{"a1", {TextPart("x"), A2APart{"text", std::nullopt}}});
  t.History.push_back(A2AMessage{"user", "m1", {TextPart("hi")}});
  return t;
}

TEST(A2ARecords, JsonFormsLeaveOutEmptyKeys) {
  // The comparison is byte for byte, so key order counts as well as which keys appear.
  EXPECT_EQ(base::Marshal(A2ATaskToJson(sample())),
            R"({"id":"t-1","contextId":"c","status":{"state":"input-required","message":{"role":"agent",)"
            R"("parts":[{"kind":"text","text":"Which size?"}]}},"artifacts":[{"artifactId":"a1","parts":)"
            R"([{"kind":"text","text":"x"},{"kind":"text","text":null}]}],"history":[{"role":"user",)"
            R"("messageId":"m1","parts":[{"kind":"text","text":"hi"}]}]})");
  A2ATask bare;
  // The id and status.state keys stay even when empty; contextId, artifacts and history go.
  EXPECT_EQ(base::Marshal(A2ATaskToJson(bare)), R"({"id":"","status":{"state":""}})");
  AgentCard c;
  EXPECT_EQ(base::Marshal(AgentCardToJson(c)), R"({"name":""})");
  c.Skills.push_back(A2ASkill{"", "n", "", {}, {"e"}});
  c.URL = "http://x/";
  EXPECT_EQ(base::Marshal(AgentCardToJson(c)), R"({"name":"","skills":[{"name":"n","examples":["e"]}],"url":"http://x/"})");
}

TEST(A2ARecords, DecodingRoundTripsAndRefusesWrongTypes) {
  auto back = ParseA2ATask(base::Marshal(A2ATaskToJson(sample())));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Comparing encodings can't reveal a field that the encoder itself drops, so the null text is
  // checked separately below.
  EXPECT_EQ(base::Marshal(A2ATaskToJson(*back)), base::Marshal(A2ATaskToJson(sample())));
  EXPECT_FALSE(back->Artifacts[0].Parts[1].Text.has_value());  // null stays apart from ""

  struct Case {
    std::string text;
    std::string err;  // "" : decodes
  } cases[] = {
      {R"({"ID":"x","Status":{"State":"working"}})", ""},  // names match without regard to case
      {"null", ""},
      {R"({"status":{"state":3}})", "status.state: want a string, got number"},
      {R"({"artifacts":{}})", "artifacts: want a list, got object"},
      {R"([])", "want an object, got array"},
      {"{", "invalid json"},
  };
  for (const Case& c : cases) {
    auto t = ParseA2ATask(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(t.ok()) << c.text;
    } else {
      // Must be an ASSERT, since error() on the next line needs a failed result.
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_THAT(t.error().message(), testing::HasSubstr(c.err)) << c.text;
    }
  }
  // The unknown key "extra" is ignored, not refused.
  auto card = ParseAgentCard(R"({"name":"N","capabilities":{"streaming":true},"skills":[{"id":"s","tags":["a"]}],)"
                             R"("protocolVersion":"0.3.0","extra":1})");
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(card->Skills[0].Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(card->Capabilities["streaming"], true);
  // Type checks reach into list elements: a numeric skill id fails the whole card.
  EXPECT_FALSE(ParseAgentCard(R"({"skills":[{"id":1}]})").ok());
  EXPECT_FALSE(ParseAgentCard(R"({"capabilities":[]})").ok());
}

TEST(InMemoryTaskStore, CopiesAndBound) {
  InMemoryTaskStore s(3);
  A2ATask t = sample();
  ASSERT_FALSE(s.Save(t));
  t.Status.State = "changed";  // the store holds its own copy
  EXPECT_EQ((*s.Get("t-1"))->Status.State, "input-required");
  EXPECT_FALSE(s.Get("nope")->has_value());
  // With a bound of 3, "t-1", "a" and "b" fill the store, and saving "c" pushes out "t-1".
  for (std::string id : {"a", "b", "c"}) {
    A2ATask n;
    n.ID = id;
    ASSERT_FALSE(s.Save(n));
  }
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_FALSE(s.Get("t-1")->has_value());  // the oldest went
  A2ATask again;
  again.ID = "a";
  again.Status.State = "working";
  ASSERT_FALSE(s.Save(again));  // a known id replaces, nothing goes
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ((*s.Get("a"))->Status.State, "working");
  // "b" was the next oldest after "a", so its presence shows that the replacing save evicted
  // nothing.
  EXPECT_TRUE(s.Get("b")->has_value());
}

TEST(InMemoryTaskStore, ConcurrentSavesAndGets) {
  InMemoryTaskStore s(100);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++) {
    ts.emplace_back([&s, w] {
      for (int i = 0; i < 200; i++) {
        A2ATask t;
        // The ids are distinct across threads, so 4 x 200 = 800 inserts run against a bound of
        // 100. A task may be evicted before its own Get, so that result is not checked.
        t.ID = std::to_string(w) + "-" + std::to_string(i);
        (void)s.Save(t);
        (void)s.Get(t.ID);
      }
    });
  }
  // The threads hold `s` by reference, so they must end before the size is read and before `s` is
  // destroyed.
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.Size(), 100u);
}

TEST(FileTaskStore, NamesModesAndContent) {
  vendara_test::TempDir dir;
  std::string d = (dir.path() / "tasks" / "deep").string();
  FileTaskStore s(d);  // made with its parents
  struct Case {
    std::string id, file;
  } cases[] = {
      {"abc-DEF_09", "abc-DEF_09.json"},
      {"../../etc/passwd", "______etc_passwd.json"},
      {"a/b", "a_b.json"},
      {"caf\xc3\xa9", "caf_.json"},  // one code point, one "_"
      {"", ".json"},
  };
  // Dots and slashes are both replaced: the six characters of "../../" become six underscores, so
  // the name cannot climb out of the directory.
  for (const Case& c : cases) EXPECT_EQ(s.file(c.id), d + "/" + c.file) << c.id;
  // An empty directory gives a bare relative name, without a leading slash.
  EXPECT_EQ(FileTaskStore("").file("x:y"), "x_y.json");

  A2ATask t = sample();
  ASSERT_FALSE(s.Save(t));
  std::string path = d + "/t-1.json";
  EXPECT_EQ(vendara_test::readFile(path), base::Marshal(A2ATaskToJson(t)));  // compact, no line end
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::Marshal(A2ATaskToJson(**s.Get("t-1"))), base::Marshal(A2ATaskToJson(t)));

  // Ids that differ only in replaced characters share one file.
  A2ATask one, two;
  one.ID = "x/y";
  one.Status.State = "first";
  two.ID = "x:y";
  two.Status.State = "second";
  ASSERT_FALSE(s.Save(one));
  ASSERT_FALSE(s.Save(two));
  EXPECT_EQ((*s.Get("x/y"))->Status.State, "second");
  // Get returns the record as stored, so its ID can differ from the id asked for.
  EXPECT_EQ((*s.Get("x/y"))->ID, "x:y");

  // Missing, unreadable-as-a-task and undecodable files read as none.
  EXPECT_FALSE(s.Get("missing")->has_value());
  // Written straight through the Env, because Save would only produce well-formed records.
  ASSERT_FALSE(base::Env::Default()->WriteFile(d + "/bad.json", "{not json"));
  auto bad = s.Get("bad");
  // A broken file is not an error to the caller: the result is ok and the optional is empty.
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->has_value());
  // Valid JSON this time, but a numeric state makes the decoder refuse it.
  ASSERT_FALSE(base::Env::Default()->WriteFile(d + "/typed.json", R"({"status":{"state":1}})"));
  EXPECT_FALSE(s.Get("typed")->has_value());
}

TEST(FileTaskStore, FailedSaveKeepsTheEarlierRecord) {
  vendara_test::TempDir dir;
  std::string d = dir.path().string();
  for (vendara_test::FsOp op : {vendara_test::FsOp::kAppend, vendara_test::FsOp::kSync, vendara_test::FsOp::kRename,
                                vendara_test::FsOp::kWriteFile}) {
    SCOPED_TRACE(static_cast<int>(op));
    FileTaskStore good(d);
    A2ATask t;
    t.ID = "keep";
    t.Status.State = "working";
    // Sets the baseline anew in each round, which also undoes a "completed" left by a round whose
    // fault never fired.
    ASSERT_FALSE(good.Save(t));
    vendara_test::FailingEnv env(op);
    FileTaskStore failing(d, &env);
    t.Status.State = "completed";
    base::Error err = failing.Save(t);
    if (!env.Fired()) continue;  // this Env does not route the save through that call
    EXPECT_TRUE(err);
    EXPECT_EQ((*good.Get("keep"))->Status.State, "working");
    auto names = base::Env::Default()->ListDir(d);
    ASSERT_TRUE(names.ok());
    // The exact listing matters: any extra file in the directory fails the check.
    EXPECT_THAT(*names, testing::ElementsAre("keep.json"));  // no temporary left behind
  }
}

TEST(ResolveStore, Settings) {
  vendara_test::TempDir dir;
  std::string fileSetting = "file:" + (dir.path() / "t").string();
  struct Case {
    base::Json value;
    std::string kind;  // "memory", "file" or the error
  } cases[] = {
      {base::Json(), "memory"},
      {"", "memory"},
      {"memory", "memory"},
      {fileSetting, "file"},
      {"file:", "file"},
      {"Memory", R"(unknown A2A store: "Memory" (expected "memory" or "file:<dir>"))"},
      {"redis://x\n", R"(unknown A2A store: "redis://x\n" (expected "memory" or "file:<dir>"))"},
      {3, "unknown A2A store type: float64"},
      {true, "unknown A2A store type: bool"},
      {base::Json::object(), "unknown A2A store type: map[string]interface {}"},
      {base::Json::array(), "unknown A2A store type: []interface {}"},
  };
  for (const Case& c : cases) {
    // The value may be of any JSON type, so its encoding labels the case.
    SCOPED_TRACE(base::Marshal(c.value));
    auto s = ResolveStore(c.value);
    if (c.kind == "memory") {
      ASSERT_TRUE(s.ok());
      EXPECT_NE(dynamic_cast<InMemoryTaskStore*>(s->get()), nullptr);
    } else if (c.kind == "file") {
      ASSERT_TRUE(s.ok());
      EXPECT_NE(dynamic_cast<FileTaskStore*>(s->get()), nullptr);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.kind);
    }
  }
  // Only the "file:" case above could have made this directory, so the check must follow the loop.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "t"));
  // A store of the host's own wins over the setting.
  A2AConfig cfg;
  // The table shows that 3 alone is refused, so success here proves that StoreImpl takes
  // precedence.
  cfg.Store = 3;
  cfg.StoreImpl = std::make_shared<InMemoryTaskStore>(5);
  auto own = ResolveStore(cfg);
  ASSERT_TRUE(own.ok());
  // Pointer equality: the caller gets the very same store, not a copy.
  EXPECT_EQ(own->get(), cfg.StoreImpl.get());
}

}  // namespace
}  // namespace corvantix::a2a
