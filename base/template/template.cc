// Template values, the lexer, the parser and the executor. The HTML context
// tracker lives in template_html.cc.

#include "base/template/template.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

// ---------------------------------------------------------------------------
// Values

namespace {

// Adapts a plain lookup function to the TemplateRecord interface, so that TemplateValue::Record
// needs no subclass per type. An empty optional from the function means that the field does not
// exist, which Exec::Field turns into an error; a null value inside the optional is a field that
// exists and is empty.
class LambdaRecord : public TemplateRecord {
 public:
  LambdaRecord(std::string type, std::function<std::optional<TemplateValue>(std::string_view)> f)
      : type_(std::move(type)), f_(std::move(f)) {}
  std::string TypeName() const override { return type_; }
  std::optional<Result<TemplateValue>> Field(std::string_view name) const override {
    std::optional<TemplateValue> v = f_(name);
    if (!v) return std::nullopt;
    return Result<TemplateValue>(std::move(*v));
  }

 private:
  std::string type_;
  std::function<std::optional<TemplateValue>(std::string_view)> f_;
};

}  // namespace

// Lists and maps are held through a shared pointer to const, so copying a value shares the
// container and nobody can change it behind another holder's back. The executor relies on this
// when it copies values into variables and arguments.
TemplateValue::TemplateValue(TemplateList l) : v_(std::make_shared<const TemplateList>(std::move(l))) {}
TemplateValue::TemplateValue(TemplateMap m) : v_(std::make_shared<const TemplateMap>(std::move(m))) {}
// A null pointer leaves v_ at its default, so the kind is never kRecord without a record behind it
// and record() can be used after a check of the kind alone.
TemplateValue::TemplateValue(std::shared_ptr<const TemplateRecord> r) {
  if (r) v_ = std::move(r);
}

// The mark belongs to this one value and not to its characters: text that is later built from it
// by printing or joining is a new value without the mark.
TemplateValue TemplateValue::SafeHTML(std::string html) {
  TemplateValue v(std::move(html));
  v.safe_html_ = true;
  return v;
}

TemplateValue TemplateValue::Record(std::string type_name,
                                    std::function<std::optional<TemplateValue>(std::string_view)> field) {
  return TemplateValue(std::shared_ptr<const TemplateRecord>(
      std::make_shared<LambdaRecord>(std::move(type_name), std::move(field))));
}

// Converts a JSON tree recursively, copying strings and containers, so the result does not depend
// on j staying alive. Binary and discarded values have no counterpart here and become null.
TemplateValue TemplateValue::FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Template integers are signed 64-bit. An unsigned number above 9223372036854775807 becomes
      // a float, which keeps its size but may lose low digits; a plain cast would turn it
      // negative.
      if (u > static_cast<uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::array: {
      TemplateList l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJson(e));
      return l;
    }
    case Json::value_t::object: {
      TemplateMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return m;
    }
    case Json::value_t::binary: return {};
  }
  return {};
}

// These names show up in error messages and in printf diagnostics such as "%!d(string=x)", and %T
// prints them, so changing one changes template output. A record supplies its own name.
std::string TemplateValue::TypeName() const {
  switch (kind()) {
    case Kind::kNull: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kText: return "string";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return record().TypeName();
  }
  return "?";
}

// The conversion is strict: a float is refused even when it is whole, such as 3.0, and text is
// never parsed. ToFloat is the wider one and accepts both number kinds.
Result<int64_t> TemplateValue::ToInt() const {
  if (kind() == Kind::kInt) return int_value();
  return Error::Format("expected integer; found {}", TypeName());
}

Result<double> TemplateValue::ToFloat() const {
  if (kind() == Kind::kFloat) return float_value();
  if (kind() == Kind::kInt) return static_cast<double>(int_value());
  return Error::Format("expected number; found {}", TypeName());
}

Result<std::string> TemplateValue::ToText() const {
  if (kind() == Kind::kText) return text();
  return Error::Format("expected string; found {}", TypeName());
}

// Decides if, with, and, or and not. Zero, empty text, empty containers and null are false; a
// record is true whatever its fields hold. Text is tested for length only, so "0" and "false" are
// both true.
bool TemplateValue::Truth() const {
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return bool_value();
    case Kind::kInt: return int_value() != 0;
    case Kind::kFloat: return float_value() != 0;
    case Kind::kText: return !text().empty();
    case Kind::kList: return !list().empty();
    case Kind::kMap: return !map().empty();
    case Kind::kRecord: return true;
  }
  return false;
}

namespace {

// Go's %v; `nil_text` is what null prints as.
void AppendValue(std::string& out, const TemplateValue& v, std::string_view nil_text) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::kNull: out += nil_text; return;
    case K::kBool: out += v.bool_value() ? "true" : "false"; return;
    case K::kInt: out += fmt::format("{}", v.int_value()); return;
    case K::kFloat: out += FormatFloat(v.float_value()); return;
    case K::kText: out += v.text(); return;
    // Elements are separated by one blank and printed recursively without quotes, so [1, "a b",
    // null] becomes "[1 a b <nil>]". Nested nulls print as "<nil>" whatever nil_text says, because
    // nil_text applies to the outermost value alone.
    case K::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, e, "<nil>");
      }
      out += ']';
      return;
    }
    case K::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e, "<nil>");
      }
      out += ']';
      return;
    }
    // A record prints as its type name in braces. Its fields can be looked up by name but not
    // listed, so there is nothing more to show.
    case K::kRecord: out += '{' + v.record().TypeName() + '}'; return;
  }
}

std::string GoString(const TemplateValue& v) {
  std::string s;
  AppendValue(s, v, "<nil>");
  return s;
}

}  // namespace

// This is how an action prints in text mode. A missing value at the top leaves nothing in the
// output, while GoString, which serves printf and its diagnostics, writes "<nil>" for it.
std::string TemplateValue::String() const {
  std::string s;
  AppendValue(s, *this, "");
  return s;
}

// Meant for custom functions, which get their operands unchecked from Exec::CallFunc. A default
// Error stands for success and tests as false, so callers can write "if (Error e =
// CheckTemplateArgs(args, 2)) return e;".
Error CheckTemplateArgs(const TemplateArgs& args, size_t want) {
  if (args.size() == want) return {};
  return Error::Format("wrong number of args: want {} got {}", want, args.size());
}

// ---------------------------------------------------------------------------
// printf

namespace {

// The parsed form of one printf directive. Sprintf makes a fresh one per percent sign, so flags do
// not carry over from one directive to the next. Negative width and precision stand for "not
// given", which differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Applies the width as the last step, counted in runes so that text outside ASCII lines up. With
// minus set the blanks go right and zero is ignored, since zeros behind the digits would change
// the number. The numeric argument tells whether zero filling is allowed at all; for text the flag
// has no effect.
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t w = static_cast<size_t>(sp.width);
  size_t n = RuneCount(body);
  if (n >= w) return body;
  size_t fill = w - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Skips a sign and then a base prefix, so that zeros land in front of the digits: "+7" at
    // width 5 becomes "+0007". A compare with at equal to the length is valid and finds no match.
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (body.compare(at, 2, "0x") == 0 || body.compare(at, 2, "0X") == 0) at += 2;
    return body.substr(0, at) + std::string(fill, '0') + body.substr(at);
  }
  return std::string(fill, ' ') + body;
}

