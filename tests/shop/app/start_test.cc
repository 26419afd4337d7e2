#include "shop/app/start.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/http_server.h"
#include "base/log.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using shop::app::PortChoice;
using shop::app::StartOptions;

// ---- port search ----

TEST(PickPort, FirstRunningOrFreePortInTheRange) {
  // The search covers at most 100 ports and asks for a running copy before asking whether the port
  // is free. With start 2007 and only 2010 free it asks about 2007, 2008, 2009 and 2010, so probes
  // is 4. From 2007 the last candidate is 2106, and from 65500 the range is cut at 65535, which
  // leaves 36.
  struct Case {
    const char* what;
    int start;
    std::set<int> free, running;
    PortChoice want;
    int probes;  // how many ports were asked about
  } cases[] = {
      {"all free", 2007, {2007, 2008}, {}, {2007, false, true}, 1},
      {"occupied ports skipped", 2007, {2010}, {}, {2010, false, true}, 4},
      {"a running copy is asked first", 2008, {2008}, {2008}, {2008, true, true}, 1},
      {"running copy above a busy port", 2007, {}, {2009}, {2009, true, true}, 3},
      {"free port before a later copy", 2007, {2008}, {2009}, {2008, false, true}, 2},
      {"last port of the range", 2007, {2106}, {}, {2106, false, true}, 100},
      {"one past the range", 2007, {2107}, {2107}, {0, false, false}, 100},
      {"never above 65535", 65500, {}, {}, {0, false, false}, 36},
      {"the very last port", 65535, {65535}, {}, {65535, false, true}, 1},
  };
  for (const Case& c : cases) {
    std::vector<int> asked_running, asked_free;
    // Both hooks answer from the case's sets, so the search runs without opening a socket.
    PortChoice got = shop::app::pickPort(
        c.start,
        [&](int p) {
          asked_free.push_back(p);
          return c.free.count(p) > 0;
        },
        [&](int p) {
          asked_running.push_back(p);
          return c.running.count(p) > 0;
        });
    EXPECT_EQ(got.port, c.want.port) << c.what;
    EXPECT_EQ(got.running, c.want.running) << c.what;
    EXPECT_EQ(got.found, c.want.found) << c.what;
    // The size has to match before the loop below indexes the vector, and since each case expects
    // at least one probe, back() further down has an element to return.
    ASSERT_EQ(static_cast<int>(asked_running.size()), c.probes) << c.what;
    for (int i = 0; i < c.probes; i++) ASSERT_EQ(asked_running[i], c.start + i) << c.what;
    EXPECT_LE(asked_running.back(), 65535);
  }
}

// A stored value counts by its leading number: blanks and a plus sign before it and letters after
// it are accepted, so "2010abc" gives 2010. No number, a value outside 1 to 65535, or one too
// large for an integer gives the default 2007; "- 5" has no number because the sign stands apart
// from the digit.
TEST(PickPort, StoredSettingGivesTheStartPort) {
  struct Case {
    std::string stored;
    int start;
  } cases[] = {
      {"", 2007},      {"0", 2007},        {"-5", 2007},     {"70000", 2007},   {"abc", 2007},
      {"2010", 2010},  {" \t2010\n", 2010}, {"+2010", 2010},  {"2010abc", 2010}, {"65535", 65535},
      {"65536", 2007}, {"1", 1},           {"99999999999999999999", 2007},      {"- 5", 2007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop::app::startPort(shop::app::scanPort(c.stored)), c.start) << "'" << c.stored << "'";
  }
}

// ---- real probes ----

