/*
 * Parses command-line flags and duration texts by Go's rules, and writes durations and the flag
 * list back as text. String, Bool and Duration set the target to its default and hand a Def to
 * `add`, which keeps `defs_` sorted for Usage. Parse looks each flag up there and writes through
 * the stored pointer, so the targets must outlive the parse. A bad flag or a help request becomes
 * a flagExit detail, from which exitCode reads the process's exit code.
 */
#include "shop/app/flagset.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace shop::app {

namespace {

using std::chrono::nanoseconds;

// A flag error or a help request: the process ends with this code and no
// "vendara <word>:" line. The message is the error line of a bad flag.
class flagExit : public base::ErrorDetail {
 public:
  flagExit(int code, std::string line) : base::ErrorDetail(std::move(line)), code(code) {}
  int code;  // exit code of the process
};

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of v / 10^prec after the point, without trailing zeros; empty when
// the fraction is 0. `v` keeps the integer part.
std::string fraction(uint64_t* v, int prec) {
  // Takes digits from the right. Zeros are skipped up to the first non-zero digit and kept after
  // it: 1050 with prec 3 gives ".05" and leaves 1 in `v`; 1500 gives ".5".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(*v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    *v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

// ---- durations ----

base::Result<nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return base::Error::New("time: invalid duration " + base::Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  struct Unit {
    std::string_view name;  // unit letters
    uint64_t ns;            // nanoseconds in one unit
  };
  static const Unit kUnits[] = {{"ns", 1},
                                {"us", 1000},
                                {"\xc2\xb5s", 1000},  // micro sign
                                {"\xce\xbcs", 1000},  // Greek mu
                                {"ms", 1000000},
                                {"s", 1000000000},
                                {"m", 60ULL * 1000000000},
                                {"h", 3600ULL * 1000000000}};
  // 2^63 is one more than the largest int64_t and the exact magnitude of the smallest, so it stays
  // allowed until the sign is applied at the end.
  const uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Tested before the multiplication so that `v` cannot wrap: past this test v * 10 + 9 is at
      // most 2^63 + 1, which uint64_t holds and the next test rejects.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 1) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so a space or sign inside the text becomes part of
    // the name and fails as an unknown unit: "1h 2m" looks up "h ".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return base::Error::New("time: missing unit in duration " + base::Quote(orig));
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == name) unit = &k;
    }
    if (unit == nullptr) {
      return base::Error::New(fmt::format("time: unknown unit {} in duration {}", base::Quote(name), base::Quote(orig)));
    }
    // Dividing the limit avoids a wrap in the product: for hours it comes to 2562047, so
    // "2562048h" is refused here.
    if (v > kMax / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // The fraction is f / scale. For "1.5s" this adds 5 * (1000000000 / 10) = 500000000 to
      // 1000000000. The cast drops parts below one nanosecond, so "0.9ns" is 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negating total - 1 and then subtracting 1 reaches the smallest int64_t without overflow: a
  // total of 2^63 gives -(2^63 - 1) - 1. A total of 0 still comes out as 0.
  if (neg) return nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

std::string formatDuration(nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Adding 1 before the negation keeps the smallest int64_t in range; the 1 is put back in
  // unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec = 0;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      unit = "\xc2\xb5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string frac = fraction(&u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fraction(&u, 9);  // u is now whole seconds
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;  // minutes
    // A larger unit is put in front only when it is non-zero, but the smaller ones then stay: 3600
    // seconds grow from "0s" to "0m0s" to "1h0m0s".
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;  // hours
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// ---- flags ----

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// Keeps only the address of `err`, so the stream must outlive the set.
FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(&err) {}

void FlagSet::add(Def d) {
  // Inserts after any equal name. Parse's lookup runs through the whole list and keeps the last
  // match, so of two flags with one name the later declaration gets the value, while Usage lists
  // both.
  defs_.insert(std::upper_bound(defs_.begin(), defs_.end(), d, [](const Def& a, const Def& b) { return a.name < b.name; }),
               std::move(d));
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  add(Def{.name = std::move(name), .usage = std::move(usage), .defText = def.empty() ? "" : base::Quote(def),
          .kind = Kind::kString, .text = target});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  add(Def{.name = std::move(name), .usage = std::move(usage), .defText = def ? "true" : "", .kind = Kind::kBool,
          .boolean = target});
}

void FlagSet::Duration(std::string name, nanoseconds* target, nanoseconds def, std::string usage) {
  *target = def;
  add(Def{.name = std::move(name), .usage = std::move(usage), .defText = def.count() == 0 ? "" : formatDuration(def),
          .kind = Kind::kDuration, .dur = target});
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Def& d : defs_) {
    std::string line = "  -" + d.name;
    if (d.kind == Kind::kString) line += " string";
    if (d.kind == Kind::kDuration) line += " duration";
    // A short line keeps the usage on it, as Go's flag list does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d.usage;
    if (!d.defText.empty()) line += fmt::format(" (default {})", d.defText);
    out += line + "\n";
  }
  return out;
}

base::Error FlagSet::fail(const std::string& line) {
  if (err_ != nullptr) *err_ << line << "\n" << Usage();
  return base::Error::Make<flagExit>(2, line);
}

base::Error FlagSet::Parse(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Split at the first "=", so "-db=a=b" gives "a=b". "-db=" gives an empty value that still
    // counts as given, and the next argument is not taken.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Def* def = nullptr;
    for (const Def& d : defs_) {
      if (d.name == name) def = &d;
    }
    // Declared names are searched first, so a set that declares "h" or "help" gets its own flag
    // instead of the list.
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        if (err_ != nullptr) *err_ << Usage();
        return base::Error::Make<flagExit>(0, "flag: help requested");
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (def->kind == Kind::kBool) {
      // A boolean never takes the next argument: "-quiet false" is the
      // flag and a word.
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      *def->boolean = *b;
      continue;
    }
    // The next argument is taken whatever it looks like: "-db -quiet" sets db to "-quiet".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (def->kind == Kind::kDuration) {
      base::Result<nanoseconds> d = parseDuration(value);
      if (!d.ok()) return fail(fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name));
      *def->dur = *d;
    } else {
      *def->text = value;
    }
  }
  // Reached only when no flag failed. The words are copied out of `args`, so `rest` must not point
  // at `args` itself.
  rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::optional<int> exitCode(const base::Error& e) {
  if (const flagExit* f = e.As<flagExit>()) return f->code;
  return std::nullopt;
}

}  // namespace shop::app
