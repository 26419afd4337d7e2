/*
 * Keeps one WhatsApp account running by launching `wacli` child processes and turning their exits
 * and event lines into a status text and a pairing code. Start must come first: it registers the
 * account with the local webhook receiver, stores the context and callback, and launches the
 * follower if the account is linked. Link cancels that follower, runs the pairing process in its
 * place, and a successful pairing starts a follower again. Incoming messages arrive through the
 * webhook, while the event streams read here carry only errors and pairing codes. Tasks and
 * callers share the state under `mu`, and cancelled contexts tell old loops to go quiet.
 */
#include "shop/channels/whatsapp.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/channels/whatsapp_hook.h"
#include "shop/store/db.h"

namespace shop::channels {

using base::Error;
using base::Json;

namespace {

// The most of a reply process's output that goes into its error.
constexpr size_t kRunOutputCut = 300;
// The longest event line that is read as an event.
constexpr size_t kEventLineMax = size_t{1} << 20;

// Compares ASCII ranges directly, so the result does not depend on the locale and a byte of a
// multi-byte UTF-8 letter is refused.
bool alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A decoded JSON value as Go's %v prints it; absent or null is "<nil>".
std::string plain(const Json* v) {
  // The pointer test has to come first, because a missing key arrives here as a null pointer. An
  // error event without a "message" thus ends up as "wacli: <nil>".
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers take this path too, by way of a double, so one beyond 2^53 can lose its last digits.
  if (v->is_number()) return base::FormatFloat(v->get<double>());
  return base::Marshal(*v);
}

// The member `key` of an object value, or null.
const Json* member(const Json& obj, std::string_view key) {
  return obj.is_object() ? base::FindKey(obj, key) : nullptr;
}

// The "data" object of a status check's output; null when the output is
// not such an object (a null "data" reads as an empty one).
std::optional<Json> checkData(const std::string& out) {
  base::Result<Json> j = base::Parse(base::TrimSpace(out));
  if (!j.ok() || !j->is_object()) return std::nullopt;
  // The empty object is what remains when "data" gives nothing. Both callers then find no flag in
  // it and keep their default of false.
  Json data = Json::object();
  base::RecordReader r(*j);
  r.Object("data", &data);
  if (!r.ok()) return std::nullopt;
  return data;
}

}  // namespace

// A one-shot timer that can be stopped and armed again.
struct Wacli::pairTimer {
  std::mutex mu;                   // guards the members below
  base::Context ctx;               // its deadline is the timer
  std::function<void()> cancel;    // releases ctx
  base::CancelRegistration fires;  // the function run at the deadline

