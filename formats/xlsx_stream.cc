#include "formats/xlsx_stream.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/strings.h"
#include "formats/number_format.h"

namespace formats {

namespace {

// ---- lexing a buffer whose end may not have arrived yet ----

enum class Lex { kOk, kMore, kBad };

// Character classes by byte: 1 white space, 2 may start a name, 4 may be
// in a name.
struct CharClasses {
  unsigned char of[256] = {};
  constexpr CharClasses() {
    for (int c = 0; c < 256; ++c) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') of[c] |= 1;
      if (alpha || c == '_' || c == ':' || c >= 0x80) of[c] |= 2 | 4;
      if (digit || c == '-' || c == '.') of[c] |= 4;
    }
  }
};
constexpr CharClasses kClasses;

bool isSpace(char c) { return kClasses.of[static_cast<unsigned char>(c)] & 1; }
bool nameStart(char c) { return kClasses.of[static_cast<unsigned char>(c)] & 2; }
bool nameChar(char c) { return kClasses.of[static_cast<unsigned char>(c)] & 4; }

std::string_view localOf(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// One attribute of a start tag, as offsets into the buffer.
struct Attr {
  std::string_view name;  // qualified name
  std::string_view raw;   // value as written (entities not decoded)
  size_t begin = 0;       // start of the name
  size_t end = 0;         // after the closing quote
};

// A start tag.
struct Tag {
  std::string_view name;  // qualified name
  size_t begin = 0;       // its '<'
  size_t end = 0;         // after its '>'
  bool empty = false;     // self-closing
};

// What kind of markup starts with "<!" or "<?".
enum class Markup { kComment, kPI, kCData, kDoctype };

struct Lexer {
  std::string_view b;  // the bytes at hand
  bool eof = false;    // no more bytes will come
  size_t errAt = 0;    // where the error is, in b
  const char* errWhat = nullptr;

  Lex bad(size_t at, const char* what) {
    errAt = at;
    errWhat = what;
    return Lex::kBad;
  }
  // Out of bytes at `at`: more may come, or the part ended too soon.
  Lex more(size_t at) { return eof ? bad(at, "unexpected end of data") : Lex::kMore; }

  // A start tag at b[i] == '<'; `attrs` (when given) gets its attributes.
  Lex startTag(size_t& i, Tag& t, std::vector<Attr>* attrs) {
    const size_t size = b.size();
    size_t j = i + 1;
    if (j >= size) return more(j);
    if (!nameStart(b[j])) return bad(j, "could not determine tag type");
    size_t n0 = j;
    while (j < size && nameChar(b[j])) j++;
    if (j >= size) return more(j);
    t.name = b.substr(n0, j - n0);
    t.begin = i;
    if (attrs) attrs->clear();
    for (;;) {
      bool space = false;
      while (j < size && isSpace(b[j])) {
        j++;
        space = true;
      }
      if (j >= size) return more(j);
      char c = b[j];
      if (c == '>') {
        t.end = j + 1;
        t.empty = false;
        i = t.end;
        return Lex::kOk;
      }
      if (c == '/') {
        if (j + 1 >= size) return more(j + 1);
        if (b[j + 1] != '>') return bad(j, "bad start tag");
        t.end = j + 2;
        t.empty = true;
        i = t.end;
        return Lex::kOk;
      }
      if (!space || !nameStart(c)) return bad(j, "error parsing element attribute");
      size_t a0 = j;
      while (j < size && nameChar(b[j])) j++;
      std::string_view name = b.substr(a0, j - a0);
      while (j < size && isSpace(b[j])) j++;
      if (j >= size) return more(j);
      if (b[j] != '=') return bad(j, "error parsing element attribute");
      j++;
      while (j < size && isSpace(b[j])) j++;
      if (j >= size) return more(j);
      char q = b[j];
      if (q != '"' && q != '\'') return bad(j, "error parsing element attribute");
      size_t v0 = j + 1;
      const void* e = v0 < size ? std::memchr(b.data() + v0, q, size - v0) : nullptr;
      if (e == nullptr) return more(size);
      size_t v1 = static_cast<size_t>(static_cast<const char*>(e) - b.data());
      if (attrs) attrs->push_back(Attr{name, b.substr(v0, v1 - v0), a0, v1 + 1});
      j = v1 + 1;
    }
  }

  // An end tag at b[i] == '<', b[i+1] == '/'.
  Lex endTag(size_t& i, std::string_view& name) {
    const size_t size = b.size();
    size_t j = i + 2;
    if (j >= size) return more(j);
    if (!nameStart(b[j])) return bad(j, "start-end tags mismatch");
    size_t n0 = j;
    while (j < size && nameChar(b[j])) j++;
    name = b.substr(n0, j - n0);
    while (j < size && isSpace(b[j])) j++;
    if (j >= size) return more(j);
    if (b[j] != '>') return bad(j, "start-end tags mismatch");
    i = j + 1;
    return Lex::kOk;
  }

  // Markup at b[i] == '<' followed by '!' or '?'; for CDATA, `content`
  // gets its text.
  Lex markup(size_t& i, Markup& kind, std::string_view* content) {
    std::string_view rest = b.substr(i);
    auto until = [&](size_t from, std::string_view end) -> Lex {
      size_t at = b.find(end, from);
      if (at == std::string_view::npos) return more(b.size());
      if (content) *content = b.substr(from, at - from);
      i = at + end.size();
      return Lex::kOk;
    };
    if (rest.size() >= 2 && rest[1] == '?') {
      kind = Markup::kPI;
      return until(i + 2, "?>");
    }
    auto starts = [&](std::string_view p) -> int {  // 1 yes, 0 no, -1 not known yet
      if (rest.size() >= p.size()) return rest.substr(0, p.size()) == p ? 1 : 0;
      if (p.substr(0, rest.size()) != rest) return 0;
      return eof ? 0 : -1;
    };
    int s;
    if ((s = starts("<!--")) != 0) {
      if (s < 0) return Lex::kMore;
      kind = Markup::kComment;
      return until(i + 4, "-->");
    }
    if ((s = starts("<![CDATA[")) != 0) {
      if (s < 0) return Lex::kMore;
      kind = Markup::kCData;
      return until(i + 9, "]]>");
    }
    if ((s = starts("<!DOCTYPE")) != 0) {
      if (s < 0) return Lex::kMore;
      kind = Markup::kDoctype;
      // Up to the '>' outside quotes and the internal subset's brackets.
      int depth = 0;
      char quote = 0;
      for (size_t j = i + 9; j < b.size(); ++j) {
        char c = b[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          depth++;
        } else if (c == ']') {
          depth--;
        } else if (c == '>' && depth <= 0) {
          i = j + 1;
          return Lex::kOk;
        }
      }
      return more(b.size());
    }
    return bad(i, "unrecognized tag");
  }

  // The content of the element named `name` from b[i], up to and including
  // its end tag; `contentEnd` gets where the end tag starts.
  Lex content(size_t& i, std::string_view name, size_t* contentEnd) {
    const size_t size = b.size();
    // Most elements hold a text alone: their end tag is the first markup.
    if (const void* lt = i < size ? std::memchr(b.data() + i, '<', size - i) : nullptr) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lt) - b.data());
      if (at + 1 < size && b[at + 1] == '/') {
        size_t j = at;
        std::string_view end;
        Lex r = endTag(j, end);
        if (r != Lex::kOk) return r;
        if (end != name) return bad(at, "start-end tags mismatch");
        if (contentEnd) *contentEnd = at;
        i = j;
        return Lex::kOk;
      }
    }
    std::vector<std::string_view> open{name};
    for (;;) {
      bool ended = false;
      size_t endAt = 0;
      if (Lex r = toChildOrEnd(i, open.back(), ended, endAt); r != Lex::kOk) return r;
      if (ended) {
        open.pop_back();
        if (open.empty()) {
          if (contentEnd) *contentEnd = endAt;
          return Lex::kOk;
        }
        continue;
      }
      Tag t;
      if (Lex r = startTag(i, t, nullptr); r != Lex::kOk) return r;
      if (!t.empty) open.push_back(t.name);
    }
  }

  // Steps through the content of the open element `name` from b[i], passing
  // over text, comments and processing instructions: stops at the next
  // child's start tag (i at its '<', `ended` false) or past the element's
  // end tag (`ended` true, `endAt` where that end tag begins).
  Lex toChildOrEnd(size_t& i, std::string_view name, bool& ended, size_t& endAt) {
    const size_t size = b.size();
    for (;;) {
      if (i >= size) return more(i);
      if (b[i] != '<') {
        const void* lt = std::memchr(b.data() + i, '<', size - i);
        if (lt == nullptr) return more(size);
        i = static_cast<size_t>(static_cast<const char*>(lt) - b.data());
        continue;
      }
      if (i + 1 >= size) return more(i + 1);
      char c = b[i + 1];
      if (c == '/') {
        size_t at = i;
        std::string_view end;
        if (Lex r = endTag(i, end); r != Lex::kOk) return r;
        if (end != name) return bad(at, "start-end tags mismatch");
        ended = true;
        endAt = at;
        return Lex::kOk;
      }
      if (c == '!' || c == '?') {
        size_t at = i;
        Markup kind;
        if (Lex r = markup(i, kind, nullptr); r != Lex::kOk) return r;
        if (kind == Markup::kDoctype) return bad(at, "unexpected document type declaration");
        continue;
      }
      ended = false;
      return Lex::kOk;
    }
  }

  // A whole element at b[i] == '<'.
  Lex element(size_t& i) {
    Tag t;
    if (Lex r = startTag(i, t, nullptr); r != Lex::kOk) return r;
    return t.empty ? Lex::kOk : content(i, t.name, nullptr);
  }
};

