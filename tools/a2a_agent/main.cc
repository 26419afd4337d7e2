// a2a_agent: a toolkit of ours served as an A2A agent, the remote agent of
// the cross-process tests.
//
//   a2a_agent --model URL [--addr HOST:PORT] [--name NAME] [--store SETTING]
//             [--skill NAME=DESCRIPTION]... [--mcp]
//
// The toolkit holds the given skills and one tool, "shout" (its "text" in
// capitals); tasks are answered by a client of the OpenAI-style service at
// URL (the scripted stub in tests). --store is the A2A store setting
// ("memory", "file:<dir>"); --mcp serves the tools at /mcp as well. Prints
// "listening on <base URL>" and, with --mcp, "mcp token <token>" once it
// serves (the token is the launching test's to use); ends on SIGINT or
// SIGTERM.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/os/signals.h"
#include "corvantix/client.h"
#include "corvantix/serve/serve.h"
#include "corvantix/toolkit/create_toolkit.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: a2a_agent --model URL [--addr HOST:PORT] [--name NAME] [--store SETTING] "
               "[--skill NAME=DESCRIPTION]... [--mcp]\n");
  return 2;
}

corvantix::Tool shoutTool() {
  corvantix::Tool t;
  t.Name = "shout";
  t.Description = "Returns the text in capitals.";
  t.InputSchema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  t.Source = "native";
  t.Execute = [](const base::Json& args, const corvantix::ToolContext*) -> base::Result<corvantix::ToolResult> {
    std::string s = args.is_object() && args.contains("text") && args["text"].is_string() ? args["text"].get<std::string>() : "";
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    corvantix::ToolResult r;
    r.Output = s;
    return r;
  };
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockShutdownSignals();
  std::string model, addr = "127.0.0.1:0", name = "Remote Desk", store;
  std::vector<corvantix::SkillDef> skills;
  bool mcp = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--mcp") {
      mcp = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--model") {
      model = v;
    } else if (a == "--addr") {
      addr = v;
    } else if (a == "--name") {
      name = v;
    } else if (a == "--store") {
      store = v;
    } else if (a == "--skill") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) return usage();
      skills.push_back({v.substr(0, eq), v.substr(eq + 1), "Answer the task.", {}, ""});
    } else {
      return usage();
    }
  }
  if (model.empty()) return usage();

  corvantix::ToolkitOptions to;
  to.Builtins = base::Json(false);
  to.Skills = skills;
  to.Tools = {shoutTool()};
  auto tk = corvantix::CreateToolkit(base::Background(), to);
  if (!tk.ok()) {
    std::fprintf(stderr, "a2a_agent: %s\n", tk.error().message().c_str());
    return 1;
  }
  corvantix::ClientOptions co;
  co.BaseURL = model;
  co.Model = "m";
  co.APIKey = "local";
  co.Retries = -1;
  corvantix::ServeOptions so;
  so.Client = corvantix::CreateClient(co);
  so.A2A = std::make_shared<corvantix::A2AConfig>();
  so.A2A->Name = name;
  if (!store.empty()) so.A2A->Store = store;
  if (mcp) so.MCP = std::make_shared<corvantix::MCPServeConfig>();
  auto handle = (*tk)->Serve(addr, so);
  if (!handle.ok()) {
    std::fprintf(stderr, "a2a_agent: %s\n", handle.error().message().c_str());
    return 1;
  }
  auto waiter = base::SignalWaiter::Start({});
  if (!waiter.ok()) {
    std::fprintf(stderr, "a2a_agent: %s\n", waiter.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*handle)->URL().c_str());
  if (mcp) std::printf("mcp token %s\n", (*handle)->MCPToken().c_str());
  std::fflush(stdout);
  (*waiter)->Ctx().Wait();
  if (base::Error e = (*handle)->Stop()) {
    std::fprintf(stderr, "a2a_agent: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
