/*
 * Runs a llama-server process on a free loopback port and wraps it as a shop::Brain. StartBrain is
 * the whole path: startConfiguredLlama reads the model and server settings, StartLlama starts the
 * process and waits until /health answers 200, and NewBrain points a client at the resulting URL.
 * The client's options add the fixed request parameters and the tool list. The brain knows only
 * the URL, so the server must keep running while the brain is in use.
 */
#include "shop/app/llm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/strings.h"
#include "corvantix/provider.h"
#include "shop/app/bundle.h"
#include "shop/store/db.h"
#include "shop/bot/model_turn.h"

namespace shop::app {

namespace {

bool isIntArg(std::string_view a) {
  for (std::string_view i : shop::intArgs) {
    if (i == a) return true;
  }
  return false;
}

// The client as the bot's brain.
class clientBrain : public shop::Brain {
 public:
  explicit clientBrain(std::shared_ptr<corvantix::Client> c) : client_(std::move(c)) {}
  std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& text,
                                                   const corvantix::Toolkit* tk) override {
    return client_->Run(ctx, text, tk);
  }

 private:
  std::shared_ptr<corvantix::Client> client_;
};

}  // namespace

// Built on the first call from shopTools() and kept for the life of the process, so the reference
// stays valid. A tool without arguments still gets an empty "properties" object and an empty
// "required" list.
const std::string& toolsDeclaration() {
  static const std::string decl = [] {
    std::string out = "[";
    bool firstTool = true;
    for (const shop::ShopTool& t : shop::shopTools()) {
      if (!firstTool) out += ',';
      firstTool = false;
      out += R"({"type":"function","function":{"name":)";
      out += base::JsonQuote(t.Name);
      out += R"(,"description":)";
      out += base::JsonQuote(t.Description);
      out += R"(,"parameters":{"type":"object","properties":{)";
      bool first = true;
      for (std::string_view a : t.Args) {
        if (!first) out += ',';
        first = false;
        out += base::JsonQuote(a);
        out += isIntArg(a) ? R"(:{"type":"integer"})" : R"(:{"type":"string"})";
      }
      out += R"(},"required":[)";
      first = true;
      for (std::string_view r : t.Required) {
        if (!first) out += ',';
        first = false;
        out += base::JsonQuote(r);
      }
      out += "]}}}";
    }
    out += "]";
    return out;
  }();
  return decl;
}

// "required" makes the model answer with a tool call instead of plain text. Temperature 0 makes it
// take the likeliest token, so equal messages tend to get equal choices.
const base::Json& requestParams() {
  static const base::Json params = {
      {"tool_choice", "required"},
      {"temperature", 0},
      {"max_tokens", 120},
      {"chat_template_kwargs", {{"enable_thinking", false}}},
  };
  return params;
}