// ---- texts ----

// XML text with its entities and line ends decoded; an attribute value
// also has its other white space turned into blanks. A reference that does
// not read stays as it is; the text ends at a NUL, as the parsed tree's
// texts do.
std::string decodeXml(std::string_view s, bool attribute) {
  bool plain = true;
  for (char c : s) {
    if (c == '&' || c == '\r' || c == '\0' || (attribute && (c == '\n' || c == '\t'))) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0') break;
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += attribute ? ' ' : '\n';
      continue;
    }
    if (attribute && (c == '\n' || c == '\t')) {
      out += ' ';
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    size_t semi = s.find(';', i + 1);
    std::string_view ref = semi == std::string_view::npos ? std::string_view() : s.substr(i + 1, semi - i - 1);
    const char* named = ref == "lt" ? "<" : ref == "gt" ? ">" : ref == "amp" ? "&" : ref == "apos" ? "'" : ref == "quot" ? "\"" : nullptr;
    if (named) {
      out += named;
      i = semi;
      continue;
    }
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint64_t cp = 0;
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char d : digits) {
        if (!ok) break;
        int v = std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                : (hex && std::isxdigit(static_cast<unsigned char>(d))) ? (std::tolower(static_cast<unsigned char>(d)) - 'a' + 10)
                                                                         : -1;
        if (v < 0) ok = false;
        else cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(v);
      }
      if (ok && cp <= 0x10FFFF) {
        if (cp == 0) break;  // a NUL ends the text
        // A surrogate as it is: the tree reader (pugixml) writes a
        // surrogate's character reference that way, and the two readers
        // must give the same text.
        base::AppendCodePoint(out, static_cast<uint32_t>(cp));
        i = semi;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// The text of an element whose (well-formed) content is `s`: its first
// text or CDATA child; a text of white space alone counts only when it is
// the whole rest of the content and no element came before it.
std::string firstText(std::string_view s) {
  // A lone text, white space alone included.
  if (s.find('<') == std::string_view::npos) return decodeXml(s, false);
  Lexer L{s, true};
  bool child = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t lt = s.find('<', i);
      std::string_view run = s.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i);
      bool blank = std::all_of(run.begin(), run.end(), isSpace);
      if (!blank || (lt == std::string_view::npos && !child)) return decodeXml(run, false);
      i = lt == std::string_view::npos ? s.size() : lt;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      Markup kind;
      std::string_view cdata;
      if (L.markup(i, kind, &cdata) != Lex::kOk) return std::string();
      if (kind == Markup::kCData) return decodeXml(cdata, false);
      continue;
    }
    if (L.element(i) != Lex::kOk) return std::string();
    child = true;
  }
  return std::string();
}