// The order settles the conflicts: a minus sign beats both flags, and plus beats space. The digits
// passed along with it must come from the magnitude, or a negative number would get two signs.
std::string SignPrefix(bool neg, const Spec& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

std::string FloatSpecial(double x, const Spec& sp) {
  (void)sp;
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-Inf" : "+Inf";
}

std::string FormatFloatVerb(double x, char verb, const Spec& sp) {
  // Infinities and NaN leave before the switch, because precision and digit handling below apply
  // to finite numbers.
  if (!std::isfinite(x)) return FloatSpecial(x, sp);
  bool neg = std::signbit(x);
  double a = std::fabs(x);
  std::string digits;
  switch (verb) {
    case 'f':
    // Without a precision, six decimals are printed: 1.5 gives "1.500000", while "%+.2f" gives
    // "+1.50".
    case 'F': digits = fmt::format("{:.{}f}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'e': digits = fmt::format("{:.{}e}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'E': digits = fmt::format("{:.{}E}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'g':
    case 'G':
    case 'v':
      if (sp.prec < 0) {
        // With no precision, %g and %v share FormatFloat with AppendValue, so a float reads the
        // same in printf and in a plain action.
        digits = FormatFloat(a);
      } else {
        digits = fmt::format("{:.{}g}", a, sp.prec == 0 ? 1 : sp.prec);
      }
      if (verb == 'G') digits = ToUpperAscii(digits);
      break;
    default: break;
  }
  return SignPrefix(neg, sp) + digits;
}

std::string FormatIntVerb(int64_t i, char verb, const Spec& sp) {
  bool neg = i < 0;
  // The magnitude is taken in uint64_t, where wrapping is defined: for -5 the inverted bits are
  // those of 4, and adding one gives 5. Negating the signed value instead would overflow for the
  // smallest int64_t.
  uint64_t u = neg ? (~static_cast<uint64_t>(i) + 1) : static_cast<uint64_t>(i);
  std::string digits;
  switch (verb) {
    case 'd':
    case 'v': digits = fmt::format("{}", u); break;
    case 'x': digits = (sp.sharp ? "0x" : "") + fmt::format("{:x}", u); break;
    case 'X': digits = (sp.sharp ? "0X" : "") + fmt::format("{:X}", u); break;
    case 'o': digits = (sp.sharp ? "0" : "") + fmt::format("{:o}", u); break;
    case 'b': digits = fmt::format("{:b}", u); break;
    default: break;
  }
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    // For an integer the precision is the least number of digits. "%.5d" with -42 pads "42" to
    // "00042" and then adds the sign, which is not counted.
    digits = std::string(static_cast<size_t>(sp.prec) - digits.size(), '0') + digits;
  }
  return SignPrefix(neg, sp) + digits;
}

// Wrong verbs are reported inside the output, so a bad format never makes the template fail. Null
// has no type worth naming and gets the short form, such as "%!d(<nil>)".
std::string BadVerb(char verb, const TemplateValue& v) {
  if (v.is_null()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, v.TypeName(), GoString(v));
}

// For text the precision is a maximum, counted in runes so that no character is split: "%.2s" of
// "abc" gives "ab". FormatOne cuts before it pads, so "%5.2s" yields three blanks and "ab".
std::string TruncPrec(std::string s, const Spec& sp) {
  if (sp.prec >= 0) return std::string(TruncateRunes(s, static_cast<size_t>(sp.prec)));
  return s;
}

// Chooses the rendering by verb first and by kind second. Each accepted pair ends in Pad, whose
// last argument says whether zero filling applies; each refused pair ends in BadVerb, which
// ignores width and flags.
std::string FormatOne(char verb, const Spec& sp, const TemplateValue& v) {
  using K = TemplateValue::Kind;
  K k = v.kind();
  switch (verb) {
    case 'v':
      if (k == K::kInt) return Pad(FormatIntVerb(v.int_value(), 'd', sp), sp, true);
      if (k == K::kFloat) return Pad(FormatFloatVerb(v.float_value(), 'v', sp), sp, true);
      return Pad(GoString(v), sp, false);
    case 's':
      if (k == K::kText) return Pad(TruncPrec(v.text(), sp), sp, false);
      if (k == K::kList || k == K::kMap) return Pad(GoString(v), sp, false);
      return BadVerb(verb, v);
    case 'q':
      if (k == K::kText) return Pad(Quote(v.text()), sp, false);
      if (k == K::kInt) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(v.int_value()));
        std::string q = Quote(r);
        // Quote always wraps its result in double quotes, so dropping the first and last byte
        // leaves the escaped character, ready to be put between single quotes.
        std::string inner = q.substr(1, q.size() - 2);
        if (inner == "\\\"") inner = "\"";  // a double quote needs no escape between single quotes
        if (inner == "'") inner = "\\'";
        return Pad("'" + inner + "'", sp, false);
      }
      return BadVerb(verb, v);
    case 'd':
    case 'o':
    case 'b':
      if (k == K::kInt) return Pad(FormatIntVerb(v.int_value(), verb, sp), sp, true);
      return BadVerb(verb, v);
    case 'x':
    case 'X':
      if (k == K::kInt) return Pad(FormatIntVerb(v.int_value(), verb, sp), sp, true);
      if (k == K::kText) {
        std::string out;
        // Works on bytes and not on runes, two digits each: "hi" gives "6869". The loop variable
        // is unsigned so that bytes from 0x80 up do not turn into negative numbers.
        for (unsigned char c : v.text()) out += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return Pad(out, sp, false);
      }
      return BadVerb(verb, v);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      // Integers are accepted too: a template's literal 3 is an integer.
      if (k == K::kFloat || k == K::kInt) {
        double x = k == K::kFloat ? v.float_value() : static_cast<double>(v.int_value());
        return Pad(FormatFloatVerb(x, verb, sp), sp, true);
      }
      return BadVerb(verb, v);
    case 't':
      if (k == K::kBool) return Pad(v.bool_value() ? "true" : "false", sp, false);
      return BadVerb(verb, v);
    case 'c':
      if (k == K::kInt) {
        std::string r;
        // The integer is taken as a code point and encoded, so 65 prints as "A". The width then
        // counts it as a character and not by its bytes.
        AppendRune(r, static_cast<uint32_t>(v.int_value()));
        return Pad(r, sp, false);
      }
      return BadVerb(verb, v);
    case 'T': return Pad(v.TypeName(), sp, false);
    default: return BadVerb(verb, v);
  }
}

// Go's fmt.Sprintf over template values.
std::string Sprintf(std::string_view f, const TemplateArgs& args, size_t first) {
  std::string out;
  // printf passes its own argument list with first set to 1, since the format sits in args[0] and
  // must not be taken for an operand.
  size_t ai = first;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out += c;
      i++;
      continue;
    }
    i++;
    if (i >= f.size()) {
      // Breaking out still reaches the check for extra operands below, so a lone "%" followed by
      // an unused operand reports both problems.
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Shared by width and precision. Capturing ai by reference matters: a star takes its value
    // from the same sequence as the verbs, so "%*d" uses two operands, the width first. Without a
    // star or digits the target is left as it was.
    auto read_num = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (ai < args.size() && args[ai].kind() == TemplateValue::Kind::kInt) {
          *dst = static_cast<int>(args[ai].int_value());
          if (*dst < 0) {
            sp.minus = true;
            *dst = -*dst;
          }
        }
        ai++;
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        int n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // The cap applies after every digit, so the largest intermediate value is 10000009 and
          // cannot overflow an int.
          n = std::min(n * 10 + (f[i] - '0'), 1000000);
          i++;
        }
        *dst = n;
      }
    };
    read_num(&sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" prints one percent sign and uses no operand. Flags or a width in between are read and
    // dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (ai >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    out += FormatOne(verb, sp, args[ai++]);
  }
  // Example: the format "%d" with the operands 1 and "x" prints "1%!(EXTRA string=x)".
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size(); k++) {
      if (k > ai) out += ", ";
      out += args[k].TypeName() + "=" + GoString(args[k]);
    }
    out += ")";
  }
  return out;
}

// Go's fmt.Sprint: a blank between operands when neither is a text.
std::string Sprint(const TemplateArgs& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    bool is_text = args[i].kind() == TemplateValue::Kind::kText;
    // Looks at both neighbours: the operands 1, 2, "a", 3 print as "1 2a3". Sprintln separates
    // every pair, whatever the kinds.
    if (i > 0 && !is_text && args[i - 1].kind() != TemplateValue::Kind::kText) out += ' ';
    AppendValue(out, args[i], "<nil>");
  }
  return out;
}

std::string Sprintln(const TemplateArgs& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i], "<nil>");
  }
  out += '\n';
  return out;
}

// The escaping functions print their operands like print, except that a
// single text is taken as it is.
std::string EscaperInput(const TemplateArgs& args) {
  if (args.size() == 1 && args[0].kind() == TemplateValue::Kind::kText) return args[0].text();
  return Sprint(args);
}

// ---------------------------------------------------------------------------
// Comparisons

enum class Basic { kNull, kBool, kNumber, kText, kOther };

// Groups the kinds for comparison. Integers and floats fall into one group, which lets eq and lt
// mix them; lists, maps and records are kOther and cannot be compared.
Basic BasicOf(const TemplateValue& v) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::kNull: return Basic::kNull;
    case K::kBool: return Basic::kBool;
    case K::kInt:
    case K::kFloat: return Basic::kNumber;
    case K::kText: return Basic::kText;
    default: return Basic::kOther;
  }
}

// -1, 0, 1 for two numbers; ints compare exactly.
int CompareNumbers(const TemplateValue& a, const TemplateValue& b) {
  using K = TemplateValue::Kind;
  if (a.kind() == K::kInt && b.kind() == K::kInt) {
    return a.int_value() < b.int_value() ? -1 : (a.int_value() > b.int_value() ? 1 : 0);
  }
  // Both operands are known to be numbers here, as Equal and Less check the group first, so
  // ToFloat cannot fail and its result may be dereferenced unchecked. A mixed pair is compared as
  // doubles, so 3 equals 3.0.
  double x = *a.ToFloat(), y = *b.ToFloat();
  return x < y ? -1 : (x > y ? 1 : 0);
}

Result<bool> Equal(const TemplateValue& a, const TemplateValue& b) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kOther || kb == Basic::kOther) {
    // Comparing a list, map or record with null is answered with false and not with an error, so a
    // template can test such a value against nil. Two containers, even the same one, are an error.
    if (ka == Basic::kNull || kb == Basic::kNull) return false;
    return Error::Format("non-comparable type {}", (ka == Basic::kOther ? a : b).TypeName());
  }
  // Null equals null and nothing else: against 0 or empty text the answer is false, without the
  // complaint about incompatible types.
  if (ka == Basic::kNull || kb == Basic::kNull) return ka == kb;
  if (ka != kb) return Error::New("incompatible types for comparison");
  switch (ka) {
    case Basic::kBool: return a.bool_value() == b.bool_value();
    case Basic::kNumber: return CompareNumbers(a, b) == 0;
    case Basic::kText: return a.text() == b.text();
    default: return false;
  }
}

// Orders numbers by size and text by bytes. Both operands are checked before they are compared
// with each other, so a bool or null gives "invalid type" and a number against text gives
// "incompatible types".
Result<bool> Less(const TemplateValue& a, const TemplateValue& b) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka != Basic::kNumber && ka != Basic::kText) return Error::New("invalid type for comparison");
  if (kb != Basic::kNumber && kb != Basic::kText) return Error::New("invalid type for comparison");
  if (ka != kb) return Error::New("incompatible types for comparison");
  if (ka == Basic::kNumber) return CompareNumbers(a, b) < 0;
  return a.text() < b.text();
}

// ---------------------------------------------------------------------------
// Built-in functions (and, or are evaluated lazily by the executor)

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

const std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"and", kAnd},     {"or", kOr},       {"not", kNot},   {"len", kLen},         {"index", kIndex},
    {"print", kPrint}, {"printf", kPrintf}, {"println", kPrintln}, {"html", kHtml}, {"js", kJs},
    {"urlquery", kUrlquery}, {"eq", kEq}, {"ne", kNe},     {"lt", kLt},           {"le", kLe},
    {"gt", kGt},       {"ge", kGe},
};

// Runs at parse time only. Parser::Term stores the result in the ArgNode, so execution does not
// look names up again.
Builtin FindBuiltin(std::string_view name) {
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return kNone;
}

