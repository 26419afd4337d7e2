/*
 * Runs three terminal sub-commands: two open the shop's database file and work on its customers,
 * the third talks to a running shop over HTTP. runCLI picks the command by its word and turns the
 * returned Error into an exit code, so the commands themselves only write results to `out` and
 * hand errors back. In say the order of steps matters: the login gives the client its cookie, the
 * history is read to its end to fix the starting id, and only then is the message sent and polling
 * begun from that id.
 */
#include "shop/app/webchat_cli.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/strings.h"
#include "shop/app/shop_env.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"

namespace shop::app {

namespace {
using std::chrono::nanoseconds;

// The most messages one answer of GET /webchat/messages holds; a full
// answer may have newer messages behind it.
constexpr size_t kMessagesPage = 500;
}  // namespace

// ---- flags and words ----

base::Result<std::vector<std::string>> parseAny(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::vector<std::string> left = args;
  // Each round removes at least one word from `left`, so the loop ends. With `add --name Ann ann
  // pw` the first round takes `add`, the second parses `--name Ann` and takes `ann`, the third
  // takes `pw`, and the words are add, ann, pw.
  for (;;) {
    std::vector<std::string> rest;
    // The parser's error goes up unchanged because runCLI reads the exit code for a bad flag or -h
    // out of it.
    if (base::Error e = flags.Parse(left, &rest)) return e;
    if (rest.empty()) return words;
    words.push_back(rest[0]);
    left.assign(rest.begin() + 1, rest.end());
  }
}

// ---- webuser and user ----

namespace {

constexpr const char kWebuserUsage[] =
    "usage: vendara webuser add <username> <password> [--name ..] | list | delete <username> [--db vendara.db]";
// Returned when words were given but fit no form, such as `add ann` without a password; the longer
// text above answers a command with no words.
constexpr const char kWebuserShortUsage[] =
    "usage: vendara webuser add <username> <password> [--name ..] | list | delete <username>";
constexpr const char kUserUsage[] = "usage: vendara user block|unblock <id or phone> | list [--db vendara.db]";
constexpr const char kSayUsage[] =
    "usage: vendara say --user <name> --password <pw> [--url http://127.0.0.1:2007] [--location lat,lng] \"text\"";

}  // namespace

base::Error webuserCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("webuser", err);
  std::string db, name;
  fs.String("db", &db, "vendara.db", "SQLite database file");
  fs.String("name", &name, "", "display name (add)");
  base::Result<std::vector<std::string>> words = parseAny(fs, args);
  if (!words.ok()) return words.error();
  const std::vector<std::string>& w = *words;
  // Tested before the store is opened, so a bare `webuser` never touches a database file, and w[0]
  // below is sure to exist.
  if (w.empty()) return base::Error::New(kWebuserUsage);
  base::Result<std::shared_ptr<Store>> s = OpenStore(db, storeOptions());
  if (!s.ok()) return s.error();
  // The exact word count is part of the match: a missing password or an extra word falls through
  // to the usage error at the end.
  if (w[0] == "add" && w.size() == 3) {
    if (base::Error e = channels::AddWebUser(**s, w[1], w[2], name)) return e;
    out << "added " << w[1] << "\n";
    return {};
  }
  if (w[0] == "list") {
    base::Result<std::vector<WebUser>> users = channels::WebUsers(**s);
    if (!users.ok()) return users.error();
    for (const WebUser& u : *users) {
      out << fmt::format("{}\t{}\t{}\t{}\n", u.ID, u.Username, u.DisplayName, u.Created);
    }
    return {};
  }
  if (w[0] == "delete" && w.size() == 2) {
    if (base::Error e = channels::DeleteWebUser(**s, w[1])) return e;
    out << "deleted " << w[1] << "\n";
    return {};
  }
  return base::Error::New(kWebuserShortUsage);
}

base::Error userCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("user", err);
  std::string db;
  fs.String("db", &db, "vendara.db", "SQLite database file");
  base::Result<std::vector<std::string>> words = parseAny(fs, args);
  if (!words.ok()) return words.error();
  const std::vector<std::string>& w = *words;
  base::Result<std::shared_ptr<Store>> s = OpenStore(db, storeOptions());
  if (!s.ok()) return s.error();
  // The size is tested before w[0] is read, since the list may be empty here; a bare `vendara
  // user` passes both tests and ends at the usage error.
  if (w.size() == 2 && (w[0] == "block" || w[0] == "unblock")) {
    const bool block = w[0] == "block";
    if (base::Error e = (*s)->SetBlocked(w[1], block)) return e;
    out << (block ? "blocked " : "unblocked ") << w[1] << "\n";
    return {};
  }
  if (w.size() == 1 && w[0] == "list") {
    base::Result<std::vector<CustomerRow>> cs = (*s)->Customers();
    if (!cs.ok()) return cs.error();
    for (const CustomerRow& c : *cs) {
      out << fmt::format("{}\t{}\t{}\t{}\t{} orders\t{}\n", c.ID, c.Phone, c.Name, c.Channel, c.Orders,
                         c.Blocked ? "blocked" : "");
    }
    return {};
  }
  return base::Error::New(kUserUsage);
}