// Calls f(local name, content) for each child element of the
// (well-formed) content `s`; an empty element has an empty content.
template <typename F>
void eachElement(std::string_view s, F&& f) {
  Lexer L{s, true};
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t lt = s.find('<', i);
      i = lt == std::string_view::npos ? s.size() : lt;
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      Markup kind;
      if (L.markup(i, kind, nullptr) != Lex::kOk) return;
      continue;
    }
    Tag t;
    if (L.startTag(i, t, nullptr) != Lex::kOk) return;
    size_t from = i, to = i;
    if (!t.empty && L.content(i, t.name, &to) != Lex::kOk) return;
    f(localOf(t.name), s.substr(from, to - from));
  }
}

// The text of an <si> or <is> element's content: its <t>, or the <t> of
// each rich-text run.
std::string richText(std::string_view s) {
  // Most hold one plain <t> and nothing else.
  for (std::string_view open : {std::string_view("<t>"), std::string_view("<t xml:space=\"preserve\">")}) {
    if (s.size() >= open.size() + 4 && s.substr(0, open.size()) == open && s.substr(s.size() - 4) == "</t>") {
      std::string_view inner = s.substr(open.size(), s.size() - open.size() - 4);
      if (inner.find('<') == std::string_view::npos) return decodeCellEscapes(decodeXml(inner, false));
    }
  }
  std::string out;
  eachElement(s, [&](std::string_view name, std::string_view inner) {
    if (name == "t") {
      out += firstText(inner);
    } else if (name == "r") {
      eachElement(inner, [&](std::string_view n, std::string_view t) {
        if (n == "t") out += firstText(t);
      });
    }
  });
  return decodeCellEscapes(out);
}

// An attribute's value as a whole number the way the parsed tree reads it:
// leading blanks, a sign, "0x" for hexadecimal, digits up to the first
// other character; clamped to the type's range; `fallback` without it.
int64_t attrInt(std::string_view raw, int64_t lo, int64_t hi) {
  std::string v = decodeXml(raw, true);
  size_t i = 0;
  while (i < v.size() && isSpace(v[i])) i++;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  int base = 10;
  if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint64_t n = 0;
  for (; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    int d = std::isdigit(c) ? c - '0' : (base == 16 && std::isxdigit(c)) ? std::tolower(c) - 'a' + 10 : -1;
    if (d < 0) break;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > (1ull << 40)) n = 1ull << 40;  // far past any 32-bit value
  }
  int64_t s = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return std::clamp(s, lo, hi);
}

// ---- a pass over a part's elements ----

// Reads the elements of a part in one pass and stops at each "item": an
// element named `item` whose ancestors are the first elements named by
// `path` ("*" for any root). Every other byte is checked and passed to the
// sink, in order, when one is set; the caller writes the items.
class Walker {
 public:
  Walker(const std::string& part, const ByteReader& in, std::vector<std::string_view> path, std::string_view item)
      : part_(part), in_(in), path_(std::move(path)), item_(item), used_(path_.size(), false) {}

  // Where bytes that are not items go (a rewrite); may be empty.
  std::function<void(std::string_view)> sink;
  // Called for each start tag outside the items: its depth (0 for the
  // root), the tag, its attributes and the part offset of its '<'.
  std::function<void(size_t depth, const Tag&, const std::vector<Attr>&, size_t at)> onTag;

  // Parses one whole item at b[i]; sets i past it.
  using ItemParser = std::function<Lex(Lexer&, size_t& i)>;

