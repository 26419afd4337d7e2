// The running shop: start-up order, message intake, shut-down.
#include "shop/app/serve.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/os/env.h"
#include "base/http/http_server.h"
#include "base/log.h"
#include "base/os/signals.h"
#include "base/strings.h"
#include "base/threads.h"
#include "formats/decode_budget.h"
#include "shop/channels/channel.h"
#include "shop/app/bundle.h"
#include "shop/app/cli.h"
#include "shop/app/compose.h"
#include "shop/app/llm.h"
#include "shop/channels/telegram.h"
#include "shop/channels/whatsapp.h"
#include "shop/channels/webchat.h"
#include "shop/store/db.h"
#include "shop/bot/guard.h"
#include "shop/documents/orders_export.h"
#include "shop/documents/shopfile.h"

namespace shop::app {

namespace {

// Ends the process after a fatal line. Other tasks may still run, so no
// destructors of statics run (they could pull state from under them).
[[noreturn]] void fatalExit(const std::string& line) {
  base::LogLine(line);
  std::fflush(stdout);  // not every stream: a reader may hold stdin's lock
  std::fflush(stderr);
  std::_Exit(1);
}

// A fatal exit that first ends what the shop started (model server,
// channels, the shop-file check).
[[noreturn]] void fatalAfter(const std::function<void()>& cleanup, const std::string& line) {
  cleanup();
  fatalExit(line);
}

std::mutex& rootMu() {
  static std::mutex mu;
  return mu;
}
std::string& rootValue() {
  static std::string root;
  return root;
}

}  // namespace

std::pair<corvantix::RunResult, base::Error> noBrain::Run(const base::Context& /*ctx*/, const std::string& /*text*/,
                                                          const corvantix::Toolkit* /*tk*/) {
  return {corvantix::RunResult{}, err_};
}

Model startModel(Store& s) {
  base::Result<StartedBrain> started = StartBrain(s);
  if (started.ok()) {
    std::function<void()> stop = started->stop ? started->stop : [] {};
    return Model{started->brain, std::move(stop)};
  }
  base::Logf("model: {} (customers are handed to you until the model starts)", started.error().message());
  return Model{std::make_shared<noBrain>(started.error()), [] {}};
}

void receive(Store& s, shop::Bot& b, shop::Inbound m, const Transcriber& transcribe) {
  if (m.Voice) {
    // The audio file goes in every case, whatever the outcome.
    struct removeAudio {
      std::string path;
      ~removeAudio() {
        if (!path.empty()) (void)base::Env::Default()->Remove(path);
      }
    } cleanup{m.AudioPath};
    const std::string key = m.Key();
    // The bot never sees a note handed over here, so the hand-off records
    // its sender too: the owner's answer needs the sender id to get out.
    Customer from;
    from.Phone = key;
    from.Name = m.Name;
    from.JID = m.SenderID;
    from.Channel = m.Channel;
    from.Account = m.Account;
    if (s.Get("voice") != "on") {
      s.HandoffFrom(from, "[voice note]", "voice notes are off (Settings)");
      return;
    }
    if (m.AudioPath.empty()) {
      s.HandoffFrom(from, "[voice note]", m.Channel + ": this channel cannot fetch voice notes yet");
      return;
    }
    base::Result<std::string> text =
        transcribe ? transcribe(s, m.AudioPath)
                   : base::Result<std::string>(base::Error::New("voice transcription is not part of this build"));
    if (!text.ok()) {
      s.HandoffFrom(from, "[voice note]", "voice: " + text.error().message());
      return;
    }
    base::Logf("voice note from {}: {}", key, *text);
    m.Text = *text;
  }
  (void)b.Handle(base::Background(), m);
}

std::vector<std::string> waAccounts(Store& s) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(s.Get("wa_accounts"), ",")) {
    std::string name(base::TrimSpace(piece));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::string waStoreRoot() {
  std::lock_guard<std::mutex> lock(rootMu());
  return rootValue();
}

void setWaStoreRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(rootMu());
  rootValue() = root;
}

