// The printf engine: Go's verbs, flags, width and precision.

#include "base/template/printf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/template/value.h"

namespace base::template_detail {

namespace {

// Sprintf fills one Spec per directive and hands it through FormatOne to the helpers, which build
// digits or text first and pad last. A width or precision of -1 means none was written; a
// precision of 0 is a real request, so the helpers test for a negative number.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

// Widths count runes, and a body that is already wide enough comes back uncut. The minus flag is
// tested first, so it wins over zero. Zeros go behind the sign and base prefix: "-42" at width 6
// has fill 3 and at 1, giving "-00042"; "0xff" at width 8 gives "0x0000ff".
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t w = static_cast<size_t>(sp.width);
  size_t n = RuneCount(body);
  if (n >= w) return body;
  size_t fill = w - n;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    if (body.compare(at, 2, "0x") == 0 || body.compare(at, 2, "0X") == 0) at += 2;
    return body.substr(0, at) + std::string(fill, '0') + body.substr(at);
  }
  return std::string(fill, ' ') + body;
}

std::string SignPrefix(bool neg, const Spec& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// An infinity carries its own sign and NaN has none, so FormatFloatVerb returns this text directly
// and does not run it through SignPrefix.
std::string FloatSpecial(double x, const Spec& sp) {
  (void)sp;
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-Inf" : "+Inf";
}

std::string FormatFloatVerb(double x, char verb, const Spec& sp) {
  if (!std::isfinite(x)) return FloatSpecial(x, sp);
  // signbit is also true for negative zero, which x < 0 would miss. The digits below come from the
  // magnitude, so SignPrefix is the one place where the sign is added.
  bool neg = std::signbit(x);
  double a = std::fabs(x);
  std::string digits;
  switch (verb) {
    case 'f':
    case 'F': digits = fmt::format("{:.{}f}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'e': digits = fmt::format("{:.{}e}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'E': digits = fmt::format("{:.{}E}", a, sp.prec < 0 ? 6 : sp.prec); break;
    case 'g':
    case 'G':
    case 'v':
      if (sp.prec < 0) {
        digits = FormatFloat(a);
      } else {
        // In the g form the precision counts significant digits, so a precision of 0 is raised to
        // 1, the smallest count that makes sense.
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
  // Negating in unsigned arithmetic covers the whole range. The smallest int64_t has no positive
  // counterpart, but its bits inverted plus one give 9223372036854775808, which a uint64_t holds.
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
    digits = std::string(static_cast<size_t>(sp.prec) - digits.size(), '0') + digits;
  }
  return SignPrefix(neg, sp) + digits;
}

// A verb that does not suit the operand becomes visible text in the output and not an error: %t
// with the integer 5 prints "%!t(int=5)". FormatOne falls back to this for unknown verbs too.
std::string BadVerb(char verb, const TemplateValue& v) {
  if (v.is_null()) return fmt::format("%!{}(<nil>)", verb);
  return fmt::format("%!{}({}={})", verb, v.TypeName(), GoString(v));
}

std::string TruncPrec(std::string s, const Spec& sp) {
  if (sp.prec >= 0) return std::string(TruncateRunes(s, static_cast<size_t>(sp.prec)));
  return s;
}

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
      // An integer is quoted as the character it encodes. Quote supplies the escapes, its outer
      // double quotes are cut off, and the two quote characters swap roles: 34 prints as '"' and
      // 39 as '\''.
      if (k == K::kInt) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(v.int_value()));
        std::string q = Quote(r);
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
        AppendRune(r, static_cast<uint32_t>(v.int_value()));
        return Pad(r, sp, false);
      }
      return BadVerb(verb, v);
    case 'T': return Pad(v.TypeName(), sp, false);
    default: return BadVerb(verb, v);
  }
}

}  // namespace

// Go's fmt.Sprintf over template values.
std::string Sprintf(std::string_view f, const TemplateArgs& args, size_t first) {
  std::string out;
  // Index of the next operand to use. A star, as well as a verb, moves it on, and whatever lies
  // beyond it at the end is reported as extra.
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
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so "%05d" sets the
    // zero flag and leaves 5 as the width.
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Reads a width or precision from digits or from an operand. A star uses up its operand even
    // when that is no integer, and then the target keeps its value. A width operand of -5 turns
    // into width 5 with the minus flag.
    auto read_num = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (ai < args.size() && args[ai].kind() == TemplateValue::Kind::kInt) {
          // The same cap as a width written in the format; it also keeps
          // the sign flip below in range.
          *dst = static_cast<int>(std::clamp<int64_t>(args[ai].int_value(), -1000000, 1000000));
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
          // Capping at every digit keeps n * 10 + 9 within an int, however long the run of digits
          // is.
          n = std::min(n * 10 + (f[i] - '0'), 1000000);
          i++;
        }
        *dst = n;
      }
    };
    read_num(&sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A dot without digits means precision 0, so "%.f" prints 3.7 as "4".
      sp.prec = 0;
      read_num(&sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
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
  // Leftover operands are listed with their types: "%d" with 1 and 2 gives "1%!(EXTRA int=2)". A
  // star without an operand can push ai past the end, and then nothing is listed.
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

}  // namespace base::template_detail