// Each further operand indexes into the result of the previous one: index x 1 "a" takes element 1
// of x and then its entry "a". With no index at all, x itself is returned.
Result<TemplateValue> IndexValue(const TemplateValue& x, const TemplateArgs& args) {
  TemplateValue cur = x;
  for (size_t i = 1; i < args.size(); i++) {
    const TemplateValue& ix = args[i];
    switch (cur.kind()) {
      case TemplateValue::Kind::kList: {
        if (ix.kind() != TemplateValue::Kind::kInt) {
          return Error::Format("cannot index slice/array with type {}", ix.TypeName());
        }
        int64_t n = ix.int_value();
        // The sign is checked first, because the cast for the comparison with the size would turn
        // a negative index into a huge one.
        if (n < 0 || static_cast<uint64_t>(n) >= cur.list().size()) {
          return Error::Format("index out of range: {}", n);
        }
        // The element is copied to a local before cur is overwritten, so the assignment does not
        // read from a container that cur is letting go of at the same moment. The map case does
        // the same.
        TemplateValue next = cur.list()[static_cast<size_t>(n)];
        cur = std::move(next);
        break;
      }
      case TemplateValue::Kind::kText: {
        if (ix.kind() != TemplateValue::Kind::kInt) {
          return Error::Format("cannot index string with type {}", ix.TypeName());
        }
        int64_t n = ix.int_value();
        if (n < 0 || static_cast<uint64_t>(n) >= cur.text().size()) {
          return Error::Format("index out of range: {}", n);
        }
        // Indexing text yields the byte as an integer from 0 to 255, not a character: index "abc"
        // 1 is 98. The cast to unsigned char keeps high bytes from becoming negative.
        cur = static_cast<int64_t>(static_cast<unsigned char>(cur.text()[static_cast<size_t>(n)]));
        break;
      }
      case TemplateValue::Kind::kMap: {
        if (ix.kind() != TemplateValue::Kind::kText) {
          return Error::Format("value has type {}; should be string", ix.TypeName());
        }
        auto it = cur.map().find(ix.text());
        // A missing key gives null and not an error, in line with how Exec::Field treats maps.
        TemplateValue next = it == cur.map().end() ? TemplateValue() : it->second;
        cur = std::move(next);
        break;
      }
      case TemplateValue::Kind::kNull: return Error::New("index of untyped nil");
      default: return Error::Format("can't index item of type {}", cur.TypeName());
    }
  }
  return cur;
}

// Runs a built-in on operands that are already evaluated. Errors are returned bare; Exec::CallFunc
// adds the function name and EvalCommand the place. kAnd and kOr land in the default branch,
// because the executor must handle them before their operands are evaluated.
Result<TemplateValue> CallBuiltin(Builtin b, const TemplateArgs& args) {
  auto want = [&](size_t n) -> Error {
    if (args.size() != n) return Error::Format("wrong number of args: want {} got {}", n, args.size());
    return {};
  };
  switch (b) {
    case kNot:
      if (Error e = want(1)) return e;
      return TemplateValue(!args[0].Truth());
    case kLen: {
      if (Error e = want(1)) return e;
      const TemplateValue& v = args[0];
      switch (v.kind()) {
        // The length of text is its number of bytes, which matches what index accepts as positions
        // in text.
        case TemplateValue::Kind::kText: return TemplateValue(v.text().size());
        case TemplateValue::Kind::kList: return TemplateValue(v.list().size());
        case TemplateValue::Kind::kMap: return TemplateValue(v.map().size());
        default: return Error::Format("len of type {}", v.TypeName());
      }
    }
    case kIndex:
      if (args.empty()) return Error::New("wrong number of args: want at least 1 got 0");
      return IndexValue(args[0], args);
    case kPrint: return TemplateValue(Sprint(args));
    case kPrintln: return TemplateValue(Sprintln(args));
    case kPrintf: {
      if (args.empty()) return Error::New("wrong number of args: want at least 1 got 0");
      if (args[0].kind() != TemplateValue::Kind::kText) {
        return Error::Format("format must be a string; found {}", args[0].TypeName());
      }
      return TemplateValue(Sprintf(args[0].text(), args, 1));
    }
    case kHtml: return TemplateValue(template_detail::HtmlEscape(EscaperInput(args)));
    case kJs: return TemplateValue(template_detail::JsEscape(EscaperInput(args)));
    case kUrlquery: return TemplateValue(template_detail::UrlQueryEscape(EscaperInput(args)));
    case kEq: {
      if (args.size() < 2) return Error::New("missing argument for comparison");
      // The first operand is compared with each of the others, and one match is enough: eq 3 1 3
      // is true. The loop stops at the match, so an incompatible operand raises an error only when
      // it comes before it.
      for (size_t i = 1; i < args.size(); i++) {
        auto r = Equal(args[0], args[i]);
        if (!r) return r.error();
        if (*r) return TemplateValue(true);
      }
      return TemplateValue(false);
    }
    case kNe: {
      if (Error e = want(2)) return e;
      auto r = Equal(args[0], args[1]);
      if (!r) return r.error();
      return TemplateValue(!*r);
    }
    case kLt:
    case kLe:
    case kGt:
    case kGe: {
      if (Error e = want(2)) return e;
      // a > b is b < a; a >= b is not a < b (once the kinds are known good).
      const TemplateValue& x = (b == kGt || b == kLe) ? args[1] : args[0];
      const TemplateValue& y = (b == kGt || b == kLe) ? args[0] : args[1];
      auto r = Less(x, y);
      if (!r) return r.error();
      return TemplateValue((b == kLt || b == kGt) ? *r : !*r);
    }
    default: return Error::New("not a function");
  }
}

// ---------------------------------------------------------------------------
// Lexer

enum class Tok {
  kText,
  kLeft,
  kRight,
  kSpace,
  kIdent,
  kKeyword,
  kField,
  kVar,
  kString,
  kChar,
  kNumber,
  kBool,
  kNil,
  kDot,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// Tokens own their text, since literals are decoded and differ from the source. The offsets always
// refer to the source, so messages can name the line and quote the original spelling.
struct Token {
  Tok t;
  std::string val;  // text, name, decoded string literal, number text
  size_t pos;       // byte offset in the source
  size_t end;       // offset just past the token
};

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Any byte from 0x80 up counts as a letter, so names in UTF-8 work without being decoded; which
// characters they are is not checked.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsKeyword(std::string_view s) {
  static const std::string_view kw[] = {"block", "break", "continue", "define", "else",
                                        "end",   "if",    "range",    "template", "with"};
  return std::find(std::begin(kw), std::end(kw), s) != std::end(kw);
}

// Holds an offset only. TemplateSet::Parse turns it into a line number, because the lexer does not
// know the template's name.
struct LexError {
  std::string msg;
  size_t pos;
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // Lexes the whole input; on failure returns the error.
  std::optional<LexError> Run(std::vector<Token>* out) {
    out_ = out;
    size_t pos = 0;
    bool trim_next = false;
    while (true) {
      size_t idx = s_.find("{{", pos);
      size_t text_end = idx == std::string_view::npos ? s_.size() : idx;
      size_t ts = pos, te = text_end;
      // A trim marker needs a blank after the minus sign, which is what separates "{{- 3}}" from
      // the negative number in "{{-3}}".
      bool left_trim = idx != std::string_view::npos && idx + 3 < s_.size() && s_[idx + 2] == '-' &&
                       IsSpaceChar(s_[idx + 3]);
      if (trim_next) {
        while (ts < te && IsSpaceChar(s_[ts])) ts++;
      }
      if (left_trim) {
        while (te > ts && IsSpaceChar(s_[te - 1])) te--;
      }
      // Text that is empty, or trimmed to nothing, makes no token. In "a  {{- 1 -}}  b" the two
      // text tokens are "a" and "b".
      if (te > ts) out->push_back({Tok::kText, std::string(s_.substr(ts, te - ts)), ts, te});
      if (idx == std::string_view::npos) break;
      size_t a = idx + 2 + (left_trim ? 2 : 0);
      // A comment fills its whole action.
      size_t c = a;
      if (left_trim) {
        while (c < s_.size() && IsSpaceChar(s_[c])) c++;
      }
      // A comment has to start directly behind the delimiter, or behind the trim marker and its
      // blanks. It leaves no token at all, but still ends the text before it and can trim on both
      // sides.
      if (s_.compare(c, 2, "/*") == 0) {
        size_t close = s_.find("*/", c + 2);
        if (close == std::string_view::npos) return LexError{"unclosed comment", idx};
        size_t after = close + 2;
        if (s_.compare(after, 2, "}}") == 0) {
          pos = after + 2;
          // Must be reset here, or a trim request from an earlier action would also strip the text
          // behind this comment.
          trim_next = false;
        } else if (after < s_.size() && IsSpaceChar(s_[after]) && s_.compare(after + 1, 3, "-}}") == 0) {
          pos = after + 4;
          trim_next = true;
        } else {
          return LexError{"comment ends before closing delimiter", close};
        }
        continue;
      }
      out->push_back({Tok::kLeft, "{{", idx, a});
      auto r = LexAction(a, &pos, &trim_next);
      if (r) return r;
    }
    // The parser counts on this last token: its lookahead and its advancing both stop here, so
    // they need no further bounds checks.
    out->push_back({Tok::kEOF, "", s_.size(), s_.size()});
    return std::nullopt;
  }

 private:
  // At a closing delimiter at p: returns its length (2 or 4) and whether it
  // trims; 0 when there is none.
  size_t AtRight(size_t p, bool* trim) const {
    if (s_.compare(p, 2, "}}") == 0) {
      *trim = false;
      return 2;
    }
    // The blank in front of the minus sign is part of the delimiter, hence the length of 4.
    // Callers use that number to tell a trimming delimiter from a plain one.
    if (p < s_.size() && IsSpaceChar(s_[p]) && s_.compare(p + 1, 3, "-}}") == 0) {
      *trim = true;
      return 4;
    }
    return 0;
  }

