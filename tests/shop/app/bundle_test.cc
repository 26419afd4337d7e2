/*
 * Checks how helper programs stored in the executable are unpacked to disk, and in which folders
 * helpers and models are looked for. extract is tested directly for writing, replacing, failing
 * and racing. helper and helperDir are steered through VENDARA_BIN_DIR and a FakePlatform,
 * findFile and modelSearchFolders through VENDARA_MODELS. Those variables belong to the whole
 * process, so a ScopedEnv puts the earlier value back at the end of its scope, and the tests must
 * run one after another.
 */
#include "shop/app/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/os/env.h"
#include "tests/common/failing_env.h"
#include "tests/common/temp_dir.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets (or unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. nullopt removes the variable while "" sets it to an empty value; the tests use both.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Guards for the same name may be nested. They end in reverse order, so the inner one brings
  // back what the outer one had set.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A platform whose configuration folder the test chooses (or that has none).
class FakePlatform : public base::LinuxPlatform {
 public:
  explicit FakePlatform(std::string config) : config_(std::move(config)) {}
  base::Result<std::string> UserConfigDir() override {
    // An empty folder name stands for a machine without a configuration folder.
    // HelperPathsAndFailures compares this message word for word.
    if (config_.empty()) return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return config_;
  }

 private:
  std::string config_;
};

class BundleTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  // A failed read gives a marker text instead of an error, so a table can expect a missing file as
  // if it were content.
  std::string read(const std::string& p) const { return base::Env::Default()->ReadFile(p).value_or("<unreadable>"); }
  void write(const std::string& p, const std::string& data) const {
    fs::create_directories(fs::path(p).parent_path());
    ASSERT_FALSE(base::Env::Default()->WriteFile(p, data));
  }
  // The marker keeps a folder that cannot be listed from looking like an empty one.
  std::vector<std::string> names(const std::string& d) const {
    return base::Env::Default()->ListDir(d).value_or(std::vector<std::string>{"<unlistable>"});
  }

  fs::path dir_;
};

TEST_F(BundleTest, ExtractWritesOnceAndLeavesAnUnchangedFileAlone) {
  std::string bytes = "#!/bin/sh\necho stored\n";
  base::Result<std::string> p = extract(dir_.string(), "wacli", bytes);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, path("wacli"));
  EXPECT_EQ(read(*p), bytes);
  EXPECT_EQ(names(dir_.string()), std::vector<std::string>{"wacli"}) << "no temporary file is left";
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Age the file so that any rewrite would show in its time.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p->c_str(), old, 0), 0);
  // Taken after the ageing, so st holds the inode and the old time that the second extract must
  // leave as they are.
  ASSERT_EQ(::stat(p->c_str(), &st), 0);

  base::Result<std::string> again = extract(dir_.string(), "wacli", bytes);
  ASSERT_TRUE(again.ok()) << again.error().message();
  struct stat st2{};
  ASSERT_EQ(::stat(again->c_str(), &st2), 0);
  // The same inode rules out a new file renamed into place; the same times below rule out a write
  // into the old one.
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(st2.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
}

TEST_F(BundleTest, ADamagedOrOlderCopyIsReplaced) {
  // Shorter, empty, longer, and of the same size with other bytes (which
  // only the digest can tell apart).
  for (const std::string& before : {std::string("damaged"), std::string(), std::string("#!/bin/sh\necho stored\nX"),
                                    std::string("#!/bin/sh\necho STORED\n")}) {
    // The wanted text has 22 bytes and the earlier copies 7, 0, 23 and 22, so a comparison of
    // sizes would miss the last one.
    SCOPED_TRACE("before: " + before);
    write(path("llama-server"), before);
    base::Result<std::string> p = extract(dir_.string(), "llama-server", "#!/bin/sh\necho stored\n");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(read(*p), "#!/bin/sh\necho stored\n");
    EXPECT_EQ(names(dir_.string()), std::vector<std::string>{"llama-server"});
  }
}

TEST_F(BundleTest, FailedStepsReportUnpackAndRemoveTheTemporaryFile) {
  write(path("wacli"), "old copy");
  using vendara_test::FsOp;
  struct Case {
    FsOp fail;
    std::string message_start;
    std::string target_after;
  };
  // The cases follow the order of the steps inside extract. The old copy survives up to the
  // rename, for which it has already been deleted. That case must stay last: "old copy" is written
  // once before the loop, and the other rows need it. A failed open is reported without the
  // "unpack wacli" prefix.
  const Case cases[] = {
      {FsOp::kOpen, "open " + path("wacli.new-"), "old copy"},
      {FsOp::kAppend, "unpack wacli: write " + path("wacli.new-"), "old copy"},
      {FsOp::kClose, "unpack wacli: close " + path("wacli.new-"), "old copy"},
      {FsOp::kChmod, "unpack wacli: chmod " + path("wacli.new-"), "old copy"},
      {FsOp::kRename, "unpack wacli: rename " + path("wacli.new-"), "<unreadable>"},  // the old one was already deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fail));
    vendara_test::FailingEnv env(c.fail);
    base::Result<std::string> p = extract(dir_.string(), "wacli", "new bytes", &env);
    EXPECT_TRUE(env.Fired());
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().message(), StartsWith(c.message_start));
    EXPECT_EQ(read(path("wacli")), c.target_after);
    // The temporary name has a varying tail after ".new-", so the check looks for that part in
    // whatever is left.
    for (const std::string& n : names(dir_.string())) EXPECT_THAT(n, Not(HasSubstr(".new-")));
  }
}

