/*
 * Turns a number and a spreadsheet format code into the text a cell shows. FormatNumber picks the
 * section of the code that fits the value's sign; applySection then tries it as a date or time
 * code (dateTokens, then formatDate) and otherwise as a digit pattern (formatSection, which takes
 * its rounded digits from fixedDecimal). These steps return false for what they cannot show, and
 * FormatNumber then falls back to generalNumber, so a caller gets text for any value.
 * BuiltinNumberFormat maps a numeric format id to a code to pass in. Nothing is kept between
 * calls.
 */
#include "formats/number_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unicase.h"

namespace formats {

namespace {

// Excel's General format: 15 significant digits, so binary noise such as
// 0.30000000000000004 shows as 0.3 and whole numbers show without ".0".
std::string generalNumber(double v) {
  if (std::isnan(v)) return "#NUM!";
  if (std::isinf(v)) return v > 0 ? "#NUM!" : "-#NUM!";
  // Also catches negative zero, which would otherwise print as "-0".
  if (v == 0) return "0";
  std::string s = fmt::format("{:.15g}", v);
  size_t e = s.find('e');
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  // Zeros are stripped only behind a decimal point, so 100 keeps its own.
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  if (e == std::string::npos) return mant;
  // The exponent is rebuilt with a sign and at least two digits: 1e+20 becomes "1E+20", 1.5e-07
  // becomes "1.5E-07".
  int exp = std::atoi(s.c_str() + e + 1);
  return fmt::format("{}E{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
}

// `v` (finite, not negative) times 10^shift with `dec` decimals, rounded
// half away from zero on the decimal the spreadsheet shows: its 15
// significant digits, not the binary value (1.005 is 1.00499999... in
// binary, yet shows as 1.005 and so rounds to 1.01).
void fixedDecimal(double v, int dec, int shift, std::string* ip, std::string* dp) {
  std::string s = fmt::format("{:.14e}", v);  // d.dddddddddddddde+XX
  size_t e = s.find('e');
  // The 15 digits without their point. For 1.005 they are "100500000000000" and `point` is 1, so
  // the integer part is "1" and the fraction "00500000000000"; with two decimals the third digit,
  // 5, rounds it to 1.01.
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  int point = std::atoi(s.c_str() + e + 1) + 1 + shift;  // digits before the point
  std::string in, fr;
  if (v == 0) {
    in = "0";
  } else if (point > 0) {
    // From 10^15 up the number has more integer places than the 15 digits kept, so zeros fill the
    // rest.
    std::string padded = digits + std::string(static_cast<size_t>(std::max(0, point - 15)), '0');
    in = padded.substr(0, static_cast<size_t>(point));
    fr = padded.substr(static_cast<size_t>(point));
  } else {
    in = "0";
    // For 0.00123 `point` is -2, which puts two zeros ahead of the digits 123.
    fr = std::string(static_cast<size_t>(-point), '0') + digits;
  }
  // The deciding digit has to be read before the next line cuts it off.
  bool up = static_cast<int>(fr.size()) > dec && fr[static_cast<size_t>(dec)] >= '5';
  if (static_cast<int>(fr.size()) > dec) fr.resize(static_cast<size_t>(dec));
  fr.append(static_cast<size_t>(dec) - fr.size(), '0');
  if (up) {
    // Integer and fraction are joined so that a carry can cross the point: 9.99 to one decimal is
    // "99" here, turns into "100" and splits again into "10" and "0".
    std::string all = in + fr;
    size_t i = all.size();
    while (i > 0 && all[i - 1] == '9') all[--i] = '0';
    if (i == 0) {
      all.insert(all.begin(), '1');
    } else {
      ++all[i - 1];
    }
    in = all.substr(0, all.size() - fr.size());
    // Must come after `in` is cut, because that cut still needs the old length of `fr`.
    fr = all.substr(in.size());
  }
  size_t nz = in.find_first_not_of('0');
  in = nz == std::string::npos ? "0" : in.substr(nz);
  *ip = in;
  *dp = fr;
}

// Expects bare digits, with no sign or point. A comma follows a digit when the number of digits
// left is a multiple of three: 1234567 gets one with 6 left and one with 3 left.
std::string groupThousands(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<size_t>(i)];
    int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

// One section of a number format code applied to a non-negative value;
// false when the section is not a plain digit pattern.
bool formatSection(double v, std::string_view sec, bool neg, std::string* out) {
  std::string prefix, suffix;
  // For "#,##0.0#" the scan ends with intZeros 1, decAll 2, decZeros 1 and thousands set: round to
  // two decimals, but show at least one.
  bool seenDigits = false, afterPoint = false, thousands = false, percent = false;
  int intZeros = 0, decZeros = 0, decAll = 0;
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    std::string& lit = seenDigits ? suffix : prefix;
    if (c == '"') {
      size_t end = sec.find('"', i + 1);
      // A quote that is never closed runs to the end of the section.
      if (end == std::string_view::npos) end = sec.size();
      lit += std::string(sec.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\' && i + 1 < sec.size()) {
      lit += sec[++i];
    } else if (c == '[') {
      size_t end = sec.find(']', i);
      if (end == std::string_view::npos) return false;
      std::string_view in = sec.substr(i + 1, end - i - 1);
      // A currency tag gives the text between '$' and '-', so [$€-407] adds "€". Other brackets,
      // such as [Red], add nothing.
      if (!in.empty() && in[0] == '$') {
        size_t dash = in.find('-');
        lit += std::string(in.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      }
      i = end;
    } else if (c == '_' || c == '*') {
      ++i;  // padding: takes the next character's width; shows nothing here
    } else if (c == '0' || c == '#' || c == '?') {
      // Digits may not resume after literal text: "000-00" is refused here, since the result has
      // room for just one run of digits between prefix and suffix.
      if (seenDigits && !suffix.empty()) return false;
      seenDigits = true;
      if (afterPoint) {
        ++decAll;
        if (c == '0') ++decZeros;
      } else if (c == '0') {
        ++intZeros;
      }
    } else if (c == '.' && !afterPoint && (seenDigits || i + 1 < sec.size())) {
      // A point may come before any digit, as in ".00"; intZeros then stays 0 and 0.5 shows as
      // ".50".
      afterPoint = true;
      seenDigits = true;
    } else if (c == ',' && seenDigits && !afterPoint) {
      thousands = true;
    } else if (c == '%') {
      percent = true;
      (seenDigits ? suffix : prefix) += '%';
    } else if (std::strchr("yYmMdDhHsSeEgGbB@", c) != nullptr) {
      return false;  // dates, times, scientific and text: shown as General
    } else {
      (seenDigits ? suffix : prefix) += c;
    }
  }
  if (!seenDigits) return false;
  std::string ip, dp;
  // Percent moves the decimal point two places instead of multiplying, which would bring back
  // binary noise: 0.125 under "0%" gives the digits 12.5 and rounds to 13.
  fixedDecimal(v, decAll, percent ? 2 : 0, &ip, &dp);
  // Judged on the rounded digits, and before they are trimmed or cleared below, so that -0.001
  // under "0.00" shows as "0.00" without a minus.
  bool zero = ip == "0" && dp.find_first_not_of('0') == std::string::npos;
  while (static_cast<int>(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
  // With no '0' before the point, a zero integer part is left out.
  if (ip == "0" && intZeros == 0) ip.clear();
  while (static_cast<int>(ip.size()) < intZeros) ip.insert(ip.begin(), '0');
  // Grouping follows the zero padding, so that padded zeros get commas too: 5 under "0,000" is
  // "0,005".
  if (thousands) ip = groupThousands(ip);
  *out = (neg && !zero ? "-" : "") + prefix + ip + (dp.empty() ? "" : "." + dp) + suffix;
  return true;
}

// Date and time codes.

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Indexed by formatDate's `wd`, where 0 is Sunday.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// One piece of a date or time code.
struct DateToken {
  // A run of 'm' starts as kMonth; kMinute is set only by the second pass of dateTokens, once the
  // neighbouring tokens are known.
  enum Kind { kText, kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kElapsed, kAmPm } kind = kText;
  std::string text;  // kText: shown as it is; kAmPm: the code ("AM/PM", "A/P")
  int width = 0;     // letters in the code (yyyy: 4); kFraction: its digits
  char unit = 0;     // kElapsed: 'h', 'm' or 's'
};

bool isDateLetter(char c) { return std::strchr("yYmMdDhHsS", c) != nullptr; }

// Splits a section into date tokens; false when it holds no date or time
// part, or digit placeholders that a date code cannot have.
bool dateTokens(std::string_view sec, std::vector<DateToken>* out) {
  bool any = false;
  // Joins adjacent literal pieces into one text token.
  auto text = [&](std::string t) {
    if (!out->empty() && out->back().kind == DateToken::kText) {
      out->back().text += t;
    } else {
      out->push_back({DateToken::kText, std::move(t)});
    }
  };
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      size_t end = sec.find('"', i + 1);
      if (end == std::string_view::npos) end = sec.size();
      text(std::string(sec.substr(i + 1, end - i - 1)));
      i = end;
    } else if (c == '\\' && i + 1 < sec.size()) {
      text(std::string(1, sec[++i]));
    } else if (c == '[') {
      size_t end = sec.find(']', i);
      if (end == std::string_view::npos) return false;
      std::string in = base::ToLowerAscii(sec.substr(i + 1, end - i - 1));
      // Only a bracket that repeats a single h, m or s is an elapsed time, such as [h] or [mm];
      // its length becomes the minimum number of digits.
      if (!in.empty() && in.find_first_not_of(in[0]) == std::string::npos && std::strchr("hms", in[0])) {
        out->push_back({DateToken::kElapsed, "", static_cast<int>(in.size()), in[0]});
        any = true;
      } else if (!in.empty() && in[0] == '$') {
        size_t dash = in.find('-');
        // Cut from `sec` and not from `in`, which was lowercased, so the currency text keeps its
        // case.
        text(std::string(sec.substr(i + 2, dash == std::string::npos ? end - i - 2 : dash - 1)));
      }
      i = end;
    } else if (c == '_' || c == '*') {
      ++i;
    } else if (isDateLetter(c)) {
      // A run of one letter in either case is one token, so "yyyy" gives a year of width 4.
      size_t j = i;
      while (j < sec.size() && std::tolower(static_cast<unsigned char>(sec[j])) == lc) ++j;
      DateToken t;
      t.width = static_cast<int>(j - i);
      t.kind = lc == 'y' ? DateToken::kYear
               : lc == 'm' ? DateToken::kMonth
               : lc == 'd' ? DateToken::kDay
               : lc == 'h' ? DateToken::kHour
                           : DateToken::kSecond;
      out->push_back(t);
      any = true;
      i = j - 1;
    } else if (lc == 'a' && (base::EqualFoldUnicode(sec.substr(i, 5), "AM/PM") ||
                             base::EqualFoldUnicode(sec.substr(i, 3), "A/P"))) {
      size_t n = base::EqualFoldUnicode(sec.substr(i, 5), "AM/PM") ? 5 : 3;
      out->push_back({DateToken::kAmPm, std::string(sec.substr(i, n))});
      i += n - 1;
    } else if (c == '.' && i + 1 < sec.size() && sec[i + 1] == '0' && !out->empty() &&
               (out->back().kind == DateToken::kSecond ||
                (out->back().kind == DateToken::kElapsed && out->back().unit == 's'))) {
      size_t j = i + 1;
      while (j < sec.size() && sec[j] == '0') ++j;
      // Three digits at most, which keeps formatDate's time unit no finer than a millisecond.
      out->push_back({DateToken::kFraction, "", static_cast<int>(std::min<size_t>(j - i - 1, 3))});
      i = j - 1;
    } else if (c == '0' || c == '#' || c == '?' || c == '@' || lc == 'e' || lc == 'g' || lc == 'b') {
      // `out` may already hold tokens at this point; they mean nothing once false is returned.
      return false;
    } else {
      text(std::string(1, c));
    }
  }
  if (!any) return false;
  // "m" is minutes right after an hour or right before a second, else month.
  int prev = -1;
  // Literals, AM/PM and fractions are skipped when looking for neighbours. In "m/d/yyyy h:mm" the
  // first m has a day after it and stays a month, while the second follows an hour and becomes
  // minutes. Runs of three or more letters stay months.
  for (size_t i = 0; i < out->size(); ++i) {
    DateToken& t = (*out)[i];
    if (t.kind == DateToken::kText || t.kind == DateToken::kAmPm || t.kind == DateToken::kFraction) continue;
    if (t.kind == DateToken::kMonth && t.width <= 2) {
      bool afterHour = prev >= 0 && ((*out)[static_cast<size_t>(prev)].kind == DateToken::kHour ||
                                     ((*out)[static_cast<size_t>(prev)].kind == DateToken::kElapsed &&
                                      (*out)[static_cast<size_t>(prev)].unit == 'h'));
      bool beforeSecond = false;
      for (size_t j = i + 1; j < out->size(); ++j) {
        const DateToken& n = (*out)[j];
        if (n.kind == DateToken::kText || n.kind == DateToken::kAmPm || n.kind == DateToken::kFraction) continue;
        beforeSecond = n.kind == DateToken::kSecond || (n.kind == DateToken::kElapsed && n.unit == 's');
        break;
      }
      if (afterHour || beforeSecond) t.kind = DateToken::kMinute;
    }
    prev = static_cast<int>(i);
  }
  return true;
}

// The civil date of a day count from 1970-01-01.
void civilFromDays(int64_t z, int* y, int* m, int* d) {
  // Moves day 0 to 1 March of year 0. Years then end with February, so a leap day falls last and
  // month lengths follow one formula. 146097 is the number of days in 400 years. For z = 0 the
  // steps give year 369 of era 4, day 306 and mp 10, hence 1 January 1970.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// A serial date under a date or time code, as Excel shows it: the 1900
// system keeps Excel's 29 February 1900 (serial 60) and its day 0 (January
// 0, 1900). False for values Excel cannot show as a date (below 0, after
// 9999-12-31).
bool formatDate(double v, const std::vector<DateToken>& toks, bool date1904, std::string* out) {
  // Written as !(v >= 0) so that NaN is refused as well. The two limits are 1 January 10000 in
  // each date system.
  if (!(v >= 0) || v >= (date1904 ? 2957004.0 : 2958466.0)) return false;
  int frac = 0;
  bool ampm = false;
  for (const DateToken& t : toks) {
    if (t.kind == DateToken::kFraction) frac = std::max(frac, t.width);
    if (t.kind == DateToken::kAmPm) ampm = true;
  }
  // The time is rounded to the smallest part shown (a second, or the
  // fraction's digits); the parts above it then show as they are.
  int64_t scale = 1;
  for (int i = 0; i < frac; ++i) scale *= 10;
  int64_t perDay = 86400 * scale;
  int64_t day = static_cast<int64_t>(std::floor(v));
  int64_t units = std::llround((v - static_cast<double>(day)) * static_cast<double>(perDay));
  // Rounding can fill the day: 1.999999 comes to 86400 seconds and has to show as midnight of
  // serial 2, not as hour 24.
  if (units >= perDay) {
    ++day;
    units -= perDay;
  }
  int64_t secs = units / scale, sub = units % scale;
  int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs / 60 % 60), second = static_cast<int>(secs % 60);

  int y, mo, d, wd;
  if (date1904) {
    civilFromDays(day - 24107, &y, &mo, &d);  // serial 0: 1904-01-01
    wd = static_cast<int>((day + 5) % 7);
  } else if (day == 0) {
    y = 1900, mo = 1, d = 0;
    wd = 6;
  } else if (day == 60) {
    y = 1900, mo = 2, d = 29;
    wd = 3;
  } else {
    // Serials below 60 come before the extra 29 February and need one day more to match the real
    // calendar: serial 1 is 1 January 1900.
    civilFromDays(day - 25569 + (day < 60 ? 1 : 0), &y, &mo, &d);  // serial 25569: 1970-01-01
    // The weekday count runs straight through serial 60, so it takes no such correction; serial 1
    // is a Sunday here, as in Excel.
    wd = static_cast<int>((day + 6) % 7);
  }

  std::string r;
  for (const DateToken& t : toks) {
    switch (t.kind) {
      case DateToken::kText: r += t.text; break;
      // One or two letters give the last two digits of the year, three or more give all four.
      case DateToken::kYear: r += t.width <= 2 ? fmt::format("{:02d}", y % 100) : fmt::format("{:04d}", y); break;
      case DateToken::kMonth:
        if (t.width == 1) r += std::to_string(mo);
        else if (t.width == 2) r += fmt::format("{:02d}", mo);
        else if (t.width == 3) r += std::string(kMonths[mo - 1], 3);
        else if (t.width == 5) r += kMonths[mo - 1][0];
        else r += kMonths[mo - 1];
        break;
      case DateToken::kDay:
        if (t.width == 1) r += std::to_string(d);
        else if (t.width == 2) r += fmt::format("{:02d}", d);
        else if (t.width == 3) r += std::string(kDays[wd], 3);
        else r += kDays[wd];
        break;
      case DateToken::kHour: {
        // An AM/PM mark anywhere in the section switches every hour to the 12-hour clock: 0 shows
        // as 12 and 13 as 1.
        int h = ampm ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        r += t.width == 1 ? std::to_string(h) : fmt::format("{:02d}", h);
        break;
      }
      case DateToken::kMinute: r += t.width == 1 ? std::to_string(minute) : fmt::format("{:02d}", minute); break;
      case DateToken::kSecond: r += t.width == 1 ? std::to_string(second) : fmt::format("{:02d}", second); break;
      case DateToken::kFraction: {
        // Padded to the longest fraction in the code before it is cut, so 50 thousandths read
        // "050" and a shorter fraction token takes the leading digits.
        std::string digits = fmt::format("{:0{}d}", sub, frac);
        r += "." + digits.substr(0, static_cast<size_t>(t.width));
        break;
      }
      case DateToken::kElapsed: {
        // Elapsed units count from serial 0, whole days included: 1.5 under [h] is 36.
        int64_t total = day * 86400 + secs;
        int64_t n = t.unit == 'h' ? total / 3600 : t.unit == 'm' ? total / 60 : total;
        r += fmt::format("{:0{}d}", n, t.width);
        break;
      }
      case DateToken::kAmPm: {
        bool pm = hour >= 12;
        if (t.text.size() == 5) {
          r += pm ? "PM" : "AM";
        } else {
          // "A/P" keeps the case the code wrote it in.
          r += pm ? t.text[2] : t.text[0];
        }
        break;
      }
    }
  }
  *out = std::move(r);
  return true;
}

// A section under its rule: a date or time code, else a digit pattern.
bool applySection(double v, std::string_view sec, bool neg, bool date1904, std::string* out) {
  // Dates are tried first because formatSection refuses their letters outright.
  std::vector<DateToken> toks;
  if (dateTokens(sec, &toks)) {
    if (neg) return false;  // Excel shows no negative date or time
    return formatDate(v, toks, date1904, out);
  }
  return formatSection(v, sec, neg, out);
}

// Splits at semicolons outside quotes and not escaped by a backslash. There is at least one
// section, possibly empty, so secs[0] exists for the caller. The views point into `code`, which
// must outlive them.
std::vector<std::string_view> splitSections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '"') quoted = !quoted;
    if (code[i] == '\\') ++i;
    else if (code[i] == ';' && !quoted) {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

}  // namespace

std::string FormatNumber(double v, std::string_view code, bool date1904) {
  std::string_view trimmed = base::TrimSpace(code);
  // Infinities and NaN stop here; the digit and date code below relies on finite values.
  if (trimmed.empty() || base::EqualFoldUnicode(trimmed, "General") || trimmed == "@" || !std::isfinite(v)) {
    return generalNumber(v);
  }
  auto secs = splitSections(trimmed);
  std::string out;
  if (v < 0 && secs.size() >= 2) {
    // The second section brings its own sign, so it gets the magnitude and no minus: -1234 under
    // "#,##0;(#,##0)" is "(1,234)". With a single section the last branch asks for the minus
    // instead.
    if (applySection(-v, secs[1], false, date1904, &out)) return out;
  } else if (v == 0 && secs.size() >= 3) {
    if (applySection(0, secs[2], false, date1904, &out)) return out;
  } else if (applySection(std::fabs(v), secs[0], v < 0, date1904, &out)) {
    return out;
  }
  return generalNumber(v);
}

std::string BuiltinNumberFormat(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    // Dates and times as Excel shows them in the en-US locale.
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    // The "mm" here turns into minutes because seconds follow it.
    case 47: return "mm:ss.0";
    case 49: return "@";
    // Any id not listed, 0 included, is shown as General.
    default: return "General";
  }
}

}  // namespace formats
