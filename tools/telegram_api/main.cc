// telegram_api: a local stand-in for the Telegram Bot API, for tests and for
// running the shop without the internet.
//
//   telegram_api [--port N] [--token T]... [--username NAME]
//
// Prints "listening on http://127.0.0.1:<port>" as its first line once it
// serves, then runs until SIGINT or SIGTERM. State lives in memory.
//
// Bot API side (what a bot program talks to):
//   POST|GET /bot<token>/<method>   parameters from the query, a JSON object
//                                   body, a url-encoded or a multipart form
//   GET /file/bot<token>/<path>     a file that getFile named
// Answers use the envelope {"ok":true,"result":...} or
// {"ok":false,"error_code":N,"description":"..."}; a token that was not
// configured gets 401 "Unauthorized". Methods: getMe, getUpdates (long
// polling with offset, limit, timeout, allowed_updates; a newer poll ends an
// older one with 409), sendMessage, sendPhoto, sendChatAction, getFile,
// deleteWebhook, getWebhookInfo.
//
// Control side (for tests), all JSON:
//   GET  /_stub/tokens                 {"tokens":[...]}
//   POST /_stub/tokens {"token":T}     accept one more token
//   POST /_stub/updates {...}          queue an update (see InjectUpdate)
//   GET  /_stub/sent[?after=SEQ&timeout=S]   what the bots sent, in order
//   GET  /_stub/calls[?after=SEQ&timeout=S&method=M]  every Bot API call
//   POST /_stub/fail {"method","error_code","description","count"}
//        the next `count` calls of `method` fail with that answer
// The two lists wait up to `timeout` seconds for an entry past `after`, so a
// test can wait for "the bot is polling now" or "a reply went out" without
// sleeping.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/os/signals.h"
#include "base/strings.h"

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxText = 4096;      // longest message text
constexpr size_t kMaxCaption = 1024;   // longest photo caption
constexpr int64_t kMaxPollSeconds = 3600;

const std::set<std::string>& ChatActions() {
  static const std::set<std::string> actions = {
      "typing",          "upload_photo",    "record_video",      "upload_video",
      "record_voice",    "upload_voice",    "upload_document",   "choose_sticker",
      "find_location",   "record_video_note", "upload_video_note"};
  return actions;
}

// A failure answer of the Bot API.
struct ApiError {
  int code;             // HTTP status and "error_code"
  std::string message;  // "description"
};

ApiError BadRequest(std::string what) { return {400, "Bad Request: " + what}; }

// One queued update.
struct Update {
  int64_t id = 0;    // update_id
  std::string type;  // "message", "edited_message", ...
  Json body;         // the whole update object
};

// A file the bot can fetch (voice notes and photos customers sent, photos
// the bot uploaded).
struct StoredFile {
  std::string unique_id;  // file_unique_id
  std::string path;       // file_path
  std::string data;       // the bytes
};

// One configured bot.
struct Bot {
  std::string token;                   // the full token
  int64_t id = 0;                      // the number before ":"
  std::deque<Update> queue;            // unconfirmed updates, by id
  int64_t next_update = 100001;        // id of the next update
  int64_t next_message = 1;            // message_id of the next message
  std::vector<std::string> allowed;    // allowed_updates in force (empty: all)
  uint64_t poll_gen = 0;               // bumped by each getUpdates
  int64_t next_file = 1;               // number in the next file id
};

// A failure scripted by a test.
struct ScriptedFailure {
  int code;                 // error_code
  std::string description;  // description
  int count;                // calls left to fail
};

int64_t BotIdOf(std::string_view token) {
  size_t colon = token.find(':');
  std::string_view head = token.substr(0, colon);
  int64_t id = 0;
  for (char c : head) {
    if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

// An integer parameter given as a JSON number or as decimal text.
std::optional<int64_t> IntParam(const Json& params, const std::string& key, bool* bad) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end != nullptr && *end == '\0' && errno == 0) return v;
  }
  *bad = true;
  return std::nullopt;
}

