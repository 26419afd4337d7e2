/*
 * Exercises the path from a server's declared MCP tool to the text a toolkit user gets back. The
 * early tests call the pure steps directly: name cleaning, schema and hint conversion, and the
 * turning of content lists into text and parts. The execute tests run converted tools against a
 * FakeSession, whose call function plays the server, and look at limits, cancellation and progress
 * tokens. Progress travels from the fake's receiving thread through the session's notification
 * handlers to the progressRouter, which finds the waiting call by token. The last tests drive the
 * router by hand and register two clashing tools in one toolkit.
 */
#include "corvantix/mcp/convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "corvantix/mcp/names.h"
#include "corvantix/mcp/progress.h"
#include "corvantix/mcp/results.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/mcp/fake_session.h"

namespace corvantix::mcp {
namespace {

using std::chrono::milliseconds;
using testing::FakeSession;

Content text(std::string t) {
  Content c;
  c.Type = kContentText;
  c.Text = std::move(t);
  return c;
}
// The data is stored as given, so callers pass it already base64-encoded, which is how MCP carries
// images and audio.
Content media(const char* type, std::string mime, std::string data) {
  Content c;
  c.Type = type;
  c.MimeType = std::move(mime);
  c.Data = std::move(data);
  return c;
}
Content link(std::string uri, std::string name, std::string mime) {
  Content c;
  c.Type = kContentResourceLink;
  c.URI = std::move(uri);
  c.Name = std::move(name);
  c.MimeType = std::move(mime);
  return c;
}
// Callers fill either txt or blob and leave the other nullopt; which one is set decides whether
// the resource later counts as text or as a file part.
Content embedded(std::string uri, std::string mime, std::optional<std::string> txt, std::optional<std::string> blob) {
  Content c;
  c.Type = kContentResource;
  c.Resource = ResourceContents{std::move(uri), std::move(mime), std::move(txt), std::move(blob)};
  return c;
}

// A null schema stands for a tool that declares none. The description is built from t.Name because
// name has already been moved from by then.
McpTool mcpTool(std::string name, base::Json schema = nullptr) {
  McpTool t;
  t.Name = std::move(name);
  t.Description = "does " + t.Name;
  t.InputSchema = std::move(schema);
  return t;
}

// A session, its router and one converted tool.
struct Fixture {
  // Must stay above router: members are initialised in declaration order, and the router's
  // initialiser dereferences this pointer.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<progressRouter> router = newProgressRouter(*session);

  // Tools made by one fixture share its session and router, so a test can install the call
  // function before or after converting the tool.
  Tool tool(milliseconds limit, const std::string& name = "work") {
    return convertTool("my server", session, limit, router, mcpTool(name));
  }
};

// Unwraps the result for the tests. A failed call is expected to arrive as a ToolResult with
// IsError set, so an error value is itself a test failure; the empty result returned then lets the
// test go on to its other checks without dereferencing an error.
ToolResult run(const Tool& t, const base::Json& args = nullptr, const ToolContext* tc = nullptr) {
  base::Result<ToolResult> r = t.Execute(args, tc);
  EXPECT_TRUE(r.ok()) << "imported tools never return an error value";
  return r.ok() ? *r : ToolResult{};
}

// ---- names, schemas, hints ----

TEST(McpNames, SanitizeAndToolNames) {
  // Replacement works per code point and not per byte: the six bytes of the second non-ASCII input
  // are two code points and give two underscores. The invalid-byte input is written as two
  // literals because a hex escape swallows every hex digit after it, and "b" is one.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain_name-1", "plain_name-1"},
      {"my server", "my_server"},
      {"files.read", "files_read"},
      {"caf\u00e9", "caf_"},            // one non-ASCII letter, one "_"
      {"\xe6\x97\xa5\xe6\x9c\xac", "__"},  // two code points
      {"a\xff" "b", "a_b"},             // an invalid byte counts as one
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
  // Both halves are cleaned and then joined with an underscore: "my server" gives my_server,
  // "files.read" gives files_read.
  EXPECT_EQ(toolName("my server", "files.read"), "my_server_files_read");
  // Names that differ only in replaced characters meet.
  EXPECT_EQ(toolName("a b", "t"), toolName("a.b", "t"));
}

TEST(McpConvert, ToolRecord) {
  auto s = std::make_shared<FakeSession>();
  // The schema mixes members that survive conversion (properties, required, $defs) with one that
  // is dropped (title) and one that is overruled (additionalProperties, true here and false in the
  // result).
  McpTool t = mcpTool("files.read", base::Json::parse(R"({"type":"object","title":"x",
      "properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":true,
      "$defs":{"p":{"type":"string"}}})"));
  // Only the read-only and idempotent hints are set, so the expected Destructive and OpenWorld
  // values below come from the conversion's defaults.
  t.Annotations = ToolAnnotations{.Title = "Read", .ReadOnlyHint = true, .DestructiveHint = std::nullopt,
                                  .IdempotentHint = true, .OpenWorldHint = std::nullopt};
  t.OutputSchema = base::Json::parse(R"({"type":"object"})");
  Tool tool = convertTool("my server", s, milliseconds(1000), nullptr, t);
  EXPECT_EQ(tool.Name, "my_server_files_read");
  EXPECT_EQ(tool.Description, "does files.read");
  EXPECT_EQ(tool.Source, "mcp");
  EXPECT_EQ(tool.InputSchema, base::Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},
      "required":["path"],"additionalProperties":false,"$defs":{"p":{"type":"string"}}})"));
  ASSERT_TRUE(tool.Hints.has_value());
  // A read-only tool is reported as not destructive even though the server left that hint out, and
  // an absent open-world hint counts as true.
  EXPECT_EQ(*tool.Hints, (ToolHints{.ReadOnly = true, .Destructive = false, .OpenWorld = true}));
  EXPECT_FALSE(tool.Annotations.has_value());
  // The server did declare an output schema and annotations; neither is carried over to the
  // converted tool.
  EXPECT_TRUE(tool.OutputSchema.is_null());
  // The callable is left empty, so a server's read-only claim does not by itself mark the tool as
  // fit for concurrent runs.
  EXPECT_FALSE(static_cast<bool>(tool.ConcurrencySafe));
}

