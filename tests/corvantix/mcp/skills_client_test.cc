// The client side of the skills extension against the scripted
// revision-2026-07-28 peer (over stdio and HTTP): what one server's
// download writes, what it skips and logs, the folders it makes or leaves
// alone, the folder's removal on close, and the link-safe file writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcp/skill_folder.h"
#include "corvantix/skill.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/log_capture.h"
#include "tests/corvantix/mcp/mcp26_peer.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;

// Points the system's temporary folder at a fresh folder for one test, so
// what a download makes (or does not) is seen alone.
class SkillDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // The names in the temporary folder.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::shared_ptr<Mcp26Source> connect(const ServerConfig& cfg) {
    Mcp26Connect c = connect2026(base::Background(), "peer", {}, cfg);
    EXPECT_FALSE(c.err) << c.err.message();
    EXPECT_NE(c.server, nullptr);
    return c.server;
  }

  vendara_test::TempDir tmp_;  // the temporary folder while the test runs
  std::string oldTmp_;         // TMPDIR before
  bool hadTmp_ = false;        // whether it was set
};

uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What every skills download of the "skills" peer must leave behind.
void expectSkillsScenario(const std::string& dir, const std::vector<std::string>& logs) {
  const fs::path root(dir);
  EXPECT_EQ(modeOf(root), 0755u);
  // The good skills, each file at its path.
  EXPECT_EQ(vendara_test::readFile(root / "pdf" / "SKILL.md"), "---\nname: pdf\ndescription: Fill PDF forms\n---\nUse forms.\n");
  EXPECT_EQ(vendara_test::readFile(root / "pdf" / "ref" / "forms.md"), "# Forms\n");
  EXPECT_TRUE(fs::is_regular_file(root / "pdf" / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "pdf" / "empty.txt"), 0u);
  EXPECT_EQ(vendara_test::readFile(root / "plain" / "SKILL.md"), "---\nname: plain\n---\nNo digests.\n");
  for (const fs::path& p : {root / "pdf", root / "pdf" / "ref", root / "plain"}) EXPECT_EQ(modeOf(p), 0755u) << p;
  for (const fs::path& p : {root / "pdf" / "SKILL.md", root / "pdf" / "ref" / "forms.md", root / "plain" / "SKILL.md"}) {
    EXPECT_EQ(modeOf(p), 0644u) << p;
  }
  // The failed skills wrote nothing, not even the files that passed.
  EXPECT_FALSE(fs::exists(root / "broken"));
  EXPECT_FALSE(fs::exists(root / "thief"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"pdf", "plain"}));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      R"([corvantix] MCP server "peer" skill "skill://broken/SKILL.md" skipped: skill://broken/notes.txt: digest mismatch)",
                      R"([corvantix] MCP server "peer" skill "skill://thief/SKILL.md" skipped: refusing skill resource "skill://pdf/SKILL.md": outside skill thief)",
                      R"([corvantix] MCP server "peer" skill "" skipped: not a skill:// URI)",
                  }));
}

TEST_F(SkillDownload, WritesTheGoodSkillsAndSkipsEachBadOneWholeOverStdio) {
  std::shared_ptr<Mcp26Source> s = connect(test::stdioConfig("skills"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->discovery().skills);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  std::string dir = s->skillDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(fs::path(dir).parent_path(), tmp_.path());
  EXPECT_EQ(fs::path(dir).filename().string().rfind("corvantix-mcp-skills-", 0), 0u) << dir;
  expectSkillsScenario(dir, logs.lines());

  s->close();  // the folder goes with the connection, whatever it holds
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(tmpEntries().empty());
}

TEST_F(SkillDownload, WorksTheSameOverHttp) {
  test::HttpPeer peer("skills");
  ServerConfig cfg;
  cfg.Type = "remote";
  cfg.URL = peer.url();
  std::shared_ptr<Mcp26Source> s = connect(cfg);
  ASSERT_NE(s, nullptr);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  ASSERT_FALSE(s->skillDir().empty());
  expectSkillsScenario(s->skillDir(), logs.lines());
  std::string dir = s->skillDir();
  s.reset();  // dropping the last holder closes it too
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SkillDownload, MakesNoFolderWhenListingGivesNothingOrFails) {
  struct Case {
    const char* scenario;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"noskills", {}},
      {"skillsfail", {R"([corvantix] MCP server "peer" skills/list failed: skills are down)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::shared_ptr<Mcp26Source> s = connect(test::stdioConfig(c.scenario));
    ASSERT_NE(s, nullptr);
    testlog::LogCapture logs;
    s->loadSkills(base::Background());
    EXPECT_EQ(s->skillDir(), "");
    EXPECT_TRUE(tmpEntries().empty());
    EXPECT_EQ(logs.lines(), c.logs);
    s->close();
  }
}

TEST_F(SkillDownload, AnUnusableTemporaryFolderIsLoggedAndSkipsTheSkills) {
  std::shared_ptr<Mcp26Source> s = connect(test::stdioConfig("skills"));
  ASSERT_NE(s, nullptr);
  std::string missing = (tmp_.path() / "gone").string();
  setenv("TMPDIR", missing.c_str(), 1);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  EXPECT_EQ(s->skillDir(), "");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].rfind(R"([corvantix] MCP server "peer" skills: mkdir )" + missing + "/corvantix-mcp-skills-", 0),
            0u)
      << logs.lines()[0];
  s->close();
}

