/*
 * Builds HTTP responses and carries streamed bodies from writer threads to the engine. A Response
 * holds one kind of body at a time, so Redirect, Bytes, Stream and Push each clear the other
 * kinds; Text, Error and Json go through Bytes, as do the 200, 206 and 416 answers of File.
 * PushStream is a byte queue under one mutex: Write adds, Take removes, and when Take finds the
 * queue empty it parks the connection until the next Write or Close wakes it. Closing stops new
 * writes but leaves queued bytes for Take.
 */
#include "base/http/response.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>

#include "base/http/parse_internal.h"
#include "base/os/env.h"
#include "base/strings.h"

namespace base {

using http_internal::ParseUint;

namespace {

// strftime takes day and month names from the time locale, so the English names HTTP needs depend
// on the process keeping the C locale.
std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Accepts just the form HttpDate writes; with another form or trailing text the result is nullopt,
// and File then ignores the header. timegm reads the fields as UTC, where mktime would apply the
// local zone.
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
  // The keys are lower case, so the extension is lowered first and .PNG finds .png.
  auto it = kTypes.find(ToLowerAscii(Extension(path)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}


}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string value;
  for (char ch : c.Value) {
    unsigned char u = static_cast<unsigned char>(ch);
    // Drops bytes that may not stand in a cookie value instead of failing, so a;b becomes ab.
    // Quotes go too, so the pair added below cannot be closed early.
    if (u < 0x20 || u >= 0x7f || ch == '"' || ch == ';' || ch == '\\') continue;
    value.push_back(ch);
  }
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.Name + "=" + value;
  if (!c.Path.empty()) out += "; Path=" + c.Path;
  if (!c.Domain.empty()) out += "; Domain=" + c.Domain;
  // Tests whether an age is set, not its value: 0 is written as Max-Age=0, which expires the
  // cookie at once, and -5 is written as 0 too.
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
// ---- PushStream ----

bool PushStream::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  // The limit itself still fits: with 4194300 bytes queued a write of 4 succeeds and one of 5
  // closes the stream. Nothing of the refused data is queued.
  if (queue_.size() + data.size() > kMaxQueued) {
    CloseLocked(lk);
    return false;
  }
  if (data.empty()) return true;
  queue_.insert(queue_.end(), data.begin(), data.end());
  // Clearing parked_ before the call gives one wake for each park; later writes just queue until
  // Take parks again.
  if (parked_ && wake_) {
    parked_ = false;
    wake_();
  }
  return true;
}

// The caller holds lk on entry and holds it again on return, but it is released while the callback
// runs, so state read before the call may have changed.
void PushStream::CloseLocked(std::unique_lock<std::mutex>& lk) {
  if (closed_) return;
  closed_ = true;
  if (parked_ && wake_) {
    parked_ = false;
    wake_();
  }
  // Lets threads blocked in WaitRoom see closed_ and return false.
  room_.notify_all();
  // Taken out under the lock so that it runs once. The explicit null is needed because a
  // moved-from std::function has an unspecified value.
  std::function<void()> fn = std::move(on_close_);
  on_close_ = nullptr;
  // mu_ is not recursive, so a callback that asks Closed or Queued would deadlock if the lock were
  // still held.
  lk.unlock();
  if (fn) fn();
  lk.lock();
}

void PushStream::Close() {
  std::unique_lock lk(mu_);
  CloseLocked(lk);
}

bool PushStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PushStream::OnClose(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  // Checked under the lock, so a close on another thread either finds the callback stored or is
  // seen here. A second call before the close replaces the first callback.
  if (!closed_) {
    on_close_ = std::move(fn);
    return;
  }
  lk.unlock();
  if (fn) fn();
}

size_t PushStream::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t PushStream::Take(char* out, size_t max, bool* ended, const std::function<void()>& park) {
  std::lock_guard lk(mu_);
  *ended = false;
  if (queue_.empty()) {
    // The end is reported only from an empty queue, so bytes written before Close still go out.
    if (closed_) {
      *ended = true;
      return 0;
    }
    // Set under the same lock as the empty check, so no Write can slip in between and leave the
    // connection parked with data waiting.
    parked_ = true;
    park();
    return 0;
  }
  size_t n = std::min(max, queue_.size());
  std::copy_n(queue_.begin(), n, out);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  room_.notify_all();
  return n;
}

// Since wake_ runs under mu_, no old wake is running once this returns. The function given must
// not call back into the stream, which would deadlock.
void PushStream::Attach(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
  if (!wake_) parked_ = false;
}

bool PushStream::WaitRoom(size_t bytes) {
  std::unique_lock lk(mu_);
  // With bytes 0 only a close ends the wait, as a size is never below 0.
  room_.wait(lk, [&] { return closed_ || queue_.size() < bytes; });
  return !closed_;
}

// ---- Response ----

void Response::SetHeader(std::string name, std::string value) {
  // Must come before the emplace, which moves name away.
  headers_.erase(name);
  headers_.emplace(std::move(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) { headers_.emplace(std::move(name), std::move(value)); }

std::string Response::Header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  return it == headers_.end() ? "" : it->second;
}

// Adds instead of replacing, so several cookies can be set in one response.
void Response::SetCookie(const Cookie& c) { AddHeader("Set-Cookie", FormatSetCookie(c)); }

void Response::Redirect(std::string location, int code) {
  SetHeader("Location", std::move(location));
  status_ = code;
  answered_ = true;
  body_.clear();
  stream_ = nullptr;
  push_.reset();
}

void Response::Bytes(int code, std::string content_type, std::string body) {
  status_ = code;
  answered_ = true;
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
    // Empty pieces were skipped above and do not count towards max.
    if (++count > max) return {};
    size_t dash = p.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view a = TrimSpace(p.substr(0, dash)), b = TrimSpace(p.substr(dash + 1));
    uint64_t first, last;
    // For 1000 bytes, -200 gives 800 to 999, and -5000 is cut to the whole file, 0 to 999.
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
      // For 1000 bytes, 1000-1200 is skipped here and, if alone, ends as unsatisfiable. The test
      // also holds for an empty file, so size - 1 below cannot wrap.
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
  // HTTP dates have whole seconds; with the fraction kept, a file would look newer than its own
  // Last-Modified when a client sends that back.
  time_t mtime = static_cast<time_t>(info->mtime_ns / 1000000000);
  std::string ims = req.Header("If-Modified-Since");
  if (!ims.empty() && req.Header("Range").empty()) {
    std::optional<time_t> since = ParseHttpDate(ims);
    if (since && mtime <= *since) {
      status_ = 304;
      answered_ = true;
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
  // Counts the bytes read, not the size from Stat, so the ranges fit the data in hand even if the
  // file changed in between.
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
    // Both ends are inclusive, hence the + 1: 800 to 999 is 200 bytes.
    std::string part = data->substr(ranges[0].first, ranges[0].second - ranges[0].first + 1);
    Bytes(206, ctype, std::move(part));
    SetHeader("Content-Range", span(ranges[0]));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = "vendara-ranges-" + std::to_string(size) + "-" + std::to_string(mtime);
    std::string body;
    // Parts go out in the order asked for, and overlapping ranges are not merged.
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
  answered_ = true;
  SetHeader("Content-Type", std::move(content_type));
  body_.clear();
  push_.reset();
  stream_ = std::move(fn);
}

std::shared_ptr<PushStream> Response::Push(std::string content_type) {
  status_ = 200;
  answered_ = true;
  SetHeader("Content-Type", std::move(content_type));
  body_.clear();
  stream_ = nullptr;
  // Shared by the response and the caller, so the handle stays valid after the Response is gone.
  push_ = std::make_shared<PushStream>();
  return push_;
}

}  // namespace base
