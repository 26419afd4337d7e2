// HTML mode: a small HTML tokenizer follows the output as it is written, so
// each inserted value is escaped for the place it actually lands in: element
// text, a tag, an attribute value (plain, URL, JavaScript or CSS), a
// <script> or <style> body, or a comment. Escaped values are run through the
// same tokenizer, so the context after them is known too.

#include <array>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "base/template/template.h"

namespace base {
namespace template_detail {

namespace {

constexpr std::string_view kFailsafe = "ZgotmplZ";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsJsIdentPart(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

enum class AttrKind { kPlain, kURL, kJS, kCSS };

// What an attribute's value holds, from its (lower-case) name.
AttrKind AttrKindOf(std::string_view name) {
  if (name.substr(0, 5) == "data-") name.remove_prefix(5);
  if (name.substr(0, 6) == "xmlns:") return AttrKind::kURL;
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name.substr(0, 2) == "on") return AttrKind::kJS;
  if (name == "style") return AttrKind::kCSS;
  static const std::string_view kUrlAttrs[] = {"action",   "archive", "background", "cite",     "classid",
                                               "codebase", "data",    "formaction", "href",     "icon",
                                               "longdesc", "manifest", "poster",    "profile",  "src",
                                               "srcset",   "usemap",  "xmlns"};
  for (auto u : kUrlAttrs) {
    if (name == u) return AttrKind::kURL;
  }
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrKind::kURL;
  }
  return AttrKind::kPlain;
}

// What an escaper writes for each byte: an empty entry copies the byte.
using EscapeTable = std::array<std::string, 256>;

// A table from a rule that gives each byte's replacement ("" keeps it).
template <typename Rule>
EscapeTable MakeTable(Rule rule) {
  EscapeTable t;
  for (int c = 0; c < 256; c++) t[c] = rule(static_cast<char>(c));
  return t;
}

// `from` with the listed bytes' replacements added or changed.
EscapeTable MakeTable(std::initializer_list<std::pair<char, std::string_view>> entries, EscapeTable from = {}) {
  for (const auto& [c, r] : entries) from[static_cast<unsigned char>(c)] = std::string(r);
  return from;
}

// What HTML text needs escaped (the built-in function html).
const EscapeTable& HtmlTable() {
  static const EscapeTable t = MakeTable({{'\0', "\xEF\xBF\xBD"},
                                          {'"', "&#34;"},
                                          {'\'', "&#39;"},
                                          {'&', "&amp;"},
                                          {'<', "&lt;"},
                                          {'>', "&gt;"}});
  return t;
}

// HTML text where values are escaped by context: "+" too.
const EscapeTable& HtmlContextTable() {
  static const EscapeTable t = MakeTable({{'+', "&#43;"}}, HtmlTable());
  return t;
}

// The scanning loop every escaper shares: copies s, replacing each byte
// that has an entry in t. `after(out, rest)` runs after each replacement
// with the bytes that follow it.
template <typename After>
std::string EscapeBytes(std::string_view s, const EscapeTable& t, After after) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const std::string& r = t[static_cast<unsigned char>(s[i])];
    if (r.empty()) {
      out += s[i];
      continue;
    }
    out += r;
    after(out, s.substr(i + 1));
  }
  return out;
}

std::string EscapeBytes(std::string_view s, const EscapeTable& t) {
  return EscapeBytes(s, t, [](std::string&, std::string_view) {});
}

// Element text and quoted attribute values.
std::string HtmlContextEscape(std::string_view s) { return EscapeBytes(s, HtmlContextTable()); }

// Unquoted attribute values: blanks, quotes and = must not end the value.
std::string HtmlNospaceEscape(std::string_view s) {
  if (s.empty()) return std::string(kFailsafe);
  static const EscapeTable t = MakeTable({{'\0', "&#xfffd;"},
                                          {'\t', "&#9;"},
                                          {'\n', "&#10;"},
                                          {'\v', "&#11;"},
                                          {'\f', "&#12;"},
                                          {'\r', "&#13;"},
                                          {' ', "&#32;"},
                                          {'=', "&#61;"},
                                          {'`', "&#96;"}},
                                         HtmlContextTable());
  return EscapeBytes(s, t);
}