  // Reads one action from just behind its opening delimiter up to and including the closing one.
  // Parentheses are counted here, so unbalanced ones are reported before parsing begins. The
  // outputs are written only at the closing delimiter.
  std::optional<LexError> LexAction(size_t p, size_t* next_pos, bool* trim_next) {
    int parens = 0;
    while (true) {
      bool trim = false;
      if (size_t n = AtRight(p, &trim)) {
        if (parens > 0) return LexError{"unclosed left paren", p};
        out_->push_back({Tok::kRight, "}}", p, p + n});
        *next_pos = p + n;
        *trim_next = trim;
        return std::nullopt;
      }
      if (p >= s_.size()) return LexError{"unclosed action", p};
      char c = s_[p];
      size_t start = p;
      if (IsSpaceChar(c)) {
        while (p < s_.size() && IsSpaceChar(s_[p])) {
          bool t;
          // A run of blanks becomes one token, but its last blank may belong to " -}}". Stopping
          // there leaves that blank for the check at the top of the loop; swallowing it would turn
          // the marker into a stray minus sign.
          if (AtRight(p, &t) == 4) break;
          p++;
        }
        if (p > start) {
          out_->push_back({Tok::kSpace, " ", start, p});
          continue;
        }
        // A blank that starts " -}}": handled at the top of the loop.
        continue;
      }
      if (c == '=') {
        out_->push_back({Tok::kAssign, "=", p, p + 1});
        p++;
      } else if (c == ':') {
        if (p + 1 >= s_.size() || s_[p + 1] != '=') return LexError{"expected :=", p};
        out_->push_back({Tok::kDeclare, ":=", p, p + 2});
        p += 2;
      } else if (c == '|') {
        out_->push_back({Tok::kPipe, "|", p, p + 1});
        p++;
      } else if (c == ',') {
        out_->push_back({Tok::kComma, ",", p, p + 1});
        p++;
      } else if (c == '(') {
        parens++;
        out_->push_back({Tok::kLParen, "(", p, p + 1});
        p++;
      } else if (c == ')') {
        if (parens == 0) return LexError{"unexpected right paren", p};
        parens--;
        out_->push_back({Tok::kRParen, ")", p, p + 1});
        p++;
      } else if (c == '"') {
        auto r = LexQuote(&p);
        if (r) return r;
      } else if (c == '`') {
        // Raw strings have no escapes and may run over several lines, unlike those in double
        // quotes.
        size_t close = s_.find('`', p + 1);
        if (close == std::string_view::npos) return LexError{"unterminated raw quoted string", p};
        out_->push_back({Tok::kString, std::string(s_.substr(p + 1, close - p - 1)), p, close + 1});
        p = close + 1;
      } else if (c == '\'') {
        auto r = LexChar(&p);
        if (r) return r;
      } else if (c == '$') {
        p++;
        while (p < s_.size() && IsAlnum(s_[p])) p++;
        // The name keeps its dollar sign, so a lone "$" is a variable like the others and can be
        // looked up by that name.
        out_->push_back({Tok::kVar, std::string(s_.substr(start, p - start)), start, p});
      } else if (c == '.') {
        // A dot has three readings: before a digit it starts a number such as .5, before a letter
        // a field, and alone it is the current value. Field tokens drop the dot, which Describe
        // puts back for messages.
        if (p + 1 < s_.size() && IsDigit(s_[p + 1])) {
          auto r = LexNumber(&p);
          if (r) return r;
        } else {
          p++;
          while (p < s_.size() && IsAlnum(s_[p])) p++;
          if (p == start + 1) {
            out_->push_back({Tok::kDot, ".", start, p});
          } else {
            out_->push_back({Tok::kField, std::string(s_.substr(start + 1, p - start - 1)), start, p});
          }
        }
      } else if (c == '+' || c == '-' || IsDigit(c)) {
        auto r = LexNumber(&p);
        if (r) return r;
      } else if (IsAlnum(c)) {
        while (p < s_.size() && IsAlnum(s_[p])) p++;
        std::string word(s_.substr(start, p - start));
        Tok t = Tok::kIdent;
        if (IsKeyword(word)) t = Tok::kKeyword;
        else if (word == "true" || word == "false") t = Tok::kBool;
        else if (word == "nil") t = Tok::kNil;
        out_->push_back({t, word, start, p});
      } else {
        return LexError{fmt::format("unrecognized character in action: {}", Quote(std::string(1, c))), p};
      }
      // Every operand must be followed by something that can end it.
      if (p < s_.size()) {
        // Catches operands that run into each other, such as 3"x". Only words and numbers are
        // checked, since those have no closing character of their own.
        Tok last = out_->back().t;
        if ((last == Tok::kIdent || last == Tok::kBool || last == Tok::kNil || last == Tok::kNumber ||
             last == Tok::kKeyword) &&
            !(IsSpaceChar(s_[p]) || s_[p] == '.' || s_[p] == ')' || s_[p] == '(' || s_[p] == '|' ||
              s_[p] == '}' || s_[p] == ',' || s_[p] == '=' || s_[p] == ':')) {
          return LexError{fmt::format("bad character {}", Quote(std::string(1, s_[p]))), p};
        }
      }
    }
  }

  // Finds the extent of a number and rejects obvious nonsense; the value is worked out in
  // Parser::ParseNumber. Something like "1e" passes here and fails there. The caller's position
  // moves only on success.
  std::optional<LexError> LexNumber(size_t* pp) {
    size_t p = *pp;
    size_t start = p;
    if (s_[p] == '+' || s_[p] == '-') p++;
    bool hex = false;
    // Hexadecimal has its own branch because e is a digit there: in 0x1e the decimal rules would
    // see an exponent.
    if (s_.compare(p, 2, "0x") == 0 || s_.compare(p, 2, "0X") == 0) {
      hex = true;
      p += 2;
      while (p < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) p++;
    } else {
      while (p < s_.size() && (IsDigit(s_[p]) || s_[p] == '_')) p++;
      if (p < s_.size() && s_[p] == '.') {
        p++;
        while (p < s_.size() && IsDigit(s_[p])) p++;
      }
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        p++;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) p++;
        while (p < s_.size() && IsDigit(s_[p])) p++;
      }
    }
    std::string_view text = s_.substr(start, p - start);
    if (p < s_.size() && IsAlnum(s_[p])) {
      while (p < s_.size() && IsAlnum(s_[p])) p++;
      return LexError{fmt::format("bad number syntax: {}", Quote(std::string(s_.substr(start, p - start)))),
                      start};
    }
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Rejects a lone sign, a "0x" without digits, and a sign followed by just a dot.
    if (digits.empty() || (hex && digits.size() == 2) || digits == ".") {
      return LexError{fmt::format("bad number syntax: {}", Quote(std::string(text))), start};
    }
    (void)hex;
    out_->push_back({Tok::kNumber, std::string(text), start, p});
    *pp = p;
    return std::nullopt;
  }

  // Decodes one escape after a backslash at p; appends to out.
  bool Unescape(size_t* pp, char quote, std::string* out) {
    size_t p = *pp;
    if (p >= s_.size()) return false;
    char e = s_[p++];
    // Reads exactly n hexadecimal digits and fails on fewer, so \x4 is an error. For \x41 the
    // value goes from 4 to 4 * 16 + 1 = 65, the letter A.
    auto hexval = [&](size_t n, uint32_t* v) {
      *v = 0;
      for (size_t k = 0; k < n; k++) {
        if (p >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p]))) return false;
        char h = s_[p++];
        *v = *v * 16 + static_cast<uint32_t>(IsDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
      }
      return true;
    };
    uint32_t v = 0;
    switch (e) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case 'x':
        if (!hexval(2, &v)) return false;
        *out += static_cast<char>(v);
        break;
      case 'u':
        if (!hexval(4, &v)) return false;
        AppendRune(*out, v);
        break;
      case 'U':
        if (!hexval(8, &v) || v > 0x10FFFF) return false;
        AppendRune(*out, v);
        break;
      default:
        // Only the delimiter of the literal at hand can be escaped: \" is valid in a string and an
        // error in a character constant, and \' the other way round.
        if (e == quote) {
          *out += e;
          break;
        }
        if (e >= '0' && e <= '7') {
          v = static_cast<uint32_t>(e - '0');
          // Octal takes three digits, the first of which is already in v. \101 gives (1 * 8 + 0) *
          // 8 + 1 = 65, and values above 255 are refused because they do not fit in a byte.
          for (int k = 0; k < 2; k++) {
            if (p >= s_.size() || s_[p] < '0' || s_[p] > '7') return false;
            v = v * 8 + static_cast<uint32_t>(s_[p++] - '0');
          }
          if (v > 255) return false;
          *out += static_cast<char>(v);
          break;
        }
        return false;
    }
    *pp = p;
    return true;
  }

  std::optional<LexError> LexQuote(size_t* pp) {
    size_t start = *pp;
    size_t p = start + 1;
    std::string val;
    while (true) {
      // A line break ends the string with an error, and the position reported is the opening
      // quote, so a forgotten closing quote is blamed on the right line.
      if (p >= s_.size() || s_[p] == '\n') return LexError{"unterminated quoted string", start};
      char c = s_[p];
      if (c == '"') break;
      if (c == '\\') {
        p++;
        if (!Unescape(&p, '"', &val)) return LexError{"invalid escape in quoted string", start};
        continue;
      }
      val += c;
      p++;
    }
    out_->push_back({Tok::kString, std::move(val), start, p + 1});
    *pp = p + 1;
    return std::nullopt;
  }

  // A character constant is a number: the token holds the code point in decimal, so 'A' is stored
  // as "65" and Parser::Term reads it back as an integer. An empty constant and one with more than
  // one character both end in the error about termination.
  std::optional<LexError> LexChar(size_t* pp) {
    size_t start = *pp;
    size_t p = start + 1;
    std::string val;
    if (p < s_.size() && s_[p] == '\\') {
      p++;
      if (!Unescape(&p, '\'', &val)) return LexError{"invalid escape in character constant", start};
    } else if (p < s_.size() && s_[p] != '\'' && s_[p] != '\n') {
      size_t n;
      DecodeRune(s_, p, &n);
      val = std::string(s_.substr(p, n));
      p += n;
    }
    if (val.empty() || p >= s_.size() || s_[p] != '\'') return LexError{"unterminated character constant", start};
    size_t n;
    uint32_t cp = DecodeRune(val, 0, &n);
    if (n != val.size()) cp = static_cast<unsigned char>(val[0]);
    out_->push_back({Tok::kChar, std::to_string(cp), start, p + 1});
    *pp = p + 1;
    return std::nullopt;
  }

  std::string_view s_;
  std::vector<Token>* out_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Parse trees

