// The one local webhook receiver of every WhatsApp account's follower, the
// voice-note wait, and the pause the channels' loops use.
//
// Each follower (shop/app/whatsapp.h) posts every message it receives to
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
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_server.h"
#include "base/os/env.h"

namespace shop::app {

class Wacli;

// The most of a webhook body that is read.
inline constexpr size_t kWacliMaxBody = size_t{1} << 20;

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

}  // namespace shop::app
