// Start over: the two console pages that let the owner clear the test data
// (orders, customers, chats and what hangs on them, keeping the shop) or
// delete the whole shop and set up a new one in the setup wizard.
//
//   StartOverRoutes(*router, deps);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /start-over/{kind}   the page "startover" for "clear" or "reset"
//   POST /start-over/{kind}   confirm (and, for reset, disconnect=on): runs it
// Any other kind answers 404 "404 page not found" and changes nothing.
//
// Both operations first write a backup into <data folder>/backups/<local
// time YYYYMMDD-HHMMSS>[-2, -3 ...]: vendara.db (a consistent copy made by
// SQLite's VACUUM INTO) and products.xlsx (a byte copy of the shop file,
// when it exists). No data is deleted before that backup is complete. The
// backup holds the shop's secrets (the Telegram token among the settings),
// so its folders are made 0700 and its files 0600.
//
// Thread-safety: both operations hold the bot's lock (Bot::mu) from start
// to end, so no customer message is handled while data is deleted;
// messages that arrive meanwhile wait for it. Inside that hold they take,
// each for a moment, the store's connection, the hub's lock (disconnect),
// the shop file's lock (Empty and the after-order hook) and whatever the
// clear hooks take; none of those ever waits for the bot's lock. The
// routes hold a copy of the deps.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/os/env.h"
#include "shop/console/web.h"

namespace shop {
class Bot;
class ShopFile;
}  // namespace shop

namespace shop::channels {
class Hub;
}  // namespace shop::channels

namespace shop::console {

// Feedback lines of the form.
inline constexpr const char kStartOverNotConfirmed[] =
    "Nothing was changed: type the shop name or CLEAR to confirm.";
inline constexpr const char kStartOverStopped[] = "Stopped: ";
inline constexpr const char kResetDone[] =
    "The old shop is deleted. Set up your new shop. Backup of the old one: ";
inline constexpr const char kClearDone[] = "Test orders, customers and chats are cleared. Backup: ";

// Callbacks that clearing runs after its transaction committed (the
// commerce endpoint empties its checkout sessions through one). Filled at
// start-up, before serving; only read afterwards.
using ClearHooks = std::vector<std::function<void()>>;

// What start over works on.
struct StartOverDeps {
  App Frame;                                  // the frame: store and page templates
  std::shared_ptr<shop::Bot> Bot;             // whose lock both operations hold; absent: no lock
  std::shared_ptr<channels::Hub> Hub;              // the running channels; may be absent
  std::shared_ptr<ShopFile> File;             // the shop file; absent: nothing to back up or empty
  std::string Dir;                            // the data folder
  std::shared_ptr<ClearHooks> OnClear;        // run by every clearing; may be absent
  base::Env* Env = nullptr;                   // file access (tests fail chosen calls); null: the store's
  std::function<std::time_t()> Now;           // the clock of backup names; absent: the store's
};

// Registers the two start-over routes on `r`. A route that cannot be
// registered ends the process.
void StartOverRoutes(base::Router& r, const StartOverDeps& d);

// True when `confirm`, trimmed, is exactly "CLEAR", or when the trimmed
// shop name is not empty and equals the trimmed confirm text under simple
// Unicode case folding.
bool confirmOK(std::string_view confirm, std::string_view shopName);

// Takes the bot's lock and returns the function that releases it (call it
// once); without a bot nothing is taken and the function does nothing.
[[nodiscard]] std::function<void()> lock(const StartOverDeps& d);

// Writes one backup (see the top) and returns its folder. Errors: the file
// system's (folder), "database backup: <cause>", "products file backup:
// <cause>" (the folder then holds the database copy).
base::Result<std::string> Backup(const StartOverDeps& d);

// Copies the bytes of `from` to `to` (made or emptied, mode 0600). The
// source's error comes back unchanged, so a missing source is recognised
// with Is(base::NotExist()).
base::Error copyFile(base::Env* env, const std::string& from, const std::string& to);

// Under the bot's lock: backup, clearData, the store's after-order hook.
// The backup folder, or the error (a failed backup deletes nothing).
base::Result<std::string> ClearTestData(const StartOverDeps& d);

// The clearing both operations share, without lock and backup: one
// transaction of the clearing statements ("<statement>: <cause>" on the
// first failure), the clear hooks, then the folders invoices and receipts.
base::Error clearData(const StartOverDeps& d);

// Under the bot's lock: backup, clearData, disconnectChannels when
// `disconnect`, a second transaction deleting the catalogue, the web chat's
// test users, the FAQ, the slots and every setting but port (and the
// channel settings unless disconnecting) and seeding the defaults again,
// then the folders images and uploads, the shop file emptied and the
// after-order hook. The backup folder, or the first error.
base::Result<std::string> ResetShop(const StartOverDeps& d, bool disconnect);

// Stops and forgets the WhatsApp and Telegram channels: every configured
// WhatsApp account's channel leaves the hub and its folder under
// <data folder>/wacli goes (only for an acceptable account name); every
// Telegram channel leaves the hub; wa_accounts and telegram_token become
// empty. The web chat keeps running.
void disconnectChannels(const StartOverDeps& d);

// GET /start-over/{kind}.
void startOverPage(const StartOverDeps& d, base::Response& w, base::Request& r);
// POST /start-over/{kind}.
void startOver(const StartOverDeps& d, base::Response& w, base::Request& r);

}  // namespace shop::console
