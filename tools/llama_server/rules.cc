/*
 * Turns a JSON rules file into a chooser that maps a chat message to tool calls without a real
 * language model. Load checks the whole file and builds the state; Answer and its helpers then
 * only read it, so one loaded model can serve many requests. Answer takes the forced tool or asks
 * Pick for one, splits the message into items for the multi-item tool, and has arguments fill the
 * tool's schema through extract. Matching mostly works on the lower-case words that Words yields,
 * which is why Load lower-cases the lists and keys it compares with them. The file's named
 * patterns must be read before its arguments, which refer to them.
 */
#include "tools/llama_server/rules.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"

namespace llama_stub {

namespace {

// Patterns ignore case, so they can run on the raw message. RE2's own logging is off and a bad
// pattern is reported only through err, which is left alone on success; callers must test err
// before using the returned object, since it is non-null even then.
std::shared_ptr<RE2> compile(const std::string& pattern, base::Error* err) {
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  auto re = std::make_shared<RE2>(pattern, o);
  if (!re->ok()) *err = base::Error::Format("bad pattern {}: {}", base::Quote(pattern), re->error());
  return re;
}

// " w1 w2 w3 " so that " phrase " finds whole words and phrases.
std::string spaced(const std::vector<std::string>& words) {
  // An empty list gives a single space, not an empty string; Pick relies on that length to spot a
  // phrase without words.
  std::string s = " ";
  for (const std::string& w : words) s += w + " ";
  return s;
}

// Strips marks from the end only. The second trim is for a space before the mark: "honey ?"
// becomes "honey " and then "honey".
std::string trimPunct(std::string s) {
  s = std::string(base::TrimSpace(s));
  while (!s.empty() && std::string_view(".!?,;:").find(s.back()) != std::string_view::npos) s.pop_back();
  return std::string(base::TrimSpace(s));
}

// False for an empty text, a sign or a decimal point, so "-3" and "2.5" do not count as digits.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Reads a list of texts; `what` names it in errors.
base::Error textList(const base::Json& j, const char* what, std::vector<std::string>* out) {
  // A missing member arrives here as null and leaves the list empty, which makes these lists
  // optional.
  if (j.is_null()) return {};
  if (!j.is_array()) return base::Error::Format("{}: want a list of texts", what);
  for (const base::Json& v : j) {
    if (!v.is_string()) return base::Error::Format("{}: want a list of texts", what);
    out->push_back(base::ToLowerAscii(v.get<std::string>()));
  }
  return {};
}

}  // namespace

// Splits at every ASCII character that is not a letter or digit, so "10-12" gives "10" and "12".
// Bytes from 0x80 up count as word characters, which keeps UTF-8 letters inside their word.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    if (c >= 0x80 || std::isalnum(c)) {
      cur += static_cast<char>(std::tolower(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Stops at the first problem and returns an error naming the member or rule; the half-built model
// is then freed by its unique_ptr. Only "format" and "rules" must be present.
base::Result<std::unique_ptr<Model>> Model::Load(const std::string& text) {
  base::Result<base::Json> parsed = base::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Error::New("want a JSON object");
  // A new member must be added here too, or files that use it are rejected. The check turns a
  // misspelt name into an error instead of a setting that is silently ignored.
  static const char* const kKnown[] = {"format",  "description", "fallback", "multi_item_tool", "item_separators",
                                       "numbers", "filler",      "days",     "day_parts",       "named_patterns",
                                       "rules",   "arguments"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return it.key() == k; }) ==
        std::end(kKnown)) {
      return base::Error::Format("unknown member {}", base::Quote(it.key()));
    }
  }
  if (j.value("format", "") != "vendara-rules 1") return base::Error::New("format: want \"vendara-rules 1\"");

