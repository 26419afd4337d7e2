// The A2A server and client on one computer:
//
//   BM_RpcAnswer/GetTask      the JSON-RPC answer to one GetTask, no HTTP
//   BM_SendAndGet             SendMessage then GetTask over HTTP (keep-alive),
//                             the task answered by an instant runner
//   BM_SkillToolCall          one call of a remote skill tool: SendMessage, a
//                             1 ms pause, GetTask polls until completed
//   BM_FileStoreSave          one FileTaskStore save (temporary file, sync, rename)
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/http/http_client.h"
#include "corvantix/a2a/client.h"
#include "corvantix/a2a/server.h"
#include "corvantix/a2a/stores.h"
#include "tests/common/temp_dir.h"

namespace {

// Starts a server whose runner returns the request text at once, so the timings show protocol and
// transport cost rather than task work. Returns null when the start fails; callers must check
// before using the handle.
std::shared_ptr<corvantix::ServeHandle> instantServer() {
  corvantix::startServerOptions o;
  // Port 0 lets the system pick a free port, so callers take the real address from URL().
  o.addr = "127.0.0.1:0";
  o.a2a = std::make_shared<corvantix::A2AConfig>();
  o.a2a->Name = "Bench";
  o.runTask = [](const std::string& text, const std::string&) -> std::pair<corvantix::RunResult, base::Error> {
    corvantix::RunResult r;
    r.Text = text;
    return {r, {}};
  };
  // BM_SkillToolCall needs a skill here: it skips itself when the card yields no tools.
  o.skills = {{"echo", "Echoes", "", "", "", {}, ""}};
  auto h = corvantix::StartA2AServer(o);
  return h.ok() ? *h : nullptr;
}

// Saves the task before timing starts, under the id that the request body asks for.
void BM_RpcAnswer(benchmark::State& state) {
  corvantix::InMemoryTaskStore store;
  corvantix::A2ATask t;
  t.ID = "task-1";
  t.Status.State = "completed";
  t.Artifacts.push_back({"a", {corvantix::TextPart(std::string(500, 'x'))}});
  (void)store.Save(t);
  const std::string body = R"({"jsonrpc":"2.0","id":"1","method":"GetTask","params":{"id":"task-1"}})";
  auto never = [](const std::string&, const std::string&, const std::string&) { return false; };
  // Serializing the answer is part of the measured time; DoNotOptimize keeps the compiler from
  // dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(base::Marshal(corvantix::A2ARpcAnswer(body, store, never)));
}
BENCHMARK(BM_RpcAnswer)->Name("BM_RpcAnswer/GetTask");

// The server starts outside the loop, so one iteration is two calls in sequence: GetTask needs the
// id from SendMessage's answer.
void BM_SendAndGet(benchmark::State& state) {
  auto h = instantServer();
  if (!h) return state.SkipWithError("server did not start");
  for (auto _ : state) {
    auto sent = corvantix::a2a::jsonRPC(base::Background(), h->URL(), "SendMessage",
                                        {{"message", {{"role", "user"}, {"parts", {{{"kind", "text"}, {"text", "hi"}}}}}}},
                                        {}, std::chrono::seconds(5));
    if (!sent.ok()) return state.SkipWithError(sent.error().message().c_str());
    auto got = corvantix::a2a::jsonRPC(base::Background(), h->URL(), "GetTask", {{"id", (*sent)["id"]}}, {},
                                       std::chrono::seconds(5));
    benchmark::DoNotOptimize(got);
  }
}
// Real time is used because the server's work and the waiting on the socket would not show in this
// thread's CPU time.
BENCHMARK(BM_SendAndGet)->UseRealTime();

// Fetching the tools happens once, before the loop; only Execute is timed. The pause before
// polling counts too, so a result cannot fall much below 1 ms.
void BM_SkillToolCall(benchmark::State& state) {
  auto h = instantServer();
  if (!h) return state.SkipWithError("server did not start");
  corvantix::Agent a;
  a.Card = h->URL() + "/.well-known/agent-card.json";
  a.PollEvery = 1;
  auto tools = corvantix::a2a::AgentTools(base::Background(), a);
  if (!tools.ok() || tools->empty()) return state.SkipWithError("no tools");
  for (auto _ : state) {
    auto r = (*tools)[0].Execute(base::Json{{"task", "ping"}}, nullptr);
    // A call can fail in two ways, as an error or as a result flagged IsError, and either ends the
    // run.
    if (!r.ok() || r->IsError) return state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_SkillToolCall)->UseRealTime();

// Every iteration saves the same task id, so saves after the first replace an existing task. The
// folder is declared before the store and therefore outlives it.
void BM_FileStoreSave(benchmark::State& state) {
  vendara_test::TempDir dir;
  corvantix::FileTaskStore store(dir.path().string());
  corvantix::A2ATask t;
  t.ID = "task-1";
  t.Status.State = "completed";
  t.Artifacts.push_back({"a", {corvantix::TextPart(std::string(500, 'x'))}});
  for (auto _ : state) {
    if (base::Error e = store.Save(t)) return state.SkipWithError(e.message().c_str());
  }
}
// Waiting for the disk sync uses little CPU, so only real time reflects its cost.
BENCHMARK(BM_FileStoreSave)->UseRealTime();

}  // namespace
