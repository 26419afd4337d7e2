/*
 * Gives the records of a translated request their printed and JSON forms. The call list has two: a
 * flat one for the result record and a nested one to send back in the next request.
 */
#include "corvantix/translate.h"

namespace corvantix {

std::string TranslatedToolCall::String() const {
  std::string args = Arguments;
  // Exactly 64 bytes pass whole; 65 become the first 64 plus the mark.
  if (args.size() > 64) args = args.substr(0, 64) + "\u2026";
  return Name + "(" + args + ") id=" + ID;
}

std::vector<base::Json> TranslateResult::ToolCallsJSON() const {
  std::vector<base::Json> out;
  for (const TranslatedToolCall& c : ToolCalls) {
    // Arguments stays a JSON text here, not a parsed object, because the OpenAI form carries it as
    // a string.
    out.push_back({{"id", c.ID}, {"type", "function"}, {"function", {{"name", c.Name}, {"arguments", c.Arguments}}}});
  }
  return out;
}

base::OrderedJson TranslatedToolCallToJson(const TranslatedToolCall& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["arguments"] = c.Arguments;
  return j;
}

base::OrderedJson TranslateResultToJson(const TranslateResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["text"] = r.Text;
  // Starting from an array makes a result without calls write [] rather than null.
  base::OrderedJson calls = base::OrderedJson::array();
  for (const TranslatedToolCall& c : r.ToolCalls) calls.push_back(TranslatedToolCallToJson(c));
  j["toolCalls"] = std::move(calls);
  j["finishReason"] = r.FinishReason;
  j["usage"] = UsageToJson(r.Usage);
  j["model"] = r.Model;
  return j;
}

}  // namespace corvantix