  std::unique_ptr<Model> m(new Model());
  base::Error err;
  m->fallback_ = j.value("fallback", "");
  m->multi_tool_ = j.value("multi_item_tool", "");
  if (base::Error e = textList(j.value("filler", base::Json()), "filler", &m->filler_)) return e;
  if (base::Error e = textList(j.value("day_parts", base::Json()), "day_parts", &m->day_parts_)) return e;
  if (const base::Json* seps = base::FindKey(j, "item_separators"); seps != nullptr) {
    if (!seps->is_array()) return base::Error::New("item_separators: want a list of texts");
    for (const base::Json& s : *seps) {
      // An empty separator must be refused: itemSegments would find it at the same position again
      // and again and never advance.
      if (!s.is_string() || s.get<std::string>().empty()) return base::Error::New("item_separators: want texts");
      m->separators_.push_back(base::ToLowerAscii(s.get<std::string>()));
    }
  }
  if (const base::Json* nums = base::FindKey(j, "numbers"); nums != nullptr) {
    if (!nums->is_object()) return base::Error::New("numbers: want an object");
    for (auto it = nums->begin(); it != nums->end(); ++it) {
      if (!it->is_number_integer()) return base::Error::Format("numbers.{}: want an integer", it.key());
      // quantity and product look up single words from Words, so a key with a space or hyphen,
      // such as "twenty-one", loads but never matches.
      m->numbers_[base::ToLowerAscii(it.key())] = it->get<long>();
    }
  }
  if (const base::Json* days = base::FindKey(j, "days"); days != nullptr) {
    if (!days->is_object()) return base::Error::New("days: want an object");
    for (auto it = days->begin(); it != days->end(); ++it) {
      if (!it->is_string()) return base::Error::Format("days.{}: want a text", it.key());
      // Only the key is lower-cased; the value goes into the slot text as written.
      m->days_[base::ToLowerAscii(it.key())] = it->get<std::string>();
    }
  }
  if (const base::Json* named = base::FindKey(j, "named_patterns"); named != nullptr) {
    if (!named->is_object()) return base::Error::New("named_patterns: want an object");
    for (auto it = named->begin(); it != named->end(); ++it) {
      if (!it->is_string()) return base::Error::Format("named_patterns.{}: want a text", it.key());
      auto re = compile(it->get<std::string>(), &err);
      if (err) return base::Error::Wrap("named_patterns." + it.key(), err);
      // extract and slot read the first group. RE2 reports no match when asked for more groups
      // than a pattern has, so without this check such a pattern would silently never apply.
      if (re->NumberOfCapturingGroups() < 1) {
        return base::Error::Format("named_patterns.{}: needs a capturing group", it.key());
      }
      m->named_[it.key()] = re;
    }
  }

  const base::Json* rules = base::FindKey(j, "rules");
  if (rules == nullptr || !rules->is_array() || rules->empty()) return base::Error::New("rules: want a non-empty list");
  // Counts from 1, so "rule 1" in an error is the first entry of the list.
  int n = 0;
  for (const base::Json& r : *rules) {
    n++;
    std::string where = fmt::format("rule {}", n);
    if (!r.is_object() || !r.contains("tool") || !r["tool"].is_string() || r["tool"].get<std::string>().empty()) {
      return base::Error::Format("{}: want an object with a tool name", where);
    }
    Rule rule;
    rule.tool = r["tool"].get<std::string>();
    std::vector<std::string> pats;
    if (r.contains("patterns")) {
      if (!r["patterns"].is_array()) return base::Error::Format("{}: patterns: want a list of texts", where);
      for (const base::Json& p : r["patterns"]) {
        if (!p.is_string()) return base::Error::Format("{}: patterns: want a list of texts", where);
        auto re = compile(p.get<std::string>(), &err);
        if (err) return base::Error::Wrap(where, err);
        rule.patterns.push_back(re);
      }
    }
    if (base::Error e = textList(r.value("words", base::Json()), "words", &rule.words)) {
      return base::Error::Wrap(where, e);
    }
    // Such a rule could never match in Pick.
    if (rule.patterns.empty() && rule.words.empty()) {
      return base::Error::Format("{}: needs patterns or words", where);
    }
    m->rules_.push_back(std::move(rule));
  }

