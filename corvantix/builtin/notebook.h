// The notebook_edit tool: replaces, inserts or deletes one cell of a
// Jupyter notebook (.ipynb), named by its "id" or its position.
//
// The notebook is read whole as generic JSON (every number a double), the
// cell list changed in memory, and the whole document written back in place
// in one fixed layout (`NotebookText`): keys sorted, one blank of indent per
// level, HTML-safe escapes, a final "\n". The change comes back as
// file-change metadata with a unified diff.
//
// Thread-safety: plain functions; the tool's calls share no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/tool.h"

namespace corvantix::inline builtin {

// A cell source as notebooks store it: cut after every "\n" (each piece
// keeps it), an empty last piece dropped; "" gives no pieces.
std::vector<std::string> NotebookSource(std::string_view text);

// The notebook document in `bytes`: a JSON object whose numbers are all
// doubles (integers beyond 2^53 become the nearest one); invalid UTF-8 in
// strings reads as U+FFFD. Fails for text that is no JSON, for another
// JSON value than an object, and for a number out of the double range.
base::Result<base::Json> DecodeNotebook(std::string_view bytes);

// The rewrite layout: members sorted by key bytes, each member and element
// on its own line indented by one blank per level, ": " after keys, {} and
// [] for empty ones; strings with \" \\ \b \f \n \r \t, \u00XX for other
// control characters, \u003c \u003e \u0026 for < > &, \u2028 \u2029, all
// else as is; numbers in their shortest round-trip form (exponent form at
// 1e21 and above or below 1e-6, as 1e+21 and 1e-7; `doc` as DecodeNotebook
// gives it, every number a double). Ends with "\n".
std::string NotebookText(const base::Json& doc);

// The notebook_edit tool record.
Tool NotebookEditTool(std::shared_ptr<const BuiltinEnv> env);

}  // namespace corvantix::builtin