namespace {

struct PipeNode;

// One operand of a command.
struct ArgNode {
  enum Kind { kField, kVar, kDot, kNil, kConst, kFunc, kPipe, kChain } kind = kDot;
  size_t pos = 0;
  std::vector<std::string> fields;  // field chain (kField, kVar, kChain)
  std::string name;                 // variable or function name
  TemplateValue constant;           // kConst
  Builtin builtin = kNone;          // kFunc: a built-in
  const TemplateFunc* func = nullptr;  // kFunc: a custom function
  std::shared_ptr<PipeNode> pipe;   // kPipe
  // Wraps any operand that cannot hold fields itself, as in (f .x).name, where base is the
  // parenthesized pipeline and fields holds "name".
  std::shared_ptr<ArgNode> base;    // kChain: the operand the fields apply to
};

struct CmdNode {
  std::vector<ArgNode> args;
  size_t pos = 0, end = 0;  // source span, for messages
};

struct PipeNode {
  bool is_assign = false;          // $x = ... rather than $x := ...
  std::vector<std::string> decls;  // declared or assigned variables
  std::vector<CmdNode> cmds;
  size_t pos = 0, end = 0;
};

// One step of a template body. list is the body of if, with and range; else_list is what runs
// otherwise. An else-if is stored as a single nested node in else_list, so the executor needs no
// case for it.
struct Node {
  enum Type { kText, kAction, kIf, kWith, kRange, kTemplate, kBreak, kContinue } type = kText;
  size_t pos = 0;
  std::string text;                // kText; kTemplate: the name called
  std::shared_ptr<PipeNode> pipe;  // may be null for kTemplate
  std::vector<Node> list, else_list;
};

}  // namespace

// Everything Parse produces. The Lexer reads source through a view and the nodes keep offsets into
// it, so it has to stay unchanged as long as the trees are in use.
struct TemplateSet::Impl {
  std::string source;                  // the parsed text, for messages
  TemplateMode mode = TemplateMode::kText;
  TemplateFuncs funcs;                 // custom functions
  // The transparent comparison lets Defines and Execute search with a string_view without making a
  // string first.
  std::map<std::string, std::vector<Node>, std::less<>> trees;  // by template name

  // Line (from 1) and column (bytes from the line start, from 0) of a
  // source offset.
  std::pair<size_t, size_t> LineCol(size_t pos) const {
    pos = std::min(pos, source.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos; i++) {
      if (source[i] == '\n') {
        line++;
        line_start = i + 1;
      }
    }
    return {line, pos - line_start};
  }
};

namespace {

constexpr int kMaxParseDepth = 500;

// A recursive descent parser over the token list that writes finished trees straight into Impl. It
// checks names while reading: functions and variables must exist already, whereas a called
// template is looked up during execution and may be defined later. After an error the parser state
// is not restored, so it must not be used again.
class Parser {
 public:
  Parser(const std::string& name, const std::vector<Token>& toks, TemplateSet::Impl* impl)
      : name_(name), toks_(toks), impl_(impl) {}

  Error Run() {
    std::vector<Node> main;
    while (Peek().t != Tok::kEOF) {
      // define is recognised here and nowhere deeper, so one inside an if or another define ends
      // as an unexpected keyword in ActionInner.
      if (Peek().t == Tok::kLeft && PeekNonSpaceAt(i_ + 1).t == Tok::kKeyword &&
          PeekNonSpaceAt(i_ + 1).val == "define") {
        Next();
        NextNonSpace();
        if (Error e = ParseDefine()) return e;
        continue;
      }
      Item it;
      if (Error e = TextOrAction(&it)) return e;
      if (it.kind == Item::kEnd) return ErrAt(it.pos, "unexpected {{end}}");
      if (it.kind == Item::kElse) return ErrAt(it.pos, "unexpected {{else}}");
      main.push_back(std::move(it.node));
    }
    // The main template is added last. When it holds nothing but blanks and a define used the same
    // name, AddTree keeps the define.
    return AddTree(name_, std::move(main), 0);
  }

 private:
  // What TextOrAction found: a node, or an end or else that closes the list being read. Passing
  // the latter two up lets each caller decide whether they are allowed there.
  struct Item {
    enum Kind { kNode, kEnd, kElse } kind = kNode;
    Node node;
    size_t pos = 0;
  };

  const Token& Peek() const { return toks_[i_]; }
  const Token& PeekNonSpaceAt(size_t i) const {
    while (i < toks_.size() && toks_[i].t == Tok::kSpace) i++;
    return toks_[std::min(i, toks_.size() - 1)];
  }
  const Token& PeekNonSpace() const { return PeekNonSpaceAt(i_); }
  const Token& Next() {
    const Token& t = toks_[i_];
    // Never steps past the final end token, so repeated calls at the end keep returning it. The
    // references returned stay valid, as the token list does not change during parsing.
    if (i_ + 1 < toks_.size()) i_++;
    return t;
  }
  const Token& NextNonSpace() {
    while (toks_[i_].t == Tok::kSpace) i_++;
    return Next();
  }

  Error ErrAt(size_t pos, std::string_view msg) const {
    return Error::Format("template: {}:{}: {}", name_, impl_->LineCol(pos).first, msg);
  }

  static std::string Describe(const Token& t) {
    switch (t.t) {
      case Tok::kEOF: return "EOF";
      case Tok::kRight: return "\"}}\"";
      case Tok::kLeft: return "\"{{\"";
      case Tok::kText: return "text";
      case Tok::kKeyword: return "<" + t.val + ">";
      case Tok::kField: return Quote("." + t.val);
      default: return Quote(t.val);
    }
  }

  Error Unexpected(const Token& t, std::string_view context) const {
    if (t.t == Tok::kEOF) return ErrAt(t.pos, "unexpected EOF");
    return ErrAt(t.pos, fmt::format("unexpected {} in {}", Describe(t), context));
  }

  Error AddTree(const std::string& name, std::vector<Node> list, size_t pos) {
    auto it = impl_->trees.find(name);
    if (it != impl_->trees.end()) {
      bool old_empty = IsEmpty(it->second), new_empty = IsEmpty(list);
      if (!old_empty && !new_empty) {
        return ErrAt(pos, fmt::format("multiple definition of template {}", Quote(name)));
      }
      // A body of blanks never replaces an existing definition, but a real body replaces an empty
      // one. Two real bodies under one name are an error. So files that contain only defines can
      // coexist with a blank main text.
      if (new_empty) return {};
      it->second = std::move(list);
      return {};
    }
    impl_->trees.emplace(name, std::move(list));
    return {};
  }

  static bool IsEmpty(const std::vector<Node>& list) {
    for (const Node& n : list) {
      if (n.type != Node::kText) return false;
      if (!TrimSpace(n.text).empty()) return false;
    }
    return true;
  }

  Error ExpectRight(std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.t != Tok::kRight) return Unexpected(t, context);
    return {};
  }