// A local HTTP server answering every request with a fixed status and body.
class FixedServer {
 public:
  // Port 0 lets the system choose a free port, so servers in different tests do not collide. The
  // handler copies status and body because it runs long after the constructor's arguments are
  // gone.
  FixedServer(int status, std::string body)
      : server_([status, body](base::Request&, base::Response& res) {
          res.Bytes(status, "text/plain; charset=utf-8", body);
        }) {
    auto p = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(p.ok());
    // A failed start leaves port 0 behind, and the failed expectation above marks the test.
    port_ = p.ok() ? *p : 0;
  }
  ~FixedServer() { server_.Stop(); }
  int port() const { return port_; }
  std::string url() const { return "http://localhost:" + std::to_string(port_); }
  void Stop() { server_.Stop(); }

 private:
  base::HttpServer server_;
  int port_ = 0;
};

// The comparison covers the whole body: one extra newline, a leading blank or a capital letter is
// enough to make it another program. The last case begins with the right seven letters, so a probe
// that looked only at a prefix would fail here.
TEST(Probe, OnlyAnExactVendaraBodyCountsAsARunningCopy) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {200, "vendara", true},
      {500, "vendara", true},  // the status is not looked at
      {200, "vendara\n", false},
      {200, " vendara", false},
      {200, "Vendara", false},
      {404, "404 page not found\n", false},
      {200, "", false},
      {200, "vendara" + std::string(100, 'x'), false},
  };
  for (const Case& c : cases) {
    FixedServer s(c.status, c.body);
    EXPECT_EQ(shop::app::running(s.url()), c.want) << c.status << " " << c.body;
  }
}

// Covers the two ways of getting no answer: a connection that opens and stays silent, which must
// end by timeout, and a port nobody listens on.
TEST(Probe, SilentListenerAndClosedPortAreNoCopy) {
  // A socket that accepts connections (backlog) but never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without accept being called, so the probe
  // connects and then waits for bytes that do not come.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  // The address was zeroed, so bind took port 0 and the system chose the real one; getsockname
  // reads it back.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  EXPECT_FALSE(shop::app::portFree(port));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(shop::app::running("http://localhost:" + std::to_string(port)));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the probe really waited for an answer, and the upper bound shows
  // that it gives up instead of hanging the start.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  close(fd);

  EXPECT_TRUE(shop::app::portFree(port));
  EXPECT_FALSE(shop::app::running("http://localhost:" + std::to_string(port)));
}

TEST(Probe, PortFreeSeesARealListener) {
  auto s = std::make_unique<FixedServer>(200, "x");
  int port = s->port();
  EXPECT_FALSE(shop::app::portFree(port));
  // Destroying the server stops it, which releases the port for the second check.
  s.reset();
  EXPECT_TRUE(shop::app::portFree(port));
  // Binding port 0 would succeed on some arbitrary port, so a plain attempt to bind cannot give
  // this answer; the number itself has to be refused.
  EXPECT_FALSE(shop::app::portFree(0));
  EXPECT_FALSE(shop::app::portFree(70000));
}

// ---- the double-click start ----

// A platform that records the URLs it is asked to open.
class RecordingPlatform : public base::LinuxPlatform {
 public:
  base::Error OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu);
    opened.push_back(url);
    return {};
  }
  // Returns a copy made under the lock, so the caller compares it without holding mu.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu);
    return opened;
  }
  // Guards opened.
  std::mutex mu;
  std::vector<std::string> opened;
};

// What the shop was started with.
struct ShopCall {
  // Zero means that the start ended without reaching the shop.
  int calls = 0;
  std::string dir, db, addr;
  // The test calls this to play the moment the shop begins to listen. It is empty until a start
  // has reached the shop, and calling it then would throw.
  std::function<void()> ready;
};

using vendara_test::readFile;

// Gives the permission bits alone, without the file type, so the result compares with 0600 or
// 0700. A missing path gives -1, which equals no mode.
int modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

class StartTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    root_ = tmp_.str();
    home_ = root_ + "/home";
    config_ = home_ + "/.config";
    data_ = config_ + "/vendara";
    // Only the home folder is made here; the configuration and data folders are left for the start
    // to create.
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    opts_.platform = &platform_;
    opts_.out = &out_;
    opts_.err = &err_;
    // With every port free and no copy running, the search ends at its first port, so a test that
    // changes nothing gets 2007.
    opts_.portFree = [](int) { return true; };
    opts_.running = [](int) { return false; };
    opts_.executable = [] { return base::Result<std::string>(std::string("/opt/vendara/vendara")); };
    // A start sleeps only while it waits for the folder lock, so a test that does not replace this
    // hook also checks that the lock was free or that no wait was needed.
    opts_.sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "unexpected wait"; };
  }
  void TearDown() override {
    base::SetLogFile(nullptr);  // the log file a start set goes with the folder
    unsetenv("XDG_CONFIG_HOME");
  }

  // Runs one start with the current options. The callback returns 42, a code the start does not
  // use itself (it ends with 0 or 1), so 42 proves that the shop's own result was passed through.
  // Calls add up over several starts in one test.
  int Start() {
    return shop::app::DoubleClickStart(opts_, [this](const std::string& dir, const std::string& db,
                                                     const std::string& addr, std::function<void()> ready) {
      shop_.calls++;
      shop_.dir = dir;
      shop_.db = db;
      shop_.addr = addr;
      shop_.ready = std::move(ready);
      return 42;
    });
  }

  // Writes the port setting before a start, making the data folder if needed. The store goes out
  // of scope on return, before the start opens the same database.
  void storeSetting(const std::string& value) {
    fs::create_directories(data_);
    auto s = shop::OpenTestStore(data_ + "/vendara.db");
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Set("port", value));
  }
  // Reads the setting back through a fresh store. It uses EXPECT because ASSERT cannot be used in
  // a function that returns a value, and gives an empty string when the store does not open.
  std::string setting() {
    auto s = shop::OpenTestStore(data_ + "/vendara.db");
    EXPECT_TRUE(s.ok());
    return s.ok() ? (*s)->Get("port") : "";
  }

  std::string root_, home_, config_, data_;
  RecordingPlatform platform_;
  std::ostringstream out_, err_;
  StartOptions opts_;
  ShopCall shop_;
};

TEST_F(StartTest, FirstStartMakesAPrivateFolderAndStartsTheShopOnTheDefaultPort) {
  std::vector<std::string> calls;
  // Both hooks append to one list, so the comparison below also fixes their order: old shortcuts
  // are retired before new ones are installed.
  opts_.retireLegacyStartup = [&](const std::string& home, const std::string& dir) {
    calls.push_back("retire " + home + " " + dir);
    return std::vector<std::string>{home + "/Startup/tradlo.cmd", home + "/Desktop/tradlo.url"};
  };
  opts_.install = [&](const std::string& home, const std::string& exe) {
    // Reading ConsoleURL inside the hook shows that the port is already settled when the launcher
    // files are written.
    calls.push_back("install " + home + " " + exe + " " + shop::app::ConsoleURL());
    return std::make_pair(std::vector<std::string>{"a.cmd", "b.url"}, base::Error());
  };

  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "");
  ASSERT_EQ(shop_.calls, 1);
  EXPECT_EQ(shop_.dir, data_);
  EXPECT_EQ(shop_.db, data_ + "/vendara.db");
  EXPECT_EQ(shop_.addr, "127.0.0.1:2007");
  EXPECT_EQ(shop::app::ListenAddr(), "127.0.0.1:2007");
  EXPECT_EQ(shop::app::ConsoleURL(), "http://localhost:2007");

  EXPECT_EQ(modeOf(data_), 0700);
  EXPECT_EQ(modeOf(data_ + "/vendara.db"), 0600);
  EXPECT_EQ(modeOf(data_ + "/vendara.log"), 0600);
  EXPECT_EQ(setting(), "2007");
  EXPECT_EQ(calls, (std::vector<std::string>{"retire " + home_ + " " + data_,
                                             "install " + home_ + " /opt/vendara/vendara http://localhost:2007"}));
  std::string log = readFile(data_ + "/vendara.log");
  // The two lines are searched as one string, so nothing may be logged between them.
  EXPECT_NE(log.find("moved old tradlo shortcuts: " + home_ + "/Startup/tradlo.cmd, " + home_ +
                     "/Desktop/tradlo.url\ninstalled: a.cmd, b.url\n"),
            std::string::npos)
      << log;

  EXPECT_TRUE(platform_.Opened().empty());  // not before the shop listens
  // Plays the shop reporting that it listens; the browser opens on this call.
  shop_.ready();
  EXPECT_EQ(platform_.Opened(), (std::vector<std::string>{"http://localhost:2007"}));
}

