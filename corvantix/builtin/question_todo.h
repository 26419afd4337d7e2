// The conversation tools of the built-in set: `question` puts questions to
// the host and `todowrite` restates the model's to-do list.
//
// question has two phases. The first call returns a pending result (see
// corvantix/run/pending.h) whose Request has Kind "question", the rendered
// prompt and the model's question items under Data "questions"; the run
// loop waits for the host's Answer or ends the run pending. The call made
// again with that Answer in its ToolContext returns the answer's Data as
// compact JSON text (keys sorted). todowrite renders the list it is given
// as a checklist and returns the list under metadata "todos": the list
// lives in the conversation, the tool keeps nothing.
//
// Thread-safety: both tools keep no state; their calls may run side by side.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/tool.h"

namespace corvantix::inline builtin {

// The "question" tool record.
Tool QuestionTool();
// The "todowrite" tool record.
Tool TodowriteTool();

// The prompt for a list of question items: one line per item, its
// "question" text followed by " (options: a, b)" when it has options.
std::string RenderQuestionPrompt(const base::Json& questions);
// The option texts of one item's "options" value (none unless a list).
std::vector<std::string> QuestionOptions(const base::Json& options);

}  // namespace corvantix::builtin