TEST_F(BundleTest, ATemporaryFileThatCannotBeMadeIsReportedUnchanged) {
  // extract does not create its target folder, so the very first open fails.
  base::Result<std::string> p = extract(path("missing"), "wacli", "bytes");
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().message(), StartsWith("open " + path("missing/wacli.new-")));
  EXPECT_THAT(p.error().message(), HasSubstr("No such file or directory"));
}

TEST_F(BundleTest, ParallelExtractsOfOneFileAllSucceed) {
  // One mebibyte per thread makes it likely that the eight writes overlap.
  std::string bytes(1 << 20, 'z');
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards. Each thread writes its own element,
  // so no lock is needed.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&, i] {
      base::Result<std::string> p = extract(dir_.string(), "llama-server", bytes);
      // On failure the error text takes the place of the path, and the comparison after the join
      // prints it.
      got[i] = p.ok() ? *p : p.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, path("llama-server"));
  EXPECT_EQ(read(path("llama-server")), bytes);
  EXPECT_EQ(names(dir_.string()), std::vector<std::string>{"llama-server"});
}

TEST_F(BundleTest, HelperUnpacksTheStoredModelServerIntoTheBinFolder) {
  ASSERT_EQ(storedExecutables().count("llama-server"), 1u) << "the build stores the model server";
  // None of these three folders exists, so helper has to create the whole chain.
  std::string bin = path("new/nested/bin");
  ScopedEnv env("VENDARA_BIN_DIR", bin);
  // With VENDARA_BIN_DIR set no configuration folder is needed; asking this platform for one would
  // give an error.
  FakePlatform no_config("");
  base::Result<std::string> p = helper("llama-server", "", &no_config);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, bin + "/llama-server");
  EXPECT_EQ(read(*p), std::string(storedExecutables().at("llama-server")));
  EXPECT_EQ(::access(p->c_str(), X_OK), 0);
}

// How many pages of [data, data+size) this process has resident
// (/proc/self/pagemap: bit 63 of each page's entry), whole pages only.
size_t residentPages(std::string_view bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, to page numbers. With 4096-byte pages, 10000 bytes
  // at address 5000 give begin 2 and end 3: only page 2 lies wholly inside. Partly covered pages
  // are left out because they also hold neighbouring data.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) / page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) / page;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<size_t>(-1);
  size_t present = 0;
  for (uintptr_t p = begin; p < end; p++) {
    uint64_t entry = 0;
    // The file has one 8-byte entry per page number, so page 2 is read at offset 16.
    if (::pread(fd, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) != sizeof entry) {
      // A failure gives the largest size_t, which cannot pass for the 0 the test below expects.
      present = static_cast<size_t>(-1);
      break;
    }
    if (entry >> 63) present++;
  }
  ::close(fd);
  return present;
}

TEST_F(BundleTest, TheStoredCopyDoesNotStayResidentAfterTheCheck) {
  ASSERT_EQ(storedExecutables().count("llama-server"), 1u);
  std::string_view stored = storedExecutables().at("llama-server");
  ASSERT_GT(stored.size(), size_t{64} << 10) << "a real program, many pages long";
  ScopedEnv env("VENDARA_BIN_DIR", path("bin"));
  FakePlatform no_config("");
  // Once when it is written, once when the copy on disk is found unchanged.
  for (const char* round : {"write", "unchanged"}) {
    SCOPED_TRACE(round);
    // volatile keeps the compiler from dropping the reads, whose only purpose is to load the
    // pages.
    volatile char sink = 0;
    for (size_t i = 0; i < stored.size(); i += 4096) sink = sink + stored[i];  // resident before
    // Without this starting point, a count of 0 after the call would prove nothing.
    ASSERT_GT(residentPages(stored), 0u);
    base::Result<std::string> p = helper("llama-server", "", &no_config);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(residentPages(stored), 0u);
    // The comparison reads the stored bytes and so loads their pages again; it has to come after
    // the count.
    EXPECT_EQ(read(*p), std::string(stored)) << "the bytes read back from the program file";
  }
}