// A value standing where an attribute name (or a whole attribute) goes:
// only a plain name of letters and digits may pass.
std::string NameFilter(std::string_view s) {
  if (s.empty()) return std::string(kFailsafe);
  std::string low;
  for (char c : s) {
    if (!IsAsciiAlnum(c)) return std::string(kFailsafe);
    low += Lower(c);
  }
  if (AttrKindOf(low) != AttrKind::kPlain) return std::string(kFailsafe);
  return low;
}

// What UrlProcess writes for one byte.
std::string UrlByte(char ch, bool norm) {
  switch (ch) {
    case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/':
    case ':': case ';': case '=': case '?': case '@': case '[': case ']': case '%':
      if (norm) return "";
      break;
    case '-': case '.': case '_': case '~': return "";
    default:
      if (IsAsciiAlnum(ch)) return "";
  }
  return fmt::format("%{:02x}", static_cast<unsigned char>(ch));
}

// Percent-encodes what may not stand in a URL; with `norm`, reserved
// characters and existing escapes stay as they are.
std::string UrlProcess(std::string_view s, bool norm) {
  static const EscapeTable kEscape = MakeTable([](char c) { return UrlByte(c, false); });
  static const EscapeTable kNorm = MakeTable([](char c) { return UrlByte(c, true); });
  return EscapeBytes(s, norm ? kNorm : kEscape);
}

// Refuses URLs with a scheme other than http, https and mailto.
bool UrlSchemeSafe(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  if (s.substr(0, colon).find('/') != std::string_view::npos) return true;
  std::string scheme = ToLowerAscii(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string JsUnicode(unsigned char c) { return fmt::format("\\u{:04x}", c); }

// What JsStrEscape writes for one byte.
std::string JsStrByte(char c, bool regexp, bool tmpl) {
  switch (c) {
    case '\0': return "\\u0000";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\u000b";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\u0022";
    case '`': return "\\u0060";
    case '&': return "\\u0026";
    case '\'': return "\\u0027";
    case '+': return regexp ? "\\+" : "\\u002b";
    case '/': return "\\/";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '\\': return "\\\\";
    default: break;
  }
  if (tmpl && (c == '$' || c == '{' || c == '}')) return JsUnicode(static_cast<unsigned char>(c));
  if (regexp && std::string_view("$()*-.?[]^{|}").find(c) != std::string_view::npos) return std::string{'\\', c};
  if (static_cast<unsigned char>(c) < 0x20) return JsUnicode(static_cast<unsigned char>(c));
  return "";
}

// Inside a JavaScript string (and, with `regexp`, a regular expression;
// with `tmpl`, a template literal).
std::string JsStrEscape(std::string_view s, bool regexp, bool tmpl) {
  static const EscapeTable kTables[2][2] = {
      {MakeTable([](char c) { return JsStrByte(c, false, false); }),
       MakeTable([](char c) { return JsStrByte(c, false, true); })},
      {MakeTable([](char c) { return JsStrByte(c, true, false); }),
       MakeTable([](char c) { return JsStrByte(c, true, true); })},
  };
  std::string out = EscapeBytes(s, kTables[regexp][tmpl]);
  // U+2028 and U+2029 end lines in JavaScript. The table leaves bytes above
  // ASCII as they are, so their encodings are still whole here.
  out = ReplaceAll(out, "\xE2\x80\xA8", "\\u2028");
  out = ReplaceAll(out, "\xE2\x80\xA9", "\\u2029");
  if (regexp && out.empty()) return "(?:)";  // an empty value must not make a comment "//"
  return out;
}

Json ToJson(const TemplateValue& v) {
  using K = TemplateValue::Kind;
  switch (v.kind()) {
    case K::kNull: return nullptr;
    case K::kBool: return v.bool_value();
    case K::kInt: return v.int_value();
    case K::kFloat: return v.float_value();
    case K::kText: return v.text();
    case K::kList: {
      Json a = Json::array();
      for (const auto& e : v.list()) a.push_back(ToJson(e));
      return a;
    }
    case K::kMap: {
      Json o = Json::object();
      for (const auto& [k, e] : v.map()) o[k] = ToJson(e);
      return o;
    }
    case K::kRecord: return nullptr;  // records have no field list to encode
  }
  return nullptr;
}

// A value standing where a JavaScript expression goes: its JSON form, with
// blanks around it when it starts or ends like an identifier (so 1 after
// "x-" does not make "x--1").
std::string JsValue(const TemplateValue& v) {
  std::string j;
  if (v.kind() == TemplateValue::Kind::kFloat && !std::isfinite(v.float_value())) {
    j = "null";
  } else {
    j = Marshal(ToJson(v));
  }
  // Marshal escapes < > &; also make line separators safe.
  j = ReplaceAll(j, "\xE2\x80\xA8", "\\u2028");
  j = ReplaceAll(j, "\xE2\x80\xA9", "\\u2029");
  if (!j.empty() && (IsJsIdentPart(j.front()) || IsJsIdentPart(j.back()))) j = " " + j + " ";
  return j;
}

// A value inside CSS code: only plain words, numbers, colours and sizes.
std::string CssValueFilter(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[':
      case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        return std::string(kFailsafe);
      case '-':
        if (i > 0 && s[i - 1] == '-') return std::string(kFailsafe);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) return std::string(kFailsafe);
    }
  }
  std::string low = ToLowerAscii(s);
  if (low.find("expression") != std::string::npos || low.find("mozbinding") != std::string::npos) {
    return std::string(kFailsafe);
  }
  return std::string(s);
}

