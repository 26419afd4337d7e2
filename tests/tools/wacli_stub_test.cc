// The WhatsApp command-line client stand-in, run as real processes against
// a store folder, with a real HTTP receiver for its webhook posts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/os/env.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "tests/common/temp_dir.h"

namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Runs the wacli program as real child processes against a temporary store folder and checks its
// exit codes, output and files. Tests steer it through files in the store: session.json makes it
// linked, pair.json and send.json script results, and the inbox feeds messages to a running
// follower. Run waits for a command to end, while Start leaves it running with an Events object
// reading its error stream. Webhook posts go to a Receiver inside the test, and sends are read
// back from outbox.jsonl. A follower should have reported "connected" before a test relies on it.
base::Env* env() { return base::Env::Default(); }

// Looks for wacli beside the test program, so /x/bin/some_test gives /x/bin/wacli. The link under
// /proc exists on Linux only.
std::string Wacli() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink doesn't end its result with a zero byte, so the string is built from the returned
  // length. A failure gives -1, which becomes an empty string here.
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/')) + "/wacli";
}

// The code stays -1 if the process could not be started, which differs from the exit codes the
// tests expect.
struct Ran {
  int code = -1;    // exit code
  std::string out;  // standard output
  std::string err;  // error stream
};

// Collects the event lines of a running process's error stream; ends the
// process when it goes out of scope, so the reader sees the stream end.
class Events {
 public:
  // The reader thread starts while the object is being built, and it shares lines_, next_ and
  // ended_ with the test under mu_.
  explicit Events(base::Process& p) : proc_(p), thread_([this, fd = p.Stderr()] {
      base::LineReader lines(fd, 1 << 20);
      std::string line;
      while (lines.Next(&line)) {
        // The lock is taken for one line at a time and not while waiting for input, so WaitFor can
        // look at the lines in between.
        std::lock_guard<std::mutex> lk(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lk(mu_);
      // Tells a waiter that no more lines will come, so it needn't sit out its time limit.
      ended_ = true;
      cv_.notify_all();
    }) {}
  ~Events() {
    // The kill must come before the join. The reader leaves its loop only when the stream ends, so
    // joining first could wait for ever on a follower that is still running.
    proc_.Kill();
    thread_.join();
  }

  // Waits for an event line named `name` (past the ones already taken by
  // earlier waits) and returns it; null when the stream ends or time is up.
  Json WaitFor(const std::string& name, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(mu_);
    // One deadline covers the whole wait, so a flow of other events can't stretch it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines that don't match are passed for good. If "connected" and then "error" are waiting,
      // WaitFor("error") takes both, and a later WaitFor("connected") won't see the first. Tests
      // must wait for events in the order they are sent.
      for (; next_ < lines_.size(); next_++) {
        auto j = base::Parse(lines_[next_]);
        // A line that isn't a JSON object is skipped here and does not fail the wait.
        if (j.ok() && j->is_object() && j->value("event", "") == name) {
          next_++;
          return (*j)["data"];
        }
      }
      if (ended_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        // A line may have come in just as the time ran out. Null is returned only if nothing is
        // unread, otherwise the loop looks through the new lines first.
        if (next_ >= lines_.size()) return nullptr;
      }
    }
  }
  // Returns a copy of all lines so far, including those already taken by WaitFor, for use in
  // failure messages.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  // Only a reference, so the process must outlive this object. Tests declare the process first and
  // the Events after it.
  base::Process& proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool ended_ = false;
  // Must stay the last member. Members are initialized in the order they are declared, and the
  // thread uses the mutex, the condition variable and the lines as soon as it starts.
  std::thread thread_;
};

// One received webhook post.
struct Post {
  // The path also holds the method, as in "POST /wacli/shop1", so one comparison checks both.
  std::string path, signature, type, body;
};

// A local webhook receiver that answers 200 and keeps every post.
class Receiver {
 public:
  Receiver() : server_([this](base::Request& req, base::Response& res) {
      // The body is read before the lock is taken, so a slow sender doesn't hold up WaitPosts.
      auto body = req.Body();
      std::lock_guard<std::mutex> lk(mu_);
      posts_.push_back({req.Method() + " " + req.Path(), req.Header("X-Wacli-Signature"),
                        req.Header("Content-Type"), body.ok() ? *body : ""});
      cv_.notify_all();
      res.SetStatus(200);
    }) {
    // Port 0 lets the system choose a free port, so tests running side by side don't collide. The
    // chosen one goes into url_.
    auto port = server_.Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    url_ = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
  // The server is stopped first, because its handler uses the mutex and the list of posts.
  ~Receiver() { server_.Stop(); }
  const std::string& URL() const { return url_; }
  // Waits until at least `n` posts have come; returns them all.
  std::vector<Post> WaitPosts(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // Gives up after five seconds and returns whatever has come, which may be fewer than n.
    // Callers check the size before they index.
    cv_.wait_for(lk, 5s, [&] { return posts_.size() >= n; });
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  base::HttpServer server_;
  std::string url_;
};

class WacliStubTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    root_ = tmp_.str();
    // Only the path is set here. The store folder is created below, but the home folder is not.
    home_ = root_ + "/home";
    store_ = root_ + "/store";
    ASSERT_FALSE(env()->MkdirAll(store_, 0700));
    // Any symbolic links in the temporary path are resolved, because tests compare store_ as text
    // with the absolute folder that wacli reports.
    store_ = env()->RealPath(store_).value_or(store_);
  }

