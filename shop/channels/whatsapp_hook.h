// The one local webhook receiver of every WhatsApp account's follower, the
// voice-note wait, and the pause the channels' loops use.
//
// Each follower (shop/channels/whatsapp.h) posts every message it receives to
// "http://127.0.0.1:<port>/wacli/<account>", signed with the header
// "X-Wacli-Signature: sha256=<hex HMAC-SHA-256 of the body>" under a secret
// made when the receiver starts (24 random bytes as 48 hex characters, kept
// in memory only). A POST under "/wacli/" whose signature matches is
// answered 200 with an empty body at once and, when the account runs,
// delivered afterwards on a task of its own; everything else is answered
// 403 "forbidden" and leaves no trace.
//
//   if (base::Error e = waHook().start()) return e;
//   std::string url = waHook().url("shop1");
//
// There is one receiver per process; it starts on first use and is never
// stopped. Its start error is kept: after a failed start every account
// refuses to start until the program restarts.
//
// Thread-safety: every operation may be called from any thread. One lock
// guards the account table and is held for one read or write at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_server.h"
#include "base/os/env.h"

namespace shop::channels {

class Wacli;

// The most of a webhook body that is read.
inline constexpr size_t kWacliMaxBody = size_t{1} << 20;

// An attached media item of a webhook post.
struct waMedia {
  std::string Type;     // "audio", "image", ...
  std::string Caption;  // the caption
};

// A shared location of a webhook post.
struct waLocation {
  double Latitude = 0;   // degrees
  double Longitude = 0;  // degrees
  std::string Name;      // the place's name
  std::string Address;   // its address
};

// The body of one webhook post, with the members delivery reads.
struct wacliMessage {
  std::string EventType;                    // "message" or "" for messages
  std::string Chat;                         // the chat's id, the reply address
  std::string ID;                           // the message id
  std::optional<std::chrono::system_clock::time_point> Timestamp;  // when sent; none for the zero time
  bool FromMe = false;                      // sent by this account
  std::string Text;                         // the message text
  std::string PushName;                     // the sender's display name
  std::string ChatName;                     // the chat's name
  std::optional<waMedia> Media;             // an attached media item
  std::optional<waLocation> Location;       // a shared location
};

// Decodes one webhook body with the strict record reader: names matched
// exactly and then without regard to letter case, absent or null leaves the
// zero value; a member of another type, a "Timestamp" that is no RFC 3339
// time, or a body that is no JSON object gives none. Delivery calls it on
// every signed post; it is free so that it can be fed any bytes.
std::optional<wacliMessage> parseWacliMessage(std::string_view body);

// The receiver of every account's webhook posts.
class wacliHook {
 public:
  wacliHook() = default;
  wacliHook(const wacliHook&) = delete;
  wacliHook& operator=(const wacliHook&) = delete;

  // Starts the receiver on first use; every call returns that start's error.
  base::Error start();
  // Handles one request to the receiver.
  void serve(base::Request& req, base::Response& res);
  // The webhook address of `account`: base "/wacli/" account.
  std::string url(const std::string& account);
  // The shared secret ("" before start); it goes on followers' command
  // lines only.
  std::string secretText();

  // Registers `w` under its account name, replacing any entry of that name.
  void add(const std::shared_ptr<Wacli>& w);
  // Removes the entry of `account` when it is still `w`.
  void drop(const std::string& account, const Wacli* w);
  // The running account of that name, or null.
  std::shared_ptr<Wacli> find(const std::string& account);

 private:
  std::once_flag once;                                // start's body runs once
  base::Error err;                                    // that start's error
  std::string base;                                   // "http://127.0.0.1:<port>"
  std::string secret;                                 // 48 lower-case hex characters
  std::mutex mu;                                      // guards accts
  std::map<std::string, std::weak_ptr<Wacli>> accts;  // account name -> its channel
  std::unique_ptr<base::HttpServer> server;           // serves every path with serve
};

// The process's one receiver (made on first use, never destroyed).
wacliHook& waHook();

// The path of a private copy of the voice note's audio file once the
// follower has stored it under `folder`/media/<chat>/<id> (each made safe
// with wacliSegment), or "" when none came within `longest`. A file is
// taken when its name does not end in ".tmp" nor begin with ".", it is not
// empty, not larger than 20 MiB and unchanged for 300 ms. The copy is a new
// "vendara-voice-<random><ext>" in the system's temporary folder, written
// through `env`; the caller deletes it. "" at once for an empty folder or
// id, and "" when the copy fails (no part of it is left behind).
std::string waitVoice(const std::string& folder, const std::string& chat, const std::string& id,
                      std::chrono::milliseconds longest, base::Env* env = base::Env::Default());

// `s` made safe as one folder name: control characters dropped, ends
// trimmed, "/\:@?#*<>|" made "_", every ".." made "_"; "unknown" for what
// is left empty or ".".
std::string wacliSegment(std::string_view s);

// Returns when `d` has passed or `ctx` has ended, whichever comes first.
void wait(const base::Context& ctx, std::chrono::steady_clock::duration d);

}  // namespace shop::channels
