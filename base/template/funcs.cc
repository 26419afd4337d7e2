// The built-in template functions and the comparisons behind eq, ne, lt,
// le, gt and ge.

#include "base/template/funcs.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/template/printf.h"

namespace base::template_detail {

namespace {

// The escaping functions print their operands like print, except that a
// single text is taken as it is.
std::string EscaperInput(const TemplateArgs& args) {
  // A single text skips Sprint and reaches the escaper directly; several operands, or one of
  // another kind, are first joined into one printed text.
  if (args.size() == 1 && args[0].kind() == TemplateValue::Kind::kText) return args[0].text();
  return Sprint(args);
}

// ---------------------------------------------------------------------------
// Comparisons

enum class Basic { kNull, kBool, kNumber, kText, kOther };

// Integers and floats fall into one class so that they can be compared with each other. Lists,
// maps and records land in kOther, which Equal and Less refuse with an error, save for Equal
// against null.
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
  // Both operands must be numbers, as the float results below are dereferenced unchecked. Two
  // integers avoid the conversion because a double cannot hold each large one: 9007199254740993
  // would round to 9007199254740992 and the two would seem equal.
  if (a.kind() == K::kInt && b.kind() == K::kInt) {
    return a.int_value() < b.int_value() ? -1 : (a.int_value() > b.int_value() ? 1 : 0);
  }
  double x = *a.ToFloat(), y = *b.ToFloat();
  return x < y ? -1 : (x > y ? 1 : 0);
}

Result<bool> Equal(const TemplateValue& a, const TemplateValue& b) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kOther || kb == Basic::kOther) {
    // Comparing with null is allowed for every kind and is true for two nulls alone. This lets a
    // template test whether a list or map is missing without an error.
    if (ka == Basic::kNull || kb == Basic::kNull) return false;
    return Error::Format("non-comparable type {}", (ka == Basic::kOther ? a : b).TypeName());
  }
  if (ka == Basic::kNull || kb == Basic::kNull) return ka == kb;
  // Past the null cases the classes must agree: 1 and 1.0 are both numbers and compare equal,
  // while 1 and "1" give an error rather than false.
  if (ka != kb) return Error::New("incompatible types for comparison");
  switch (ka) {
    case Basic::kBool: return a.bool_value() == b.bool_value();
    case Basic::kNumber: return CompareNumbers(a, b) == 0;
    case Basic::kText: return a.text() == b.text();
    default: return false;
  }
}

Result<bool> Less(const TemplateValue& a, const TemplateValue& b) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  // Null and booleans have no order here, although Equal accepts them. Each side is checked by
  // itself before the two are compared, so an unorderable operand is reported as such rather than
  // as a mismatch.
  if (ka != Basic::kNumber && ka != Basic::kText) return Error::New("invalid type for comparison");
  if (kb != Basic::kNumber && kb != Basic::kText) return Error::New("invalid type for comparison");
  if (ka != kb) return Error::New("incompatible types for comparison");
  if (ka == Basic::kNumber) return CompareNumbers(a, b) < 0;
  return a.text() < b.text();
}

const std::pair<std::string_view, Builtin> kBuiltins[] = {
    {"and", kAnd},     {"or", kOr},       {"not", kNot},   {"len", kLen},         {"index", kIndex},
    {"print", kPrint}, {"printf", kPrintf}, {"println", kPrintln}, {"html", kHtml}, {"js", kJs},
    {"urlquery", kUrlquery}, {"eq", kEq}, {"ne", kNe},     {"lt", kLt},           {"le", kLe},
    {"gt", kGt},       {"ge", kGe},
};

}  // namespace

// Returns kNone for an unknown name, which CallBuiltin answers with an error.
Builtin FindBuiltin(std::string_view name) {
  for (const auto& [n, b] : kBuiltins) {
    if (n == name) return b;
  }
  return kNone;
}

namespace {

Result<TemplateValue> IndexValue(const TemplateValue& x, const TemplateArgs& args) {
  TemplateValue cur = x;
  // args[0] is the value being indexed, so the indexes start at 1 and each is applied to the
  // result of the one before. Without any index the value itself is returned.
  for (size_t i = 1; i < args.size(); i++) {
    const TemplateValue& ix = args[i];
    switch (cur.kind()) {
      case TemplateValue::Kind::kList: {
        if (ix.kind() != TemplateValue::Kind::kInt) {
          return Error::Format("cannot index slice/array with type {}", ix.TypeName());
        }
        int64_t n = ix.int_value();
        // The negative test must come first: cast to unsigned, -1 would be a huge number and the
        // message would still print n, but the order keeps the cast to values that fit.
        if (n < 0 || static_cast<uint64_t>(n) >= cur.list().size()) {
          return Error::Format("index out of range: {}", n);
        }
        // The element lives inside cur, so it is copied out first; assigning it directly would
        // overwrite the container while reading from it.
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
        // Indexing text gives one byte as a number from 0 to 255, not a character: index 0 of "é"
        // in UTF-8 is 195. The unsigned cast keeps bytes above 127 from turning negative.
        cur = static_cast<int64_t>(static_cast<unsigned char>(cur.text()[static_cast<size_t>(n)]));
        break;
      }
      case TemplateValue::Kind::kMap: {
        if (ix.kind() != TemplateValue::Kind::kText) {
          return Error::Format("value has type {}; should be string", ix.TypeName());
        }
        auto it = cur.map().find(ix.text());
        // A missing key gives null rather than an error. A further index applied to that null
        // fails in the kNull case below.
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

}  // namespace

Result<TemplateValue> CallBuiltin(Builtin b, const TemplateArgs& args) {
  // Yields an empty Error when the count fits, which tests as false, so the cases can return early
  // on a mismatch before touching args.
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
        // Text is measured in bytes, so "é" in UTF-8 has length 2.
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
      // The whole list is handed over with 1 as the last argument, since args[0] is the format
      // itself.
      return TemplateValue(Sprintf(args[0].text(), args, 1));
    }
    case kHtml: return TemplateValue(template_detail::HtmlEscape(EscaperInput(args)));
    case kJs: return TemplateValue(template_detail::JsEscape(EscaperInput(args)));
    case kUrlquery: return TemplateValue(template_detail::UrlQueryEscape(EscaperInput(args)));
    case kEq: {
      if (args.size() < 2) return Error::New("missing argument for comparison");
      // The first operand is compared with each of the others until one matches. Later operands
      // are then not looked at, so eq 1 1 "a" is true although 1 and "a" alone would be an error.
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
      // For le the operands are swapped and the answer negated: le 2 3 asks whether 3 < 2, gets
      // false and returns true.
      return TemplateValue((b == kLt || b == kGt) ? *r : !*r);
    }
    // and / or have no case above, because by now every operand has been evaluated; the executor
    // handles them itself to be able to stop early.
    default: return Error::New("not a function");
  }
}

}  // namespace base::template_detail