TEST_F(StartTest, BackgroundStartNeverOpensTheBrowser) {
  opts_.background = true;
  EXPECT_EQ(Start(), 42);
  ASSERT_EQ(shop_.calls, 1);
  shop_.ready();
  EXPECT_TRUE(platform_.Opened().empty());
}

TEST_F(StartTest, InstallFailureIsLoggedAndTheShopStillStarts) {
  opts_.install = [](const std::string&, const std::string&) {
    // A partial install: one file was written and then an error came, so both halves of the pair
    // are filled.
    return std::make_pair(std::vector<std::string>{"a.cmd"}, base::Error::New("disk full"));
  };
  EXPECT_EQ(Start(), 42);
  EXPECT_NE(readFile(data_ + "/vendara.log").find("install: disk full\n"), std::string::npos);

  // Without an executable path there is nothing to install.
  int installs = 0;
  opts_.install = [&](const std::string&, const std::string&) {
    installs++;
    return std::make_pair(std::vector<std::string>{}, base::Error());
  };
  opts_.executable = [] { return base::Result<std::string>(base::Error::New("unknown")); };
  // The second start on this folder also shows that the first gave its lock back on return, since
  // a held lock would lead to the failing sleep hook.
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(shop_.calls, 2);
}

TEST_F(StartTest, StoredPortSetsWhereTheSearchBegins) {
  struct Case {
    std::string stored;
    int start;
  } cases[] = {{"0", 2007}, {"-5", 2007}, {"70000", 2007}, {"abc", 2007}, {"2010", 2010}, {"65500", 65500}};
  for (const Case& c : cases) {
    storeSetting(c.stored);
    int first = 0, probes = 0;
    // With every port busy the search runs to its end, so the probe count shows the length of the
    // range and the first probe shows where it began.
    opts_.portFree = [](int) { return false; };
    opts_.running = [&](int p) {
      if (probes++ == 0) first = p;
      return false;
    };
    // The stream gathers text over all cases, so it is emptied for the exact comparison below.
    err_.str("");
    EXPECT_EQ(Start(), 1) << c.stored;
    EXPECT_EQ(first, c.start) << c.stored;
    // 65500 to 65535 is 36 ports; the other starts have the full 100, for example 2007 to 2106.
    EXPECT_EQ(probes, c.start == 65500 ? 36 : 100) << c.stored;
    EXPECT_EQ(err_.str(), "Vendara AI found no free port from " + std::to_string(c.start) +
                              " on. Close some programs and open Vendara AI again.\n");
    EXPECT_EQ(shop_.calls, 0);
    EXPECT_EQ(setting(), c.stored);  // untouched
  }
}

TEST_F(StartTest, ANewPortIsStoredBeforeTheLauncherFilesAreWritten) {
  storeSetting("2010");
  // The search passes 2010 and 2011 and stops at 2012, so the stored value has to change.
  opts_.portFree = [](int p) { return p == 2012; };
  std::string linkURL;
  opts_.install = [&](const std::string&, const std::string&) {
    linkURL = shop::app::ConsoleURL();
    return std::make_pair(std::vector<std::string>{}, base::Error());
  };
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(shop_.addr, "127.0.0.1:2012");
  EXPECT_EQ(linkURL, "http://localhost:2012");
  EXPECT_EQ(setting(), "2012");
}

