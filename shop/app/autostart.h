// The autostart launcher and the desktop link, and the retirement of the
// former product's ones.
//
// Every fresh double-click start makes sure of two small files in the
// user's profile: a launcher that starts the program with --background when
// the user logs in (the platform's autostart folder), and a desktop link
// that opens the console. Each is compared byte for byte with what it should
// hold and written only when it differs, so an unchanged file keeps its
// modification time; a write replaces the file whole (temporary file, sync,
// rename), so a failed write leaves the old file as it was. Where and in
// which form the files live is the platform's (base/os/platform.h): on
// Linux desktop entries in $XDG_CONFIG_HOME/autostart and the desktop
// folder, on Windows "vendara.cmd" in the Startup folder and
// "Vendara AI.url" on the desktop.
//
// Before that, the former product's launcher and link ("tradlo") are moved
// into the data folder's "retired-shortcuts", so the old program no longer
// starts with the computer.
//
// Every file access goes through the given base::Env.
//
// Thread-safety: the functions keep no state; the start calls them once,
// on its one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os/env.h"
#include "base/os/platform.h"

namespace shop::app {

// Name stems of the files (the platform adds its extension).
inline constexpr const char kLauncherStem[] = "vendara";
inline constexpr const char kLinkStem[] = "Vendara AI";
inline constexpr const char kFormerStem[] = "tradlo";
// What the desktop calls the launcher and the link.
inline constexpr const char kShortcutTitle[] = "Vendara AI";
// The data folder's folder for the moved former files.
inline constexpr const char kRetiredDir[] = "retired-shortcuts";

// What Install wrote.
struct InstallResult {
  std::vector<std::string> written;  // paths (re)written, launcher first; a path whose write failed stays listed
  base::Error err;                   // the first failure; the link is not tried after a launcher failure
};

// Writes `content` to `path` unless the file already holds exactly those
// bytes: the folder is made first (0755), the file replaced whole (0644).
// `*written` is set when a write was tried (even when it failed).
base::Error writeIfChanged(base::Env* env, const std::string& path, const std::string& content, bool* written);

// Writes the autostart launcher for `exe` (started with "--background"),
// then the desktop link to `url`, each only when its content changed.
InstallResult Install(base::Platform* platform, base::Env* env, const std::string& home, const std::string& exe,
                      const std::string& url);

// Moves the former launcher, then the former desktop link, when present,
// into `dataDir`/retired-shortcuts under their own names (an existing file
// there is replaced; a second former file of the same name in one call is
// kept beside the first as "<its folder's name>-<name>"). A rename that
// fails (another drive) becomes a copy and a delete; a file that can be
// neither stays where it was. When the folder cannot be made nothing more
// is looked at. The former paths of the moved files.
std::vector<std::string> retireLegacyStartup(base::Platform* platform, base::Env* env, const std::string& home,
                                             const std::string& dataDir);

}  // namespace shop::app
