// The terminal chat.
#include "shop/app/chat.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/log.h"
#include "base/os/signals.h"
#include "base/strings.h"
#include "formats/decode_budget.h"
#include "shop/app/cli.h"
#include "shop/app/compose.h"
#include "shop/console/web.h"
#include "shop/store/db.h"

namespace shop::app {

namespace {

// The longest line read; a longer one ends the reading like the end of input.
constexpr size_t kMaxLine = 64 * 1024;

// Cuts at the last slash of either kind, so "C:\v\a.ogg" gives "a.ogg" on every platform. A path
// ending in a slash gives an empty name.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Error termChannel::Send(const std::string& /*to*/, const std::string& text) {
  // Held for the whole reply, so a reply of several lines is not split by output from another
  // task.
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& line : base::Split(text, "\n")) *out_ << "shop> " << line << "\n";
  out_->flush();
  return {};
}

base::Error termChannel::SendImage(const std::string& to, const std::string& path, const std::string& caption) {
  (void)Send(to, caption);
  std::string shown = path;
  for (char& c : shown) {
    if (c == '\\') c = '/';
  }
  // Taken only after Send has returned: Send locks mu_ itself, and a std::mutex must not be locked
  // twice by one thread.
  std::lock_guard<std::mutex> lock(mu_);
  *out_ << "shop> [image] " << shown << "\n";
  out_->flush();
  return {};
}

base::Error termChannel::Start(const base::Context& /*ctx*/, channels::MessageFunc /*onMessage*/) { return {}; }

void termChannel::print(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  *out_ << text;
  out_->flush();
}

int chat(const ChatOptions& opts, std::istream& in, std::ostream& out) {
  // Comes before the steps that may start threads, because a new thread inherits the signal mask
  // of its creator.
  base::BlockShutdownSignals();
  std::shared_ptr<Store> store = mustStore(opts.db);

  // The handler is in place before the model wait, so a signal during it
  // also ends the model server that is loading.
  struct modelState {
    std::mutex mu;
    bool starting = true;          // no stop function yet
    std::function<void()> stop;    // ends the model server
  };
  // The handler captures its own reference, so the state lives as long as the handler does and
  // does not depend on this function's locals.
  auto state = std::make_shared<modelState>();
  if (base::Error e = onSignal([state] {
        std::lock_guard<std::mutex> lock(state->mu);
        // Until startModel returns there is no stop function to call, so the children are ended
        // directly; afterwards the model's own stop is used.
        if (state->starting) killChildren();
        else if (state->stop) state->stop();
      })) {
    base::Logf("signals: {}", e.message());
    std::fflush(stdout);  // not every stream: a reader may hold stdin's lock
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush open streams, hence the two
    // explicit flushes before it.
    std::_Exit(1);
  }
  Model model = startModel(*store);
  {
    // Flag and function change under one lock, so the handler cannot see `starting` cleared before
    // the stop function is in place. The lock is not held during startModel, which would keep the
    // handler waiting.
    std::lock_guard<std::mutex> lock(state->mu);
    state->starting = false;
    state->stop = model.stop;
  }

  auto term = std::make_shared<termChannel>(out);
  auto hub = std::make_shared<channels::Hub>();
  (void)hub->Add(term);

  auto bot = std::make_shared<shop::Bot>();
  bot->S = store;
  bot->M = model.brain;
  bot->Send = hub;
  // One bound on image decodes for the console's checks and the receipts.
  auto decodes = decodeBudget();
  bot->Decodes = decodes;
  if (!opts.quiet) {
    bot->Debug = [term](const std::string& line) { term->print("      [" + line + "]\n"); };
  }

  std::unique_ptr<base::Threads> console;  // serves the owner page until the chat ends
  if (!opts.http.empty()) {
    const std::string dir = base::DirName(opts.db);
    auto file = openShopFile(store, dir);
    setAfterOrder(store, file, dir);
    // The console lives until the chat ends.
    std::shared_ptr<base::Router> router = webRoutes({store, bot, hub, file, dir, decodes});
    console = console::serveHTTP(opts.http, webHandler(router), {}, {.BodyLimits = router.get()});
    term->print(fmt::format("vendara chat as {} ({}). Owner page: {}  Type a message, Ctrl-D to quit.\n",
                            opts.name, opts.phone, consoleURLFor(opts.http)));
  }

  // A transcriber given in the options wins. The result may still be empty, and then each voice
  // line reports an error while the chat goes on.
  Transcriber transcribe = opts.transcribe ? opts.transcribe : builtTranscriber();
  // Typed lines and transcripts are both built here with the same sender id and phone, so the bot
  // sees them as coming from one customer.
  auto message = [&](const std::string& text) {
    shop::Inbound m;
    m.Channel = "terminal";
    m.Account = "chat";
    m.SenderID = opts.phone;
    m.Phone = opts.phone;
    m.Name = opts.name;
    m.Text = text;
    return m;
  };

  std::string raw;
  while (std::getline(in, raw)) {
    // Tested on the raw line, before trimming: 65536 bytes are accepted, 65537 end the chat by way
    // of the model stop below.
    if (raw.size() > kMaxLine) break;
    std::string_view view = raw;
    // Removed before trimming, since the mark is not a blank and would hide blanks, a "#" or
    // "voice:" behind it. substr shortens its range on lines under three bytes.
    if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    std::string line(base::TrimSpace(view));
    if (line.empty()) continue;

    if (line.rfind("voice:", 0) == 0) {
      // 6 is the length of "voice:", so "voice: a.ogg" gives "a.ogg".
      std::string path(base::TrimSpace(std::string_view(line).substr(6)));
      base::Result<std::string> heard =
          transcribe ? transcribe(*store, path)
                     : base::Result<std::string>(base::Error::New("voice transcription is not part of this build"));
      term->print("\ncustomer> [voice note " + baseName(path) + "]\n");
      if (!heard.ok()) {
        term->print("      [voice: " + heard.error().message() + "]\n");
        // A failed transcription sends nothing to the bot.
        continue;
      }
      term->print("      [heard: " + *heard + "]\n");
      (void)bot->Handle(base::Background(), message(*heard));
      continue;
    }
    // Reading the first character is valid because empty lines were skipped above.
    if (line[0] == '#') {
      term->print(line + "\n");
      continue;
    }
    term->print("\ncustomer> " + line + "\n");
    // The steady clock is not affected by changes to the system time. The figure covers the bot's
    // handling only.
    auto start = std::chrono::steady_clock::now();
    (void)bot->Handle(base::Background(), message(line));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out << fmt::format("      ({:.2f}s)\n", secs);
    out.flush();
  }
  // Called without a test, so startModel has to return a stop function in every case; calling an
  // empty std::function throws.
  model.stop();
  return 0;
}

}  // namespace shop::app
