/*
 * Checks the toolkit itself: registering tools, running them by name, and writing their
 * declarations in the OpenAI, Anthropic and Gemini forms. Calls arrive through executeCall, which
 * carries a context, call id and answer, or through Execute, where the context is optional; both
 * look the name up and pass the tool an argument object. Two kinds of failure are kept apart
 * throughout: an ok Result whose IsError is set, which has output to show, and a Result that holds
 * an error. The remaining tests cover the attached MCP and skill sources, the tool templates and
 * the JSON forms of tools and results.
 */
#include "corvantix/toolkit.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/json.h"
#include "base/log.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix {
namespace {

using testlog::LogCapture;

// Text that does not parse marks the test as failed but does not stop it; the caller goes on with
// a null value.
base::Json J(const char* text) {
  auto r = base::Parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : base::Json();
}

// Joins the declarations into one array and marshals it, so that key order and escaping are
// compared too. OrderedJson keeps keys in insertion order.
std::string Wire(const std::vector<base::OrderedJson>& list) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& j : list) a.push_back(j);
  return base::Marshal(a);
}

// A minimal native tool that answers "ok" to any call; the null schema is passed on purpose, since
// NativeTool replaces it with an empty object schema.
Tool Named(std::string name, std::string description) {
  return NativeTool(std::move(name), std::move(description), base::Json(),
                    [](base::Context, const base::Json&) -> base::Result<std::string> { return std::string("ok"); });
}

// Names are unique within a toolkit. The first call offers a, b and a again: two tools are kept,
// the second a is dropped, and one line is logged. Register returns the toolkit itself, which is
// what allows the chained calls further down.
TEST(ToolkitRegister, FirstNameWinsAndLogsOnce) {
  LogCapture log(LogCapture::Newline::kKeep);
  Toolkit tk;
  Toolkit& same = tk.Register({Named("a", "first a"), Named("b", "b"), Named("a", "second a")});
  EXPECT_EQ(&same, &tk);
  std::vector<Tool> tools = tk.Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "a");
  EXPECT_EQ(tools[1].Name, "b");
  ASSERT_EQ(log.lines().size(), 1u);
  // The capture was set to keep newlines, so the expected line ends in one.
  EXPECT_EQ(log.lines()[0], "[corvantix] duplicate tool name \"a\" \u2014 keeping first\n");
  auto a = tk.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Description, "first a");
  EXPECT_FALSE(tk.Get("c").has_value());

  // Later calls keep the first tool too; an empty name is stored like any other.
  tk.Register(Named("b", "late b")).Register(Named("", "nameless"));
  EXPECT_EQ(tk.Get("b")->Description, "b");
  EXPECT_EQ(tk.Tools().size(), 3u);
  EXPECT_TRUE(tk.Get("").has_value());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "[corvantix] duplicate tool name \"b\" \u2014 keeping first\n");
}

// Tools returns copies, so a caller can edit its list without changing what is registered.
TEST(ToolkitRegister, ReadsHandOutCopies) {
  Toolkit tk;
  tk.Register(Named("a", "desc"));
  std::vector<Tool> tools = tk.Tools();
  tools[0].Description = "changed";
  EXPECT_EQ(tk.Get("a")->Description, "desc");
}

// The free functions take the toolkit as a pointer and treat null as a toolkit without tools or
// sources, so callers need no check of their own. A member call through a null pointer would be
// undefined behaviour.
TEST(ToolkitNull, BehavesAsEmpty) {
  const Toolkit* none = nullptr;
  EXPECT_TRUE(Tools(none).empty());
  EXPECT_FALSE(Get(none, "a").has_value());
  auto r = executeCall(none, base::Background(), "a", base::Json(), "id", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "Unknown tool: a");
  EXPECT_TRUE(r->IsError);
  auto e = Execute(none, std::nullopt, "a", base::Json());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Output, "Unknown tool: a");
  EXPECT_EQ(SkillsPrompt(none), "");
  EXPECT_TRUE(McpStatusOf(none).empty());
}

// A wrong name is reported as an ok Result with IsError set, so the message comes back as tool
// output instead of ending the call with an error.
TEST(ToolkitExecute, UnknownNameIsAnErrorResult) {
  Toolkit tk;
  tk.Register(Named("a", ""));
  auto r = tk.executeCall(base::Background(), "x", J(R"({"q":1})"), "c1", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "Unknown tool: x");
  EXPECT_TRUE(r->IsError);
  auto e = tk.Execute(base::Background(), "x", base::Json());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Output, "Unknown tool: x");
  EXPECT_TRUE(e->IsError);
}

