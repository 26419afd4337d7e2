#include "base/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"

namespace base {

// ---- HttpHeaders ----

void HttpHeaders::Add(std::string name, std::string value) {
  // A block mostly holds a handful of fields: room for eight at once
  // rather than growing field by field.
  if (items_.empty()) items_.reserve(8);
  items_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(),
                            [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
  if (first == items_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  size_t at = static_cast<size_t>(first - items_.begin());
  items_[at] = {std::move(name), std::move(value)};
  const std::string n = items_[at].first;
  size_t out = at + 1;
  for (size_t i = at + 1; i < items_.size(); i++) {
    if (EqualFoldAscii(items_[i].first, n)) continue;
    if (out != i) items_[out] = std::move(items_[i]);
    out++;
  }
  items_.resize(out);
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

// ---- shared state of a client ----

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's texts start with a capital ("Couldn't connect to server"); ours
// are lower case.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// TrimSpace, quicker for a header line: ASCII white space is cut here, and
// only an edge byte beyond ASCII (which may start a Unicode space) takes
// the full rule.
std::string_view TrimField(std::string_view s) {
  auto ascii = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && ascii(s[b])) b++;
  while (e > b && ascii(s[e - 1])) e--;
  s = s.substr(b, e - b);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return TrimSpace(s);
  }
  return s;
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// What an OnCancel callback needs to wake a transfer; outlives the transfer's
// handles so a late callback finds a null multi instead of a freed one.
struct WakeState {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the transfer is gone
  std::atomic<bool> cancelled{false};
};

constexpr size_t kPauseAt = size_t{256} << 10;  // unread bytes before pausing

}  // namespace

namespace internal {

struct HttpClientShared {
  CURLSH* share = nullptr;                 // DNS, TLS sessions and cookies
  const bool cookies;                      // the client's transfers keep cookies
  std::mutex locks[CURL_LOCK_DATA_LAST];   // one per kind of shared data

  // Idle transfer handles, most recently used last. A multi handle holds
  // the connection cache: the connection a finished transfer leaves open
  // stays with it and carries the next request to that host made through
  // it. A multi handle serves one transfer at a time; concurrent transfers
  // take handles of their own. The easy handle that ran the last transfer
  // stays paired with it, reset: curl_easy_reset clears every option the
  // transfer gave it at a fraction of the cost of a new handle, and keeps
  // only what the pool is for (connections, DNS, TLS sessions, shares).
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;  // null: none kept yet
  };
  std::mutex pool_mu;
  std::vector<Handles> idle;
  static constexpr size_t kMaxIdle = 8;

  explicit HttpClientShared(bool with_cookies) : cookies(with_cookies) {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~HttpClientShared() {
    // Every transfer has ended (each holds this object): closing the idle
    // handles closes the connections they keep.
    for (Handles& h : idle) Close(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Close(Handles& h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  // Handles for a new transfer: idle ones, or fresh ones (either null when
  // curl cannot make one).
  Handles Take() {
    Handles h;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (h.multi == nullptr) h.multi = curl_multi_init();
    if (h.easy == nullptr) h.easy = curl_easy_init();
    return h;
  }

  // Returns handles whose easy handle is no longer in the multi handle and
  // has been reset.
  void Give(Handles h) {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    Close(h);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClientShared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClientShared*>(user)->locks[data].unlock();
  }
};

}  // namespace internal

// ---- one transfer ----

struct HttpStream::Impl {
  std::shared_ptr<internal::HttpClientShared> shared;  // keeps the share handle alive
  Context ctx;                                 // cancels the transfer
  std::string method;                          // upper case, for errors
  std::string url;                             // as given, for errors
  bool follow = true;                          // redirects are followed

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* hdrs = nullptr;
  curl_mime* mime = nullptr;
  std::string req_body;  // curl reads POSTFIELDS from here without copying
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string buf;               // received, partly consumed body bytes
  size_t pos = 0;                // first unread byte of buf
  size_t pause_at = kPauseAt;    // unread bytes at which receiving pauses
  bool paused = false;           // the write callback paused the transfer

  HttpHeaders block;             // header fields of the response being read
  HttpHeaders headers;           // fields of the final response
  int status = 0;                // status of the final response
  bool have_headers = false;     // the final header block has ended

  bool attached = false;  // easy is in multi
  bool done = false;      // no more bytes will arrive
  Error err;              // why the transfer failed (with done)

  std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
  CancelRegistration reg;

  ~Impl() {
    reg.Stop();
    {
      std::lock_guard<std::mutex> lock(wake->mu);
      wake->multi = nullptr;
    }
    Detach();
    if (mime != nullptr) curl_mime_free(mime);
    if (hdrs != nullptr) curl_slist_free_all(hdrs);
    if (multi == nullptr) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      return;
    }
    // Back to the client with the connection it may have left open, the
    // easy handle cleared of every option that points into this transfer.
    // curl_easy_reset drops the list CURLOPT_COOKIEFILE built without
    // freeing it: cleared first, which keeps the cookies in the share.
    // Without a share the cookies live in the handle, so it goes.
    if (easy != nullptr && shared->cookies) {
      if (shared->share == nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
      } else {
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
      }
    }
    if (easy != nullptr) curl_easy_reset(easy);
    shared->Give({multi, easy});
  }

  // `http post "url"`, the start of every error of this transfer; made
  // only when one is reported.
  std::string Op() const { return fmt::format("http {} {}", ToLowerAscii(method), Quote(url)); }

  void Detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  size_t unread() const { return buf.size() - pos; }

  void Fail(Error e) {
    err = Error::Wrap(Op(), std::move(e));
    done = true;
    Detach();
  }

  bool Cancelled() const { return wake->cancelled.load() || ctx.Done(); }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->unread() >= self->pause_at) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pos > 0 && self->pos >= self->buf.size() / 2) {
      self->buf.erase(0, self->pos);
      self->pos = 0;
    }
    self->buf.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    if (self->have_headers) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
      self->block = HttpHeaders();
      return size * n;
    }
    std::string_view t = TrimField(line);
    if (t.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code < 200;
      bool redirected = self->follow && IsRedirect(code) && self->block.Has("Location");
      if (!interim && !redirected) {
        self->status = static_cast<int>(code);
        self->headers = std::move(self->block);
        self->have_headers = true;
      }
      self->block = HttpHeaders();
      return size * n;
    }
    if (line[0] == ' ' || line[0] == '\t') return size * n;  // obsolete folding
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return size * n;
    self->block.Add(std::string(TrimField(t.substr(0, colon))), std::string(TrimField(t.substr(colon + 1))));
    return size * n;
  }