  // Stops the timer; a function already running is not waited for.
  void stop() {
    std::lock_guard<std::mutex> lk(mu);
    // The registration goes before the cancel call. In the other order, cancelling the context
    // could itself set off the function that is being called off.
    fires.Stop();
    if (cancel) cancel();
    cancel = nullptr;
  }
  // Runs `fn` once after `d`, replacing the earlier arming.
  void arm(std::chrono::milliseconds d, std::function<void()> fn) {
    // Called before `mu` is taken here, since stop() locks the same non-recursive mutex and would
    // deadlock under it.
    stop();
    std::lock_guard<std::mutex> lk(mu);
    auto [c, cf] = base::WithTimeout(base::Background(), d);
    ctx = c;
    cancel = cf;
    fires = c.OnCancel(std::move(fn));
  }
};

// The name becomes a command-line argument, a folder name and the last part of the webhook URL, so
// slashes and spaces are out. The stricter first character also rules out "..", and names such as
// "-x" that would read as an option. "shop1" passes; ".shop" and a name of 41 characters do not.
bool validWacliAccount(std::string_view name) {
  if (name.empty() || name.size() > 40 || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Runs on the calling thread until the stream ends. Unusable lines are skipped rather than ending
// the loop, because a child whose pipe is no longer read can block once the pipe is full. The line
// {"event":"error","data":{"message":"x"}} calls handle with "error" and {"message":"x"}.
void drainEvents(int fd, const std::function<void(const std::string&, const Json&)>& handle) {
  base::LineReader lines(fd, kEventLineMax);
  std::string line;
  bool cut = false;
  while (lines.Next(&line, &cut)) {
    if (cut) continue;  // too long to be an event; the reader skipped its rest
    base::Result<Json> j = base::Parse(line);
    if (!j.ok() || !j->is_object()) continue;
    std::string ev;
    Json data = Json::object();
    base::RecordReader r(*j);
    r.String("event", &ev);
    r.Object("data", &data);
    if (!r.ok() || ev.empty()) continue;
    handle(ev, data);
  }
}

Wacli::Wacli(std::string bin, std::string acct, std::string storeDir)
    : Bin(std::move(bin)), Acct(std::move(acct)), Store(std::move(storeDir)) {}

Wacli::~Wacli() = default;

std::string Wacli::Name() { return "whatsapp"; }

std::string Wacli::Account() { return Acct; }

std::string Wacli::Status() {
  std::lock_guard<std::mutex> lk(mu);
  return status;
}

std::string Wacli::QR() {
  std::lock_guard<std::mutex> lk(mu);
  return qr;
}

void Wacli::set(std::string code, std::string text) {
  std::lock_guard<std::mutex> lk(mu);
  qr = std::move(code);
  status = std::move(text);
}

// The context is tested under the same lock as the write. Link cancels the follower and then sets
// its own status, so a late "connected" either lands before that status and is replaced, or sees
// the ended context and is dropped. A test made before locking would leave a gap for it to
// overwrite the newer text.
void Wacli::setFrom(const base::Context& c, std::string code, std::string text) {
  std::lock_guard<std::mutex> lk(mu);
  if (c.Done()) return;
  qr = std::move(code);
  status = std::move(text);
}

// `counter` must be `running` or `delivering` of this object. All waiters are woken because both
// waits share `idle` with different conditions, and waking just one could pick the wrong one.
void Wacli::taskDone(int* counter) {
  std::lock_guard<std::mutex> lk(mu);
  --*counter;
  idle.notify_all();
}

// Only waits and stops nothing, so end the channel's context first or a healthy follower uses up
// the whole timeout.
bool Wacli::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu);
  return idle.wait_for(lk, timeout, [this] { return running == 0; });
}

bool Wacli::WaitDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu);
  return idle.wait_for(lk, timeout, [this] { return delivering == 0; });
}

// The account selector goes in front of the subcommand. With no Store and Acct "shop1", the
// arguments {"--json", "auth", "status"} become Bin --account shop1 --json auth status.
base::ProcessOptions Wacli::cmd(const base::Context& c, std::vector<std::string> args) const {
  base::ProcessOptions o;
  o.Argv.push_back(Bin);
  if (!Store.empty()) {
    o.Argv.push_back("--store");
    o.Argv.push_back(Store);
  } else {
    o.Argv.push_back("--account");
    o.Argv.push_back(Acct);
  }
  for (std::string& a : args) o.Argv.push_back(std::move(a));
  o.Ctx = c;
  return o;
}

Error Wacli::run(std::vector<std::string> args) const {
  // Copied now because `args` is moved away below. The error names just this first word, so the
  // prefix holds neither the address nor the message text.
  std::string first = args.empty() ? "" : args[0];
  // Its own deadline: a reply must not hang on the channel's life.
  auto [rctx, release] = base::WithTimeout(base::Background(), runTimeout);
  base::ProcessOptions o = cmd(rctx, std::move(args));
  // Puts the client's error text into r.Output, which is where the returned error takes its detail
  // from.
  o.MergeStderr = true;
  base::RunResult r = base::Run(std::move(o));
  release();
  if (!r.Err) return {};
  std::string out(base::TrimSpace(r.Output));
  if (out.size() > kRunOutputCut) out.resize(kRunOutputCut);
  return Error::Format("wacli {}: {} {}", first, r.Err.message(), out);
}

Error Wacli::Send(const std::string& to, const std::string& text) {
  if (to.empty()) return Error::New("no WhatsApp address");
  return run({"send", "text", "--to", to, "--message", text, "--no-preview"});
}

Error Wacli::SendImage(const std::string& to, const std::string& path, const std::string& caption) {
  if (to.empty()) return Error::New("no WhatsApp address");
  return run({"send", "file", "--to", to, "--file", path, "--caption", caption, "--as", "image"});
}

