// A small template engine in the style of Go's text/template, with an HTML
// mode that escapes every inserted value for its place in the document.
//
// A template set is parsed once from one text holding a main template and
// any number of {{define "name"}}...{{end}} definitions, with the custom
// functions registered before parsing:
//
//   TemplateOptions opts;
//   opts.funcs["inc"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
//     if (Error e = CheckTemplateArgs(a, 1)) return e;
//     Result<int64_t> n = a[0].ToInt();
//     if (!n) return n.error();
//     return TemplateValue(*n + 1);
//   };
//   auto set = TemplateSet::Parse("r", text, opts);   // Result<shared_ptr<...>>
//   Result<std::string> out = (*set)->Execute("cart", data);
//
// Language: {{.}} {{.Key}} {{.A.B}} {{$}} {{$x := pipe}} {{$x = pipe}}
// {{if p}} {{else if p}} {{else with p}} {{else}} {{end}}, {{with p}},
// {{range p}} / {{range $i, $e := p}} with {{else}}, {{break}},
// {{continue}}, {{template "n" p}}, {{block "n" p}}...{{end}},
// {{define "n"}}...{{end}}, function calls `f a b`, parenthesised calls,
// pipelines `a | f b`, literals (integers, floats, 'c', "quoted",
// `raw`, true, false, nil), comments {{/* */}}, trim markers {{- and -}}.
// Built-in functions: and or not len index print printf println html js
// urlquery eq ne lt le gt ge (eq takes several arguments: true when the
// first equals any other). A custom function of the same name wins.
//
// Values: the data is a `TemplateValue` (null, bool, integer, float, text,
// list, map with text keys, or a record whose fields and zero-argument
// methods are looked up by name through `TemplateRecord`). A missing map key
// and a field of null give null, which prints as empty text. A value is
// true unless it is null, false, 0, 0.0, "" or an empty list or map.
// Integers print in decimal, floats like Go's %v, texts as they are.
//
// Modes: text mode writes the template text byte for byte with the values
// as printed. HTML mode tracks where in the HTML each action sits and
// escapes accordingly: element text and attribute values (HTML entities),
// unquoted attribute values (also blanks and quotes), attribute names
// (letters and digits only), URL attributes (unsafe schemes such as
// javascript: become "#ZgotmplZ"; the rest is percent-encoded), <script>
// and on* attributes (JavaScript literals and string escapes), <style> and
// style attributes (a conservative value filter), and HTML comments (the
// value is dropped). A value made with TemplateValue::SafeHTML is written
// unescaped in element text (and escaped anywhere else). HTML comments in
// the template text are kept; the functions html, js and urlquery escape
// once more on top of the contextual escaping, so pages do not need them.
//
// Errors: a parse error reads "template: NAME:LINE: message" (NAME is the
// set's name); an execution error reads
// "template: NAME:LINE:COL: executing "DEF" at <action>: message" and
// fails the whole rendering (no partial output is returned).
//
// Thread-safety: a parsed TemplateSet is immutable; any number of threads may
// execute it at once. TemplateValues are immutable and cheap to copy (lists,
// maps and records are shared). Custom functions and records must be safe
// to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace base {

class TemplateValue;
class TemplateRecord;

// A list value.
using TemplateList = std::vector<TemplateValue>;
// A map value; keys are sorted, as `range` visits them.
using TemplateMap = std::map<std::string, TemplateValue, std::less<>>;