void Llama::Stop() {
  if (!cmd) return;
  cmd->Kill();
  (void)cmd->Wait();
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed before the return because llama-server has to bind the number itself.
base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::Format("listen tcp 127.0.0.1:0: socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Error::Format("listen tcp 127.0.0.1:0: {}", std::strerror(err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

base::Result<std::unique_ptr<Llama>> StartLlama(const std::string& configured, const std::string& model,
                                                const LlamaOptions& opts) {
  base::Result<std::string> exe = helper("llama-server", configured, opts.platform, opts.env);
  if (!exe.ok()) return exe.error();

  // Checked before the start because the server's output is discarded: a wrong path is named here
  // instead of showing up as a health time-out.
  base::Result<base::FileInfo> info = opts.env->Stat(model);
  if (!info.ok()) return base::Error::Wrap(fmt::format("model file {}", model), info.error());
  if (!info->exists) {
    return base::Error::Wrap(fmt::format("model file {}", model),
                             base::Error::Format("stat {}: no such file or directory", model));
  }

  base::Result<int> port = freePort();
  if (!port.ok()) return port.error();

  base::ProcessOptions po;
  po.Argv = {*exe,        "-m", model, "--host", "127.0.0.1", "--port", std::to_string(*port), "--jinja", "-c",
             "4096",      "--log-disable"};
  po.Env = opts.Env;
  po.Stdout = base::Stdio::kNull;
  po.Stderr = base::Stdio::kNull;
  // Even a shop killed outright (SIGKILL, a crash) takes its server along.
  // Tied to the calling thread: every caller starts the server from the
  // main thread, which lives as long as the process.
  po.KillWithParent = true;
  base::Result<std::unique_ptr<base::Process>> proc = base::Process::Start(po);
  if (!proc.ok()) return base::Error::Wrap(fmt::format("start {}", *exe), proc.error());

  auto l = std::make_unique<Llama>();
  l->URL = fmt::format("http://127.0.0.1:{}", *port);
  l->cmd = std::move(*proc);

  // One deadline covers all attempts. A failed connection or any status but 200 leads to another
  // try, and the pause is cut to the time left: with 50 ms left and a longer HealthEvery it sleeps
  // 50 ms.
  const auto deadline = base::Context::Clock::now() + opts.HealthWait;
  base::HttpClient http;
  base::HttpRequest req;
  req.URL = l->URL + "/health";
  while (base::Context::Clock::now() < deadline) {
    // The attempt may not outlast the deadline: a server that accepts the
    // connection and never answers would otherwise hold the start forever.
    auto [ctx, release] = base::WithDeadline(base::Background(), deadline);
    base::Result<base::HttpResponse> r = http.Do(ctx, req);
    release();
    if (r.ok() && r->Status == 200) return l;
    auto left = deadline - base::Context::Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    (void)base::Background().Sleep(std::min<base::Context::Clock::duration>(opts.HealthEvery, left));
  }
  // The caller gets only the error and has no handle on the process, so it is ended here.
  l->Stop();
  return base::Error::Format("llama-server did not become healthy on port {}", *port);
}

corvantix::ClientOptions brainOptions(const std::string& base, const std::string& shopContext) {
  std::string prompt = kSystemPrompt;
  if (!shopContext.empty()) prompt += "\nShop context: " + shopContext;
  // Trailing slashes are dropped so that a base ending in "/" does not give "//v1".
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();

  corvantix::ClientOptions o;
  o.BaseURL = url + "/v1";
  o.Style = corvantix::kStyleOpenAI;
  o.Model = "local";
  o.APIKey = o.Model;  // the server takes any key; the library wants one
  o.SystemPrompt = std::move(prompt);
  o.MaxTurns = 1;
  o.MaxToolConcurrency = 1;
  o.Retries = 0;
  o.TimeoutMs = 0;
  o.RequestParams = requestParams();
  // The assignment replaces any "tools" member already in the body, so the model is shown
  // toolsDeclaration() whichever toolkit Run is given.
  o.BodyTransform = [](base::Json body) {
    // Raw, so the declaration reaches the server in its own member order,
    // which a sorted JSON value would lose.
    body["tools"] = corvantix::RawBodyMember(toolsDeclaration());
    return body;
  };
  return o;
}

std::shared_ptr<shop::Brain> NewBrain(const std::string& base, const std::string& shopContext) {
  return std::make_shared<clientBrain>(corvantix::CreateClient(brainOptions(base, shopContext)));
}

std::string CompactSoul(std::string_view text) {
  std::string s = base::Join(base::Fields(text), " ");
  if (s.size() <= 300) return s;
  // Searches back from byte 299, so the cut keeps at most 300 bytes. A last mark at 250 keeps 251
  // bytes; one at 80 would lose too much, and the text is cut at 300 instead.
  size_t mark = s.find_last_of(".!?", 299);
  if (mark != std::string::npos && mark > 100) return s.substr(0, mark + 1);
  return s.substr(0, 300);
}

base::Result<std::unique_ptr<Llama>> startConfiguredLlama(shop::Store& s, const LlamaOptions& opts) {
  std::string model = s.Get("model_path");
  if (model.empty()) model = kDefaultModel;
  model = findFile(model, opts.platform, opts.env);
  std::string server = s.Get("llama_server");
  // A name that counts as unset is passed on as empty, so `helper` sees a single form of "not
  // configured".
  if (unsetHelperName(server)) server.clear();
  return StartLlama(server, model, opts);
}

base::Result<StartedBrain> StartBrain(shop::Store& s, const LlamaOptions& opts) {
  base::Result<std::unique_ptr<Llama>> l = startConfiguredLlama(s, opts);
  if (!l.ok()) return l.error();
  std::string context;
  if (s.Get("soul_in_prompt") == "on") context = CompactSoul(s.Get("soul"));
  StartedBrain out;
  // The URL is read before the next line moves the Llama out of `l`.
  out.brain = NewBrain((*l)->URL, context);
  std::shared_ptr<Llama> running(std::move(*l));
  // The closure shares ownership, so the Llama lives at least as long as any copy of `stop`, and
  // each copy stops the same process.
  out.stop = [running] { running->Stop(); };
  return out;
}

}  // namespace shop::app
