// wacli: a local stand-in for the WhatsApp command-line client. It speaks the
// client's command lines, JSON event lines and signed webhook posts, but its
// "WhatsApp" is a store folder that tests (or a person) drive with files.
//
//   wacli [--store DIR | --account NAME] [--json] [--events] COMMAND ...
//
//   auth status                      linked? ({"data":{"authenticated":..}} with --json)
//   auth --qr-format text [--idle-exit D] [--history-days N] [--history-max-per-chat N]
//                                    pair a phone: "qr_code" events, then linked
//   doctor                           {"data":{"store_dir":..,"lock_held":..}} with --json
//   sync [--follow] [--webhook URL [--webhook-allow-private] [--webhook-secret S]
//        [--webhook-events LIST]] [--download-media]
//                                    take the store's lock and turn inbox files
//                                    into webhook posts; --follow keeps watching
//   send text --to JID --message TEXT [--no-preview]
//   send file --to JID --file PATH [--caption TEXT] [--as image|video|audio|document]
//   presence typing|paused --to JID
//   accounts add NAME [--no-auth]    make the store of a named account
//
// Store folder (--store DIR; --account NAME is $WACLI_HOME/accounts/NAME,
// $WACLI_HOME defaulting to ~/.wacli; neither is $WACLI_HOME/default):
//   session.json   present while a phone is linked ({"jid": ...})
//   LOCK           flock()ed by the running follower or pairing; its text is the holder's pid
//   pair.json      pairing script: {"codes": [..], "interval_ms": N, "result":
//                  "link"|"fail"|"wait", "error": "..", "jid": "..", "refresh_ms": N,
//                  "exit_after_ms": N, "error_event": ".."}; "wait" links once a file
//                  "scan" appears; "error_event" is printed as an "error" event
//                  after the codes while pairing goes on.
//                  Without it: one fresh code every 20 s, waiting for "scan".
//   send.json      scripts send/presence: {"delay_ms": N, "error": "..", "exit_code": N}
//   checks.json    scripts "auth status" and "doctor": {"delay_ms": N, "output": ".."}
//                  (wait first; print "output" in place of the real answer)
//   inbox/         JSON files (names without ".tmp", not starting ".") taken in
//                  name order by the follower; done ones move to inbox/done/,
//                  unreadable ones to inbox/bad/. A file holds one message as it is
//                  posted (EventType, Chat, ID, Timestamp, FromMe, Text, PushName,
//                  ChatName, Media, Location, ...; ID, Timestamp, EventType and FromMe
//                  are filled in when absent) plus directives that are not posted:
//                  "_media_base64", "_media_name", "_media_delay_ms" (the media file to
//                  store with --download-media), or a file that is only
//                  {"_event": {"event":..,"data":..}} (print that event line) or
//                  {"_exit": N} (the follower exits with N).
//   outbox.jsonl   one JSON line per send and presence call
//   media/<chat>/<id>/<name>   stored media, written as <name>.tmp then renamed
//
// With WACLI_ARGV_LOG set, every run appends its arguments (without the
// program name) as one JSON array line to that file.
//
// Exit status: 0 success, 1 failure, 2 bad command line.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/os/env.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace {

using base::Json;

constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

base::Env* env() { return base::Env::Default(); }

// ---- output ----------------------------------------------------------------

bool g_json = false;    // --json: results as JSON on standard output
bool g_events = false;  // --events: event lines on the error stream
std::mutex g_out_mu;

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One event: a JSON line with --events, a short text line otherwise.
void Event(const std::string& name, Json data) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  if (g_events) {
    Json line = {{"event", name}, {"data", std::move(data)}, {"time", NowRFC3339()}};
    WriteAll(2, base::Marshal(line) + "\n");
  } else {
    WriteAll(2, name + ": " + base::Marshal(data) + "\n");
  }
}

// A command's result on standard output.
void Result(const Json& data, const std::string& text) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  if (g_json) {
    WriteAll(1, base::Marshal(Json{{"success", true}, {"data", data}, {"error", nullptr}}) + "\n");
  } else {
    WriteAll(1, text + "\n");
  }
}

// A failed command: the message where the caller looks for it; returns `code`.
int Failure(const std::string& msg, int code = kExitFail) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  if (g_json) {
    WriteAll(1, base::Marshal(Json{{"success", false}, {"data", nullptr}, {"error", msg}}) + "\n");
  }
  WriteAll(2, "wacli: " + msg + "\n");
  return code;
}

