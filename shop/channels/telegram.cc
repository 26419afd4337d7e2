/*
 * Runs one bot over HTTP in both directions. Start puts loop on a task, which learns the bot's
 * name, skips the backlog and then polls; each batch goes through parseUpdates, inbound turns an
 * update into a record, fetching its voice note with download if wanted, and the callback gets it
 * before the next poll. Replies take the other way on the caller's own thread, outside the
 * channel's context. Requests to API methods meet in call, where failures are told apart and scrub
 * takes the token out of error texts. The lock covers the status, the user name and the count of
 * running loops.
 */
#include "shop/channels/telegram.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "shop/hours/daytime.h"

namespace shop::channels {

using base::Error;
using base::Json;

namespace {

// The offset that confirms update `id`; the largest id stays itself rather
// than overflowing (no real server hands one out).
int64_t nextOffset(int64_t id) { return id < std::numeric_limits<int64_t>::max() ? id + 1 : id; }

// Bot API objects are read with the strict record reader: absent or null
// leaves the zero value, a member of another type is an error, names match
// exactly first and then without regard to letter case.
using base::RecordReader;

// Type errors are not looked at here: parseUpdates checks its own reader after each element, so a
// partly filled message never gets out of it.
tgMessage readMessage(const RecordReader& m) {
  tgMessage msg;
  m.Int("date", &msg.Date);
  m.String("text", &msg.Text);
  if (RecordReader chat = m.Object("chat"); chat.present()) {
    chat.Int("id", &msg.ChatID);
    chat.String("type", &msg.ChatType);
  }
  if (RecordReader from = m.Object("from"); from.present()) {
    from.Bool("is_bot", &msg.FromBot);
    from.String("first_name", &msg.FirstName);
    from.String("last_name", &msg.LastName);
    from.String("username", &msg.Username);
  }
  // The id is set whenever the voice object is there, even without a file_id, so the object alone
  // marks the message as a voice note.
  if (RecordReader voice = m.Object("voice"); voice.present()) {
    std::string id;
    voice.String("file_id", &id);
    msg.VoiceFileID = id;
  }
  if (RecordReader loc = m.Object("location"); loc.present()) {
    tgLocation l;
    loc.Float("latitude", &l.Latitude);
    loc.Float("longitude", &l.Longitude);
    msg.Location = l;
  }
  if (RecordReader venue = m.Object("venue"); venue.present()) {
    msg.HasVenue = true;
    venue.String("title", &msg.VenueTitle);
    venue.String("address", &msg.VenueAddress);
  }
  return msg;
}

// The string member `key` of the result of `method`; a result that is null
// reads as an empty object.
Error readResultString(const Json& result, const char* method, const char* key, std::string* out) {
  RecordReader r(result, {}, "result");
  if (r.Object()) r.String(key, out);
  return r.ok() ? Error() : Error::Wrap(fmt::format("json: {}", method), r.error());
}

// An empty search text would match at every position and never finish, hence the early return. The
// search goes on behind the inserted text, so a replacement that contains the search text is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and ends.
void replaceAll(std::string* s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string MaskToken(const std::string& token) {
  if (token.empty()) return "";
  size_t colon = token.find(':');
  if (colon == std::string::npos) return "****";
  return token.substr(0, colon) + ":****";
}

base::Result<std::vector<tgUpdate>> parseUpdates(const Json& result) {
  std::vector<tgUpdate> out;
  RecordReader r(result, {}, "result");
  for (const RecordReader& u : r.Elements()) {
    if (u.null()) {
      // A null element stands for an update with id 0 and no message, which inbound turns into
      // nothing.
      out.emplace_back();
      continue;
    }
    if (!u.Object()) break;
    tgUpdate up;
    u.Int("update_id", &up.UpdateID);
    if (RecordReader m = u.Object("message"); m.present()) up.Message = readMessage(m);
    // An error in one element fails the whole batch: the updates already read are dropped and the
    // caller gets only the error.
    if (!r.ok()) break;
    out.push_back(std::move(up));
  }
  if (!r.ok()) return Error::Wrap("json", r.error());
  return out;
}

// The client's 60-second limit covers a whole request, so it has to stay above the long-poll time
// Poll (25 seconds); otherwise a quiet poll would be cut off and reported as a failure.
Telegram::Telegram(std::string token, std::string base, std::function<bool()> voice)
    : Token(std::move(token)),
      Base(base.empty() ? std::string(kTelegramAPI) : std::move(base)),
      Voice(std::move(voice)),
      hc(std::make_shared<base::HttpClient>(base::HttpClientOptions{.Timeout = std::chrono::seconds(60)})) {}

std::string Telegram::Name() { return "telegram"; }

std::string Telegram::Account() { return Token.substr(0, Token.find(':')); }

// The name is added only when the status is exactly the word "connected", so the text that loop
// sets and this comparison must stay the same.
std::string Telegram::Status() {
  std::lock_guard<std::mutex> lk(mu);
  if (status == "connected" && !user.empty()) return "connected as @" + user;
  return status;
}

void Telegram::set(std::string text) {
  std::lock_guard<std::mutex> lk(mu);
  status = std::move(text);
}

// The wait releases the lock while it sleeps, which lets an ending loop lower the count; the
// condition is tested again after each wake-up.
bool Telegram::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu);
  return stopped.wait_for(lk, timeout, [this] { return running == 0; });
}

base::Error Telegram::Start(const base::Context& ctx, MessageFunc onMessage) {
  if (Token.empty()) return Error::New("no bot token");
  std::shared_ptr<Telegram> self = weak_from_this().lock();
  if (self == nullptr) return Error::New("telegram: the channel must be held by a shared pointer");
  {
    // The count goes up before the task exists, so a WaitStopped right after Start cannot see 0
    // while the loop is about to run.
    std::lock_guard<std::mutex> lk(mu);
    running++;
  }
  // The task holds the channel until it ends, so the channel outlives it.
  auto ended = [](Telegram& t) {
    std::lock_guard<std::mutex> lk(t.mu);
    t.running--;
    t.stopped.notify_all();
  };
  base::Error started = threads.Go(ctx, [self, onMessage = std::move(onMessage), ended](const base::Context& c) {
    self->loop(c, onMessage);
    ended(*self);
  });
  if (started) {
    // No loop will lower the count after a failed start, so it is taken back here.
    ended(*this);
    return started;
  }
  return {};
}

std::string Telegram::methodURL(const std::string& method) const {
  return Base + "/bot" + Token + "/" + method;
}

base::Error Telegram::scrub(const base::Error& err) const {
  if (!err) return {};
  Error e = err;
  // The HTTP client's errors begin with the request's method and address,
  // and the address holds the token.
  std::string msg = e.message();
  // Only a message that begins with "http " is swapped for its cause, which drops the address as a
  // whole; the masking below still runs on whatever text is left.
  if (msg.rfind("http ", 0) == 0 && e.cause()) e = e.cause();
  std::string text = e.message();
  replaceAll(&text, Token, MaskToken(Token));
  // The new error is made from the masked text alone, so no cause that might still hold the
  // address travels along with it.
  return Error::New(std::move(text));
}

// Sends one request and sorts the answer into four cases: no response, a body that is no envelope,
// ok with an optional result, and a refusal with its description. Callers fill either the body or
// the multipart form.
base::Error Telegram::call(const base::Context& ctx, const std::string& method, std::string body,
                           const std::string& contentType, Json* result,
                           std::vector<base::MultipartPart> multipart) {
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = methodURL(method);
  // The multipart upload passes no type, because that header must name the boundary between the
  // parts, which is not known here.
  if (!contentType.empty()) req.Headers.Set("Content-Type", contentType);
  req.Body = std::move(body);
  req.Multipart = std::move(multipart);
  auto res = hc->Do(ctx, req);
  if (!res.ok()) return Error::Wrap("telegram " + method, scrub(res.error()));

  // A body that is no Bot API envelope is reported by its HTTP status.
  auto parsed = base::Parse(res->Body);
  bool ok = false;
  std::string description;
  bool envelope = parsed.ok() && parsed->is_object();
  if (envelope) {
    RecordReader env(*parsed);
    env.Bool("ok", &ok);
    env.String("description", &description);
    // A member of the wrong type also disqualifies the body: {"ok":"yes"} sent with status 200 is
    // reported as "HTTP 200". An object without "ok" still passes and ends as a refusal below.
    envelope = env.ok();
  }
  if (!envelope) return Error::Format("telegram {}: HTTP {}", method, res->Status);

  if (ok) {
    if (result != nullptr) {
      *result = Json();
      RecordReader(*parsed).Any("result", result);
    }
    return {};
  }
  // The description is text from the server, so it is masked like any other error.
  Error scrubbed = description.empty() ? Error() : scrub(Error::New(description));
  return Error::Format("telegram {}: {}", method, scrubbed.message());
}

base::Error Telegram::callJSON(const base::Context& ctx, const std::string& method,
                               const std::optional<Json>& payload, Json* result) {
  // Without a payload, as for getMe, the body is the JSON text null, so it still matches the
  // declared content type.
  std::string body = payload ? base::Marshal(*payload) : "null";
  return call(ctx, method, std::move(body), "application/json", result);
}

void Telegram::loop(const base::Context& ctx, const MessageFunc& onMessage) {
  // 1. Who are we? Retried until it answers or the channel stops.
  std::string name;
  while (!ctx.Done()) {
    Json me;
    Error err = callJSON(ctx, "getMe", std::nullopt, &me);
    if (!err) {
      // A getMe answer that does not decode counts as a failure and is retried like one. A missing
      // username is no error: the name stays empty and Status shows plain "connected".
      err = readResultString(me, "getMe", "username", &name);
      if (!err) break;
    }
    // Tested before the status is set, so a request cut off by stopping is not shown as a lost
    // connection.
    if (ctx.Done()) return;
    set("not connected: " + err.message());
    (void)ctx.Sleep(meRetry);  // the loop checks ctx.Done() itself
  }
  if (ctx.Done()) return;
  {
    std::lock_guard<std::mutex> lk(mu);
    user = name;
  }

  // 2. Skip whatever waited while the shop was not polling.
  int64_t next = 0;
  {
    Json res;
    // An offset of -1 asks for just the newest waiting update, and a timeout of 0 answers at once.
    // If that update is 41, next becomes 42, and the first poll with 42 confirms everything up to
    // 41. An error converts to true, so this branch is the successful one.
    if (!callJSON(ctx, "getUpdates", Json{{"offset", -1}, {"timeout", 0}}, &res)) {
      auto ups = parseUpdates(res);
      if (ups.ok() && !ups->empty()) next = nextOffset(ups->back().UpdateID);
    }
  }
  if (ctx.Done()) return;
  set("connected");
  base::Logf("telegram: connected as @{}", name);

  // 3. Poll; the callback runs here, so the next poll waits for the bot.
  // The largest id cannot be confirmed past, so the server keeps offering
  // it: what was handled is remembered and skipped.
  std::optional<int64_t> handled;
  while (!ctx.Done()) {
    Json res;
    Json body = {{"allowed_updates", Json::array({"message"})},
                 {"offset", next},
                 {"timeout", static_cast<int64_t>(Poll.count())}};
    Error err = callJSON(ctx, "getUpdates", body, &res);
    base::Result<std::vector<tgUpdate>> ups = std::vector<tgUpdate>{};
    if (!err) {
      ups = parseUpdates(res);
      // A batch that does not decode is handled like a failed request: next stays where it was,
      // and the same offset is asked for again after pollRetry.
      if (!ups.ok()) err = ups.error();
    }
    if (err) {
      if (ctx.Done()) return;
      set("reconnecting: " + err.message());
      (void)ctx.Sleep(pollRetry);  // the loop checks ctx.Done() itself
      continue;
    }
    set("connected");
    bool fresh = false;
    for (const tgUpdate& u : *ups) {
      // Stopping takes effect between two updates of a batch; the rest is left unhandled.
      if (ctx.Done()) return;
      if (handled && u.UpdateID <= *handled) continue;
      fresh = true;
      std::optional<shop::Inbound> in = inbound(ctx, u);
      if (in && onMessage) onMessage(*in);
      // Both values move only after the callback has returned, and the server hears of it with the
      // next poll. Updates that gave no record move them too, or they would be offered again and
      // again.
      handled = u.UpdateID;
      next = nextOffset(u.UpdateID);
    }
    // Only updates already handled: the server answers at once, so wait
    // rather than ask again in a tight loop.
    if (!fresh && !ups->empty()) (void)ctx.Sleep(pollRetry);
  }
}

std::optional<shop::Inbound> Telegram::inbound(const base::Context& ctx, const tgUpdate& u) {
  if (!u.Message) return std::nullopt;
  const tgMessage& m = *u.Message;
  // Groups, channels and bots are left out; a message without a chat object has an empty type and
  // goes the same way.
  if (m.ChatType != "private" || m.FromBot) return std::nullopt;

  std::string chat = std::to_string(m.ChatID);
  // The trim removes the joining space when one part is missing: "Ana" and "" give "Ana", and two
  // empty parts give "", which falls back to the username.
  std::string name(base::TrimSpace(m.FirstName + " " + m.LastName));
  if (name.empty()) name = m.Username;

  shop::Inbound in;
  in.Channel = "telegram";
  in.Account = Account();
  // The chat id serves as the sender because Send needs exactly that value as chat_id.
  in.SenderID = chat;
  in.Phone = "tg:" + chat;
  in.Name = name;
  in.Text = std::string(base::TrimSpace(m.Text));
  in.Time = shop::Time::FromUnix(m.Date);
  if (m.VoiceFileID) {
    in.Voice = true;
    // Asked anew for each voice note, so the answer may change while the channel runs. If the note
    // is not fetched or the download fails, the message still goes on, marked as voice with no
    // audio path.
    if (Voice && Voice()) {
      auto path = download(ctx, *m.VoiceFileID);
      if (path.ok()) in.AudioPath = *path;
    }
  }
  if (m.Location) {
    in.Lat = m.Location->Latitude;
    in.Lng = m.Location->Longitude;
    if (m.HasVenue) in.LocLabel = std::string(base::TrimSpace(m.VenueTitle + " " + m.VenueAddress));
  }
  // A message with none of the three, such as a sticker, gives nothing, though loop still counts
  // its update as handled.
  if (!in.Text.empty() || in.Voice || in.HasLocation()) return in;
  return std::nullopt;
}

// Works in two requests: getFile turns the id into a path, then a GET streams the file from a
// second address. On success the file is left to whoever receives the path; it is removed here
// only on failure.
base::Result<std::string> Telegram::download(const base::Context& ctx, const std::string& fileID) {
  Json file;
  if (Error e = callJSON(ctx, "getFile", Json{{"file_id", fileID}}, &file)) return e;
  std::string filePath;
  if (Error e = readResultString(file, "getFile", "file_path", &filePath)) return e;

  base::HttpRequest req;
  req.Method = "GET";
  req.URL = Base + "/file/bot" + Token + "/" + filePath;
  auto stream = hc->Open(ctx, req);
  // This address holds the token as well, so errors from opening and reading the stream pass
  // through scrub.
  if (!stream.ok()) return scrub(stream.error());

  std::string ext = base::ExtensionAfterSeparators(filePath);
  // The extension comes from the server's path, and a zero byte in it would cut the file name
  // short in system calls.
  if (ext.find('\0') != std::string::npos) ext.clear();
  auto tmp = Files->NewTempFile(base::TempDir(), "vendara-voice-", ext);
  if (!tmp.ok()) return Error::Wrap("create voice file", tmp.error());

  // Stream the body to the file; a note above the limit is refused whole
  // rather than kept cut off, and a failed copy leaves no file behind.
  Error err;
  size_t total = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = (*stream)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = scrub(n.error());
      break;
    }
    if (*n == 0) break;
    // Tested before writing, so the file never grows past the limit. A note of exactly 20 MiB is
    // accepted, one byte more is refused.
    if (total + *n > kMaxVoiceBytes) {
      err = Error::New("voice note is larger than 20 MiB");
      break;
    }
    total += *n;
    if (Error e = tmp->file->Append(std::string_view(buf.data(), *n))) {
      err = Error::Wrap("write voice file", e);
      break;
    }
  }
  (*stream)->Close();
  // Closing can be the first step to report a failed write, so it is checked too, but an earlier
  // error is kept as the real cause.
  if (Error e = tmp->file->Close(); e && !err) err = Error::Wrap("write voice file", e);
  tmp->file.reset();
  if (err) {
    (void)Files->Remove(tmp->path);
    return err;
  }
  return tmp->path;
}

base::Error Telegram::Send(const std::string& chat, const std::string& text) {
  return callJSON(base::Background(), "sendMessage", Json{{"chat_id", chat}, {"text", text}}, nullptr);
}

base::Error Telegram::SendImage(const std::string& chat, const std::string& path, const std::string& caption) {
  auto data = base::Env::Default()->ReadFile(path);
  if (!data.ok()) return data.error();
  std::vector<base::MultipartPart> form(3);
  form[0].Name = "chat_id";
  form[0].Data = chat;
  form[1].Name = "caption";
  form[1].Data = caption;
  form[2].Name = "photo";
  // Only the last part of the path is sent, so the shop's directory names stay local:
  // "/data/img/menu.png" goes out as "menu.png".
  form[2].FileName = baseName(path);
  form[2].Data = std::move(*data);
  return call(base::Background(), "sendPhoto", "", "", nullptr, std::move(form));
}

void Telegram::Typing(const std::string& chat, bool on) {
  // Telegram lets the indicator lapse by itself after a few seconds, so switching it off needs no
  // request.
  if (!on) return;
  (void)callJSON(base::Background(), "sendChatAction", Json{{"action", "typing"}, {"chat_id", chat}}, nullptr);
}

}  // namespace shop::channels
