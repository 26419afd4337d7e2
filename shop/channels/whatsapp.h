// The WhatsApp channel: one WhatsApp number ("account") driven through the
// other party's `wacli` command-line client.
//
// All WhatsApp work is done by `wacli` child processes: one long-running
// follower per account that receives messages and posts them, signed, to
// the shop's one local webhook receiver (shop/channels/whatsapp_hook.h); one
// pairing process while the owner links a phone; and one short process for
// every reply, image and typing indicator.
//
//   auto wa = newWacli(store, "shop1", setup);   // built, not started
//   if (base::Error e = hub.Add(wa)) base::Logf("whatsapp shop1: {}", e);
//   wa->Link();                                   // owner links a phone
//   std::string code = wa->QR();                  // drawn as a QR image
//
// Processes: the follower, the pairing process and the status checks run
// under the channel's context and die with it (their whole process group is
// killed); each reply, image and typing indicator runs under its own
// 90-second deadline, independent of the channel. The follower is retried
// for ever while it is wanted: 30 s after "busy" or a failed start, 10 s
// after it ended.
//
// The linked check at start has its own deadline (`linkedTimeout`), so a
// hung client cannot hold up the shop's start-up.
//
// The webhook secret reaches `wacli` on the follower's command line and
// nowhere else: it is never part of a status, error or log line.
//
// Thread-safety: every public operation may be called from any thread. One
// lock guards the fields from `status` on; it is never held while a child
// process runs or a task is started. The object must be owned by a
// std::shared_ptr (its tasks keep it alive until they end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "base/threads.h"
#include "shop/channels/channel.h"
#include "shop/bot/bot.h"

namespace shop {
class Store;
}

namespace shop::channels {

// Status while another program holds the account's store.
inline constexpr const char kWacliBusy[] =
    "busy: another wacli program is using this number; Vendara AI retries every 30 seconds";
// Status while a pairing code waits to be scanned.
inline constexpr const char kWacliScan[] = "scan the code with the phone";
// Status once no new pairing code has come for a while during pairing.
inline constexpr const char kWacliFinishing[] = "Linked. Finishing setup, this can take a minute...";

// Whether `name` is an acceptable account name: a letter or digit, then 0
// to 39 letters, digits, ".", "_" or "-" (ASCII only).
bool validWacliAccount(std::string_view name);

// The channel of one WhatsApp account.
class Wacli : public Channel, public shop::Typer, public std::enable_shared_from_this<Wacli> {
 public:
  // A new account: status "not linked", no pairing code, nothing seen.
  Wacli(std::string bin, std::string acct, std::string store);
  ~Wacli() override;

  // "whatsapp".
  std::string Name() override;
  // Acct.
  std::string Account() override;
  // Checks the name and the executable, starts the webhook receiver on
  // first use ("local webhook: <cause>"), registers the account there and
  // starts the follower when the account is linked. Only refusals are
  // errors: a failed linked check leaves the status "not linked".
  base::Error Start(const base::Context& ctx, MessageFunc onMessage) override;
  // The one-line status text.
  std::string Status() override;
  // "send text" to `to`; "no WhatsApp address" for an empty one.
  base::Error Send(const std::string& to, const std::string& text) override;
  // "send file ... --as image" with the caption; same address check.
  base::Error SendImage(const std::string& to, const std::string& path, const std::string& caption) override;
  // "presence typing" (on) or "presence paused" (off); a failure is logged.
  void Typing(const std::string& to, bool on) override;

  // Starts pairing a phone: stops the follower, starts the pairing process
  // and follows its codes. "not started" before Start; a second call while
  // a pairing runs does nothing and returns no error.
  base::Error Link();
  // The pairing code waiting to be scanned, or "".
  std::string QR();

  // Turns one webhook post's body into at most one message for the
  // callback (shop/channels/whatsapp_hook.cc). A voice note is handed on from a
  // task of its own once its audio file is there.
  void deliver(std::string_view body);

  // Waits up to `timeout` until no follower loop or pairing reader of this
  // channel runs any more; true when none does (shut-down and tests).
  bool WaitStopped(std::chrono::milliseconds timeout);
  // Waits up to `timeout` until no delivery task of this channel runs.
  bool WaitDelivered(std::chrono::milliseconds timeout);

