/*
 * Carries out the two deleting operations, clear and reset, once the owner has confirmed by
 * typing. startOver checks the kind and the confirmation, then calls ClearTestData or ResetShop;
 * both take the bot's lock, write the backup and run clearData, and a reset goes on to the
 * channels, the settings, the picture folders and the shop file. That order is the protection: a
 * failed backup returns before the first deletion. A later error stops the remaining steps without
 * undoing the earlier ones, and its text goes back to the form.
 */
#include "shop/console/start_over.h"

#include <time.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/template/template.h"
#include "base/unicase.h"
#include "shop/bot/bot.h"
#include "shop/channels/channel.h"
#include "shop/channels/whatsapp.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateMap;

namespace {

// Calls the release `lock` gave when the operation ends, however it ends.
struct releaseAtEnd {
  std::function<void()> release;  // from lock()
  // Needs no test for an empty function: lock() returns a callable one even without a bot.
  ~releaseAtEnd() { release(); }
};

// Both handlers ask this first, since the route pattern lets other words through as {kind}.
bool knownKind(const std::string& kind) { return kind == "clear" || kind == "reset"; }

// Lies beside the folders that clearing and reset delete, not inside one of them, so earlier
// backups survive both operations.
std::string backupsDir(const StartOverDeps& d) { return base::JoinPath(d.Dir, "backups"); }

// The deps' file access, else the store's.
base::Env* envOf(const StartOverDeps& d) { return d.Env != nullptr ? d.Env : d.Frame.S->Env(); }

// Called as the last step, while the bot's lock is still held, so the hook sees the data after the
// deletion and must not take that lock.
void afterOrder(const StartOverDeps& d) {
  if (d.Frame.S->AfterOrder) d.Frame.S->AfterOrder();
}

}  // namespace

// "CLEAR" counts in capitals only, so "clear" is refused unless the shop has that name.
bool confirmOK(std::string_view confirm, std::string_view shopName) {
  const std::string_view c = base::TrimSpace(confirm);
  if (c == "CLEAR") return true;
  const std::string_view name = base::TrimSpace(shopName);
  // Without the empty test, a shop with no name would be confirmed by an empty field. Case does
  // not matter here: "my shop" confirms "My Shop".
  return !name.empty() && base::EqualFoldUnicode(c, name);
}

// The mutex is not recursive, so a thread that already holds it must not call this, and the
// release must run on the thread that took the lock.
std::function<void()> lock(const StartOverDeps& d) {
  if (!d.Bot) return [] {};
  // A std::function must be copyable and a unique_lock is not, so the lock sits behind a
  // shared_ptr that all copies share.
  auto held = std::make_shared<std::unique_lock<std::mutex>>(d.Bot->mu);
  std::shared_ptr<shop::Bot> bot = d.Bot;  // the mutex lives as long as the release
  return [held, bot] {
    // unlock() throws when the lock is no longer held; the test turns a second call into a no-op.
    if (held->owns_lock()) held->unlock();
  };
}

// Reads the whole source into memory before opening the target, so a missing source neither
// creates nor empties `to`.
base::Error copyFile(base::Env* env, const std::string& from, const std::string& to) {
  base::Result<std::string> data = env->ReadFile(from);
  if (!data.ok()) return data.error();
  auto out = env->NewWritableFile(to, base::OpenFor::kTruncate, 0600);
  if (!out.ok()) return out.error();
  base::Error first = (*out)->Append(*data);
  // Closed even after a failed Append. The Append error is the one reported; otherwise a Close
  // error counts, since a write may fail only then.
  base::Error closed = (*out)->Close();
  return first ? first : closed;
}

