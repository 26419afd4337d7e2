// The event-stream line reader and the chat-completions chunk reader, fed
// from memory in pieces of every size.

#include "corvantix/wire/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "corvantix/records.h"
#include "corvantix/wire/openai_stream.h"

namespace corvantix {
namespace {

// A reader over `bytes` handing out at most `piece` bytes per read.
struct memReader {
  std::string bytes;
  size_t piece = 1 << 20;
  size_t at = 0;
  int reads = 0;
  SSEReader fn() {
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      ++reads;
      size_t k = std::min({n, piece, bytes.size() - at});
      std::memcpy(buf, bytes.data() + at, k);
      at += k;
      return k;
    };
  }
};

std::vector<std::string> scanAll(const std::string& bytes, size_t piece, base::Error* err = nullptr) {
  memReader r{bytes, piece};
  std::vector<std::string> lines;
  base::Error e = scanSSE(base::Background(), r.fn(), [&](std::string_view l) -> base::Result<bool> {
    lines.emplace_back(l);
    return true;
  });
  if (err != nullptr) *err = e;
  return lines;
}

TEST(ScanSSE, LinesAreTheSameWhateverTheReadSizes) {
  const std::string body = "data: one\r\n\r\nevent: x\n: comment\ndata:{\"a\":1}\r\r\n\nlast without end";
  const std::vector<std::string> want = {"data: one", "", "event: x", ": comment", "data:{\"a\":1}", "", "last without end"};
  for (size_t piece : {1, 2, 3, 7, 64, 1 << 20}) {
    base::Error err;
    EXPECT_EQ(scanAll(body, piece, &err), want) << "piece " << piece;
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_TRUE(scanAll("", 1).empty());
  EXPECT_EQ(scanAll("\n", 1), std::vector<std::string>{""});
}

TEST(ScanSSE, StopEndsWithoutReadingTheRest) {
  std::string body = "data: a\n";
  for (int i = 0; i < 1000; ++i) body += "data: filler line that must never be read\n";
  memReader r{body, 16};
  int seen = 0;
  base::Error err = scanSSE(base::Background(), r.fn(), [&](std::string_view) -> base::Result<bool> {
    ++seen;
    return false;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, 1);
  EXPECT_LT(r.at, 100u);
}

TEST(ScanSSE, HandlerErrorIsReturnedAtOnce) {
  memReader r{"a\nb\nc\n", 1};
  int seen = 0;
  base::Error err = scanSSE(base::Background(), r.fn(), [&](std::string_view) -> base::Result<bool> {
    if (++seen == 2) return base::Error::New("handler says no");
    return true;
  });
  EXPECT_EQ(err.message(), "handler says no");
  EXPECT_EQ(seen, 2);
}

TEST(ScanSSE, OneMebibyteLineReadsAndOneByteMoreFails) {
  std::string ok(kSSEMaxLine, 'x');
  std::vector<std::string> lines = scanAll("data: a\n" + ok + "\ndata: b\n", 4096);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), kSSEMaxLine);
  EXPECT_EQ(lines[2], "data: b");

  for (const std::string& tail : {std::string("\n"), std::string()}) {
    base::Error err;
    lines = scanAll("data: a\n" + std::string(kSSEMaxLine + 1, 'y') + tail, 65536, &err);
    EXPECT_EQ(err.message(), "sse: line too long");
    EXPECT_EQ(lines, std::vector<std::string>{"data: a"});
  }
}

TEST(ScanSSE, CancelledContextAndReadErrors) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  memReader r{"a\nb\nc\n", 1};
  int seen = 0;
  base::Error err = scanSSE(ctx, r.fn(), [&, c = cancel](std::string_view) -> base::Result<bool> {
    ++seen;
    c();
    return true;
  });
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_EQ(seen, 1);

  SSEReader broken = [](char*, size_t) -> base::Result<size_t> { return base::Error::New("connection reset"); };
  auto ignore = [](std::string_view) -> base::Result<bool> { return true; };
  EXPECT_EQ(scanSSE(base::Background(), broken, ignore).message(), "connection reset");
  // A read that fails because the run was cancelled reports the cancellation.
  EXPECT_TRUE(scanSSE(ctx, broken, ignore).Is(base::Canceled()));
}

