// The Telegram channel: one Telegram bot talking to the Bot API.
//
// The channel long-polls "getUpdates" on a task of its own, turns private
// messages of people into `shop::Inbound` records for the hub's callback
// (on the polling task, so the next poll waits until the bot has answered
// the batch), downloads voice notes when the shop transcribes them, and
// sends text replies, photos with captions and the typing indicator.
//
//   auto tg = std::make_shared<shop::channels::Telegram>(token, api, voiceOn);
//   if (base::Error e = hub.Add(tg)) base::Logf("telegram: {}", e);
//
// Messages that waited at the Bot API while the shop was not polling are
// skipped at start and never answered. Bot API failures never stop the
// loop: "getMe" is retried every 30 seconds and polling every 5 seconds
// until the channel's context ends; a request under way is cut off then.
//
// The bot token is a secret: no status, error or log line holds it; where
// it would appear, `MaskToken` of it stands instead.
//
// Thread-safety: Send, SendImage, Typing and Status may be called from any
// thread while the loop runs; one lock guards the status and the user name
// and is never held during a request. The object must be owned by a
// std::shared_ptr (the loop task keeps it alive until it ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/os/env.h"
#include "base/threads.h"
#include "shop/channels/channel.h"
#include "shop/bot/bot.h"

namespace shop::channels {

// The public Bot API endpoint, used when the setting `telegram_api` is empty.
inline constexpr const char kTelegramAPI[] = "https://api.telegram.org";

// The most of a voice note that is downloaded.
inline constexpr size_t kMaxVoiceBytes = size_t{20} << 20;

// The token as shown to people: "" for "", the bot id followed by ":****"
// when the token has a ":", "****" otherwise.
std::string MaskToken(const std::string& token);

// A shared location of a message.
struct tgLocation {
  double Latitude = 0;   // "latitude", degrees
  double Longitude = 0;  // "longitude", degrees
};

// The message of one update, with the members the channel reads.
struct tgMessage {
  int64_t Date = 0;                        // "date", seconds since 1970 UTC
  std::string Text;                        // "text"
  int64_t ChatID = 0;                      // "chat"."id"
  std::string ChatType;                    // "chat"."type"
  bool FromBot = false;                    // "from"."is_bot"
  std::string FirstName;                   // "from"."first_name"
  std::string LastName;                    // "from"."last_name"
  std::string Username;                    // "from"."username"
  std::optional<std::string> VoiceFileID;  // "voice"."file_id" when a voice note
  std::optional<tgLocation> Location;      // "location"
  bool HasVenue = false;                   // "venue" present
  std::string VenueTitle;                  // "venue"."title"
  std::string VenueAddress;                // "venue"."address"
};

// One element of a "getUpdates" result.
struct tgUpdate {
  int64_t UpdateID = 0;              // "update_id"
  std::optional<tgMessage> Message;  // "message"
};

// Reads a "getUpdates" result; a member of the wrong type is an error.
// Member names match without regard to letter case; other members are
// ignored.
base::Result<std::vector<tgUpdate>> parseUpdates(const base::Json& result);

// The channel of one Telegram bot.
class Telegram : public Channel, public shop::Typer, public std::enable_shared_from_this<Telegram> {
 public:
  // A channel for the bot `token` at the Bot API `base` (empty: the public
  // endpoint); `voice` tells whether voice notes are fetched (null: never).
  Telegram(std::string token, std::string base, std::function<bool()> voice);

  // "telegram".
  std::string Name() override;
  // The bot id: the token up to its first ":" (the whole token without one).
  std::string Account() override;
  // Fails with "no bot token" when Token is empty; otherwise starts the
  // polling loop on its own task, which ends when `ctx` ends.
  base::Error Start(const base::Context& ctx, MessageFunc onMessage) override;
  // "connected as @<user>" when connected and the user name is known,
  // otherwise the status text ("starting", "not connected: ...",
  // "connected", "reconnecting: ...").
  std::string Status() override;
  // "sendMessage" of `text` to the chat `chat` (only the client's 60-second
  // limit bounds it).
  base::Error Send(const std::string& chat, const std::string& text) override;
  // "sendPhoto": the file at `path` uploaded as a multipart form with the
  // caption. An unreadable file is returned unchanged.
  base::Error SendImage(const std::string& chat, const std::string& path, const std::string& caption) override;
  // When on, "sendChatAction" "typing"; off does nothing. Errors are ignored.
  void Typing(const std::string& chat, bool on) override;

  // Waits up to `timeout` until no loop started by Start runs any more;
  // true when none does (shut-down and tests).
  bool WaitStopped(std::chrono::milliseconds timeout);

  std::string Token;                          // the bot token as entered
  std::string Base;                           // the Bot API base address
  std::function<bool()> Voice;                // fetch voice notes?
  std::chrono::seconds Poll{25};              // long-poll time
  std::chrono::milliseconds meRetry{30000};   // wait after a failed getMe
  std::chrono::milliseconds pollRetry{5000};  // wait after a failed poll
  base::Env* Files = base::Env::Default();    // where voice notes are written

 private:
  // Sets the status text under the lock.
  void set(std::string text);
  // POSTs `body` (or the multipart form) to the method; with `result` set,
  // decodes "result" into it.
  base::Error call(const base::Context& ctx, const std::string& method, std::string body,
                   const std::string& contentType, base::Json* result,
                   std::vector<base::MultipartPart> multipart = {});
  // call() with `payload` encoded as JSON (null when absent).
  base::Error callJSON(const base::Context& ctx, const std::string& method,
                       const std::optional<base::Json>& payload, base::Json* result);
  // The error with the request's address dropped and the token masked.
  base::Error scrub(const base::Error& err) const;
  // The channel's one task.
  void loop(const base::Context& ctx, const MessageFunc& onMessage);
  // The Inbound of an update, or none.
  std::optional<shop::Inbound> inbound(const base::Context& ctx, const tgUpdate& u);
  // Fetches a voice file into a new temporary file; its path.
  base::Result<std::string> download(const base::Context& ctx, const std::string& fileID);
  // Base "/bot" Token "/" method.
  std::string methodURL(const std::string& method) const;

  std::mutex mu;                         // guards status, user and running
  std::string status = "starting";       // the one-line status text
  std::string user;                      // the bot's user name once known
  int running = 0;                       // loops started and not yet ended
  std::condition_variable stopped;       // signalled when a loop ends
  std::shared_ptr<base::HttpClient> hc;  // 60 seconds per whole request
  base::Threads threads{"vd-telegram"};  // the polling loop; last, so stopped first
};

}  // namespace shop::channels
