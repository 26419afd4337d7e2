/*
 * Checks the Linux platform layer against the real system: folder lookup from environment
 * variables, opening a URL, killing a process tree, resolving links, and the text and placement of
 * shortcut files. Small shell scripts written into a temporary folder act as the helper programs,
 * and report back through a FIFO or through a file moved into place once it is complete.
 * Environment changes last for one scope, so the tests share a process without leaking settings
 * into each other. Waits are bounded by deadlines, so a helper that never reports becomes a test
 * failure and not a hang.
 */
#include "base/os/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/os/process.h"
#include "tests/common/thread_names.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace {

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer getenv returned. The name is kept only as a pointer and must outlive
  // the object; the callers here pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // An old value that was empty is set back to empty, and one that was absent is removed, since
  // the two can mean different things to the code that reads them.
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
  // An empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME. A relative one
  // is an error with no fallback, even though HOME is usable, and it leaves UserHomeDir
  // unaffected.
  const std::vector<Case> cases = {
      {"/x/cfg", "/home/me", "/x/cfg", "/home/me"},
      {std::nullopt, "/home/me", "/home/me/.config", "/home/me"},
      {"", "/home/me", "/home/me/.config", "/home/me"},
      {"rel/cfg", "/home/me", "error: path in $XDG_CONFIG_HOME is relative", "/home/me"},
      {std::nullopt, std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined",
       "error: $HOME is not defined"},
  };
  // One object serves all the cases and is built before the variables change, so the test passes
  // only if they are read on each call.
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
  vendara_test::TempDir folder("platform_test_open_");
  const std::string dir = folder.str();
  std::string fifo = dir + "/url.fifo";
  std::string script = dir + "/opener";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << fifo << "'\n";
  }
  // The block above has closed the stream, so the script is complete and no longer open for
  // writing; Linux refuses to execute a file that some process still holds open for writing.
  chmod(script.c_str(), 0700);

  base::LinuxPlatform p(script);
  const std::string url = "http://localhost:2007/?a=1&b=two words";
  EXPECT_EQ(p.OpenURLArgv(url), (std::vector<std::string>{script, url}));
  // O_NONBLOCK lets the read end open before there is a writer. Opening it first also means the
  // script's own open does not block, and its short output fits in the pipe.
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
    // A read of 0 bytes also happens while no writer has opened the FIFO yet, so it counts as the
    // end only once something has arrived. A read that fails with EAGAIN just goes round to poll
    // again.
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

// Reads the pid an opener script wrote, waiting up to 10 s for it.
pid_t readPid(const std::string& path) {
  // 2000 tries with 5 ms between them give the 10 s. A file that is absent or holds no number
  // fails the extraction and is tried again.
  for (int i = 0; i < 2000; i++) {
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    usleep(5000);
  }
  return 0;
}

// The process state letter of `pid` ('Z' for a zombie), or 0 when gone.
char procState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return 0;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (sh) S 1" the last ')' is at index 6 and the state letter at 8.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(Platform, OpenerThreadsCollectAndLetGo) {
  vendara_test::TempDir folder("platform_test_waits_");
  const std::string dir = folder.str();
  struct Case {
    std::string name;
    std::string body;       // what the opener does after writing its pid
    bool staysRunning;      // still running when the platform goes
  };
  const std::vector<Case> cases = {
      {"quick", "exit 0", false},
      {"failing", "exit 4", false},
      {"stays", "exec sleep 30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = dir + "/" + c.name + ".pid";
    std::string script = dir + "/" + c.name;
    unlink(pidFile.c_str());
    {
      std::ofstream f(script);
      // The pid goes to a .tmp file that is then renamed, so readPid cannot see half a number. In
      // the "stays" case exec keeps the pid, which therefore belongs to the sleep itself.
      f << "#!/bin/sh\necho $$ > '" << pidFile << ".tmp' && mv '" << pidFile << ".tmp' '" << pidFile << "'\n"
        << c.body << "\n";
    }
    chmod(script.c_str(), 0700);
    pid_t pid = 0;
    auto started = std::chrono::steady_clock::now();
    {
      base::LinuxPlatform p(script);
      ASSERT_TRUE(p.OpenURL("http://localhost/").ok());
      pid = readPid(pidFile);
      ASSERT_GT(pid, 0);
      if (!c.staysRunning) {
        // The waiting thread collects the opener: no zombie is left, and
        // the thread ends with it. (The thread may not have named itself
        // yet, so the count alone could read 0 before anything happened.)
        EXPECT_TRUE(vendara_test::eventually([&] { return procState(pid) == 0; }, std::chrono::seconds(10)))
            << "state " << procState(pid);
        ASSERT_TRUE(testing_threads::waitThreadsNamed("vd-opener", 0));
      } else {
        // The waiting thread names itself a moment after it starts.
        EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-opener", 1));
      }
    }
    // The platform is gone: so is its thread, without waiting for the opener
    // (a joined thread leaves /proc a moment after the join).
    EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-opener", 0, std::chrono::seconds(2)));
    // The "stays" opener sleeps for 30 s, so a destructor that waited for it would break this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.staysRunning) {
      // Let go, not killed: a browser the opener started lives on.
      char st = procState(pid);
      EXPECT_TRUE(st != 0 && st != 'Z') << st;
      kill(pid, SIGKILL);
      int status = 0;
      // The opener is still a child of the test process, and waitpid returning its pid shows that
      // no other thread had collected it. It also keeps the killed process from staying behind as
      // a zombie.
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
    unlink(pidFile.c_str());
    unlink(script.c_str());
  }
}

