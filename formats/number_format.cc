#include "formats/number_format.h"

#include <algorithm>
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
  if (v == 0) return "0";
  std::string s = fmt::format("{:.15g}", v);
  size_t e = s.find('e');
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  if (e == std::string::npos) return mant;
  int exp = std::atoi(s.c_str() + e + 1);
  return fmt::format("{}E{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
}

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
  bool seenDigits = false, afterPoint = false, thousands = false, percent = false;
  int intZeros = 0, decZeros = 0, decAll = 0;
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    std::string& lit = seenDigits ? suffix : prefix;
    if (c == '"') {
      size_t end = sec.find('"', i + 1);
      if (end == std::string_view::npos) end = sec.size();
      lit += std::string(sec.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\' && i + 1 < sec.size()) {
      lit += sec[++i];
    } else if (c == '[') {
      size_t end = sec.find(']', i);
      if (end == std::string_view::npos) return false;
      std::string_view in = sec.substr(i + 1, end - i - 1);
      if (!in.empty() && in[0] == '$') {
        size_t dash = in.find('-');
        lit += std::string(in.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      }
      i = end;
    } else if (c == '_' || c == '*') {
      ++i;  // padding: takes the next character's width; shows nothing here
    } else if (c == '0' || c == '#' || c == '?') {
      if (seenDigits && !suffix.empty()) return false;
      seenDigits = true;
      if (afterPoint) {
        ++decAll;
        if (c == '0') ++decZeros;
      } else if (c == '0') {
        ++intZeros;
      }
    } else if (c == '.' && !afterPoint && (seenDigits || i + 1 < sec.size())) {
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
  if (percent) v *= 100;
  std::string num = fmt::format("{:.{}f}", v, decAll);
  std::string ip = num, dp;
  if (size_t dot = num.find('.'); dot != std::string::npos) {
    ip = num.substr(0, dot);
    dp = num.substr(dot + 1);
  }
  while (static_cast<int>(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
  if (ip == "0" && intZeros == 0) ip.clear();
  while (static_cast<int>(ip.size()) < intZeros) ip.insert(ip.begin(), '0');
  if (thousands) ip = groupThousands(ip);
  bool zero = std::all_of(num.begin(), num.end(), [](char ch) { return ch == '0' || ch == '.'; });
  *out = (neg && !zero ? "-" : "") + prefix + ip + (dp.empty() ? "" : "." + dp) + suffix;
  return true;
}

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

std::string FormatNumber(double v, std::string_view code) {
  std::string_view trimmed = base::TrimSpace(code);
  if (trimmed.empty() || base::EqualFoldUnicode(trimmed, "General") || trimmed == "@" || !std::isfinite(v)) {
    return generalNumber(v);
  }
  auto secs = splitSections(trimmed);
  std::string out;
  if (v < 0 && secs.size() >= 2) {
    if (formatSection(-v, secs[1], false, &out)) return out;
  } else if (v == 0 && secs.size() >= 3) {
    if (formatSection(0, secs[2], false, &out)) return out;
  } else if (formatSection(std::fabs(v), secs[0], v < 0, &out)) {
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
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 49: return "@";
    default: return "General";
  }
}

}  // namespace formats