TEST(McpConvert, InputSchemas) {
  // The result is an object schema whatever was declared: even "type":"string" becomes "object".
  // Properties are filled in when absent, and empty required and $defs members are dropped. Both
  // sides are compared as parsed JSON, so the layout of the literals is irrelevant.
  struct Case {
    const char* declared;
    const char* want;
  } cases[] = {
      {"null", R"({"type":"object","properties":{},"additionalProperties":false})"},
      {R"({"type":"object"})", R"({"type":"object","properties":{},"additionalProperties":false})"},
      {R"({"type":"object","additionalProperties":true,"properties":{}})",
       R"({"type":"object","properties":{},"additionalProperties":false})"},
      {R"({"type":"string","required":[],"$defs":{}})",
       R"({"type":"object","properties":{},"additionalProperties":false})"},
      {R"({"properties":{"n":{"type":"integer"}},"required":["n"]})",
       R"({"type":"object","properties":{"n":{"type":"integer"}},"additionalProperties":false,"required":["n"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildInputSchema(base::Json::parse(c.declared)), base::Json::parse(c.want)) << c.declared;
  }
}

TEST(McpConvert, Hints) {
  // IdempotentHint is fixed to true here so that the all-nullopt case shows it is not enough on
  // its own to produce hints.
  auto ann = [](std::optional<bool> ro, std::optional<bool> de, std::optional<bool> ow) {
    return ToolAnnotations{.Title = "", .ReadOnlyHint = ro, .DestructiveHint = de, .IdempotentHint = true,
                           .OpenWorldHint = ow};
  };
  EXPECT_FALSE(mcpHints(std::nullopt).has_value());
  EXPECT_FALSE(mcpHints(ann(std::nullopt, std::nullopt, std::nullopt)).has_value());  // idempotent alone
  // One declared hint is enough for a full set. The missing ones take the cautious reading: not
  // read-only, and therefore destructive.
  EXPECT_EQ(mcpHints(ann(std::nullopt, std::nullopt, false)),
            (ToolHints{.ReadOnly = false, .Destructive = true, .OpenWorld = false}));
  // Read-only wins over a contradicting destructive hint, so the pair true, true comes out as not
  // destructive.
  EXPECT_EQ(mcpHints(ann(true, true, std::nullopt)),
            (ToolHints{.ReadOnly = true, .Destructive = false, .OpenWorld = true}));
  EXPECT_EQ(mcpHints(ann(false, false, true)), (ToolHints{.ReadOnly = false, .Destructive = false, .OpenWorld = true}));
}

// ---- content and results ----

TEST(McpResults, EveryContentKind) {
  // The raw lengths matter below: 8, 12 and 8 bytes. The descriptions report these decoded sizes,
  // not the length of the base64 text, which for 8 bytes is 12 characters.
  const std::string png = base::Base64Encode("\x89PNG....");
  const std::string wav = base::Base64Encode("RIFFxxxxWAVE");
  const std::string pdf = base::Base64Encode("%PDF-1.7");
  std::vector<Content> content = {
      text("first"),
      media(kContentImage, "image/png", png),
      media(kContentAudio, "audio/wav", wav),
      link("file:///docs/a.pdf", "a.pdf", "application/pdf"),
      embedded("file:///docs/b.pdf", "application/pdf", std::nullopt, pdf),
      embedded("file:///notes.txt", "text/plain", "note text", std::nullopt),
      media("something_new", "", ""),
      text(""),
  };
  std::vector<ContentPart> parts = mcpContentParts(content);
  // Eight items give four parts. The two plain texts and the embedded text resource go to the
  // joined text instead, and the unknown kind is skipped without an error.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Type, "image");
  EXPECT_EQ(parts[0].MimeType, "image/png");
  EXPECT_EQ(parts[0].Data, png);
  EXPECT_EQ(parts[1].Type, "audio");
  EXPECT_EQ(parts[1].MimeType, "audio/wav");
  EXPECT_EQ(parts[1].Data, wav);
  // A link turns into a file part that only points at its target: URL is set and Data stays empty.
  EXPECT_EQ(parts[2].Type, "file");
  EXPECT_EQ(parts[2].URL, "file:///docs/a.pdf");
  EXPECT_EQ(parts[2].Name, "a.pdf");
  EXPECT_EQ(parts[2].MimeType, "application/pdf");
  EXPECT_TRUE(parts[2].Data.empty());
  // An embedded blob is the opposite of a link: it carries the data, and its URI lands in Name
  // while URL stays empty.
  EXPECT_EQ(parts[3].Type, "file");
  EXPECT_EQ(parts[3].Data, pdf);
  EXPECT_EQ(parts[3].Name, "file:///docs/b.pdf");
  EXPECT_TRUE(parts[3].URL.empty());

  // Three texts are joined with newlines: "first", "note text" and "". The empty last one accounts
  // for the trailing newline.
  EXPECT_EQ(joinTextContent(content), "first\nnote text\n");  // the empty text takes part
  // The linked file shows 0 bytes because its part holds no data; nothing is fetched to learn the
  // real size.
  EXPECT_EQ(describeParts(parts), "image (image/png, 8 bytes)\naudio (audio/wav, 12 bytes)\n"
                                  "file (application/pdf, 0 bytes)\nfile (application/pdf, 8 bytes)");
}

TEST(McpResults, ErrorTexts) {
  EXPECT_EQ(formatToolErrorContent({}), "MCP tool returned an error");
  // Text made only of whitespace counts as no text, and an image cannot serve as a message, so the
  // fixed fallback is used.
  EXPECT_EQ(formatToolErrorContent({text("  \n"), media(kContentImage, "image/png", "AA==")}),
            "MCP tool returned an error");
  // The blank middle text contributes none of its own characters, while the outer spaces of the
  // last text are kept: blankness is tested, but the text itself is not trimmed.
  EXPECT_EQ(formatToolErrorContent({text("bad input"), text(" \t "), text("  try again  ")}),
            "bad input\n\n  try again  ");
  // Embedded text is left out of error messages, unlike in joinTextContent, which includes it.
  EXPECT_EQ(formatToolErrorContent({embedded("u", "text/plain", "ignored", std::nullopt), text("only")}), "only");
}

TEST(McpResults, OutputOfFinishedCalls) {
  const std::string png = base::Base64Encode("abc");
  // The cases fix an order of precedence for Output: an error's text first, then structured
  // content as JSON, then the joined text, and a description of the parts when that text is empty.
  // The structured case also shows keys written in sorted order, "a" before "b".
  struct Case {
    const char* name;
    CallToolResult r;
    std::string output;
    bool isError;
    size_t parts;
  } cases[] = {
      {"text", {{text("hello"), text("world")}, nullptr, false}, "hello\nworld", false, 0},
      {"empty text and image", {{text(""), media(kContentImage, "image/png", png)}, nullptr, false},
       "image (image/png, 3 bytes)", false, 1},
      {"text and image", {{text("a chart"), media(kContentImage, "image/png", png)}, nullptr, false}, "a chart", false,
       1},
      {"nothing", {{}, nullptr, false}, "", false, 0},
      {"structured wins over text", {{text("ignored")}, base::Json::parse(R"({"b":[1,2],"a":"x"})"), false},
       R"({"a":"x","b":[1,2]})", false, 0},
      {"error keeps its parts", {{text("it broke"), media(kContentImage, "image/png", png)}, nullptr, true},
       "it broke", true, 1},
      {"error over structured", {{}, base::Json{{"k", 1}}, true}, "MCP tool returned an error", true, 0},
  };
  for (const Case& c : cases) {
    ToolResult out = callResultToToolResult("srv", c.r);
    EXPECT_EQ(out.Output, c.output) << c.name;
    EXPECT_EQ(out.IsError, c.isError) << c.name;
    EXPECT_EQ(out.Parts.size(), c.parts) << c.name;
    EXPECT_EQ(out.Metadata, (base::Json{{"server", "srv"}})) << c.name;
    // Holds even for the case with structured content, which reaches the caller only as the JSON
    // text in Output.
    EXPECT_TRUE(out.Structured.is_null()) << c.name;
    EXPECT_TRUE(out.Meta.is_null()) << c.name;
  }
}

// ---- execute ----

TEST(McpExecute, CallsTheServerWithItsOwnNameArgumentsAndAToken) {
  Fixture f;
  // Echoes the arguments as the server receives them, so the outputs below show what was sent and
  // not just what was passed in.
  f.session->OnCall([](const base::Context&, const CallToolParams& p) -> base::Result<CallToolResult> {
    return CallToolResult{{text("got " + base::Marshal(p.Arguments))}, nullptr, false};
  });
  Tool t = f.tool(milliseconds(5000), "files.read");
  EXPECT_EQ(t.Name, "my_server_files_read");
  ToolResult a = run(t);  // missing arguments become {}
  ToolResult b = run(t, base::Json{{"path", "/x"}});
  EXPECT_EQ(a.Output, "got {}");
  EXPECT_EQ(b.Output, R"(got {"path":"/x"})");
  EXPECT_FALSE(b.IsError);
  EXPECT_EQ(b.Metadata, (base::Json{{"server", "my server"}}));  // as configured, not sanitised

  std::vector<CallToolParams> calls = f.session->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The server is addressed by its own tool name; the cleaned, prefixed name is only for the
  // toolkit side.
  EXPECT_EQ(calls[0].Name, "files.read");
  ASSERT_TRUE(calls[0].Meta.contains("progressToken"));
  std::string t0 = calls[0].Meta["progressToken"].get<std::string>();
  std::string t1 = calls[1].Meta["progressToken"].get<std::string>();
  // A search limited to position 0 acts as a starts-with test. The prefix is ten characters long,
  // which is why substr(10) below leaves just the number.
  ASSERT_EQ(t0.rfind("corvantix-", 0), 0u);
  // One counter across calls (and servers): the next call has the next number.
  EXPECT_EQ(std::stoull(t1.substr(10)), std::stoull(t0.substr(10)) + 1);
  // A separate session and router: a consecutive token here shows that the counter belongs to
  // neither. The check for exactly one more also means no other call may take a token in this
  // process between these steps.
  Fixture other;
  other.session->OnCall([](const base::Context&, const CallToolParams&) -> base::Result<CallToolResult> {
    return CallToolResult{};
  });
  (void)run(other.tool(milliseconds(5000)));
  std::string t2 = other.session->calls()[0].Meta["progressToken"].get<std::string>();
  EXPECT_EQ(std::stoull(t2.substr(10)), std::stoull(t1.substr(10)) + 1);
}

TEST(McpExecute, FailuresAreErrorFlaggedResults) {
  Fixture f;
  f.session->OnCall([](const base::Context&, const CallToolParams&) -> base::Result<CallToolResult> {
    return base::Error::New("rpc error -32602: unknown tool");
  });
  ToolResult r = run(f.tool(milliseconds(5000)));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "rpc error -32602: unknown tool");
  EXPECT_TRUE(r.Parts.empty());
  EXPECT_EQ(r.Metadata, (base::Json{{"server", "my server"}}));

  // A closed session: the call fails with the session's error.
  ASSERT_FALSE(f.session->Close());
  // The failing call function is still installed, but FakeSession::CallTool tests closed_ before
  // using it, so the message differs from the one above.
  ToolResult closed = run(f.tool(milliseconds(5000)));
  EXPECT_TRUE(closed.IsError);
  EXPECT_EQ(closed.Output, "session closed");
}