// A tool that records what it was handed.
struct Seen {
  base::Json args;
  bool hadContext = false;
  std::string callID;
  // Kept as a pointer so the test can check that the very same Answer object arrives, not a copy.
  const Answer* answer = nullptr;
  bool ctxDone = false;
};

// The tool writes through the pointer on each call, so the Seen object must outlive the toolkit's
// use of the tool. The context is inspected only when there is one, because Execute may pass null.
Tool Recorder(Seen* seen) {
  Tool t;
  t.Name = "rec";
  t.Source = kSourceMcp;
  t.Execute = [seen](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    seen->args = args;
    seen->hadContext = tc != nullptr;
    if (tc != nullptr) {
      seen->callID = tc->CallID;
      seen->answer = tc->Answer;
      seen->ctxDone = tc->Ctx.Done();
      EXPECT_EQ(tc->Timeout, 0);
    }
    ToolResult r;
    r.Output = "seen";
    return r;
  };
  return t;
}

TEST(ToolkitExecute, CallGetsContextCallIdAnswerAndEmptyArgs) {
  Seen seen;
  Toolkit tk;
  tk.Register(Recorder(&seen));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call: the tool runs all the same, and it is left to the tool to look at
  // its context. ctxDone shows that the caller's context came through.
  cancel();
  Answer answer{"q1", true, base::Json(), ""};
  auto r = tk.executeCall(ctx, "rec", base::Json(), "call_7", &answer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "seen");
  // Null arguments reach the tool as an empty object, so it can look up keys without testing for
  // null first.
  EXPECT_TRUE(seen.args.is_object());
  EXPECT_TRUE(seen.args.empty());
  EXPECT_TRUE(seen.hadContext);
  EXPECT_EQ(seen.callID, "call_7");
  EXPECT_EQ(seen.answer, &answer);
  EXPECT_TRUE(seen.ctxDone);

  // Cleared so that values left by the first call cannot satisfy the checks on the second.
  seen = Seen{};
  ASSERT_TRUE(tk.executeCall(base::Background(), "rec", J(R"({"k":"v"})"), "", nullptr).ok());
  EXPECT_EQ(seen.args, J(R"({"k":"v"})"));
}

// Without a context the tool gets a null ToolContext, not an empty one. With a context it gets a
// ToolContext whose call id is empty and whose answer is null, since this form has no parameters
// for them.
TEST(ToolkitExecute, PublicFormPassesNullContextWhenNoneGiven) {
  Seen seen;
  Toolkit tk;
  tk.Register(Recorder(&seen));
  ASSERT_TRUE(tk.Execute(std::nullopt, "rec", base::Json()).ok());
  EXPECT_FALSE(seen.hadContext);
  EXPECT_TRUE(seen.args.is_object());

  seen = Seen{};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ASSERT_TRUE(tk.Execute(ctx, "rec", base::Json()).ok());
  EXPECT_TRUE(seen.hadContext);
  EXPECT_TRUE(seen.ctxDone);
  EXPECT_EQ(seen.callID, "");
  EXPECT_EQ(seen.answer, nullptr);
}

// An error returned by the tool comes back as that same error, so callers can still recognise it
// with Is. It is not turned into an error result, unlike the failure of a function wrapped by
// NativeTool.
TEST(ToolkitExecute, ToolErrorsPassThroughUnchanged) {
  base::Error sentinel = base::Error::New("corvantix: hook refused");
  Tool t;
  t.Name = "fails";
  t.Execute = [sentinel](const base::Json&, const ToolContext*) -> base::Result<ToolResult> { return sentinel; };
  Tool relay;
  relay.Name = "ask_host";
  relay.Source = kSourceRelay;
  Toolkit tk;
  tk.Register({t, relay});
  auto r = tk.executeCall(base::Background(), "fails", base::Json(), "", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(sentinel));
  // A declaration-only tool that reaches execution fails cleanly.
  auto d = tk.Execute(std::nullopt, "ask_host", base::Json());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "corvantix: tool \"ask_host\" has no execute function");
}