  if (const base::Json* args = base::FindKey(j, "arguments"); args != nullptr) {
    if (!args->is_object()) return base::Error::New("arguments: want an object");
    for (auto it = args->begin(); it != args->end(); ++it) {
      const base::Json& a = *it;
      std::string where = "arguments." + it.key();
      if (!a.is_object() || !a.contains("from") || !a["from"].is_string()) {
        return base::Error::Format("{}: want an object with \"from\"", where);
      }
      // The name field depends on the source: the pattern's name for "pattern", the literal value
      // itself for "text", and empty for the rest.
      ArgSource src{a["from"].get<std::string>(), ""};
      if (src.from == "pattern") {
        src.name = a.value("pattern", "");
        // This check is what lets extract call named_.at without handling a missing name.
        if (m->named_.count(src.name) == 0) {
          return base::Error::Format("{}: no named pattern {}", where, base::Quote(src.name));
        }
      } else if (src.from == "text") {
        src.name = a.value("text", "");
      } else if (src.from != "message" && src.from != "product" && src.from != "quantity" && src.from != "slot") {
        return base::Error::Format("{}: unknown source {}", where, base::Quote(src.from));
      }
      m->args_[it.key()] = src;
    }
  }
  return m;
}

// The first rule in file order whose tool is offered and which matches wins, so specific rules
// belong before general ones. Without a match the fallback is used if it is offered, else the
// result is empty.
std::string Model::Pick(const std::string& message, const std::vector<OfferedTool>& offered) const {
  auto isOffered = [&](const std::string& name) {
    return std::any_of(offered.begin(), offered.end(), [&](const OfferedTool& t) { return t.name == name; });
  };
  std::string words = spaced(Words(message));
  for (const Rule& r : rules_) {
    if (!isOffered(r.tool)) continue;
    bool hit = std::any_of(r.patterns.begin(), r.patterns.end(),
                           [&](const std::shared_ptr<RE2>& re) { return RE2::PartialMatch(message, *re); });
    for (size_t i = 0; !hit && i < r.words.size(); i++) {
      // The spaces around both sides force whole words: " hon " is not found in " add honey ",
      // while " honey " is.
      std::string phrase = spaced(Words(r.words[i]));
      // A phrase made only of punctuation becomes one space, which occurs in every spaced message;
      // the length test keeps it from matching everything.
      hit = phrase.size() > 2 && words.find(phrase) != std::string::npos;
    }
    if (hit) return r.tool;
  }
  if (!fallback_.empty() && isOffered(fallback_)) return fallback_;
  return "";
}

std::vector<Call> Model::Answer(const std::string& message, const std::vector<OfferedTool>& offered,
                                const std::string& forced) const {
  // A forced tool skips the rules but must still be among the offered ones; otherwise no call is
  // returned.
  std::string tool = forced.empty() ? Pick(message, offered) : forced;
  auto it = std::find_if(offered.begin(), offered.end(), [&](const OfferedTool& t) { return t.name == tool; });
  if (it == offered.end()) return {};
  std::vector<Call> calls;
  if (tool == multi_tool_) {
    std::vector<std::string> items = itemSegments(message);
    if (items.size() >= 2) {
      // Each call sees only its own segment, so quantity and product are not mixed between items.
      // With fewer than two items the whole message is used below.
      for (const std::string& item : items) calls.push_back({tool, arguments(tool, it->params, item)});
      return calls;
    }
  }
  calls.push_back({tool, arguments(tool, it->params, message)});
  return calls;
}

// The parts of a message that each name a quantity and a product
// ("2 honey and 1 coconut oil"); fewer than two means a single item.
std::vector<std::string> Model::itemSegments(const std::string& message) const {
  std::vector<std::string> parts = {base::ToLowerAscii(message)};
  // Each separator splits the parts left by the one before. With " and ", "2 honey and 1 coconut
  // oil" gives "2 honey" and "1 coconut oil".
  for (const std::string& sep : separators_) {
    std::vector<std::string> next;
    for (const std::string& p : parts) {
      size_t start = 0;
      for (size_t pos; (pos = p.find(sep, start)) != std::string::npos; start = pos + sep.size()) {
        next.push_back(p.substr(start, pos - start));
      }
      next.push_back(p.substr(start));
    }
    parts = std::move(next);
  }
  std::vector<std::string> items;
  for (const std::string& p : parts) {
    // Tests that a number is present, not its value, so a zero counts. A part such as "thanks" has
    // no number and is dropped.
    if (quantity(p) && !product(p).empty()) items.push_back(p);
  }
  return items;
}