  // The next item, parsed by `parse`; false at the end of the part, which
  // has then been read and checked whole.
  base::Result<bool> Next(const ItemParser& parse) {
    pos_ = itemEnd_;
    for (;;) {
      if (pos_ >= buf_.size()) {
        if (eof_) return finish();
        if (base::Error e = fill()) return e;
        continue;
      }
      Lexer L{std::string_view(buf_).substr(0, buf_.size()), eof_};
      size_t i = pos_;
      if (buf_[i] != '<') {
        const void* lt = std::memchr(buf_.data() + i, '<', buf_.size() - i);
        pos_ = lt == nullptr ? buf_.size() : static_cast<size_t>(static_cast<const char*>(lt) - buf_.data());
        continue;
      }
      if (i + 1 >= buf_.size()) {
        if (eof_) return xmlError(L.bad(i, "unexpected end of data"), L);
        if (base::Error e = fill()) return e;
        continue;
      }
      char c = buf_[i + 1];
      Lex r;
      if (c == '/') {
        std::string_view name;
        r = L.endTag(i, name);
        if (r == Lex::kOk) {
          if (open_.empty() || open_.back().name != name) {
            r = L.bad(pos_, "start-end tags mismatch");
          } else {
            if (open_.back().onPath) used_[open_.size() - 1] = true;
            open_.pop_back();
          }
        }
      } else if (c == '!' || c == '?') {
        Markup kind;
        r = L.markup(i, kind, nullptr);
        if (r == Lex::kOk && kind == Markup::kDoctype && !open_.empty()) {
          r = L.bad(pos_, "unexpected document type declaration");
        }
      } else {
        const size_t depth = open_.size();
        const bool parentOnPath = depth == 0 || open_.back().onPath;
        // The tag's name decides whether this is an item.
        size_t j = i + 1;
        while (j < buf_.size() && nameChar(buf_[j])) j++;
        if (j >= buf_.size() && !eof_) {
          if (base::Error e = fill()) return e;
          continue;
        }
        std::string_view name = std::string_view(buf_).substr(i + 1, j - i - 1);
        if (parentOnPath && depth == path_.size() && !name.empty() && localOf(name) == item_) {
          r = parse(L, i);
          if (r == Lex::kOk) {
            if (sink && mark_ < pos_) sink(std::string_view(buf_).substr(mark_, pos_ - mark_));
            itemBegin_ = pos_;
            itemEnd_ = i;
            mark_ = i;
            return true;
          }
        } else {
          Tag t;
          r = L.startTag(i, t, &attrs_);
          if (r == Lex::kOk) {
            if (onTag) onTag(depth, t, attrs_, base_ + t.begin);
            bool onPath = false;
            if (depth == 0) {
              onPath = !rootSeen_;
              rootSeen_ = true;
            } else if (parentOnPath && depth < path_.size() && !used_[depth]) {
              onPath = localOf(t.name) == path_[depth];
            }
            if (onPath && t.empty) used_[depth] = true;
            if (!t.empty) open_.push_back(Frame{std::string(t.name), onPath});
          }
        }
      }
      if (r == Lex::kMore) {
        if (base::Error e = fill()) return e;
        continue;
      }
      if (r == Lex::kBad) return xmlError(r, L);
      pos_ = i;
    }
  }

  // The current item's bytes; valid until the next call of Next.
  std::string_view item() const { return std::string_view(buf_).substr(itemBegin_, itemEnd_ - itemBegin_); }
  // The part offset of the current item.
  size_t itemOffset() const { return base_ + itemBegin_; }
  // The whole part as the offsets count it, when it was turned into UTF-8
  // (and so cannot be read again as it is); null otherwise.
  const std::string* whole() const { return widened_ ? &utf8_ : nullptr; }

 private:
  struct Frame {
    std::string name;  // qualified name
    bool onPath;       // one of the path's elements
  };

  base::Error xmlError(Lex, const Lexer& L) {
    return base::Error::Format("{}: XML error at offset {}: {}", part_, base_ + L.errAt, L.errWhat);
  }

  base::Result<bool> finish() {
    if (!open_.empty()) {
      return base::Error::Format("{}: XML error at offset {}: start-end tags mismatch", part_, base_ + buf_.size());
    }
    if (!rootSeen_) return base::Error::Format("{}: XML error: no root element", part_);
    if (sink && mark_ < buf_.size()) sink(std::string_view(buf_).substr(mark_));
    mark_ = itemEnd_ = pos_ = buf_.size();
    if (cut_ && sink) {
      // What followed the NUL is copied as it is.
      sink(rest_);
      char more[65536];
      for (;;) {
        auto n = in_(more, sizeof more);
        if (!n.ok()) return n.error();
        if (*n == 0) break;
        sink(std::string_view(more, *n));
      }
    }
    return false;
  }

  // Reads more of the part: at least as much as is held unread, so that a
  // long element is parsed again only a few times.
  base::Error fill() {
    if (pos_ > 0 && (pos_ >= (1u << 20) || 2 * pos_ >= buf_.size())) {
      if (sink && mark_ < pos_) sink(std::string_view(buf_).substr(mark_, pos_ - mark_));
      buf_.erase(0, pos_);
      base_ += pos_;
      mark_ = 0;
      itemBegin_ = itemEnd_ = 0;
      pos_ = 0;
    }
    size_t want = std::max<size_t>(64 << 10, buf_.size() - pos_);
    size_t got = 0;
    const size_t old = buf_.size();
    buf_.resize(old + want);
    while (got < want) {
      auto n = in_(buf_.data() + old + got, want - got);
      if (!n.ok()) {
        buf_.resize(old + got);
        return n.error();
      }
      if (*n == 0) {
        eof_ = true;
        break;
      }
      got += *n;
    }
    buf_.resize(old + got);
    if (base_ == 0 && old == 0) {
      if (base::Error e = widen()) return e;
    }
    // The parsed tree reads a part up to its first NUL, as if it ended
    // there; so does this.
    if (const void* nul = std::memchr(buf_.data() + old, '\0', buf_.size() - old)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nul) - buf_.data());
      rest_ = buf_.substr(at);
      buf_.resize(at);
      cut_ = eof_ = true;
    }
    return {};
  }

  // A part in UTF-16 (a byte-order mark, or "<" as two bytes) is read
  // whole and turned into UTF-8 first.
  base::Error widen() {
    auto starts = [&](std::string_view p) { return buf_.size() >= p.size() && buf_.compare(0, p.size(), p) == 0; };
    if (!starts("\xff\xfe") && !starts("\xfe\xff") && !starts(std::string_view("<\0", 2)) &&
        !starts(std::string_view("\0<", 2))) {
      return {};
    }
    while (!eof_) {
      size_t old = buf_.size();
      buf_.resize(old + (64 << 10));
      auto n = in_(buf_.data() + old, 64 << 10);
      if (!n.ok()) return n.error();
      buf_.resize(old + *n);
      if (*n == 0) eof_ = true;
    }
    pugi::xml_document d;
    pugi::xml_parse_result r = d.load_buffer(buf_.data(), buf_.size(),
                                             pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    if (!r) return base::Error::Format("{}: XML error at offset {}: {}", part_, r.offset, r.description());
    struct Out : pugi::xml_writer {
      std::string s;
      void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
    } out;
    d.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    buf_ = out.s;
    utf8_ = std::move(out.s);
    widened_ = true;
    return {};
  }

  const std::string& part_;
  const ByteReader& in_;
  std::vector<std::string_view> path_;
  std::string_view item_;
  std::vector<bool> used_;  // the path's element at that depth was met already
  std::vector<Frame> open_;
  std::vector<Attr> attrs_;
  bool rootSeen_ = false;
  std::string buf_;        // bytes read and not yet dropped
  size_t base_ = 0;        // part offset of buf_[0]
  size_t pos_ = 0;         // next byte to read in buf_
  size_t mark_ = 0;        // next byte to pass to the sink
  size_t itemBegin_ = 0, itemEnd_ = 0;
  bool eof_ = false;
  bool widened_ = false;  // the part came in UTF-16: utf8_ holds it whole
  std::string utf8_;
  bool cut_ = false;      // the part has a NUL: the bytes from it on are rest_ and what is unread
  std::string rest_;
};