TEST_F(StartTest, ARunningCopyOnlyGetsTheBrowserOpened) {
  FixedServer copy(200, "vendara");
  // The leading blank is still read as a number, and it would vanish if the start wrote the
  // setting again, so the comparison below catches a needless rewrite.
  std::string stored = " " + std::to_string(copy.port());
  storeSetting(stored);
  opts_.portFree = nullptr;  // the real probes
  opts_.running = nullptr;
  opts_.install = [](const std::string&, const std::string&) {
    ADD_FAILURE() << "install on a running copy";
    return std::make_pair(std::vector<std::string>{}, base::Error());
  };

  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(shop_.calls, 0);
  EXPECT_EQ(platform_.Opened(), (std::vector<std::string>{copy.url()}));
  EXPECT_EQ(setting(), stored);
  // A start that finds a running copy leaves before it opens a log of its own.
  EXPECT_FALSE(fs::exists(data_ + "/vendara.log"));

  opts_.background = true;
  EXPECT_EQ(Start(), 0);
  // The one entry is from the first start; the background start found the same copy and opened
  // nothing.
  EXPECT_EQ(platform_.Opened().size(), 1u);
  EXPECT_EQ(shop_.calls, 0);
}

TEST_F(StartTest, AnotherProgramOnTheStoredPortIsPassedOver) {
  // The extra newline makes this a stranger's answer, and because the server holds the port, the
  // real free-port probe fails there too and the search moves up.
  FixedServer other(200, "vendara\n");
  storeSetting(std::to_string(other.port()));
  opts_.portFree = nullptr;
  opts_.running = nullptr;
  EXPECT_EQ(Start(), 42);
  ASSERT_EQ(shop_.calls, 1);
  int port = std::stoi(shop_.addr.substr(shop_.addr.find(':') + 1));
  EXPECT_GT(port, other.port());
  // The range is 100 ports long including the occupied first one, so the highest possible choice
  // is 99 above it.
  EXPECT_LT(port, other.port() + 100);
  EXPECT_EQ(setting(), std::to_string(port));
  EXPECT_TRUE(platform_.Opened().empty());
}