// A value inside a quoted CSS string.
std::string CssStrEscape(std::string_view s) {
  static const EscapeTable t = MakeTable([](char c) -> std::string {
    if (std::string_view("\t\n\f\r\"&'()+/:;<>\\{}", 19).find(c) != std::string_view::npos || c == '\0' ||
        static_cast<unsigned char>(c) < 0x20) {
      return fmt::format("\\{:x}", static_cast<unsigned char>(c));
    }
    return "";
  });
  // A hex digit or blank right after an escape would be read as part of it.
  return EscapeBytes(s, t, [](std::string& out, std::string_view rest) {
    if (!rest.empty() && (std::isxdigit(static_cast<unsigned char>(rest[0])) || rest[0] == ' ')) out += ' ';
  });
}

bool IsRegexPrecedingKeyword(std::string_view w) {
  static const std::string_view kw[] = {"break", "case",   "continue", "delete", "do",   "else", "finally",
                                        "in",    "instanceof", "return", "throw", "try", "typeof", "void"};
  for (auto k : kw) {
    if (w == k) return true;
  }
  return false;
}

}  // namespace

std::string HtmlEscape(std::string_view s) { return EscapeBytes(s, HtmlTable()); }

std::string JsEscape(std::string_view s) {
  static const EscapeTable t = MakeTable([](char c) -> std::string {
    switch (c) {
      case '\\': return "\\\\";
      case '\'': return "\\'";
      case '"': return "\\\"";
      case '<': return "\\u003C";
      case '>': return "\\u003E";
      case '&': return "\\u0026";
      case '=': return "\\u003D";
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        }
        return "";
    }
  });
  return EscapeBytes(s, t);
}