// Waits for the call's context to end and fails with its error, as a
// session does when a request's context ends.
base::Result<CallToolResult> waitForCancel(const base::Context& ctx, const CallToolParams&) {
  // Blocks until the call's own context ends, so a test using this function finishes only through
  // the idle limit or the caller's cancellation.
  ctx.Wait();
  return ctx.Err();
}

TEST(McpExecute, ASilentCallTimesOutAfterItsLimit) {
  Fixture f;
  f.session->OnCall(waitForCancel);
  auto start = std::chrono::steady_clock::now();
  ToolResult r = run(f.tool(milliseconds(150)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.IsError);
  // The tool replaces the context's plain error with a message that names the limit.
  EXPECT_EQ(r.Output, "mcp tool call timed out after 150ms without progress");
  EXPECT_EQ(r.Metadata, (base::Json{{"server", "my server"}}));
  // The lower bound shows the call really waited. The upper one is far above 150 ms so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(5000));
}

TEST(McpExecute, TheCallersTimeoutOverridesTheServers) {
  Fixture f;
  f.session->OnCall(waitForCancel);
  ToolContext tc;
  // Counted in milliseconds, as the 100ms in the message shows. Had the tool's own limit been
  // used, the test would hang for 30 seconds and report 30000ms.
  tc.Timeout = 100;
  ToolResult r = run(f.tool(milliseconds(30000)), nullptr, &tc);
  EXPECT_EQ(r.Output, "mcp tool call timed out after 100ms without progress");
}

TEST(McpExecute, ProgressKeepsACallAlivePastItsLimit) {
  Fixture f;
  std::atomic<int> sent{0};
  // A raw pointer on purpose: the session stores this function, so capturing the shared_ptr would
  // make the session own itself and never be destroyed.
  FakeSession* s = f.session.get();
  f.session->OnCall([s, &sent](const base::Context& ctx, const CallToolParams& p) -> base::Result<CallToolResult> {
    // 16 x 50 ms = 800 ms of work, twice the idle limit, reporting as it goes.
    for (int i = 0; i < 16; i++) {
      // Only queues the notification. The fake's receiving thread hands it to the router, which
      // runs beside this loop and restarts the idle limit.
      s->Progress(p.Meta["progressToken"], i);
      sent++;
      // Sleep returns an error as soon as the context ends, so a call that did time out would stop
      // here and fail the test promptly.
      if (base::Error e = ctx.Sleep(milliseconds(50))) return e;
    }
    return CallToolResult{{text("finished")}, nullptr, false};
  });
  auto start = std::chrono::steady_clock::now();
  // Reports come about every 50 ms, which leaves a wide margin under the 400 ms limit for delays
  // in scheduling.
  ToolResult r = run(f.tool(milliseconds(400)));
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "finished");
  EXPECT_EQ(sent.load(), 16);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(800));
}