  base::ProcessOptions Options(std::vector<std::string> args) {
    base::ProcessOptions o;
    o.Argv = {Wacli()};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    // Points wacli at a home inside the temporary folder, so the accounts it creates go away with
    // the test.
    o.Env = {"WACLI_HOME=" + home_};
    return o;
  }

  // Runs wacli to its end.
  Ran Run(std::vector<std::string> args) {
    base::ProcessOptions o = Options(std::move(args));
    o.Stdout = base::Stdio::kPipe;
    o.Stderr = base::Stdio::kPipe;
    // Ends a command that hangs, so that one can't block the whole test run.
    o.Timeout = 20s;
    Ran r;
    auto p = base::Process::Start(o);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return r;
    }
    // Both pipes have to be emptied at the same time. If they were read one after the other, a
    // child that filled the error pipe would stop there and never close its output, and both sides
    // would wait.
    std::thread err([&] { r.err = base::ReadAll((*p)->Stderr(), 1 << 20).value_or(""); });
    r.out = base::ReadAll((*p)->Stdout(), 1 << 20).value_or("");
    // r.err is written by the thread, so it may be used only after this.
    err.join();
    (void)(*p)->Wait();
    // The exit status is known only once Wait has returned.
    r.code = (*p)->Status().Code;
    return r;
  }

  // Starts wacli with its error stream read as events.
  std::unique_ptr<base::Process> Start(std::vector<std::string> args) {
    base::ProcessOptions o = Options(std::move(args));
    // Only the error stream is piped, since that is where event lines go. The caller has to read
    // it, normally with Events.
    o.Stderr = base::Stdio::kPipe;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    // Null after a failed start, so tests check the pointer before using it.
    return p.ok() ? std::move(*p) : nullptr;
  }

  void Write(const std::string& name, const std::string& data) {
    ASSERT_FALSE(env()->WriteFile(store_ + "/" + name, data));
  }
  // Makes the store count as linked without going through pairing. Deleting session.json undoes
  // it.
  void Link() { Write("session.json", R"({"jid":"15550009999@s.whatsapp.net"})"); }
  // Drops a message file into the inbox the way a writer should: .tmp, then renamed.
  void Drop(const std::string& name, const Json& msg) {
    ASSERT_FALSE(env()->MkdirAll(store_ + "/inbox", 0700));
    std::string tmp = store_ + "/inbox/" + name + ".tmp";
    ASSERT_FALSE(env()->WriteFile(tmp, base::Marshal(msg)));
    // A rename within one folder is atomic, so the follower finds either no file of this name or a
    // complete one.
    ASSERT_FALSE(env()->Rename(tmp, store_ + "/inbox/" + name));
  }