TEST(Platform, KillProcessTreeEndsGrandchildren) {
  base::ProcessOptions o;
  o.Argv = {"/bin/sh", "-c", "sleep 30 & echo up; wait"};
  o.Stdout = base::Stdio::kPipe;
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.ok());
  base::LineReader lines((*child)->Stdout(), 100);
  std::string line;
  // The shell prints only after putting sleep in the background, so once this line arrives the
  // grandchild exists and the kill has a real tree to end.
  ASSERT_TRUE(lines.Next(&line));
  ASSERT_TRUE(base::Platform::Default()->KillProcessTree((*child)->Pid()).ok());
  EXPECT_FALSE(lines.Next(&line));  // the grandchild's copy of the pipe is gone too
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  EXPECT_FALSE(base::Platform::Default()->KillProcessTree(1).ok());
}

TEST(Platform, FinalPathResolvesLinks) {
  vendara_test::TempDir folder("platform_test_final_");
  const std::string dir = folder.str();
  std::string target = dir + "/target.txt";
  std::string link = dir + "/link.txt";
  { std::ofstream(target) << "x"; }
  unlink(link.c_str());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  base::Platform* p = base::Platform::Default();
  // The temporary folder may itself lie behind a link, so the expected target below is built from
  // its resolved path.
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

// A shell script at `path` (made executable) with `body` after its #! line.
void writeScript(const std::string& path, const std::string& body) {
  { std::ofstream(path) << "#!/bin/sh\n" << body; }
  chmod(path.c_str(), 0700);
}

TEST(Shortcuts, WindowsFormsAreTheStartupCmdAndTheInternetShortcut) {
  EXPECT_EQ(base::windows::StartupDir("C:\\Users\\Asha"),
            "C:\\Users\\Asha\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  EXPECT_EQ(base::windows::DesktopDir("C:\\Users\\Asha\\"), "C:\\Users\\Asha\\Desktop");

  // start takes a first quoted argument as the window title, which is why an empty pair of quotes
  // precedes the program. The path is quoted for its spaces, while the plain option stays bare.
  base::ShortcutFile cmd =
      base::windows::Launcher("vendara", {"C:\\Program Files\\Vendara AI\\vendara.exe", "--background"});
  EXPECT_EQ(cmd.name, "vendara.cmd");
  EXPECT_EQ(cmd.content,
            "@echo off\r\nstart \"\" \"C:\\Program Files\\Vendara AI\\vendara.exe\" --background\r\n");
  // cmd drops a lone "%" and expands "%x%": the path must reach start as written.
  EXPECT_EQ(base::windows::Launcher("vendara", {"D:\\100%\\%TEMP%\\vendara.exe", "--background"}).content,
            "@echo off\r\nstart \"\" \"D:\\100%%\\%%TEMP%%\\vendara.exe\" --background\r\n");

  base::ShortcutFile url = base::windows::URLLink("Vendara AI", "http://localhost:2010");
  EXPECT_EQ(url.name, "Vendara AI.url");
  EXPECT_EQ(url.content, "[InternetShortcut]\r\nURL=http://localhost:2010\r\n");
}

TEST(Shortcuts, LinuxFormsAreDesktopEntries) {
  base::LinuxPlatform p;
  base::ShortcutFile launcher = p.Launcher("vendara", "Vendara AI", {"/opt/vendara/vendara", "--background"});
  EXPECT_EQ(launcher.name, "vendara.desktop");
  EXPECT_EQ(launcher.content,
            "[Desktop Entry]\nType=Application\nName=Vendara AI\nExec=/opt/vendara/vendara --background\n"
            "Terminal=false\n");
  base::ShortcutFile link = p.URLLink("Vendara AI", "Vendara AI", "http://localhost:2007");
  EXPECT_EQ(link.name, "Vendara AI.desktop");
  EXPECT_EQ(link.content, "[Desktop Entry]\nType=Link\nName=Vendara AI\nURL=http://localhost:2007\n");

  // Whatever a path holds, it stays one argument on the one Exec line.
  struct Case {
    std::string arg, exec;
  };
  // Two layers of escaping apply: quoting inside Exec puts a backslash before $, ", ` and \, then
  // the entry's string rules double each backslash. So $ ends up behind two backslashes, and one
  // backslash becomes four. A percent sign is doubled without needing quotes, and a newline
  // becomes a backslash and an n.
  const std::vector<Case> cases = {
      {"/a b/v", "\"/a b/v\""},
      {"/a/$HOME/v", "\"/a/\\\\$HOME/v\""},
      {"/a\"b`c\\d", "\"/a\\\\\"b\\\\`c\\\\\\\\d\""},
      {"/50%/v", "/50%%/v"},
      {"/a\nName=x", "\"/a\\nName=x\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string content = p.Launcher("s", "t", {c.arg}).content;
    EXPECT_NE(content.find("\nExec=" + c.exec + "\n"), std::string::npos) << c.arg << "\n" << content;
    // The five newlines end the header, Type, Name, Exec and Terminal lines; a raw newline from
    // the argument would make a sixth.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5) << content;
  }
}

TEST(Shortcuts, ALauncherRunsItsProgramThroughTheDesktopsOwnLauncher) {
  if (access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  vendara_test::TempDir folder("platform_test_gio_");
  // A folder name with every character the Exec line must escape.
  const std::string dir = folder.str("it's a $HOME \"q\" `x` \\b");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The output file sits beside the oddly named folder, not in it, because the script puts this
  // path in single quotes and the folder's apostrophe would end them.
  const std::string out = folder.str("args.txt");
  writeScript(dir + "/prog", "printf '%s\\n' \"$0\" \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out +
                                 "'\n");
  base::LinuxPlatform p;
  base::ShortcutFile f = p.Launcher("t", "T", {dir + "/prog", "--background", "50% off"});
  const std::string entry = folder.str(f.name);
  { std::ofstream(entry) << f.content; }
  base::ProcessOptions o;
  o.Argv = {"/usr/bin/gio", "launch", entry};
  o.MergeStderr = true;
  base::RunResult r = base::Run(o);
  ASSERT_FALSE(r.Err) << r.Err.message() << ": " << r.Output;
  // The launch command can return before the program has run, so the test waits for the finished
  // file, which appears under this name only through the mv.
  ASSERT_TRUE(vendara_test::eventually([&] { return access(out.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, dir + "/prog\n--background\n50% off\n");
}

TEST(Shortcuts, AutostartFolderFollowsTheXDGConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/cfg");
    auto d = base::LinuxPlatform().AutostartDir("/home/me");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, "/x/cfg/autostart");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    auto d = base::LinuxPlatform().AutostartDir("/home/me");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, "/home/me/.config/autostart");
    // With XDG_CONFIG_HOME unset the path must be built from the home folder, so an empty one is
    // an error.
    EXPECT_FALSE(base::LinuxPlatform().AutostartDir("").ok());
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "rel");
    auto d = base::LinuxPlatform().AutostartDir("/home/me");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "path in $XDG_CONFIG_HOME is relative");
  }
}

TEST(Shortcuts, DesktopFolderIsWhatXdgUserDirSaysElseHomeDesktop) {
  vendara_test::TempDir folder("platform_test_desktop_");
  const std::string home = folder.str("home"), config = folder.str("cfg");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ScopedEnv xdg("XDG_CONFIG_HOME", config);
  ScopedEnv envHome("HOME", "/not/this/one");  // the folder given wins
  auto desktop = [&](base::LinuxPlatform& p) {
    auto d = p.DesktopDir(home);
    EXPECT_TRUE(d.ok());
    return d.value_or("");
  };

  const std::string say = folder.str("say");
  struct Case {
    std::string script, want;
  };
  // An absolute path is taken, less its trailing slash. The Bureau case shows the helper runs with
  // HOME set to the folder passed in, not the one in the environment. Relative output, no output
  // or a non-zero exit each give Desktop under home, which is returned although nobody created it.
  const std::vector<Case> cases = {
      {"echo /srv/desk/\n", "/srv/desk"},
      {"echo \"$HOME/Bureau\"\n", home + "/Bureau"},
      {"echo relative/desk\n", home + "/Desktop"},
      {"", home + "/Desktop"},
      {"echo /srv/desk; exit 3\n", home + "/Desktop"},
  };
  for (const Case& c : cases) {
    writeScript(say, c.script);
    base::LinuxPlatform p("xdg-open", say);
    EXPECT_EQ(desktop(p), c.want) << c.script;
  }
  base::LinuxPlatform missing("xdg-open", "vendara-no-such-user-dirs");
  EXPECT_EQ(desktop(missing), home + "/Desktop");
  EXPECT_FALSE(missing.DesktopDir("").ok());

  if (access("/usr/bin/xdg-user-dir", X_OK) != 0) GTEST_SKIP() << "xdg-user-dirs is not installed";
  base::LinuxPlatform real;
  EXPECT_EQ(desktop(real), home + "/Desktop");
  { std::ofstream(config + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"; }
  // The same object now gives another answer, so the helper's reply is not cached between calls.
  EXPECT_EQ(desktop(real), home + "/Schreibtisch");
}

}  // namespace
