/*
 * Receives the follower's signed posts on a loopback HTTP server and turns them into messages for
 * the channel's callback. A request passes the path and signature checks, is matched to its
 * account, and is answered while a task on that account's channel parses and filters it. Text and
 * locations go to the callback from that task, and a voice note gets a second one that waits for
 * its audio file. The receiver's start must finish before its URL or secret is used, since both
 * are read without a lock. Its account table has its own mutex, and the per-channel data is
 * guarded by the channel's.
 */
#include "shop/channels/whatsapp_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "shop/channels/telegram.h"
#include "shop/channels/whatsapp.h"

namespace shop::channels {

using base::Error;
using base::Json;

namespace {

// The suffix of a personal account's chat id.
constexpr std::string_view kPersonal = "@s.whatsapp.net";
// The suffix of a chat id that hides the phone number.
constexpr std::string_view kLid = "@lid";
// The seen-id table starts again beyond this many ids.
constexpr size_t kSeenMax = 5000;
// Messages this much older than the channel's start are replays.
constexpr auto kReplayAge = std::chrono::minutes(10);
// A media file unchanged for this long is complete.
constexpr auto kSettled = std::chrono::milliseconds(300);
// The pause between looks into a media folder.
constexpr auto kVoicePoll = std::chrono::milliseconds(500);

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, so the leap day
// falls at its end, and 400-year eras of 146097 days keep the arithmetic exact. For 1970-01-01 the
// year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // In unsigned arithmetic the -3 wraps round and still gives m - 3, so March counts as month 0
  // and January as month 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Checks the length before reading, so callers may ask beyond the end. `out` is written only when
// all n characters are digits.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads an RFC 3339 time stamp ("2026-05-01T10:00:00.5+02:00"). The zero
// time (0001-01-01T00:00:00Z) reads as none.
std::optional<std::optional<std::chrono::system_clock::time_point>> parseTime(std::string_view s) {
  // The outer optional tells whether the text is valid, the inner one whether it names a time.
  // "2026-05-01T10:00:00.5+02:00" gives day 20574, then 20574 * 86400 + 36000 - 7200 = 1777622400
  // seconds, plus 500000000 nanoseconds.
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index. Twenty characters is the shortest valid
  // form, with "Z" and no fraction, so the fixed positions up to 18 are in range.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
      !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) ||
      s[16] != ':' || !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February is let through with 29 days here, and the leap-year test below takes the 29th back in
  // common years. A second of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000000 ns and each later one a tenth of that. After nine digits
      // the scale is 0, so further digits are accepted but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted further down, because a local time ahead of UTC is an earlier
    // instant: 10:00 at +02:00 is 08:00 UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole stamp invalid.
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + sec - offset;
  // Has to come before the range check, which would refuse year 1 on a clock with nanosecond ticks
  // and so lose the message instead of only its time.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offset == 0) {
    return std::optional<std::chrono::system_clock::time_point>();
  }
  // Any other time the clock cannot hold (before 1678 or after 2262 with
  // nanosecond ticks) is no time at all.
  constexpr int64_t kClockSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  // The limit is one second inside the clock's range, which leaves room to add the fraction
  // without overflow.
  if (secs < -kClockSecs || secs > kClockSecs) return std::nullopt;
  auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return std::optional<std::chrono::system_clock::time_point>(tp);
}

}  // namespace