std::string StringParam(const Json& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return base::Marshal(*it);
}

class Stub {
 public:
  Stub(std::string username) : username_(std::move(username)) {}

  void AddToken(const std::string& token) {
    std::lock_guard<std::mutex> lk(mu_);
    if (bots_.count(token)) return;
    Bot b;
    b.token = token;
    b.id = BotIdOf(token);
    bots_.emplace(token, std::move(b));
  }

  // The patterns are literals the stub's tests exercise, so a registration
  // error cannot happen at run time.
  void Register(base::Router& r) {
    (void)r.Handle("GET /_stub/tokens", [this](base::Request&, base::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      Json list = Json::array();
      for (const auto& [t, b] : bots_) list.push_back(t);
      res.Json(200, Json{{"tokens", list}});
    });
    (void)r.Handle("POST /_stub/tokens", [this](base::Request& req, base::Response& res) {
      auto body = req.JsonBody();
      const Json* t = body.ok() ? base::FindKey(*body, "token") : nullptr;
      if (t == nullptr || !t->is_string() || t->get<std::string>().empty() ||
          t->get<std::string>().find('/') != std::string::npos) {
        res.Json(400, Json{{"error", "want {\"token\": \"<id>:<secret>\"}"}});
        return;
      }
      AddToken(t->get<std::string>());
      res.Json(200, Json{{"ok", true}});
    });
    (void)r.Handle("POST /_stub/updates", [this](base::Request& req, base::Response& res) {
      auto body = req.JsonBody();
      if (!body.ok() || !body->is_object()) {
        res.Json(400, Json{{"error", "want a JSON object"}});
        return;
      }
      Json out;
      std::string err = InjectUpdate(*body, &out);
      if (!err.empty()) {
        res.Json(400, Json{{"error", err}});
        return;
      }
      res.Json(200, out);
    });
    (void)r.Handle("GET /_stub/sent", [this](base::Request& req, base::Response& res) {
      res.Json(200, Json{{"sent", WaitList(req, sent_, "")}});
    });
    (void)r.Handle("GET /_stub/calls", [this](base::Request& req, base::Response& res) {
      res.Json(200, Json{{"calls", WaitList(req, calls_, req.Query("method"))}});
    });
    (void)r.Handle("POST /_stub/fail", [this](base::Request& req, base::Response& res) {
      auto body = req.JsonBody();
      if (!body.ok() || !body->is_object()) {
        res.Json(400, Json{{"error", "want a JSON object"}});
        return;
      }
      std::string method = base::GetString(*body, "method").value_or("");
      int code = static_cast<int>(base::GetNumber(*body, "error_code").value_or(400));
      std::string desc = base::GetString(*body, "description").value_or("Bad Request: scripted failure");
      int count = static_cast<int>(base::GetNumber(*body, "count").value_or(1));
      if (method.empty() || code < 400 || code > 599 || count < 1) {
        res.Json(400, Json{{"error", "want method, an error_code of 400..599 and a count of at least 1"}});
        return;
      }
      std::lock_guard<std::mutex> lk(mu_);
      failures_[base::ToLowerAscii(method)].push_back({code, desc, count});
      res.Json(200, Json{{"ok", true}});
    });
    // Everything else is the Bot API.
    (void)r.Handle("/", [this](base::Request& req, base::Response& res) { ServeApi(req, res); },
             base::RouteOptions{.BodyLimit = size_t{20} << 20});
  }

 private:
  static void Reply(base::Response& res, const Json& result) {
    res.Bytes(200, "application/json", "{\"ok\":true,\"result\":" + base::Marshal(result) + "}");
  }
  static void Fail(base::Response& res, const ApiError& e) {
    res.Bytes(e.code, "application/json",
              "{\"ok\":false,\"error_code\":" + std::to_string(e.code) +
                  ",\"description\":" + base::Marshal(Json(e.message)) + "}");
  }