// The tool registers another tool and lists them all while it is itself being executed. This works
// only if the toolkit holds no non-recursive lock during the call; otherwise the test would hang.
// The output counts grow and added, hence 2.
TEST(ToolkitExecute, ToolMayUseItsOwnToolkit) {
  Toolkit tk;
  Tool grow;
  grow.Name = "grow";
  grow.Execute = [&tk](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    tk.Register(Named("added", ""));
    ToolResult r;
    r.Output = std::to_string(tk.Tools().size());
    return r;
  };
  tk.Register(grow);
  auto r = tk.Execute(std::nullopt, "grow", base::Json());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "2");
}

// Four threads register the same 50 names, 200 attempts in all: 50 are kept and 150 each log one
// duplicate line. Calls and ToOpenAI run in between so that reads overlap with writes.
TEST(ToolkitConcurrency, ParallelRegistersAndCallsKeepEachNameOnce) {
  LogCapture log(LogCapture::Newline::kKeep);  // the duplicate lines are expected here
  Toolkit tk;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tk] {
      for (int i = 0; i < 50; ++i) {
        tk.Register(Named("tool" + std::to_string(i), ""));
        auto r = tk.executeCall(base::Background(), "tool" + std::to_string(i), base::Json(), "", nullptr);
        EXPECT_TRUE(r.ok() && r->Output == "ok");
        (void)tk.ToOpenAI();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Tool> tools = tk.Tools();
  ASSERT_EQ(tools.size(), 50u);
  // The order is fixed despite the race: every thread registers in ascending order, so whichever
  // thread adds tool i has already made sure that tool i - 1 is in the list.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(tools[i].Name, "tool" + std::to_string(i));
  EXPECT_EQ(log.lines().size(), 150u);
}

// The wrapped function returns plain text or an error, and the wrapper turns either into a
// ToolResult. It records arguments and context state in local vectors captured by reference, which
// therefore have to outlive the tool.
TEST(NativeToolWrapper, WrapsAPlainFunction) {
  std::vector<base::Json> seenArgs;
  std::vector<bool> seenDone;
  Tool t = NativeTool("add", "Adds two numbers.", J(R"({"type":"object","properties":{"a":{"type":"number"}}})"),
                      [&](base::Context ctx, const base::Json& args) -> base::Result<std::string> {
                        seenArgs.push_back(args);
                        seenDone.push_back(ctx.Done());
                        if (!args.contains("a")) return base::Error::New("missing a");
                        return std::to_string(args["a"].get<int>() + 1);
                      });
  EXPECT_EQ(t.Source, "native");
  EXPECT_EQ(t.Name, "add");
  EXPECT_EQ(t.Description, "Adds two numbers.");
  EXPECT_EQ(t.InputSchema, J(R"({"type":"object","properties":{"a":{"type":"number"}}})"));
  EXPECT_FALSE(t.Hints.has_value());
  EXPECT_FALSE(static_cast<bool>(t.ConcurrencySafe));
  EXPECT_FALSE(t.Annotations.has_value());

  Toolkit tk;
  tk.Register(t);
  auto ok = tk.executeCall(base::Background(), "add", J(R"({"a":41})"), "c", nullptr);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Output, "42");
  EXPECT_FALSE(ok->IsError);

  // A failing function is an error result, never an error.
  auto bad = tk.executeCall(base::Background(), "add", base::Json(), "c", nullptr);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->Output, "missing a");
  EXPECT_TRUE(bad->IsError);
  EXPECT_TRUE(seenArgs.back().is_object());

  // Called directly with a null context and null arguments: background
  // context, empty map.
  auto direct = t.Execute(base::Json(), nullptr);
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(direct->IsError);
  EXPECT_TRUE(seenArgs.back().is_object());
  EXPECT_FALSE(seenDone.back());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ASSERT_TRUE(tk.Execute(ctx, "add", J(R"({"a":1})")).ok());
  EXPECT_TRUE(seenDone.back());
}