std::shared_ptr<channels::Wacli> newWacli(const std::shared_ptr<Store>& s, const std::string& account) {
  channels::WacliSetup setup;
  setup.Bin = [](const std::string& configured) {
    return helper("wacli", unsetHelperName(configured) ? std::string() : configured);
  };
  setup.StoreRoot = waStoreRoot();
  return newWacli(s, account, setup);
}

ChannelMakers builtChannels() {
  ChannelMakers m;
  m.telegram = [](const std::shared_ptr<Store>& s) -> std::shared_ptr<channels::Channel> {
    std::string api = s->Get("telegram_api");
    std::weak_ptr<Store> weak = s;
    auto tg = std::make_shared<channels::Telegram>(s->Get("telegram_token"), api.empty() ? channels::kTelegramAPI : api, [weak] {
      auto st = weak.lock();
      return st && st->Get("voice") == "on";
    });
    tg->Poll = std::chrono::seconds(25);
    return tg;
  };
  m.webChat = [](const std::shared_ptr<Store>& s) -> std::shared_ptr<channels::Channel> {
    return std::make_shared<channels::WebChat>(s);
  };
  m.whatsapp = [](const std::shared_ptr<Store>& s, const std::string& account) -> std::shared_ptr<channels::Channel> {
    return newWacli(s, account);
  };
  return m;
}

void startTelegram(const std::shared_ptr<Store>& s, channels::Hub& hub, const ChannelMakers& makers) {
  for (const std::shared_ptr<channels::Channel>& ch : hub.List()) {
    if (ch->Name() == "telegram") hub.Remove("telegram", ch->Account());
  }
  if (s->Get("telegram_token").empty()) {
    base::LogLine("telegram: not linked (no bot token)");
    return;
  }
  if (!makers.telegram) {
    base::Logf("telegram: {}", "the Telegram channel is not part of this build");
    return;
  }
  if (base::Error e = hub.Add(makers.telegram(s))) base::Logf("telegram: {}", e.message());
}

void startChannels(const std::shared_ptr<Store>& s, channels::Hub& hub, const ChannelMakers& makers) {
  const std::vector<std::string> accounts = waAccounts(*s);
  if (accounts.empty()) base::LogLine("whatsapp: not linked (no account)");
  for (const std::string& account : accounts) {
    if (!makers.whatsapp) {
      base::Logf("whatsapp {}: {}", account, "the WhatsApp channel is not part of this build");
      continue;
    }
    if (base::Error e = hub.Add(makers.whatsapp(s, account))) base::Logf("whatsapp {}: {}", account, e.message());
  }
  startTelegram(s, hub, makers);
  if (makers.webChat) {
    if (base::Error e = hub.Add(makers.webChat(s))) base::Logf("web chat: {}", e.message());
  }
}

base::Error onSignal(std::function<void()> shutdown) {
  base::Result<std::unique_ptr<base::SignalWaiter>> w =
      base::SignalWaiter::Start([shutdown = std::move(shutdown)](int) {
        if (shutdown) shutdown();
        std::fflush(stdout);  // not every stream: a reader may hold stdin's lock
        std::fflush(stderr);
        std::_Exit(0);
      });
  if (!w.ok()) return w.error();
  // The waiter serves until the process ends.
  (void)w->release();
  return {};
}

void killChildren() {
  const pid_t self = getpid();
  std::vector<pid_t> kids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    base::Result<std::string> read = base::Env::Default()->ReadFile(entry.path().string() + "/stat");
    if (!read.ok()) continue;
    const std::string& stat = *read;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks, so read after
    // the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = base::Fields(stat.substr(close + 1));
    if (f.size() < 3) continue;
    if (std::atoi(f[1].c_str()) != self) continue;
    pid_t pid = std::atoi(name.c_str());
    pid_t pgrp = std::atoi(f[2].c_str());
    if (pgrp == pid) ::kill(-pgrp, SIGKILL);  // a child leading its own group
    ::kill(pid, SIGKILL);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  }
}

bool splitHostPort(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string::npos) return false;  // IPv6 without brackets
  const std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::atoi(p.c_str());
  if (v > 65535) return false;
  *host = h;
  *port = v;
  return true;
}