// A failure of a command that reports through events (sync, auth).
int EventFailure(const std::string& msg) {
  if (g_events) {
    Event("error", Json{{"message", msg}});
    return kExitFail;
  }
  return Failure(msg);
}

int Usage(const std::string& msg) {
  std::lock_guard<std::mutex> lk(g_out_mu);
  WriteAll(2, "wacli: " + msg +
                  "\nusage: wacli [--store DIR | --account NAME] [--json] [--events] "
                  "auth|doctor|sync|send|presence|accounts ...\n");
  return kExitUsage;
}

// ---- command line ------------------------------------------------------------

const std::set<std::string>& ValueFlags() {
  static const std::set<std::string> f = {
      "--store", "--account", "--webhook", "--webhook-secret", "--webhook-events", "--to",
      "--message", "--file", "--caption", "--as", "--qr-format", "--idle-exit",
      "--history-days", "--history-max-per-chat"};
  return f;
}
const std::set<std::string>& BoolFlags() {
  static const std::set<std::string> f = {"--json", "--events", "--follow", "--webhook-allow-private",
                                          "--download-media", "--no-preview", "--no-auth"};
  return f;
}

struct Args {
  std::vector<std::string> words;             // positional words, in order
  std::map<std::string, std::string> values;  // value flags
  std::set<std::string> bools;                // boolean flags given
  bool Has(const std::string& f) const { return values.count(f) || bools.count(f); }
  std::string Get(const std::string& f) const {
    auto it = values.find(f);
    return it == values.end() ? "" : it->second;
  }
};

// Parses the whole line; fills *err on a malformed one.
Args ParseArgs(int argc, char** argv, std::string* err) {
  Args a;
  for (int i = 1; i < argc; i++) {
    std::string s = argv[i];
    if (s.rfind("--", 0) != 0 || s == "--") {
      a.words.push_back(s);
      continue;
    }
    std::string name = s, value;
    bool inline_value = false;
    if (size_t eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      value = s.substr(eq + 1);
      inline_value = true;
    }
    if (ValueFlags().count(name)) {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *err = "flag needs an argument: " + name;
          return a;
        }
        value = argv[++i];
      }
      if (a.values.count(name)) {
        *err = "flag given twice: " + name;
        return a;
      }
      a.values[name] = value;
    } else if (BoolFlags().count(name)) {
      if (inline_value && value != "true" && value != "false") {
        *err = "invalid boolean value for " + name;
        return a;
      }
      if (!inline_value || value == "true") a.bools.insert(name);
    } else {
      *err = "unknown flag: " + name;
      return a;
    }
  }
  return a;
}

// Which flags each command takes besides the global ones.
std::optional<std::string> CheckFlags(const Args& a, const std::string& cmd, const std::set<std::string>& allowed) {
  static const std::set<std::string> global = {"--store", "--account", "--json", "--events"};
  for (const auto& [f, v] : a.values) {
    if (!global.count(f) && !allowed.count(f)) return "unknown flag for " + cmd + ": " + f;
  }
  for (const auto& f : a.bools) {
    if (!global.count(f) && !allowed.count(f)) return "unknown flag for " + cmd + ": " + f;
  }
  return std::nullopt;
}

bool ValidAccountName(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

std::string Home() {
  if (const char* h = std::getenv("WACLI_HOME"); h != nullptr && *h != '\0') return h;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.wacli";
}

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return p;
  return std::string(buf) + "/" + p;
}

// ---- helpers -------------------------------------------------------------------

// Go-style duration text: "10s", "500ms", "1m30s", "0".
std::optional<double> ParseDurationSeconds(std::string_view s) {
  if (s == "0") return 0.0;
  if (s.empty()) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    if (i == start) return std::nullopt;
    double v = std::atof(std::string(s.substr(start, i - start)).c_str());
    size_t u = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) i++;
    std::string_view unit = s.substr(u, i - u);
    double mult;
    if (unit == "ns") mult = 1e-9;
    else if (unit == "us" || unit == "µs") mult = 1e-6;
    else if (unit == "ms") mult = 1e-3;
    else if (unit == "s") mult = 1;
    else if (unit == "m") mult = 60;
    else if (unit == "h") mult = 3600;
    else return std::nullopt;
    total += v * mult;
  }
  return total;
}