// ---- rows ----

// One cell of a row, as offsets into the row's bytes.
struct Cell {
  int col = 0;                 // column, once placed
  size_t begin = 0, end = 0;   // the <c> element
  std::string_view name;       // its qualified name
  size_t attrsBegin = 0;       // first attribute in attrs of its row
  size_t attrsEnd = 0;
  bool hasRef = false;         // an r attribute
  std::string_view ref;        // its value as written
  std::string type;            // t
  unsigned style = 0;          // s
  bool formula = false;        // an <f> child
  bool hasV = false;           // the first <v> child's content
  size_t vBegin = 0, vEnd = 0;
  bool hasIs = false;          // the first <is> child's content
  size_t isBegin = 0, isEnd = 0;
  size_t keepBegin = 0;        // children other than f, v and is, in keeps of its row
  size_t keepEnd = 0;
};

class Row final : public RowCells {
 public:
  explicit Row(const CellContext& ctx) : ctx_(ctx) {}

  // Parses the row element at b[i].
  Lex parse(Lexer& L, size_t& i) {
    cells_.clear();
    attrs_.clear();
    keeps_.clear();
    begin_ = i;
    const std::string_view b = L.b;
    Tag t;
    if (Lex r = L.startTag(i, t, &scratch_); r != Lex::kOk) return r;
    name_ = t.name;
    tagEnd_ = t.end;
    empty_ = t.empty;
    hasR_ = hasSpans_ = hasExt_ = false;
    for (const Attr& a : scratch_) {
      if (a.name == "r" && !hasR_) {
        hasR_ = true;
        rRaw_ = a.raw;
      } else if (a.name == "spans" && !hasSpans_) {
        hasSpans_ = true;
        spans_ = a;
      }
    }
    if (t.empty) {
      end_ = contentEnd_ = i;
      return Lex::kOk;
    }
    for (;;) {
      bool ended = false;
      if (Lex r = L.toChildOrEnd(i, name_, ended, contentEnd_); r != Lex::kOk) return r;
      if (ended) {
        end_ = i;
        return Lex::kOk;
      }
      size_t at = i;
      size_t j = i + 1;
      while (j < b.size() && nameChar(b[j])) j++;
      std::string_view child = localOf(b.substr(i + 1, j - i - 1));
      if (child == "c") {
        if (Lex r = cell(L, i); r != Lex::kOk) return r;
        continue;
      }
      if (Lex r = L.element(i); r != Lex::kOk) return r;
      if (child == "extLst" && !hasExt_) {
        hasExt_ = true;
        extAt_ = at;
      }
    }
  }

  // Places the row and its cells as Rows does, after the row before it
  // (`last`, 0 before the first), checking their order.
  base::Error place(int* last, std::string_view sheet) {
    int r = hasR_ ? static_cast<int>(attrInt(rRaw_, INT_MIN, INT_MAX)) : *last + 1;
    if (r <= *last || r > kMaxSheetRows) {
      return base::Error::Format("sheet {}: row number {} out of order", sheet, hasR_ ? decodeXml(rRaw_, true) : "");
    }
    *last = number_ = r;
    int colNum = 0;
    for (Cell& c : cells_) {
      int col = colNum + 1, rr = r;
      if (c.hasRef) {
        std::string ref = decodeXml(c.ref, true);
        if (!SplitCellName(ref, &col, &rr) || rr != r) {
          return base::Error::Format("sheet {}: bad cell reference {} in row {}", sheet, base::Quote(ref), r);
        }
      }
      if (col <= colNum) return base::Error::Format("sheet {}: cell {} out of order", sheet, CellName(col, r));
      colNum = c.col = col;
    }
    return {};
  }

  void setBytes(std::string_view b) { bytes_ = b.substr(begin_, end_ - begin_); }

  int Number() const override { return number_; }
  std::string Text(int col) const override {
    const Cell* c = find(col);
    return c ? text(*c) : std::string();
  }
  int Width() const override {
    for (auto it = cells_.rbegin(); it != cells_.rend(); ++it) {
      if (!text(*it).empty()) return it->col;
    }
    return 0;
  }

  const std::vector<Cell>& cells() const { return cells_; }
  const Cell* find(int col) const {
    auto it = std::lower_bound(cells_.begin(), cells_.end(), col, [](const Cell& c, int k) { return c.col < k; });
    return it != cells_.end() && it->col == col ? &*it : nullptr;
  }
  std::string text(const Cell& c) const;

  // The row with `set` applied, into `out`; false when no cell changes.
  base::Result<bool> rewrite(const CellEdits& set, std::string* out, int* minCol, int* maxCol) const;