TEST(McpExecute, ProgressForAnotherTokenDoesNotHelp) {
  Fixture f;
  FakeSession* s = f.session.get();
  f.session->OnCall([s](const base::Context& ctx, const CallToolParams&) -> base::Result<CallToolResult> {
    // Keeps the traffic going for the whole limit, about seven rounds of 20 ms in 150 ms, so that
    // any notification wrongly credited to this call would keep it alive.
    while (!ctx.Done()) {
      s->Progress(999999);               // a number no call carries
      s->Progress("corvantix-0");        // never handed out
      s->Notify({"notifications/message", base::Json{{"progressToken", "x"}}});
      (void)ctx.Sleep(milliseconds(20));  // ends early when the call ends
    }
    return ctx.Err();
  });
  ToolResult r = run(f.tool(milliseconds(150)));
  EXPECT_EQ(r.Output, "mcp tool call timed out after 150ms without progress");
}

TEST(McpExecute, TheCallersCancellationIsNotATimeout) {
  Fixture f;
  f.session->OnCall(waitForCancel);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ToolContext tc;
  tc.Ctx = ctx;
  // Cancelled before the tool runs, so the call function finds its context already ended and
  // returns at once instead of after 30 seconds.
  cancel();
  ToolResult r = run(f.tool(milliseconds(30000)), nullptr, &tc);
  EXPECT_TRUE(r.IsError);
  // The context's own error passes through unchanged; the timeout wording is reserved for the idle
  // limit.
  EXPECT_EQ(r.Output, "context canceled");
}