std::optional<int64_t> ParseCount(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < 0) return std::nullopt;
  return v;
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::optional<Json> ReadJsonFile(const std::string& path, std::string* err) {
  auto st = env()->Stat(path);
  if (!st.ok() || !st->exists) return std::nullopt;
  auto text = env()->ReadFile(path, 16 << 20);
  if (!text.ok()) {
    *err = text.error().message();
    return std::nullopt;
  }
  auto j = base::Parse(*text);
  if (!j.ok() || !j->is_object()) {
    *err = path + ": not a JSON object";
    return std::nullopt;
  }
  return *j;
}

bool Exists(const std::string& path) {
  auto st = env()->Stat(path);
  return st.ok() && st->exists;
}

// ---- the store -------------------------------------------------------------------

struct Store {
  std::string dir;  // absolute store folder

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  bool Linked() const { return Exists(Path("session.json")); }
  std::string Jid() const {
    std::string err;
    auto j = ReadJsonFile(Path("session.json"), &err);
    return j ? base::GetString(*j, "jid").value_or("") : "";
  }
};

// The store's lock, held for the life of the process that took it.
class StoreLock {
 public:
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Tries to take the lock; false (with the holder's pid in *holder) when
  // another process has it.
  bool TryTake(const Store& s, std::string* holder, std::string* err) {
    int fd = ::open(s.Path("LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      *err = "open lock: " + std::string(std::strerror(errno));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      char buf[32] = {0};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      *holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      ::close(fd);
      return false;
    }
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    fd_ = fd;
    return true;
  }

 private:
  int fd_ = -1;
};

// Whether some process holds the store's lock (the lock file is not made).
bool LockHeld(const Store& s) {
  int fd = ::open(s.Path("LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string BusyMessage(const std::string& holder) {
  std::string pid(base::TrimSpace(holder));
  return "store is locked by another wacli process" + (pid.empty() ? "" : " (pid " + pid + ")");
}

// ---- auth status, doctor, accounts -------------------------------------------------------

// Plays checks.json for a status command; true when its scripted output
// was printed in place of the real answer.
bool ScriptedCheck(const Store& s) {
  std::string err;
  std::optional<Json> script = ReadJsonFile(s.Path("checks.json"), &err);
  if (!script) return false;
  SleepMs(static_cast<int64_t>(base::GetNumber(*script, "delay_ms").value_or(0)));
  auto out = base::GetString(*script, "output");
  if (!out) return false;
  std::lock_guard<std::mutex> lk(g_out_mu);
  WriteAll(1, *out + "\n");
  return true;
}

int AuthStatus(const Store& s) {
  if (ScriptedCheck(s)) return 0;
  bool linked = s.Linked();
  Json data = {{"authenticated", linked}};
  if (linked) data["jid"] = s.Jid();
  Result(data, linked ? "authenticated as " + s.Jid() : "not authenticated");
  return 0;
}

int Doctor(const Store& s) {
  if (ScriptedCheck(s)) return 0;
  bool held = LockHeld(s);
  Json data = {{"store_dir", s.dir}, {"lock_held", held}, {"authenticated", s.Linked()}};
  Result(data, "store " + s.dir + (held ? ": locked" : ": not locked"));
  return 0;
}

int AccountsAdd(const std::string& name) {
  if (!ValidAccountName(name)) return Failure("invalid account name " + base::Quote(name));
  std::string dir = Home() + "/accounts/" + name;
  if (Exists(dir)) return Failure("account " + base::Quote(name) + " already exists");
  if (base::Error e = env()->MkdirAll(dir, 0700)) return Failure("add account: " + e.message());
  Result(Json{{"account", name}, {"store_dir", dir}}, "account " + name + " added");
  return 0;
}

// ---- pairing ------------------------------------------------------------------------

std::string NewCode() {
  std::string a = base::Base64Encode(base::RandomBytes(24).value_or("0"));
  std::string b = base::Base64Encode(base::RandomBytes(32).value_or("0"));
  return "2@" + a + "," + b + ",AAAAAA==";
}

// Takes the lock, waiting a moment for a process that is being stopped.
bool TakeLockPatiently(const Store& s, StoreLock* lock, std::string* msg) {
  std::string holder, err;
  for (int i = 0; i < 100; i++) {
    if (lock->TryTake(s, &holder, &err)) return true;
    if (!err.empty()) {
      *msg = err;
      return false;
    }
    SleepMs(50);
  }
  *msg = BusyMessage(holder);
  return false;
}

int Link(const Store& s, const Json& script, const Args& a) {
  std::string jid = base::GetString(script, "jid").value_or("15550001234@s.whatsapp.net");
  if (base::Error e = env()->WriteFile(s.Path("session.json"),
                                       base::Marshal(Json{{"jid", jid}, {"linked_at", NowRFC3339()}}), 0600)) {
    return EventFailure("save session: " + e.message());
  }
  Event("paired", Json{{"jid", jid}});
  Event("connected", Json::object());
  int64_t days = ParseCount(a.Get("--history-days")).value_or(0);
  if (days > 0) {
    Event("history_sync", Json{{"days", days}, {"max_per_chat", ParseCount(a.Get("--history-max-per-chat")).value_or(0)}});
  }
  double idle = ParseDurationSeconds(a.Get("--idle-exit")).value_or(0);
  int64_t idle_ms = static_cast<int64_t>(std::llround(idle * 1000));
  if (auto v = base::GetNumber(script, "exit_after_ms")) idle_ms = static_cast<int64_t>(*v);
  SleepMs(idle_ms);
  Event("idle_exit", Json::object());
  return 0;
}

int Auth(const Store& s, const Args& a) {
  std::string fmt_ = a.Has("--qr-format") ? a.Get("--qr-format") : "text";
  if (fmt_ != "text") return Usage("unsupported --qr-format " + base::Quote(fmt_) + "; use text");
  if (a.Has("--idle-exit") && !ParseDurationSeconds(a.Get("--idle-exit"))) {
    return Usage("invalid duration for --idle-exit: " + base::Quote(a.Get("--idle-exit")));
  }
  for (const char* f : {"--history-days", "--history-max-per-chat"}) {
    if (a.Has(f) && !ParseCount(a.Get(f))) return Usage(std::string("invalid count for ") + f);
  }
  if (base::Error e = env()->MkdirAll(s.dir, 0700)) return EventFailure("make store: " + e.message());
  StoreLock lock;
  std::string msg;
  if (!TakeLockPatiently(s, &lock, &msg)) return EventFailure(msg);

  std::string err;
  std::optional<Json> script = ReadJsonFile(s.Path("pair.json"), &err);
  if (!err.empty()) return EventFailure("pairing script: " + err);
  if (!script) {
    if (s.Linked()) {
      Event("authenticated", Json{{"jid", s.Jid()}});
      Result(Json{{"authenticated", true}, {"jid", s.Jid()}}, "already authenticated as " + s.Jid());
      return 0;
    }
    script = Json{{"codes", Json::array({NewCode()})}, {"result", "wait"}, {"refresh_ms", 20000}};
  }
  Event("pairing_started", Json::object());
  int64_t interval = static_cast<int64_t>(base::GetNumber(*script, "interval_ms").value_or(0));
  const Json* codes = base::FindKey(*script, "codes");
  if (codes != nullptr && codes->is_array()) {
    for (size_t i = 0; i < codes->size(); i++) {
      if (i > 0) SleepMs(interval);
      std::string code = (*codes)[i].is_string() ? (*codes)[i].get<std::string>() : NewCode();
      Event("qr_code", Json{{"code", code}});
      std::lock_guard<std::mutex> lk(g_out_mu);
      WriteAll(1, "Scan this code with WhatsApp on your phone: " + code + "\n");
    }
  }
  // A trouble the phone reports while pairing goes on.
  if (auto e = base::GetString(*script, "error_event")) Event("error", Json{{"message", *e}});
  std::string result = base::GetString(*script, "result").value_or("link");
  if (result == "link") return Link(s, *script, a);
  if (result == "fail") return EventFailure(base::GetString(*script, "error").value_or("pairing failed"));
  if (result != "wait") return EventFailure("pairing script: unknown result " + base::Quote(result));
  // Wait for the phone: the file "scan" stands for the owner scanning a code.
  int64_t refresh = static_cast<int64_t>(base::GetNumber(*script, "refresh_ms").value_or(0));
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(refresh);
  for (;;) {
    if (Exists(s.Path("scan"))) {
      (void)env()->Remove(s.Path("scan"));
      return Link(s, *script, a);
    }
    if (refresh > 0 && std::chrono::steady_clock::now() >= next) {
      Event("qr_code", Json{{"code", NewCode()}});
      next = std::chrono::steady_clock::now() + std::chrono::milliseconds(refresh);
    }
    SleepMs(25);
  }
}

// ---- the follower ---------------------------------------------------------------------

// Whether a webhook host is on this computer or a private network.
bool PrivateHost(std::string host) {
  host = base::ToLowerAscii(host);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
  if (host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0 || host.rfind("10.", 0) == 0 ||
      host.rfind("192.168.", 0) == 0 || host.rfind("169.254.", 0) == 0 || host == "0.0.0.0") {
    return true;
  }
  if (host.rfind("172.", 0) == 0) {
    int second = std::atoi(host.c_str() + 4);
    return second >= 16 && second <= 31;
  }
  return host.rfind("fc", 0) == 0 || host.rfind("fd", 0) == 0 || host.rfind("fe80:", 0) == 0;
}

struct Follower {
  Store store;
  std::string webhook;              // post address, "" for none
  std::string secret;               // HMAC key, "" for unsigned posts
  std::set<std::string> events;     // event types that are posted
  bool download_media = false;      // store media files
  base::HttpClient http{base::HttpClientOptions{.Timeout = std::chrono::seconds(10)}};

  // Posts one body; transport failures are retried a few times.
  void Post(const std::string& body, const std::string& id) {
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = webhook;
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("User-Agent", "wacli");
    if (!secret.empty()) req.Headers.Set("X-Wacli-Signature", "sha256=" + base::HmacSha256Hex(secret, body));
    std::string last;
    for (int attempt = 0; attempt < 5; attempt++) {
      if (attempt > 0) SleepMs(200);
      auto res = http.Do(base::Background(), req);
      if (res.ok()) {
        if (res->Status >= 200 && res->Status < 300) {
          Event("webhook_sent", Json{{"id", id}, {"status", res->Status}});
        } else {
          Event("webhook_failed", Json{{"id", id}, {"status", res->Status}});
        }
        return;
      }
      last = res.error().message();
    }
    Event("webhook_failed", Json{{"id", id}, {"message", last}});
  }

  void StoreMedia(const Json& msg, const Json& file) {
    auto b64 = base::GetString(file, "_media_base64");
    if (!b64 || !download_media) return;
    auto data = base::Base64Decode(*b64);
    if (!data.ok()) {
      Event("media_failed", Json{{"message", "bad _media_base64"}});
      return;
    }
    std::string type;
    if (const Json* m = base::FindKey(msg, "Media"); m != nullptr && m->is_object()) {
      type = base::GetString(*m, "Type").value_or("");
    }
    std::string name = base::GetString(file, "_media_name")
                           .value_or(type == "audio" ? "audio.ogg" : type == "image" ? "image.jpg" : "file.bin");
    name = base::SafePathSegment(name);
    // The shop looks for the file under the same segments (whatsapp_hook).
    std::string dir = store.Path("media/" + base::SafePathSegment(base::GetString(msg, "Chat").value_or("")) +
                                 "/" + base::SafePathSegment(base::GetString(msg, "ID").value_or("")));
    if (base::Error e = env()->MkdirAll(dir, 0700)) {
      Event("media_failed", Json{{"message", e.message()}});
      return;
    }
    std::string tmp = dir + "/" + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      Event("media_failed", Json{{"message", std::strerror(errno)}});
      return;
    }
    // Half, then the rest after the scripted delay: a reader that looks
    // early sees a growing .tmp file.
    size_t half = data->size() / 2;
    WriteAll(fd, data->substr(0, half));
    SleepMs(static_cast<int64_t>(base::GetNumber(file, "_media_delay_ms").value_or(0)));
    WriteAll(fd, data->substr(half));
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
      Event("media_failed", Json{{"message", std::strerror(errno)}});
      return;
    }
    Event("media_downloaded", Json{{"path", dir + "/" + name}});
  }

  void MoveTo(const std::string& name, const std::string& sub) {
    std::string inbox = store.Path("inbox");
    (void)env()->MkdirAll(inbox + "/" + sub, 0700);
    if (env()->Rename(inbox + "/" + name, inbox + "/" + sub + "/" + name)) (void)env()->Remove(inbox + "/" + name);
  }

  // Handles one inbox file; returns an exit code when the follower must end.
  std::optional<int> Take(const std::string& name) {
    std::string err;
    std::optional<Json> file = ReadJsonFile(store.Path("inbox/" + name), &err);
    if (!file) {
      Event("inbox_error", Json{{"file", name}, {"message", err.empty() ? "unreadable" : err}});
      MoveTo(name, "bad");
      return std::nullopt;
    }
    if (const Json* ev = base::FindKey(*file, "_event"); ev != nullptr && ev->is_object()) {
      MoveTo(name, "done");
      std::lock_guard<std::mutex> lk(g_out_mu);
      WriteAll(2, base::Marshal(*ev) + "\n");
      return std::nullopt;
    }
    if (const Json* ex = base::FindKey(*file, "_exit"); ex != nullptr && ex->is_number_integer()) {
      MoveTo(name, "done");
      return ex->get<int>();
    }
    Json msg = Json::object();
    for (auto& [k, v] : file->items()) {
      if (!k.empty() && k[0] != '_') msg[k] = v;
    }
    if (!msg.contains("EventType")) msg["EventType"] = "message";
    if (!msg.contains("ID")) msg["ID"] = "3EB0" + base::ToUpperAscii(base::RandomHex(8).value_or("0"));
    if (!msg.contains("Timestamp")) msg["Timestamp"] = NowRFC3339();
    if (!msg.contains("FromMe")) msg["FromMe"] = false;
    std::string type = msg["EventType"].is_string() ? msg["EventType"].get<std::string>() : "";
    std::string id = msg["ID"].is_string() ? msg["ID"].get<std::string>() : "";
    Event("message", Json{{"id", id}, {"chat", msg.value("Chat", Json(""))}, {"type", type}});
    if (!webhook.empty() && events.count(type)) Post(base::Marshal(msg), id);
    MoveTo(name, "done");
    StoreMedia(msg, *file);
    return std::nullopt;
  }

  // One pass over the inbox in name order.
  std::optional<int> Scan() {
    auto names = env()->ListDir(store.Path("inbox"));
    if (!names.ok()) return std::nullopt;
    for (const std::string& n : *names) {
      // Files being written: dot files and temporary names (".tmp" at the
      // end, or inside as in "x.json.tmp1234" of an atomic writer).
      if (n.empty() || n[0] == '.' || n.find(".tmp") != std::string::npos) continue;
      auto st = env()->Stat(store.Path("inbox/" + n));
      if (!st.ok() || !st->is_regular) continue;
      if (auto code = Take(n)) return code;
    }
    return std::nullopt;
  }
};

int Sync(const Store& s, const Args& a) {
  Follower f;
  f.store = s;
  f.webhook = a.Get("--webhook");
  f.secret = a.Get("--webhook-secret");
  f.download_media = a.Has("--download-media");
  for (const std::string& e : base::Split(a.Has("--webhook-events") ? a.Get("--webhook-events") : "message", ",")) {
    std::string t(base::TrimSpace(e));
    if (!t.empty()) f.events.insert(t);
  }
  if (!f.webhook.empty()) {
    std::string_view w = f.webhook;
    size_t scheme = w.find("://");
    std::string_view proto = scheme == std::string_view::npos ? "" : w.substr(0, scheme);
    if (proto != "http" && proto != "https") return Usage("invalid --webhook address " + base::Quote(f.webhook));
    std::string_view rest = w.substr(scheme + 3);
    std::string_view hostport = rest.substr(0, rest.find('/'));
    std::string host(hostport);
    if (!host.empty() && host[0] == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else if (size_t c = host.rfind(':'); c != std::string::npos) {
      host = host.substr(0, c);
    }
    if (host.empty()) return Usage("invalid --webhook address " + base::Quote(f.webhook));
    if (PrivateHost(host) && !a.Has("--webhook-allow-private")) {
      return EventFailure("webhook address " + host + " is private; pass --webhook-allow-private to allow it");
    }
  } else if (a.Has("--webhook-secret") || a.Has("--webhook-events") || a.Has("--webhook-allow-private")) {
    return Usage("--webhook-secret, --webhook-events and --webhook-allow-private need --webhook");
  }
  if (!s.Linked()) return EventFailure("not authenticated; run: wacli auth");
  StoreLock lock;
  std::string holder, err;
  if (!lock.TryTake(s, &holder, &err)) return EventFailure(err.empty() ? BusyMessage(holder) : err);
  std::string inbox = s.Path("inbox");
  if (base::Error e = env()->MkdirAll(inbox, 0700)) return EventFailure("make inbox: " + e.message());
  Event("connected", Json{{"jid", s.Jid()}});

  bool follow = a.Has("--follow");
  int ino = -1;
  if (follow) {
    ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino >= 0 && ::inotify_add_watch(ino, inbox.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(ino);
      ino = -1;
    }
  }
  for (;;) {
    if (auto code = f.Scan()) return *code;
    if (!follow) return 0;
    if (ino >= 0) {
      // Woken by new files; the timeout re-scans in case an event was lost.
      pollfd p{ino, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char buf[4096];
        while (::read(ino, buf, sizeof buf) > 0) {
        }
      }
    } else {
      SleepMs(100);
    }
  }
}

// ---- sends ------------------------------------------------------------------------------

// The recipient as a JID: "<digits>@s.whatsapp.net" for a phone number.
std::optional<std::string> Recipient(const std::string& to) {
  std::string t(base::TrimSpace(to));
  size_t at = t.find('@');
  if (at != std::string::npos) {
    if (at == 0 || at + 1 >= t.size() || t.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
    return t;
  }
  std::string digits = t.size() > 0 && t[0] == '+' ? t.substr(1) : t;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return digits + "@s.whatsapp.net";
}

base::Error AppendOutbox(const Store& s, Json line) {
  line["time"] = NowRFC3339();
  std::string text = base::Marshal(line) + "\n";
  int fd = ::open(s.Path("outbox.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::Format("open outbox: {}", std::strerror(errno));
  ::flock(fd, LOCK_EX);  // sends run side by side: one whole line each
  WriteAll(fd, text);
  ::close(fd);
  return {};
}

// Shared start of send and presence: linked, recipient, scripted outcome.
std::optional<int> BeforeSend(const Store& s, const Args& a, std::string* jid) {
  if (!a.Has("--to") || a.Get("--to").empty()) return Failure("--to is required");
  auto r = Recipient(a.Get("--to"));
  if (!r) return Failure("invalid recipient " + base::Quote(a.Get("--to")));
  *jid = *r;
  if (!s.Linked()) return Failure("not authenticated; run: wacli auth");
  std::string err;
  std::optional<Json> script = ReadJsonFile(s.Path("send.json"), &err);
  if (!err.empty()) return Failure("send script: " + err);
  if (script) {
    SleepMs(static_cast<int64_t>(base::GetNumber(*script, "delay_ms").value_or(0)));
    if (auto e = base::GetString(*script, "error"); e && !e->empty()) {
      return Failure(*e, static_cast<int>(base::GetNumber(*script, "exit_code").value_or(kExitFail)));
    }
  }
  return std::nullopt;
}

std::string NewMessageId() { return "3EB0" + base::ToUpperAscii(base::RandomHex(10).value_or("0")); }

int SendText(const Store& s, const Args& a) {
  if (!a.Has("--message")) return Usage("send text needs --message");
  std::string jid;
  if (auto code = BeforeSend(s, a, &jid)) return *code;
  std::string text = a.Get("--message");
  if (base::TrimSpace(text).empty()) return Failure("message is empty");
  std::string id = NewMessageId();
  if (base::Error e = AppendOutbox(s, Json{{"command", "send text"},
                                     {"to", a.Get("--to")},
                                     {"jid", jid},
                                     {"message", text},
                                     {"no_preview", a.Has("--no-preview")},
                                     {"id", id}})) {
    return Failure(e.message());
  }
  Result(Json{{"sent", true}, {"to", jid}, {"id", id}}, "sent to " + jid + " (" + id + ")");
  return 0;
}

int SendFile(const Store& s, const Args& a) {
  if (!a.Has("--file")) return Usage("send file needs --file");
  std::string as = a.Has("--as") ? a.Get("--as") : "document";
  if (as != "image" && as != "video" && as != "audio" && as != "document") {
    return Usage("--as must be image, video, audio or document");
  }
  std::string jid;
  if (auto code = BeforeSend(s, a, &jid)) return *code;
  std::string path = a.Get("--file");
  auto st = env()->Stat(path);
  if (!st.ok() || !st->exists) return Failure("open " + path + ": no such file or directory");
  if (!st->is_regular) return Failure("open " + path + ": not a regular file");
  auto data = env()->ReadFile(path, 100 << 20);
  if (!data.ok()) return Failure(data.error().message());
  if (data->empty()) return Failure("file " + path + " is empty");
  std::string id = NewMessageId();
  std::string name = path.substr(path.rfind('/') + 1);
  if (base::Error e = AppendOutbox(s, Json{{"command", "send file"},
                                     {"to", a.Get("--to")},
                                     {"jid", jid},
                                     {"file", Absolute(path)},
                                     {"name", name},
                                     {"size", data->size()},
                                     {"sha256", base::Sha256Hex(*data)},
                                     {"caption", a.Get("--caption")},
                                     {"as", as},
                                     {"id", id}})) {
    return Failure(e.message());
  }
  Result(Json{{"sent", true}, {"to", jid}, {"id", id}}, "sent " + name + " to " + jid + " (" + id + ")");
  return 0;
}

int Presence(const Store& s, const Args& a, const std::string& state) {
  std::string jid;
  if (auto code = BeforeSend(s, a, &jid)) return *code;
  if (base::Error e = AppendOutbox(s, Json{{"command", "presence"}, {"state", state}, {"to", a.Get("--to")}, {"jid", jid}})) {
    return Failure(e.message());
  }
  Result(Json{{"to", jid}, {"state", state}}, state + " to " + jid);
  return 0;
}

// Appends this run's arguments to $WACLI_ARGV_LOG, when set.
void LogArgv(int argc, char** argv) {
  const char* path = std::getenv("WACLI_ARGV_LOG");
  if (path == nullptr || *path == '\0') return;
  Json line = Json::array();
  for (int i = 1; i < argc; i++) line.push_back(argv[i]);
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  WriteAll(fd, base::Marshal(line) + "\n");
  ::close(fd);
}

int Main(int argc, char** argv) {
  LogArgv(argc, argv);
  std::string err;
  Args a = ParseArgs(argc, argv, &err);
  if (!err.empty()) return Usage(err);
  g_json = a.Has("--json");
  g_events = a.Has("--events");
  const auto& w = a.words;
  if (w.empty()) return Usage("no command");

  // The account registration names its account itself and takes no selector.
  if (w[0] == "accounts") {
    if (w.size() != 3 || w[1] != "add") return Usage("usage: wacli accounts add NAME [--no-auth]");
    if (a.Has("--store") || a.Has("--account")) return Usage("accounts add takes no --store or --account");
    if (auto e = CheckFlags(a, "accounts add", {"--no-auth"})) return Usage(*e);
    return AccountsAdd(w[2]);
  }

  if (a.Has("--store") && a.Has("--account")) return Usage("use --store or --account, not both");
  Store s;
  if (a.Has("--store")) {
    if (a.Get("--store").empty()) return Usage("--store needs a folder");
    s.dir = Absolute(a.Get("--store"));
  } else if (a.Has("--account")) {
    std::string name = a.Get("--account");
    if (!ValidAccountName(name)) return Usage("invalid account name " + base::Quote(name));
    s.dir = Home() + "/accounts/" + name;
    if (!Exists(s.dir)) {
      return Failure("account " + base::Quote(name) + " does not exist; add it with: wacli accounts add " + name);
    }
  } else {
    s.dir = Home() + "/default";
  }
  if (auto real = env()->RealPath(s.dir); real.ok()) s.dir = *real;

  const std::string& cmd = w[0];
  if (cmd == "auth" && w.size() == 2 && w[1] == "status") {
    if (auto e = CheckFlags(a, "auth status", {})) return Usage(*e);
    return AuthStatus(s);
  }
  if (cmd == "auth" && w.size() == 1) {
    if (auto e = CheckFlags(a, "auth", {"--qr-format", "--idle-exit", "--history-days", "--history-max-per-chat"})) {
      return Usage(*e);
    }
    return Auth(s, a);
  }
  if (cmd == "doctor" && w.size() == 1) {
    if (auto e = CheckFlags(a, "doctor", {})) return Usage(*e);
    return Doctor(s);
  }
  if (cmd == "sync" && w.size() == 1) {
    if (auto e = CheckFlags(a, "sync", {"--follow", "--webhook", "--webhook-allow-private", "--webhook-secret",
                                        "--webhook-events", "--download-media"})) {
      return Usage(*e);
    }
    return Sync(s, a);
  }
  if (cmd == "send" && w.size() == 2 && w[1] == "text") {
    if (auto e = CheckFlags(a, "send text", {"--to", "--message", "--no-preview"})) return Usage(*e);
    return SendText(s, a);
  }
  if (cmd == "send" && w.size() == 2 && w[1] == "file") {
    if (auto e = CheckFlags(a, "send file", {"--to", "--file", "--caption", "--as"})) return Usage(*e);
    return SendFile(s, a);
  }
  if (cmd == "presence" && w.size() == 2 && (w[1] == "typing" || w[1] == "paused")) {
    if (auto e = CheckFlags(a, "presence", {"--to"})) return Usage(*e);
    return Presence(s, a, w[1]);
  }
  return Usage("unknown command " + base::Quote(base::Join(w, " ")));
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