// Walks the schema's properties rather than the configured sources, so a source whose name is not
// in the schema has no effect. A schema without properties gives an empty object.
base::OrderedJson Model::arguments(const std::string& tool_name, const base::OrderedJson& params,
                                   const std::string& message) const {
  (void)tool_name;
  base::OrderedJson out = base::OrderedJson::object();
  const base::OrderedJson* props = base::FindKey(params, "properties");
  if (props == nullptr || !props->is_object()) return out;
  std::vector<std::string> required;
  if (const base::OrderedJson* req = base::FindKey(params, "required"); req != nullptr && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  for (auto it = props->begin(); it != props->end(); ++it) {
    const std::string& name = it.key();
    bool is_required = std::find(required.begin(), required.end(), name) != required.end();
    std::string type = it->is_object() ? it->value("type", "string") : "string";
    std::string value;
    auto src = args_.find(name);
    if (src != args_.end()) value = extract(src->second, message);
    if (value.empty()) {
      // An empty value means nothing was found: an optional argument is left out, while a required
      // one gets a substitute, normally the message without its closing punctuation.
      if (!is_required) continue;
      value = src != args_.end() && src->second.from == "quantity" ? "1" : trimPunct(message);
    }
    if (type == "integer" || type == "number") {
      // Text that is no plain number cannot fill a numeric argument. If required it becomes 1, so
      // "some honey" still gives a valid number; if optional it is omitted.
      if (!isDigits(value)) {
        if (is_required) out[name] = 1;
        continue;
      }
      out[name] = std::stol(value);
    } else {
      out[name] = value;
    }
  }
  return out;
}

std::string Model::extract(const ArgSource& src, const std::string& message) const {
  if (src.from == "message") return std::string(base::TrimSpace(message));
  if (src.from == "text") return src.name;
  if (src.from == "product") return product(message);
  if (src.from == "quantity") {
    std::optional<long> q = quantity(message);
    // Never empty, so even an optional quantity argument is sent, as 1, when the message names no
    // number.
    return q ? std::to_string(*q) : "1";
  }
  if (src.from == "slot") return slot(message);
  // a named pattern: its first group
  std::string v;
  if (RE2::PartialMatch(message, *named_.at(src.name), &v)) return trimPunct(v);
  return "";
}

// The product phrase: the message's words less filler, units and numbers.
std::string Model::product(const std::string& segment) const {
  // Filler is compared word by word, so an entry of several words removes nothing. With "please"
  // as filler, "2 honey please" gives "honey".
  std::vector<std::string> kept;
  for (const std::string& w : Words(segment)) {
    if (isDigits(w) || numbers_.count(w) != 0) continue;
    if (std::find(filler_.begin(), filler_.end(), w) != filler_.end()) continue;
    kept.push_back(w);
  }
  return base::Join(kept, " ");
}

// The first number in the segment, as digits or as a number word.
std::optional<long> Model::quantity(const std::string& segment) const {
  for (const std::string& w : Words(segment)) {
    // Nine digits at most, 999999999, fit a 32-bit long; a longer run is passed over and the
    // search goes on with the next word.
    if (isDigits(w) && w.size() <= 9) return std::stol(w);
    if (auto it = numbers_.find(w); it != numbers_.end()) return it->second;
  }
  return std::nullopt;
}

// A slot: its number ("slot 2"), else the day, time range and part of day
// the message names ("saturday 10-12", "monday evening").
std::string Model::slot(const std::string& message) const {
  std::string v;
  // The names "slot_number" and "time_range" are fixed here; a file that lacks either pattern just
  // skips that step.
  if (auto it = named_.find("slot_number"); it != named_.end() && RE2::PartialMatch(message, *it->second, &v)) {
    return v;
  }
  std::vector<std::string> days, parts;
  for (const std::string& w : Words(message)) {
    if (auto d = days_.find(w); d != days_.end()) days.push_back(d->second);
    if (std::find(day_parts_.begin(), day_parts_.end(), w) != day_parts_.end()) parts.push_back(w);
  }
  // The order is fixed whatever the message's own: days, time range, then parts of day. If
  // "monday" maps to itself and "evening" is a day part, "evening, monday" gives "monday evening".
  // With none found the result is empty, which arguments treats as missing.
  std::vector<std::string> out = days;
  if (auto it = named_.find("time_range"); it != named_.end() && RE2::PartialMatch(message, *it->second, &v)) {
    out.push_back(base::ToLowerAscii(std::string(base::TrimSpace(v))));
  }
  out.insert(out.end(), parts.begin(), parts.end());
  return base::Join(out, " ");
}

}  // namespace llama_stub
