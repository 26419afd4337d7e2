// The platform seam: facilities whose form differs between operating systems.
//
// Modules take a `Platform*` (default `Platform::Default()`), so a test can
// hand in its own (for instance one that records the URL it was asked to
// open instead of starting a browser).
//
// What each facility is here, on Linux, and what it is on Windows:
//   UserConfigDir   $XDG_CONFIG_HOME, else $HOME/.config   | %AppData% (roaming)
//   UserHomeDir     $HOME                                  | %USERPROFILE%
//   OpenURL         xdg-open URL                           | rundll32 url.dll,FileProtocolHandler URL
//   KillProcessTree SIGKILL to the process group           | TerminateJobObject of the job
//   TerminateProcessTree SIGTERM to the process group      | closing the kill-on-close job
//   ReadLink        readlink()                             | the reparse point's target
//   OpenBeneath     openat2(RESOLVE_BENEATH), else a walk  | a handle walk with final-path checks
//                   that refuses every link
//   FinalPath       realpath()                             | GetFinalPathNameByHandle
//   PathSeparator   '/'                                    | '\\'
//   AutostartDir    $XDG_CONFIG_HOME/autostart, else       | HOME\AppData\Roaming\Microsoft\Windows
//                   HOME/.config/autostart                 |   \Start Menu\Programs\Startup
//   DesktopDir      `xdg-user-dir DESKTOP`, else           | HOME\Desktop
//                   HOME/Desktop
//   Launcher        STEM.desktop, Type=Application         | STEM.cmd: "@echo off", start "" "EXE" ARGS
//   URLLink         STEM.desktop, Type=Link                | STEM.url: [InternetShortcut], URL=...
// (The Windows forms are the functions in base::windows below.)
//
// Thread-safety: the Linux implementation may be used from any thread. Its
// only state is the threads that wait for URL openers still running; they
// stop waiting (the openers run on) when it is destroyed or StopWaiting is
// called, and the default platform's stop at exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/threads.h"

namespace base {

// A small file the desktop reads: a launcher it runs at log-in, or a link
// that opens a web page.
struct ShortcutFile {
  std::string name;     // the file name, without folder
  std::string content;  // the file's exact bytes
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The implementation for this operating system.
  static Platform* Default();

  // The user's configuration folder.
  virtual Result<std::string> UserConfigDir() = 0;
  // The user's home folder.
  virtual Result<std::string> UserHomeDir() = 0;
  // Opens `url` in the default browser and returns without waiting for it.
  virtual Error OpenURL(const std::string& url) = 0;
  // Ends a child and everything it started: `pgid` is the process group id
  // of a child started by base::Process (its pid).
  virtual Error KillProcessTree(pid_t pgid) = 0;
  // Asks a child and everything it started to stop (SIGTERM to the process
  // group); they may ignore it, KillProcessTree cannot be ignored.
  virtual Error TerminateProcessTree(pid_t pgid) = 0;
  // The target text of a symbolic link, unresolved.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // Opens `rel` below the folder `dir` (open(2) flags and mode) so that no
  // step of the walk, links included, leaves `dir`; the caller owns the
  // descriptor. Fails with "... resolves outside ..." when a step would.
  virtual Result<int> OpenBeneath(const std::string& dir, const std::string& rel, int flags, int mode) = 0;
  // The absolute path with every symbolic link resolved.
  virtual Result<std::string> FinalPath(const std::string& path) = 0;
  // The separator between the elements of a path on this system.
  virtual char PathSeparator() const = 0;

  // The folder whose launchers the desktop runs when the user of `home`
  // logs in.
  virtual Result<std::string> AutostartDir(const std::string& home) = 0;
  // The desktop folder of the user of `home`.
  virtual Result<std::string> DesktopDir(const std::string& home) = 0;
  // The launcher file named after `stem` that starts the program `argv[0]`
  // with the rest of `argv`; `title` is what the desktop calls it.
  virtual ShortcutFile Launcher(const std::string& stem, const std::string& title,
                                const std::vector<std::string>& argv) const = 0;
  // The link file named after `stem` that opens `url` in the browser.
  virtual ShortcutFile URLLink(const std::string& stem, const std::string& title, const std::string& url) const = 0;
};

// The Linux implementation.
class LinuxPlatform : public Platform {
 public:
  // `opener` is the program OpenURL runs with the URL as its one argument.
  // `userDirs` is the program DesktopDir asks ("xdg-user-dir DESKTOP"); when
  // it cannot be run or says nothing usable, the desktop is HOME/Desktop.
  explicit LinuxPlatform(std::string opener = "xdg-open", std::string userDirs = "xdg-user-dir")
      : opener_(std::move(opener)), userDirs_(std::move(userDirs)) {}

  Result<std::string> UserConfigDir() override;
  Result<std::string> UserHomeDir() override;
  Error OpenURL(const std::string& url) override;
  Error KillProcessTree(pid_t pgid) override;
  Error TerminateProcessTree(pid_t pgid) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<int> OpenBeneath(const std::string& dir, const std::string& rel, int flags, int mode) override;
  Result<std::string> FinalPath(const std::string& path) override;
  char PathSeparator() const override { return '/'; }
  Result<std::string> AutostartDir(const std::string& home) override;
  Result<std::string> DesktopDir(const std::string& home) override;
  // A desktop entry (Type=Application) whose Exec line quotes and escapes
  // every argument, so no character of a path can add a key or an argument.
  ShortcutFile Launcher(const std::string& stem, const std::string& title,
                        const std::vector<std::string>& argv) const override;
  // A desktop entry of Type=Link.
  ShortcutFile URLLink(const std::string& stem, const std::string& title, const std::string& url) const override;

  // The command line OpenURL runs for `url`. (On Windows it is "rundll32",
  // "url.dll,FileProtocolHandler", url.)
  std::vector<std::string> OpenURLArgv(const std::string& url) const;

  // Stops waiting for the openers still running and joins the threads that
  // waited; the openers themselves run on. Later openers are not waited for.
  void StopWaiting();

 private:
  std::string opener_;
  std::string userDirs_;  // the program that names the user's folders
  Threads waits_{"vd-opener"};  // one thread per opener still running
};

// The Windows forms of the shortcut facilities, which the Windows platform
// returns; the desktop files follow the user's home folder, never the
// environment. Lines end with CR LF.
namespace windows {

// HOME\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup
std::string StartupDir(const std::string& home);
// HOME\Desktop
std::string DesktopDir(const std::string& home);
// STEM.cmd: "@echo off", then start, an empty window title, the program in
// double quotes (a "%" doubled, so cmd reads the path as written) and the
// arguments.
ShortcutFile Launcher(const std::string& stem, const std::vector<std::string>& argv);
// STEM.url: "[InternetShortcut]", then "URL=" and the URL.
ShortcutFile URLLink(const std::string& stem, const std::string& url);

}  // namespace windows

}  // namespace base
