// The stand-in model: picks one of the offered tools for a customer message
// by rules read from its "model file" (a JSON file of our own format, see
// shop-rules.json), and fills the tool's arguments from the message.
//
// The rules are tried in file order; the first whose tool is offered and
// whose patterns (RE2, on the lower-cased message) or words (whole words or
// phrases of the message) match decides. Nothing matching gives the
// fallback tool when it is offered, else no tool call at all.
//
// Thread-safety: a loaded Model is immutable and may be used from any
// number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/json/json.h"

namespace llama_stub {

// One tool the request offers: its name and its parameters schema.
struct OfferedTool {
  std::string name;         // function name
  base::OrderedJson params; // the "parameters" JSON schema (properties in request order)
};

// One tool call of an answer.
struct Call {
  std::string name;             // tool name
  base::OrderedJson arguments;  // argument object
};

// One rule of the file.
struct Rule {
  std::string tool;                                // tool the rule picks
  std::vector<std::shared_ptr<RE2>> patterns;      // any match picks it
  std::vector<std::string> words;                  // any whole word or phrase picks it
};

// How one argument is filled.
struct ArgSource {
  std::string from;  // "message", "product", "quantity", "slot", "pattern", "text"
  std::string name;  // pattern name for "pattern"; the text for "text"
};

class Model {
 public:
  // Reads a rules file's text; errors name what is wrong ("rule 3: ...").
  static base::Result<std::unique_ptr<Model>> Load(const std::string& text);

  // The calls for `message` given the offered tools; empty for a text
  // answer. `forced` (may be empty) is a tool the request insists on.
  std::vector<Call> Answer(const std::string& message, const std::vector<OfferedTool>& offered,
                           const std::string& forced = "") const;

  // The tool the rules pick among `offered` ("" for none).
  std::string Pick(const std::string& message, const std::vector<OfferedTool>& offered) const;

 private:
  Model() = default;
  base::OrderedJson arguments(const std::string& tool_name, const base::OrderedJson& params,
                              const std::string& message) const;
  std::string extract(const ArgSource& src, const std::string& message) const;
  std::string product(const std::string& segment) const;
  std::optional<long> quantity(const std::string& segment) const;
  std::string slot(const std::string& message) const;
  std::vector<std::string> itemSegments(const std::string& message) const;

  std::vector<Rule> rules_;                                  // in file order
  std::string fallback_;                                     // tool when nothing matches
  std::map<std::string, ArgSource> args_;                    // argument name -> source
  std::map<std::string, std::shared_ptr<RE2>> named_;        // named patterns (group 1 is the value)
  std::map<std::string, long> numbers_;                      // number words
  std::vector<std::string> filler_;                          // words left out of product phrases
  std::map<std::string, std::string> days_;                  // day word -> day name
  std::vector<std::string> day_parts_;                       // morning, afternoon, ...
  std::vector<std::string> separators_;                      // item separators of a multi-item order
  std::string multi_tool_;                                   // tool answered once per item
};

// The message split into lower-case words at every ASCII byte that is not
// a letter or a digit (bytes outside ASCII stay inside words).
std::vector<std::string> Words(const std::string& text);

}  // namespace llama_stub