std::string consoleURLFor(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, &host, &port)) return "http://localhost" + addr;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "localhost" || host == "127.0.0.1") {
    return fmt::format("http://localhost:{}", port);
  }
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

int startShop(const std::string& dir, const std::string& db, const std::string& addr,
              std::function<void()> ready) {
  // Signals go to the waiter alone; every thread started from here on
  // inherits the mask.
  base::BlockShutdownSignals();

  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(std::filesystem::path(base::JoinPath(dir, "wacli")), ec);
  if (!ec) setWaStoreRoot(root.lexically_normal().string());

  std::shared_ptr<Store> store = mustStore(db);

  // What the shut-down stops, filled in as the parts come up. The handler
  // is in place before the model wait: a signal then still ends the model
  // server that is loading.
  struct shutdownState {
    std::mutex mu;
    bool modelStarting = true;            // no stop function for the model yet
    std::function<void()> stopWatch;      // ends the shop-file check
    std::shared_ptr<channels::Hub> hub;             // its channels are removed
    std::function<void()> stopModel;      // ends the model server
  };
  auto state = std::make_shared<shutdownState>();
  // Ends what the shop started; run on a signal and before a fatal exit, so
  // the model server never outlives the shop.
  auto shutdown = [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopWatch) state->stopWatch();
    if (state->hub) state->hub->Close();
    if (state->modelStarting) killChildren();
    else if (state->stopModel) state->stopModel();
  };
  if (base::Error e = onSignal(shutdown)) {
    fatalExit(fmt::format("signals: {}", e.message()));
  }

  Model model = startModel(*store);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->modelStarting = false;
    state->stopModel = model.stop;
  }

  auto hub = std::make_shared<channels::Hub>();
  std::weak_ptr<channels::Hub> weakHub = hub;
  auto guard = NewGuard(hub, store, [weakHub](const Customer& c, bool on) {
    if (auto h = weakHub.lock()) h->Typing(c, on);
  });
  auto bot = std::make_shared<shop::Bot>();
  bot->S = store;
  bot->M = model.brain;
  bot->Send = guard;
  bot->Debug = [](const std::string& line) { base::LogLine(line); };
  bot->Dir = dir;
  // One bound on image decodes for the console's checks and the receipts.
  auto decodes = decodeBudget();
  bot->Decodes = decodes;
  Transcriber transcribe = builtTranscriber();
  hub->SetOnMessage([store, bot, transcribe](const shop::Inbound& m) { receive(*store, *bot, m, transcribe); });

  auto file = openShopFile(store, dir);
  setAfterOrder(store, file, dir);
  (void)WriteOrdersCSV(*store, base::JoinPath(dir, "orders.csv"), store->Env());

  // The shut-down stops the watch and joins its task.
  auto watch = std::make_shared<base::Threads>("vd-shopwatch");
  if (base::Error e = watch->Go([file](const base::Context& ctx) { file->Watch(ctx, std::chrono::seconds(2)); })) {
    base::Logf("products file: {}", e.message());
  }
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->stopWatch = [watch] { watch->Stop(); };
    state->hub = hub;
  }

  startChannels(store, *hub, builtChannels());

  std::string host;
  int port = 0;
  if (!splitHostPort(addr, &host, &port)) fatalAfter(shutdown, fmt::format("web: listen tcp {}: bad address", addr));
  if (host.empty()) host = "127.0.0.1";

  std::shared_ptr<base::Router> router = webRoutes({store, bot, hub, file, dir, decodes});
  base::HttpServer server(webHandler(router), {.BodyLimits = router.get()});
  base::Result<int> bound = server.Bind(host, port);
  if (!bound.ok()) fatalAfter(shutdown, fmt::format("web: {}", bound.error().message()));
  base::Logf("Vendara AI is running: open http://localhost:{}", *bound);
  if (ready) ready();
  base::Error served = server.Serve();
  fatalAfter(shutdown, served ? served.message() : std::string("web: the server stopped"));
}

}  // namespace shop::app
