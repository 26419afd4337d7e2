// Shared rig of the WhatsApp channel tests: the real `wacli` stand-in from
// the build folder on a store folder of its own, a hub whose message
// callback records what arrives, and readers of the stand-in's files.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/env.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "shop/channels/channel.h"
#include "shop/channels/whatsapp.h"
#include "shop/channels/whatsapp_hook.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"

namespace wa_test {

using base::Json;
using namespace std::chrono_literals;

inline base::Env* env() { return base::Env::Default(); }

inline std::string wacliBin() { return vendara_test::buildDir() + "/wacli"; }

// The folder every stand-in run of this process logs its argument lines
// into, and the home of its named accounts; set before any test runs.
inline const std::string& procDir() {
  static const vendara_test::TempDir tmp("vendara_wa_");  // removed at exit
  static const std::string dir = [] {
    std::string d = tmp.str();
    setenv("WACLI_ARGV_LOG", (d + "/argv.jsonl").c_str(), 1);
    setenv("WACLI_HOME", (d + "/home").c_str(), 1);
    return d;
  }();
  return dir;
}
// Made while the process is still single-threaded.
inline const bool kProcDirReady = !procDir().empty();

// Every stand-in command line run so far, arguments only.
inline std::vector<std::vector<std::string>> argvLog() {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : base::Split(env()->ReadFile(procDir() + "/argv.jsonl").value_or(""), "\n")) {
    auto j = base::Parse(line);
    if (!j.ok() || !j->is_array()) continue;
    std::vector<std::string> args;
    for (const Json& a : *j) args.push_back(a.get<std::string>());
    out.push_back(std::move(args));
  }
  return out;
}

// Whether `args` holds `word`.
inline bool has(const std::vector<std::string>& args, const std::string& word) {
  for (const std::string& a : args) {
    if (a == word) return true;
  }
  return false;
}

// Whether the process runs (a zombie counts as ended). Reads /proc through
// Env, whose errors are values: a process that ends mid-read is "no".
inline bool alive(pid_t pid) {
  auto stat = env()->ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

using vendara_test::eventually;

// One store folder, a hub with a recording callback, and channels on it.
class Rig {
 public:
  Rig() : store(dir.str("store")) {
    EXPECT_FALSE(env()->MkdirAll(store, 0700));
    hub.SetOnMessage([this](const shop::Inbound& m) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(m);
      if (onMessage) onMessage(m);
      cv.notify_all();
    });
  }
  // Ends the channels and waits for their tasks, which may call back here.
  ~Rig() {
    hub.Close();
    for (auto& w : made) {
      EXPECT_TRUE(w->WaitStopped(10s));
      EXPECT_TRUE(w->WaitDelivered(10s));
    }
  }

  // A channel on this store with short pauses, not started.
  std::shared_ptr<shop::channels::Wacli> make(const std::string& acct = "shop1", bool withStore = true) {
    auto w = std::make_shared<shop::channels::Wacli>(wacliBin(), acct, withStore ? store : "");
    w->busyRetry = 100ms;
    w->startRetry = 100ms;
    w->reconnect = 100ms;
    w->finishAfter = 30000ms;
    w->runTimeout = 10000ms;
    w->linkedTimeout = 10000ms;
    w->voiceWait = 5000ms;
    made.push_back(w);
    return w;
  }

  void write(const std::string& name, const std::string& data) {
    ASSERT_FALSE(env()->WriteFile(store + "/" + name, data));
  }
  void link(const std::string& jid = "15550009999@s.whatsapp.net") {
    write("session.json", base::Marshal(Json{{"jid", jid}}));
  }
  // Drops one message file into the inbox: written as .tmp, then renamed.
  void drop(const std::string& name, const Json& msg) {
    ASSERT_FALSE(env()->MkdirAll(store + "/inbox", 0700));
    std::string tmp = store + "/inbox/" + name + ".tmp";
    ASSERT_FALSE(env()->WriteFile(tmp, base::Marshal(msg)));
    ASSERT_FALSE(env()->Rename(tmp, store + "/inbox/" + name));
  }
  std::vector<Json> outbox() {
    std::vector<Json> out;
    for (const std::string& line : base::Split(env()->ReadFile(store + "/outbox.jsonl").value_or(""), "\n")) {
      auto j = base::Parse(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  // The pid written into the store's LOCK by its last holder, 0 when none.
  pid_t lockPid() {
    std::string text(base::TrimSpace(env()->ReadFile(store + "/LOCK").value_or("")));
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  // The running follower's pid (a live "sync" process holding the LOCK).
  pid_t followerPid() {
    pid_t pid = lockPid();
    if (pid == 0 || !alive(pid)) return 0;
    std::string cmdline = env()->ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    return cmdline.find(std::string("sync\0", 5)) != std::string::npos ? pid : 0;
  }

  // Waits for the n-th recorded message (1-based); false when time is up.
  bool waitMessages(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::vector<shop::Inbound> messages() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }

  vendara_test::TempDir dir;                        // everything of this test
  std::string store;                                // the stand-in's store folder
  shop::channels::Hub hub;                               // the channels under test
  std::mutex mu;                                    // guards got and onMessage
  std::condition_variable cv;                       // signalled per message
  std::vector<shop::Inbound> got;                   // messages in arrival order
  std::function<void(const shop::Inbound&)> onMessage;  // extra work per message
  std::vector<std::shared_ptr<shop::channels::Wacli>> made;  // every channel of make()
};

}  // namespace wa_test