// The interface returns nothing here, so a failed indicator ends in the log and does not hold back
// the reply it goes with.
void Wacli::Typing(const std::string& to, bool on) {
  if (Error e = run({"presence", on ? "typing" : "paused", "--to", to})) {
    base::Logf("whatsapp {}: typing indicator: {}", Acct, e.message());
  }
}

bool Wacli::linked(const base::Context& c) {
  base::ProcessOptions o = cmd(c, {"--json", "auth", "status"});
  base::RunResult r = base::Run(std::move(o));
  if (r.Err) return false;
  std::optional<Json> d = checkData(r.Output);
  if (!d) return false;
  bool authenticated = false;
  // A missing flag leaves `authenticated` false, so an unclear answer reads as not linked and the
  // owner is asked to pair.
  base::RecordReader(*d).Bool("Authenticated", &authenticated);
  return authenticated;
}

// Besides answering, this is what fills `store`, the folder in which deliver looks for voice
// notes. followLoop calls it ahead of each follower launch, so the folder is known by the time
// posts arrive. A failed check counts as "not held" and lets the follower try.
bool Wacli::lockHeld(const base::Context& c) {
  base::ProcessOptions o = cmd(c, {"--json", "doctor"});
  base::RunResult r = base::Run(std::move(o));
  if (r.Err) return false;
  std::optional<Json> d = checkData(r.Output);
  if (!d) return false;
  bool held = false;
  std::string folder;
  base::RecordReader doctor(*d);
  doctor.Bool("lock_held", &held);
  doctor.String("store_dir", &folder);
  // A field of the wrong type voids the whole answer, so a folder from a malformed report is not
  // recorded either.
  if (!doctor.ok()) return false;
  if (!folder.empty()) {
    std::lock_guard<std::mutex> lk(mu);
    store = folder;
  }
  return held;
}

Error Wacli::Start(const base::Context& c, MessageFunc onMessage) {
  if (!validWacliAccount(Acct)) {
    return Error::Format("account name {}: use letters, digits, . _ - and start with a letter or digit",
                         base::Quote(Acct));
  }
  if (Bin.empty()) return Error::New("wacli is not available in this Vendara AI build");
  // The receiver has to be up before anything else, since the follower's command line needs its
  // port and secret.
  if (Error e = waHook().start()) return Error::Wrap("local webhook", e);
  // lock() gives null for an object that no shared pointer owns, where shared_from_this() would
  // throw, so the mistake comes back as an ordinary error.
  std::shared_ptr<Wacli> self = weak_from_this().lock();
  if (self == nullptr) return Error::New("whatsapp: the channel must be held by a shared pointer");

  // Registered before a follower can run, so that its first post already finds the account.
  waHook().add(self);
  std::function<void()> stale;
  {
    std::lock_guard<std::mutex> lk(mu);
    ctx = c;
    on = std::move(onMessage);
    start = std::chrono::system_clock::now();
    // On a second Start the old cancel function is taken out under the lock and called after it is
    // released. Emptying `follow` is also what allows startFollower to launch a new one under the
    // new context.
    stale = std::move(follow);  // a follower of an earlier start
    follow = nullptr;
  }
  if (stale) stale();
  // The receiver forgets the account when its channel ends.
  std::string acct = Acct;
  // The raw pointer is only compared in drop and not dereferenced. A shared pointer here would be
  // held by the object's own `watch` and keep the channel alive through itself.
  Wacli* raw = this;
  base::CancelRegistration reg = c.OnCancel([acct, raw] { waHook().drop(acct, raw); });
  {
    std::lock_guard<std::mutex> lk(mu);
    watch = std::move(reg);
  }

  // Bounded, so a client that hangs cannot hold up the shop's start.
  auto [lctx, release] = base::WithTimeout(c, linkedTimeout);
  // A timeout looks the same as "no" here: Start still succeeds and the owner can go on to Link.
  bool yes = linked(lctx);
  release();
  if (yes) {
    startFollower();
  } else {
    set("", "not linked");
    base::Logf("whatsapp {}: not linked", Acct);
  }
  return {};
}

