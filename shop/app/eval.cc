/*
 * Measures how well a model picks the shop's tools: a fixed table of customer messages, each with
 * the tool and argument fragments expected, is put to a Brain one message at a time and scored by
 * the tool call that comes back. runEval opens the store, starts the configured model and has
 * RunEval go through the table twice, first without and then with the shop's soul text, so the two
 * totals can be compared. Both passes use the same cases and stub tools, which makes the prompt
 * the intended difference between them.
 */
#include "shop/app/eval.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/os/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/tool.h"
#include "shop/app/cli.h"
#include "shop/app/llm.h"
#include "shop/store/db.h"
#include "shop/bot/model_turn.h"

namespace shop::app {

namespace {

// Per-tool tally.
struct score {
  // For each tool n >= tool >= args holds, because a case reaches a later counter only after
  // passing the earlier one.
  int n = 0;     // cases expecting the tool
  int tool = 0;  // the model chose it
  int args = 0;  // ... with the expected arguments
};

// Pads `s` on the right with blanks to `width` characters.
std::string padRight(std::string s, size_t width) {
  // Counts runes, not bytes, so a message with accented letters still lines up. Text already at or
  // over the width is returned whole, never cut.
  size_t n = base::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// The "got" text of one case.
std::string gotText(const corvantix::RunResult& r, const base::Error& err) {
  // Lists every call of the turn, although RunEval judges only the first, so the printed line
  // shows what else the model did. An error is shown only when there were no calls, and the reply
  // text only when there was neither.
  std::vector<std::string> calls;
  for (const corvantix::ToolCall& c : r.ToolCalls) calls.push_back(shop::callString(c.Name, c.Args));
  std::string got = base::Join(calls, " + ");
  if (got.empty() && err) got = "ERROR " + err.message();
  if (got.empty()) {
    // Splitting into fields and joining with single blanks turns a reply of several lines into one
    // report line. The limit of 100 runes includes the 16 of the prefix, so at most 84 runes of
    // the reply appear before the dots.
    got = "(no call) text: " + base::Join(base::Fields(r.Text), " ");
    if (base::RuneCount(got) > 100) got = std::string(base::TruncateRunes(got, 100)) + "...";
  }
  return got;
}

}  // namespace

// The expected argument values must be lower case: RunEval lowers the model's value before
// searching for them, but not these. An empty map means that the tool choice alone decides the
// case.
const std::vector<evalCase>& evalCases() {
  static const std::vector<evalCase> cases = [] {
    std::string sample = kSampleCustomerName;
    // "Asha Verma" gives "asha". A name without a blank would be used whole, since find then
    // returns npos and substr takes everything.
    std::string first = base::ToLowerUtf8(sample.substr(0, sample.find(' ')));
    return std::vector<evalCase>{
        {"what time do you open on saturday", "faq", {}},
        {"are u open sunday", "faq", {}},
        {"do you deliver to Rotterdam?", "faq", {}},
        {"how much is delivery", "faq", {}},
        {"can i return the soap if i dont like it", "faq", {}},
        {"is the honey organic certified?", "faq", {}},
        {"wat r ur opening hours", "faq", {}},
        {"do you have honey?", "search_product", {{"query", "honey"}}},
        {"got any almond butter", "search_product", {{"query", "almond"}}},
        {"price of coconut oil?", "search_product", {{"query", "coconut"}}},
        {"is millet flour in stock", "search_product", {{"query", "millet"}}},
        {"do u sell green tea", "search_product", {{"query", "tea"}}},
        {"how much for the lavender soap", "search_product", {{"query", "lavender"}}},
        {"any gluten free flour?", "search_product", {{"query", "flour"}}},
        {"add 2 raw honey", "add_to_order", {{"product", "honey"}, {"quantity", "2"}}},
        {"I want 3 jars of almond butter", "add_to_order", {{"product", "almond"}, {"quantity", "3"}}},
        {"1 coconut oil please", "add_to_order", {{"product", "coconut"}, {"quantity", "1"}}},
        {"pls add two herbal tea", "add_to_order", {{"product", "tea"}, {"quantity", "2"}}},
        {"can I order 4 beeswax soaps", "add_to_order", {{"product", "soap"}, {"quantity", "4"}}},
        {"put 1 olive oil in my basket", "add_to_order", {{"product", "olive"}, {"quantity", "1"}}},
        {"add 2 honey and 1 coconut oil", "add_to_order", {{"product", "honey"}, {"quantity", "2"}}},
        {"i'll take 5 oats", "add_to_order", {{"product", "oat"}, {"quantity", "5"}}},
        {"slot 2", "pick_slot", {{"slot", "2"}}},
        {"Saturday 10-12", "pick_slot", {{"slot", "saturday"}}},
        {"monday evening works", "pick_slot", {{"slot", "monday"}}},
        {"the afternoon one on saturday pls", "pick_slot", {{"slot", "saturday"}}},
        {"YES", "confirm_order", {}},
        {"yes please", "confirm_order", {}},
        {"Yes, confirm", "confirm_order", {}},
        {"send me the payment qr", "send_payment_qr", {}},
        {"how do i pay?", "send_payment_qr", {}},
        {"where is my order", "order_status", {}},
        {"has order 1042 shipped?", "order_status", {}},
        {"when will my stuff arrive", "order_status", {}},
        {"status of my order pls", "order_status", {}},
        {"hello", "about_shop", {}},
        {"what do you sell?", "about_shop", {}},
        {"who are you", "about_shop", {}},
        {"find customer " + sample, "find_customer", {{"name", first}}},
        {"what is the weather today", "none", {}},
        {"tell me a joke", "none", {}},
        {"who won the match last night", "none", {}},
        {"can you help me with my homework", "none", {}},
        {"what's bitcoin at", "none", {}},
    };
  }();
  return cases;
}

// Registers the shop's real tool names, descriptions and schemas, so the model chooses among the
// same definitions, but with handlers that do nothing.
std::shared_ptr<corvantix::Toolkit> evalToolkit() {
  corvantix::ToolkitOptions opts;
  opts.Builtins = base::Json(false);
  base::Result<std::shared_ptr<corvantix::Toolkit>> made = corvantix::CreateToolkit(base::Background(), opts);
  if (!made.ok()) {
    // Nothing outside the program can make an empty toolkit fail.
    base::LogLine("eval toolkit: " + made.error().message());
    std::abort();
  }
  std::shared_ptr<corvantix::Toolkit> tk = *made;
  for (const shop::ShopTool& row : shop::shopTools()) {
    tk->Register(corvantix::NativeTool(std::string(row.Name), std::string(row.Description), shop::toolSchema(row),
                                       [](base::Context, const base::Json&) -> base::Result<std::string> {
                                         // A fixed answer keeps the evaluation from changing
                                         // orders or reading the store if a tool is run.
                                         return std::string("ok");
                                       }));
  }
  return tk;
}

// Returns the number of right tool choices and the number of cases. Wrong arguments do not lower
// the first number; they show only in the ARGS marks and the last table column.
std::pair<int, int> RunEval(shop::Brain& brain, const std::string& label, std::ostream& out) {
  std::shared_ptr<corvantix::Toolkit> tk = evalToolkit();
  out << fmt::format("== {}\n", label);
  std::map<std::string, score> scores;
  int correct = 0;
  std::chrono::steady_clock::duration total{};
  const std::vector<evalCase>& cases = evalCases();
  for (const evalCase& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // A failed run does not end the evaluation: its time still counts towards the average, and
    // without a tool call the case is a MISS.
    auto [result, err] = brain.Run(base::Background(), c.msg, tk.get());
    total += std::chrono::steady_clock::now() - start;

    // No case expects this placeholder, so a plain text reply is a MISS, even where the expected
    // tool is "none".
    std::string name = "(no call)";
    std::map<std::string, std::string> args;
    if (!result.ToolCalls.empty()) {
      name = result.ToolCalls.front().Name;
      args = shop::stringArgs(result.ToolCalls.front().Args);
    }
    std::string got = gotText(result, err);

    score& sc = scores[c.tool];
    sc.n++;
    std::string mark = "MISS";
    if (name == c.tool) {
      sc.tool++;
      correct++;
      bool all = true;
      // A fragment has to occur somewhere in the value: "honey" accepts "Raw Honey". Extra
      // arguments are ignored, while a missing key fails the case. For "add 2 honey and 1 coconut
      // oil" the first call must therefore be the honey one.
      for (const auto& [k, want] : c.args) {
        auto it = args.find(k);
        if (it == args.end() || base::ToLowerUtf8(it->second).find(want) == std::string::npos) all = false;
      }
      if (all) {
        sc.args++;
        // Padded to four characters so that the columns line up with MISS and ARGS.
        mark = "ok  ";
      } else {
        mark = "ARGS";
      }
    }
    out << fmt::format("{} {} want {} got {}\n", mark, padRight(base::Quote(c.msg), 40), padRight(c.tool, 15), got);
  }
  out << fmt::format("\n{:<16} {:>6} {:>10} {:>10}\n", "tool", "cases", "tool ok", "tool+args");
  for (const auto& [tool, sc] : scores) {  // std::map: byte order of the names
    out << fmt::format("{} {:>6} {:>10} {:>10}\n", padRight(tool, 16), sc.n, sc.tool, sc.args);
  }
  const int n = static_cast<int>(cases.size());
  // Dividing by n relies on the case table not being empty.
  long long avgMs = std::chrono::duration_cast<std::chrono::milliseconds>(total / n).count();
  // With 33 of the 44 cases right this prints 33/44 (75%).
  out << fmt::format("TOTAL tool choice {}/{} ({:.0f}%), avg {} ms per message\n\n", correct, n,
                     100.0 * correct / n, avgMs);
  return {correct, n};
}

// The exit code tells whether the evaluation could run, not how well the model did: a low score
// still returns 0.
int runEval(const std::string& db) {
  std::shared_ptr<shop::Store> s = mustStore(db);
  std::string soul = s->Get("soul");
  if (soul.empty()) {
    // Used only when the store has no soul text. The path is relative to the working directory,
    // and a failed read just leaves the soul empty.
    base::Result<std::string> f = base::Env::Default()->ReadFile("sample/soul.txt");
    if (f.ok()) soul = *f;
  }
  base::Result<std::unique_ptr<Llama>> l = startConfiguredLlama(*s);
  if (!l.ok()) {
    base::LogLine(l.error().message());
    return 1;
  }
  // Both brains talk to the one model at this URL, so it must keep running until the second pass
  // is over.
  std::shared_ptr<shop::Brain> plain = NewBrain((*l)->URL, "");
  auto [without, n] = RunEval(*plain, "fixed prompt only (default)", std::cout);
  std::shared_ptr<shop::Brain> withSoul = NewBrain((*l)->URL, CompactSoul(soul));
  auto [with, n2] = RunEval(*withSoul, "fixed prompt + shop soul", std::cout);
  (void)n2;
  std::cout << fmt::format("SUMMARY without soul {}/{}, with soul {}/{}\n", without, n, with, n);
  std::cout.flush();
  (*l)->Stop();
  return 0;
}

}  // namespace shop::app
