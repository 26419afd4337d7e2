#include "corvantix/serve/serve.h"

#include "base/context.h"

namespace corvantix::inline serve {
namespace {

// The plugged-in server module.
struct starterSlot {
  std::mutex mu;          // guards fn
  A2AServerStarter fn;    // empty until plugged in
};

starterSlot& slot() {
  static starterSlot s;
  return s;
}

}  // namespace

ServeHandle::ServeHandle(std::string url, std::function<base::Error()> stop, std::string mcpToken)
    : url_(std::move(url)), stop_(std::move(stop)), mcpToken_(std::move(mcpToken)) {}

ServeHandle::~ServeHandle() { (void)Stop(); }  // the owner is gone; nobody is left to read the error

base::Error ServeHandle::Stop() {
  std::call_once(once_, [this] {
    if (stop_) err_ = stop_();
  });
  return err_;
}

A2AServerStarter SetA2AServerStarter(A2AServerStarter s) {
  std::lock_guard<std::mutex> lock(slot().mu);
  std::swap(slot().fn, s);
  return s;
}

base::Result<std::shared_ptr<ServeHandle>> startA2AServer(const startServerOptions& o) {
  A2AServerStarter fn;
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    fn = slot().fn;
  }
  if (!fn) {
    return base::Error::New("corvantix: serving a toolkit needs the A2A server, which is not available in this build");
  }
  return fn(o);
}

base::Result<std::shared_ptr<ServeHandle>> Serve(const Toolkit& tk, const std::string& addr,
                                                 const ServeOptions& opts) {
  return tk.Serve(addr, opts);
}

}  // namespace corvantix::serve

// The toolkit's Serve, defined in its own namespace.
namespace corvantix {

base::Result<std::shared_ptr<ServeHandle>> Toolkit::Serve(const std::string& addr, const ServeOptions& opts) const {
  const Toolkit& tk = *this;
  startServerOptions s;
  s.addr = addr;
  s.a2a = opts.A2A ? opts.A2A : tk.a2aConfig();
  s.mcp = opts.MCP ? opts.MCP : tk.mcpServerConfig();
  if (auto skills = std::dynamic_pointer_cast<SkillSource>(tk.skillSource())) {
    for (const auto& [name, info] : skills->Skills) s.skills.push_back(info);
  }
  if (s.mcp) s.mcpTools = tk.Tools();
  s.onTask = opts.OnTask;
  s.onCall = opts.OnCall;
  std::shared_ptr<Client> client = opts.Client;
  const Toolkit* tools = &tk;
  s.runTask = [client, tools](const std::string& input, const std::string& contextID) -> Client::RunOutcome {
    if (!client) return {RunResult{}, base::Error::New("corvantix: Serve was given no Client to run tasks")};
    // A task outlives the request that brought it, so it never runs on the request's context.
    base::Context bg = base::Background();
    if (!contextID.empty()) return client->Ask(bg, input, tools, contextID);
    return client->Run(bg, input, tools);
  };
  return startA2AServer(s);
}

}  // namespace corvantix