  // After {{define: "name" }} body {{end}}.
  Error ParseDefine() {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "define clause");
    std::string name = nt.val;
    size_t pos = nt.pos;
    if (Error e = ExpectRight("define clause")) return e;
    std::vector<Node> body;
    if (Error e = TemplateBody("define", &body)) return e;
    return AddTree(name, std::move(body), pos);
  }

  // The body of a {{define}} or {{block}} up to its {{end}}, read as a
  // template of its own: only $ is in scope and no range is open.
  Error TemplateBody(std::string_view clause, std::vector<Node>* body) {
    // Variables and open ranges of the surrounding text must not leak in, because the body may be
    // called from anywhere. Without resetting the range depth, a break here could leave a loop
    // that is not running when the body is called.
    std::vector<std::string> saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    Item term;
    if (Error e = ItemList(body, &term, clause)) return e;
    if (term.kind != Item::kEnd) return ErrAt(term.pos, fmt::format("unexpected {{{{else}}}} in {}", clause));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return {};
  }

  // Items up to {{end}} or {{else}}; *term tells which.
  Error ItemList(std::vector<Node>* list, Item* term, std::string_view context) {
    while (true) {
      if (Peek().t == Tok::kEOF) return ErrAt(Peek().pos, fmt::format("unexpected EOF in {}", context));
      Item it;
      if (Error e = TextOrAction(&it)) return e;
      if (it.kind != Item::kNode) {
        *term = std::move(it);
        return {};
      }
      list->push_back(std::move(it.node));
    }
  }

  Error TextOrAction(Item* out) {
    const Token& t = Next();
    if (t.t == Tok::kText) {
      out->node.type = Node::kText;
      out->node.pos = t.pos;
      out->node.text = t.val;
      return {};
    }
    if (t.t == Tok::kLeft) return Action(out);
    return Unexpected(t, "input");
  }

  Error Action(Item* out) {
    // Limits recursion so that deeply nested input gives an error and does not exhaust the stack.
    // Parentheses in Term use the same counter.
    if (++depth_ > kMaxParseDepth) return ErrAt(Peek().pos, "max nesting depth exceeded");
    Error e = ActionInner(out);
    depth_--;
    return e;
  }

  Error ActionInner(Item* out) {
    const Token& t = PeekNonSpace();
    if (t.t == Tok::kKeyword) {
      NextNonSpace();
      const std::string& kw = t.val;
      size_t pos = t.pos;
      if (kw == "end") {
        if (Error e = ExpectRight("end")) return e;
        out->kind = Item::kEnd;
        out->pos = pos;
        return {};
      }
      if (kw == "else") {
        // "else if" and "else with" are handled by the control parser.
        out->kind = Item::kElse;
        out->pos = pos;
        return {};
      }
      if (kw == "if") return Control(Node::kIf, pos, out);
      if (kw == "with") return Control(Node::kWith, pos, out);
      if (kw == "range") return Control(Node::kRange, pos, out);
      if (kw == "template") return TemplateCall(pos, out);
      if (kw == "block") return Block(pos, out);
      if (kw == "break" || kw == "continue") {
        // A break or continue outside a range is refused here, which is why the executor can
        // assume that a range is waiting to take the flow change. The doubled braces are fmt's way
        // to print single ones.
        if (range_depth_ == 0) return ErrAt(pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw));
        if (Error e = ExpectRight(kw)) return e;
        out->node.type = kw == "break" ? Node::kBreak : Node::kContinue;
        out->node.pos = pos;
        return {};
      }
      return ErrAt(pos, fmt::format("unexpected <{}> in command", kw));
    }
    out->node.type = Node::kAction;
    out->node.pos = t.pos;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), "command", Tok::kRight)) return e;
    out->node.pipe = std::move(pipe);
    return {};
  }

  // if / with / range: pipeline }} list [{{else}} list | {{else if ...}}] {{end}}
  Error Control(Node::Type type, size_t pos, Item* out) {
    const char* ctx = type == Node::kIf ? "if" : (type == Node::kWith ? "with" : "range");
    // Variables declared in the condition or in the body are dropped again at the end by cutting
    // the list back to this mark. They stay visible in the else part, as the cut comes after it.
    size_t mark = vars_.size();
    Node n;
    n.type = type;
    n.pos = pos;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), ctx, Tok::kRight)) return e;
    n.pipe = std::move(pipe);
    if (type == Node::kRange) range_depth_++;
    Item term;
    Error e = ItemList(&n.list, &term, ctx);
    // The depth drops before the else part is read: that part runs when there was nothing to
    // iterate over, so a break in it would belong to an outer range.
    if (type == Node::kRange) range_depth_--;
    if (e) return e;
    if (term.kind == Item::kElse) {
      const Token& nx = PeekNonSpace();
      bool chain = (type == Node::kIf || type == Node::kWith) && nx.t == Tok::kKeyword &&
                   (nx.val == "if" || nx.val == "with");
      if (chain) {
        // {{else if x}} ... is {{else}}{{if x}} ... {{end}}{{end}} sharing one {{end}}.
        NextNonSpace();
        Item inner;
        // The inner call reads up to the shared {{end}}, so this level must return without
        // expecting another. For range no chain is allowed, and an if after its else is an error.
        if (Error e2 = Control(nx.val == "if" ? Node::kIf : Node::kWith, nx.pos, &inner)) return e2;
        n.else_list.push_back(std::move(inner.node));
        vars_.resize(mark);
        out->node = std::move(n);
        return {};
      }
      if (Error e2 = ExpectRight("else")) return e2;
      Item term2;
      if (Error e2 = ItemList(&n.else_list, &term2, ctx)) return e2;
      if (term2.kind != Item::kEnd) return ErrAt(term2.pos, "expected end; found {{else}}");
    }
    vars_.resize(mark);
    out->node = std::move(n);
    return {};
  }

  Error TemplateCall(size_t pos, Item* out) {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "template clause");
    Node n;
    n.type = Node::kTemplate;
    n.pos = pos;
    // The name has to be a string literal. Without a pipeline the pipe stays null, and the called
    // template gets a null value as its dot.
    n.text = nt.val;
    if (PeekNonSpace().t != Tok::kRight) {
      auto pipe = std::make_shared<PipeNode>();
      if (Error e = Pipeline(pipe.get(), "template clause", Tok::kRight)) return e;
      n.pipe = std::move(pipe);
    } else {
      NextNonSpace();
    }
    out->node = std::move(n);
    return {};
  }

  // A block is a definition and a call in one place: the body goes into the trees under its name,
  // and the node left behind is an ordinary template call. The pipeline is required here, as it
  // supplies the dot for that call.
  Error Block(size_t pos, Item* out) {
    const Token& nt = NextNonSpace();
    if (nt.t != Tok::kString) return Unexpected(nt, "block clause");
    std::string name = nt.val;
    Node n;
    n.type = Node::kTemplate;
    n.pos = pos;
    n.text = name;
    auto pipe = std::make_shared<PipeNode>();
    if (Error e = Pipeline(pipe.get(), "block clause", Tok::kRight)) return e;
    n.pipe = std::move(pipe);
    std::vector<Node> body;
    if (Error e = TemplateBody("block", &body)) return e;
    if (Error e = AddTree(name, std::move(body), pos)) return e;
    out->node = std::move(n);
    return {};
  }

  bool HasVar(std::string_view v) const { return std::find(vars_.begin(), vars_.end(), v) != vars_.end(); }

  // Declarations, then commands separated by "|", up to `end`.
  Error Pipeline(PipeNode* pipe, std::string_view context, Tok end) {
    pipe->pos = PeekNonSpace().pos;
    // Declarations: $x := / $x = / $i, $e := (range only).
    if (PeekNonSpace().t == Tok::kVar) {
      // A variable at the start may be a declaration or just an operand, which only the next token
      // shows. In the second case the position is reset so that Command reads the variable again.
      size_t save = i_;
      const Token& v = NextNonSpace();
      const Token& nx = PeekNonSpace();
      if (nx.t == Tok::kDeclare || nx.t == Tok::kAssign) {
        NextNonSpace();
        pipe->is_assign = nx.t == Tok::kAssign;
        // Assignment needs a variable that is already in scope, whereas := makes a new one even
        // when the name exists and then hides the old one.
        if (pipe->is_assign && !HasVar(v.val)) return ErrAt(v.pos, fmt::format("undefined variable {}", Quote(v.val)));
        pipe->decls.push_back(v.val);
      } else if (nx.t == Tok::kComma && context == "range") {
        NextNonSpace();
        const Token& v2 = NextNonSpace();
        if (v2.t != Tok::kVar) return ErrAt(v2.pos, "range can only initialize variables");
        const Token& d = NextNonSpace();
        if (d.t != Tok::kDeclare && d.t != Tok::kAssign) return ErrAt(d.pos, "range can only initialize variables");
        pipe->is_assign = d.t == Tok::kAssign;
        pipe->decls.push_back(v.val);
        pipe->decls.push_back(v2.val);
        if (pipe->is_assign) {
          for (const auto& dv : pipe->decls) {
            if (!HasVar(dv)) return ErrAt(v.pos, fmt::format("undefined variable {}", Quote(dv)));
          }
        }
      } else if (nx.t == Tok::kComma) {
        return ErrAt(nx.pos, fmt::format("too many declarations in {}", context));
      } else {
        i_ = save;
      }
    }
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.t == end) {
        NextNonSpace();
        pipe->end = t.pos;
        break;
      }
      switch (t.t) {
        case Tok::kBool:
        case Tok::kChar:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdent:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kString:
        case Tok::kVar:
        case Tok::kLParen: {
          CmdNode cmd;
          if (Error e = Command(&cmd, end)) return e;
          pipe->cmds.push_back(std::move(cmd));
          break;
        }
        default: return Unexpected(NextNonSpace(), context);
      }
    }
    // Declared variables come into scope after the pipeline.
    if (!pipe->is_assign) {
      for (const auto& d : pipe->decls) vars_.push_back(d);
    }
    if (pipe->cmds.empty()) return ErrAt(pipe->pos, fmt::format("missing value for {}", context));
    // Every stage after the first receives the previous result as an operand, which constants, dot
    // and nil cannot take: 1 | 2 fails at stage 2. Command guarantees at least one operand, so
    // args[0] exists.
    for (size_t k = 1; k < pipe->cmds.size(); k++) {
      const ArgNode& a = pipe->cmds[k].args[0];
      if (a.kind == ArgNode::kConst || a.kind == ArgNode::kDot || a.kind == ArgNode::kNil) {
        return ErrAt(pipe->cmds[k].pos, fmt::format("non executable command in pipeline stage {}", k + 1));
      }
    }
    return {};
  }

  // Collects operands separated by blanks until the end token or a pipe. The pipe is consumed, the
  // end token is left for Pipeline. Operands without a blank between them are an error, so f(1) is
  // refused and f (1) accepted.
  Error Command(CmdNode* cmd, Tok end) {
    cmd->pos = PeekNonSpace().pos;
    while (true) {
      while (Peek().t == Tok::kSpace) Next();
      ArgNode a;
      bool got = false;
      if (Error e = Operand(&a, &got)) return e;
      if (got) cmd->args.push_back(std::move(a));
      const Token& t = Peek();
      // Updated after each operand, so the span ends at the last one and error messages quote the
      // command without trailing blanks.
      cmd->end = t.pos;
      if (t.t == Tok::kSpace) {
        Next();
        if (PeekNonSpace().t == end || PeekNonSpace().t == Tok::kPipe) {
          // trailing blank
        } else {
          continue;
        }
      }
      const Token& t2 = PeekNonSpace();
      if (t2.t == end) break;
      if (t2.t == Tok::kPipe) {
        NextNonSpace();
        break;
      }
      if (!got) return Unexpected(NextNonSpace(), "operand");
      return Unexpected(NextNonSpace(), "operand");
    }
    if (cmd->args.empty()) return ErrAt(cmd->pos, "empty command");
    return {};
  }

  // Attaches fields that follow without a blank. Fields and variables take them into their own
  // list; functions and parentheses are wrapped in a kChain node. A constant, nil or dot cannot
  // have any.
  Error Operand(ArgNode* a, bool* got) {
    if (Error e = Term(a, got)) return e;
    if (!*got) return {};
    if (Peek().t == Tok::kField) {
      std::vector<std::string> chain;
      while (Peek().t == Tok::kField) chain.push_back(Next().val);
      switch (a->kind) {
        case ArgNode::kField:
        case ArgNode::kVar:
          for (auto& f : chain) a->fields.push_back(std::move(f));
          break;
        case ArgNode::kConst:
        case ArgNode::kNil:
        case ArgNode::kDot:
          return ErrAt(a->pos, "unexpected . after term");
        default: {
          ArgNode c;
          c.kind = ArgNode::kChain;
          c.pos = a->pos;
          // The operand is moved into the base before the chain node takes its place, so *a must
          // not be read between the two steps.
          c.base = std::make_shared<ArgNode>(std::move(*a));
          c.fields = std::move(chain);
          *a = std::move(c);
        }
      }
    }
    return {};
  }

  Error Term(ArgNode* a, bool* got) {
    const Token& t = Peek();
    a->pos = t.pos;
    *got = true;
    switch (t.t) {
      case Tok::kIdent: {
        Next();
        a->kind = ArgNode::kFunc;
        a->name = t.val;
        // Custom functions are looked up first and so can replace a built-in. A custom "and" or
        // "or" then gets all its operands evaluated, since the short cut in CallFunc applies to
        // the built-ins.
        auto it = impl_->funcs.find(t.val);
        if (it != impl_->funcs.end()) {
          a->func = &it->second;
        } else {
          a->builtin = FindBuiltin(t.val);
          if (a->builtin == kNone) return ErrAt(t.pos, fmt::format("function {} not defined", Quote(t.val)));
        }
        return {};
      }
      case Tok::kDot: Next(); a->kind = ArgNode::kDot; return {};
      case Tok::kNil: Next(); a->kind = ArgNode::kNil; return {};
      case Tok::kVar:
        Next();
        if (!HasVar(t.val)) return ErrAt(t.pos, fmt::format("undefined variable {}", Quote(t.val)));
        a->kind = ArgNode::kVar;
        a->name = t.val;
        return {};
      case Tok::kField:
        Next();
        a->kind = ArgNode::kField;
        a->fields.push_back(t.val);
        return {};
      case Tok::kBool:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = t.val == "true";
        return {};
      case Tok::kChar:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = static_cast<int64_t>(std::stoll(t.val));
        return {};
      case Tok::kNumber: {
        Next();
        a->kind = ArgNode::kConst;
        auto v = ParseNumber(t.val);
        if (!v) return ErrAt(t.pos, fmt::format("illegal number syntax: {}", Quote(t.val)));
        a->constant = *v;
        return {};
      }
      case Tok::kString:
        Next();
        a->kind = ArgNode::kConst;
        a->constant = t.val;
        return {};
      case Tok::kLParen: {
        Next();
        // The counter is lowered again before the error check, so both outcomes leave it balanced.
        if (++depth_ > kMaxParseDepth) return ErrAt(t.pos, "max nesting depth exceeded");
        auto pipe = std::make_shared<PipeNode>();
        Error e = Pipeline(pipe.get(), "parenthesized pipeline", Tok::kRParen);
        depth_--;
        if (e) return e;
        if (!pipe->decls.empty()) return ErrAt(t.pos, "variable declaration in parenthesized pipeline");
        a->kind = ArgNode::kPipe;
        a->pipe = std::move(pipe);
        return {};
      }
      default: *got = false; return {};
    }
  }

  // Turns the lexer's text into an integer or a float after removing underscores, so 1_000 is
  // 1000. Nothing is returned for text that is not used up completely, for integers outside 64
  // bits and for floats that overflow to infinity.
  static std::optional<TemplateValue> ParseNumber(const std::string& text) {
    std::string t;
    for (char c : text) {
      if (c != '_') t += c;
    }
    // The letter e marks a float except in hexadecimal, where it is a digit: 0x1e has to become
    // the integer 30.
    bool is_float = t.find_first_of(".eE") != std::string::npos && t.find("0x") == std::string::npos &&
                    t.find("0X") == std::string::npos;
    // strtoll reports overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    if (!is_float) {
      // Base 0 lets the prefix decide: 0x1F is 31 and 010 is octal, so 8.
      long long v = std::strtoll(t.c_str(), &end, 0);
      if (errno == 0 && end && *end == '\0') return TemplateValue(static_cast<int64_t>(v));
      return std::nullopt;
    }
    double d = std::strtod(t.c_str(), &end);
    if (!end || *end != '\0') return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return TemplateValue(d);
  }

  const std::string& name_;
  const std::vector<Token>& toks_;
  TemplateSet::Impl* impl_;
  size_t i_ = 0;
  std::vector<std::string> vars_ = {"$"};
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

