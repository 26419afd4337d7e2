#include "shop/app/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/log.h"
#include "base/os/fd.h"
#include "base/strings.h"
#include "shop/app/autostart.h"
#include "shop/app/former_folder.h"
#include "shop/app/shop_env.h"
#include "shop/store/db.h"

namespace shop::app {

namespace {

struct Addresses {
  std::mutex mu;
  std::string listen = "127.0.0.1:2007";
  std::string console = "http://localhost:2007";
};

Addresses& addresses() {
  static Addresses* a = new Addresses();  // process-wide, read from any thread
  return *a;
}

std::string localURL(int port) { return fmt::format("http://localhost:{}", port); }


// The lock that keeps a data folder to one shop. The lock belongs to the
// open file, so it ends with the process (or this object), however it ends.
// The holder records its port in the file for a waiting second start.
class FolderLock {
 public:
  FolderLock(base::Env* env, const std::string& path) {
    auto file = env->OpenLockFile(path, 0600);
    if (file.ok()) file_ = std::move(*file);
  }

  // False when the lock file could not be opened (the start then goes on
  // unguarded rather than refusing to run at all).
  bool usable() const { return file_ != nullptr; }

  // Takes the lock without waiting; false while another process holds it.
  bool tryLock() {
    base::Result<bool> got = file_->TryLock();
    if (!got.ok() || !*got) return false;
    // A port left from an earlier run must not be taken for this one.
    (void)file_->Replace("");
    return true;
  }

  void writePort(int port) { (void)file_->Replace(fmt::format("{}\n", port)); }

  // The holder's port; 0 while it has not written one.
  int readPort() {
    base::Result<std::string> text = file_->Read(32);
    if (!text.ok() || text->empty()) return 0;
    return scanPort(*text);
  }

 private:
  std::unique_ptr<base::FileLock> file_;  // the lock file, open for the lifetime of the lock
};

// The port the last fresh start stored; 0 when the database cannot be
// opened or holds none. Opening creates the database (private: OpenStore
// keeps it and its -wal and -shm files to this user).
int storedPort(const std::string& dbPath) {
  auto s = OpenStore(dbPath, storeOptions());
  if (!s.ok()) return 0;
  return scanPort((*s)->Get("port"));
}

void storePort(const std::string& dbPath, int port) {
  auto s = OpenStore(dbPath, storeOptions());
  if (!s.ok()) return;
  (void)(*s)->Set("port", std::to_string(port));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::string ListenAddr() {
  Addresses& a = addresses();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.listen;
}

std::string ConsoleURL() {
  Addresses& a = addresses();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.console;
}

void setPort(int port) {
  Addresses& a = addresses();
  std::lock_guard<std::mutex> lock(a.mu);
  a.listen = fmt::format("127.0.0.1:{}", port);
  a.console = localURL(port);
}

PortChoice pickPort(int start, const std::function<bool(int)>& free, const std::function<bool(int)>& running) {
  for (int port = start; port < start + kPortSpan && port <= 65535; port++) {
    if (running(port)) return {port, true, true};
    if (free(port)) return {port, false, true};
  }
  return {};
}

int scanPort(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f')) {
    i++;
  }
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    i++;
  }
  int64_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    v = v * 10 + (text[i] - '0');
    if (v > INT_MAX) return 0;  // out of range reads as nothing
  }
  if (digits == 0) return 0;
  return static_cast<int>(neg ? -v : v);
}

int startPort(int stored) { return stored >= 1 && stored <= 65535 ? stored : kDefaultPort; }

bool portFree(int port) {
  if (port < 1 || port > 65535) return false;
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  // As the shop's own listener does, so a port in TIME_WAIT counts as free.
  int one = 1;
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(s.get(), 1) == 0;
}

bool running(const std::string& baseURL) {
  base::HttpClientOptions o;
  o.Timeout = std::chrono::seconds(1);
  base::HttpClient client(o);
  base::HttpRequest req;
  req.URL = baseURL + "/health";
  auto stream = client.Open(base::Background(), req);
  if (!stream.ok()) return false;
  std::string body;
  char buf[64];
  while (body.size() < sizeof buf) {
    auto n = (*stream)->Read(buf, sizeof buf - body.size());
    if (!n.ok()) return false;
    if (*n == 0) break;
    body.append(buf, *n);
  }
  (*stream)->Close();
  return body == "vendara";
}

base::Error openBrowser(base::Platform* platform, const std::string& url) { return platform->OpenURL(url); }

int fatalBox(std::ostream& err, std::string_view message) {
  err << message << "\n";
  err.flush();
  return 1;
}

base::Result<std::string> DataDir(base::Platform* platform, base::Env* env, const MigrateFn& migrate,
                                  std::ostream& out) {
  auto config = platform->UserConfigDir();
  if (!config.ok()) return config.error();
  if (migrate) {
    auto copied = migrate(*config);
    if (!copied.ok()) {
      return base::Error::Wrap("could not copy your shop from the old tradlo folder (it is unchanged)",
                               copied.error());
    }
    if (*copied) {
      // Flushed: a start whose output is a pipe runs on for hours.
      out << "copied your shop from the old tradlo folder; the old folder is kept as a backup\n" << std::flush;
    }
  }
  std::string dir = base::JoinPath(*config, kDataDirName);
  if (auto err = env->MkdirAll(dir, 0700)) return err;
  // A folder made earlier (or moved in by the one-time copy) may be open to
  // other users of this computer.
  (void)env->Chmod(dir, 0700);
  return dir;
}