std::string UrlQueryEscape(std::string_view s) {
  static const EscapeTable t = MakeTable([](char ch) -> std::string {
    if (IsAsciiAlnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') return "";
    if (ch == ' ') return "+";
    return fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  });
  return EscapeBytes(s, t);
}

// ---------------------------------------------------------------------------
// The tokenizer

struct HtmlEscaper::State {
  enum class S {
    kText,          // element content
    kTextLt,        // after "<" in text
    kTagName,       // reading a start tag's name
    kEndTagName,    // reading an end tag's name
    kMarkup,        // after "<!"
    kDecl,          // <!DOCTYPE ...> and other declarations
    kComment,       // <!-- ... -->
    kTag,           // inside a tag, between attributes
    kAttrName,      // reading an attribute name
    kAfterAttrName, // blanks after an attribute name
    kBeforeValue,   // after "="
    kValueDQ,       // "..." value
    kValueSQ,       // '...' value
    kValueUnq,      // unquoted value
    kRaw,           // <script>, <style>, <textarea>, <title> content
  };
  enum class Raw { kScript, kStyle, kRCDATA };
  enum class Url { kNone, kPreQuery, kQuery };
  enum class Js { kCode, kDQ, kSQ, kTmpl, kRegexp, kLineCmt, kBlockCmt };
  enum class Css { kCode, kDQ, kSQ, kCmt };

  S s = S::kText;
  std::string tag;     // current tag name, lower case
  bool end_tag = false;
  std::string attr;    // current attribute name, lower case
  AttrKind at = AttrKind::kPlain;
  Url url = Url::kNone;
  std::string markup;  // characters after "<!"
  int dashes = 0;      // run of "-" inside a comment
  Raw raw = Raw::kRCDATA;
  std::string raw_tag;  // element whose end tag closes the raw content
  std::string tail;     // the last characters of raw content, lower case

  Js js = Js::kCode;
  bool js_slash = false;     // a "/" in code not yet classified
  bool js_regex_ok = true;   // a "/" here would start a regular expression
  bool js_slash_regex = false;  // js_regex_ok when the pending "/" came
  bool js_esc = false;
  bool js_class = false;     // inside [...] of a regular expression
  bool js_star = false;
  std::string js_word;       // identifier being read

  Css css = Css::kCode;
  bool css_slash = false, css_esc = false, css_star = false;

  void ResetScript() {
    js = Js::kCode;
    js_slash = js_esc = js_class = js_star = false;
    js_regex_ok = true;
    js_word.clear();
    css = Css::kCode;
    css_slash = css_esc = css_star = false;
  }

  bool InJs() const {
    return (s == S::kRaw && raw == Raw::kScript) ||
           ((s == S::kValueDQ || s == S::kValueSQ || s == S::kValueUnq || s == S::kBeforeValue) && at == AttrKind::kJS);
  }
  bool InCss() const {
    return (s == S::kRaw && raw == Raw::kStyle) ||
           ((s == S::kValueDQ || s == S::kValueSQ || s == S::kValueUnq || s == S::kBeforeValue) &&
            at == AttrKind::kCSS);
  }

  void EndOfTag() {
    tail.clear();
    if (end_tag) {
      s = S::kText;
      return;
    }
    if (tag == "script" || tag == "style" || tag == "textarea" || tag == "title") {
      s = S::kRaw;
      raw = tag == "script" ? Raw::kScript : (tag == "style" ? Raw::kStyle : Raw::kRCDATA);
      raw_tag = tag;
      ResetScript();
      return;
    }
    s = S::kText;
  }

  void FeedJs(char c) {
    switch (js) {
      case Js::kCode: {
        if (js_slash) {
          js_slash = false;
          if (c == '/') {
            js = Js::kLineCmt;
            return;
          }
          if (c == '*') {
            js = Js::kBlockCmt;
            js_star = false;
            return;
          }
          if (js_slash_regex) {
            js = Js::kRegexp;
            js_esc = js_class = false;
            FeedJs(c);
            return;
          }
          js_regex_ok = true;  // after a division operator
        }
        if (IsJsIdentPart(c)) {
          js_word += c;
          js_regex_ok = false;
          return;
        }
        if (!js_word.empty()) {
          if (IsRegexPrecedingKeyword(js_word)) js_regex_ok = true;
          js_word.clear();
        }
        if (c == '"') js = Js::kDQ;
        else if (c == '\'') js = Js::kSQ;
        else if (c == '`') js = Js::kTmpl;
        else if (c == '/') {
          js_slash = true;
          js_slash_regex = js_regex_ok;
        } else if (IsHtmlSpace(c)) {
          // blanks keep the expectation
        } else if (c == ')' || c == ']') {
          js_regex_ok = false;
        } else {
          js_regex_ok = true;
        }
        return;
      }
      case Js::kDQ:
      case Js::kSQ:
      case Js::kTmpl: {
        char q = js == Js::kDQ ? '"' : (js == Js::kSQ ? '\'' : '`');
        if (js_esc) js_esc = false;
        else if (c == '\\') js_esc = true;
        else if (c == q) {
          js = Js::kCode;
          js_regex_ok = false;
        }
        return;
      }
      case Js::kRegexp:
        if (js_esc) js_esc = false;
        else if (c == '\\') js_esc = true;
        else if (c == '[') js_class = true;
        else if (c == ']') js_class = false;
        else if (c == '/' && !js_class) {
          js = Js::kCode;
          js_regex_ok = false;
        }
        return;
      case Js::kLineCmt:
        if (c == '\n' || c == '\r') js = Js::kCode;
        return;
      case Js::kBlockCmt:
        if (js_star && c == '/') js = Js::kCode;
        else js_star = c == '*';
        return;
    }
  }

  void FeedCss(char c) {
    switch (css) {
      case Css::kCode:
        if (css_slash) {
          css_slash = false;
          if (c == '*') {
            css = Css::kCmt;
            css_star = false;
            return;
          }
        }
        if (c == '"') css = Css::kDQ;
        else if (c == '\'') css = Css::kSQ;
        else if (c == '/') css_slash = true;
        return;
      case Css::kDQ:
      case Css::kSQ: {
        char q = css == Css::kDQ ? '"' : '\'';
        if (css_esc) css_esc = false;
        else if (c == '\\') css_esc = true;
        else if (c == q) css = Css::kCode;
        return;
      }
      case Css::kCmt:
        if (css_star && c == '/') css = Css::kCode;
        else css_star = c == '*';
        return;
    }
  }

  void FeedValue(char c) {
    if (at == AttrKind::kURL) {
      if (url == Url::kNone) url = Url::kPreQuery;
      if (c == '?' || c == '#') url = Url::kQuery;
    } else if (at == AttrKind::kJS) {
      FeedJs(c);
    } else if (at == AttrKind::kCSS) {
      FeedCss(c);
    }
  }

  void Feed(char c) {
    switch (s) {
      case S::kText:
        if (c == '<') s = S::kTextLt;
        return;
      case S::kTextLt:
        if (IsAsciiAlpha(c)) {
          s = S::kTagName;
          tag.assign(1, Lower(c));
          end_tag = false;
        } else if (c == '/') {
          s = S::kEndTagName;
          tag.clear();
          end_tag = true;
        } else if (c == '!') {
          s = S::kMarkup;
          markup.clear();
        } else if (c != '<') {
          s = S::kText;
        }
        return;
      case S::kTagName:
      case S::kEndTagName:
        if (IsHtmlSpace(c) || c == '/') s = S::kTag;
        else if (c == '>') EndOfTag();
        else tag += Lower(c);
        return;
      case S::kMarkup:
        markup += c;
        if (markup == "--") {
          s = S::kComment;
          dashes = 0;
        } else if (c == '>') {
          s = S::kText;
        } else if (markup != "-") {
          s = S::kDecl;
        }
        return;
      case S::kDecl:
        if (c == '>') s = S::kText;
        return;
      case S::kComment:
        if (c == '-') {
          dashes++;
        } else {
          if (c == '>' && dashes >= 2) s = S::kText;
          dashes = 0;
        }
        return;
      case S::kTag:
        if (IsHtmlSpace(c) || c == '/') return;
        if (c == '>') {
          EndOfTag();
          return;
        }
        s = S::kAttrName;
        attr.assign(1, Lower(c));
        return;
      case S::kAttrName:
        if (IsHtmlSpace(c)) s = S::kAfterAttrName;
        else if (c == '=') StartValue();
        else if (c == '>') EndOfTag();
        else if (c == '/') s = S::kTag;
        else attr += Lower(c);
        return;
      case S::kAfterAttrName:
        if (IsHtmlSpace(c)) return;
        if (c == '=') StartValue();
        else if (c == '>') EndOfTag();
        else if (c == '/') s = S::kTag;
        else {
          s = S::kAttrName;
          attr.assign(1, Lower(c));
        }
        return;
      case S::kBeforeValue:
        if (IsHtmlSpace(c)) return;
        if (c == '"') s = S::kValueDQ;
        else if (c == '\'') s = S::kValueSQ;
        else if (c == '>') EndOfTag();
        else {
          s = S::kValueUnq;
          FeedValue(c);
        }
        return;
      case S::kValueDQ:
        if (c == '"') s = S::kTag;
        else FeedValue(c);
        return;
      case S::kValueSQ:
        if (c == '\'') s = S::kTag;
        else FeedValue(c);
        return;
      case S::kValueUnq:
        if (IsHtmlSpace(c)) s = S::kTag;
        else if (c == '>') EndOfTag();
        else FeedValue(c);
        return;
      case S::kRaw: {
        if (raw == Raw::kScript) FeedJs(c);
        else if (raw == Raw::kStyle) FeedCss(c);
        // The end tag closes raw content wherever it appears, even inside
        // a string, as browsers do.
        tail += Lower(c);
        size_t keep = raw_tag.size() + 2;
        if (tail.size() > keep) tail.erase(0, tail.size() - keep);
        if (tail.size() == keep && tail.compare(0, 2, "</") == 0 && tail.compare(2, std::string::npos, raw_tag) == 0) {
          s = S::kEndTagName;
          tag = raw_tag;
          end_tag = true;
          tail.clear();
          ResetScript();
        }
        return;
      }
    }
  }

  void StartValue() {
    s = S::kBeforeValue;
    at = AttrKindOf(attr);
    url = Url::kNone;
    ResetScript();
  }

  std::string EscapeUrl(std::string_view v) const {
    switch (url) {
      case Url::kNone:
        if (!UrlSchemeSafe(v)) return "#" + std::string(kFailsafe);
        return UrlProcess(v, true);
      case Url::kPreQuery: return UrlProcess(v, true);
      case Url::kQuery: return UrlProcess(v, false);
    }
    return std::string(kFailsafe);
  }

  std::string EscapeJs(const TemplateValue& v) const {
    switch (js) {
      case Js::kCode:
        if (js_slash && js_slash_regex) return JsStrEscape(v.String(), true, false);
        return JsValue(v);
      case Js::kDQ:
      case Js::kSQ: return JsStrEscape(v.String(), false, false);
      case Js::kTmpl: return JsStrEscape(v.String(), false, true);
      case Js::kRegexp: return JsStrEscape(v.String(), true, false);
      case Js::kLineCmt:
      case Js::kBlockCmt: return "";
    }
    return "";
  }

  std::string EscapeCss(std::string_view v) const {
    if (css_slash && css == Css::kCode) return std::string(kFailsafe);
    switch (css) {
      case Css::kCode: return CssValueFilter(v);
      case Css::kDQ:
      case Css::kSQ: return CssStrEscape(v);
      case Css::kCmt: return "";
    }
    return "";
  }

  // The value as it goes inside the current attribute, before the HTML
  // attribute escaping.
  std::string AttrInner(const TemplateValue& v) const {
    switch (at) {
      case AttrKind::kURL: return EscapeUrl(v.String());
      case AttrKind::kJS: return EscapeJs(v);
      case AttrKind::kCSS: return EscapeCss(v.String());
      case AttrKind::kPlain: return v.String();
    }
    return "";
  }

  std::string Escape(const TemplateValue& v) const {
    switch (s) {
      case S::kText:
        if (v.is_safe_html()) return v.text();
        return HtmlContextEscape(v.String());
      case S::kTextLt: {
        // Right after a literal "<": a value must not start a tag.
        std::string e = HtmlContextEscape(v.String());
        if (!e.empty() && (IsAsciiAlpha(e[0]) || e[0] == '/' || e[0] == '!' || e[0] == '?')) {
          e = fmt::format("&#{};", static_cast<int>(e[0])) + e.substr(1);
        }
        return e;
      }
      case S::kRaw:
        if (raw == Raw::kScript) return EscapeJs(v);
        if (raw == Raw::kStyle) return EscapeCss(v.String());
        return HtmlContextEscape(v.String());
      case S::kMarkup:
      case S::kDecl:
      case S::kComment: return "";
      case S::kTagName:
      case S::kEndTagName:
      case S::kTag:
      case S::kAttrName:
      case S::kAfterAttrName: return NameFilter(v.String());
      case S::kBeforeValue:
      case S::kValueUnq: return HtmlNospaceEscape(AttrInner(v));
      case S::kValueDQ:
      case S::kValueSQ: return HtmlContextEscape(AttrInner(v));
    }
    return "";
  }
};

HtmlEscaper::HtmlEscaper() : st_(std::make_unique<State>()) {}
HtmlEscaper::~HtmlEscaper() = default;

void HtmlEscaper::Literal(std::string_view text) {
  for (char c : text) st_->Feed(c);
}

std::string HtmlEscaper::Value(const TemplateValue& v) {
  std::string out = st_->Escape(v);
  for (char c : out) st_->Feed(c);
  return out;
}

}  // namespace template_detail
}  // namespace base
