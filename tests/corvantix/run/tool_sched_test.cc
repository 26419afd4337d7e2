// The per-turn scheduler, the concurrency bound and one tool call with its
// hooks and metric.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/tool_sched.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::rawTool;
using runtest::readOnly;
using runtest::Recorder;

// An ordered log of what the calls did, with a wait for an entry.
class Log {
 public:
  // Notifies after each append, under the same lock the waiters use, so a thread in waitFor
  // rechecks for its entry on every new line.
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(s);
    cv_.notify_all();
  }
  // Returns at once if the entry is already logged, so it doesn't matter whether the call logs
  // before or after the test starts waiting. There is no timeout: an entry that never arrives
  // hangs the test.
  void waitFor(const std::string& s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return std::find(items_.begin(), items_.end(), s) != items_.end(); });
  }
  // Hands out a copy taken under the lock, which lets has and pos search it without holding up the
  // threads that are still logging.
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  bool has(const std::string& s) {
    auto v = items();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // Index of the first match, or the log's size when the entry is absent, so a missing entry sorts
  // after every present one.
  size_t pos(const std::string& s) {
    auto v = items();
    return std::find(v.begin(), v.end(), s) - v.begin();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// One gate per call: a call blocks in its body until its gate opens.
struct Gates {
  // A promise gives out its future only once, so each is taken here and shared; f[i] then becomes
  // ready when p[i] is set.
  explicit Gates(int n) : p(n) {
    for (auto& x : p) f.push_back(x.get_future().share());
  }
  // Call once per gate: a second set_value on the same promise throws.
  void open(int i) { p[i].set_value(); }
  std::vector<std::promise<void>> p;
  std::vector<std::shared_future<void>> f;
};

// The body keeps references to the log and gates, so both must outlive the scheduled call; only
// the index is copied.
std::function<void()> gatedBody(Log& log, Gates& g, int i) {
  return [&log, &g, i] {
    // Logged before blocking, so once a test has seen "start" it knows the call is in its body and
    // stays there until its gate opens.
    log.add("start" + std::to_string(i));
    g.f[i].wait();
    log.add("end" + std::to_string(i));
  };
}

TEST(ToolSched, SafeCallsOverlapUpToTheBound) {
  Log log;
  Gates g(4);
  // The scheduler runs on its own thread because waiting for gated calls blocks, and the test
  // thread must stay free to open the gates.
  std::thread driver([&] {
    toolSched s(2);
    for (int i = 0; i < 4; ++i) s.Go(true, gatedBody(log, g, i));
    s.Wait();
    log.add("waited");
  });
  log.waitFor("start0");
  log.waitFor("start1");
  EXPECT_FALSE(log.has("start2"));  // both slots are held
  g.open(0);
  // Only gate 0 is open, so the slot that call 2 takes can only be the one call 0 gave up.
  log.waitFor("start2");
  EXPECT_LT(log.pos("end0"), log.pos("start2"));
  EXPECT_FALSE(log.has("start3"));  // calls 1 and 2 hold the slots
  g.open(1);
  log.waitFor("start3");
  // Calls 2 and 3 are still to pass their gates, so Wait can't have returned yet.
  EXPECT_FALSE(log.has("waited"));
  g.open(2);
  g.open(3);
  driver.join();
  EXPECT_EQ(log.items().back(), "waited");
}

TEST(ToolSched, AnUnsafeCallRunsAlone) {
  Log log;
  Gates g(3);
  std::thread driver([&] {
    // A bound of 10 is far above the three calls, so any holding back seen here comes from the
    // unsafe flag and not from a lack of slots.
    toolSched s(10);
    s.Go(true, gatedBody(log, g, 0));
    s.Go(false, gatedBody(log, g, 1));
    s.Go(true, gatedBody(log, g, 2));
    s.Wait();
  });
  log.waitFor("start0");
  EXPECT_FALSE(log.has("start1"));
  g.open(0);
  log.waitFor("start1");
  // Call 2 is safe, but it was scheduled after the unsafe call and has to wait for it to end, just
  // as call 1 waited for call 0.
  EXPECT_FALSE(log.has("start2"));
  g.open(1);
  log.waitFor("start2");
  g.open(2);
  driver.join();
  EXPECT_EQ(log.items(), (std::vector<std::string>{"start0", "end0", "start1", "end1", "start2", "end2"}));
}

TEST(ToolSched, BoundOfOneRunsEveryCallInOrder) {
  std::mutex mu;
  std::vector<int> order;
  int running = 0, peak = 0;
  toolSched s(1);
  for (int i = 0; i < 5; ++i) {
    // Even indexes are safe and odd ones unsafe, so the order must hold across both kinds: 0, 2
    // and 4 may not overtake 1 and 3.
    s.Go(i % 2 == 0, [&, i] {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Counts this body in before taking the peak; two overlapping bodies would bring it to 2.
        // The lock is dropped before the count goes down again, so the mutex itself doesn't
        // prevent such an overlap.
        peak = std::max(peak, ++running);
        order.push_back(i);
      }
      std::lock_guard<std::mutex> lock(mu);
      --running;
    });
  }
  // The order and peak are read below without the lock, which is sound only once every body has
  // finished.
  s.Wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(peak, 1);
}

// Sets the process-wide variable for one scope. A null value means unset, which is a different
// case from an empty string; the destructor leaves the variable unset whatever it held before.
class EnvVar {
 public:
  explicit EnvVar(const char* value) {
    if (value) {
      setenv("CORVANTIX_MAX_TOOL_CONCURRENCY", value, 1);
    } else {
      unsetenv("CORVANTIX_MAX_TOOL_CONCURRENCY");
    }
  }
  ~EnvVar() { unsetenv("CORVANTIX_MAX_TOOL_CONCURRENCY"); }
};

TEST(ToolSched, ConcurrencyBound) {
  struct Case {
    int configured;
    const char* env;
    int want;
  };
  // A positive configured value wins, so 4 with "3" in the environment gives 4. Zero or a negative
  // one falls back to the environment, and the default of 10 applies when that isn't a positive
  // whole number. The parse is strict about trailing text and leading blanks ("3x" and " 3" give
  // 10) but takes a plus sign ("+3" gives 3).
  const Case cases[] = {
      {4, "3", 4}, {0, "3", 3}, {-1, "3", 3}, {0, "0", 10}, {0, "-2", 10},
      {0, "word", 10}, {0, "3x", 10}, {0, " 3", 10}, {0, "+3", 3}, {0, "", 10}, {0, nullptr, 10},
      {1, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("env=") + (c.env ? c.env : "(unset)") + " configured=" + std::to_string(c.configured));
    // Must be in place before the client is created and live through both checks, so that the
    // function and the client see the same environment.
    EnvVar e(c.env);
    EXPECT_EQ(toolConcurrencyBound(c.configured), c.want);
    ClientOptions o;
    o.MaxToolConcurrency = c.configured;
    EXPECT_EQ(coreOf(*CreateClient(o)).maxToolConcurrency(), c.want);
  }
}

TEST(CallSafe, HintsAndConcurrencyFunctions) {
  Toolkit tk;
  tk.Register(fnTool("reader", [](const base::Json&) { return ""; }, readOnly()));
  tk.Register(fnTool("writer", [](const base::Json&) { return ""; }, ToolHints{false, true, false}));
  tk.Register(fnTool("plain", [](const base::Json&) { return ""; }));
  Tool judged = fnTool("judged", [](const base::Json&) { return ""; }, readOnly());
  // Carries read-only hints as well, so a false answer for "/shared" shows that the function
  // decides. Without a "path" the default "" is compared, which counts as safe.
  judged.ConcurrencySafe = [](const base::Json& a) { return a.value("path", "") != "/shared"; };
  tk.Register(judged);

  ClientOptions plain;
  ClientOptions tiered;
  // Default tier options are enough to turn the meta tools on; it is the pointer being set that
  // matters.
  tiered.ToolTiers = std::make_shared<ToolTierOptions>();
  auto c = CreateClient(plain);
  auto t = CreateClient(tiered);
  struct Case {
    std::shared_ptr<Client> client;
    std::string name;
    base::Json args;
    bool want;
  };
  const base::Json empty = base::Json::object();
  // With tiers on, call_tool is as safe as the tool it names, judged with the inner arguments:
  // "reader" gives true, while "judged" with "/shared" gives false. Unknown tools, tools without
  // hints and a name that isn't a string all count as unsafe.
  std::vector<Case> cases = {
      {c, "reader", empty, true},
      {c, "writer", empty, false},
      {c, "plain", empty, false},
      {c, "missing", empty, false},
      {c, "judged", {{"path", "/tmp/a"}}, true},
      {c, "judged", {{"path", "/shared"}}, false},  // the function wins over the hints
      {c, "tool_search", empty, false},              // meta tools only with tiers on
      {t, "tool_search", empty, true},
      {t, "call_tool", {{"name", "reader"}, {"arguments", empty}}, true},
      {t, "call_tool", {{"name", "writer"}}, false},
      {t, "call_tool", {{"name", "judged"}, {"arguments", {{"path", "/shared"}}}}, false},
      {t, "call_tool", {{"name", 5}}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " " + k.args.dump());
    EXPECT_EQ(coreOf(*k.client).callSafe(&tk, k.name, k.args), k.want);
  }
}

// A client with every tool hook recording what it saw.
struct HookedClient {
  std::vector<std::string> before, after;
  // Filled together with before, so the same index in both belongs to the same call.
  std::vector<std::optional<ToolHints>> hints;
  // Looked up on each call, so a test can set or swap it after the client is built. Left empty,
  // the hook only records.
  std::function<base::Result<std::optional<ToolOverride>>(const BeforeToolEvent&)> beforeFn;
  std::function<base::Result<std::optional<ToolOverride>>(const AfterToolEvent&)> afterFn;
  Recorder rec;
  std::shared_ptr<Client> client;

  // The hooks capture this, so the object must stay where it was built and must not be copied or
  // moved while the client is in use.
  explicit HookedClient(std::shared_ptr<ToolTierOptions> tiers = nullptr) {
    ClientOptions o;
    o.OnMetric = rec.fn();
    o.ToolTiers = std::move(tiers);
    o.Hooks = std::make_shared<Hooks>();
    o.Hooks->BeforeTool = [this](const base::Context&, const BeforeToolEvent& ev)
        -> base::Result<std::optional<ToolOverride>> {
      // Recorded before beforeFn runs, so a call that the hook refuses or answers itself is still
      // counted.
      before.push_back(ev.Name + " " + ev.Args.dump() + " " + ev.ID + " " + std::to_string(ev.Turn));
      hints.push_back(ev.Hints);
      if (beforeFn) return beforeFn(ev);
      return std::optional<ToolOverride>{};
    };
    o.Hooks->AfterTool = [this](const base::Context&, const AfterToolEvent& ev)
        -> base::Result<std::optional<ToolOverride>> {
      // Holds the output as the hook received it, before any override from afterFn.
      after.push_back(ev.Name + " " + ev.Result.Output);
      if (afterFn) return afterFn(ev);
      return std::optional<ToolOverride>{};
    };
    client = CreateClient(o);
  }
};

Toolkit& sampleKit() {
  // Built once on first use and never deleted, so the returned reference stays valid for every
  // test. The tools keep no state, which makes sharing them harmless.
  static Toolkit* tk = [] {
    auto* k = new Toolkit;
    k->Register(fnTool("echo", [](const base::Json& a) { return a.dump(); }, readOnly()));
    k->Register(rawTool("broken", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
      return base::Error::New("broken tool");
    }));
    k->Register(rawTool("ask", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
      return Pending(Request{"q-1", "question", "Which size?", "", {}, ""});
    }));
    return k;
  }();
  return *tk;
}