base::Result<std::string> Backup(const StartOverDeps& d) {
  base::Env* env = envOf(d);
  const std::time_t t = d.Now ? d.Now() : static_cast<std::time_t>(d.Frame.S->Now().Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string first = base::JoinPath(backupsDir(d), stamp);
  std::string folder = first;
  // Two backups in the same second need different names. Each try starts from `first`, so the
  // names run S, S-2, S-3 and not S-2-3.
  for (int n = 2;; ++n) {
    base::Result<base::FileInfo> fi = env->Stat(folder);
    // A status that cannot be read ends the search: the error is reported
    // rather than trying names for ever.
    if (!fi.ok()) return fi.error();
    if (!fi->exists) break;
    folder = fmt::format("{}-{}", first, n);
  }
  // Also makes the parent folder "backups" when it is not there yet.
  if (base::Error e = env->MkdirAll(folder, 0700)) return e;

  // VACUUM INTO takes a file that does not exist or is empty: made first
  // with the mode the backup's secrets need.
  const std::string db = base::JoinPath(folder, "vendara.db");
  {
    auto f = env->NewWritableFile(db, base::OpenFor::kNew, 0600);
    if (!f.ok()) return base::Error::Wrap("database backup", f.error());
    if (base::Error e = (*f)->Close()) return base::Error::Wrap("database backup", e);
  }
  if (base::Error e = d.Frame.S->Backup(db)) {
    (void)env->Remove(db);  // an empty copy must not pass for a backup
    return base::Error::Wrap("database backup", e);
  }
  if (!d.File) return folder;
  base::Error e = copyFile(env, d.File->Path, base::JoinPath(folder, "products.xlsx"));
  // A shop file that does not exist is no failure: the database copy alone is then the backup. Any
  // other error fails the backup, so the callers delete nothing.
  if (e && !e.Is(base::NotExist())) return base::Error::Wrap("products file backup", e);
  return folder;
}

// The database goes first: if its transaction fails, neither the hooks nor the folders are
// touched.
base::Error clearData(const StartOverDeps& d) {
  if (base::Error e = d.Frame.S->ClearTestData()) return e;
  if (d.OnClear) {
    for (const auto& hook : *d.OnClear) {
      if (hook) hook();
    }
  }
  for (const char* sub : {"invoices", "receipts"}) {
    if (base::Error e = envOf(d)->RemoveAll(base::JoinPath(d.Dir, sub))) return e;
  }
  return {};
}

base::Result<std::string> ClearTestData(const StartOverDeps& d) {
  // Needs a name: an unnamed object would release the lock at the end of this line. Declared
  // first, it is destroyed at every return, after the work is done.
  const releaseAtEnd held{lock(d)};
  base::Result<std::string> folder = Backup(d);
  if (!folder.ok()) return folder.error();
  if (base::Error e = clearData(d)) return e;
  afterOrder(d);
  return folder;
}

void disconnectChannels(const StartOverDeps& d) {
  Store& s = *d.Frame.S;
  // Blank pieces are skipped: "a, ,b" gives the accounts "a" and "b". Each channel leaves the hub
  // before its folder is deleted.
  for (const std::string& piece : base::Split(s.Get("wa_accounts"), ",")) {
    const std::string acct(base::TrimSpace(piece));
    if (acct.empty()) continue;
    if (d.Hub) d.Hub->Remove("whatsapp", acct);
    // Only an acceptable name becomes a path below the data folder.
    if (channels::validWacliAccount(acct)) {
      (void)envOf(d)->RemoveAll(base::JoinPath(base::JoinPath(d.Dir, "wacli"), acct));  // best effort
    }
  }
  if (d.Hub) {
    // Telegram channels are found by asking the hub, as no setting lists their accounts.
    for (const std::shared_ptr<channels::Channel>& ch : d.Hub->List()) {
      if (ch->Name() == "telegram") d.Hub->Remove("telegram", ch->Account());
    }
  }
  (void)s.Set("wa_accounts", "");     // best effort: the channels are stopped already
  (void)s.Set("telegram_token", "");  // best effort
}

base::Result<std::string> ResetShop(const StartOverDeps& d, bool disconnect) {
  const releaseAtEnd held{lock(d)};
  base::Result<std::string> folder = Backup(d);
  if (!folder.ok()) return folder.error();
  if (base::Error e = clearData(d)) return e;

  // The names of the settings that the store's reset leaves in place.
  std::vector<std::string> keep = {"port"};
  // Has to come before the store's reset: disconnectChannels reads the account list from
  // wa_accounts, which that reset deletes when it is not in `keep`.
  if (disconnect) {
    disconnectChannels(d);
  } else {
    keep.push_back("wa_accounts");
    keep.push_back("telegram_token");
  }
  if (base::Error e = d.Frame.S->ResetShop(keep)) return e;
  for (const char* sub : {"images", "uploads"}) {
    if (base::Error e = envOf(d)->RemoveAll(base::JoinPath(d.Dir, sub))) return e;
  }
  if (d.File) {
    if (base::Error e = d.File->Empty()) return e;
  }
  afterOrder(d);
  return folder;
}

void startOverPage(const StartOverDeps& d, Response& w, Request& r) {
  const std::string kind = r.PathValue("kind");
  if (!knownKind(kind)) {
    w.Error(404, "404 page not found");
    return;
  }
  d.Frame.page(w, "startover", TemplateMap{{"Kind", kind}, {"Msg", r.Query("msg")}, {"Backups", backupsDir(d)}});
}

// Kind and confirmation are both checked before an operation starts, so a wrong entry takes no
// lock and writes no backup.
void startOver(const StartOverDeps& d, Response& w, Request& r) {
  const std::string kind = r.PathValue("kind");
  if (!knownKind(kind)) {
    w.Error(404, "404 page not found");
    return;
  }
  const std::string here = "/start-over/" + kind;
  if (!confirmOK(r.FormValue("confirm"), d.Frame.S->Get("shop_name"))) {
    back(w, r, here, kStartOverNotConfirmed);
    return;
  }
  if (kind == "reset") {
    // A browser leaves an unticked box out of the form, so a missing field means the channels stay
    // connected.
    base::Result<std::string> folder = ResetShop(d, r.FormValue("disconnect") == "on");
    if (!folder.ok()) {
      back(w, r, here, kStartOverStopped + folder.error().message());
      return;
    }
    // After a reset the owner starts again at step 1 of the wizard; the message names the backup
    // folder.
    back(w, r, "/setup/1", kResetDone + *folder);
    return;
  }
  base::Result<std::string> folder = ClearTestData(d);
  if (!folder.ok()) {
    back(w, r, here, kStartOverStopped + folder.error().message());
    return;
  }
  back(w, r, "/orders", kClearDone + *folder);
}

// The handlers' copies of the deps share ownership of the bot, the hub and the shop file, which
// therefore live as long as the routes do.
void StartOverRoutes(base::Router& r, const StartOverDeps& d) {
  struct Route {
    const char* pattern;                           // method and path
    std::function<void(Request&, Response&)> fn;   // what answers it
  };
  const Route routes[] = {
      {"GET /start-over/{kind}", [d](Request& q, Response& w) { startOverPage(d, w, q); }},
      {"POST /start-over/{kind}", [d](Request& q, Response& w) { startOver(d, w, q); }},
  };
  for (const Route& route : routes) {
    handleConsoleRoute(r, route.pattern, route.fn);
  }
}

}  // namespace shop::console