std::optional<wacliMessage> parseWacliMessage(std::string_view body) {
  base::Result<Json> j = base::Parse(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  base::RecordReader r(*j);
  wacliMessage m;
  r.String("EventType", &m.EventType);
  r.String("Chat", &m.Chat);
  r.String("ID", &m.ID);
  if (std::string ts; r.String("Timestamp", &ts)) {
    auto t = parseTime(ts);
    // An unreadable stamp rejects the whole message, while an absent or zero one leaves Timestamp
    // empty and the message goes on without a time.
    if (!t) return std::nullopt;
    m.Timestamp = *t;
  }
  r.Bool("FromMe", &m.FromMe);
  r.String("Text", &m.Text);
  r.String("PushName", &m.PushName);
  r.String("ChatName", &m.ChatName);
  if (base::RecordReader media = r.Object("Media"); media.present()) {
    waMedia md;
    media.String("Type", &md.Type);
    media.String("Caption", &md.Caption);
    m.Media = md;
  }
  if (base::RecordReader loc = r.Object("Location"); loc.present()) {
    waLocation l;
    loc.Float("Latitude", &l.Latitude);
    loc.Float("Longitude", &l.Longitude);
    loc.String("Name", &l.Name);
    loc.String("Address", &l.Address);
    m.Location = l;
  }
  // Checked once after all fields are read, so that a malformed record is refused as a whole
  // instead of being delivered with gaps.
  if (!r.ok()) return std::nullopt;
  return m;
}

namespace {

// Copies `data` into a new "vendara-voice-<random><ext>" file in the
// system's temporary folder; a failed copy leaves no file behind.
base::Result<std::string> voiceCopy(base::Env* env, const std::string& data, std::string ext) {
  // A NUL byte would cut the file name short at the system call, so such an extension is dropped
  // and the copy goes on without one.
  if (ext.find('\0') != std::string::npos) ext.clear();
  auto tmp = env->NewTempFile(base::TempDir(), "vendara-voice-", ext);
  if (!tmp.ok()) return tmp.error();
  base::Error err = tmp->file->Append(data);
  // Close can report a write that failed late, so its error counts too, but it does not hide an
  // earlier one from Append.
  if (base::Error closed = tmp->file->Close(); closed && !err) err = closed;
  // The handle is let go before the path is removed or passed on.
  tmp->file.reset();
  if (err) {
    (void)env->Remove(tmp->path);
    return err;
  }
  return tmp->path;
}

}  // namespace

// ---- the receiver --------------------------------------------------------------

wacliHook& waHook() {
  // Deliberately not destroyed, so server threads still running at exit do not meet a dead object.
  // The static makes the first use from several threads create just one.
  static wacliHook* hook = new wacliHook();  // lives for the process
  return *hook;
}

base::Error wacliHook::start() {
  // The outcome is kept: after a failure later calls return the same error without another try.
  // call_once also makes the secret and URL visible to whoever returns from here.
  std::call_once(once, [this] {
    base::Result<std::string> s = base::RandomHex(24);
    if (!s.ok()) {
      err = Error::Wrap("webhook secret", s.error());
      return;
    }
    // Stored before the server starts, because its threads read the secret without a lock.
    secret = *s;
    base::ServerOptions opts;
    opts.Threads = 16;
    auto srv = std::make_unique<base::HttpServer>([this](base::Request& q, base::Response& r) { serve(q, r); }, opts);
    // Bound to loopback, so only this machine can connect. Port 0 lets the system choose a free
    // port, which is why the URL is built afterwards.
    base::Result<int> port = srv->Start("127.0.0.1", 0);
    if (!port.ok()) {
      err = port.error();
      return;
    }
    base = fmt::format("http://127.0.0.1:{}", *port);
    server = std::move(srv);
  });
  return err;
}

// The account needs no escaping, as Start has already limited its characters. serve cuts off the
// same "/wacli/" prefix to get it back.
std::string wacliHook::url(const std::string& account) { return base + "/wacli/" + account; }

std::string wacliHook::secretText() { return secret; }

// Holds the channel weakly, so being registered does not keep it alive. A newer channel with the
// same name replaces the older entry.
void wacliHook::add(const std::shared_ptr<Wacli>& w) {
  std::lock_guard<std::mutex> lk(mu);
  accts[w->Acct] = w;
}

void wacliHook::drop(const std::string& account, const Wacli* w) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = accts.find(account);
  if (it == accts.end()) return;
  std::shared_ptr<Wacli> cur = it->second.lock();
  // An old channel can end after its successor has registered under the same name. Comparing the
  // pointer leaves the successor's entry in place, while an expired entry goes in either case.
  if (cur == nullptr || cur.get() == w) accts.erase(it);
}