TEST(SSEPayload, OnlyDataLines) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"}, {"data:x", "x"},        {"data:  padded \t", "padded"},
      {"data:", ""},                    {"data", std::nullopt}, {"Data: x", std::nullopt},
      {"event: data", std::nullopt},    {": data: x", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = ssePayload(c.line);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

TEST(SafeParseMap, OnlyOneObject) {
  EXPECT_TRUE(safeParseMap("{}"));
  EXPECT_EQ((*safeParseMap("{\"a\":[1,2]}"))["a"].size(), 2u);
  for (const char* bad : {"null", "[1]", "3", "\"s\"", "{\"a\":", "{} {}", ""}) EXPECT_FALSE(safeParseMap(bad)) << bad;
}

// ---- chat-completions chunk reader ----

struct readerRun {
  Usage usage;
  std::vector<std::string> texts;
  WireAnswer ans;
  int linesRead = 0;
};

readerRun readChunks(const std::vector<std::string>& lines) {
  readerRun out;
  auto r = newOpenAIStreamReader(&out.usage, [&](const std::string& t) { out.texts.push_back(t); });
  for (const std::string& l : lines) {
    ++out.linesRead;
    if (!r->line(l)) break;
  }
  out.ans = r->finish();
  return out;
}

std::string delta(const std::string& d, const std::string& finish = "") {
  std::string f = finish.empty() ? "null" : "\"" + finish + "\"";
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + d + ",\"finish_reason\":" + f + "}]}";
}

TEST(OpenAIStreamReader, FragmentsAssembleByIndexInFirstSeenOrder) {
  readerRun r = readChunks({
      delta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"look","arguments":"{\"q\":"}}]})"),
      delta(R"({"tool_calls":[{"index":0,"id":"c0","function":{"name":"get_","arguments":"{\"a\""}}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"name":"time","arguments":":1}"}},{"index":1,"function":{"arguments":"\"x\"}"}}]})"),
      delta(R"({"tool_calls":[{"index":1,"id":"c1-final"}]})", "tool_calls"),
  });
  ASSERT_EQ(r.ans.Calls.size(), 2u);
  EXPECT_TRUE(r.ans.ToolRound);
  EXPECT_EQ(r.ans.Calls[0].ID, "c1-final");
  EXPECT_EQ(r.ans.Calls[0].Name, "look");
  EXPECT_EQ(r.ans.Calls[0].Args, base::Json({{"q", "x"}}));
  EXPECT_EQ(r.ans.Calls[1].ID, "c0");
  EXPECT_EQ(r.ans.Calls[1].Name, "get_time");
  EXPECT_EQ(r.ans.Calls[1].Args, base::Json({{"a", 1}}));
  EXPECT_FALSE(r.ans.Malformed);
  ASSERT_TRUE(r.ans.WithCalls);
  const base::Json& m = *r.ans.WithCalls;
  EXPECT_TRUE(m["content"].is_null());
  EXPECT_EQ(m["tool_calls"][1]["function"]["arguments"], "{\"a\":1}");
  EXPECT_EQ(m["tool_calls"][0]["type"], "function");
}

TEST(OpenAIStreamReader, FragmentWithoutIndexIsCallZero) {
  readerRun r = readChunks({
      delta(R"({"tool_calls":[{"id":"z","function":{"name":"n","arguments":"{}"}}]})"),
      delta(R"({"tool_calls":[{"index":"7","function":{"arguments":" "}}]})"),
  });
  ASSERT_EQ(r.ans.Calls.size(), 1u);
  EXPECT_EQ(r.ans.Calls[0].ID, "z");
  EXPECT_EQ(r.ans.Calls[0].Args, base::Json::object());
}

TEST(OpenAIStreamReader, TextUsageDoneAndSkippedLines) {
  readerRun r = readChunks({
      "event: chunk",
      delta(R"({"content":""})"),
      delta(R"({"content":"Hel"})"),
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"split",  // a JSON value cut over two lines is lost
      "data: \"}}]}",
      R"(data: {"error":{"message":"overloaded"}})",
      R"(data: {"choices":[1]})",
      delta(R"({"content":"lo"})", "length"),
      R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"prompt_tokens_details":{"cached_tokens":2}}})",
      "data: [DONE]",
      delta(R"({"content":"after done"})"),
  });
  EXPECT_EQ(r.texts, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(r.ans.Text, "Hello");
  EXPECT_TRUE(r.ans.CutOff);
  EXPECT_FALSE(r.ans.ToolRound);
  EXPECT_EQ(r.linesRead, 10);
  EXPECT_EQ(r.usage.PromptTokens, 7);
  EXPECT_EQ(r.usage.CompletionTokens, 3);
  EXPECT_EQ(r.usage.TotalTokens, 10);
  EXPECT_EQ(r.usage.CacheReadTokens, 2);
}

TEST(OpenAIStreamReader, RepeatedAndOddMembersReadAsInAParsedTree) {
  readerRun r = readChunks({
      // The last of repeated members counts.
      R"(data: {"choices":[{"delta":{"content":"lost"},"delta":{"content":"kept"}}]})",
      R"(data: {"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{"content":"y"}}]})",
      // Only the first choice is read; one that is no map reads as none.
      R"(data: {"choices":[{"delta":{"content":"1"}},{"delta":{"content":"2"}}]})",
      R"(data: {"choices":["s",{"delta":{"content":"never"}}]})",
      R"(data: {"choices":[{"delta":"text","finish_reason":"stop"}]})",
      R"(data: {"choices":[{"delta":{"content":7,"tool_calls":{"index":0}}}]})",
      // Nested values elsewhere are skipped whole.
      R"(data: {"x":{"choices":[{"delta":{"content":"deep"}}]},"choices":[{"logprobs":{"content":[{"token":"no"}]},"delta":{"tool_calls":[1,{"index":2.9,"id":"c","function":{"name":"n","name":"m","arguments":[1]}}]}}]})",
      R"(data: [{"choices":[{"delta":{"content":"array root"}}]}])",
      R"(data: {"choices":[{"delta":{"content":"trailing"}}]} x)",
  });
  EXPECT_EQ(r.texts, (std::vector<std::string>{"kept", "y", "1"}));
  EXPECT_FALSE(r.ans.CutOff);
  ASSERT_EQ(r.ans.Calls.size(), 1u);
  EXPECT_EQ(r.ans.Calls[0].ID, "c");
  EXPECT_EQ(r.ans.Calls[0].Name, "m");
  ASSERT_TRUE(r.ans.WithCalls);
  EXPECT_EQ((*r.ans.WithCalls)["tool_calls"][0]["function"]["arguments"], "");
}

TEST(OpenAIStreamReader, ArgumentsThatAreNoObjectAreMalformed) {
  for (const char* args : {"{\\\"a\\\":", "[1]", "nope"}) {
    readerRun r = readChunks({delta(std::string(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"t","arguments":")") +
                                    args + "\"}}]}")});
    ASSERT_EQ(r.ans.Calls.size(), 1u) << args;
    EXPECT_TRUE(r.ans.Malformed) << args;
    EXPECT_EQ(r.ans.Calls[0].Args, base::Json::object());
  }
}

}  // namespace
}  // namespace corvantix
