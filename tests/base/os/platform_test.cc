#include "base/os/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/os/process.h"

namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, ConfigAndHomeFolders) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string config;  // want: a path, or "error: " + message
    std::string homedir;
  };
  const std::vector<Case> cases = {
      {"/x/cfg", "/home/me", "/x/cfg", "/home/me"},
      {std::nullopt, "/home/me", "/home/me/.config", "/home/me"},
      {"", "/home/me", "/home/me/.config", "/home/me"},
      {"rel/cfg", "/home/me", "error: path in $XDG_CONFIG_HOME is relative", "/home/me"},
      {std::nullopt, std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined",
       "error: $HOME is not defined"},
  };
  base::LinuxPlatform p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto cfg = p.UserConfigDir();
    EXPECT_EQ(cfg.ok() ? *cfg : "error: " + cfg.error().message(), c.config);
    auto h = p.UserHomeDir();
    EXPECT_EQ(h.ok() ? *h : "error: " + h.error().message(), c.homedir);
  }
}

TEST(Platform, OpenURLRunsTheOpenerWithoutWaiting) {
  std::string dir = ::testing::TempDir() + "/platform_test_open";
  mkdir(dir.c_str(), 0700);
  std::string fifo = dir + "/url.fifo";
  std::string script = dir + "/opener";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo << "'\n";
  }
  chmod(script.c_str(), 0700);

  base::LinuxPlatform p(script);
  const std::string url = "http://localhost:2007/?a=1&b=two words";
  EXPECT_EQ(p.OpenURLArgv(url), (std::vector<std::string>{script, url}));
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(p.OpenURL(url).ok());
  std::string got;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 10000), 0) << "the opener never wrote";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 && !got.empty()) break;  // writer closed
  }
  close(fd);
  EXPECT_EQ(got, "1|" + url);  // one argument, no shell in between
  unlink(fifo.c_str());
  unlink(script.c_str());

  base::LinuxPlatform missing("vendara-no-such-opener");
  EXPECT_EQ(missing.OpenURL("http://x").message(),
            "exec: \"vendara-no-such-opener\": executable file not found in $PATH");
}

TEST(Platform, KillProcessTreeEndsGrandchildren) {
  base::ProcessOptions o;
  o.Argv = {"/bin/sh", "-c", "sleep 30 & echo up; wait"};
  o.Stdout = base::Stdio::kPipe;
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.ok());
  base::LineReader lines((*child)->Stdout(), 100);
  std::string line;
  ASSERT_TRUE(lines.Next(&line));
  ASSERT_TRUE(base::Platform::Default()->KillProcessTree((*child)->Pid()).ok());
  EXPECT_FALSE(lines.Next(&line));  // the grandchild's copy of the pipe is gone too
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  EXPECT_FALSE(base::Platform::Default()->KillProcessTree(1).ok());
}

TEST(Platform, FinalPathResolvesLinks) {
  std::string dir = ::testing::TempDir() + "/platform_test_final";
  mkdir(dir.c_str(), 0700);
  std::string target = dir + "/target.txt";
  std::string link = dir + "/link.txt";
  { std::ofstream(target) << "x"; }
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  base::Platform* p = base::Platform::Default();
  auto real_dir = p->FinalPath(dir);
  ASSERT_TRUE(real_dir.ok());
  auto got = p->FinalPath(dir + "/./sub/../link.txt");
  EXPECT_FALSE(got.ok());  // "sub" does not exist
  auto resolved = p->FinalPath(dir + "/./link.txt");
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ(*resolved, *real_dir + "/target.txt");
  auto missing = p->FinalPath(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "realpath " + dir + "/nope: no such file or directory");
  unlink(link.c_str());
  unlink(target.c_str());
}

}  // namespace
