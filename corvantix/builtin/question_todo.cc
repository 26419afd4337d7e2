// The question and todowrite tools.
#include "corvantix/builtin/question_todo.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/records.h"
#include "corvantix/run/pending.h"

namespace corvantix::inline builtin {

namespace {

// The list under `key`, or an empty list when it is missing or no list.
base::Json ArgList(const base::Json& args, const char* key) {
  auto it = args.find(key);
  // Yields a copy, so callers may move the list onward without touching `args`.
  return it != args.end() && it->is_array() ? *it : base::Json::array();
}

// The member `key` of an object item; null when the item is no object or
// has no such member.
const base::Json* Member(const base::Json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  // Points into `item`, so it is valid only while that item lives unchanged.
  return it != item.end() ? &*it : nullptr;
}

// The text under `key` of an object item; "" otherwise.
std::string ItemText(const base::Json& item, const char* key) {
  const base::Json* v = Member(item, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// A value in its plain text form: a number in its shortest decimal form, a
// truth value as true or false, anything else as compact JSON.
std::string PlainText(const base::Json& v) {
  // Strings leave first because Marshal would put quotes around them. Whole numbers fall through
  // to Marshal, which writes them as plain digits.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  return base::Marshal(v);
}

// Runs once to ask and again to deliver. Nothing is remembered between the two calls: the Answer
// in the context alone tells them apart.
ToolResult Question(const base::Json& args, const ToolContext* tc) {
  base::Json questions = ArgList(args, "questions");
  if (tc != nullptr && tc->Answer != nullptr) {
    const base::Json& data = tc->Answer->Data;
    // An answer without data reaches the model as an empty object rather than the word null.
    return BOk(data.is_null() ? "{}" : base::Marshal(data));
  }
  Request req;
  req.Kind = "question";
  // The prompt must be rendered before the next statement moves the questions into Data.
  req.Prompt = RenderQuestionPrompt(questions);
  req.Data = base::Json{{"questions", std::move(questions)}};
  return Pending(std::move(req));
}

// Tolerates malformed items: each list item yields one line, so the rendered list keeps the length
// and order of the input. For example, text "ship" with completed true gives "[x] ship".
ToolResult Todowrite(const base::Json& args) {
  base::Json todos = ArgList(args, "todos");
  std::vector<std::string> lines;
  for (const base::Json& item : todos) {
    const base::Json* done = Member(item, "completed");
    // Only a real boolean true ticks the box; the string "true" or the number 1 leaves it open.
    bool checked = done != nullptr && done->is_boolean() && done->get<bool>();
    lines.push_back(fmt::format("[{}] {}", checked ? "x" : " ", ItemText(item, "text")));
  }
  std::string out = lines.empty() ? "(no todos)" : base::Join(lines, "\n");
  // The list is moved only after the loop has finished reading it. It keeps fields the text leaves
  // out, such as "id".
  return BOk(std::move(out), base::Json{{"todos", std::move(todos)}});
}

}  // namespace

// Items need not be strings: the options ["red", 3, true] become "red", "3" and "true".
std::vector<std::string> QuestionOptions(const base::Json& options) {
  std::vector<std::string> out;
  if (!options.is_array()) return out;
  for (const base::Json& o : options) out.push_back(PlainText(o));
  return out;
}

// An item without question text still takes a line, so lines and items stay in step. An empty
// option list adds no suffix. Question "Colour?" with red and blue gives "Colour? (options: red,
// blue)".
std::string RenderQuestionPrompt(const base::Json& questions) {
  std::vector<std::string> lines;
  for (const base::Json& item : questions) {
    std::string line = ItemText(item, "question");
    const base::Json* options = Member(item, "options");
    std::vector<std::string> opts = options != nullptr ? QuestionOptions(*options) : std::vector<std::string>();
    if (!opts.empty()) line += " (options: " + base::Join(opts, ", ") + ")";
    lines.push_back(std::move(line));
  }
  return base::Join(lines, "\n");
}

Tool QuestionTool() {
  // Only "question" is required. The handler does not read "header" or "multiple", but they still
  // reach the host because whole items are passed on in Data.
  base::Json item{{"type", "object"},
                  {"properties",
                   {{"question", {{"type", "string"}}},
                    {"header", {{"type", "string"}}},
                    {"options", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                    {"multiple", {{"type", "boolean"}}}}},
                  {"required", {"question"}}};
  base::Json questions{{"type", "array"}, {"description", "Questions to ask"}, {"items", std::move(item)}};
  return BuiltinRecord("question",
                       "Ask the host one or more questions. Suspends via a kind:\"question\" Request (§10); the "
                       "host's waitFor resolves it and the answer is returned to the model.",
                       ObjectSchema({{"questions", std::move(questions)}}, {"questions"}), Question);
}

Tool TodowriteTool() {
  base::Json item{{"type", "object"},
                  {"properties", {{"id", {{"type", "string"}}}, {"text", {{"type", "string"}}}, {"completed", {{"type", "boolean"}}}}},
                  {"required", {"id", "text", "completed"}}};
  base::Json todos{{"type", "array"}, {"description", "The full todo list to store"}, {"items", std::move(item)}};
  return BuiltinRecord("todowrite", "Replace the session todo list. Returns the rendered list.",
                       ObjectSchema({{"todos", std::move(todos)}}, {"todos"}),
                       [](const base::Json& args, const ToolContext*) { return Todowrite(args); });
}

}  // namespace corvantix::builtin
