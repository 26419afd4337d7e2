// Tool tiers through a client: the plan a client keeps per toolkit, seen
// with ToolTierPlan, dropped with ResetToolTiers, and what runs against the
// loopback stub declare and reach with it.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::stubOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;
using Tiers = std::map<std::string, ToolTier>;

// Each test gets a fresh fixture and so a stub of its own, which is why request indexes start at 0
// in every test.
class ClientToolTiers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }

  // The tier options sit behind a shared pointer, so a caller can still set more fields through it
  // before creating the client, as the concurrency test does with its budget and counter.
  ClientOptions tiered(std::vector<std::string> core) {
    ClientOptions o = stubOptions(stub);
    o.ToolTiers = std::make_shared<ToolTierOptions>();
    o.ToolTiers->Core = std::move(core);
    return o;
  }

  // The description of the tool_search declaration request `i` carried.
  std::string searchDescription(size_t i) {
    base::Json body = stub.Requests().at(i).JsonBody();
    for (const base::Json& t : body["tools"]) {
      if (t["function"]["name"] == "tool_search") return t["function"]["description"].get<std::string>();
    }
    // A function that returns a value cannot use ASSERT, so the failure is recorded and the test
    // goes on. That record matters: a check that some text is absent would pass on the empty
    // string returned below.
    ADD_FAILURE() << "no tool_search in " << body.dump();
    return "";
  }

  // The names request `i` declared, in order.
  std::vector<std::string> declared(size_t i) {
    std::vector<std::string> names;
    base::Json body = stub.Requests().at(i).JsonBody();
    for (const base::Json& t : body["tools"]) names.push_back(t["function"]["name"]);
    return names;
  }

  OpenAIStub stub;
};

// The word "secret" stands only in the description, so a search for it can't match on the name.
// The echoed arguments show what call_tool passed on.
Tool lateTool() {
  Tool t = fnTool("late", [](const base::Json& a) { return "late got " + a.dump(); });
  t.Description = "Arrives later with a secret";
  return t;
}

TEST_F(ClientToolTiers, NoPlanWithoutTiersOrToolkit) {
  Toolkit tk;
  tk.Register(fnTool("a", [](const base::Json&) { return ""; }));
  auto plain = CreateClient(stubOptions(stub));
  EXPECT_FALSE(plain->ToolTierPlan(&tk).has_value());
  plain->ResetToolTiers(&tk);  // nothing kept, nothing to drop
  auto c = CreateClient(tiered({"a"}));
  // With tiers set, a null toolkit still has no plan, and resetting it is harmless.
  EXPECT_FALSE(c->ToolTierPlan(nullptr).has_value());
  c->ResetToolTiers(nullptr);
  std::optional<Tiers> plan = c->ToolTierPlan(&tk);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (Tiers{{"a", "core"}}));
  // A copy: changing it leaves the client's plan alone.
  (*plan)["a"] = "deferred";
  EXPECT_EQ(c->ToolTierPlan(&tk)->at("a"), "core");
}

