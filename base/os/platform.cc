#include "base/os/platform.h"

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/os/process.h"
#include "base/strings.h"

namespace base {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Collects `child` when it ends; once `ctx` is done, lets it go instead.
void WaitOrRelease(Process& child, const Context& ctx) {
  const pid_t pid = child.Pid();
  auto exited = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int wake = eventfd(0, EFD_CLOEXEC);
  if (pidfd >= 0 && wake >= 0) {
    CancelRegistration reg = ctx.OnCancel([wake] {
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!exited() && !ctx.Done()) {
      fds[0].revents = fds[1].revents = 0;
      (void)poll(fds, 2, -1);
    }
    reg.Stop();
  } else {
    // Without a process descriptor (an old kernel): look now and then.
    while (!exited() && !ctx.Sleep(std::chrono::milliseconds(100))) {
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (wake >= 0) close(wake);
  if (exited()) {
    (void)child.Wait();  // the opener's own exit status tells the owner nothing
  } else {
    child.Release();
  }
}

// A value of a desktop entry key: backslash, line ends and tabs as the
// format's escapes, so the value stays on its one line.
std::string DesktopValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted where it holds a reserved character,
// with the characters that stay special inside quotes escaped, and "%"
// doubled so no part of it reads as a field code.
std::string ExecArg(const std::string& a) {
  constexpr const char* kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  std::string body;
  const bool quote = a.empty() || a.find_first_of(kReserved) != std::string::npos;
  for (char c : a) {
    if (c == '%') {
      body += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      body += '\\';
      body += c;
    } else {
      body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

// `home` and `rest` joined with a backslash.
std::string WindowsJoin(const std::string& home, const char* rest) {
  if (!home.empty() && (home.back() == '\\' || home.back() == '/')) return home + rest;
  return home + "\\" + rest;
}

// `s` with every "%" doubled, as a batch file must write it.
std::string BatchLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

// The default platform is never destroyed (it may be asked for during
// exit), but the threads waiting for its openers are stopped at exit.
Platform* Platform::Default() {
  static LinuxPlatform* p = new LinuxPlatform();
  // Made first, so it outlives the stop at exit (statics go in reverse order).
  (void)Canceled();
  static struct ExitStop {
    ~ExitStop() { p->StopWaiting(); }
  } stop;
  (void)stop;
  return p;
}

Result<std::string> LinuxPlatform::UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Result<std::string> LinuxPlatform::UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

std::vector<std::string> LinuxPlatform::OpenURLArgv(const std::string& url) const { return {opener_, url}; }

Error LinuxPlatform::OpenURL(const std::string& url) {
  ProcessOptions o;
  o.Argv = OpenURLArgv(url);
  auto p = Process::Start(std::move(o));
  if (!p.ok()) return p.error();
  // The opener may outlive this call (some stay until the browser quits); a
  // thread of its own owns the child and collects it when it ends. Stopping
  // that thread lets the opener go rather than killing a browser with it.
  std::shared_ptr<Process> child(std::move(*p));
  if (waits_.Go([child](const Context& ctx) { WaitOrRelease(*child, ctx); })) child->Release();
  return {};
}

void LinuxPlatform::StopWaiting() { waits_.Stop(); }

Error LinuxPlatform::KillProcessTree(pid_t pgid) {
  if (pgid <= 1) return Error::Format("kill process tree {}: bad process group", pgid);
  if (kill(-pgid, SIGKILL) != 0) return Error::Format("kill process tree {}: {}", pgid, LowerFirstAscii(std::strerror(errno)));
  return {};
}

Error LinuxPlatform::TerminateProcessTree(pid_t pgid) {
  if (pgid <= 1) return Error::Format("terminate process tree {}: bad process group", pgid);
  if (kill(-pgid, SIGTERM) != 0) {
    return Error::Format("terminate process tree {}: {}", pgid, LowerFirstAscii(std::strerror(errno)));
  }
  return {};
}

Result<std::string> LinuxPlatform::ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::Format("readlink {}: {}", path, LowerFirstAscii(std::strerror(errno)));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<int> LinuxPlatform::OpenBeneath(const std::string& dir, const std::string& rel, int flags, int mode) {
  int root = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Error::Format("open {}: {}", dir, LowerFirstAscii(std::strerror(errno)));
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  int err = errno;
  if (fd < 0 && (err == ENOSYS || err == EPERM)) {
    // No openat2 (old kernel or a filter): walk one element at a time and
    // refuse every link on the way, which can only be stricter.
    int cur = dup(root);
    std::string left = rel;
    fd = -1;
    err = 0;
    while (cur >= 0) {
      size_t k = left.find('/');
      std::string elem(left, 0, k);
      if (k == std::string::npos) {
        left.clear();
      } else {
        left.erase(0, k + 1);
      }
      if ((elem.empty() || elem == ".") && !left.empty()) continue;
      const char* name = elem.empty() ? "." : elem.c_str();
      if (elem == "..") {
        err = EXDEV;
        break;
      }
      bool last = left.empty();
      int next = last ? openat(cur, name, flags | O_NOFOLLOW | O_CLOEXEC, mode)
                      : openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) err = errno == ELOOP || errno == ENOTDIR ? EXDEV : errno;
      close(cur);
      cur = next;
      if (last || next < 0) {
        fd = next;
        break;
      }
    }
  }
  close(root);
  if (fd < 0) {
    if (err == EXDEV || err == ELOOP) return Error::Format("{} resolves outside {}", rel, dir);
    return Error::Format("open {}/{}: {}", dir, rel, LowerFirstAscii(std::strerror(err)));
  }
  return static_cast<int>(fd);
}

Result<std::string> LinuxPlatform::AutostartDir(const std::string& home) {
  std::string config = Getenv("XDG_CONFIG_HOME");
  if (!config.empty()) {
    if (config[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return config + "/autostart";
  }
  if (home.empty()) return Error::New("autostart folder: no home folder");
  return home + "/.config/autostart";
}

Result<std::string> LinuxPlatform::DesktopDir(const std::string& home) {
  if (home.empty()) return Error::New("desktop folder: no home folder");
  ProcessOptions o;
  o.Argv = {userDirs_, "DESKTOP"};
  o.Env = {"HOME=" + home};
  o.Timeout = std::chrono::seconds(5);
  RunResult r = Run(std::move(o), 4096);
  std::string dir = r.Output.substr(0, r.Output.find('\n'));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A missing program, a failure or an answer that is no absolute path
  // leaves the usual place.
  if (r.Err || dir.empty() || dir[0] != '/') return home + "/Desktop";
  return dir;
}

ShortcutFile LinuxPlatform::Launcher(const std::string& stem, const std::string& title,
                                     const std::vector<std::string>& argv) const {
  std::string exec;
  for (const std::string& a : argv) {
    if (!exec.empty()) exec += ' ';
    exec += ExecArg(a);
  }
  return {stem + ".desktop", "[Desktop Entry]\nType=Application\nName=" + DesktopValue(title) +
                                 "\nExec=" + DesktopValue(exec) + "\nTerminal=false\n"};
}

ShortcutFile LinuxPlatform::URLLink(const std::string& stem, const std::string& title,
                                    const std::string& url) const {
  return {stem + ".desktop",
          "[Desktop Entry]\nType=Link\nName=" + DesktopValue(title) + "\nURL=" + DesktopValue(url) + "\n"};
}

Result<std::string> LinuxPlatform::FinalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    return Error::Format("realpath {}: {}", path, LowerFirstAscii(std::strerror(errno)));
  }
  return std::string(buf);
}

namespace windows {

std::string StartupDir(const std::string& home) {
  return WindowsJoin(home, "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
}

std::string DesktopDir(const std::string& home) { return WindowsJoin(home, "Desktop"); }

ShortcutFile Launcher(const std::string& stem, const std::vector<std::string>& argv) {
  std::string line = "start \"\"";
  for (size_t i = 0; i < argv.size(); i++) {
    line += ' ';
    line += i == 0 ? "\"" + BatchLiteral(argv[i]) + "\"" : BatchLiteral(argv[i]);
  }
  return {stem + ".cmd", "@echo off\r\n" + line + "\r\n"};
}

ShortcutFile URLLink(const std::string& stem, const std::string& url) {
  return {stem + ".url", "[InternetShortcut]\r\nURL=" + url + "\r\n"};
}

}  // namespace windows

}  // namespace base
