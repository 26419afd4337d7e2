// llama_server: a stand-in for the llama.cpp server program, carried by the
// shop as its stored "llama-server" and run as the local model server.
//
//   llama_server -m MODEL --host 127.0.0.1 --port 8080 [--jinja] [-c 4096] [--log-disable]
//                [--stub-script FILE]
//
// Its "model" is a rules file (see shop-rules.json): for each chat request it
// picks one of the offered tools from the last user message and answers in
// the OpenAI chat-completion form with tool calls. Other flags of the real
// server are accepted and ignored. A model file that is missing or does not
// read ends the program with exit code 1, as the real server does. The port
// is bound before the model file is read, so a health check that comes
// during the load waits for its answer rather than being refused.
//
// Endpoints:
//   GET  /health               200 {"status":"ok"}; 503 while "loading"
//   POST /v1/chat/completions  the answer (also at /chat/completions)
//
// Scripting for tests, from a JSON file named by --stub-script or by the
// environment variable VENDARA_LLAMA_STUB (members, all optional):
//   "health_delay_ms": N    /health answers 503 for N ms after the start
//   "never_healthy": true   /health never answers 200
//   "fail_requests": N      the first N chat requests fail ...
//   "fail_status": S        ... with status S (default 500)
//   "answer": "text"        answer with "text" instead of tool calls
//   "text": "..."           the text of a text answer
//   "calls": [{"name": "...", "arguments": {...}}, ...]   answer these calls
//   "request_log": PATH     append each request body to PATH, one JSON line each
// Unless --log-disable is given, it writes
// "main: server is listening on http://HOST:PORT - starting the main loop"
// to standard error once it serves (with the real port when given port 0).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/os/signals.h"
#include "base/strings.h"
#include "tools/llama_server/rules.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string model;             // -m
  std::string host = "127.0.0.1";  // --host
  int port = 8080;               // --port
  bool log = true;               // false with --log-disable
  std::string script;            // --stub-script or $VENDARA_LLAMA_STUB
};

// What a test scripted.
struct Script {
  int health_delay_ms = 0;        // 503 on /health for this long
  bool never_healthy = false;     // 503 on /health forever
  int fail_requests = 0;          // first N chat requests fail
  int fail_status = 500;          // with this status
  bool text_answer = false;       // a text answer instead of tool calls
  std::string text = "Sorry, I can only help with the shop.";  // its text
  std::optional<base::Json> calls;  // fixed tool calls to answer
  std::string request_log;        // file of received request bodies
};

int usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: llama_server -m MODEL [--host HOST] [--port PORT] [--jinja] [-c N] [--log-disable]\n"
               "                    [--stub-script FILE]\n");
  return code;
}

base::Result<Script> loadScript(const std::string& path) {
  Script s;
  base::Result<std::string> text = base::Env::Default()->ReadFile(path, 1 << 20);
  if (!text.ok()) return text.error();
  base::Result<base::Json> j = base::Parse(*text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error::New("want a JSON object");
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const base::Json& v = *it;
    auto wantInt = [&](int* out) -> base::Error {
      if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 1'000'000'000) {
        return base::Error::Format("{}: want a whole number", k);
      }
      *out = v.get<int>();
      return {};
    };
    base::Error e;
    if (k == "health_delay_ms") {
      e = wantInt(&s.health_delay_ms);
    } else if (k == "fail_requests") {
      e = wantInt(&s.fail_requests);
    } else if (k == "fail_status") {
      e = wantInt(&s.fail_status);
      if (!e && (s.fail_status < 400 || s.fail_status > 599)) e = base::Error::New("fail_status: want 400 to 599");
    } else if (k == "never_healthy") {
      if (!v.is_boolean()) e = base::Error::New("never_healthy: want true or false");
      else s.never_healthy = v.get<bool>();
    } else if (k == "answer") {
      if (v != "text" && v != "rules") e = base::Error::New("answer: want \"text\" or \"rules\"");
      else s.text_answer = v == "text";
    } else if (k == "text") {
      if (!v.is_string()) e = base::Error::New("text: want a text");
      else s.text = v.get<std::string>();
    } else if (k == "calls") {
      bool ok = v.is_array();
      for (const auto& c : v) ok = ok && c.is_object() && c.contains("name") && c["name"].is_string();
      if (!ok) e = base::Error::New("calls: want a list of {\"name\": ..., \"arguments\": {...}}");
      else s.calls = v;
    } else if (k == "request_log") {
      if (!v.is_string()) e = base::Error::New("request_log: want a path");
      else s.request_log = v.get<std::string>();
    } else {
      e = base::Error::Format("unknown member {}", base::Quote(k));
    }
    if (e) return e;
  }
  return s;
}