  static Json Data(const std::string& out) {
    auto j = base::Parse(out);
    // Output that isn't a JSON object, or has no "data", gives null.
    return j.ok() && j->is_object() ? (*j)["data"] : Json();
  }
  bool Authenticated() {
    Json d = Data(Run({"--store", store_, "--json", "auth", "status"}).out);
    const Json* a = base::FindKey(d, "Authenticated");
    // A missing key or a value of another type also counts as not linked.
    return a != nullptr && a->is_boolean() && a->get<bool>();
  }
  // Asks through a separate doctor process, so it sees the lock as any other wacli process would.
  bool LockHeld() { return Data(Run({"--store", store_, "--json", "doctor"}).out)["lock_held"] == true; }

  std::vector<Json> Outbox() {
    std::vector<Json> out;
    // A missing outbox reads as empty text and so gives no entries. The piece after the last
    // newline is empty too and is skipped.
    for (const std::string& line : base::Split(env()->ReadFile(store_ + "/outbox.jsonl").value_or(""), "\n")) {
      if (line.empty()) continue;
      auto j = base::Parse(line);
      // A broken line fails the test but doesn't stop the reading, so the other entries can still
      // be checked.
      EXPECT_TRUE(j.ok()) << line;
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }

  std::vector<std::string> Follower(const std::string& webhook) {
    return {"--store", store_, "sync", "--follow", "--webhook", webhook, "--webhook-allow-private",
            "--webhook-secret", secret_, "--webhook-events", "message", "--download-media", "--events"};
  }

  std::string root_, home_, store_;
  // The follower signs with this key and the test computes the expected signature with it, so both
  // must use the same value.
  const std::string secret_ = "0123456789abcdef0123456789abcdef0123456789abcdef";
};

std::vector<std::string> PairingLine(const std::string& store) {
  return {"--store", store, "auth", "--qr-format", "text", "--events", "--idle-exit", "10s",
          "--history-days", "1", "--history-max-per-chat", "1"};
}

TEST_F(WacliStubTest, LinkedAndLockChecksReportTheStore) {
  Ran st = Run({"--store", store_, "--json", "auth", "status"});
  EXPECT_EQ(st.code, 0) << st.err;
  // Nothing has been written to the store yet. Linking it below changes this answer, but is no
  // condition for doctor to work.
  EXPECT_FALSE(Authenticated());
  Ran doc = Run({"--store", store_, "--json", "doctor"});
  ASSERT_EQ(doc.code, 0) << doc.err;
  EXPECT_EQ(Data(doc.out)["store_dir"], store_);
  EXPECT_EQ(Data(doc.out)["lock_held"], false);
  Link();
  EXPECT_TRUE(Authenticated());
  // A relative store folder is reported absolute.
  base::ProcessOptions o = Options({"--store", "store", "--json", "doctor"});
  // The relative name "store" is resolved against this working folder, which makes it the same
  // folder as store_.
  o.Dir = root_;
  o.Stdout = base::Stdio::kPipe;
  EXPECT_EQ(Data(base::Run(o).Output)["store_dir"], store_);
}

TEST_F(WacliStubTest, PairingEmitsItsCodesAndThenLinks) {
  // The script gives two codes 20 ms apart and then links, with no wait before the exit.
  Write("pair.json", R"({"codes":["2@first","2@second"],"interval_ms":20,"result":"link","exit_after_ms":0})");
  Ran r = Run(PairingLine(store_));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> codes;
  for (const std::string& line : base::Split(r.err, "\n")) {
    if (line.empty()) continue;
    auto j = base::Parse(line);
    ASSERT_TRUE(j.ok() && j->is_object()) << line;
    // In this mode every non-empty line on the error stream must be an event with a name and a
    // data object. Plain text among them would fail here.
    ASSERT_TRUE((*j)["event"].is_string() && (*j)["data"].is_object()) << line;
    if ((*j)["event"] == "qr_code") codes.push_back((*j)["data"]["code"]);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"2@first", "2@second"}));
  // Checked by a new process, so the link must have been saved in the store.
  EXPECT_TRUE(Authenticated());
}