  // Waits (up to ?timeout= seconds) for entries of `list` past ?after=.
  Json WaitList(base::Request& req, const std::vector<Json>& list, const std::string& method) {
    int64_t after = std::atoll(req.Query("after").c_str());
    double timeout = std::atof(req.Query("timeout").c_str());
    timeout = std::clamp(timeout, 0.0, 60.0);
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
    auto reg = req.Ctx().OnCancel([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      Json out = Json::array();
      for (const Json& e : list) {
        if (e["seq"].get<int64_t>() <= after) continue;
        if (!method.empty() && e["method"] != method) continue;
        out.push_back(e);
      }
      if (!out.empty() || req.Ctx().Done() ||
          cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        if (out.empty()) {
          for (const Json& e : list) {
            if (e["seq"].get<int64_t>() > after && (method.empty() || e["method"] == method)) out.push_back(e);
          }
        }
        return out;
      }
    }
  }

  // Queues one update. Members of the request (all optional):
  //   token        which bot (may be left out when one bot is configured)
  //   update_type  "message" (default), "edited_message", "channel_post", ...
  //   chat_id, chat_type ("private" default, "group", "supergroup", "channel"), chat_title
  //   from_id, first_name, last_name, username, is_bot
  //   text, caption, date (seconds since 1970; default now)
  //   voice: {"data_base64", "duration", "mime_type"}   a voice note and its file
  //   photo: {"data_base64"}                             a photo and its file
  //   location, venue: objects copied into the message
  //   message: members merged into the message last (anything else)
  // Answers {"update_id", "message_id", "file_id"?}.
  std::string InjectUpdate(const Json& in, Json* out) {
    std::lock_guard<std::mutex> lk(mu_);
    Bot* bot = nullptr;
    std::string token = base::GetString(in, "token").value_or("");
    if (token.empty()) {
      if (bots_.size() != 1) return "name the bot's token: more or fewer than one bot is configured";
      bot = &bots_.begin()->second;
    } else {
      auto it = bots_.find(token);
      if (it == bots_.end()) return "unknown token";
      bot = &it->second;
    }
    bool bad = false;
    std::string type = base::GetString(in, "update_type").value_or("message");
    std::string chat_type = base::GetString(in, "chat_type").value_or("private");
    int64_t from_id = IntParam(in, "from_id", &bad).value_or(5550001);
    int64_t chat_id = IntParam(in, "chat_id", &bad).value_or(chat_type == "private" ? from_id : -1001234567);
    int64_t date = IntParam(in, "date", &bad).value_or(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (bad) return "chat_id, from_id and date must be integers";

    Json from = {{"id", from_id}, {"is_bot", base::GetBool(in, "is_bot").value_or(false)}};
    for (const char* k : {"first_name", "last_name", "username"}) {
      if (auto v = base::GetString(in, k)) from[k] = *v;
    }
    if (!from.contains("first_name")) from["first_name"] = "Test";
    Json chat = {{"id", chat_id}, {"type", chat_type}};
    if (chat_type == "private") {
      for (const char* k : {"first_name", "last_name", "username"}) {
        if (from.contains(k)) chat[k] = from[k];
      }
    } else {
      chat["title"] = base::GetString(in, "chat_title").value_or("Test group");
    }
    Json msg = {{"message_id", bot->next_message++}, {"date", date}, {"chat", chat}};
    if (chat_type != "channel") msg["from"] = from;
    if (auto v = base::GetString(in, "text")) msg["text"] = *v;
    if (auto v = base::GetString(in, "caption")) msg["caption"] = *v;
    for (const char* k : {"location", "venue"}) {
      if (auto it = in.find(k); it != in.end() && it->is_object()) msg[k] = *it;
    }
    if (auto it = in.find("voice"); it != in.end()) {
      auto data = FileBytes(*it);
      if (!data) return "voice.data_base64 must be base64";
      const StoredFile& f = AddFile(bot, "voice", ".oga", std::move(*data));
      msg["voice"] = {{"file_id", last_file_id_},
                      {"file_unique_id", f.unique_id},
                      {"duration", static_cast<int64_t>(base::GetNumber(*it, "duration").value_or(1))},
                      {"mime_type", base::GetString(*it, "mime_type").value_or("audio/ogg")},
                      {"file_size", f.data.size()}};
      (*out)["file_id"] = last_file_id_;
    }
    if (auto it = in.find("photo"); it != in.end()) {
      auto data = FileBytes(*it);
      if (!data) return "photo.data_base64 must be base64";
      const StoredFile& f = AddFile(bot, "photos", ".jpg", std::move(*data));
      msg["photo"] = Json::array({{{"file_id", last_file_id_},
                                   {"file_unique_id", f.unique_id},
                                   {"file_size", f.data.size()}}});
      (*out)["file_id"] = last_file_id_;
    }
    if (auto it = in.find("message"); it != in.end() && it->is_object()) msg.update(*it);

    Update u;
    // A test may pick the id, to see how the bot copes with an extreme one.
    if (auto it = in.find("update_id"); it != in.end() && it->is_number_integer()) {
      bot->next_update = it->get<int64_t>();
    }
    u.id = bot->next_update;
    if (bot->next_update < std::numeric_limits<int64_t>::max()) bot->next_update++;
    u.type = type;
    u.body = {{"update_id", u.id}, {type, msg}};
    (*out)["update_id"] = u.id;
    (*out)["message_id"] = msg["message_id"];
    bot->queue.push_back(std::move(u));
    cv_.notify_all();
    return "";
  }

  static std::optional<std::string> FileBytes(const Json& spec) {
    if (!spec.is_object()) return std::nullopt;
    std::string b64 = base::GetString(spec, "data_base64").value_or("");
    auto data = base::Base64Decode(b64);
    if (!data.ok()) return std::nullopt;
    return std::move(*data);
  }

  // Adds a file to `bot` (lock held); its id is left in last_file_id_.
  const StoredFile& AddFile(Bot* bot, const std::string& folder, const std::string& ext, std::string data) {
    int64_t n = bot->next_file++;
    std::string rnd = base::RandomHex(8).value_or("0");
    last_file_id_ = fmt::format("AwAC{}{}", n, rnd);
    StoredFile f;
    f.unique_id = fmt::format("AgAD{}", n);
    f.path = fmt::format("{}/file_{}{}", folder, n, ext);
    f.data = std::move(data);
    auto [it, _] = files_[bot->token].emplace(last_file_id_, std::move(f));
    return it->second;
  }

  // Parameters of a Bot API call: query, then a JSON object or form body.
  std::optional<ApiError> ReadParams(base::Request& req, Json* params) {
    *params = Json::object();
    for (const auto& [k, v] : req.QueryValues().Items) (*params)[k] = v;
    if (req.Method() == "GET" || req.Method() == "HEAD") return std::nullopt;
    std::string ct = base::ToLowerAscii(req.Header("Content-Type"));
    if (ct.rfind("application/json", 0) == 0) {
      auto body = req.Body();
      if (!body.ok()) return ApiError{413, "Request Entity Too Large"};
      std::string_view text = base::TrimSpace(*body);
      if (text.empty()) return std::nullopt;
      auto j = base::Parse(text);
      if (!j.ok()) return BadRequest("can't parse JSON object");
      if (j->is_null()) return std::nullopt;
      if (!j->is_object()) return BadRequest("JSON object expected");
      for (auto& [k, v] : j->items()) (*params)[k] = v;
    } else if (ct.rfind("application/x-www-form-urlencoded", 0) == 0 ||
               ct.rfind("multipart/form-data", 0) == 0) {
      if (base::Error e = req.ParseForm()) {
        if (e.Is(base::ErrBodyTooLarge())) return ApiError{413, "Request Entity Too Large"};
        return BadRequest("can't parse request body");
      }
      for (const auto& [k, v] : req.PostForm().Items) (*params)[k] = v;
    }
    return std::nullopt;
  }

  void ServeApi(base::Request& req, base::Response& res) {
    const std::string& path = req.Path();
    bool file = false;
    std::string_view rest;
    if (path.rfind("/bot", 0) == 0) {
      rest = std::string_view(path).substr(4);
    } else if (path.rfind("/file/bot", 0) == 0) {
      rest = std::string_view(path).substr(9);
      file = true;
    } else {
      return Fail(res, {404, "Not Found"});
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return Fail(res, {404, "Not Found"});
    std::string token(rest.substr(0, slash));
    std::string tail(rest.substr(slash + 1));
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!bots_.count(token)) return Fail(res, {401, "Unauthorized"});
    }
    if (file) return ServeFile(req, res, token, tail);
    std::string method = base::ToLowerAscii(tail);

    Json params;
    if (auto e = ReadParams(req, &params)) return Fail(res, *e);
    std::unique_lock<std::mutex> lk(mu_);
    Bot& bot = bots_.at(token);
    Json call = {{"seq", ++seq_}, {"method", tail}, {"bot_id", bot.id}, {"params", params}};
    calls_.push_back(call);
    cv_.notify_all();
    auto f = failures_.find(method);
    if (f != failures_.end() && !f->second.empty()) {
      ScriptedFailure& sf = f->second.front();
      ApiError e{sf.code, sf.description};
      if (--sf.count <= 0) f->second.pop_front();
      return Fail(res, e);
    }

    if (method == "getme") {
      return Reply(res, Json{{"id", bot.id},
                             {"is_bot", true},
                             {"first_name", "Vendara Test Bot"},
                             {"username", username_},
                             {"can_join_groups", true},
                             {"can_read_all_group_messages", false},
                             {"supports_inline_queries", false}});
    }
    if (method == "getupdates") return GetUpdates(req, res, bot, params, lk);
    if (method == "sendmessage") {
      std::string chat;
      if (auto e = ChatParam(params, &chat)) return Fail(res, *e);
      std::string text = StringParam(params, "text");
      if (base::TrimSpace(text).empty()) return Fail(res, BadRequest("message text is empty"));
      if (base::RuneCount(text) > kMaxText) return Fail(res, BadRequest("message is too long"));
      Json msg = OutgoingMessage(bot, chat);
      msg["text"] = text;
      Record(bot, "sendMessage", chat, {{"text", text}, {"message_id", msg["message_id"]}});
      return Reply(res, msg);
    }
    if (method == "sendphoto") {
      std::string chat;
      if (auto e = ChatParam(params, &chat)) return Fail(res, *e);
      std::string caption = StringParam(params, "caption");
      if (base::RuneCount(caption) > kMaxCaption) return Fail(res, BadRequest("message caption is too long"));
      const base::FormFile* upload = req.File("photo");
      std::string data, name, type;
      if (upload != nullptr) {
        data = upload->Data;
        name = upload->FileName;
        type = upload->ContentType;
      } else {
        std::string id = StringParam(params, "photo");
        auto& files = files_[token];
        auto it = files.find(id);
        if (id.empty()) return Fail(res, BadRequest("there is no photo in the request"));
        if (it == files.end()) return Fail(res, BadRequest("wrong file identifier/HTTP URL specified"));
        data = it->second.data;
      }
      if (data.empty()) return Fail(res, BadRequest("file must be non-empty"));
      Json msg = OutgoingMessage(bot, chat);
      std::string sha = base::Sha256Hex(data);
      size_t size = data.size();
      const StoredFile& sf = AddFile(&bot, "photos", ".jpg", data);
      msg["photo"] = Json::array({{{"file_id", last_file_id_}, {"file_unique_id", sf.unique_id}, {"file_size", size}}});
      if (!caption.empty()) msg["caption"] = caption;
      Record(bot, "sendPhoto", chat,
             {{"caption", caption},
              {"file_name", name},
              {"content_type", type},
              {"size", size},
              {"sha256", sha},
              {"data_base64", base::Base64Encode(data)},
              {"message_id", msg["message_id"]}});
      return Reply(res, msg);
    }
    if (method == "sendchataction") {
      std::string chat;
      if (auto e = ChatParam(params, &chat)) return Fail(res, *e);
      std::string action = StringParam(params, "action");
      if (action.empty()) return Fail(res, BadRequest("action is empty"));
      if (!ChatActions().count(action)) return Fail(res, BadRequest("wrong parameter action in request"));
      Record(bot, "sendChatAction", chat, {{"action", action}});
      return Reply(res, true);
    }
    if (method == "getfile") {
      std::string id = StringParam(params, "file_id");
      if (id.empty()) return Fail(res, BadRequest("file_id is empty"));
      auto& files = files_[token];
      auto it = files.find(id);
      if (it == files.end()) return Fail(res, BadRequest("invalid file_id"));
      return Reply(res, Json{{"file_id", id},
                             {"file_unique_id", it->second.unique_id},
                             {"file_size", it->second.data.size()},
                             {"file_path", it->second.path}});
    }
    if (method == "deletewebhook") {
      res.Bytes(200, "application/json", "{\"ok\":true,\"result\":true,\"description\":\"Webhook is already deleted\"}");
      return;
    }
    if (method == "getwebhookinfo") {
      return Reply(res, Json{{"url", ""}, {"has_custom_certificate", false}, {"pending_update_count", bot.queue.size()}});
    }
    Fail(res, {404, "Not Found"});
  }

  static std::optional<ApiError> ChatParam(const Json& params, std::string* chat) {
    bool bad = false;
    auto id = IntParam(params, "chat_id", &bad);
    if (bad) {
      std::string s = StringParam(params, "chat_id");
      if (s.size() > 1 && s[0] == '@') {
        *chat = s;
        return std::nullopt;
      }
      return BadRequest("chat not found");
    }
    if (!id) return BadRequest("chat_id is empty");
    if (*id == 0) return BadRequest("chat not found");
    *chat = std::to_string(*id);
    return std::nullopt;
  }

  Json OutgoingMessage(Bot& bot, const std::string& chat) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Json chat_obj = {{"id", chat}, {"type", "private"}};
    if (chat[0] != '@') chat_obj["id"] = std::atoll(chat.c_str());
    if (chat[0] == '-') chat_obj["type"] = "group";
    return Json{{"message_id", bot.next_message++},
                {"date", now},
                {"chat", chat_obj},
                {"from", {{"id", bot.id}, {"is_bot", true}, {"first_name", "Vendara Test Bot"}, {"username", username_}}}};
  }