std::shared_ptr<Wacli> wacliHook::find(const std::string& account) {
  std::lock_guard<std::mutex> lk(mu);
  auto it = accts.find(account);
  return it == accts.end() ? nullptr : it->second.lock();
}

void wacliHook::serve(base::Request& req, base::Response& res) {
  static constexpr std::string_view kPrefix = "/wacli/";
  const std::string& path = req.Path();
  if (req.Method() != "POST" || path.rfind(kPrefix, 0) != 0) {
    res.Error(403, "forbidden");
    return;
  }
  // A body past the limit cannot carry a signature over what is read.
  req.SetBodyLimit(kWacliMaxBody);
  base::Result<std::string> body = req.Body();
  if (!body.ok()) {
    res.Error(403, "forbidden");
    return;
  }
  // Computed over the raw bytes as received. Parsing and writing the JSON again could change them
  // and break the match.
  const std::string want = "sha256=" + base::HmacSha256Hex(secret, *body);
  // The comparison time does not reveal how much of a wrong signature matched. The refusals in
  // this function share one answer, so a caller cannot tell which check failed.
  if (!base::ConstantTimeEqual(req.Header("X-Wacli-Signature"), want)) {
    res.Error(403, "forbidden");
    return;
  }
  // Set before the lookup, so a correctly signed post for an account that is gone also gets 200.
  // Its message is then dropped.
  res.SetStatus(200);
  std::shared_ptr<Wacli> w = find(path.substr(kPrefix.size()));
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(w->mu);
    // Raised before the task exists, so WaitDelivered cannot report idle between the accepted post
    // and its delivery.
    w->delivering++;
  }
  // The task owns the body and a share of the channel, so the request can finish at once, however
  // long the callback or the parsing takes.
  base::Error started = w->threads.Go([w, b = std::move(*body)](const base::Context&) {
    w->deliver(b);
    w->taskDone(&w->delivering);
  });
  if (started) {
    base::Logf("whatsapp {}: {}", w->Acct, started.message());
    w->taskDone(&w->delivering);
  }
}

// ---- delivery ----------------------------------------------------------------

void Wacli::deliver(std::string_view body) {
  std::optional<wacliMessage> m = parseWacliMessage(body);
  if (!m) return;
  if (!m->EventType.empty() && m->EventType != "message") return;
  if (m->FromMe || m->ID.empty()) return;
  const bool personal = endsWith(m->Chat, kPersonal);
  if (!personal && !endsWith(m->Chat, kLid)) return;  // groups, broadcasts, channels

  MessageFunc cb;
  std::chrono::system_clock::time_point started;
  bool dup;
  {
    std::lock_guard<std::mutex> lk(mu);
    cb = on;
    started = start;
    // insert does the test and the record in one step under the lock, so of two simultaneous posts
    // with the same id just one goes on.
    dup = !seen.insert(m->ID).second;
    if (seen.size() > kSeenMax) {
      // Id number 5001 empties the table and is put back, so a repeat of the current message is
      // still caught, while earlier ids are forgotten.
      seen.clear();
      seen.insert(m->ID);
    }
  }
  if (dup || !cb) return;
  // What the follower replays after linking or a restart.
  if (m->Timestamp && *m->Timestamp < started - kReplayAge) return;

  shop::Inbound in;
  in.Channel = "whatsapp";
  in.Account = Acct;
  in.SenderID = m->Chat;
  in.Name = m->PushName.empty() ? m->ChatName : m->PushName;
  in.Text = std::string(base::TrimSpace(m->Text));
  if (m->Timestamp) {
    in.Time = shop::Time::FromUnix(
        std::chrono::floor<std::chrono::seconds>(m->Timestamp->time_since_epoch()).count());
  }
  if (personal) in.Phone = "+" + m->Chat.substr(0, m->Chat.size() - kPersonal.size());

  // Latitude and longitude both 0 count as no location, and the message is then treated as media
  // or text. One non-zero value is enough, so points on the equator still work.
  if (m->Location && (m->Location->Latitude != 0 || m->Location->Longitude != 0)) {
    in.Lat = m->Location->Latitude;
    in.Lng = m->Location->Longitude;
    in.Text.clear();
    // Splitting and joining reduces runs of blanks and copes with an empty part: the name "Cafe"
    // and the address " Main  St" become "Cafe Main St".
    in.LocLabel = base::Join(base::Fields(m->Location->Name + " " + m->Location->Address), " ");
    cb(in);
    return;
  }
  if (m->Media && m->Media->Type == "audio") {
    in.Voice = true;
    std::string folder;
    std::shared_ptr<Wacli> self = weak_from_this().lock();
    {
      std::lock_guard<std::mutex> lk(mu);
      folder = store;
      // Raised while the delivery that called this still holds its own count, so the total does
      // not touch zero between the two tasks.
      if (self != nullptr) delivering++;
    }
    if (self == nullptr) return;
    base::Error started =
        threads.Go([self, cb, in, folder, chat = m->Chat, id = m->ID](const base::Context&) mutable {
          // An empty path means that no audio was found in time. The callback still runs, with
          // Voice set, so the shop learns that a note came.
          in.AudioPath = waitVoice(folder, chat, id, self->voiceWait);
          cb(in);
          self->taskDone(&self->delivering);
        });
    if (started) {
      base::Logf("whatsapp {}: {}", Acct, started.message());
      // Gives back the count of a task that did not start, which would otherwise leave
      // WaitDelivered waiting until its timeout.
      taskDone(&delivering);
    }
    return;
  }
  // The caption is used only when there is no text. Media with neither, such as a bare picture,
  // produces no callback.
  if (in.Text.empty() && m->Media) in.Text = std::string(base::TrimSpace(m->Media->Caption));
  if (!in.Text.empty()) cb(in);
}

