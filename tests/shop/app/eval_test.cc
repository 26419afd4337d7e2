// The tool-choice evaluation: scoring and report lines with a scripted
// brain, and one whole run against the stored model server stand-in.
#include "shop/app/eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "shop/app/llm.h"
#include "tests/common/temp_dir.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A brain that answers each message as scripted (no call, empty text when
// not scripted), running the calls through the toolkit like the client does.
class ScriptedBrain : public shop::Brain {
 public:
  // One scripted reply. The fields can be set together: "who are you" carries both a call and an
  // error, to show that the call decides the score.
  struct Answer {
    std::vector<std::pair<std::string, base::Json>> calls;  // name, arguments
    std::string text;                                       // final text
    base::Error err;                                        // run error
  };
  // The key must equal the case's message exactly; a misspelt key leaves its case unscripted, and
  // the case then scores MISS.
  std::map<std::string, Answer> answers;  // by message

  std::pair<corvantix::RunResult, base::Error> Run(const base::Context&, const std::string& text,
                                                   const corvantix::Toolkit* tk) override {
    corvantix::RunResult r;
    auto it = answers.find(text);
    if (it == answers.end()) return {r, {}};
    for (const auto& [name, args] : it->second.calls) {
      // The tool is looked up but not run, so the scripted arguments reach the report unchanged.
      // "none" is looked up too: it is a tool like the others.
      EXPECT_TRUE(tk->Get(name).has_value()) << name;  // the evaluation toolkit holds every shop tool
      corvantix::ToolCall c;
      c.Name = name;
      c.Args = args;
      // Script order is kept because scoring goes by the first call.
      r.ToolCalls.push_back(c);
    }
    r.Text = it->second.text;
    // The error goes back beside the calls, not instead of them, so RunEval has to choose between
    // the two.
    return {r, it->second.err};
  }
};

// A final newline adds no extra element: a report ending in "\n\n" gives one empty string at the
// end, the ls[58] checked below.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The report line of the case with message `msg`.
std::string lineOf(const std::string& report, const std::string& msg) {
  for (const std::string& l : lines(report)) {
    // The mark takes four characters and a space, so the quoted message starts at offset 5. The
    // size check comes first because compare throws when the offset lies past the end, as it would
    // on the report's blank lines.
    if (l.size() > 5 && l.compare(5, base::Quote(msg).size() + 1, base::Quote(msg) + " ") == 0) return l;
  }
  // A case that is not in the report gives an empty string, which fails the caller's comparison.
  return "";
}

// Builds the expected line. For "slot 2" the quoted message has 8 characters and gets 32 spaces,
// and pick_slot has 9 and gets 6.
std::string caseLine(const std::string& mark, const std::string& msg, const std::string& tool,
                     const std::string& got) {
  std::string q = base::Quote(msg);
  // 40 is a minimum width. Without the max, resize would cut a longer message short.
  q.resize(std::max<size_t>(q.size(), 40), ' ');
  std::string t = tool;
  t.resize(std::max<size_t>(t.size(), 15), ' ');
  return mark + " " + q + " want " + t + " got " + got;
}

TEST(Eval, CasesAreTheFixedList) {
  const auto& cases = evalCases();
  // Fatal, because the indexing below needs the full list. The line numbers and totals in the
  // other tests also rest on these 44 cases.
  ASSERT_EQ(cases.size(), 44u);
  std::map<std::string, int> per;
  for (const auto& c : cases) per[c.tool]++;
  EXPECT_EQ(per, (std::map<std::string, int>{{"faq", 7},
                                             {"search_product", 7},
                                             {"add_to_order", 8},
                                             {"pick_slot", 4},
                                             {"confirm_order", 3},
                                             {"send_payment_qr", 2},
                                             {"order_status", 4},
                                             {"about_shop", 3},
                                             {"find_customer", 1},
                                             {"none", 5}}));
  EXPECT_EQ(cases.front().msg, "what time do you open on saturday");
  EXPECT_EQ(cases.back().msg, "what's bitcoin at");
  // Picked by position, so a case inserted before it moves this index.
  EXPECT_EQ(cases[38].msg, "find customer Asha Verma");
  EXPECT_EQ(cases[38].args, (std::map<std::string, std::string>{{"name", "asha"}}));
}

