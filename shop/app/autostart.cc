#include "shop/app/autostart.h"

#include <set>

#include "shop/app/former_folder.h"

namespace shop::app {

base::Error writeIfChanged(base::Env* env, const std::string& path, const std::string& content, bool* written) {
  *written = false;
  // One byte more than the content is enough to tell a longer file apart.
  auto current = env->ReadFile(path, content.size() + 1);
  if (current.ok() && *current == content) return {};
  if (base::Error err = env->MkdirAll(base::DirName(path), 0755)) return err;
  *written = true;
  return env->WriteFile(path, content, 0644);
}

InstallResult Install(base::Platform* platform, base::Env* env, const std::string& home, const std::string& exe,
                      const std::string& url) {
  InstallResult r;
  auto place = [&](const char* what, const base::Result<std::string>& dir, const base::ShortcutFile& file) {
    if (!dir.ok()) {
      r.err = base::Error::Wrap(what, dir.error());
      return false;
    }
    const std::string path = base::JoinPath(*dir, file.name);
    bool written = false;
    base::Error err = writeIfChanged(env, path, file.content, &written);
    if (written) r.written.push_back(path);
    if (err) r.err = base::Error::Wrap(what, err);
    return !err;
  };
  if (!place("autostart launcher", platform->AutostartDir(home),
             platform->Launcher(kLauncherStem, kShortcutTitle, {exe, "--background"}))) {
    return r;
  }
  (void)place("desktop link", platform->DesktopDir(home), platform->URLLink(kLinkStem, kShortcutTitle, url));
  return r;
}

std::vector<std::string> retireLegacyStartup(base::Platform* platform, base::Env* env, const std::string& home,
                                             const std::string& dataDir) {
  std::vector<std::string> candidates;
  if (auto dir = platform->AutostartDir(home); dir.ok()) {
    candidates.push_back(base::JoinPath(*dir, platform->Launcher(kFormerStem, kFormerStem, {}).name));
  }
  if (auto dir = platform->DesktopDir(home); dir.ok()) {
    candidates.push_back(base::JoinPath(*dir, platform->URLLink(kFormerStem, kFormerStem, "").name));
  }
  const std::string retired = base::JoinPath(dataDir, kRetiredDir);
  std::vector<std::string> moved;
  std::set<std::string> taken;  // names given in this call
  for (const std::string& from : candidates) {
    auto info = env->Lstat(from);
    if (!info.ok() || !info->exists) continue;
    if (env->MkdirAll(retired, 0755)) break;
    // Where the launcher and the link share a name (desktop entries both),
    // the second must not replace the first.
    std::string name = base::BaseName(from);
    if (taken.count(name) != 0) name = base::BaseName(base::DirName(from)) + "-" + name;
    taken.insert(name);
    const std::string to = base::JoinPath(retired, name);
    if (!env->Rename(from, to)) {
      moved.push_back(from);
      continue;
    }
    // Another drive: copy, then delete; a copy whose original stays is
    // taken back, so only moved files are in the folder.
    if (copyOne(env, from, to, 0644)) {
      (void)env->Remove(to);
      continue;
    }
    if (env->Remove(from)) {
      (void)env->Remove(to);
      continue;
    }
    moved.push_back(from);
  }
  return moved;
}

}  // namespace shop::app