  // Appends to the sent list (lock held).
  void Record(const Bot& bot, const std::string& method, const std::string& chat, Json fields) {
    fields["seq"] = ++seq_;
    fields["method"] = method;
    fields["bot_id"] = bot.id;
    fields["chat_id"] = chat;
    sent_.push_back(std::move(fields));
    cv_.notify_all();
  }

  bool Allowed(const Bot& bot, const Update& u) const {
    return bot.allowed.empty() ||
           std::find(bot.allowed.begin(), bot.allowed.end(), u.type) != bot.allowed.end();
  }

  void GetUpdates(base::Request& req, base::Response& res, Bot& bot, const Json& params,
                  std::unique_lock<std::mutex>& lk) {
    bool bad = false;
    int64_t offset = IntParam(params, "offset", &bad).value_or(0);
    int64_t limit = IntParam(params, "limit", &bad).value_or(100);
    int64_t timeout = IntParam(params, "timeout", &bad).value_or(0);
    if (bad) return Fail(res, BadRequest("offset, limit and timeout must be integers"));
    limit = std::clamp<int64_t>(limit, 1, 100);
    timeout = std::clamp<int64_t>(timeout, 0, kMaxPollSeconds);
    if (auto it = params.find("allowed_updates"); it != params.end() && !it->is_null()) {
      Json list = *it;
      if (list.is_string()) {
        auto parsed = base::Parse(list.get<std::string>());
        if (!parsed.ok()) return Fail(res, BadRequest("can't parse allowed updates"));
        list = *parsed;
      }
      if (!list.is_array()) return Fail(res, BadRequest("can't parse allowed updates"));
      std::vector<std::string> allowed;
      for (const Json& v : list) {
        if (!v.is_string()) return Fail(res, BadRequest("can't parse allowed updates"));
        allowed.push_back(v.get<std::string>());
      }
      bot.allowed = std::move(allowed);
    }
    // Confirm: a positive offset drops every earlier update; a negative one
    // keeps only the last -offset updates and forgets the rest.
    if (offset > 0) {
      while (!bot.queue.empty() && bot.queue.front().id < offset) bot.queue.pop_front();
    } else if (offset < 0) {
      size_t keep = static_cast<size_t>(std::min<int64_t>(-offset, static_cast<int64_t>(bot.queue.size())));
      while (bot.queue.size() > keep) bot.queue.pop_front();
    }
    uint64_t gen = ++bot.poll_gen;
    cv_.notify_all();  // an older poll of this bot ends with 409

    auto deadline = Clock::now() + std::chrono::seconds(timeout);
    lk.unlock();
    auto reg = req.Ctx().OnCancel([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    lk.lock();
    for (;;) {
      Json result = Json::array();
      for (const Update& u : bot.queue) {
        if (static_cast<int64_t>(result.size()) >= limit) break;
        if (offset > 0 && u.id < offset) continue;
        if (Allowed(bot, u)) result.push_back(u.body);
      }
      if (!result.empty() || timeout == 0 || req.Ctx().Done()) return Reply(res, result);
      if (bot.poll_gen != gen) {
        return Fail(res, {409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running"});
      }
      if (Clock::now() >= deadline) return Reply(res, result);
      cv_.wait_until(lk, deadline);
    }
  }

  void ServeFile(base::Request& req, base::Response& res, const std::string& token, const std::string& path) {
    if (req.Method() != "GET" && req.Method() != "HEAD") return Fail(res, {404, "Not Found"});
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [id, f] : files_[token]) {
      if (f.path == path) {
        res.Bytes(200, "application/octet-stream", f.data);
        return;
      }
    }
    Fail(res, {404, "Not Found"});
  }

  const std::string username_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled on every change of state
  std::map<std::string, Bot> bots_;                                  // by token
  std::map<std::string, std::map<std::string, StoredFile>> files_;   // token -> file id -> file
  std::vector<Json> sent_;                                           // sends, in order
  std::vector<Json> calls_;                                          // every call, in order
  std::map<std::string, std::deque<ScriptedFailure>> failures_;      // by lower-case method
  int64_t seq_ = 0;                                                  // last seq handed out
  std::string last_file_id_;                                         // id from the last AddFile
};

int Usage() {
  std::fprintf(stderr, "usage: telegram_api [--port N] [--token T]... [--username NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockShutdownSignals();
  int port = 0;
  std::vector<std::string> tokens;
  std::string username = "vendara_test_bot";
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (a == "--token") {
      if (v.empty() || v.find('/') != std::string::npos) return Usage();
      tokens.push_back(v);
    } else if (a == "--username") {
      username = v;
    } else {
      return Usage();
    }
  }
  Stub stub(username);
  for (const auto& t : tokens) stub.AddToken(t);
  base::Router router;
  stub.Register(router);
  base::HttpServer server(router);
  auto bound = server.Start("127.0.0.1", port);
  if (!bound.ok()) {
    std::fprintf(stderr, "telegram_api: %s\n", bound.error().message().c_str());
    return 1;
  }
  auto waiter = base::SignalWaiter::Start({});
  if (!waiter.ok()) {
    std::fprintf(stderr, "telegram_api: %s\n", waiter.error().message().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", *bound);
  std::fflush(stdout);
  (*waiter)->Ctx().Wait();
  server.Stop();
  return 0;
}
