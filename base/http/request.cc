/*
 * Turns the raw parts of an HTTP request into the values a handler reads. The Request constructor
 * splits the target into host, path and query at once, while the body is left alone until a
 * handler asks for it. Body is the gate that applies the limit, and JsonBody and ParseForm both go
 * through it. ParseForm runs once and fills the form fields and files that FormValue,
 * PostFormValue and File then look up. The parsers underneath work on views of their input and
 * copy out what they keep.
 */
#include "base/http/request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/strings.h"

namespace base {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so decoded bytes are not decoded again: "%2541" becomes "%41", not
// "A". An escape that is cut short or not hex stays as it is, as in "100%" or "%zz".
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // "%21" gives h = 2 and l = 1, so 2 * 16 + 1 = 33, which is "!". The continue skips the
        // plus rule below, so "%2B" stays a real plus sign.
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_is_space) c = ' ';
    out.push_back(c);
  }
  return out;
}


// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view ct) {
  // Without a semicolon find gives npos, and substr then takes the whole value.
  size_t semi = ct.find(';');
  return ToLowerAscii(TrimSpace(ct.substr(0, semi)));
}

// Parameters of a header value like `form-data; name="a"; filename="b"`.
std::map<std::string, std::string> HeaderParams(std::string_view v) {
  std::map<std::string, std::string> out;
  // Whatever stands before the first semicolon is the value itself, not a parameter, and is
  // skipped; a value without one has no parameters.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = ToLowerAscii(TrimSpace(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      j++;
      while (j < v.size() && v[j] != '"') {
        // Like mime.ParseMediaType: a backslash escapes only a quote or a
        // backslash, so Windows paths keep theirs.
        if (v[j] == '\\' && j + 1 < v.size() && (v[j + 1] == '"' || v[j + 1] == '\\')) j++;
        val.push_back(v[j]);
        j++;
      }
      if (j < v.size()) j++;  // closing quote
      // The search resumes behind the closing quote, so a semicolon inside a quoted value, as in
      // filename="a;b.txt", does not end the parameter.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      val = std::string(TrimSpace(v.substr(j, end == std::string_view::npos ? v.npos : end - j)));
      i = end;
    }
    // emplace does not replace an existing key, so the first of two parameters with the same name
    // wins.
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

// The last element of a client-sent file name (browsers on Windows may send
// a full path).
std::string FileBase(std::string_view name) {
  // Both separators count whatever system the server runs on, so "C:\docs\a.txt" and "/home/a.txt"
  // both give "a.txt". A name that ends in a separator gives "".
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

// Walks the body from delimiter to delimiter. At the top of each round pos stands just behind a
// delimiter and is never past the end of the body, which substr needs, as it throws for a start
// beyond the end. Success needs the closing delimiter, so a body that was cut off is an error.
Error ParseMultipart(std::string_view body, std::string_view boundary, FormValues* form,
                     std::multimap<std::string, FormFile>* files) {
  const Error bad = Error::New("multipart: malformed body");
  std::string delim = "--" + std::string(boundary);
  // The first delimiter may follow a preamble.
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = delim.size();
  } else {
    size_t at = body.find("\r\n" + delim);
    if (at == std::string_view::npos) return bad;
    // The 2 skips the line break found before the delimiter, so pos lands behind the delimiter as
    // in the other branch.
    pos = at + 2 + delim.size();
  }
  // The line break before a delimiter belongs to the delimiter, not to the part. Searching for
  // both together keeps it out of the content and leaves other line breaks in the data untouched.
  std::string next = "\r\n" + delim;
  for (;;) {
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) pos++;
    if (body.substr(pos, 2) != "\r\n") return bad;
    pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    std::string_view head;
    size_t content_start;
    // A part without headers must be recognized before hend is used: the blank line that hend
    // found may belong to this part's content or to a later part.
    if (body.substr(pos, 2) == "\r\n") {  // no part headers at all
      head = {};
      content_start = pos + 2;
    } else {
      if (hend == std::string_view::npos) return bad;
      head = body.substr(pos, hend - pos);
      content_start = hend + 4;
    }
    size_t content_end = body.find(next, content_start);
    if (content_end == std::string_view::npos) return bad;
    std::string_view content = body.substr(content_start, content_end - content_start);
    std::string disposition, ctype;
    for (const std::string& line : Split(head, "\r\n")) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = ToLowerAscii(TrimSpace(std::string_view(line).substr(0, colon)));
      std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") ctype = value;
    }
    auto params = HeaderParams(disposition);
    std::string field = params.count("name") ? params["name"] : "";
    std::string fname = params.count("filename") ? FileBase(params["filename"]) : "";
    // A part with neither a name nor a file name cannot be looked up and is dropped. One with an
    // empty file name counts as a plain field; only a non-empty one makes it a file.
    if (!field.empty() || !fname.empty()) {
      if (!fname.empty()) {
        files->emplace(field, FormFile{fname, ctype, std::string(content)});
      } else {
        form->Items.emplace_back(field, std::string(content));
      }
    }
    pos = content_end + next.size();
  }
}


}  // namespace