void Wacli::startFollower() {
  std::shared_ptr<Wacli> self = weak_from_this().lock();
  if (self == nullptr) return;
  base::Context fctx;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A non-empty `follow` is the mark that a follower is wanted. Testing it, setting it and
    // raising `running` under one lock keeps two callers from starting two loops, and keeps
    // WaitStopped from seeing zero before the task begins.
    if (follow || !ctx) return;
    auto [fc, cancel] = base::WithCancel(*ctx);
    fctx = fc;
    follow = cancel;
    running++;
  }
  base::Error started = threads.Go(fctx, [self](const base::Context& c) {
    self->followLoop(c);
    self->taskDone(&self->running);
  });
  if (started) {
    // Undoes both claims made above: an empty `follow` permits another attempt, and the lowered
    // counter releases WaitStopped from a task that did not start.
    stopFollower();
    taskDone(&running);
    set("", "could not start the follower: " + started.message());
  }
}

// Cancels and returns without waiting, so the old loop may still be winding down afterwards.
// setFrom is what keeps that loop from touching the status.
void Wacli::stopFollower() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> lk(mu);
    f = std::move(follow);
    follow = nullptr;
  }
  if (f) f();
}

void Wacli::followLoop(const base::Context& fctx) {
  while (!fctx.Done()) {
    // Asked again in each round, because a client started elsewhere can take the store between two
    // runs.
    if (lockHeld(fctx)) {
      setFrom(fctx, "", kWacliBusy);
      wait(fctx, busyRetry);
      continue;
    }
    // Set before the child is launched. A failed start, an error event or the child's end replaces
    // it.
    setFrom(fctx, "", "connected");
    base::Logf("whatsapp {}: connected", Acct);
    base::ProcessOptions o =
        cmd(fctx, {"sync", "--follow", "--webhook", waHook().url(Acct), "--webhook-allow-private", "--webhook-secret",
                   waHook().secretText(), "--webhook-events", "message", "--download-media", "--events"});
    o.Stderr = base::Stdio::kPipe;
    // Dies with the shop even when it is killed outright, so it never holds
    // the store's lock against the next start. This loop's thread waits for
    // it, so the thread the tie is bound to outlives the follower.
    o.KillWithParent = true;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(o));
    if (!p.ok()) {
      setFrom(fctx, "", "could not start wacli: " + p.error().message());
      wait(fctx, startRetry);
      continue;
    }
    // Events need a thread of their own because this one blocks in Wait. The descriptor belongs to
    // `p`, so the thread is joined before the round ends and `p` goes away.
    std::thread events([this, fctx, fd = (*p)->Stderr()] {
      drainEvents(fd, [this, &fctx](const std::string& name, const Json& data) {
        if (name == "error") setFrom(fctx, "", "wacli: " + plain(member(data, "message")));
      });
    });
    Error ended = (*p)->Wait();
    events.join();
    // After a stop, someone else owns the status, so the loop leaves without a "disconnected" text
    // or a retry pause.
    if (fctx.Done()) break;
    // A clean exit is a disconnect as well, since the follower is meant to keep running. It shows
    // as "disconnected (<nil>); reconnecting in 10 seconds".
    setFrom(fctx, "",
            fmt::format("disconnected ({}); reconnecting in 10 seconds", ended ? ended.message() : "<nil>"));
    wait(fctx, reconnect);
  }
}

