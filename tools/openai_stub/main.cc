// openai_stub: a scripted OpenAI-style server on 127.0.0.1 for tests.
//
//   openai_stub [--port N] [--script FILE] [--capture FILE]
//
// Prints "listening on http://127.0.0.1:<port>" once it serves. Answers come
// from the script (one answer object or an array, see
// tools/openai_stub/stub.h) and from POST /_stub/answers; the
// captured requests are at GET /_stub/requests and, with --capture, written
// to FILE as one JSON line per request when the program stops. Ends on
// SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/os/env.h"
#include "base/json/json.h"
#include "base/os/signals.h"

// The stub itself (stub.h) is shared with the tests, which serve it in
// process, so tests and the program answer alike.
#include "tools/openai_stub/stub.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: openai_stub [--port N] [--script FILE] [--capture FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockShutdownSignals();
  int port = 0;
  std::string script, capture;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (a == "--script") {
      script = argv[++i];
    } else if (a == "--capture") {
      capture = argv[++i];
    } else {
      return Usage();
    }
  }

  openai_stub::OpenAIStub stub;
  if (!script.empty()) {
    base::Result<std::string> text = base::Env::Default()->ReadFile(script);
    if (!text.ok()) {
      std::fprintf(stderr, "openai_stub: %s\n", text.error().message().c_str());
      return 1;
    }
    base::Result<std::vector<openai_stub::StubAnswer>> answers = openai_stub::ParseStubScript(*text);
    if (!answers.ok()) {
      std::fprintf(stderr, "openai_stub: %s\n", answers.error().message().c_str());
      return 1;
    }
    stub.Push(std::move(*answers));
  }
  if (base::Error e = stub.Start(port)) {
    std::fprintf(stderr, "openai_stub: %s\n", e.message().c_str());
    return 1;
  }
  auto waiter = base::SignalWaiter::Start({});
  if (!waiter.ok()) {
    std::fprintf(stderr, "openai_stub: %s\n", waiter.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", stub.Origin().c_str());
  std::fflush(stdout);
  (*waiter)->Ctx().Wait();
  stub.Stop();

  if (!capture.empty()) {
    std::string lines;
    for (const auto& r : stub.Requests()) lines += base::Marshal(r.ToJson()) + "\n";
    if (base::Error e = base::Env::Default()->WriteFile(capture, lines)) {
      std::fprintf(stderr, "openai_stub: %s\n", e.message().c_str());
      return 1;
    }
  }
  return 0;
}