// ---- the progress router ----

TEST(ProgressRouter, RoutesByTokenText) {
  auto s = std::make_shared<FakeSession>();
  std::shared_ptr<progressRouter> router = newProgressRouter(*s);
  std::atomic<int> byText{0}, byNumber{0};
  // Registering returns the function that undoes it. The callback captures a local by reference,
  // so it must be removed before that local goes away or not be routed to again.
  std::function<void()> removeText = router->registerToken("corvantix-7", [&] { byText++; });
  std::function<void()> removeNumber = router->registerToken("42", [&] { byNumber++; });

  router->route({"notifications/progress", base::Json{{"progressToken", "corvantix-7"}}});
  // Tokens are matched by their text, so the numbers 42 and 42.0 both reach the callback
  // registered under the string "42". That makes two hits, while the null token, the missing token
  // and the other method below reach nobody.
  router->route({"notifications/progress", base::Json{{"progressToken", 42}}});
  router->route({"notifications/progress", base::Json{{"progressToken", 42.0}}});
  router->route({"notifications/progress", base::Json{{"progressToken", nullptr}}});
  router->route({"notifications/progress", base::Json{{"progress", 1}}});
  router->route({"notifications/other", base::Json{{"progressToken", "corvantix-7"}}});
  EXPECT_EQ(byText.load(), 1);
  EXPECT_EQ(byNumber.load(), 2);

  removeText();
  router->route({"notifications/progress", base::Json{{"progressToken", "corvantix-7"}}});
  EXPECT_EQ(byText.load(), 1);
  removeNumber();
  router.reset();
  removeNumber();  // after the router is gone: nothing happens

  // Whole numbers are written without a decimal point, fractions keep theirs, and strings are used
  // as they are, without quotes.
  EXPECT_EQ(progressTokenText(base::Json(7)), "7");
  EXPECT_EQ(progressTokenText(base::Json(-3)), "-3");
  EXPECT_EQ(progressTokenText(base::Json(2.5)), "2.5");
  EXPECT_EQ(progressTokenText(base::Json("t")), "t");
}