Error Wacli::Link() {
  std::shared_ptr<Wacli> self = weak_from_this().lock();
  if (self == nullptr) return Error::New("whatsapp: the channel must be held by a shared pointer");
  base::Context c;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Not started: pairing stays unset, so a later Link after Start works.
    if (!ctx) return Error::New("not started");
    c = *ctx;
    // Test and set happen under one lock, so of two simultaneous calls just one pairs. From here
    // on each failing return has to call unpair, and after a successful launch pairLoop clears the
    // flag.
    if (pairing) return {};
    pairing = true;
  }
  auto unpair = [this] {
    std::lock_guard<std::mutex> lk(mu);
    pairing = false;
  };
  // Follower and pairing process work on the same store, so the follower is told to end before the
  // new process opens it.
  stopFollower();

  if (!Store.empty()) {
    (void)base::Env::Default()->MkdirAll(Store, 0700);
  } else {
    base::ProcessOptions o;
    // Built by hand because cmd would select the account by name, and this call is what creates
    // it. An "already exists" failure counts as success, which lets a known account be linked
    // again.
    o.Argv = {Bin, "accounts", "add", Acct, "--no-auth"};
    o.Ctx = c;
    o.MergeStderr = true;
    base::RunResult r = base::Run(std::move(o));
    if (r.Err && !base::Contains(r.Output, "already exists")) {
      unpair();
      return Error::Format("wacli accounts add: {}", base::TrimSpace(r.Output));
    }
  }

  base::ProcessOptions o = cmd(c, {"auth", "--qr-format", "text", "--events", "--idle-exit", "10s", "--history-days",
                                   "1", "--history-max-per-chat", "1"});
  o.Stderr = base::Stdio::kPipe;
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(std::move(o));
  if (!p.ok()) {
    unpair();
    return p.error();
  }
  set("", "starting the link");
  auto timer = std::make_shared<pairTimer>();
  {
    std::lock_guard<std::mutex> lk(mu);
    // Counted before the task starts, for the same reason as in startFollower.
    running++;
  }
  base::Error started = threads.Go([self, proc = std::move(*p), timer](const base::Context&) mutable {
    self->pairLoop(std::move(proc), timer);
    self->taskDone(&self->running);
  });
  if (started) {
    unpair();
    taskDone(&running);
    set("", "link did not start; try again");
    return started;
  }
  return {};
}

// Reads the stream to its end before waiting for the exit, so the child cannot stall on a full
// pipe. The handler may capture by reference because drainEvents calls it on this thread.
void Wacli::pairLoop(std::unique_ptr<base::Process> p, std::shared_ptr<pairTimer> timer) {
  std::weak_ptr<Wacli> weak = weak_from_this();
  drainEvents(p->Stderr(), [&](const std::string& name, const Json& data) {
    if (name == "error") {
      set("", "link failed: " + plain(member(data, "message")));
      return;
    }
    if (name != "qr_code") return;
    std::string code;
    if (!base::RecordReader(data).String("code", &code) || code.empty()) return;
    set(code, kWacliScan);
    // Codes stop coming once the phone has scanned one.
    timer->arm(finishAfter, [weak] {
      // Each new code arms the timer again. With the default 30 seconds and codes at 0 and 20
      // seconds, the text changes at 50. The weak pointer keeps a pending timer from holding the
      // channel alive.
      std::shared_ptr<Wacli> w = weak.lock();
      if (w == nullptr) return;
      std::lock_guard<std::mutex> lk(w->mu);
      // stop() does not wait for a function already running. Because `pairing` is cleared before
      // the final status is set, a late run either comes first and is replaced, or returns here.
      if (!w->pairing) return;
      w->qr.clear();
      w->status = kWacliFinishing;
    });
  });
  Error ended = p->Wait();
  timer->stop();
  {
    std::lock_guard<std::mutex> lk(mu);
    pairing = false;
  }
  if (ended) {
    set("", "link did not finish; try again");
    return;
  }
  set("", "linked");
  // Comes after "linked" is set, so the follower's own "connected" or busy text follows it instead
  // of being overwritten.
  startFollower();
}

// Works without a store or without setup.Bin, leaving the executable empty, which Start then
// refuses. With the root "/d/wa" and the account "shop1" the folder is "/d/wa/shop1"; with an
// empty root cmd falls back to --account.
std::shared_ptr<Wacli> newWacli(const std::shared_ptr<shop::Store>& s, const std::string& account,
                                const WacliSetup& setup) {
  std::string configured = s ? s->Get("wacli_bin") : "";
  std::string bin;
  if (setup.Bin) {
    base::Result<std::string> path = setup.Bin(configured);
    if (path.ok()) {
      bin = *path;
    } else {
      base::Logf("whatsapp: {}", path.error().message());
    }
  }
  const std::string& root = setup.StoreRoot;
  std::string folder = root.empty() ? "" : base::JoinPath(root, account);
  return std::make_shared<Wacli>(std::move(bin), account, std::move(folder));
}

}  // namespace shop::channels