// Ten messages are scripted and the other 34 get no answer. "ok  " means the expected tool came
// first with fitting arguments, ARGS that only the tool was right, MISS that the first call was
// another tool or there was none.
TEST(Eval, ScoringAndCaseLines) {
  ScriptedBrain b;
  using J = base::Json;
  // Arguments need not equal what the message says: quantity 12 still scores "ok  " for a message
  // asking for 2.
  b.answers["add 2 raw honey"] = {{{"add_to_order", J{{"product", "Raw Honey"}, {"quantity", 12}}}}};
  b.answers["I want 3 jars of almond butter"] = {{{"add_to_order", J{{"product", "almond"}, {"quantity", 2}}}}};
  b.answers["1 coconut oil please"] = {{{"add_to_order", J{{"product", "coconut"}}}}};  // quantity missing
  // The second call gives quantity before product, yet the report prints product first. Both calls
  // are printed, joined by " + ".
  b.answers["add 2 honey and 1 coconut oil"] = {
      {{"add_to_order", J{{"product", "honey"}, {"quantity", 2}}}, {"add_to_order", J{{"quantity", 1}, {"product", "coconut oil"}}}}};
  // The expected tool comes second here, which is still a MISS.
  b.answers["slot 2"] = {{{"search_product", J{{"query", "slot"}}}, {"pick_slot", J{{"slot", "2"}}}}};
  // The double space and the line break must each come out as one space, or the answer would
  // spread over two report lines.
  b.answers["tell me a joke"] = {{}, "Why did the  chicken\n cross the road?"};
  // Longer than the report prints: 84 of the 120 letters come back, followed by three dots.
  b.answers["what is the weather today"] = {{}, std::string(120, 'w')};
  b.answers["hello"] = {{}, "", base::Error::New("post: connection refused")};
  // With a call present the error is left out of the line, unlike "hello", which has no call and
  // prints ERROR. The spaces around "who" are trimmed as well.
  b.answers["who are you"] = {{{"about_shop", J{{"topic", " who "}}}}, "", base::Error::New("ignored")};
  // Calling the tool "none" is what scores here. The joke case also wants none, but plain text
  // without a call is a MISS.
  b.answers["what's bitcoin at"] = {{{"none", J{{"reason", "crypto"}}}}};

  std::ostringstream out;
  auto [ok, n] = RunEval(b, "scripted", out);
  const std::string report = out.str();

  struct Case {
    std::string msg, mark, tool, got;
  };
  const Case cases[] = {
      {"add 2 raw honey", "ok  ", "add_to_order", "add_to_order(product=Raw Honey, quantity=12)"},
      {"I want 3 jars of almond butter", "ARGS", "add_to_order", "add_to_order(product=almond, quantity=2)"},
      {"1 coconut oil please", "ARGS", "add_to_order", "add_to_order(product=coconut)"},
      {"add 2 honey and 1 coconut oil", "ok  ", "add_to_order",
       "add_to_order(product=honey, quantity=2) + add_to_order(product=coconut oil, quantity=1)"},
      {"slot 2", "MISS", "pick_slot", "search_product(query=slot) + pick_slot(slot=2)"},
      {"tell me a joke", "MISS", "none", "(no call) text: Why did the chicken cross the road?"},
      {"what is the weather today", "MISS", "none",
       std::string("(no call) text: ") + std::string(84, 'w') + "..."},
      {"hello", "MISS", "about_shop", "ERROR post: connection refused"},
      {"who are you", "ok  ", "about_shop", "about_shop(topic=who)"},
      {"what's bitcoin at", "ok  ", "none", "none(reason=crypto)"},
      {"can you help me with my homework", "MISS", "none", "(no call) text: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineOf(report, c.msg), caseLine(c.mark, c.msg, c.tool, c.got));
  }

  // The two ARGS lines count too: four add_to_order cases, "who are you" and the bitcoin one.
  EXPECT_EQ(ok, 6);  // six answers named the expected tool first
  EXPECT_EQ(n, 44);
  std::vector<std::string> ls = lines(report);
  // Heading, 44 cases, blank, table header, ten tools, total, blank: 59 lines. Fatal, because the
  // fixed indexes below reach up to 58.
  ASSERT_EQ(ls.size(), 1u + 44 + 1 + 1 + 10 + 1 + 1);
  EXPECT_EQ(ls[0], "== scripted");
  EXPECT_EQ(ls[45], "");
  EXPECT_EQ(ls[46], "tool              cases    tool ok  tool+args");
  // Rows are sorted by tool name, and tools without a hit keep their row. add_to_order shows 4 and
  // 2 because two of its four hits had wrong arguments.
  EXPECT_THAT(std::vector<std::string>(ls.begin() + 47, ls.begin() + 57),
              ElementsAre("about_shop            3          1          1",
                          "add_to_order          8          4          2",
                          "confirm_order         3          0          0",
                          "faq                   7          0          0",
                          "find_customer         1          0          0",
                          "none                  5          1          1",
                          "order_status          4          0          0",
                          "pick_slot             4          0          0",
                          "search_product        7          0          0",
                          "send_payment_qr       2          0          0"));
  // 6 of 44 is 13.6 percent, so the figure is rounded, not cut. The average time differs from run
  // to run and is matched as any number.
  EXPECT_TRUE(RE2::FullMatch(ls[57], R"(TOTAL tool choice 6/44 \(14%\), avg \d+ ms per message)")) << ls[57];
  EXPECT_EQ(ls[58], "");
  EXPECT_TRUE(report.ends_with("per message\n\n"));
}

TEST(Eval, MessagesArePaddedOnlyWhenShorterAndQuotedWithEscapes) {
  // Nothing is scripted, so the cases all print as MISS with empty text and the total is 0.
  ScriptedBrain b;
  std::ostringstream out;
  RunEval(b, "quiet", out);
  // 41 characters quoted: no padding; 18: padded to 40.
  EXPECT_THAT(out.str(), HasSubstr("\nMISS \"can i return the soap if i dont like it\" want faq             got (no call) text: \n"));
  // The newlines at both ends pin the whole line, including the space left after "text:".
  EXPECT_THAT(out.str(), HasSubstr("\nMISS \"i'll take 5 oats\"                       want add_to_order    got (no call) text: \n"));
  EXPECT_THAT(out.str(), HasSubstr("\nTOTAL tool choice 0/44 (0%), avg "));
}

// The whole evaluation against the stand-in as the brain's server.
TEST(Eval, RunAgainstTheModelServerStandIn) {
  vendara_test::TempDir tmp;
  const fs::path dir = tmp.path();
  ::setenv("VENDARA_BIN_DIR", (dir / "bin").c_str(), 1);
  auto l = StartLlama("", std::string(VENDARA_SOURCE_DIR) + "/tools/llama_server/shop-rules.json");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The brain needs the address of a running server, so the server starts first and is stopped
  // after the last message has been answered.
  auto brain = NewBrain((*l)->URL, "");
  std::ostringstream out;
  auto [ok, n] = RunEval(*brain, "fixed prompt only (default)", out);
  (*l)->Stop();

  const std::string report = out.str();
  std::vector<std::string> ls = lines(report);
  ASSERT_EQ(ls.size(), 59u) << report;
  EXPECT_EQ(ls[0], "== fixed prompt only (default)");
  EXPECT_EQ(n, 44);
  for (int i = 1; i <= 44; i++) {
    // Checks the form of a line, not its score; any of the three marks will do.
    EXPECT_TRUE(RE2::FullMatch(ls[i], R"((ok  |ARGS|MISS) ".*" +want \S+ +got .+)")) << ls[i];
  }
  EXPECT_EQ(lineOf(report, "do you have honey?"),
            caseLine("ok  ", "do you have honey?", "search_product", "search_product(query=honey)"));
  EXPECT_EQ(lineOf(report, "YES"), caseLine("ok  ", "YES", "confirm_order", "confirm_order(answer=YES)"));
  EXPECT_THAT(lineOf(report, "find customer Asha Verma"), testing::StartsWith("ok   "));
  int okLines = 0;
  // Counts lines that do not begin with MISS. ARGS lines are included, as in the count RunEval
  // returns.
  for (int i = 1; i <= 44; i++) okLines += ls[i].rfind("MISS", 0) != 0;
  EXPECT_EQ(okLines, ok);
  // A floor and not an exact count, so a few cases may change their result without failing the
  // test.
  EXPECT_GT(ok, 30);  // the rules pick most tools correctly
  EXPECT_TRUE(RE2::FullMatch(ls[57], fmt::format(R"(TOTAL tool choice {}/44 \(\d+%\), avg \d+ ms per message)", ok)))
      << ls[57];
}

}  // namespace
}  // namespace shop::app