TEST(ProgressRouter, AFunctionMayRemoveItselfWhileCalled) {
  auto s = std::make_shared<FakeSession>();
  std::shared_ptr<progressRouter> router = newProgressRouter(*s);
  // Declared ahead of the registration because the callback refers to it; it is filled in before
  // the first route can call it.
  std::function<void()> remove;
  int calls = 0;
  remove = router->registerToken("t", [&] {
    calls++;
    remove();  // the lock is not held while the function runs
  });
  // The first notification runs the callback, which removes itself, so the second finds no entry
  // and the count stays at one. If routing held its lock during the callback, the removal would
  // try to take that lock again on the same thread.
  router->route({"notifications/progress", base::Json{{"progressToken", "t"}}});
  router->route({"notifications/progress", base::Json{{"progressToken", "t"}}});
  EXPECT_EQ(calls, 1);
}

// ---- in a toolkit ----

TEST(McpConvert, TwoServersWhoseNamesSanitizeAlikeKeepTheFirstTool) {
  auto a = std::make_shared<FakeSession>();
  auto b = std::make_shared<FakeSession>();
  a->OnCall([](const base::Context&, const CallToolParams&) -> base::Result<CallToolResult> {
    return CallToolResult{{text("from a")}, nullptr, false};
  });
  Toolkit tk;
  // Both "x y" and "x.y" clean to x_y, so both tools are named x_y_t. Session b has no call
  // function and would answer with an error, so the output also proves which session the kept tool
  // calls. A null router is accepted here.
  tk.Register({convertTool("x y", a, milliseconds(1000), nullptr, mcpTool("t")),
               convertTool("x.y", b, milliseconds(1000), nullptr, mcpTool("t"))});
  ASSERT_EQ(tk.Tools().size(), 1u);
  EXPECT_EQ(tk.Tools()[0].Name, "x_y_t");
  EXPECT_EQ(run(tk.Tools()[0]).Output, "from a");
}

}  // namespace
}  // namespace corvantix::mcp