// A dynamic value given to or made by a template.
class TemplateValue {
 public:
  // What a value holds.
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap, kRecord };

  // Null.
  TemplateValue() = default;
  TemplateValue(std::nullptr_t) {}  // NOLINT: implicit by design
  TemplateValue(bool b) : v_(b) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  TemplateValue(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  TemplateValue(T f) : v_(static_cast<double>(f)) {}  // NOLINT
  TemplateValue(const char* s) : v_(std::string(s)) {}   // NOLINT
  TemplateValue(std::string s) : v_(std::move(s)) {}     // NOLINT
  TemplateValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  TemplateValue(TemplateList l);                           // NOLINT
  TemplateValue(TemplateMap m);                            // NOLINT
  TemplateValue(std::shared_ptr<const TemplateRecord> r);  // NOLINT

  // Text that HTML mode writes unescaped in element text (a page body
  // rendered by another template, for example).
  static TemplateValue SafeHTML(std::string html);
  // A record whose fields are answered by `field` (nullopt: no such field).
  // `type_name` names the record in error messages.
  static TemplateValue Record(std::string type_name,
                              std::function<std::optional<TemplateValue>(std::string_view)> field);
  // The value of a JSON document: objects become maps, arrays lists,
  // integral numbers integers and other numbers floats.
  static TemplateValue FromJson(const Json& j);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  // True for a value made by SafeHTML.
  bool is_safe_html() const { return safe_html_; }

  // Direct access; each requires the matching kind.
  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const TemplateList& list() const { return *std::get<std::shared_ptr<const TemplateList>>(v_); }
  const TemplateMap& map() const { return *std::get<std::shared_ptr<const TemplateMap>>(v_); }
  const TemplateRecord& record() const { return *std::get<std::shared_ptr<const TemplateRecord>>(v_); }

  // Conversions for functions; the error names the kind that was given
  // ("expected integer; found text").
  Result<int64_t> ToInt() const;     // integers only
  Result<double> ToFloat() const;    // integers and floats
  Result<std::string> ToText() const;  // texts only

  // The truth used by if, with, and, or, not.
  bool Truth() const;
  // The text an action prints: null "", bool "true"/"false", integers in
  // decimal, floats like Go's %v, texts as they are, lists "[a b]", maps
  // "map[k:v]", records "{TypeName}".
  std::string String() const;
  // Name of the kind for messages: "nil", "bool", "int", "float64",
  // "string", "list", "map", or the record's type name.
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const TemplateList>,
               std::shared_ptr<const TemplateMap>, std::shared_ptr<const TemplateRecord>>
      v_;
  bool safe_html_ = false;  // made by SafeHTML
};

// A value with named fields and zero-argument methods (an order, a product).
class TemplateRecord {
 public:
  virtual ~TemplateRecord() = default;
  // Name used in error messages ("Order").
  virtual std::string TypeName() const = 0;
  // The field or method result `name`: nullopt when the record has no such
  // name; an error when a method fails (the rendering then fails).
  virtual std::optional<Result<TemplateValue>> Field(std::string_view name) const = 0;
};

// Arguments of a template function, in call order (a piped value last).
using TemplateArgs = std::vector<TemplateValue>;
// A template function: must be thread-safe. An error fails the rendering
// with "error calling NAME: message".
using TemplateFunc = std::function<Result<TemplateValue>(const TemplateArgs&)>;
// Custom functions by name.
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

// An error unless `args` has exactly `want` elements ("wrong number of
// args: want 2 got 1"); for use at the top of template functions.
Error CheckTemplateArgs(const TemplateArgs& args, size_t want);

// How output is written.
enum class TemplateMode {
  kText,  // no escaping
  kHTML,  // contextual HTML escaping of every inserted value
};

// Parse options.
struct TemplateOptions {
  TemplateMode mode = TemplateMode::kText;  // output mode
  TemplateFuncs funcs;                      // custom functions by name
};

// A parsed, immutable set of named templates.
class TemplateSet {
 public:
  // Parses `text`: its top level becomes the template `name`, each define
  // and block a template of its own. Calls of functions that neither the
  // built-ins nor `options.funcs` define, undefined variables, unbalanced
  // actions and two definitions of one name are errors.
  static Result<std::shared_ptr<const TemplateSet>> Parse(std::string name, std::string_view text,
                                                          TemplateOptions options = {});

  // Renders the template `name` with `data` as dot and $. Fails on an
  // unknown name or any execution error; the output is then discarded.
  Result<std::string> Execute(std::string_view name, const TemplateValue& data) const;

  // True when the set holds a template `name`.
  bool Defines(std::string_view name) const;
  // Names of the templates, sorted.
  std::vector<std::string> Names() const;
  // The set's name (given to Parse).
  const std::string& name() const { return name_; }

  struct Impl;  // parse trees and functions (defined in tree.h)
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

 private:
  TemplateSet();
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

namespace template_detail {

// The HTML context tracker behind HTML mode: it reads the output as it is
// written and escapes each inserted value for the place it lands in.
class HtmlEscaper {
 public:
  HtmlEscaper();
  ~HtmlEscaper();
  HtmlEscaper(const HtmlEscaper&) = delete;
  HtmlEscaper& operator=(const HtmlEscaper&) = delete;
  // Template text written to the output: advances the context.
  void Literal(std::string_view text);
  // The escaped form of `v` for the current context (also advances the
  // context over it, as it will be written).
  std::string Value(const TemplateValue& v);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// Escapers, also used as the built-in functions html, js and urlquery.
std::string HtmlEscape(std::string_view s);      // & < > " ' + NUL
std::string JsEscape(std::string_view s);        // for inside JS strings
std::string UrlQueryEscape(std::string_view s);  // query component, blank as "+"

}  // namespace template_detail

}  // namespace base
