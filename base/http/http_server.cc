#include "base/http/http_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include "base/os/env.h"
#include "base/strings.h"

namespace base {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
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

std::optional<uint64_t> ParseUint(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return ToLowerAscii(TrimSpace(ct.substr(0, semi)));
}

// Parameters of a header value like `form-data; name="a"; filename="b"`.
std::map<std::string, std::string> HeaderParams(std::string_view v) {
  std::map<std::string, std::string> out;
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
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      val = std::string(TrimSpace(v.substr(j, end == std::string_view::npos ? v.npos : end - j)));
      i = end;
    }
    out.emplace(std::move(key), std::move(val));
  }
  return out;
}

// The last element of a client-sent file name (browsers on Windows may send
// a full path).
std::string FileBase(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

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
    pos = at + 2 + delim.size();
  }
  std::string next = "\r\n" + delim;
  for (;;) {
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) pos++;
    if (body.substr(pos, 2) != "\r\n") return bad;
    pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    std::string_view head;
    size_t content_start;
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

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto it = kTypes.find(ToLowerAscii(Extension(path)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace

// Accepted sockets are the connected ones whose own port is `port`.
void EndKeptConnections(int port) {
  if (port <= 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    int local_port = 0;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port != port) continue;
    n = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RD);
  }
  ::closedir(d);
}

const Error& ErrBodyTooLarge() {
  static const Error e = Error::New("http: request body too large");
  return e;
}

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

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

FormValues ParseQuery(std::string_view query) {
  FormValues out;
  size_t start = 0;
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

std::string FormatSetCookie(const Cookie& c) {
  std::string value;
  for (char ch : c.Value) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f || ch == '"' || ch == ';' || ch == '\\') continue;
    value.push_back(ch);
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.Name + "=" + value;
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (!c.Domain.empty()) out += "; Domain=" + c.Domain;
  if (c.MaxAge) out += "; Max-Age=" + std::to_string(std::max(0, *c.MaxAge));
  if (c.HttpOnly) out += "; HttpOnly";
  if (c.Secure) out += "; Secure";
  switch (c.Same) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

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
  if (!t.empty() && t[0] != '/') {
    // An absolute URI: the path starts after the authority.
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  if (raw_path_.empty()) raw_path_ = "/";
  path_ = PathUnescape(raw_path_);
  query_ = ParseQuery(raw_query_);
}

Request::~Request() = default;

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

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
  auto [lo, hi] = headers_.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    for (const std::string& piece : Split(it->second, ";")) {
      std::string_view p = TrimSpace(piece);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(TrimSpace(p.substr(0, eq)));
      std::string_view value = TrimSpace(p.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.emplace_back(std::move(name), std::string(value));
    }
  }
  return out;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& [k, v] : Cookies()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<std::string> Request::Body() {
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
  form_parsed_ = true;
  std::string ct = Header("Content-Type");
  std::string media = MediaType(ct);
  if (media == "application/x-www-form-urlencoded") {
    Result<std::string> body = Body();
    if (!body.ok()) return form_err_ = body.error();
    form_ = ParseQuery(*body);
  } else if (media == "multipart/form-data") {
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
  return it == files_.end() ? nullptr : &it->second;
}

// ---- Response ----

void Response::SetHeader(std::string name, std::string value) {
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) { headers_.emplace(std::move(name), std::move(value)); }

std::string Response::Header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? "" : it->second;
}

void Response::SetCookie(const Cookie& c) { AddHeader("Set-Cookie", FormatSetCookie(c)); }

void Response::Redirect(std::string location, int code) {
  SetHeader("Location", std::move(location));
  status_ = code;
  body_.clear();
  stream_ = nullptr;
  push_.reset();
}

void Response::Bytes(int code, std::string content_type, std::string body) {
  status_ = code;
  SetHeader("Content-Type", std::move(content_type));
  body_ = std::move(body);
  stream_ = nullptr;
  push_.reset();
}

void Response::Text(int code, std::string body) { Bytes(code, "text/plain; charset=utf-8", std::move(body)); }

void Response::Error(int code, std::string_view text) {
  Text(code, std::string(text) + "\n");
  SetHeader("X-Content-Type-Options", "nosniff");
}

void Response::Json(int code, const base::Json& value) { Bytes(code, "application/json", Marshal(value) + "\n"); }

void Response::Json(int code, const OrderedJson& value) { Bytes(code, "application/json", Marshal(value) + "\n"); }

namespace {

// The byte ranges of a Range header over a file of `size` bytes, as
// [first, last] pairs. Empty when the header is not one we serve (absent,
// not bytes, malformed, more than `max` ranges): the whole file goes out.
// `unsatisfiable` is set when it is well formed but no range lies inside.
std::vector<std::pair<uint64_t, uint64_t>> ParseRanges(std::string_view h, uint64_t size, size_t max,
                                                       bool* unsatisfiable) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  *unsatisfiable = false;
  h = TrimSpace(h);
  if (h.substr(0, 6) != "bytes=") return {};
  bool any = false;
  size_t count = 0;
  for (const std::string& piece : Split(h.substr(6), ",")) {
    std::string_view p = TrimSpace(piece);
    if (p.empty()) continue;
    if (++count > max) return {};
    size_t dash = p.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = TrimSpace(p.substr(0, dash)), b = TrimSpace(p.substr(dash + 1));
    uint64_t first, last;
    if (a.empty()) {  // the last b bytes
      std::optional<uint64_t> n = ParseUint(b);
      if (!n) return {};
      any = true;
      if (*n == 0 || size == 0) continue;
      first = *n >= size ? 0 : size - *n;
      last = size - 1;
    } else {
      std::optional<uint64_t> f = ParseUint(a);
      if (!f) return {};
      std::optional<uint64_t> l = b.empty() ? std::optional<uint64_t>(size == 0 ? 0 : size - 1) : ParseUint(b);
      if (!l || *l < *f) return {};
      any = true;
      if (*f >= size) continue;
      first = *f;
      last = std::min<uint64_t>(*l, size - 1);
    }
    out.emplace_back(first, last);
  }
  if (any && out.empty()) *unsatisfiable = true;
  return out;
}

}  // namespace