TemplateSet::TemplateSet() : impl_(std::make_unique<Impl>()) {}
TemplateSet::~TemplateSet() = default;

// Order matters here: the source is stored first, because the lexer and LineCol read it there, and
// the functions next, because the parser takes pointers to them. The caller receives the set as
// const, and only after the whole text has parsed.
Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(std::string name, std::string_view text,
                                                               TemplateOptions options) {
  std::shared_ptr<TemplateSet> set(new TemplateSet());
  set->name_ = std::move(name);
  Impl& impl = *set->impl_;
  impl.source = std::string(text);
  impl.mode = options.mode;
  impl.funcs = std::move(options.funcs);
  for (const auto& [fname, f] : impl.funcs) {
    // Rejecting empty functions up front means that the executor can call any function it finds
    // without testing it.
    if (!f) return Error::Format("template: {}: function {} is empty", set->name_, Quote(fname));
  }
  std::vector<Token> toks;
  Lexer lx(impl.source);
  if (auto le = lx.Run(&toks)) {
    return Error::Format("template: {}:{}: {}", set->name_, impl.LineCol(le->pos).first, le->msg);
  }
  Parser p(set->name_, toks, &impl);
  if (Error e = p.Run()) return e;
  return std::shared_ptr<const TemplateSet>(std::move(set));
}

bool TemplateSet::Defines(std::string_view name) const { return impl_->trees.find(name) != impl_->trees.end(); }

// The names come out sorted, as the trees are kept in a std::map. The main template is among them
// even when its body is empty.
std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> out;
  for (const auto& [n, t] : impl_->trees) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------
// Execution

namespace {

constexpr int kMaxExecDepth = 1000;

enum class Flow { kNormal, kBreak, kContinue };

// Runs one execution. Walk goes through the nodes, the Eval methods compute values, and text is
// appended to out_ on the way. vars_ is a stack: inner scopes add at the end and cut back when
// they finish. break and continue travel up through flow_, errors through the return value.
class Exec {
 public:
  Exec(const TemplateSet& set, const TemplateSet::Impl& impl) : set_(set), impl_(impl) {
    // One escaper serves the whole run, called templates included, so it sees the output in the
    // order in which it is written.
    if (impl.mode == TemplateMode::kHTML) html_ = std::make_unique<template_detail::HtmlEscaper>();
  }

  Error Run(const std::string& name, const std::vector<Node>& tree, const TemplateValue& data) {
    cur_name_ = name;
    vars_.clear();
    vars_.emplace_back("$", data);
    return Walk(tree, data);
  }

  std::string TakeOutput() { return std::move(out_); }

 private:
  // "template: NAME:LINE:COL: executing "DEF" at <src>: msg"
  Error Fail(size_t pos, size_t end, const Error& cause) {
    // Set so that the enclosing commands pass the error on unchanged; otherwise each level of
    // parentheses would add another location in front.
    located_ = true;
    auto [line, col] = impl_.LineCol(pos);
    std::string ctx;
    if (end > pos && end <= impl_.source.size()) ctx = std::string(TrimSpace(std::string_view(impl_.source).substr(pos, end - pos)));
    // Keeps quoted source short. Cutting by runes avoids ending in the middle of a character.
    if (ctx.size() > 20) ctx = std::string(TruncateRunes(ctx, 20)) + "...";
    return Error::WithCause(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", set_.name(), line, col,
                                        Quote(cur_name_), ctx, cause.message()),
                            cause);
  }

  Error FailNode(size_t pos, std::string_view msg) {
    located_ = true;
    auto [line, col] = impl_.LineCol(pos);
    return Error::Format("template: {}:{}:{}: executing {}: {}", set_.name(), line, col, Quote(cur_name_), msg);
  }

  void Emit(std::string_view text, bool literal) {
    if (html_) {
      // Literal text is shown to the escaper but written unchanged. It has to be told, since how a
      // later value is escaped depends on the markup around it.
      if (literal) html_->Literal(text);
    }
    out_ += text;
  }

  Error Walk(const std::vector<Node>& list, const TemplateValue& dot) {
    for (const Node& n : list) {
      if (Error e = WalkNode(n, dot)) return e;
      // After a break or continue the remaining nodes are skipped. Each enclosing Walk returns the
      // same way until WalkRange sees the flag and resets it.
      if (flow_ != Flow::kNormal) return {};
    }
    return {};
  }