TEST_F(WacliStubTest, FailedPairingsReportAnErrorEventAndLinkNothing) {
  struct Case {
    std::string script, message;
  } cases[] = {
      {R"({"codes":["2@x"],"result":"fail","error":"the phone refused"})", "the phone refused"},
      {R"({"codes":["2@x"],"result":"maybe"})", "pairing script: unknown result"},
      {R"(not json)", "not a JSON object"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the script of the one before. The three are a scripted refusal with its
    // own text, an unknown result and a file that isn't JSON.
    Write("pair.json", c.script);
    Ran r = Run(PairingLine(store_));
    EXPECT_EQ(r.code, 1) << c.script;
    EXPECT_THAT(r.err, HasSubstr(R"("event":"error")")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r.err;
    EXPECT_FALSE(Authenticated());
  }
}

TEST_F(WacliStubTest, PairingWaitsForTheScanWhileHoldingTheLock) {
  Write("pair.json", R"({"codes":["2@only"],"result":"wait","exit_after_ms":0})");
  auto p = Start(PairingLine(store_));
  ASSERT_TRUE(p);
  Events ev(*p);
  // Once the code is out the process is known to be waiting for the scan, so the state and lock
  // checks below can't run too early.
  EXPECT_EQ(ev.WaitFor("qr_code")["code"], "2@only");
  EXPECT_FALSE(Authenticated());
  EXPECT_TRUE(LockHeld());
  // The appearance of this file stands for the phone scanning the code. Its content is empty.
  Write("scan", "");
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_TRUE(Authenticated());
  EXPECT_FALSE(LockHeld());
}

TEST_F(WacliStubTest, FollowerPostsSignedWebhooksForInboxMessages) {
  Link();
  Receiver rx;
  auto p = Start(Follower(rx.URL() + "/wacli/shop1"));
  ASSERT_TRUE(p);
  Events ev(*p);
  // On failure the lines collected so far are printed, which shows why the follower didn't
  // connect.
  ASSERT_FALSE(ev.WaitFor("connected").is_null()) << base::Join(ev.Lines(), "\n");

  // A receipt is not among the posted event types; the message after it is.
  Drop("001-receipt.json", {{"EventType", "receipt"}, {"Chat", "15551234567@s.whatsapp.net"}});
  Drop("002-hello.json", {{"Chat", "15551234567@s.whatsapp.net"}, {"Text", "hello"}, {"PushName", "Asha"}});
  std::vector<Post> posts = rx.WaitPosts(1);
  // The receipt was dropped first, so a first post that is the hello message shows that the
  // receipt was left out.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "POST /wacli/shop1");
  EXPECT_EQ(posts[0].type, "application/json");
  // The signature covers the body exactly as it was received. Parsing and writing it again could
  // change the bytes and so the result.
  EXPECT_EQ(posts[0].signature, "sha256=" + base::HmacSha256Hex(secret_, posts[0].body));
  Json body = base::Parse(posts[0].body).value_or(Json());
  EXPECT_EQ(body["Text"], "hello");
  EXPECT_EQ(body["Chat"], "15551234567@s.whatsapp.net");
  EXPECT_EQ(body["PushName"], "Asha");
  // The dropped file gave no EventType, FromMe, ID or Timestamp, so from here on the values are
  // those that wacli fills in.
  EXPECT_EQ(body["EventType"], "message");
  EXPECT_EQ(body["FromMe"], false);
  EXPECT_FALSE(body["ID"].get<std::string>().empty());
  EXPECT_THAT(body["Timestamp"].get<std::string>(), ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));

  // A voice note: posted first, its audio stored afterwards as .tmp, then renamed.
  std::string audio("OggS\0voice-bytes", 16);
  // Keys that begin with an underscore are instructions to the stub. They supply the audio, its
  // file name and a delay of 50 ms before it is stored.
  Drop("003-voice.json", {{"Chat", "15551234567@s.whatsapp.net"},
                          {"ID", "AB..C/D"},
                          {"Media", {{"Type", "audio"}}},
                          {"_media_base64", base::Base64Encode(audio)},
                          {"_media_name", "voice.ogg"},
                          {"_media_delay_ms", 50}});
  posts = rx.WaitPosts(2);
  ASSERT_EQ(posts.size(), 2u);
  Json voice = base::Parse(posts[1].body).value_or(Json());
  EXPECT_EQ(voice["ID"], "AB..C/D");
  EXPECT_FALSE(voice.contains("_media_base64"));
  EXPECT_EQ(posts[1].signature, "sha256=" + base::HmacSha256Hex(secret_, posts[1].body));
  // The audio is stored after the post has gone out, so the file may be read only once this event
  // has come.
  Json stored = ev.WaitFor("media_downloaded");
  // Ids are changed to fit folder names, though the post keeps them as given. The @ becomes an
  // underscore, and in "AB..C/D" the two dots become one underscore and the slash another, giving
  // AB_C_D. Single dots stay.
  std::string dir = store_ + "/media/15551234567_s.whatsapp.net/AB_C_D";
  EXPECT_EQ(stored["path"], dir + "/voice.ogg");
  EXPECT_EQ(env()->ReadFile(dir + "/voice.ogg").value_or(""), audio);
  // Only the final name may be there, so no .tmp file is left behind.
  EXPECT_EQ(env()->ListDir(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"voice.ogg"});

  // Taken files move out of the way.
  EXPECT_EQ(env()->ListDir(store_ + "/inbox/done").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"001-receipt.json", "002-hello.json", "003-voice.json"}));
}