// ---- say ----

namespace {

// One message of the messages answer, as say reads it.
struct sayMsg {
  // Sent back to the shop as `after`, so ids must rise through an answer for paging and polling to
  // move on.
  int64_t id = 0;         // message number
  std::string direction;  // "in" or "out"
  std::string text;       // text or caption
  std::string image;      // image URL under the shop's address, or ""
};

// The {"messages": [...]} answer of GET /webchat/messages, read with the
// strict record reader: absent and null members read as zero values.
base::Result<std::vector<sayMsg>> decodeMessages(std::string_view body) {
  base::Result<base::Json> j = base::Parse(body);
  if (!j.ok()) return j.error();
  base::RecordReader r(*j);
  // The failure is only recorded on the reader here; the check after the loop turns it into the
  // returned error.
  if (!j->is_object()) r.Fail("an object");
  std::vector<sayMsg> out;
  for (const base::RecordReader& m : r.Member("messages").Elements()) {
    if (!m.value()->is_object()) {
      m.Fail("an object");
      break;
    }
    sayMsg msg;
    m.Int("id", &msg.id);
    m.String("direction", &msg.direction);
    m.String("text", &msg.text);
    m.String("image", &msg.image);
    // Failures of an element show up in the outer reader too, so a message with a member of the
    // wrong type is dropped before it is stored.
    if (!r.ok()) break;
    out.push_back(std::move(msg));
  }
  // One bad element fails the whole answer: the caller gets the error and none of the messages
  // read before it.
  if (!r.ok()) return base::Error::Wrap("json", r.error());
  return out;
}

// A number as Go's strconv.ParseFloat reads it, finite only.
std::optional<double> readFloat(std::string_view s) {
  // Without this test an empty text would pass as 0, because strtod consumes nothing and that
  // equals the whole length. It is what refuses `12.5,` as a location.
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so `12.5x` gives nothing; `1e999` overflows to infinity and
  // is refused by the finite test, as is `nan`.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The HTTP side of say: one client with a cookie store, every request
// bounded to 15 seconds.
class sayClient {
 public:
  explicit sayClient(std::string base)
      : base_(std::move(base)),
        http_(base::HttpClientOptions{.Timeout = std::chrono::seconds(15), .Cookies = true}) {}

  // One request step; the answer body when the status is 200.
  base::Result<std::string> step(const std::string& method, const std::string& path, const base::OrderedJson* body) {
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    // Checked on the joined URL, so an empty address is refused as well: it leaves just
    // `/webchat/login`, which has no scheme.
    if (!hasScheme(req.URL)) {
      return base::Error::Format("bad address {}: it needs http:// or https://", base::Quote(base_));
    }
    if (body != nullptr) {
      req.Body = base::Marshal(*body);
      req.Headers.Set("Content-Type", "application/json");
    }
    base::Result<base::HttpResponse> res = http_.Do(base::Background(), req);
    if (!res.ok()) return res.error();
    // Any status other than 200 becomes an error that quotes the answer's body, so callers handle
    // a refused login just like a failed connection.
    if (res->Status != 200) {
      return base::Error::Format("{} {}: HTTP {} {}", method, path, res->Status, base::TrimSpace(res->Body));
    }
    return std::move(res->Body);
  }

 private:
  static bool hasScheme(std::string_view url) {
    std::string lower = base::ToLowerAscii(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  }

  std::string base_;       // the shop's address without trailing "/"
  base::HttpClient http_;  // keeps the session cookie
};

}  // namespace

base::Error sayCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const SayClock& clock) {
  FlagSet fs("say", err);
  std::string user, password, url, location;
  nanoseconds quiet{}, timeout{};
  fs.String("user", &user, "", "web chat username");
  fs.String("password", &password, "", "web chat password");
  fs.String("url", &url, "http://127.0.0.1:2007", "Vendara AI address");
  fs.String("location", &location, "", "send a location instead of text: lat,lng");
  fs.Duration("quiet", &quiet, std::chrono::seconds(3), "stop after this long without a new reply");
  fs.Duration("timeout", &timeout, std::chrono::seconds(60), "give up after this long");
  base::Result<std::vector<std::string>> words = parseAny(fs, args);
  if (!words.ok()) return words.error();
  const std::string text = base::Join(*words, " ");
  // A location alone is enough to send; `text` then goes out as an empty string.
  if (user.empty() || (text.empty() && location.empty())) return base::Error::New(kSayUsage);

  base::OrderedJson body = base::OrderedJson::object();
  body["text"] = text;
  if (!location.empty()) {
    // Splits at the first comma: `12.97, 77.59` gives both numbers after trimming, while `1,2,3`
    // leaves `2,3` for the second, which readFloat refuses. This happens before the login, so a
    // bad location sends nothing.
    size_t comma = location.find(',');
    std::optional<double> lat, lng;
    if (comma != std::string::npos) {
      lat = readFloat(base::TrimSpace(std::string_view(location).substr(0, comma)));
      lng = readFloat(base::TrimSpace(std::string_view(location).substr(comma + 1)));
    }
    if (!lat || !lng) return base::Error::New("--location must be lat,lng");
    body["lat"] = *lat;
    body["lng"] = *lng;
  }

  // The request paths and image URLs begin with a slash, so trailing ones are cut to avoid a
  // double slash when they are joined.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // A clock passed in must move forward as sleep is called, or the polling loop below would not
  // end when no reply comes.
  auto now = clock.now ? clock.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = clock.sleep ? clock.sleep : [](nanoseconds d) { std::this_thread::sleep_for(d); };

  sayClient http(base);
  base::OrderedJson login = base::OrderedJson::object();
  login["username"] = user;
  login["password"] = password;
  if (base::Result<std::string> r = http.step("POST", "/webchat/login", &login); !r.ok()) return r.error();

  // Replies are awaited after the newest message the customer has: the
  // history is read page by page, oldest first, up to its end.
  int64_t after = 0;
  // With 1200 old messages numbered from 1, the full pages set `after` to 500 and then 1000, and
  // the third page of 200 sets it to 1200 and ends the loop. With exactly 1000 a third, empty page
  // ends it.
  for (std::string path = "/webchat/messages";;) {
    base::Result<std::string> r = http.step("GET", path, nullptr);
    if (!r.ok()) return r.error();
    base::Result<std::vector<sayMsg>> msgs = decodeMessages(*r);
    if (!msgs.ok()) return base::Error::Wrap("GET " + path, msgs.error());
    if (msgs->empty() || msgs->back().id <= after) break;  // no progress: a shop that repeats itself
    after = msgs->back().id;
    if (msgs->size() < kMessagesPage) break;
    path = fmt::format("/webchat/messages?after={}", after);
  }

  // Taken before the send, so the printed seconds and the timeout include the time the send
  // request itself needs.
  const auto start = now();
  if (base::Result<std::string> r = http.step("POST", "/webchat/send", &body); !r.ok()) return r.error();

  auto secs = [&] { return std::chrono::duration<double>(now() - start).count(); };
  // Only compared once a reply has arrived, so this first value cannot end the wait early.
  auto lastReply = now();
  int replies = 0;
  // Tested between rounds only: a request already under way may run past the timeout by up to its
  // own limit of 15 seconds.
  while (now() - start < timeout) {
    sleep(std::chrono::milliseconds(250));
    const std::string path = fmt::format("/webchat/messages?after={}", after);
    base::Result<std::string> r = http.step("GET", path, nullptr);
    if (!r.ok()) return r.error();
    base::Result<std::vector<sayMsg>> msgs = decodeMessages(*r);
    if (!msgs.ok()) return base::Error::Wrap("GET " + path, msgs.error());
    for (const sayMsg& m : *msgs) {
      // Moves on for incoming messages too, such as the one just sent; otherwise they would be
      // fetched again in every round.
      after = m.id;
      if (m.direction != "out") continue;
      if (!m.image.empty()) out << fmt::format("shop> [image] {}{}  ({:.2f}s)\n", base, m.image, secs());
      if (!m.text.empty()) {
        // Each line of a reply gets its own prefix, while the time is printed once after the last
        // line.
        for (const std::string& line : base::Split(m.text, "\n")) out << "shop> " << line << "\n";
        out << fmt::format("      ({:.2f}s)\n", secs());
      }
      out.flush();
      lastReply = now();
      replies++;
    }
    // With the default of 3 s and replies printed at 1.0 s and 2.5 s, the command ends with the
    // first poll at or after 5.5 s.
    if (replies > 0 && now() - lastReply >= quiet) return {};
  }
  // Running into the timeout still counts as success when at least one reply was printed, as with
  // a shop that keeps on writing.
  if (replies > 0) return {};
  return base::Error::New("no reply within " + formatDuration(timeout));
}

// ---- dispatch ----

std::optional<int> runCLI(const std::string& word, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
  base::Error e;
  if (word == "say") {
    e = sayCmd(args, out, err);
  } else if (word == "user") {
    e = userCmd(args, out, err);
  } else if (word == "webuser") {
    e = webuserCmd(args, out, err);
  } else {
    return std::nullopt;
  }
  // Flushed first so that results already written come out ahead of the error line.
  out.flush();
  if (!e) return 0;
  // Must come before the error line: without it -h would be reported as a failure with exit code
  // 1.
  if (std::optional<int> code = exitCode(e)) return *code;
  err << "vendara " << word << ": " << e.message() << "\n";
  return 1;
}

}  // namespace shop::app