 private:
  std::string_view at(size_t from, size_t to) const { return bytes_.substr(from - begin_, to - from); }
  std::string vText(const Cell& c) const { return c.hasV ? firstText(at(c.vBegin, c.vEnd)) : std::string(); }
  Lex cell(Lexer& L, size_t& i);
  // The bytes of `c` (or of a new cell in `col` when null) holding `v`.
  std::string cellBytes(const Cell* c, int col, const CellValue& v, const std::string& number) const;
  // Whether `c` shows `v` already in the form SetCell would give it.
  bool holds(const Cell& c, const CellValue& v, const std::string& number) const;

  const CellContext& ctx_;
  std::string_view bytes_;   // the row element
  size_t begin_ = 0, end_ = 0, tagEnd_ = 0, contentEnd_ = 0;
  std::string_view name_;    // qualified name
  bool empty_ = false;       // <row .../>
  bool hasR_ = false;
  std::string_view rRaw_;
  bool hasSpans_ = false;
  Attr spans_;
  bool hasExt_ = false;      // a row-level extLst child, at extAt_
  size_t extAt_ = 0;
  int number_ = 0;
  std::vector<Cell> cells_;
  std::vector<Attr> attrs_;                        // attributes of the cells
  std::vector<Attr> scratch_;                      // attributes of the tag being read
  std::vector<std::pair<size_t, size_t>> keeps_;   // children of the cells that a rewrite keeps
};

Lex Row::cell(Lexer& L, size_t& i) {
  Cell c;
  c.begin = i;
  Tag t;
  if (Lex r = L.startTag(i, t, &scratch_); r != Lex::kOk) return r;
  c.name = t.name;
  c.attrsBegin = attrs_.size();
  bool seenT = false, seenS = false;
  for (const Attr& a : scratch_) {
    attrs_.push_back(a);
    if (a.name == "r" && !c.hasRef) {
      c.hasRef = true;
      c.ref = a.raw;
    } else if (a.name == "t" && !seenT) {
      seenT = true;
      c.type = decodeXml(a.raw, true);
    } else if (a.name == "s" && !seenS) {
      seenS = true;
      c.style = static_cast<unsigned>(attrInt(a.raw, 0, UINT_MAX));
    }
  }
  c.attrsEnd = attrs_.size();
  c.keepBegin = c.keepEnd = keeps_.size();
  if (t.empty) {
    c.end = i;
    cells_.push_back(std::move(c));
    return Lex::kOk;
  }
  for (;;) {
    bool ended = false;
    size_t endAt = 0;
    if (Lex r = L.toChildOrEnd(i, c.name, ended, endAt); r != Lex::kOk) return r;
    if (ended) {
      c.end = i;
      c.keepEnd = keeps_.size();
      cells_.push_back(std::move(c));
      return Lex::kOk;
    }
    size_t at = i;
    Tag ct;
    if (Lex r = L.startTag(i, ct, nullptr); r != Lex::kOk) return r;
    size_t from = i, to = i;
    if (!ct.empty) {
      if (Lex r = L.content(i, ct.name, &to); r != Lex::kOk) return r;
    }
    std::string_view child = localOf(ct.name);
    if (child == "v") {
      if (!c.hasV) {
        c.hasV = true;
        c.vBegin = from;
        c.vEnd = to;
      }
    } else if (child == "is") {
      if (!c.hasIs) {
        c.hasIs = true;
        c.isBegin = from;
        c.isEnd = to;
      }
    } else if (child == "f") {
      c.formula = true;
    } else {
      keeps_.emplace_back(at, i);
    }
  }
}

const std::string kGeneral = "General";

// A whole number of at most 15 digits without a leading zero, sign or
// blank other than one leading minus: General shows it unchanged.
bool plainInteger(std::string_view s) {
  if (s == "0") return true;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 15 || s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Row::text(const Cell& c) const {
  const std::string& t = c.type;
  if (t == "inlineStr") {
    if (c.hasIs) return richText(at(c.isBegin, c.isEnd));
    return decodeCellEscapes(vText(c));
  }
  std::string v = vText(c);
  if (t == "s") {
    char* end = nullptr;
    long i = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || i < 0 || static_cast<size_t>(i) >= ctx_.shared.size()) return std::string();
    return ctx_.shared[static_cast<size_t>(i)];
  }
  if (t == "str" || t == "e" || t == "d") return decodeCellEscapes(v);
  if (t == "b") return v == "1" ? "TRUE" : "FALSE";
  std::string raw(base::TrimSpace(v));
  if (raw.empty()) return std::string();
  const std::string& code = c.style < ctx_.xfFormats.size() ? ctx_.xfFormats[c.style] : kGeneral;
  // Most cells of a typical sheet are whole numbers under General, which
  // show as they are stored: skip the float round trip for them.
  if (code == kGeneral && plainInteger(raw)) return raw;
  char* end = nullptr;
  double num = std::strtod(raw.c_str(), &end);
  if (end != raw.c_str() + raw.size()) return raw;
  return FormatNumber(num, code, ctx_.date1904);
}

// Text as the parsed tree writes element text: &, < and > escaped.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

bool Row::holds(const Cell& c, const CellValue& v, const std::string& number) const {
  if (c.formula) return false;
  if (std::holds_alternative<std::string>(v)) {
    bool inline_ = c.type == "inlineStr" && c.hasIs && !c.hasV;
    if (!inline_ && c.type != "s") return false;
    return text(c) == std::get<std::string>(v);
  }
  return (c.type.empty() || c.type == "n") && c.hasV && !c.hasIs && vText(c) == number;
}