TEST_F(WacliStubTest, ASecondFollowerFindsTheStoreBusy) {
  Link();
  Receiver rx;
  auto first = Start(Follower(rx.URL() + "/wacli/a"));
  ASSERT_TRUE(first);
  Events ev(*first);
  // The first follower has the store by now, so the second can't win the lock by starting faster.
  ASSERT_FALSE(ev.WaitFor("connected").is_null());
  EXPECT_TRUE(LockHeld());
  Ran second = Run(Follower(rx.URL() + "/wacli/a"));
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr(R"("event":"error")"));
  // The message must name the process that holds the lock, so its pid is compared with the first
  // follower's.
  EXPECT_THAT(second.err, HasSubstr("store is locked by another wacli process (pid " + std::to_string(first->Pid())));
  first->Kill();
  (void)first->Wait();
  // A killed process can't tidy up after itself, so the lock must end with it and not need to be
  // removed.
  EXPECT_FALSE(LockHeld());
}

TEST_F(WacliStubTest, FollowerRunsScriptedEventsAndExits) {
  Link();
  // Two rounds show that the exit code comes from the script and that a follower can start again
  // on the same store.
  for (int want : {0, 3}) {
    auto p = Start({"--store", store_, "sync", "--follow", "--events"});
    ASSERT_TRUE(p);
    Events ev(*p);
    ASSERT_FALSE(ev.WaitFor("connected").is_null());
    Drop("a-event.json", {{"_event", {{"event", "error"}, {"data", {{"message", "stream replaced"}}}}}});
    // The event is awaited before the exit file is dropped, so the follower can't leave without
    // having reported it.
    EXPECT_EQ(ev.WaitFor("error")["message"], "stream replaced");
    Drop("b-exit.json", {{"_exit", want}});
    (void)p->Wait();
    EXPECT_EQ(p->Status().Code, want);
    // Both rounds use the same file names, so the inbox is cleared, along with the files already
    // taken.
    ASSERT_FALSE(env()->RemoveAll(store_ + "/inbox"));
  }
}