  std::string Bin;    // the wacli executable; "" when no copy is available
  std::string Acct;   // the account name
  std::string Store;  // the store folder given to wacli; "" selects by account name

  std::chrono::milliseconds busyRetry{30000};      // wait after "busy"
  std::chrono::milliseconds startRetry{30000};     // wait after a failed follower start
  std::chrono::milliseconds reconnect{10000};      // wait after the follower ended
  std::chrono::milliseconds finishAfter{30000};    // quiet time after the last pairing code
  std::chrono::milliseconds runTimeout{90000};     // deadline of a reply, image or typing process
  std::chrono::milliseconds linkedTimeout{15000};  // deadline of the linked check in Start
  std::chrono::milliseconds voiceWait{30000};      // longest wait for a voice note's file

 private:
  friend class wacliHook;
  struct pairTimer;

  // Sets the pairing code and the status together.
  void set(std::string code, std::string text);
  // set() unless `ctx` has ended (a stopped follower must not overwrite
  // what came after it).
  void setFrom(const base::Context& ctx, std::string code, std::string text);
  // The child process description: Bin, the account selector, `args`.
  base::ProcessOptions cmd(const base::Context& ctx, std::vector<std::string> args) const;
  // Runs `args` to completion under a fresh deadline of runTimeout.
  base::Error run(std::vector<std::string> args) const;
  // Asks wacli whether the account is linked; any failure is "no".
  bool linked(const base::Context& ctx);
  // Asks wacli whether the store's lock is held (any failure is "no") and
  // records the store folder it reports.
  bool lockHeld(const base::Context& ctx);
  // Starts the follower unless one runs or the channel was never started.
  void startFollower();
  // Stops the running follower, if any.
  void stopFollower();
  // The follower loop, on its own task until `fctx` ends.
  void followLoop(const base::Context& fctx);
  // The pairing reader: codes, errors, then the pairing process's end.
  void pairLoop(std::unique_ptr<base::Process> p, std::shared_ptr<pairTimer> timer);
  // Delivers one message to the callback.
  void hand(const MessageFunc& on, const shop::Inbound& m);
  // Bookkeeping of tasks for WaitStopped / WaitDelivered.
  void taskDone(int* counter);

  std::mutex mu;                                  // guards every field below
  std::string status = "not linked";              // the one-line status text
  std::string qr;                                 // the pairing code waiting, or ""
  MessageFunc on;                                 // the message callback of Start
  std::optional<base::Context> ctx;               // the channel's context; none before Start
  std::function<void()> follow;                   // cancels the running follower
  bool pairing = false;                           // a pairing process runs or is starting
  std::unordered_set<std::string> seen;           // message ids already delivered
  std::chrono::system_clock::time_point start{};  // when Start ran
  std::string store;                              // store folder as wacli reports it

  base::CancelRegistration watch;  // drops the receiver's entry when the channel ends
  int running = 0;                 // follower loops and pairing readers alive
  int delivering = 0;              // delivery tasks alive
  std::condition_variable idle;    // signalled when a counter drops
  base::Threads threads{"vd-whatsapp"};  // follower, pairing and delivery tasks; last, so stopped first
};

// Reads a wacli event stream line by line (lines up to 1 MiB; longer ones
// are skipped) until it ends, calling `handle` with the event name and its
// data for every line that is a JSON object with a non-empty text "event"
// and an object (or null) "data".
void drainEvents(int fd, const std::function<void(const std::string& event, const base::Json& data)>& handle);

// What newWacli takes from the program around it (the composition root
// fills it in).
struct WacliSetup {
  // The executable for the setting `wacli_bin` as it is stored (empty or a
  // name that counts as not set selects the stored copy); an error when no
  // executable can be had. Absent: no executable.
  std::function<base::Result<std::string>(const std::string& configured)> Bin;
  // The WhatsApp store root; empty: wacli selects the store by account name.
  std::string StoreRoot;
};

// The WhatsApp channel of one account for the store's settings: the
// executable that setup.Bin gives for `wacli_bin` (a failure is logged as
// "whatsapp: <error>" and leaves it empty), the store folder
// "<StoreRoot>/<account>" (empty while the root is). Built, not started.
std::shared_ptr<Wacli> newWacli(const std::shared_ptr<shop::Store>& s, const std::string& account,
                                const WacliSetup& setup);

}  // namespace shop::channels
