// The running shop: start-up, the road of every customer message into the
// bot, and the shut-down on a signal.
//
// `startShop` assembles the shop in a fixed order and then serves the web
// application until the process ends:
//
//   store -> signal handler -> model server (health wait, up to 90 s)
//   -> hub, guard and bot -> products.xlsx -> after-order hook and one
//   orders.csv -> shop-file check every 2 s -> channels -> listener
//   -> "Vendara AI is running: open http://localhost:<port>"
//   -> ready hook -> serving
//
// The signal handler is installed before the model wait so that an
// interrupt or terminate signal that comes while the model server is still
// loading ends that server too, instead of leaving it behind. The shut-down
// stops only what exists at that moment (shop-file check, channels, model
// server, in that order) and ends the process with exit code 0.
//
// When the model server cannot be had, the shop runs with a `noBrain`: the
// state steps and built-in rules still answer, and everything that needs
// the model is handed over to the owner.
//
// The channels a build carries are given as `ChannelMakers`; one left
// empty is a channel this build does not have (it is then not started).
// The same holds for voice transcription (`Transcriber`): without one, a
// voice note that would be transcribed is handed over with the reason
// "voice: " and the missing-transcription error.
//
// Thread-safety: `startShop` runs once on the main thread and never
// returns. `receive` runs on the task of the channel that delivered the
// message; the bot serialises messages itself. `waAccounts`,
// `startTelegram` and `startChannels` may be called from any thread (the
// console calls `startTelegram` after the owner saves a token).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "shop/bot/bot.h"

namespace shop {
class Store;
}

namespace shop::channels {
class Hub;
class Channel;
class Wacli;
}  // namespace shop::channels

namespace shop::app {

// The brain that cannot think: every Run returns an empty result and the
// error it was made with, so the bot hands the message over.
class noBrain : public shop::Brain {
 public:
  explicit noBrain(base::Error err) : err_(std::move(err)) {}
  std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& text,
                                                   const corvantix::Toolkit* tk) override;

 private:
  base::Error err_;  // returned by every Run
};

// The model as the shop gets it: a brain that is always usable and the
// function that ends its server (does nothing for a noBrain).
struct Model {
  std::shared_ptr<shop::Brain> brain;  // the brain for the bot
  std::function<void()> stop;          // ends the model server
};

// Starts the model server and its brain from the store's settings. On
// failure logs "model: <error> (customers are handed to you until the model
// starts)" and gives a noBrain holding that error. No later attempt is
// made.
Model startModel(Store& s);

// Turns a voice-note file into text.
using Transcriber = std::function<base::Result<std::string>(Store& s, const std::string& audioPath)>;

// The transcription of this build: whisper.cpp with one speech model state
// per call (shop/app/voice.h); each start calls it once.
Transcriber builtTranscriber();

// The hub's message callback: the voice-note gate, then Handle of the bot
// with a background context. A voice note's audio file is deleted before
// this returns, whatever happened. A voice note is handed over with the
// text "[voice note]" and goes no further when the setting `voice` is not
// exactly "on" (reason "voice notes are off (Settings)"), when it carries
// no audio file ("<channel>: this channel cannot fetch voice notes yet") or
// when transcription fails or is missing ("voice: <error>"); otherwise its
// transcript replaces the message text (logged as "voice note from <key>:
// <transcript>").
void receive(Store& s, shop::Bot& b, shop::Inbound m, const Transcriber& transcribe);

// The WhatsApp account names of the setting `wa_accounts`: split at ",",
// each trimmed, empty pieces dropped, in order.
std::vector<std::string> waAccounts(Store& s);

// The WhatsApp store root: the absolute form of "<data folder>/wacli", set
// once by startShop before any channel exists; empty before.
std::string waStoreRoot();
void setWaStoreRoot(const std::string& root);

// The WhatsApp channel of one account as the program builds it: the
// executable from `wacli_bin` (a name that counts as not set, or empty: the
// stored copy), the store folder under waStoreRoot. Built, not started.
std::shared_ptr<channels::Wacli> newWacli(const std::shared_ptr<Store>& s, const std::string& account);

// Builders of the channels a build carries. A member left empty is a
// channel this build does not have.
struct ChannelMakers {
  // The WhatsApp channel of one account (built, not started).
  std::function<std::shared_ptr<channels::Channel>(const std::shared_ptr<Store>& s, const std::string& account)> whatsapp;
  // The Telegram channel for the store's settings (token, endpoint, voice).
  std::function<std::shared_ptr<channels::Channel>(const std::shared_ptr<Store>& s)> telegram;
  // The local web chat on the store.
  std::function<std::shared_ptr<channels::Channel>(const std::shared_ptr<Store>& s)> webChat;
};

// The channels this build carries.
ChannelMakers builtChannels();

// Restarts Telegram: removes every running "telegram" channel from the
// hub, then, when the setting `telegram_token` is not empty, adds a new one
// (a failure is logged as "telegram: <error>").
void startTelegram(const std::shared_ptr<Store>& s, channels::Hub& hub, const ChannelMakers& makers);

// Starts the configured channels: one WhatsApp channel per account of
// waAccounts ("whatsapp <account>: <error>" on failure, the next still
// starts), Telegram, then the web chat ("web chat: <error>"). Failures are
// logged and do not stop the start-up.
void startChannels(const std::shared_ptr<Store>& s, channels::Hub& hub, const ChannelMakers& makers);

// Installs the shut-down on SIGINT and SIGTERM: the first signal runs
// `shutdown` on a task of its own and ends the process with exit code 0;
// later signals are dropped. The signals must have been blocked
// (base::BlockShutdownSignals) before any thread was started.
base::Error onSignal(std::function<void()> shutdown);

// Kills the process group of every child process of this process (Linux:
// read from /proc) and reaps them. The shut-down uses it while the model
// server is still coming up and no stop function exists yet.
void killChildren();

// Splits "host:port" ("[::1]:80", ":8081"); false when it does not read.
bool splitHostPort(const std::string& addr, std::string* host, int* port);

// The URL at which the console on `addr` is reached from this computer:
// "http://localhost:<port>" when the host is empty, a wildcard, "localhost"
// or "127.0.0.1", else "http://<host>:<port>" (IPv6 in brackets). An
// address that does not read is appended to "http://localhost" as it is.
std::string consoleURLFor(const std::string& addr);

// The shop in the foreground (serve and the double-click start): files in
// `dir`, database `db`, listening on `addr` (an empty host is 127.0.0.1).
// `ready` (may be empty) runs once the listener is open. Never returns: the
// process ends fatally (exit code 1: database, listener, server failure)
// or by a signal (exit code 0).
int startShop(const std::string& dir, const std::string& db, const std::string& addr,
              std::function<void()> ready);

}  // namespace shop::app