std::string Row::cellBytes(const Cell* c, int col, const CellValue& v, const std::string& number) const {
  std::string_view qname = c ? c->name : std::string_view();
  std::string prefix;
  {
    std::string_view like = c ? c->name : name_;
    size_t colon = like.find(':');
    if (colon != std::string_view::npos) prefix = std::string(like.substr(0, colon + 1));
  }
  std::string out = "<";
  std::string cname = c ? std::string(qname) : prefix + "c";
  out += cname;
  if (c) {
    for (size_t k = c->attrsBegin; k < c->attrsEnd; ++k) {
      if (attrs_[k].name == "t") continue;
      out += ' ';
      out += at(attrs_[k].begin, attrs_[k].end);
    }
  } else {
    out += " r=\"" + CellName(col, number_) + "\"";
  }
  const std::string* s = std::get_if<std::string>(&v);
  if (s) out += " t=\"inlineStr\"";
  out += '>';
  if (s) {
    std::string text = encodeCellText(*s);
    out += "<" + prefix + "is><" + prefix + "t";
    if (!text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                          std::isspace(static_cast<unsigned char>(text.back())))) {
      out += " xml:space=\"preserve\"";
    }
    out += '>';
    appendEscaped(out, text);
    out += "</" + prefix + "t></" + prefix + "is>";
  } else {
    out += "<" + prefix + "v>" + number + "</" + prefix + "v>";
  }
  if (c) {
    for (size_t k = c->keepBegin; k < c->keepEnd; ++k) out += at(keeps_[k].first, keeps_[k].second);
  }
  out += "</" + cname + ">";
  return out;
}

base::Result<bool> Row::rewrite(const CellEdits& set, std::string* out, int* minCol, int* maxCol) const {
  // The last value set for each column, in column order.
  std::vector<std::pair<int, const CellValue*>> cols;
  for (const auto& [col, v] : set) {
    if (col < 1 || col > kMaxSheetCols) return base::Error::Format("bad column {}", col);
    cols.emplace_back(col, &v);
  }
  std::stable_sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int, const CellValue*>> last;
  for (const auto& e : cols) {
    if (!last.empty() && last.back().first == e.first) last.back() = e;
    else last.push_back(e);
  }
  struct Piece {
    size_t from, to;   // replaced bytes of the row
    std::string with;  // what stands there
  };
  std::vector<Piece> pieces;
  int lo = 0, hi = 0;  // the columns of new cells
  std::string inserted;  // new cells of a row written as <row/>
  for (const auto& [col, v] : last) {
    auto number = cellNumberText(*v);
    if (!number.ok()) return number.error();
    if (const Cell* c = find(col)) {
      if (holds(*c, *v, *number)) continue;
      pieces.push_back(Piece{c->begin, c->end, cellBytes(c, col, *v, *number)});
      continue;
    }
    if (lo == 0 || col < lo) lo = col;
    hi = std::max(hi, col);
    std::string bytes = cellBytes(nullptr, col, *v, *number);
    if (empty_) {
      inserted += bytes;
      continue;
    }
    auto next = std::lower_bound(cells_.begin(), cells_.end(), col, [](const Cell& c, int k) { return c.col < k; });
    // Before the next cell; else after the last one, but before the row's
    // extension list.
    size_t where = next != cells_.end() ? next->begin : hasExt_ ? extAt_ : contentEnd_;
    pieces.push_back(Piece{where, where, std::move(bytes)});
  }
  if (pieces.empty() && inserted.empty()) return false;
  if (lo != 0) {
    *minCol = lo;
    *maxCol = hi;
    // A row that lists its column span must cover the new cells.
    int slo = 0, shi = 0;
    std::string spans = hasSpans_ ? decodeXml(spans_.raw, true) : std::string();
    if (hasSpans_ && std::sscanf(spans.c_str(), "%d:%d", &slo, &shi) == 2 && (lo < slo || hi > shi)) {
      size_t vb = static_cast<size_t>(spans_.raw.data() - bytes_.data()) + begin_;
      pieces.push_back(Piece{vb, vb + spans_.raw.size(), fmt::format("{}:{}", std::min(slo, lo), std::max(shi, hi))});
    }
  }
  if (empty_ && !inserted.empty()) {
    // <row .../> becomes <row ...>cells</row>.
    size_t slash = tagEnd_ - 2;
    pieces.push_back(Piece{slash, tagEnd_, ">" + inserted + "</" + std::string(name_) + ">"});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
  out->clear();
  size_t copied = begin_;
  for (const Piece& p : pieces) {
    *out += at(copied, p.from);
    *out += p.with;
    copied = p.to;
  }
  *out += at(copied, end_);
  return true;
}

// The cell range text of a bounding box, as the parsed tree's edits set it.
std::string rangeRef(int minC, int minR, int maxC, int maxR) {
  if (minC == 0) return "A1";
  if (minC == maxC && minR == maxR) return CellName(minC, minR);
  return CellName(minC, minR) + ":" + CellName(maxC, maxR);
}

}  // namespace

base::Result<std::vector<std::string>> readSharedStrings(const std::string& part, const ByteReader& in) {
  std::vector<std::string> out;
  Walker w(part, in, {"*"}, "si");
  std::string_view content;
  auto parse = [&](Lexer& L, size_t& i) -> Lex {
    Tag t;
    if (Lex r = L.startTag(i, t, nullptr); r != Lex::kOk) return r;
    size_t from = i, to = i;
    if (!t.empty) {
      if (Lex r = L.content(i, t.name, &to); r != Lex::kOk) return r;
    }
    content = L.b.substr(from, to - from);
    return Lex::kOk;
  };
  for (;;) {
    auto more = w.Next(parse);
    if (!more.ok()) return more.error();
    if (!*more) break;
    out.push_back(richText(content));
  }
  return out;
}