  Error WalkNode(const Node& n, const TemplateValue& dot) {
    switch (n.type) {
      case Node::kText: Emit(n.text, true); return {};
      case Node::kAction: {
        auto v = EvalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        if (!n.pipe->decls.empty()) return {};  // declarations print nothing
        if (html_) {
          out_ += html_->Value(*v);
        } else {
          out_ += v->String();
        }
        return {};
      }
      case Node::kIf:
      case Node::kWith: {
        size_t mark = vars_.size();
        auto v = EvalPipeline(*n.pipe, dot);
        if (!v) return v.error();
        Error e;
        if (v->Truth()) {
          // with makes the value the new dot for its body, but its else part keeps the old one. if
          // never changes the dot.
          e = Walk(n.list, n.type == Node::kWith ? *v : dot);
        } else {
          e = Walk(n.else_list, dot);
        }
        vars_.resize(mark);
        return e;
      }
      case Node::kRange: return WalkRange(n, dot);
      case Node::kBreak: flow_ = Flow::kBreak; return {};
      case Node::kContinue: flow_ = Flow::kContinue; return {};
      case Node::kTemplate: {
        auto it = impl_.trees.find(n.text);
        if (it == impl_.trees.end()) return FailNode(n.pos, fmt::format("template {} not defined", Quote(n.text)));
        TemplateValue arg;
        if (n.pipe) {
          auto v = EvalPipeline(*n.pipe, dot);
          if (!v) return v.error();
          arg = std::move(*v);
        }
        // Templates may call themselves, so the depth is limited and runaway recursion ends in an
        // error message, not in a stack overflow.
        if (depth_ >= kMaxExecDepth) {
          return FailNode(n.pos, fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
        }
        depth_++;
        // The called template starts with "$" as its sole variable, bound to its argument, and
        // cannot see or change the caller's. A moved-from vector has no defined content, hence the
        // clear() before it is used again.
        std::vector<std::pair<std::string, TemplateValue>> saved_vars = std::move(vars_);
        std::string saved_name = std::move(cur_name_);
        vars_.clear();
        vars_.emplace_back("$", arg);
        cur_name_ = n.text;
        Error e = Walk(it->second, arg);
        vars_ = std::move(saved_vars);
        cur_name_ = std::move(saved_name);
        depth_--;
        return e;
      }
    }
    return {};
  }

  // Runs the body once per element with that element as dot. Lists give positions as keys, maps
  // their own keys, and an integer n counts from 0 to n - 1. Null counts as empty; text, floats,
  // bools and records are errors.
  Error WalkRange(const Node& n, const TemplateValue& dot) {
    size_t mark = vars_.size();
    const PipeNode& pipe = *n.pipe;
    // Evaluate without the declarations; they are set per element.
    auto v = EvalCommands(pipe, dot);
    if (!v) return v.error();
    const size_t nvars = pipe.decls.size();
    if (!pipe.is_assign) {
      // The variables are created once, before the loop, and overwritten for each element. With =
      // nothing is created, and the outer variables keep their last values after the loop.
      for (const auto& d : pipe.decls) vars_.emplace_back(d, TemplateValue());
    }
    auto set_vars = [&](const TemplateValue& key, const TemplateValue& elem) {
      // A single variable receives the element and not the key; with two, the key comes first.
      if (nvars == 1) SetVar(pipe.decls[0], elem);
      if (nvars == 2) {
        SetVar(pipe.decls[0], key);
        SetVar(pipe.decls[1], elem);
      }
    };
    auto one = [&](const TemplateValue& key, const TemplateValue& elem, bool* stop) -> Error {
      set_vars(key, elem);
      size_t inner = vars_.size();
      Error e = Walk(n.list, elem);
      // Drops what the body declared, so every pass starts with the same variables and the stack
      // does not grow with the number of elements.
      vars_.resize(inner);
      if (flow_ == Flow::kBreak) *stop = true;
      // Both break and continue end here, so neither reaches an outer range.
      flow_ = Flow::kNormal;
      return e;
    };
    bool any = false, stop = false;
    Error e;
    switch (v->kind()) {
      case TemplateValue::Kind::kList: {
        const TemplateList& l = v->list();
        for (size_t i = 0; i < l.size() && !stop && !e; i++) {
          any = true;
          e = one(static_cast<int64_t>(i), l[i], &stop);
        }
        break;
      }
      case TemplateValue::Kind::kMap:
        for (auto it = v->map().begin(); it != v->map().end() && !stop && !e; ++it) {
          any = true;
          e = one(it->first, it->second, &stop);
        }
        break;
      case TemplateValue::Kind::kInt: {
        if (nvars > 1) {
          e = Fail(pipe.pos, pipe.end, Error::New("can't use an integer with two range variables"));
          break;
        }
        for (int64_t i = 0; i < v->int_value() && !stop && !e; i++) {
          any = true;
          e = one(i, i, &stop);
        }
        break;
      }
      case TemplateValue::Kind::kNull: break;
      default:
        e = Fail(pipe.pos, pipe.end, Error::Format("range can't iterate over {}", v->String()));
    }
    // The else part runs only when there was no element at all; a break in the first pass does not
    // trigger it.
    if (!e && !any) e = Walk(n.else_list, dot);
    vars_.resize(mark);
    return e;
  }

  // Assigns to the innermost variable `name`.
  void SetVar(const std::string& name, const TemplateValue& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
  }

  // Runs the stages from left to right, passing each result to the next by pointer; the first
  // stage gets a null pointer, which differs from a null value. The new result is stored only
  // after the call has returned, so the pointer stays good during it.
  Result<TemplateValue> EvalCommands(const PipeNode& pipe, const TemplateValue& dot) {
    std::optional<TemplateValue> final;
    for (const CmdNode& c : pipe.cmds) {
      auto v = EvalCommand(c, dot, final ? &*final : nullptr);
      if (!v) return v.error();
      final = std::move(*v);
    }
    return final ? std::move(*final) : TemplateValue();
  }

  Result<TemplateValue> EvalPipeline(const PipeNode& pipe, const TemplateValue& dot) {
    auto v = EvalCommands(pipe, dot);
    if (!v) return v;
    for (const auto& d : pipe.decls) {
      if (pipe.is_assign) {
        SetVar(d, *v);
      } else {
        // Adds without removing: the variable lives until the enclosing if, with, range or
        // template cuts the stack back to its mark.
        vars_.emplace_back(d, *v);
      }
    }
    return v;
  }

  // The pointer goes into vars_ and is invalid as soon as a variable is added. EvalArg copies the
  // value at once.
  const TemplateValue* FindVar(const std::string& name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return &vars_[i].second;
    }
    return nullptr;
  }

  Result<TemplateValue> Field(const TemplateValue& recv, const std::string& name) {
    switch (recv.kind()) {
      case TemplateValue::Kind::kMap: {
        auto it = recv.map().find(name);
        if (it == recv.map().end()) return TemplateValue();
        return it->second;
      }
      case TemplateValue::Kind::kRecord: {
        auto r = recv.record().Field(name);
        // An unknown field is an error for a record, whereas a map answers with null. Together
        // with null having empty fields, .a.b.c on nested maps gives null when any step is
        // missing.
        if (!r) return Error::Format("can't evaluate field {} in type {}", name, recv.TypeName());
        return std::move(*r);
      }
      case TemplateValue::Kind::kNull: return TemplateValue();  // a missing value has empty fields
      default: return Error::Format("can't evaluate field {} in type {}", name, recv.TypeName());
    }
  }

  // Takes the receiver by value because it is replaced at each step. With no fields it simply
  // returns the value, which is how a plain variable is read.
  Result<TemplateValue> FieldChain(TemplateValue recv, const std::vector<std::string>& fields) {
    for (const auto& f : fields) {
      auto v = Field(recv, f);
      if (!v) return v;
      recv = std::move(*v);
    }
    return recv;
  }

  Result<TemplateValue> EvalArg(const ArgNode& a, const TemplateValue& dot) {
    switch (a.kind) {
      case ArgNode::kDot: return dot;
      case ArgNode::kNil: return TemplateValue();
      case ArgNode::kConst: return a.constant;
      case ArgNode::kField: return FieldChain(dot, a.fields);
      case ArgNode::kVar: {
        const TemplateValue* v = FindVar(a.name);
        if (!v) return Error::Format("undefined variable: {}", a.name);
        return FieldChain(*v, a.fields);
      }
      case ArgNode::kPipe: {
        size_t mark = vars_.size();
        auto v = EvalPipeline(*a.pipe, dot);
        vars_.resize(mark);
        return v;
      }
      // A function that stands as an operand is called without operands of its own; to pass some,
      // the template needs parentheses.
      case ArgNode::kFunc: return CallFunc(a, {}, dot, nullptr);
      case ArgNode::kChain: {
        auto b = EvalArg(*a.base, dot);
        if (!b) return b;
        return FieldChain(std::move(*b), a.fields);
      }
    }
    return TemplateValue();
  }

  // Calls the function of `fn` with the operands `rest` (evaluated here) and
  // the piped value.
  Result<TemplateValue> CallFunc(const ArgNode& fn, const std::vector<const ArgNode*>& rest, const TemplateValue& dot,
                                 const TemplateValue* final) {
    // Evaluates operands one by one and stops as soon as the result is settled, so later ones may
    // contain calls that would fail. The result is the deciding operand and not a bool: or "" "b"
    // gives "b", and and 0 "b" gives 0.
    if (!fn.func && (fn.builtin == kAnd || fn.builtin == kOr)) {
      size_t n = rest.size() + (final ? 1 : 0);
      if (n == 0) return Error::Format("error calling {}: wrong number of args: want at least 1 got 0", fn.name);
      TemplateValue v;
      for (size_t i = 0; i < n; i++) {
        if (i < rest.size()) {
          auto r = EvalArg(*rest[i], dot);
          if (!r) return r;
          v = std::move(*r);
        } else {
          v = *final;
        }
        bool t = v.Truth();
        if (fn.builtin == kAnd ? !t : t) return v;
      }
      return v;
    }
    TemplateArgs args;
    args.reserve(rest.size() + 1);
    for (const ArgNode* r : rest) {
      auto v = EvalArg(*r, dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // The piped value goes last: 5 | printf "%d" calls printf with the format first and 5 as its
    // operand.
    if (final) args.push_back(*final);
    Result<TemplateValue> out = fn.func ? (*fn.func)(args) : CallBuiltin(fn.builtin, args);
    // Only errors of the function itself get its name in front. Errors from evaluating the
    // operands were returned above unchanged.
    if (!out) return Error::WithCause(fmt::format("error calling {}: {}", fn.name, out.error().message()), out.error());
    return out;
  }

  Result<TemplateValue> EvalCommand(const CmdNode& c, const TemplateValue& dot, const TemplateValue* final) {
    auto r = EvalCommandInner(c, dot, final);
    if (!r) {
      // Errors carry the location of the innermost failing command only.
      if (located_) return r;
      return Fail(c.pos, c.end, r.error());
    }
    return r;
  }

  Result<TemplateValue> EvalCommandInner(const CmdNode& c, const TemplateValue& dot, const TemplateValue* final) {
    const ArgNode& first = c.args[0];
    if (first.kind == ArgNode::kFunc) {
      std::vector<const ArgNode*> rest;
      for (size_t i = 1; i < c.args.size(); i++) rest.push_back(&c.args[i]);
      return CallFunc(first, rest, dot, final);
    }
    // Operands and piped values are accepted by functions only. fields.back() is valid in this
    // branch, because the kinds tested there hold at least one field.
    if (c.args.size() > 1 || final) {
      if (first.kind == ArgNode::kField || first.kind == ArgNode::kChain ||
          (first.kind == ArgNode::kVar && !first.fields.empty())) {
        return Error::Format("{} is not a method but has arguments", first.fields.back());
      }
      return Error::New("can't give argument to non-function");
    }
    if (first.kind == ArgNode::kNil) return Error::New("nil is not a command");
    return EvalArg(first, dot);
  }

  const TemplateSet& set_;
  const TemplateSet::Impl& impl_;
  std::string out_;
  // Scopes have no markers of their own: each construct remembers the size at its start and
  // resizes back to it.
  std::vector<std::pair<std::string, TemplateValue>> vars_;
  std::unique_ptr<template_detail::HtmlEscaper> html_;
  std::string cur_name_;
  int depth_ = 0;
  Flow flow_ = Flow::kNormal;
  bool located_ = false;  // the error being returned already names its place
};

}  // namespace

Result<std::string> TemplateSet::Execute(std::string_view name, const TemplateValue& data) const {
  auto it = impl_->trees.find(name);
  if (it == impl_->trees.end()) {
    return Error::Format("template: no template {} associated with template {}", Quote(std::string(name)),
                         Quote(name_));
  }
  // Every execution gets its own Exec, so no variables or output carry over. On an error the text
  // produced so far is discarded, and the caller gets either the complete output or the error.
  Exec ex(*this, *impl_);
  if (Error e = ex.Run(it->first, it->second, data)) return e;
  return ex.TakeOutput();
}

}  // namespace base