// Follows one plan through its life: built at first use, unchanged when the toolkit grows, built
// anew after a reset. The stub's request indexes run on across all three runs.
TEST_F(ClientToolTiers, ALateToolIsReachedAndJoinsThePlanAfterReset) {
  Toolkit tk;
  tk.Register(fnTool("a", [](const base::Json&) { return "a ran"; }));
  tk.Register(fnTool("b", [](const base::Json&) { return "b ran"; }));
  auto c = CreateClient(tiered({"a"}));

  // The first run builds and keeps the plan.
  stub.Push(StubAnswer::Chat("first"));
  ASSERT_FALSE(c->Run(base::Background(), "one", &tk).second);
  EXPECT_EQ(*c->ToolTierPlan(&tk), (Tiers{{"a", "core"}, {"b", "listed"}}));

  tk.Register(lateTool());
  EXPECT_EQ(c->ToolTierPlan(&tk)->count("late"), 0u);

  // The next run still declares the old plan, yet search and call_tool reach the tool.
  stub.Push(StubAnswer::ToolCalls({{"s1", "tool_search", R"({"query":"secret"})"}}));
  // call_tool carries the real tool's name and arguments inside its own; the checks below expect
  // them unwrapped.
  stub.Push(StubAnswer::ToolCalls({{"k1", "call_tool", R"({"name":"late","arguments":{"x":1}})"}}));
  stub.Push(StubAnswer::Chat("second"));
  auto [res, err] = c->Run(base::Background(), "two", &tk);
  ASSERT_FALSE(err) << err.message();
  // One request from the first run and three from the second: the search, the call and the final
  // answer.
  ASSERT_EQ(stub.RequestCount(), 4u);
  // Starts at 1 because request 0 belongs to the first run.
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(declared(i), (std::vector<std::string>{"a", "tool_search", "call_tool"}));
    // A listed tool is not declared itself; the model learns of it from a line in the description
    // of tool_search.
    EXPECT_NE(searchDescription(i).find("\n- b — test tool b"), std::string::npos);
    EXPECT_EQ(searchDescription(i).find("late"), std::string::npos);
  }
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  EXPECT_EQ(res.ToolCalls[0].Name, "tool_search");
  EXPECT_EQ(res.ToolCalls[0].Metadata, (base::Json{{"count", 1}, {"tools", {"late"}}}));
  // The call is recorded under the tool it reached, not under call_tool.
  EXPECT_EQ(res.ToolCalls[1].Name, "late");
  EXPECT_EQ(res.ToolCalls[1].Args, (base::Json{{"x", 1}}));
  EXPECT_EQ(res.ToolCalls[1].Output, R"(late got {"x":1})");
  EXPECT_FALSE(res.ToolCalls[1].IsError);

  // After a reset the next run tiers the current tools: the late one is listed.
  c->ResetToolTiers(&tk);
  // Asking for the plan is enough to rebuild it; no run is needed first.
  EXPECT_EQ(*c->ToolTierPlan(&tk), (Tiers{{"a", "core"}, {"b", "listed"}, {"late", "listed"}}));
  stub.Push(StubAnswer::Chat("third"));
  ASSERT_FALSE(c->Run(base::Background(), "three", &tk).second);
  EXPECT_EQ(declared(4), (std::vector<std::string>{"a", "tool_search", "call_tool"}));
  EXPECT_NE(searchDescription(4).find("\n- b — test tool b\n- late — Arrives later with a secret"),
            std::string::npos)
      << searchDescription(4);

  // The reset touched only this toolkit's plan.
  Toolkit other;
  other.Register(fnTool("x", [](const base::Json&) { return ""; }));
  ASSERT_TRUE(c->ToolTierPlan(&other).has_value());
  // "y" comes after the plan for this toolkit is kept. Had the reset below dropped that plan too,
  // the rebuilt one would hold "y" as well as "x".
  other.Register(fnTool("y", [](const base::Json&) { return ""; }));
  c->ResetToolTiers(&tk);
  EXPECT_EQ(*c->ToolTierPlan(&other), (Tiers{{"x", "listed"}}));
}

// Eight threads use a new client at once, half asking for the plan and half running. Token
// counting serves as the probe for how often the plan is built.
TEST_F(ClientToolTiers, ConcurrentFirstUsesBuildThePlanOnce) {
  Toolkit tk;
  for (const char* n : {"a", "b", "c", "d"}) tk.Register(fnTool(n, [](const base::Json&) { return ""; }));
  std::atomic<int> counted{0};
  auto options = [&] {
    ClientOptions o = tiered({"a", "b"});
    o.ToolTiers->BudgetTokens = 1000000;  // a budget makes building count every declaration
    o.ToolTiers->CountTokens = [&](const base::Json&) {
      counted++;
      return int64_t{1};
    };
    return o;
  };
  // What one build counts.
  ASSERT_TRUE(CreateClient(options())->ToolTierPlan(&tk).has_value());
  // Measured on a throwaway client, then zeroed, so that the shared client below starts with no
  // plan and a count of 0. The check that it is positive keeps the later comparison from passing
  // as 0 == 0.
  const int perBuild = counted.exchange(0);
  ASSERT_GT(perBuild, 0);

  // The runs reach the stub in no fixed order, so a default answer serves them instead of a
  // script.
  stub.SetDefault(StubAnswer::Chat("ok"));
  auto c = CreateClient(options());
  constexpr int kThreads = 8;
  // Holds every thread until all eight have arrived, so the first uses really overlap.
  std::latch start(kThreads);
  // Sized before the threads start, and each thread writes only its own slot, so neither vector
  // needs a lock.
  std::vector<std::optional<Tiers>> plans(kThreads);
  std::vector<std::string> runErrors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Threads 0, 2, 4 and 6 ask for the plan; 1, 3, 5 and 7 run.
      if (i % 2 == 0) {
        plans[i] = c->ToolTierPlan(&tk);
      } else if (base::Error err = c->Run(base::Background(), "go", &tk).second) {
        runErrors[i] = err.message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A second build would have doubled the count.
  EXPECT_EQ(counted.load(), perBuild);
  const Tiers want{{"a", "core"}, {"b", "core"}, {"c", "listed"}, {"d", "listed"}};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(runErrors[i], "");
    if (i % 2 == 0) {
      EXPECT_EQ(plans[i], want);
    }
  }
  ASSERT_EQ(stub.RequestCount(), size_t{kThreads / 2});
  for (size_t i = 0; i < stub.RequestCount(); ++i) {
    // Runs that raced for the first plan still declare the same tools in the same order.
    EXPECT_EQ(declared(i), (std::vector<std::string>{"a", "b", "tool_search", "call_tool"}));
  }
}

}  // namespace
}  // namespace corvantix