int DoubleClickStart(const StartOptions& opts, const StartShopFn& startShop) {
  base::Platform* platform = opts.platform ? opts.platform : base::Platform::Default();
  base::Env* env = opts.env ? opts.env : base::Env::Default();
  std::ostream& out = opts.out ? *opts.out : std::cout;
  std::ostream& err = opts.err ? *opts.err : std::cerr;
  auto sleep = opts.sleep ? opts.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::function<bool(int)> probe = opts.running;
  if (!probe) probe = [](int port) { return running(localURL(port)); };
  std::function<bool(int)> free = opts.portFree;
  if (!free) free = [](int port) { return portFree(port); };

  auto dir = DataDir(platform, env, opts.migrateLegacy, out);
  if (!dir.ok()) return fatalBox(err, "Vendara AI cannot create its folder: " + dir.error().message());
  const std::string dbPath = base::JoinPath(*dir, kDBFile);

  // One shop per data folder. A second start while the first still waits
  // for its model touches nothing: it waits until the first answers, then
  // only opens the browser.
  FolderLock lock(env, base::JoinPath(*dir, kLockFile));
  if (lock.usable() && !lock.tryLock()) {
    if (opts.background) return 0;
    int polls = opts.lockPoll.count() > 0 ? static_cast<int>(opts.lockWait / opts.lockPoll) : 1;
    bool mine = false;
    int port = 0;
    for (int i = 0; i < polls && !mine; i++) {
      port = lock.readPort();
      if (port > 0 && probe(port)) break;
      sleep(opts.lockPoll);
      mine = lock.tryLock();  // the other copy ended: this start goes on
    }
    if (!mine) {
      setPort(port > 0 ? port : kDefaultPort);
      (void)openBrowser(platform, ConsoleURL());
      return 0;
    }
  }

  int start = startPort(storedPort(dbPath));
  PortChoice choice = pickPort(start, free, probe);
  if (!choice.found) {
    return fatalBox(err, fmt::format("Vendara AI found no free port from {} on. Close some programs and "
                                     "open Vendara AI again.",
                                     start));
  }
  setPort(choice.port);

  if (choice.running) {
    if (!opts.background) (void)openBrowser(platform, ConsoleURL());
    return 0;
  }

  // Fresh start.
  if (lock.usable()) lock.writePort(choice.port);
  storePort(dbPath, choice.port);

  const std::string logPath = base::JoinPath(*dir, kLogFile);
  std::unique_ptr<base::WritableFile> logFile;  // this start's own lines, without the logger's prefix
  if (auto opened = env->NewWritableFile(logPath, base::OpenFor::kAppend, 0600); opened.ok()) {
    logFile = std::move(*opened);
    (void)env->Chmod(logPath, 0600);
    // When the logger cannot follow it stays on standard error.
    if (auto forLogger = env->NewWritableFile(logPath, base::OpenFor::kAppend, 0600); forLogger.ok()) {
      base::SetLogFile(std::move(*forLogger));
    }
  }

  auto exe = opts.executable ? opts.executable() : platform->FinalPath("/proc/self/exe");
  auto home = platform->UserHomeDir();
  if (exe.ok() && !exe->empty() && home.ok() && !home->empty()) {
    if (opts.retireLegacyStartup) {
      std::vector<std::string> moved = opts.retireLegacyStartup(*home, *dir);
      if (!moved.empty() && logFile) {
        (void)logFile->Append(fmt::format("moved old tradlo shortcuts: {}\n", join(moved)));
      }
    }
    if (opts.install) {
      auto [written, ierr] = opts.install(*home, *exe);
      if (logFile) {
        if (ierr) {
          (void)logFile->Append(fmt::format("install: {}\n", ierr.message()));
        } else if (!written.empty()) {
          (void)logFile->Append(fmt::format("installed: {}\n", join(written)));
        }
      }
    }
  }

  const bool background = opts.background;
  std::function<void()> ready = [platform, background] {
    if (!background) (void)openBrowser(platform, ConsoleURL());
  };
  return startShop(*dir, dbPath, ListenAddr(), std::move(ready));
}

int runApp(bool background, const StartShopFn& startShop) {
  base::Platform* platform = base::Platform::Default();
  base::Env* env = base::Env::Default();
  StartOptions opts;
  opts.background = background;
  opts.migrateLegacy = [platform](const std::string& configDir) {
    MigrateOptions m;
    m.separator = platform->PathSeparator();
    return migrateLegacy(configDir, m);
  };
  opts.retireLegacyStartup = [platform, env](const std::string& home, const std::string& dataDir) {
    return retireLegacyStartup(platform, env, home, dataDir);
  };
  opts.install = [platform, env](const std::string& home, const std::string& exe) {
    // The URL of the port this start chose.
    InstallResult r = Install(platform, env, home, exe, ConsoleURL());
    return std::make_pair(std::move(r.written), std::move(r.err));
  };
  return DoubleClickStart(opts, startShop);
}

}  // namespace shop::app