// The error is built on the first call and shared from then on; C++ makes the initialization of a
// local static happen once even when several threads arrive together.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

const Error& ErrServerBusy() {
  static const Error e = Error::New("server busy, try again");
  return e;
}

// Names that differ only in case are equivalent under this order, so "content-type" finds
// "Content-Type". The casts matter because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// An absent name and an empty value both give ""; Has tells them apart.
std::string FormValues::Get(std::string_view name) const {
  for (const auto& [k, v] : Items) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> FormValues::All(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Items) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool FormValues::Has(std::string_view name) const {
  for (const auto& item : Items) {
    if (item.first == name) return true;
  }
  return false;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value. Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gives an empty
// value.
FormValues ParseQuery(std::string_view query) {
  FormValues out;
  size_t start = 0;
  // With "a=1&" the next start is 4, equal to the size; substr allows that and yields an empty
  // piece, which is skipped like the one between two "&" in a row.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.Items.emplace_back(Unescape(k, true), Unescape(v, true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15. "/" is
  // 0x2F, giving digits 2 and 15, so "%2F"; a multi-byte UTF-8 character becomes one escape per
  // byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, std::string body,
                 std::string remote_addr, Context ctx, size_t body_limit)
    : method_(std::move(method)),
      remote_addr_(std::move(remote_addr)),
      ctx_(std::move(ctx)),
      body_limit_(body_limit),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  std::string_view t = target;
  std::optional<std::string_view> authority = TargetAuthority(t);
  // Header reads headers_, which the initializer list has already filled. An authority in the
  // target wins even when a Host header names something else.
  host_ = authority ? std::string(*authority) : Header("Host");
  if (!t.empty() && t[0] != '/') {
    // An absolute URI: the path starts after the authority.
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  // The query is cut off before the path is decoded, so an escaped "%3F" stays in the path and
  // starts no query.
  size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  if (raw_path_.empty()) raw_path_ = "/";
  path_ = PathUnescape(raw_path_);
  query_ = ParseQuery(raw_query_);
}

Request::~Request() = default;

// The result is a view into target, so it must not outlive the text it was given. A user part, if
// there is one, stays in it, and ValidHost refuses that for its "@".
std::optional<std::string_view> TargetAuthority(std::string_view target) {
  if (target.empty() || target[0] == '/') return std::nullopt;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : target.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool ValidHost(std::string_view h) {
  // An empty text passes as digits, so "localhost:" with nothing after the colon is valid.
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!h.empty() && h[0] == '[') {
    // An IPv6 literal: hex digits, colons and a dotted tail, then an
    // optional port.
    size_t end = h.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view ip = h.substr(1, end - 1);
    // A literal must hold a colon, which is what turns away names and plain IPv4 addresses in
    // brackets.
    if (ip.find(':') == std::string_view::npos) return false;
    for (char c : ip) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view tail = h.substr(end + 1);
    return tail.empty() || (tail[0] == ':' && digits(tail.substr(1)));
  }
  // The name ends at the first colon and the rest must be digits. That refuses an IPv6 address
  // without brackets: "::1" leaves ":1" as its port.
  size_t colon = h.find(':');
  std::string_view name = h.substr(0, colon);
  if (colon != std::string_view::npos && !digits(h.substr(colon + 1))) return false;
  // A registered name or IPv4 address: unreserved characters, escapes and
  // sub-delimiters only (no "@", so no user part; no brackets).
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // std::strchr also matches the terminating zero of its list, so without the test for 0 a NUL
    // byte in the name would pass as an allowed character.
    if (std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr)) continue;
    if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// Replacing a value already set under the name keeps names unique, so the first match PathValue
// finds is the only one.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

std::string Request::Header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? "" : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers_.count(std::string(name)) > 0; }

const Headers& Request::AllHeaders() const { return headers_; }

bool Request::TLS() const { return false; }  // the engine serves plain HTTP only

std::string Request::RemoteAddr() const { return remote_addr_; }

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  // A request may carry several Cookie headers. equal_range covers them all, and a multimap keeps
  // equal keys in the order they were inserted.
  auto [lo, hi] = headers_.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    for (const std::string& piece : Split(it->second, ";")) {
      std::string_view p = TrimSpace(piece);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      // A piece without "=" or without a name before it is skipped and the rest are still read.
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(TrimSpace(p.substr(0, eq)));
      std::string_view value = TrimSpace(p.substr(eq + 1));
      // The size test keeps a lone quote, which is both first and last character, from being taken
      // for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(std::move(name), std::string(value));
    }
  }
  return out;
}