void Response::File(const Request& req, const std::string& path) {
  Env* env = Env::Default();
  Result<FileInfo> info = env->Stat(path);
  if (!info.ok() || !info->exists || !info->is_regular) {
    Error(404, "404 page not found");
    return;
  }
  time_t mtime = static_cast<time_t>(info->mtime_ns / 1000000000);
  std::string ims = req.Header("If-Modified-Since");
  if (!ims.empty() && req.Header("Range").empty()) {
    std::optional<time_t> since = ParseHttpDate(ims);
    if (since && mtime <= *since) {
      status_ = 304;
      body_.clear();
      SetHeader("Last-Modified", HttpDate(mtime));
      return;
    }
  }
  Result<std::string> data = env->ReadFile(path);
  if (!data.ok()) {
    Error(404, "404 page not found");
    return;
  }
  const std::string ctype = ContentTypeFor(path);
  const uint64_t size = data->size();
  bool unsatisfiable = false;
  auto ranges = ParseRanges(req.Header("Range"), size, kMaxRanges, &unsatisfiable);
  SetHeader("Last-Modified", HttpDate(mtime));
  SetHeader("Accept-Ranges", "bytes");
  if (unsatisfiable) {
    Bytes(416, "text/plain; charset=utf-8", "");
    SetHeader("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  auto span = [&](const std::pair<uint64_t, uint64_t>& r) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" + std::to_string(size);
  };
  if (ranges.size() == 1) {
    std::string part = data->substr(ranges[0].first, ranges[0].second - ranges[0].first + 1);
    Bytes(206, ctype, std::move(part));
    SetHeader("Content-Range", span(ranges[0]));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = "vendara-ranges-" + std::to_string(size) + "-" + std::to_string(mtime);
    std::string body;
    for (const auto& r : ranges) {
      body += "--" + boundary + "\r\nContent-Type: " + ctype + "\r\nContent-Range: " + span(r) + "\r\n\r\n";
      body.append(*data, r.first, r.second - r.first + 1);
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    Bytes(206, "multipart/byteranges; boundary=" + boundary, std::move(body));
    return;
  }
  Bytes(200, ctype, std::move(*data));
}

void Response::Stream(std::string content_type, StreamFn fn) {
  status_ = 200;
  SetHeader("Content-Type", std::move(content_type));
  body_.clear();
  push_.reset();
  stream_ = std::move(fn);
}

std::shared_ptr<PushStream> Response::Push(std::string content_type) {
  status_ = 200;
  SetHeader("Content-Type", std::move(content_type));
  body_.clear();
  stream_ = nullptr;
  push_ = std::make_shared<PushStream>();
  return push_;
}

// ---- Router ----

struct Router::Route {
  std::string pattern;             // as registered
  std::string method;              // "" for any
  std::vector<std::string> names;  // wildcard names in path order
  Handler handler;
  RouteOptions opts;
};

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>> lit;  // literal segments; "/" = {$}
  std::unique_ptr<Node> single;                      // {name}
  std::unique_ptr<Node> multi;                       // {name...} or trailing "/"
  bool multi_named = false;                          // multi carries a value
  const Route* route = nullptr;                      // a pattern ends here
};

namespace {

// The first segment of a path and the rest ("/a/b" -> "a", "/b"; "/" -> "/").
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {PathUnescape(path.substr(0, i)), path.substr(i)};
}

template <typename NodeT>
const NodeT* MatchPath(const NodeT* n, std::string_view path, std::vector<std::string>* matches) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->route ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  auto it = n->lit.find(seg);
  if (it != n->lit.end()) {
    size_t keep = matches->size();
    if (auto* m = MatchPath<NodeT>(it->second.get(), rest, matches)) return m;
    matches->resize(keep);
  }
  if (seg != "/" && n->single) {
    size_t keep = matches->size();
    matches->push_back(seg);
    if (auto* m = MatchPath<NodeT>(n->single.get(), rest, matches)) return m;
    matches->resize(keep);
  }
  if (n->multi && n->multi->route) {
    if (n->multi_named) matches->push_back(PathUnescape(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

bool ValidName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
  }
  return true;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Error Router::Handle(std::string_view pattern, Handler h, RouteOptions opts) {
  std::string_view p = TrimSpace(pattern);
  std::string method;
  size_t sp = p.find_first_of(" \t");
  std::string_view path = p;
  if (sp != std::string_view::npos) {
    method = std::string(p.substr(0, sp));
    path = TrimSpace(p.substr(sp + 1));
  }
  auto bad = [&](std::string_view why) {
    return Error::Format("pattern {}: {}", Quote(pattern), why);
  };
  if (path.empty() || path[0] != '/') return bad("path must begin with /");
  if (!h) return bad("no handler");
  for (char c : method) {
    if (!std::isupper(static_cast<unsigned char>(c))) return bad("bad method");
  }

  // Segments: kind 'l' literal, 'e' end ({$}), 's' single, 'm' multi.
  struct Seg {
    char kind;
    std::string text;
  };
  std::vector<Seg> segs;
  std::vector<std::string> names;
  std::string_view rest = path.substr(1);
  if (rest.empty()) segs.push_back({'m', ""});
  while (!rest.empty()) {
    size_t i = rest.find('/');
    std::string_view seg = rest.substr(0, i);
    bool last = i == std::string_view::npos;
    rest = last ? std::string_view() : rest.substr(i + 1);
    bool has_brace = seg.find_first_of("{}") != std::string_view::npos;
    if (has_brace) {
      if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}') return bad("bad wildcard segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return bad("{$} not at end");
        segs.push_back({'e', ""});
        break;
      }
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!ValidName(name)) return bad("bad wildcard name");
      if (std::find(names.begin(), names.end(), name) != names.end()) return bad("duplicate wildcard name");
      names.emplace_back(name);
      if (multi) {
        if (!last) return bad("{...} wildcard not at end");
        segs.push_back({'m', std::string(name)});
        break;
      }
      segs.push_back({'s', std::string(name)});
    } else {
      segs.push_back({'l', PathUnescape(seg)});
    }
    if (!last && rest.empty()) segs.push_back({'m', ""});  // trailing slash: subtree
  }

  std::unique_lock lock(mu_);
  std::unique_ptr<Node>& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  for (const Seg& s : segs) {
    std::unique_ptr<Node>* slot;
    switch (s.kind) {
      case 'l': slot = &n->lit[s.text]; break;
      case 'e': slot = &n->lit["/"]; break;
      case 's': slot = &n->single; break;
      default:
        if (n->multi && n->multi->route && n->multi_named != !s.text.empty()) {
          return Error::Format("pattern {} conflicts with pattern {}", Quote(pattern),
                               Quote(n->multi->route->pattern));
        }
        n->multi_named = !s.text.empty();
        slot = &n->multi;
        break;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    n = slot->get();
  }
  if (n->route) {
    return Error::Format("pattern {} conflicts with pattern {}", Quote(pattern), Quote(n->route->pattern));
  }
  auto route = std::make_unique<Route>(Route{std::string(pattern), method, names, std::move(h), opts});
  n->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

const Router::Route* Router::Find(std::string_view method, std::string_view raw_path,
                                  std::vector<std::pair<std::string, std::string>>* values, int* status,
                                  std::string* allow) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> matches;
  auto try_tree = [&](const std::string& m) -> const Node* {
    auto it = trees_.find(m);
    if (it == trees_.end()) return nullptr;
    matches.clear();
    return MatchPath<Node>(it->second.get(), raw_path, &matches);
  };
  const Node* hit = try_tree(std::string(method));
  if (!hit && method == "HEAD") hit = try_tree("GET");
  if (!hit) hit = try_tree("");
  if (hit) {
    const Route* r = hit->route;
    if (values) {
      values->clear();
      for (size_t i = 0; i < r->names.size() && i < matches.size(); i++) values->emplace_back(r->names[i], matches[i]);
    }
    if (status) *status = 200;
    return r;
  }
  std::set<std::string> methods;
  for (const auto& [m, tree] : trees_) {
    if (m.empty()) continue;
    if (try_tree(m)) {
      methods.insert(m);
      if (m == "GET") methods.insert("HEAD");
    }
  }
  if (status) *status = methods.empty() ? 404 : 405;
  if (allow) *allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
  return nullptr;
}

std::string Router::Match(std::string_view method, std::string_view raw_path,
                          std::vector<std::pair<std::string, std::string>>* values, int* status,
                          std::string* allow) const {
  const Route* r = Find(method, raw_path, values, status, allow);
  return r ? r->pattern : "";
}

void Router::ServeHTTP(Request& req, Response& res) const {
  std::vector<std::pair<std::string, std::string>> values;
  int status = 0;
  std::string allow;
  const Route* r = Find(req.Method(), req.RawPath(), &values, &status, &allow);
  if (r == nullptr) {
    if (status == 405) {
      res.SetHeader("Allow", allow);
      res.Error(405, "Method Not Allowed");
    } else {
      res.Error(404, "404 page not found");
    }
    return;
  }
  for (auto& [k, v] : values) req.SetPathValue(k, v);
  req.SetBodyLimit(r->opts.BodyLimit);
  if (req.HasHeader("Content-Length")) {
    std::optional<uint64_t> n = ParseUint(req.Header("Content-Length"));
    if (n && *n > r->opts.BodyLimit) {
      res.Error(413, ErrBodyTooLarge().message());
      return;
    }
  }
  r->handler(req, res);
}

size_t Router::BodyLimitFor(std::string_view method, std::string_view raw_path) const {
  const Route* r = Find(method, raw_path, nullptr, nullptr, nullptr);
  return r ? r->opts.BodyLimit : 0;
}

}  // namespace base
