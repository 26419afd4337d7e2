// The chat channels block of the console: every running chat channel and
// its state, WhatsApp numbers connected by pairing a phone through a QR
// code, linked again or removed, and the Telegram bot connected or removed.
// The block (template "channels") is shown by the settings page and by
// wizard step 4, which call `channelData` for its data and set "Ret"
// ("settings" or "setup"); its forms go back there through `ret`.
//
//   ChannelsRoutes(*router, deps);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   POST /channels/whatsapp                 account (may be empty): connect a number
//   POST /channels/whatsapp/{acct}/link     pair the number's phone again
//   POST /channels/whatsapp/{acct}/remove   forget the number, stop its channel
//   GET  /channels/whatsapp/{acct}/qr.png   the pairing code as a 300x300 QR PNG
//   POST /channels/telegram                 token, remove: save or remove the bot
// Every form answers 303 to `ret` with one feedback line in "msg".
//
// The configured WhatsApp numbers are the setting wa_accounts (account
// names joined by ","); the Telegram bot is the setting telegram_token,
// kept in the database (mode 0600). The token is a secret: the page shows
// only its masked form (bot id and ":****"), the password field is never
// filled in, and no feedback or log line holds it.
//
// Thread-safety: the handlers take no lock of their own beyond the hub's
// and the store's. Each change of wa_accounts reads, edits and writes the
// list inside one store transaction, so two changes at the same moment
// are serialised and neither loses a name. The routes hold a copy of the
// deps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/template/template.h"
#include "shop/console/web.h"

namespace shop {
class Store;
}  // namespace shop

namespace shop::channels {
class Hub;
class Wacli;
}  // namespace shop::channels

namespace shop::console {

// Feedback lines of the forms.
inline constexpr const char kBadWAName[] = "That name cannot be used for a number.";
inline constexpr const char kChannelsNotRunning[] = "Chat channels are not running.";
inline constexpr const char kWACannotStart[] = "WhatsApp cannot start: ";
inline constexpr const char kWAPairingFirst[] =
    "Getting a pairing code. Open WhatsApp on the spare phone and get ready to scan.";
inline constexpr const char kWANotRunning[] = "That number is not running.";
inline constexpr const char kWAPairingAgain[] = "Getting a pairing code.";
inline constexpr const char kWARemoved[] =
    "Removed. To unlink it on the phone too: WhatsApp > Settings > Linked devices.";
inline constexpr const char kTGPaste[] = "Paste the token from @BotFather.";
inline constexpr const char kTGBadToken[] = "That does not look like a bot token (it looks like 123456:ABC...).";
inline constexpr const char kTGSaved[] = "Telegram saved.";
// Status of a configured WhatsApp number whose channel is not in the hub.
inline constexpr const char kWANotInstalled[] = "not running: the WhatsApp helper (wacli) is not installed";

// What the channel routes and the block work with.
struct ChannelsDeps {
  App Frame;                     // the frame: store and page templates
  std::shared_ptr<channels::Hub> Hub;  // the running channels; absent: "not running"
  // The WhatsApp channel of one account as the program builds it (built,
  // not started); absent: this build has no WhatsApp channel.
  std::function<std::shared_ptr<channels::Wacli>(const std::string& account)> NewWhatsApp;
  // Restarts Telegram from the stored token (stops every Telegram channel,
  // starts one when a token is stored); absent: nothing is restarted.
  std::function<void()> StartTelegram;
};

// One line of the channels block.
struct chanRow {
  std::string Name;     // "whatsapp", "telegram" or "web"
  std::string Account;  // the WhatsApp account, the Telegram bot id, "local"
  std::string Label;    // what the owner reads
  std::string Status;   // the channel's status line
  bool QR = false;      // a pairing code waits to be scanned
  bool Linkable = false;  // a running WhatsApp channel: can be linked again
};

// Registers the five channel routes on `r`. A route that cannot be
// registered ends the process.
void ChannelsRoutes(base::Router& r, const ChannelsDeps& d);

// The WhatsApp account names of wa_accounts: split at ",", trimmed, empty
// pieces dropped, in order.
std::vector<std::string> waAccountNames(Store& s);

// Edits wa_accounts inside one transaction: reads the names, lets `edit`
// change them, writes them joined with ",". The store's error on failure
// (nothing written).
base::Error editWAAccounts(Store& s, const std::function<void(std::vector<std::string>&)>& edit);

// The rows: no hub, none; else every running channel but the terminal in
// the hub's order, then each configured WhatsApp account without a
// running channel (status kWANotInstalled).
std::vector<chanRow> channelRows(const ChannelsDeps& d);

// A row shows a pairing code or a status beginning "starting the link".
bool pairing(const std::vector<chanRow>& rows);

// Adds Chans, TG (the masked token), NextWA and Refresh to `data`.
void channelData(const ChannelsDeps& d, base::TemplateMap& data);

// "shop<n>" for the smallest n from 1 not among the configured accounts.
std::string nextWAName(Store& s);

// The running WhatsApp channel of `account`, or null (none, or no hub).
std::shared_ptr<channels::Wacli> wacliOf(const ChannelsDeps& d, const std::string& account);

// The route handlers.
void addWhatsApp(const ChannelsDeps& d, base::Response& w, base::Request& r);
void linkWhatsApp(const ChannelsDeps& d, base::Response& w, base::Request& r);
void removeWhatsApp(const ChannelsDeps& d, base::Response& w, base::Request& r);
void saveTelegram(const ChannelsDeps& d, base::Response& w, base::Request& r);
void waQR(const ChannelsDeps& d, base::Response& w, base::Request& r);

}  // namespace shop::console
