// The double-click start: everything the shop needs before it can run when
// the owner starts the program without a sub-command (by double-click, or
// from the autostart launcher with --background).
//
//   1. The data folder: `vendara` in the user's configuration folder (on
//      Linux $XDG_CONFIG_HOME or ~/.config), after the one-time copy of the
//      former product's folder. Kept private: the folder is 0700, the
//      database and the log 0600.
//   2. One shop per data folder: the start takes an exclusive lock on
//      `vendara.lock` in the data folder and holds it while the shop runs.
//      The shop opens its listener only once its model server is up (up to
//      90 s), so a second start in that time would find the port free; the
//      lock makes it wait for the first copy instead and only open the
//      browser.
//   3. The port: the setting `port` (2007 when missing or outside 1..65535),
//      then up to 99 ports above it (never above 65535): the first that a
//      running copy answers ("/health" says exactly "vendara" within 1 s)
//      or that is free on 127.0.0.1. A running copy only gets the browser
//      opened (unless --background).
//   4. A fresh start stores the port, logs to `vendara.log`, retires the
//      former product's launcher files, writes the autostart launcher and
//      desktop link, and hands over to the shop.
//
// Entry point for the shell's main (the double-click forms of the command
// line):
//
//   commands.runApp = [](bool background) {
//     return shop::app::runApp(background, [](const std::string& dir, const std::string& db,
//                                              const std::string& addr, std::function<void()> ready) {
//       return startShop(dir, db, addr, ready);  // calls ready() once it listens
//     });
//   };
//
// The result is the process's exit code: 0 when a running copy was found,
// 1 after a fatal message on standard error, else what the shop returned.
//
// Thread-safety: DoubleClickStart runs once, on the main thread, before any
// other task exists. ListenAddr and ConsoleURL may be read from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "base/os/platform.h"

namespace shop::app {

// The web port when none is stored.
inline constexpr int kDefaultPort = 2007;
// How many consecutive ports the start tries.
inline constexpr int kPortSpan = 100;
// File names in the data folder.
inline constexpr const char kDataDirName[] = "vendara";
inline constexpr const char kDBFile[] = "vendara.db";
inline constexpr const char kLogFile[] = "vendara.log";
inline constexpr const char kLockFile[] = "vendara.lock";

// The listening address, "127.0.0.1:<port>" ("127.0.0.1:2007" until the
// double-click start chose its port).
std::string ListenAddr();
// The console URL, "http://localhost:<port>" (port 2007 until chosen). The
// desktop link and the browser get this.
std::string ConsoleURL();
// Sets both for `port`. Only the start calls it.
void setPort(int port);

// What the port search found.
struct PortChoice {
  int port = 0;          // the chosen port
  bool running = false;  // a running copy answers there
  bool found = false;    // false: no port qualified
};

// From `start` up, below start+100 and never above 65535: the first port
// where `running` says yes (asked first) or `free` says yes.
PortChoice pickPort(int start, const std::function<bool(int)>& free, const std::function<bool(int)>& running);

// The decimal integer at the start of a stored setting (leading white
// space skipped, an optional sign); 0 when there is none or it overflows.
int scanPort(std::string_view text);
// `stored` when it is a port (1..65535), else 2007.
int startPort(int stored);

// Whether TCP 127.0.0.1:port can be listened on (the listener is closed at
// once).
bool portFree(int port);
// Whether a copy of this program answers at `baseURL`: GET baseURL+"/health"
// within 1 s whose body is exactly "vendara" (status not examined).
bool running(const std::string& baseURL);
// Opens `url` in the default browser without waiting.
base::Error openBrowser(base::Platform* platform, const std::string& url);
// Writes `message` as one line to `err` and returns exit code 1.
int fatalBox(std::ostream& err, std::string_view message);

// The one-time copy of the former product's folder, given the configuration
// folder: true when it copied in this call.
using MigrateFn = std::function<base::Result<bool>(const std::string& configDir)>;
// Moves the former product's launcher files aside; their former paths.
using RetireFn = std::function<std::vector<std::string>(const std::string& home, const std::string& dataDir)>;
// Writes the autostart launcher and desktop link when changed; the paths
// written and the error.
using InstallFn = std::function<std::pair<std::vector<std::string>, base::Error>(const std::string& home,
                                                                                 const std::string& exe)>;
// Runs the shop in the foreground: data folder, database path, listening
// address, and a hook to call once the listener is open. Its result is the
// exit code.
using StartShopFn = std::function<int(const std::string& dir, const std::string& db, const std::string& addr,
                                      std::function<void()> ready)>;

// The data folder: runs `migrate` (when set) on the configuration folder,
// prints "copied your shop from the old tradlo folder; the old folder is kept
// as a backup" to `out` when it copied, then creates the folder (0700) and
// returns its path. Errors: the configuration folder's, "could not copy your
// shop from the old tradlo folder (it is unchanged): <cause>", or the
// creation's.
base::Result<std::string> DataDir(base::Platform* platform, base::Env* env, const MigrateFn& migrate,
                                  std::ostream& out);

// Everything the double-click start may be given; empty members take the
// real thing.
struct StartOptions {
  bool background = false;                  // --background: never open the browser
  base::Platform* platform = nullptr;       // folders and the browser; null: Platform::Default()
  base::Env* env = nullptr;                 // files and folders; null: Env::Default()
  std::ostream* out = nullptr;              // standard output; null: std::cout
  std::ostream* err = nullptr;              // standard error; null: std::cerr
  std::function<bool(int)> portFree;        // empty: portFree
  std::function<bool(int)> running;         // probe of a port; empty: running("http://localhost:<port>")
  MigrateFn migrateLegacy;                  // empty: no former folder to copy
  RetireFn retireLegacyStartup;             // empty: nothing to retire
  InstallFn install;                        // empty: no launcher files
  std::function<base::Result<std::string>()> executable;  // empty: the running executable
  std::chrono::milliseconds lockWait{std::chrono::seconds(100)};  // how long a second start waits for the first
  std::chrono::milliseconds lockPoll{300};  // pause between its checks
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a plain sleep
};

// The whole double-click start (see the top of this file); returns the exit
// code. `startShop` is called only on a fresh start that holds the lock.
int DoubleClickStart(const StartOptions& opts, const StartShopFn& startShop);

// DoubleClickStart with the real platform, files, probes and browser.
int runApp(bool background, const StartShopFn& startShop);

}  // namespace shop::app