TEST_F(StartTest, FolderProblemsEndTheStartWithOneLine) {
  // The configuration folder lies below a plain file.
  std::ofstream(root_ + "/file") << "x";
  // Creating a folder below a plain file fails for every user, root included, which a test based
  // on permissions could not promise.
  setenv("XDG_CONFIG_HOME", (root_ + "/file/config").c_str(), 1);
  EXPECT_EQ(Start(), 1);
  const std::string line = err_.str();
  EXPECT_EQ(line.rfind("Vendara AI cannot create its folder: ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;

  err_.str("");
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(Start(), 1);
  EXPECT_EQ(err_.str(), "Vendara AI cannot create its folder: path in $XDG_CONFIG_HOME is relative\n");

  err_.str("");
  setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  std::string seen;
  opts_.migrateLegacy = [&](const std::string& config) {
    seen = config;
    return base::Result<bool>(base::Error::New("copy x: boom"));
  };
  EXPECT_EQ(Start(), 1);
  // The hook receives the configuration folder, the parent of the data folder.
  EXPECT_EQ(seen, config_);
  EXPECT_EQ(err_.str(),
            "Vendara AI cannot create its folder: could not copy your shop from the old tradlo folder "
            "(it is unchanged): copy x: boom\n");
  // Covers all three starts above: none of them reached the shop.
  EXPECT_EQ(shop_.calls, 0);
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(StartTest, ACopiedFormerFolderIsAnnouncedAndMadePrivate) {
  opts_.migrateLegacy = [&](const std::string&) {
    fs::create_directories(data_);  // the copy moves its staging folder in, 0755
    // Sets the mode outright, because the one given by create_directories depends on the umask.
    chmod(data_.c_str(), 0755);
    return base::Result<bool>(true);
  };
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(out_.str(), "copied your shop from the old tradlo folder; the old folder is kept as a backup\n");
  EXPECT_EQ(modeOf(data_), 0700);

  out_.str("");
  // False means that there was nothing to copy, which is no error and is not announced.
  opts_.migrateLegacy = [](const std::string&) { return base::Result<bool>(false); };
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(StartTest, AnUnopenableLogLeavesLoggingOnStandardError) {
  // This also creates the data folder, so the start finds it already there.
  fs::create_directories(data_ + "/vendara.log");  // cannot be opened as a file
  opts_.install = [](const std::string&, const std::string&) {
    return std::make_pair(std::vector<std::string>{"a.cmd"}, base::Error());
  };
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(shop_.calls, 1);
  EXPECT_TRUE(fs::is_directory(data_ + "/vendara.log"));
}

// Each write to the log file failing in turn: the shop still starts, and
// what reaches the file is whole lines only.
TEST_F(StartTest, AFailingLogFileNeverStopsTheStartAndKeepsLinesWhole) {
  using vendara_test::FsOp;
  opts_.retireLegacyStartup = [](const std::string&, const std::string&) {
    return std::vector<std::string>{"old.cmd"};
  };
  opts_.install = [](const std::string&, const std::string&) {
    return std::make_pair(std::vector<std::string>{"a.cmd"}, base::Error());
  };
  // When the first open fails, nothing is written and the logger gets no file either. When the
  // second fails, the start's two lines are in the file but later lines go to standard error. A
  // failed first append loses the first line whole and the next ones still arrive. The 99th append
  // is not reached, so that case shows the undisturbed file.
  struct Case {
    FsOp op;
    int nth;
    std::string log;  // the file afterwards; "<none>" when it is not there
  } cases[] = {
      {FsOp::kOpen, 1, "<none>"},                                       // the start's own file
      {FsOp::kOpen, 2, "moved old tradlo shortcuts: old.cmd\ninstalled: a.cmd\n"},  // the logger's
      {FsOp::kAppend, 1, "installed: a.cmd\nafter the start\n"},
      {FsOp::kAppend, 99, "moved old tradlo shortcuts: old.cmd\ninstalled: a.cmd\nafter the start\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " #" << c.nth);
    // Each case begins without a folder, so the opens and appends are counted from a new log file.
    fs::remove_all(data_);
    vendara_test::FailingEnv env(c.op, c.nth, "vendara.log");
    // The options keep a plain pointer to an object that ends with this pass of the loop, so a
    // later start has to be given its own environment first.
    opts_.env = &env;
    shop_ = ShopCall{};
    EXPECT_EQ(Start(), 42);
    EXPECT_EQ(shop_.calls, 1);
    EXPECT_EQ(err_.str(), "");
    base::SetLogPrefix(false);
    ::testing::internal::CaptureStderr();
    // Written after the start has returned, this line shows where the global logger was left
    // pointing.
    base::LogLine("after the start");
    std::string onStderr = ::testing::internal::GetCapturedStderr();
    base::SetLogPrefix(true);
    base::SetLogFile(nullptr);  // before `env` goes
    EXPECT_EQ(fs::exists(data_ + "/vendara.log") ? readFile(data_ + "/vendara.log") : "<none>", c.log);
    bool inFile = c.log.find("after the start") != std::string::npos;
    EXPECT_EQ(onStderr, inFile ? "" : "after the start\n") << "a logger without its file stays on standard error";
    if (c.log != "<none>") {
      EXPECT_EQ(modeOf(data_ + "/vendara.log"), 0600);
    }
  }
}

// The folder lock failing: a lock file that cannot be opened lets the start
// go on unguarded; a lock that cannot be taken counts as held, so the start
// waits and takes it on the next try.
TEST_F(StartTest, AFailingFolderLockNeitherBlocksNorDoublesTheShop) {
  using vendara_test::FsOp;
  {
    vendara_test::FailingEnv env(FsOp::kLock, 1, "vendara.lock");
    opts_.env = &env;
    EXPECT_EQ(Start(), 42);
    EXPECT_EQ(shop_.calls, 1);
    // Without this check the case would also pass if the lock had been taken normally and no
    // failure had occurred.
    EXPECT_TRUE(env.Fired());
    EXPECT_FALSE(fs::exists(data_ + "/vendara.lock"));
    // The log file was opened through env, so the logger has to let go of it before env is
    // destroyed at the end of the block.
    base::SetLogFile(nullptr);
  }
  {
    vendara_test::FailingEnv env(FsOp::kTryLock, 1, "vendara.lock");
    opts_.env = &env;
    int waits = 0;
    // The first try fails and counts as held, the running hook finds no copy, the start sleeps
    // once, and the second try succeeds.
    opts_.sleep = [&](std::chrono::milliseconds) { waits++; };
    shop_ = ShopCall{};
    EXPECT_EQ(Start(), 42);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(shop_.calls, 1);
    EXPECT_EQ(readFile(data_ + "/vendara.lock"), "2007\n");
    base::SetLogFile(nullptr);
  }
}

// ---- one shop per data folder ----

// Holds the folder's lock the way a first start that waits for its model does.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) {
    fs::create_directories(dir);
    fd_ = open((dir + "/vendara.lock").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd_, 0);
    // An flock lock belongs to the open file, not to the process, so the start's own open of the
    // same file conflicts with it even within this test. LOCK_NB makes a lock that is already
    // taken an error instead of a hang.
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { Release(); }
  // Writes at offset 0 in the form the start itself records, such as "2007" and a newline.
  void WritePort(int port) {
    std::string s = std::to_string(port) + "\n";
    EXPECT_EQ(pwrite(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // Closing the descriptor drops the lock. The -1 makes a second call harmless, which matters when
  // a test releases early and the destructor follows.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(StartTest, ASecondStartWaitsForTheFirstAndOnlyOpensTheBrowser) {
  HeldLock first(data_);
  FixedServer copy(200, "vendara");
  first.WritePort(copy.port());
  // The sleep hook still fails the test, so the copy has to be found on the first look, without a
  // wait.
  opts_.running = nullptr;  // the real probe of the recorded port
  opts_.portFree = [](int) {
    ADD_FAILURE() << "port search while another start holds the folder";
    return true;
  };

  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(shop_.calls, 0);
  EXPECT_EQ(platform_.Opened(), (std::vector<std::string>{copy.url()}));
  EXPECT_FALSE(fs::exists(data_ + "/vendara.db"));  // the database was not touched
  EXPECT_FALSE(fs::exists(data_ + "/vendara.log"));

  opts_.background = true;
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(platform_.Opened().size(), 1u);
  EXPECT_EQ(shop_.calls, 0);
}

TEST_F(StartTest, ASecondStartTakesOverWhenTheFirstEnds) {
  HeldLock first(data_);
  int waits = 0;
  opts_.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, opts_.lockPoll);
    waits++;
    // The first try found the lock held; after this release the next try takes it, so one wait is
    // enough and the start goes on to its own shop.
    first.Release();  // the first start ends while this one waits
  };
  EXPECT_EQ(Start(), 42);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(shop_.calls, 1);
  EXPECT_EQ(readFile(data_ + "/vendara.lock"), "2007\n");
}

TEST_F(StartTest, ASecondStartGivesUpWaitingWithTheBrowserOpened) {
  HeldLock first(data_);  // records no port and never answers
  opts_.lockWait = std::chrono::milliseconds(900);
  opts_.lockPoll = std::chrono::milliseconds(300);
  int waits = 0;
  opts_.sleep = [&](std::chrono::milliseconds) { waits++; };
  EXPECT_EQ(Start(), 0);
  // 900 ms of waiting in steps of 300 ms makes three sleeps. After that the start opens the
  // default address, because the lock file names no port, and ends with 0 without a shop.
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(shop_.calls, 0);
  EXPECT_EQ(platform_.Opened(), (std::vector<std::string>{"http://localhost:2007"}));
}

TEST_F(StartTest, APortLeftInTheLockFileByAnEarlierRunIsNotTrusted) {
  fs::create_directories(data_);
  std::ofstream(data_ + "/vendara.lock") << "4321\n";
  std::string during;
  // Calls the start directly because the lock file has to be read while the shop runs; the old
  // 4321 must have been replaced by then.
  int code = shop::app::DoubleClickStart(
      opts_, [&](const std::string&, const std::string&, const std::string&, std::function<void()>) {
        during = readFile(data_ + "/vendara.lock");
        return 0;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(during, "2007\n");
}

TEST_F(StartTest, TwoRealStartsOnOneFolderRunOneShop) {
  // The first start's shop waits for its "model" before it listens.
  std::mutex mu;
  // The flags mark the steps in order: inShop (the first start holds the folder), listen (the
  // second is waiting), listening (the first answers), done (the first may end). mu guards them
  // and firstPort.
  std::condition_variable cv;
  bool inShop = false, listen = false, listening = false, done = false;
  int firstPort = 0;

  // A copy, so the hooks set on opts_ for the second start do not change the first. Both still
  // share the recording platform, and the first start's ready function is not called, so the one
  // URL opened comes from the second.
  StartOptions first = opts_;
  first.running = [](int) { return false; };
  first.portFree = [](int) { return true; };
  std::atomic<int> shops{0};
  auto firstRun = std::async(std::launch::async, [&] {
    return shop::app::DoubleClickStart(first, [&](const std::string&, const std::string&, const std::string& addr,
                                                  std::function<void()>) {
      shops++;
      std::unique_lock<std::mutex> lock(mu);
      inShop = true;
      cv.notify_all();
      cv.wait(lock, [&] { return listen; });
      base::HttpServer server([](base::Request&, base::Response& res) { res.Bytes(200, "text/plain", "vendara"); });
      // Released while the server starts, so the other thread is not blocked on mu meanwhile.
      lock.unlock();
      auto p = server.Start("127.0.0.1", 0);  // stands in for the address the shop was given
      lock.lock();
      EXPECT_TRUE(p.ok());
      EXPECT_EQ(addr, "127.0.0.1:2007");
      firstPort = p.ok() ? *p : 0;
      listening = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
      lock.unlock();
      server.Stop();
      return 0;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // The second start may begin only now, when the first has its lock and has recorded its port;
    // otherwise either of them could win the folder.
    cv.wait(lock, [&] { return inShop; });
  }

  // The second start: the port the first recorded is not the one it
  // listens on here, so probe the test server instead.
  opts_.running = [&](int port) {
    EXPECT_EQ(port, 2007);
    std::lock_guard<std::mutex> lock(mu);
    // The probe runs with mu held, which cannot deadlock because the server's handler does not
    // take it.
    return listening && shop::app::running("http://localhost:" + std::to_string(firstPort));
  };
  opts_.portFree = [](int) { return true; };
  int waits = 0;
  opts_.sleep = [&](std::chrono::milliseconds) {
    waits++;
    std::unique_lock<std::mutex> lock(mu);
    listen = true;
    cv.notify_all();
    // Returning only once the first shop listens makes the next probe succeed, so exactly one wait
    // is expected on any machine.
    cv.wait(lock, [&] { return listening; });
  };
  EXPECT_EQ(Start(), 0);
  EXPECT_EQ(shop_.calls, 0);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(platform_.Opened(), (std::vector<std::string>{"http://localhost:2007"}));
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  }
  // Joins the first start and gives its exit code; it would block for good if done had not been
  // set before.
  EXPECT_EQ(firstRun.get(), 0);
  EXPECT_EQ(shops.load(), 1);
}

}  // namespace