TEST_F(WacliStubTest, FollowerRefusesToStartWhenItCannotWork) {
  struct Case {
    bool linked;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {false, {"sync", "--follow", "--events"}, 1, "not authenticated"},
      {true, {"sync", "--follow", "--webhook", "http://127.0.0.1:9/x", "--events"}, 1, "is private"},
      {true, {"sync", "--follow", "--webhook", "ftp://x/y"}, 2, "invalid --webhook"},
      {true, {"sync", "--webhook-secret", "s"}, 2, "need --webhook"},
      {true, {"sync", "--follow", "--to", "x"}, 2, "unknown flag for sync: --to"},
  };
  for (const Case& c : cases) {
    (void)env()->Remove(store_ + "/session.json");
    // The session file is removed before each case, so whether the store is linked depends on this
    // case alone.
    if (c.linked) Link();
    std::vector<std::string> args = {"--store", store_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    // Here the code is 1 when the command is well formed but can't go ahead, and 2 when its flags
    // are wrong.
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(WacliStubTest, SendsAndPresenceLandInTheOutbox) {
  Link();
  std::string image = root_ + "/shirt.jpg";
  ASSERT_FALSE(env()->WriteFile(image, "jpeg-bytes"));
  const std::string to = "15551234567@s.whatsapp.net";
  struct Step {
    std::vector<std::string> args;
  } steps[] = {
      {{"presence", "typing", "--to", to}},
      {{"send", "text", "--to", to, "--message", "Hello, \"friend\"\nline two", "--no-preview"}},
      {{"send", "file", "--to", to, "--file", image, "--caption", "Blue shirt", "--as", "image"}},
      {{"presence", "paused", "--to", "+15551234567"}},
  };
  // Each step is a process of its own, so the outbox must be added to and not started afresh. The
  // order of the entries is then the order of the steps.
  for (const Step& s : steps) {
    std::vector<std::string> args = {"--store", store_};
    args.insert(args.end(), s.args.begin(), s.args.end());
    Ran r = Run(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  std::vector<Json> out = Outbox();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["command"], "presence");
  EXPECT_EQ(out[0]["state"], "typing");
  EXPECT_EQ(out[1]["command"], "send text");
  // The quotes and the line break must be escaped in the file, as a raw line break would split the
  // entry in two.
  EXPECT_EQ(out[1]["message"], "Hello, \"friend\"\nline two");
  EXPECT_EQ(out[1]["to"], to);
  EXPECT_EQ(out[1]["no_preview"], true);
  EXPECT_EQ(out[2]["command"], "send file");
  EXPECT_EQ(out[2]["caption"], "Blue shirt");
  EXPECT_EQ(out[2]["as"], "image");
  EXPECT_EQ(out[2]["file"], image);
  // The digest shows that the file's content was read, and not just its name noted.
  EXPECT_EQ(out[2]["sha256"], base::Sha256Hex("jpeg-bytes"));
  EXPECT_EQ(out[3]["state"], "paused");
  EXPECT_EQ(out[3]["jid"], to);
}

TEST_F(WacliStubTest, SendsSideBySideWriteWholeLines) {
  Link();
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector isn't resized, so no lock is needed.
  // The -1 marks a run that never finished.
  std::vector<int> codes(8, -1);
  // Long texts make it more likely that writers without proper locking would mix their lines,
  // which Outbox would then fail to parse.
  std::string long_text(3000, 'x');
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      codes[i] = Run({"--store", store_, "send", "text", "--to", "1555", "--message", long_text + std::to_string(i)}).code;
    });
  }
  for (auto& t : threads) t.join();
  for (int c : codes) EXPECT_EQ(c, 0);
  std::vector<Json> out = Outbox();
  ASSERT_EQ(out.size(), 8u);
  // The entries may come in any order, so only the shared beginning of the text is compared.
  for (const Json& j : out) EXPECT_THAT(j["message"].get<std::string>(), StartsWith(long_text));
}

TEST_F(WacliStubTest, BadSendsFailAndWriteNothing) {
  struct Case {
    bool linked;
    std::string script;
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {false, "", {"send", "text", "--to", "1555", "--message", "hi"}, 1, "not authenticated"},
      {true, "", {"send", "text", "--to", "", "--message", "hi"}, 1, "--to is required"},
      {true, "", {"send", "text", "--to", "12ab", "--message", "hi"}, 1, "invalid recipient"},
      {true, "", {"send", "text", "--to", "1555", "--message", " "}, 1, "message is empty"},
      {true, "", {"send", "file", "--to", "1555", "--file", "/nonexistent/x.jpg", "--as", "image"}, 1, "no such file"},
      {true, "", {"send", "file", "--to", "1555", "--file", "/tmp", "--as", "sticker"}, 2, "--as must be"},
      {true, "", {"send", "text", "--to", "1555", "--message", "hi", "--caption", "c"}, 2, "unknown flag for send text"},
      {true, "", {"presence", "dancing", "--to", "1555"}, 2, "unknown command"},
      {true, R"({"error":"rate limited","exit_code":4})", {"send", "text", "--to", "1555", "--message", "hi"}, 4,
       "rate limited"},
  };
  for (const Case& c : cases) {
    (void)env()->Remove(store_ + "/session.json");
    (void)env()->Remove(store_ + "/send.json");
    if (c.linked) Link();
    // The script makes the send fail with its own text and exit code, here 4. The file is removed
    // before each case so that it can't affect the next.
    if (!c.script.empty()) Write("send.json", c.script);
    std::vector<std::string> args = {"--store", store_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.message;
    // Both streams are searched, so it doesn't matter on which of them a message is printed.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
  }
  // Checked once after all the cases, so an entry from any one of them would fail the test.
  EXPECT_TRUE(Outbox().empty());
}

TEST_F(WacliStubTest, AccountsAndSelectors) {
  // Accounts live under the home folder, so this runs without --store. A later case shows that
  // giving both is refused.
  Ran add = Run({"accounts", "add", "shop1", "--no-auth"});
  ASSERT_EQ(add.code, 0) << add.err;
  struct stat st{};
  ASSERT_EQ(::stat((home_ + "/accounts/shop1").c_str(), &st), 0);
  // The mask leaves only the permission bits: the account folder must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Ran again = Run({"accounts", "add", "shop1", "--no-auth"});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.out + again.err, HasSubstr("already exists"));

  Ran status = Run({"--account", "shop1", "--json", "auth", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(Data(status.out)["authenticated"], false);
  // Choosing an account by name leads to the same folder that adding it created.
  EXPECT_EQ(Data(Run({"--account", "shop1", "--json", "doctor"}).out)["store_dir"], home_ + "/accounts/shop1");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"--account", "nosuch", "auth", "status"}, 1, "does not exist"},
      {{"--account", "../x", "auth", "status"}, 2, "invalid account name"},
      {{"--store", store_, "--account", "shop1", "doctor"}, 2, "not both"},
      {{"--store", store_, "accounts", "add", "x", "--no-auth"}, 2, "takes no --store"},
      {{"accounts", "add", ".hidden", "--no-auth"}, 1, "invalid account name"},
      {{"--store", store_, "--bogus", "doctor"}, 2, "unknown flag: --bogus"},
      {{"--store", store_, "nothing"}, 2, "unknown command"},
      {{}, 2, "no command"},
  };
  // "../x" would lead out of the accounts folder and is refused. A bad name exits with 2 in the
  // --account flag but with 1 when given to "accounts add", though the text is the same.
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
  }
}

}  // namespace
