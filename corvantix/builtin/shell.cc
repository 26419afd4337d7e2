// Shell detection: which program runs a command when none is configured.
#include <cstdlib>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/strings.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

namespace {

// Folders usually carry execute bits too, hence the regular-file test. Any one of the three
// execute bits is enough, whoever it applies to.
bool Executable(const std::string& path) {
  auto st = base::Env::Default()->Stat(path);
  return st.ok() && st->exists && st->is_regular && (st->mode & 0111) != 0;
}

}  // namespace

// Order is preference: bash is tried before sh. Each entry ends in "-c" so that the command text
// can be appended as the next argument.
std::vector<std::vector<std::string>> ShellCandidates() { return {{"bash", "-c"}, {"sh", "-c"}}; }

bool FindProgram(const std::string& name) {
  if (name.empty()) return false;
  // A name with a slash is taken as a path and PATH is not searched.
  if (name.find('/') != std::string::npos) return Executable(name);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (std::string_view dir : base::Split(path, ":")) {
    // An empty entry means the current folder, which never counts.
    if (dir.empty() || dir == ".") continue;
    if (Executable(std::string(dir) + "/" + name)) return true;
  }
  return false;
}

// Returns the first candidate found, and `tried` collects the names for the error text.
base::Result<std::vector<std::string>> DetectShell() {
  std::vector<std::string> tried;
  for (auto& cand : ShellCandidates()) {
    tried.push_back(cand.front());
    if (FindProgram(cand.front())) return cand;
  }
  return base::Error::New(fmt::format(
      "no shell interpreter found (tried: {}); set Builtins.Shell, or disable the bash builtin with "
      "Builtins.Tools{{\"bash\": false}}",
      base::Join(tried, ", ")));
}

}  // namespace corvantix::builtin