TEST_F(SkillDownload, DownloadSkillReturnsEachFailureUnchanged) {
  std::shared_ptr<Mcp26Source> s = connect(test::stdioConfig("skills"));
  ASSERT_NE(s, nullptr);
  const std::string dir = tmp_.path().string();
  struct Case {
    const char* uri;
    const char* err;
  };
  const Case cases[] = {
      {"skill://pdf", "skill URI needs skill://<name>/<path>"},  // parsed before any request
      {"skill://nope/SKILL.md", "Unknown skill: skill://nope/SKILL.md"},
      {"skill://broken/SKILL.md", "skill://broken/notes.txt: digest mismatch"},
      {"skill://thief/SKILL.md", R"(refusing skill resource "skill://pdf/SKILL.md": outside skill thief)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    base::Error e = s->downloadSkill(base::Background(), c.uri, dir);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), c.err);
  }
  EXPECT_TRUE(tmpEntries().empty());
  ASSERT_FALSE(s->downloadSkill(base::Background(), "skill://pdf/SKILL.md", dir));
  EXPECT_EQ(vendara_test::readFile(tmp_.path() / "pdf" / "ref" / "forms.md"), "# Forms\n");
  s->close();
}

// Through the loader: every server that announced the extension brings its
// own folder, listed sorted; an empty list brings none; closing the source
// removes them all.
TEST_F(SkillDownload, TheLoaderListsEachServersFolderSortedAndCloseRemovesThem) {
  auto local = [](const std::string& scenario) {
    return base::Json{{"command", {"/usr/bin/python3", test::kPeer, "--stdio", scenario}}, {"timeout", 10000}};
  };
  base::Json cfg = {{"one", local("skills")}, {"two", local("skills")}, {"empty", local("noskills")}};
  testlog::LogCapture logs;
  base::Result<std::shared_ptr<McpSource>> src =
      corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, McpLoadOptions{});
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_EQ((*src)->Status, (std::map<std::string, McpStatus>{{"one", "connected"}, {"two", "connected"},
                                                               {"empty", "connected"}}));
  const std::vector<std::string> dirs = (*src)->SkillDirs;
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  EXPECT_NE(dirs[0], dirs[1]);
  for (const std::string& d : dirs) {
    EXPECT_EQ(fs::path(d).parent_path(), tmp_.path());
    EXPECT_EQ(vendara_test::readFile(fs::path(d) / "pdf" / "ref" / "forms.md"), "# Forms\n");
  }
  EXPECT_EQ(tmpEntries().size(), 2u);
  (*src)->close();
  for (const std::string& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_TRUE(tmpEntries().empty());
}

// A toolkit reads downloaded skills after the host's own folders: a host
// skill of the same name wins, the others join.
TEST_F(SkillDownload, HostSkillsWinOverDownloadedOnesOfTheSameName) {
  std::shared_ptr<Mcp26Source> s = connect(test::stdioConfig("skills"));
  ASSERT_NE(s, nullptr);
  {
    testlog::LogCapture quiet;  // the peer's bad skills are seen above
    s->loadSkills(base::Background());
  }
  const std::string downloaded = s->skillDir();
  ASSERT_FALSE(downloaded.empty());
  vendara_test::TempDir host("host_skills_");
  fs::create_directories(host.path() / "pdf");
  std::ofstream(host.path() / "pdf" / "SKILL.md") << "---\nname: pdf\ndescription: The host's own\n---\nHost.\n";

  McpLoader prev = SetMcpLoader([&](const base::Context&, const corvantix::McpConfig&,
                                    const McpLoadOptions&) -> base::Result<std::shared_ptr<McpSource>> {
    auto src = std::make_shared<McpSource>();
    src->SkillDirs = {downloaded};
    return src;
  });
  ToolkitOptions o{};
  o.Mcp = McpBytes{"{}"};
  o.SkillDirs = {host.path().string()};
  o.Builtins.emplace<base::Json>(false);
  testlog::LogCapture logs;
  base::Result<std::shared_ptr<Toolkit>> tk = CreateToolkit(base::Background(), o);
  SetMcpLoader(prev);
  ASSERT_TRUE(tk.ok()) << tk.error().message();
  auto skills = std::dynamic_pointer_cast<SkillSource>((*tk)->skillSource());
  ASSERT_NE(skills, nullptr);
  ASSERT_EQ(skills->Skills.count("pdf"), 1u);
  EXPECT_EQ(skills->Skills.at("pdf").Description, "The host's own");
  ASSERT_EQ(skills->Skills.count("plain"), 1u);
  EXPECT_EQ(fs::path(skills->Skills.at("plain").Location).parent_path().parent_path(), fs::path(downloaded));
  s->close();
}

TEST(SkillFolder, LocalPathsOnly) {
  struct Case {
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"SKILL.md", true}, {"a/b/c.txt", true}, {"..a", true},   {"", false},     {"/etc/passwd", false},
      {"a/../b", false},  {"..", false},       {"a//b", false}, {"./a", false},  {"a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalSkillPath(c.path), c.local) << c.path;
}

// Links planted in a download folder are refused, never followed: nothing
// outside the skill's folder is made or changed.
TEST(SkillFolder, WritesNeverFollowPlantedLinks) {
  vendara_test::TempDir root("skills_root_");
  vendara_test::TempDir outside("skills_outside_");
  const fs::path r = root.path();
  const fs::path victim = outside.path() / "victim.txt";
  ASSERT_EQ(::symlink(outside.path().c_str(), (r / "linked").c_str()), 0);
  std::ofstream(victim) << "keep";
  fs::create_directories(r / "pdf" / "sub");
  ASSERT_EQ(::symlink(victim.c_str(), (r / "pdf" / "SKILL.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (r / "pdf" / "sub" / "deep").c_str()), 0);

  struct Case {
    const char* skill;
    const char* path;
  };
  const Case cases[] = {
      {"linked", "victim.txt"},   // the skill's own folder is a link
      {"linked", "new/file.md"},  // ... and a folder would be made through it
      {"pdf", "SKILL.md"},        // the file itself is a link
      {"pdf", "sub/deep/x.md"},   // a folder on the way is a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.skill) + "/" + c.path);
    base::Error e = writeSkillFile(r.string(), c.skill, c.path, "overwritten");
    EXPECT_TRUE(e);
  }
  EXPECT_EQ(vendara_test::readFile(victim), "keep");
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(outside.path())) out.push_back(e.path().filename().string());
  EXPECT_EQ(out, (std::vector<std::string>{"victim.txt"}));
  // Names that would climb out are refused before anything is opened.
  EXPECT_TRUE(writeSkillFile(r.string(), "..", "x", "t"));
  EXPECT_TRUE(writeSkillFile(r.string(), "pdf", "../../x", "t"));
  EXPECT_TRUE(writeSkillFile(r.string(), "a/b", "x", "t"));
}

TEST(SkillFolder, ReplacesFilesAndSetsModesWhateverTheUmask) {
  vendara_test::TempDir root("skills_root_");
  const fs::path r = root.path();
  mode_t old = ::umask(077);
  base::Error first = writeSkillFile(r.string(), "pdf", "ref/a.md", "a longer first text");
  base::Error second = writeSkillFile(r.string(), "pdf", "ref/a.md", "short");
  ::umask(old);
  ASSERT_FALSE(first) << first.message();
  ASSERT_FALSE(second) << second.message();
  EXPECT_EQ(vendara_test::readFile(r / "pdf" / "ref" / "a.md"), "short");
  EXPECT_EQ(modeOf(r / "pdf"), 0755u);
  EXPECT_EQ(modeOf(r / "pdf" / "ref"), 0755u);
  EXPECT_EQ(modeOf(r / "pdf" / "ref" / "a.md"), 0644u);
}

}  // namespace
}  // namespace corvantix::mcp