TEST(RunToolDirect, HooksAndMetric) {
  struct Case {
    const char* name;
    std::string tool;
    std::function<base::Result<std::optional<ToolOverride>>(const BeforeToolEvent&)> before;
    std::function<base::Result<std::optional<ToolOverride>>(const AfterToolEvent&)> after;
    std::string wantErr, wantOutput;
    bool wantIsError;
    size_t wantAfterCalls;
    int wantToolEvents;
    std::string wantSource;
    bool wantPending;
  };
  // The generic parameter lets one helper serve as either a before or an after hook. The text is
  // captured by value because the returned lambda outlives this call.
  auto resultOverride = [](std::string out) {
    return [out](const auto&) -> base::Result<std::optional<ToolOverride>> {
      ToolOverride o;
      o.Result = ToolResult{out, false, {}, {}, {}, {}};
      return std::optional<ToolOverride>{o};
    };
  };
  // An unknown tool is a result flagged as an error, not a failed call, so AfterTool and the
  // metric still see it. A result from BeforeTool skips AfterTool but keeps the metric. An error
  // from a hook or from the tool itself ends the call with no metric at all, even when AfterTool
  // has already run.
  std::vector<Case> cases = {
      {"plain call", "echo", nullptr, nullptr, "", R"({"a":1})", false, 1, 1, "native", false},
      {"unknown tool", "nope", nullptr, nullptr, "", "Unknown tool: nope", true, 1, 1, "custom", false},
      {"before result for an unknown tool", "nope", resultOverride("from hook"), nullptr, "", "from hook", false, 0, 1,
       "custom", false},
      {"before args", "echo",
       [](const BeforeToolEvent&) -> base::Result<std::optional<ToolOverride>> {
         // The tool runs with the replaced arguments, so echo prints {"b":2} although the call was
         // made with {"a":1}.
         ToolOverride o;
         o.Args = {{"b", 2}};
         return std::optional<ToolOverride>{o};
       },
       nullptr, "", R"({"b":2})", false, 1, 1, "native", false},
      {"before error", "echo",
       [](const BeforeToolEvent&) -> base::Result<std::optional<ToolOverride>> { return base::Error::New("denied"); },
       nullptr, "denied", "", false, 0, 0, "", false},
      {"execute error", "broken", nullptr, nullptr, "broken tool", "", false, 0, 0, "", false},
      {"after result", "echo", nullptr, resultOverride("rewritten"), "", "rewritten", false, 1, 1, "native", false},
      {"after error", "echo", nullptr,
       [](const AfterToolEvent&) -> base::Result<std::optional<ToolOverride>> { return base::Error::New("after no"); },
       "after no", "", false, 1, 0, "", false},
      {"pending result", "ask", nullptr, nullptr, "", "Which size?", true, 0, 1, "native", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HookedClient h;
    h.beforeFn = k.before;
    h.afterFn = k.after;
    base::Json used;
    ToolResult res;
    base::Error err = coreOf(*h.client).runToolDirect(base::Background(), &sampleKit(), k.tool, {{"a", 1}}, "id-7", 3, &used, &res);
    EXPECT_EQ(err.message(), k.wantErr);
    EXPECT_EQ(h.before.size(), 1u);
    EXPECT_EQ(h.after.size(), k.wantAfterCalls);
    auto tools = h.rec.of("tool");
    // Fatal on mismatch because tools[0] is read below; each case without an error expects exactly
    // one event.
    ASSERT_EQ(static_cast<int>(tools.size()), k.wantToolEvents);
    if (!err) {
      EXPECT_EQ(res.Output, k.wantOutput);
      EXPECT_EQ(res.IsError, k.wantIsError);
      EXPECT_EQ(tools[0].Tool, k.tool);
      EXPECT_EQ(tools[0].Source, k.wantSource);
      EXPECT_EQ(tools[0].Pending, k.wantPending);
      // A pending result is flagged as an error in the tool result but not in the metric, where
      // Pending marks it instead.
      EXPECT_EQ(tools[0].IsError, k.wantPending ? false : k.wantIsError);
    }
  }
}

TEST(RunToolDirect, BeforeToolSeesTheCallAndTheHints) {
  HookedClient h;
  base::Json used;
  ToolResult res;
  ASSERT_FALSE(coreOf(*h.client).runToolDirect(base::Background(), &sampleKit(), "echo", {{"a", 1}}, "id-1", 2, &used, &res));
  // Succeeds as a call even though the tool is unknown, and BeforeTool runs for it with no hints
  // to show.
  ASSERT_FALSE(coreOf(*h.client).runToolDirect(base::Background(), &sampleKit(), "nope", {{"a", 1}}, "id-2", 2, &used, &res));
  EXPECT_EQ(h.before, (std::vector<std::string>{R"(echo {"a":1} id-1 2)", R"(nope {"a":1} id-2 2)"}));
  ASSERT_EQ(h.hints.size(), 2u);
  ASSERT_TRUE(h.hints[0].has_value());
  EXPECT_TRUE(h.hints[0]->ReadOnly);
  EXPECT_FALSE(h.hints[1].has_value());
}

TEST(RunTool, MetaToolsOfToolTiers) {
  HookedClient h(std::make_shared<ToolTierOptions>());
  base::Json used;
  ToolResult res;
  const base::Json args = {{"name", "echo"}, {"arguments", base::Json::object()}};
  ASSERT_FALSE(coreOf(*h.client).runTool(base::Background(), &sampleKit(), "call_tool", args, "c1", 0, &used, &res));
  // The hook sees the inner tool and its inner arguments, under the ID and turn of the outer
  // call_tool.
  EXPECT_EQ(h.before, (std::vector<std::string>{"echo {} c1 0"}));
  // The used arguments keep the outer call_tool shape, with the name and arguments wrapped as the
  // caller sent them.
  EXPECT_EQ(used, (base::Json{{"name", "echo"}, {"arguments", base::Json::object()}}));
  EXPECT_EQ(res.Output, "{}");
  ASSERT_EQ(h.rec.of("tool").size(), 1u);
  EXPECT_EQ(h.rec.of("tool")[0].Tool, "echo");

  // The inner arguments a BeforeTool override gives are what call_tool reports.
  h.beforeFn = [](const BeforeToolEvent&) -> base::Result<std::optional<ToolOverride>> {
    ToolOverride o;
    o.Args = {{"z", true}};
    return std::optional<ToolOverride>{o};
  };
  ASSERT_FALSE(coreOf(*h.client).runTool(base::Background(), &sampleKit(), "call_tool", args, "c2", 0, &used, &res));
  EXPECT_EQ(used, (base::Json{{"name", "echo"}, {"arguments", {{"z", true}}}}));

  // tool_search answers without hooks, with the source "builtin".
  h.before.clear();
  ASSERT_FALSE(coreOf(*h.client).runTool(base::Background(), &sampleKit(), "tool_search", {{"query", "echo"}}, "c3", 0, &used, &res));
  EXPECT_TRUE(h.before.empty());
  EXPECT_EQ(used, (base::Json{{"query", "echo"}}));
  auto tools = h.rec.of("tool");
  // The recorder is not cleared between calls: two echo events come first, so tool_search is at
  // index 2.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[2].Tool, "tool_search");
  EXPECT_EQ(tools[2].Source, "builtin");

  // Without tiers the meta names are ordinary (unknown) tools.
  HookedClient plain;
  ASSERT_FALSE(coreOf(*plain.client).runTool(base::Background(), &sampleKit(), "call_tool", args, "c4", 0, &used, &res));
  EXPECT_EQ(res.Output, "Unknown tool: call_tool");
}

}  // namespace
}  // namespace corvantix