TEST_F(BundleTest, HelperPathsAndFailures) {
  FakePlatform config(path("config"));
  FakePlatform no_config("");
  {
    ScopedEnv env("VENDARA_BIN_DIR", std::nullopt);
    // A configured path is used as it is, even when nothing is there.
    base::Result<std::string> p = helper("wacli", "/nowhere/wacli", &no_config);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, "/nowhere/wacli");

    base::Result<std::string> dir = helperDir(&config);
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, path("config/vendara/bin"));
    // helperDir not only names the folder, it creates it.
    EXPECT_TRUE(fs::is_directory(*dir));

    base::Result<std::string> none = helperDir(&no_config);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    base::Result<std::string> via_helper = helper("llama-server", "", &no_config);
    ASSERT_FALSE(via_helper.ok());
    // The error passes through helper unchanged, without a prefix naming the program.
    EXPECT_EQ(via_helper.error().message(), none.error().message());
  }
  {
    ScopedEnv env("VENDARA_BIN_DIR", "");  // empty counts as not set
    base::Result<std::string> dir = helperDir(&config);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, path("config/vendara/bin"));
  }
  // A platform with a configuration folder is used, so the lookup gets as far as the unknown name.
  base::Result<std::string> unknown = helper("ffmpeg", "", &config);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "ffmpeg is not part of this build");
}

TEST(UnsetHelperNameTest, TheNamesThatMeanTheStoredCopy) {
  for (const char* n : {"/opt/homebrew/bin/llama-server", "/usr/local/bin/llama-server", "llama-server",
                        "llama-server.exe", "wacli", "wacli.exe"}) {
    EXPECT_TRUE(unsetHelperName(n)) << n;
  }
  // The match is exact: another folder, a leading "./", capitals or a trailing space all count as
  // a different name. The empty string is refused here too, although helper unpacks the stored
  // copy when given one.
  for (const char* n : {"", "/usr/bin/llama-server", "./wacli", "WACLI.exe", "llama-server "}) {
    EXPECT_FALSE(unsetHelperName(n)) << n;
  }
}

TEST_F(BundleTest, FindFileLooksInTheSearchFoldersInOrder) {
  FakePlatform config(path("config"));
  ScopedEnv models_env("VENDARA_MODELS", std::nullopt);
  // The process id makes the name unique, so a model that happens to lie in another searched
  // folder cannot be found instead.
  std::string rel = "models/x-" + std::to_string(::getpid()) + ".gguf";
  std::string base_name = base::BaseName(rel);

  EXPECT_EQ(findFile("", &config), "") << "an empty path is not searched";
  EXPECT_EQ(findFile(rel, &config), rel) << "found nowhere: unchanged";

  write(path("config/vendara/models/" + base_name), "cfg");
  // Only the file name is carried into the search folders; the leading "models/" of the requested
  // path is dropped.
  EXPECT_EQ(findFile(rel, &config), path("config/vendara/models/" + base_name));

  // Now both folders hold a file of this name, so the next lookup shows which one comes first.
  write(path("env-models/" + base_name), "env");
  {
    ScopedEnv e("VENDARA_MODELS", path("env-models"));
    EXPECT_EQ(findFile(rel, &config), path("env-models/" + base_name)) << "VENDARA_MODELS wins";
    EXPECT_EQ(findFile(path("config/vendara/models/" + base_name), &config),
              path("config/vendara/models/" + base_name))
        << "a path that exists is used as it is";
  }
  {
    ScopedEnv e("VENDARA_MODELS", "");
    // An empty variable counts as not set, and the search falls through to the configuration
    // folder.
    EXPECT_EQ(findFile(rel, &config), path("config/vendara/models/" + base_name));
  }
}

TEST(ModelSearchFoldersTest, TheExecutableFolderComesBeforeTheConfigurationFolder) {
  FakePlatform config("/cfg");
  ScopedEnv e("VENDARA_MODELS", "/env/models");
  base::Result<std::string> exe = base::Env::Default()->RealPath("/proc/self/exe");
  ASSERT_TRUE(exe.ok());
  std::string exe_dir = base::DirName(*exe);
  // For a program /a/b/test the middle entries are /a/b/models and /a/Resources/models. Folders
  // are listed whether or not they exist, as /cfg shows.
  EXPECT_EQ(modelSearchFolders(&config),
            (std::vector<std::string>{"/env/models", exe_dir + "/models",
                                      base::DirName(exe_dir) + "/Resources/models", "/cfg/vendara/models"}));
}

// The build places the rules file as the default model beside the programs,
// so the default model path resolves in a fresh build.
TEST(DefaultModelTest, TheDefaultModelPathResolvesBesideTheExecutable) {
  ScopedEnv e("VENDARA_MODELS", std::nullopt);
  FakePlatform no_config("");
  std::string found = findFile("/nonexistent/models/qwen35-0.8b-q4km.gguf", &no_config);
  // findFile returns its argument when nothing is found, so a different path means a hit. With no
  // variable and no configuration folder, the folders around the executable are what remains.
  EXPECT_NE(found, "/nonexistent/models/qwen35-0.8b-q4km.gguf");
  base::Result<std::string> text = base::Env::Default()->ReadFile(found);
  ASSERT_TRUE(text.ok()) << found;
  EXPECT_THAT(*text, HasSubstr("\"format\": \"vendara-rules 1\""));
}

}  // namespace
}  // namespace shop::app