base::Json errorBody(int code, std::string_view message, std::string_view type) {
  return base::Json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

// The text of a message's content: a text, or the text parts of a list.
std::string contentText(const base::OrderedJson& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

int tokens(size_t bytes) { return static_cast<int>((bytes + 3) / 4); }

class Server {
 public:
  Server(std::unique_ptr<llama_stub::Model> model, Script script, std::string model_name)
      : model_(std::move(model)), script_(std::move(script)), model_name_(std::move(model_name)) {}

  void Routes(base::Router* r) {
    (void)r->Handle("GET /health", [this](base::Request&, base::Response& res) { health(res); });
    auto chat = [this](base::Request& req, base::Response& res) { completions(req, res); };
    (void)r->Handle("POST /v1/chat/completions", chat);
    (void)r->Handle("POST /chat/completions", chat);
  }

 private:
  bool loading() const {
    return script_.never_healthy || Clock::now() < start_ + std::chrono::milliseconds(script_.health_delay_ms);
  }

  void health(base::Response& res) {
    if (loading()) {
      res.Json(503, errorBody(503, "Loading model", "unavailable_error"));
      return;
    }
    res.Json(200, base::Json{{"status", "ok"}});
  }

  void logRequest(const std::string& body) {
    if (script_.request_log.empty()) return;
    base::Result<base::Json> j = base::Parse(body);
    std::string line = j.ok() ? base::Marshal(*j) : base::Marshal(base::Json(body));
    std::lock_guard<std::mutex> hold(log_mu_);
    std::ofstream f(script_.request_log, std::ios::app | std::ios::binary);
    f << line << "\n";
    f.flush();
  }

  void completions(base::Request& req, base::Response& res) {
    base::Result<std::string> body = req.Body();
    if (!body.ok()) {
      res.Json(400, errorBody(400, body.error().message(), "invalid_request_error"));
      return;
    }
    logRequest(*body);
    if (loading()) {
      res.Json(503, errorBody(503, "Loading model", "unavailable_error"));
      return;
    }
    int n = ++requests_;
    if (n <= script_.fail_requests) {
      res.Json(script_.fail_status,
               errorBody(script_.fail_status, fmt::format("scripted failure {} of {}", n, script_.fail_requests),
                         "server_error"));
      return;
    }
    base::Result<base::OrderedJson> parsed = base::ParseOrdered(*body);
    if (!parsed.ok() || !parsed->is_object()) {
      res.Json(400, errorBody(400, "the request body is not a JSON object", "invalid_request_error"));
      return;
    }
    const base::OrderedJson& in = *parsed;
    const base::OrderedJson* messages = base::FindKey(in, "messages");
    if (messages == nullptr || !messages->is_array() || messages->empty()) {
      res.Json(400, errorBody(400, "'messages' is required", "invalid_request_error"));
      return;
    }
    if (const base::OrderedJson* stream = base::FindKey(in, "stream"); stream != nullptr && *stream == true) {
      res.Json(400, errorBody(400, "streaming answers are not supported by this server", "invalid_request_error"));
      return;
    }

    std::string last_user;
    size_t prompt_bytes = 0;
    for (const auto& m : *messages) {
      if (!m.is_object()) continue;
      std::string text = m.contains("content") ? contentText(m["content"]) : "";
      prompt_bytes += text.size();
      if (m.value("role", "") == "user") last_user = text;
    }
    std::vector<llama_stub::OfferedTool> offered;
    if (const base::OrderedJson* tools = base::FindKey(in, "tools"); tools != nullptr && tools->is_array()) {
      prompt_bytes += base::Marshal(*tools).size();
      for (const auto& t : *tools) {
        const base::OrderedJson* fn = base::FindKey(t, "function");
        if (fn == nullptr || !fn->is_object() || !fn->contains("name") || !(*fn)["name"].is_string()) continue;
        offered.push_back({(*fn)["name"].get<std::string>(), fn->value("parameters", base::OrderedJson::object())});
      }
    }
    std::string forced;
    bool no_tools = false;
    if (const base::OrderedJson* choice = base::FindKey(in, "tool_choice"); choice != nullptr) {
      if (*choice == "none") no_tools = true;
      if (choice->is_object()) {
        const base::OrderedJson* fn = base::FindKey(*choice, "function");
        if (fn != nullptr && fn->is_object() && fn->contains("name") && (*fn)["name"].is_string()) {
          forced = (*fn)["name"].get<std::string>();
        }
      }
    }

    std::vector<llama_stub::Call> calls;
    if (script_.calls) {
      for (const auto& c : *script_.calls) {
        calls.push_back({c["name"].get<std::string>(),
                         base::OrderedCopy(c.value("arguments", base::Json::object()))});
      }
    } else if (!script_.text_answer && !no_tools) {
      calls = model_->Answer(last_user, offered, forced);
    }

    base::OrderedJson message = {{"role", "assistant"}};
    std::string finish = "stop";
    size_t completion_bytes = 0;
    if (calls.empty()) {
      message["content"] = script_.text;
      completion_bytes = script_.text.size();
    } else {
      message["content"] = nullptr;
      base::OrderedJson list = base::OrderedJson::array();
      for (const llama_stub::Call& c : calls) {
        std::string args = base::Marshal(c.arguments);
        completion_bytes += c.name.size() + args.size();
        list.push_back({{"type", "function"},
                        {"function", {{"name", c.name}, {"arguments", args}}},
                        {"id", fmt::format("call_{}_{}", n, list.size())}});
      }
      message["tool_calls"] = list;
      finish = "tool_calls";
    }
    std::string model = model_name_;
    if (const base::OrderedJson* m = base::FindKey(in, "model"); m != nullptr && m->is_string()) {
      model = m->get<std::string>();
    }
    int prompt = tokens(prompt_bytes), completion = tokens(completion_bytes) + 1;
    base::OrderedJson out = {
        {"choices", base::OrderedJson::array({{{"finish_reason", finish}, {"index", 0}, {"message", message}}})},
        {"created", static_cast<long long>(std::time(nullptr))},
        {"model", model},
        {"object", "chat.completion"},
        {"usage", {{"completion_tokens", completion}, {"prompt_tokens", prompt}, {"total_tokens", prompt + completion}}},
        {"id", fmt::format("chatcmpl-{}", n)},
    };
    res.Json(200, out);
  }

  std::unique_ptr<llama_stub::Model> model_;
  Script script_;
  std::string model_name_;
  Clock::time_point start_ = Clock::now();
  std::atomic<int> requests_{0};
  std::mutex log_mu_;
};

}  // namespace

int main(int argc, char** argv) {
  base::BlockShutdownSignals();
  Options o;
  if (const char* s = std::getenv("VENDARA_LLAMA_STUB"); s != nullptr) o.script = s;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") return usage(stdout, 0);
    if (a == "-m" || a == "--model") {
      if (!value(&o.model)) return usage(stderr, 1);
    } else if (a == "--host") {
      if (!value(&o.host)) return usage(stderr, 1);
    } else if (a == "--port") {
      if (!value(&v)) return usage(stderr, 1);
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr, "error: invalid port: %s\n", v.c_str());
        return 1;
      }
      o.port = static_cast<int>(p);
    } else if (a == "--stub-script") {
      if (!value(&o.script)) return usage(stderr, 1);
    } else if (a == "--log-disable") {
      o.log = false;
    } else if (a == "-c" || a == "--ctx-size") {
      if (!value(&v)) return usage(stderr, 1);
    } else if (a.size() > 1 && a[0] == '-') {
      // Another flag of the real server: skip it and a value that follows.
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) i++;
    }
  }
  if (o.model.empty()) {
    std::fprintf(stderr, "error: no model file given (use -m FILE)\n");
    return 1;
  }
  // The port comes first: the shop asks for /health the moment it has
  // started us, and a connection that arrives while the rules load then
  // waits in the listen queue instead of being refused (which would cost
  // the shop a whole pause between health attempts).
  base::Router router;
  base::ServerOptions so;
  so.Threads = 8;
  base::HttpServer http(router, so);
  base::Result<int> port = http.Bind(o.host, o.port);
  if (!port.ok()) {
    std::fprintf(stderr, "error: couldn't bind HTTP server socket, hostname: %s, port: %d: %s\n", o.host.c_str(),
                 o.port, port.error().message().c_str());
    return 1;
  }
  base::Result<std::string> text = base::Env::Default()->ReadFile(o.model, 16 << 20);
  if (!text.ok()) {
    std::fprintf(stderr, "error: failed to load model '%s': %s\n", o.model.c_str(), text.error().message().c_str());
    return 1;
  }
  base::Result<std::unique_ptr<llama_stub::Model>> model = llama_stub::Model::Load(*text);
  if (!model.ok()) {
    std::fprintf(stderr, "error: failed to load model '%s': %s\n", o.model.c_str(),
                 model.error().message().c_str());
    return 1;
  }
  Script script;
  if (!o.script.empty()) {
    base::Result<Script> s = loadScript(o.script);
    if (!s.ok()) {
      std::fprintf(stderr, "error: stub script %s: %s\n", o.script.c_str(), s.error().message().c_str());
      return 1;
    }
    script = std::move(*s);
  }

  // Routes before serving: nothing is answered until the model is in.
  Server server(std::move(*model), std::move(script), base::BaseName(o.model));
  server.Routes(&router);
  auto waiter = base::SignalWaiter::Start([&http](int) { http.Stop(); });
  if (!waiter.ok()) {
    std::fprintf(stderr, "error: %s\n", waiter.error().message().c_str());
    return 1;
  }
  if (o.log) {
    std::fprintf(stderr, "main: server is listening on http://%s:%d - starting the main loop\n", o.host.c_str(),
                 *port);
    std::fflush(stderr);
  }
  if (base::Error e = http.Serve()) {
    std::fprintf(stderr, "error: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