base::Result<std::vector<std::vector<std::string>>> readSheetRows(const std::string& part, std::string_view sheet,
                                                                   const CellContext& ctx, const ByteReader& in) {
  std::vector<std::vector<std::string>> rows;
  Walker w(part, in, {"*", "sheetData"}, "row");
  Row row(ctx);
  auto parse = [&](Lexer& L, size_t& i) -> Lex {
    Lex r = row.parse(L, i);
    if (r == Lex::kOk) row.setBytes(L.b);
    return r;
  };
  int last = 0;
  size_t used = 0;  // rows up to the last one with a non-empty cell
  for (;;) {
    auto more = w.Next(parse);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (base::Error e = row.place(&last, sheet)) return e;
    std::vector<std::string> cells;
    for (const Cell& c : row.cells()) {
      std::string text = row.text(c);
      if (text.empty()) continue;
      cells.resize(static_cast<size_t>(c.col));
      cells[static_cast<size_t>(c.col - 1)] = std::move(text);
    }
    if (!cells.empty()) {
      rows.resize(static_cast<size_t>(last));
      rows[static_cast<size_t>(last - 1)] = std::move(cells);
      used = static_cast<size_t>(last);
    }
  }
  rows.resize(used);
  return rows;
}

base::Result<std::optional<Deflated>> editSheetRows(const std::string& part, std::string_view sheet,
                                                    const CellContext& ctx,
                                                    const std::function<base::Result<ByteReader>()>& open,
                                                    const RowEdit& edit) {
  auto in = open();
  if (!in.ok()) return in.error();
  Walker w(part, *in, {"*", "sheetData"}, "row");
  Row row(ctx);
  // The bytes up to the end of the <dimension> tag wait in `head` until the
  // cells' range is known. The rest is compressed as it comes, from the
  // first changed row on; the bytes before that row are read again then.
  std::string head;
  bool headDone = false;
  size_t headLen = 0;  // the part's bytes that `head` stands for
  bool dimSeen = false, anyRow = false;
  size_t dimEnd = 0;
  bool dimHasRef = false;
  size_t refBegin = 0, refEnd = 0;  // the ref value, part offsets
  bool compressing = false;
  Deflater tail;
  w.sink = [&](std::string_view s) {
    if (headDone) {
      if (compressing) tail.Add(s);
      return;
    }
    head += s;
    if (dimSeen && head.size() >= dimEnd) {
      head.resize(dimEnd);  // the rest is read again once a row changes
      headLen = dimEnd;
      headDone = true;
    }
  };
  w.onTag = [&](size_t depth, const Tag& t, const std::vector<Attr>& attrs, size_t at) {
    if (depth != 1 || dimSeen || anyRow || localOf(t.name) != "dimension") return;
    dimSeen = true;
    dimEnd = at + (t.end - t.begin);
    for (const Attr& a : attrs) {
      if (a.name == "ref") {
        dimHasRef = true;
        refBegin = at + (a.end - 1 - a.raw.size() - t.begin);
        refEnd = refBegin + a.raw.size();
        break;
      }
    }
  };
  // The part's bytes from headLen up to `upTo`, into the compressed tail.
  auto catchUp = [&](size_t upTo) -> base::Error {
    ByteReader again;
    if (const std::string* whole = w.whole()) {
      again = MemoryReader(whole);
    } else {
      auto r = open();
      if (!r.ok()) return r.error();
      again = std::move(*r);
    }
    std::string buf(64 << 10, '\0');
    size_t at = 0;
    while (at < upTo) {
      auto n = again(buf.data(), std::min(buf.size(), upTo - at));
      if (!n.ok()) return n.error();
      if (*n == 0) return base::Error::Format("{}: the part ended early when read again", part);
      size_t from = at < headLen ? std::min(headLen - at, *n) : 0;
      if (from < *n) tail.Add(std::string_view(buf).substr(from, *n - from));
      at += *n;
    }
    compressing = true;
    return {};
  };
  auto parse = [&](Lexer& L, size_t& i) -> Lex {
    Lex r = row.parse(L, i);
    if (r == Lex::kOk) row.setBytes(L.b);
    return r;
  };
  int last = 0;
  int minC = 0, minR = 0, maxC = 0, maxR = 0;
  auto cover = [&](int c, int r) {
    if (minC == 0 || c < minC) minC = c;
    if (minR == 0 || r < minR) minR = r;
    maxC = std::max(maxC, c);
    maxR = std::max(maxR, r);
  };
  CellEdits set;
  std::string rewritten;
  for (;;) {
    auto more = w.Next(parse);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (!anyRow) {
      anyRow = true;
      if (!headDone) {
        // No <dimension> before the rows: it is left as it is.
        dimSeen = false;
        head.clear();
        headLen = 0;
        headDone = true;
      }
    }
    if (base::Error e = row.place(&last, sheet)) return e;
    for (const Cell& c : row.cells()) cover(c.col, last);
    set.clear();
    if (base::Error e = edit(row, &set)) return e;
    int lo = 0, hi = 0;
    auto did = set.empty() ? base::Result<bool>(false) : row.rewrite(set, &rewritten, &lo, &hi);
    if (!did.ok()) return did.error();
    if (*did) {
      if (!compressing) {
        if (base::Error e = catchUp(w.itemOffset())) return e;
      }
      if (lo != 0) {
        cover(lo, last);
        cover(hi, last);
      }
      tail.Add(rewritten);
    } else if (compressing) {
      tail.Add(w.item());
    }
  }
  if (!compressing) return std::optional<Deflated>();
  if (dimSeen) {
    std::string ref = rangeRef(minC, minR, maxC, maxR);
    if (dimHasRef) {
      head.replace(refBegin, refEnd - refBegin, ref);
    } else {
      size_t close = head[dimEnd - 2] == '/' ? dimEnd - 2 : dimEnd - 1;
      head.insert(close, " ref=\"" + ref + "\"");
    }
  }
  Deflater first;
  first.Add(head);
  return std::optional<Deflated>(Join(first.Finish(false), tail.Finish()));
}

}  // namespace formats