// ---- helpers -------------------------------------------------------------------

std::string waitVoice(const std::string& folder, const std::string& chat, const std::string& id,
                      std::chrono::milliseconds longest, base::Env* env) {
  // Without the folder there is nowhere to look, so the answer comes at once instead of after the
  // full wait.
  if (folder.empty() || id.empty()) return "";
  const std::string dir = base::JoinPath(base::JoinPath(base::JoinPath(folder, "media"), wacliSegment(chat)),
                                         wacliSegment(id));
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed listing is normal while the client has not yet created the folder, and just leads
    // to another look.
    base::Result<std::vector<std::string>> names = env->ListDir(dir);
    if (names.ok()) {
      for (const std::string& n : *names) {
        if (n.empty() || n[0] == '.' || endsWith(n, ".tmp")) continue;
        const std::string path = base::JoinPath(dir, n);
        base::Result<base::FileInfo> st = env->Stat(path);
        // Only plain files: a folder is skipped and a pipe would never end.
        if (!st.ok() || !st->exists || !st->is_regular || st->size == 0) continue;
        // The same cap as a downloaded Telegram voice note.
        if (st->size > kMaxVoiceBytes) continue;
        auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st->mtime_ns)));
        // A recent change suggests the client is still writing. A file changed 200 ms ago is
        // passed over now and can be taken at the next look, half a second later.
        if (std::chrono::system_clock::now() - changed < kSettled) continue;
        base::Result<std::string> data = env->ReadFile(path, kMaxVoiceBytes);
        if (!data.ok()) continue;
        base::Result<std::string> copy = voiceCopy(env, *data, base::ExtensionAfterSeparators(n));
        // The first readable file settles the result. A failed copy gives "" at once rather than
        // another round.
        return copy.ok() ? *copy : "";
      }
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // The last pause is cut to the time left. With a limit of 1200 ms the looks come at about 0,
    // 500 and 1000 ms, then 200 ms pass and the wait ends without another look.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kVoicePoll, left));
  }
  return "";
}

// The client stores media under the same segments, so both sides agree.
std::string wacliSegment(std::string_view in) { return base::SafePathSegment(in); }

// The sleep's result is dropped because followLoop tests its context at the top of the next round
// anyway.
void wait(const base::Context& ctx, std::chrono::steady_clock::duration d) { (void)ctx.Sleep(d); }

}  // namespace shop::channels
