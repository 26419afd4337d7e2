#include "base/os/platform.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/os/process.h"

namespace base {

namespace {

std::string Lower(const char* s) {
  std::string out = s;
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

Platform* Platform::Default() {
  static LinuxPlatform* p = new LinuxPlatform();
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
  // thread of its own owns the child and collects it when it ends.
  std::thread([child = std::move(*p)]() mutable { child->Wait(); }).detach();
  return {};
}

Error LinuxPlatform::KillProcessTree(pid_t pgid) {
  if (pgid <= 1) return Error::Format("kill process tree {}: bad process group", pgid);
  if (kill(-pgid, SIGKILL) != 0) return Error::Format("kill process tree {}: {}", pgid, Lower(std::strerror(errno)));
  return {};
}

Result<std::string> LinuxPlatform::FinalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    return Error::Format("realpath {}: {}", path, Lower(std::strerror(errno)));
  }
  return std::string(buf);
}

}  // namespace base