// The replacement happens when the tool is built, so every output form sees the same schema. A
// Tool filled in by hand keeps its null schema, as the bare tool further down shows.
TEST(NativeToolWrapper, NullSchemaBecomesAnEmptyObjectSchema) {
  Tool t = Named("ping", "");
  EXPECT_EQ(base::Marshal(t.InputSchema), R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

// The outer keys keep a fixed order, name before description, while the keys inside a schema come
// out sorted: "required" was written before "properties" here but is sent after it. The characters
// &, < and > are escaped. The first tool can do without a function because nothing calls it.
TEST(ToolkitWire, DeclarationsByteForByte) {
  Toolkit tk;
  tk.Register({NativeTool("find_product", "Find a product by name & price <= max.",
                          J(R"({"type":"object","required":["q"],"properties":{"q":{"type":"string"},"max":{"type":"number"}}})"),
                          nullptr),
               Named("ping", "Checks the shop is open.")});
  EXPECT_EQ(Wire(tk.ToOpenAI()),
            R"([{"type":"function","function":{"name":"find_product","description":"Find a product by name \u0026 price \u003c= max.",)"
            R"("parameters":{"properties":{"max":{"type":"number"},"q":{"type":"string"}},"required":["q"],"type":"object"}}},)"
            R"({"type":"function","function":{"name":"ping","description":"Checks the shop is open.",)"
            R"("parameters":{"additionalProperties":false,"properties":{},"type":"object"}}}])");
  EXPECT_EQ(Wire(tk.ToAnthropic()),
            R"([{"name":"find_product","description":"Find a product by name \u0026 price \u003c= max.",)"
            R"("input_schema":{"properties":{"max":{"type":"number"},"q":{"type":"string"}},"required":["q"],"type":"object"}},)"
            R"({"name":"ping","description":"Checks the shop is open.",)"
            R"("input_schema":{"additionalProperties":false,"properties":{},"type":"object"}}])");
  EXPECT_EQ(Wire(tk.ToGemini()),
            R"([{"functionDeclarations":[{"name":"find_product","description":"Find a product by name \u0026 price \u003c= max.",)"
            R"("parameters":{"properties":{"max":{"type":"number"},"q":{"type":"string"}},"required":["q"],"type":"object"}},)"
            R"({"name":"ping","description":"Checks the shop is open.",)"
            R"("parameters":{"additionalProperties":false,"properties":{},"type":"object"}}]}])");
}

// Gemini's form wraps all declarations in one object, so an empty toolkit still gives one element
// with an empty list, where the other two give an empty array.
TEST(ToolkitWire, EmptyAndSchemalessTools) {
  Toolkit empty;
  EXPECT_EQ(Wire(empty.ToOpenAI()), "[]");
  EXPECT_EQ(Wire(empty.ToAnthropic()), "[]");
  EXPECT_EQ(Wire(empty.ToGemini()), R"([{"functionDeclarations":[]}])");

  Tool bare;
  bare.Name = "bare";
  EXPECT_EQ(Wire(ToOpenAI({bare})),
            R"([{"type":"function","function":{"name":"bare","description":"","parameters":null}}])");
  EXPECT_EQ(Wire(ToAnthropic({bare})), R"([{"name":"bare","description":"","input_schema":null}])");
}

// A fixed text is enough to show that the toolkit passes the source's prompt through unchanged.
class FakeSkills : public SkillPromptSource {
 public:
  std::string Prompt() const override { return "## Available Skills"; }
};

TEST(ToolkitSources, CloseStatusAndSkillsPrompt) {
  Toolkit plain;
  plain.Close();  // nothing attached: nothing happens
  EXPECT_TRUE(plain.McpStatus().empty());
  EXPECT_EQ(plain.SkillsPrompt(), "");

  // Declared before the source and the toolkit, so it is destroyed after them and the reference in
  // the close function stays valid.
  std::atomic<int> closed{0};
  auto mcp = std::make_shared<McpSource>();
  mcp->Status = {{"files", "connected"}, {"old", "disabled"}};
  mcp->close = [&] { closed++; };
  Toolkit tk;
  tk.setMcpSource(mcp);
  tk.setSkillSource(std::make_shared<FakeSkills>());
  EXPECT_EQ(tk.McpStatus().at("files"), "connected");
  EXPECT_EQ(tk.McpStatus().size(), 2u);
  EXPECT_EQ(tk.SkillsPrompt(), "## Available Skills");
  EXPECT_EQ(SkillsPrompt(&tk), "## Available Skills");
  tk.Close();
  EXPECT_EQ(closed.load(), 1);

  Toolkit noClose;
  noClose.setMcpSource(std::make_shared<McpSource>());
  noClose.Close();  // a source without a close function is fine
}

// A template carries the fixed part of a tool. Execute, the schema and the hints must be unset in
// each one, so a template used as it stands cannot run; several also have no name, and one MCP
// template has a description but no name.
TEST(ToolTemplates, SourcesNamesAndDescriptions) {
  struct Case {
    const Tool& t;
    const char* source;
    const char* name;
    std::string description;
  };
  Case cases[] = {
      {nativeToolTemplate(), "native", "", ""},
      {a2aToolTemplate(), "a2a", "", ""},
      {builtinToolTemplate(), "builtin", "", ""},
      {mcpToolTemplate(), "mcp", "", ""},
      {mcpCallToolTemplate(), "mcp", "", "Run a tool found with search_tools."},
      {mcpListResourcesTemplate(), "mcp", "list_mcp_resources",
       "List the resources MCP servers offer (uri, name, description, mimeType). Optionally for one server."},
      {mcpReadResourceTemplate(), "mcp", "read_mcp_resource",
       "Read one MCP resource by server and uri. Text comes back as text; binary content is described, not inlined."},
      {mediaToolTemplate(), "media", "", ""},
      {skillToolTemplate(), "skill", "skill",
       "Load a specialized skill when the task at hand matches one of the skills listed in the system prompt.\n\n"
       "Use this tool to inject the skill's instructions and resources into current conversation. The output may "
       "contain detailed workflow guidance as well as references to scripts, files, etc in the same directory as "
       "the skill.\n\nThe skill name must match one of the skills listed in your system prompt."},
      {toolSearchTemplate(), "builtin", "tool_search", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + std::string("/") + c.name);
    EXPECT_EQ(c.t.Source, c.source);
    EXPECT_EQ(c.t.Name, c.name);
    EXPECT_EQ(c.t.Description, c.description);
    EXPECT_FALSE(static_cast<bool>(c.t.Execute));
    EXPECT_TRUE(c.t.InputSchema.is_null());
    EXPECT_FALSE(c.t.Hints.has_value());
  }
}

// Optional fields are written only when set, but isError is written even when false. The
// outputSchema search text includes the closing brace, so it also checks that this field comes
// last.
TEST(ToolJson, ToolAndResultForms) {
  Tool t = Named("ping", "Pings.");
  EXPECT_EQ(base::Marshal(ToolToJson(t)),
            R"({"name":"ping","description":"Pings.","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"source":"native"})");
  t.OutputSchema = J(R"({"type":"object"})");
  EXPECT_NE(base::Marshal(ToolToJson(t)).find(R"(,"outputSchema":{"type":"object"}})"), std::string::npos);

  ToolResult plain;
  plain.Output = "hi";
  EXPECT_EQ(base::Marshal(ToolResultToJson(plain)), R"({"output":"hi","isError":false})");

  ToolResult full;
  full.Output = "see image";
  full.IsError = true;
  full.Parts = {Text("caption")};
  // A request nested in the metadata drops its empty fields in the same way: only id, kind and
  // prompt appear in the expected text.
  full.Metadata = base::Json{{"pending", base::Json(RequestToJson(Request{"q", "question", "Size?", "", {}, ""}))}};
  full.Structured = J(R"([1,2])");
  full.Meta = J(R"({"trace":"t1"})");
  std::string text = base::Marshal(ToolResultToJson(full));
  EXPECT_EQ(text,
            R"({"output":"see image","isError":true,"parts":[{"type":"text","text":"caption"}],)"
            R"("metadata":{"pending":{"id":"q","kind":"question","prompt":"Size?"}},"structured":[1,2],"meta":{"trace":"t1"}})");
  auto back = ToolResultFromJson(J(text.c_str()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Decoding and encoding again must give identical bytes, which covers all seven fields without
  // comparing them one by one.
  EXPECT_EQ(base::Marshal(ToolResultToJson(*back)), text);
  auto pending = RequestFromJson(back->Metadata["pending"]);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->Prompt, "Size?");

  // A field of the wrong type is refused rather than converted, and the message names the field.
  auto bad = ToolResultFromJson(J(R"({"isError":"yes"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "corvantix: decode tool result: field \"isError\": want a boolean");
}

}  // namespace
}  // namespace corvantix