  // Moves the transfer along until `ready()` holds or it ends.
  void Pump(const std::function<bool()>& ready) {
    while (!done && !ready()) {
      if (Cancelled()) {
        Fail(ctx.Err().ok() ? Canceled() : ctx.Err());
        return;
      }
      if (paused && unread() < pause_at) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        if (done || ready()) return;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        Fail(Error::New(curl_multi_strerror(mc)));
        return;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURLcode res = m->data.result;
        if (res == CURLE_OK) {
          done = true;
          Detach();
          if (!have_headers) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<int>(code);
            headers = std::move(block);
            have_headers = true;
          }
        } else if (Cancelled()) {
          Fail(ctx.Err().ok() ? Canceled() : ctx.Err());
        } else {
          std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(res);
          Fail(Error::New(LowerFirst(text)));
        }
      }
      if (done || ready()) return;
      if (paused && unread() < pause_at) continue;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

int HttpStream::Status() const { return impl_->status; }
const HttpHeaders& HttpStream::Headers() const { return impl_->headers; }

std::string HttpStream::RedirectURL() const {
  char* url = nullptr;
  if (impl_->easy == nullptr || curl_easy_getinfo(impl_->easy, CURLINFO_REDIRECT_URL, &url) != CURLE_OK ||
      url == nullptr) {
    return "";
  }
  return url;
}

Result<size_t> HttpStream::Read(char* out, size_t n) {
  Impl& s = *impl_;
  if (n == 0) return size_t{0};
  s.Pump([&] { return s.unread() > 0 || s.Cancelled(); });
  if (!s.done && s.Cancelled()) s.Fail(s.ctx.Err().ok() ? Canceled() : s.ctx.Err());
  if (s.err && s.Cancelled()) return s.err;
  if (s.unread() == 0) {
    if (s.err) return s.err;
    return size_t{0};
  }
  size_t k = std::min(n, s.unread());
  std::memcpy(out, s.buf.data() + s.pos, k);
  s.pos += k;
  return k;
}

Result<std::optional<std::string>> HttpStream::ReadLine(size_t max_line) {
  Impl& s = *impl_;
  // A line longer than the pause limit would never complete: receiving
  // pauses once that many bytes wait unread. Room for one whole line (and
  // its "\r\n") keeps it going.
  if (max_line <= static_cast<size_t>(-1) - 3) s.pause_at = std::max(s.pause_at, max_line + 3);
  size_t scanned = 0;  // bytes after pos already known to hold no newline
  for (;;) {
    size_t nl = s.buf.find('\n', s.pos + scanned);
    if (nl != std::string::npos) {
      size_t len = nl - s.pos;
      if (len > 0 && s.buf[nl - 1] == '\r') len--;
      if (len > max_line) return Error::Wrap(s.Op(), Error::New("http: line too long"));
      std::string line = s.buf.substr(s.pos, len);
      s.pos = nl + 1;
      return std::optional<std::string>(std::move(line));
    }
    scanned = s.unread();
    if (scanned > max_line + 1) return Error::Wrap(s.Op(), Error::New("http: line too long"));
    if (s.done) {
      if (s.err) return s.err;
      if (s.unread() == 0) return std::optional<std::string>();
      std::string line = s.buf.substr(s.pos);
      s.pos = s.buf.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // The buffer may be compacted while pumping: keep `scanned` relative.
    size_t before = s.unread();
    s.Pump([&] { return s.unread() > before || s.Cancelled(); });
    if (!s.done && s.Cancelled()) s.Fail(s.ctx.Err().ok() ? Canceled() : s.ctx.Err());
    if (s.err) return s.err;
  }
}

Result<std::string> HttpStream::ReadAll(size_t limit) {
  Impl& s = *impl_;
  s.pause_at = limit == static_cast<size_t>(-1) ? limit : std::max(kPauseAt, limit + 1);
  s.Pump([&] { return s.unread() > limit; });
  if (s.unread() > limit) return Error::Wrap(s.Op(), Error::New("http: body too large"));
  if (s.err) return s.err;
  std::string out = s.buf.substr(s.pos);
  s.pos = s.buf.size();
  return out;
}

Error HttpStream::ForEachChunk(const std::function<bool(std::string_view)>& fn) {
  Impl& s = *impl_;
  for (;;) {
    s.Pump([&] { return s.unread() > 0 || s.Cancelled(); });
    if (!s.done && s.Cancelled()) s.Fail(s.ctx.Err().ok() ? Canceled() : s.ctx.Err());
    if (s.err) return s.err;
    if (s.unread() == 0) return Error();
    std::string chunk = s.buf.substr(s.pos);
    s.pos = s.buf.size();
    if (!fn(chunk)) return Error();
  }
}

Error HttpStream::ForEachLine(size_t max_line, const std::function<bool(std::string_view)>& fn) {
  for (;;) {
    Result<std::optional<std::string>> line = ReadLine(max_line);
    if (!line.ok()) return line.error();
    if (!line->has_value()) return Error();
    if (!fn(**line)) return Error();
  }
}

void HttpStream::Finish() {
  Impl& s = *impl_;
  if (!s.done && !s.Cancelled()) {
    // Drop what is unread so nothing pauses, then let curl take in what the
    // socket already holds, without polling for more.
    s.buf.clear();
    s.pos = 0;
    s.pause_at = static_cast<size_t>(-1);
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    for (int round = 0; round < 4 && !s.done; round++) {
      int running = 0;
      if (curl_multi_perform(s.multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(s.multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->data.result == CURLE_OK) {
          s.done = true;
          s.Detach();
        }
      }
      s.buf.clear();
      s.pos = 0;
    }
  }
  Close();
}

void HttpStream::Close() {
  Impl& s = *impl_;
  s.Detach();
  s.done = true;
  s.buf.clear();
  s.pos = 0;
}

// ---- HttpClient ----

HttpClient::HttpClient(HttpClientOptions opts) : opts_(opts) {
  GlobalInit();
  shared_ = std::make_shared<internal::HttpClientShared>(opts.Cookies);
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::Default() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  Result<std::unique_ptr<HttpStream>> st = Open(ctx, req);
  if (!st.ok()) return st.error();
  Result<std::string> body = (*st)->ReadAll();
  if (!body.ok()) return body.error();
  HttpResponse out;
  out.Status = (*st)->Status();
  out.Headers = (*st)->Headers();
  out.Body = std::move(*body);
  return out;
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, const HttpRequest& req) {
  return Start(ctx, req, req.Multipart.empty() ? req.Body : std::string());
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& ctx, HttpRequest&& req) {
  std::string body = std::move(req.Body);
  return Start(ctx, req, std::move(body));
}

Result<std::unique_ptr<HttpStream>> HttpClient::Start(const Context& ctx, const HttpRequest& req, std::string body) {
  auto s = std::make_unique<HttpStream::Impl>();
  s->shared = shared_;
  s->ctx = ctx;
  s->follow = opts_.FollowRedirects;
  s->method = req.Method.empty() ? "GET" : ToUpperAscii(req.Method);
  s->url = req.URL;
  const std::string& method = s->method;

  if (ctx.Done()) return Error::Wrap(s->Op(), ctx.Err());

  internal::HttpClientShared::Handles handles = shared_->Take();
  s->multi = handles.multi;
  s->easy = handles.easy;
  if (s->multi == nullptr || s->easy == nullptr) {
    return Error::Wrap(s->Op(), Error::New("cannot start a transfer"));
  }
  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (shared_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  if (shared_->cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (opts_.FollowRedirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  auto timeout = req.Timeout.count() > 0 ? req.Timeout : opts_.Timeout;
  if (req.Timeout.count() > 0 && opts_.Timeout.count() > 0) timeout = std::min(req.Timeout, opts_.Timeout);
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::Impl::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());

  bool multipart = !req.Multipart.empty();
  if (multipart) {
    s->mime = curl_mime_init(e);
    for (const MultipartPart& p : req.Multipart) {
      curl_mimepart* part = curl_mime_addpart(s->mime);
      curl_mime_name(part, p.Name.c_str());
      curl_mime_data(part, p.Data.data(), p.Data.size());
      if (!p.FileName.empty()) curl_mime_filename(part, p.FileName.c_str());
      if (!p.ContentType.empty()) curl_mime_type(part, p.ContentType.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, s->mime);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    s->req_body = std::move(body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->req_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->req_body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_type = false;
  for (const auto& [name, value] : req.Headers.All()) {
    if (EqualFoldAscii(name, "Content-Type")) {
      has_type = true;
      if (multipart) continue;  // the boundary is curl's
    }
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    s->hdrs = curl_slist_append(s->hdrs, line.c_str());
  }
  // No body type unless the caller gave one, and no 100-continue round trip.
  if (!has_type && !multipart) s->hdrs = curl_slist_append(s->hdrs, "Content-Type:");
  s->hdrs = curl_slist_append(s->hdrs, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->hdrs);

  s->wake->multi = s->multi;
  curl_multi_add_handle(s->multi, e);
  s->attached = true;
  std::weak_ptr<WakeState> weak = s->wake;
  s->reg = ctx.OnCancel([weak] {
    auto w = weak.lock();
    if (!w) return;
    w->cancelled.store(true);
    std::lock_guard<std::mutex> lock(w->mu);
    if (w->multi != nullptr) curl_multi_wakeup(w->multi);
  });

  HttpStream::Impl* raw = s.get();
  raw->Pump([raw] { return raw->have_headers; });
  if (!raw->have_headers && raw->err) return raw->err;
  if (!raw->have_headers) return Error::Wrap(raw->Op(), Error::New("no response"));
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(s)));
}

}  // namespace base
