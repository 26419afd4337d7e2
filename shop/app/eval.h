// The tool-choice evaluation (`vendara eval`): how well the local model
// picks the shop's tools for 44 fixed customer messages.
//
// `runEval` starts the model server once (as the shop does) and runs the
// cases twice: with the fixed system prompt alone, then with the shop's
// description added. Per case it prints whether the first tool call named
// the expected tool ("ok  " or "ARGS") or not ("MISS"), then a per-tool
// table and a total per run, and last one summary line. The tools do
// nothing when called; only the choice is scored.
//
// Report lines, as printed:
//   == fixed prompt only (default)
//   ok   "do you have honey?"                     want search_product  got search_product(query=honey)
//   ...
//   (empty line, the table header, one row per tool, the TOTAL line)
//   SUMMARY without soul 40/44, with soul 41/44
//
// Thread-safety: RunEval uses only its arguments; runEval runs once on the
// main thread.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvantix/toolkit.h"
#include "shop/bot/bot.h"

namespace shop::app {

// One evaluation case.
struct evalCase {
  std::string msg;                          // the customer's message
  std::string tool;                         // the expected tool
  std::map<std::string, std::string> args;  // expected argument -> lower-case part it must contain
};

// The 44 cases in their fixed order.
const std::vector<evalCase>& evalCases();

// The ten shop tools with functions that answer "ok".
std::shared_ptr<corvantix::Toolkit> evalToolkit();

// Runs the cases through `brain`, printing one run's report under `label`
// to `out`; the cases with the expected tool and the number of cases.
std::pair<int, int> RunEval(shop::Brain& brain, const std::string& label, std::ostream& out);

// The `eval` sub-command on the database at `db`: the report on standard
// output; fatal (exit code 1) when the store or the model server cannot
// start. Returns the exit code (0).
int runEval(const std::string& db);

}  // namespace shop::app
