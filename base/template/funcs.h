// The built-in template functions (and, or, not, len, index, print,
// printf, println, html, js, urlquery and the comparisons). Internal to the
// template engine: the parser resolves names, the executor calls them.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/template/template.h"

namespace base::template_detail {

// A built-in function (and, or are evaluated lazily by the executor).
enum Builtin {
  kNone = -1,
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

// The built-in named `name`, or kNone.
Builtin FindBuiltin(std::string_view name);

// Calls the built-in `b` (not and, or) with `args`.
Result<TemplateValue> CallBuiltin(Builtin b, const TemplateArgs& args);

}  // namespace base::template_detail