// Parses the Cookie headers anew on each call. A cookie with an empty value gives "", not nullopt.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& [k, v] : Cookies()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<std::string> Request::Body() {
  // The limit is judged at the time of the call, so one lowered by a wrapper counts even when the
  // body is already in. A body of exactly the limit passes.
  if (body_unread_ || body_.size() > body_limit_) return ErrBodyTooLarge();
  return body_;
}

Result<Json> Request::JsonBody() {
  Result<std::string> body = Body();
  if (!body.ok()) return body.error();
  return Parse(*body);
}

Error Request::ParseForm() {
  if (form_parsed_) return form_err_;
  // Set before any parsing, so a failure is remembered as well and later calls return the kept
  // result without reading the body again.
  form_parsed_ = true;
  std::string ct = Header("Content-Type");
  std::string media = MediaType(ct);
  if (media == "application/x-www-form-urlencoded") {
    Result<std::string> body = Body();
    if (!body.ok()) return form_err_ = body.error();
    form_ = ParseQuery(*body);
  } else if (media == "multipart/form-data") {
    // Parameters come from the value as sent, not from the lower-cased media type: a boundary is
    // case-sensitive, and HeaderParams lower-cases only the keys.
    auto params = HeaderParams(ct);
    auto it = params.find("boundary");
    if (it == params.end() || it->second.empty()) {
      return form_err_ = Error::New("multipart: no boundary in Content-Type");
    }
    Result<std::string> body = Body();
    if (!body.ok()) return form_err_ = body.error();
    form_err_ = ParseMultipart(*body, it->second, &form_, &files_);
  }
  return form_err_;
}

std::string Request::FormValue(std::string_view name) {
  (void)ParseForm();  // a body that does not parse has no values
  // Asks Has instead of testing for "", so a field sent empty still hides the query: body "a="
  // with query "a=1" gives "".
  if (form_.Has(name)) return form_.Get(name);
  return query_.Get(name);
}

std::string Request::PostFormValue(std::string_view name) {
  (void)ParseForm();  // a body that does not parse has no values
  return form_.Get(name);
}

const FormFile* Request::File(std::string_view name) {
  (void)ParseForm();  // a body that does not parse has no values
  auto it = files_.find(std::string(name));
  // The pointer leads into files_, which only the first ParseForm fills, so it stays valid as long
  // as the Request lives.
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace base
