/*
 * Builds the JSON bodies of model requests, sends them with retries and model fallback, and turns
 * failed answers into errors. A body passes through finishBody, may have its tool list swapped for
 * kept bytes by toolsWire::apply, and is then encoded whole by encodeBody or in two pieces around
 * one member by encodeBodyAround. postJSONModels hands the encoded text to llmFetchModels, which
 * walks the fallback chain and gives each model its own retry budget in llmFetchBudget. State that
 * outlives a call is the list of kept body frames, guarded by framesMu_, and one random generator
 * per thread.
 */
#include "corvantix/wire/provider_request.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/wire/prompt_cache.h"

namespace corvantix::inline wire {

namespace {

int JitterMs() {
  // One generator per thread, so concurrent back-offs need no lock. Both ends of the range count:
  // 0 to 99 ms.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(rng);
}

// Go-style canonical header names compare without regard to case, so a
// later Set of the same name replaces an earlier one.
void SetHeaders(base::HttpHeaders& h, const std::map<std::string, std::string>& from) {
  for (const auto& [k, v] : from) h.Set(k, v);
}

}  // namespace

// ---- small helpers ----

bool isFixedRetryableStatus(int status) {
  static const int kFixed[] = {429, 500, 502, 503, 504, 529};
  return std::find(std::begin(kFixed), std::end(kFixed), status) != std::end(kFixed);
}

bool retryAfterSeconds(std::string_view value, int64_t* seconds) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Tested after each digit, so n stays far below the int64 limit however long the text is.
    // "2147483647" passes and "2147483648" fails; *seconds is written only on success.
    if (n >= (int64_t{1} << 31)) return false;
  }
  *seconds = n;
  return true;
}

// On a false return *retry is left untouched, so the caller's own verdict stands when the header
// is absent or holds another word.
bool shouldRetryHeader(std::string_view value, bool* retry) {
  std::string v = base::ToLowerAscii(base::TrimSpace(value));
  if (v == "true") {
    *retry = true;
    return true;
  }
  if (v == "false") {
    *retry = false;
    return true;
  }
  return false;
}

std::string RedactProviderBody(int status, std::string_view body) {
  if (status == 401 || status == 403) return "";
  std::string out(base::TrimSpace(body));
  if (out.empty()) return "";
  // The first group keeps the member name, colon and spacing; the value is either a quoted string
  // with its escapes or a bare token up to a comma, brace or white space. So "org_id": 42 becomes
  // "org_id": "«redacted»". Working on text rather than parsed JSON lets it handle bodies that are
  // not valid JSON.
  static const RE2 kMember(
      R"re(("(?:user_id|account_id|org_id|organization)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|[^,}\s]+))re");
  RE2::GlobalReplace(&out, kMember, "\\1\"«redacted»\"");
  return out;
}

base::Json decodeResponse(std::string_view bytes) {
  base::Result<base::Json> j = base::Parse(bytes);
  if (!j.ok() || !j->is_object()) return nullptr;
  return std::move(*j);
}

base::Json safeJSONArgs(std::string_view text) {
  if (text.empty()) return base::Json::object();
  base::Result<base::Json> j = base::Parse(text);
  if (!j.ok() || !j->is_object()) return base::Json::object();
  return std::move(*j);
}

bool malformedArgs(std::string_view args) {
  // White space alone counts as no arguments and is fine, while "[1]" parses but is no object and
  // so is malformed.
  std::string_view t = base::TrimSpace(args);
  if (t.empty()) return false;
  base::Result<base::Json> j = base::Parse(t);
  return !j.ok() || !j->is_object();
}

namespace {

// The kept text of a raw member, or null when `v` is an ordinary value.
const std::string* rawText(const base::Json& v) {
  // The pointer refers into `v`, and the text still starts with the marker; writeBody skips that
  // many bytes when it copies.
  if (!v.is_string()) return nullptr;
  const std::string& s = v.get_ref<const std::string&>();
  return s.starts_with(rawBodyMarker()) ? &s : nullptr;
}

// Writes the object `body` into *out, raw members as their kept text. At
// the member `split`, when `rest` is set, it writes the key and its colon
// and goes on into *rest, leaving the value out.
void writeBody(const base::Json& body, size_t reserve, std::string* out, std::string_view split,
               std::string* rest) {
  const size_t skip = rawBodyMarker().size();
  std::string* to = out;
  to->reserve(reserve);
  *to += '{';
  bool first = true;
  for (const auto& [k, v] : body.items()) {
    if (!first) *to += ',';
    first = false;
    base::JsonQuoteAppend(*to, k);
    *to += ':';
    // Once `to` points at *rest, the following commas, members and the closing brace land there
    // too. With split "messages", {"a":1,"messages":[],"z":2} gives {"a":1,"messages": in *out and
    // ,"z":2} in *rest.
    if (rest != nullptr && k == split) {
      to = rest;
    } else if (const std::string* raw = rawText(v)) {
      to->append(*raw, skip);
    } else {
      base::MarshalAppend(*to, v);
    }
  }
  *to += '}';
}

}  // namespace

std::string encodeBody(const base::Json& body) {
  if (!body.is_object()) return base::Marshal(body);
  // A first pass sums the raw members to size the buffer; without any, plain Marshal does the
  // work. The 256 spare bytes are only a reservation, and the string grows when the other members
  // need more.
  size_t rawBytes = 0;
  for (const auto& [k, v] : body.items()) {
    if (const std::string* raw = rawText(v)) rawBytes += raw->size();
  }
  if (rawBytes == 0) return base::Marshal(body);
  std::string out;
  writeBody(body, rawBytes + 256, &out, {}, nullptr);
  return out;
}

void encodeBodyAround(const base::Json& body, std::string_view key, std::string* head, std::string* tail) {
  // writeBody appends, so old contents must go first. `body` must be an object; if it has no
  // member `key`, the whole text ends up in *head and *tail stays empty.
  head->clear();
  tail->clear();
  writeBody(body, 256, head, key, tail);
}

base::Json readArgs(std::string_view text, bool* malformed) {
  *malformed = false;
  if (text.empty()) return base::Json::object();
  base::Result<base::Json> j = base::Parse(text);
  if (j.ok() && j->is_object()) return std::move(*j);
  *malformed = malformedArgs(text);  // white space the parser refused may trim away
  return base::Json::object();
}

std::shared_ptr<const toolDecls> makeToolDecls(std::vector<base::OrderedJson> list) {
  auto d = std::make_shared<toolDecls>();
  d->asBody = base::Json::array();
  base::OrderedJson all = base::OrderedJson::array();
  for (const base::OrderedJson& one : list) {
    d->asBody.push_back(base::Json(one));
    all.push_back(one);
  }
  d->bytes = base::Marshal(all);
  // Moved last, because the loop above still reads `list` to build the other two forms.
  d->list = std::move(list);
  return d;
}

const toolDecls& toolsWire::of(const std::vector<base::OrderedJson>& built) {
  // The address test spares a deep comparison when the caller passes the kept list itself. The
  // returned reference holds only until a call with a different list replaces `kept`.
  if (!kept || (&kept->list != &built && kept->list != built)) kept = makeToolDecls(built);
  return *kept;
}

void toolsWire::apply(base::Json& body, const std::vector<base::OrderedJson>& built) {
  if (!body.is_object() || built.empty()) return;
  auto it = body.find("tools");
  // Cheap tests come first, so a body whose list is missing or of another length costs neither an
  // encoding nor a deep comparison.
  if (it == body.end() || !it->is_array() || it->size() != built.size()) return;
  const toolDecls& d = of(built);
  // Same values as the run built, not just the same count: a changed list
  // (a cache marker on the last tool, a transform's edit) must win.
  if (*it != d.asBody) return;
  *it = rawBodyMarker() + d.bytes;
}

// ---- clientCore: request operations ----

}  // namespace corvantix::wire

// The client core's requests, defined in its own namespace.
namespace corvantix {

namespace {

void logIgnored(const std::string& key) {
  base::Logf("[corvantix] requestParams key {} is not allowed — ignored (use BodyTransform)", base::Quote(key));
}

}  // namespace

base::Json clientCore::finalizeBody(base::Json body) const { return finishBody(std::move(body), true, nullptr); }

// The order decides who wins: cache markers go in first, RequestParams may then overwrite
// top-level members, and BodyTransform sees the result and has the last word. Refused keys are
// logged, collected in *ignored, or both; frameOf collects them so it can log them again when it
// reuses a frame.
base::Json clientCore::finishBody(base::Json body, bool log, std::vector<std::string>* ignored) const {
  if (opts.PromptCache) applyPromptCache(body, opts.Style, opts.PromptCache.get());
  if (opts.RequestParams.is_object()) {
    for (const auto& [k, v] : opts.RequestParams.items()) {
      if (k == "messages" || k == "tools" || k == "stream") {
        if (log) logIgnored(k);
        if (ignored != nullptr) ignored->push_back(k);
        continue;
      }
      body[k] = v;
    }
  }
  if (opts.BodyTransform) {
    base::Json out = opts.BodyTransform(body);
    // A null result means the transform has no replacement, so the body stays.
    if (!out.is_null()) body = std::move(out);
  }
  return body;
}

// Gives the encoded text around the "messages" value, so a turn need not encode tools and settings
// again. Frames are looked up by wire type, model, `as`, system text and the tool declarations'
// address, so an equal tool list at another address misses.
base::Result<std::shared_ptr<const clientCore::bodyFrame>> clientCore::frameOf(
    const Wire& wire, const std::string& model, const std::string& as, const std::shared_ptr<const toolDecls>& tools,
    const std::string& system) const {
  // A client sends a model or two with one toolkit, a few at most: a short
  // list, the latest used at its end.
  constexpr size_t kKept = 8;
  auto same = [&](const frameEntry& e) {
    return *e.wire == typeid(wire) && e.tools == tools && e.model == model && e.as == as && e.system == system;
  };
  std::shared_ptr<const bodyFrame> frame;
  {
    std::lock_guard<std::mutex> lock(framesMu_);
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (!same(*it)) continue;
      frame = it->frame;
      // Moves the hit to the end, as in [A, B, C] to [B, C, A] for a hit on A. The front is
      // therefore the least recently used entry, the one dropped when the list is full.
      std::rotate(it, it + 1, frames_.end());
      break;
    }
  }
  if (!frame) {
    // Made outside the lock, from a body without messages: the rest of a
    // body depends on these alone (Wire::body).
    base::Result<base::Json> built = wire.body(model, {}, *tools, system, true);
    if (!built.ok()) return built.error();
    auto made = std::make_shared<bodyFrame>();
    base::Json body = finishBody(std::move(built).value(), false, &made->ignored);
    // Set after finishBody, so the fallback model's name wins over one from RequestParams or
    // BodyTransform, as in fallbackBodies.
    if (!as.empty()) body["model"] = as;
    encodeBodyAround(body, "messages", &made->head, &made->tail);
    frame = made;
    // Two threads that miss together may both build and store the same frame. That costs a slot
    // but no correctness, since the lookup stops at the first match.
    std::lock_guard<std::mutex> lock(framesMu_);
    if (frames_.size() >= kKept) frames_.erase(frames_.begin());
    frames_.push_back(frameEntry{&typeid(wire), model, as, system, tools, frame});
  }
  // Reused frames log too, so each request for the first model reports its ignored keys; a request
  // under a fallback name does not repeat them.
  if (as.empty()) {
    for (const std::string& k : frame->ignored) logIgnored(k);
  }
  return frame;
}

bool clientCore::finalizeKeepsContent() const {
  // RequestParams needs no test here, because finishBody refuses its "messages" and "tools".
  return !opts.BodyTransform && !(opts.PromptCache && promptCacheMarksContent(opts.Style));
}

// The requested model comes first, then the fallbacks in order without empty names or repeats: "a"
// with fallbacks b, a, b gives [a, b]. Setting the environment variable to "1" or "true" in any
// case leaves the first alone.
std::vector<std::string> clientCore::fallbackChain(const std::string& model) const {
  std::vector<std::string> chain{model};
  if (opts.FallbackModels.empty()) return chain;
  const char* off = std::getenv("CORVANTIX_DISABLE_MODEL_FALLBACK");
  if (off != nullptr) {
    std::string v = base::ToLowerAscii(off);
    if (v == "1" || v == "true") return chain;
  }
  for (const std::string& m : opts.FallbackModels) {
    if (m.empty() || std::find(chain.begin(), chain.end(), m) != chain.end()) continue;
    chain.push_back(m);
  }
  return chain;
}

std::chrono::milliseconds clientCore::backoff(int attempt, std::string_view retryAfter) const {
  int64_t secs = 0;
  // A valid Retry-After replaces the computed delay and gets no jitter: "3" waits exactly 3000 ms,
  // and "0" does not wait.
  if (retryAfterSeconds(retryAfter, &secs)) return std::chrono::milliseconds(secs * 1000);
  // Doubling has no cap of its own; stop it at 2^40 ms so the count (and its
  // nanosecond form in the sleep) cannot overflow.
  constexpr double kMaxMs = 1099511627776.0;
  // With a base of 500 ms, attempt 0 waits 500 ms and attempt 3 waits 4000 ms, each plus jitter. A
  // negative attempt counts as 0.
  double ms = static_cast<double>(retryBaseMs()) * std::pow(2.0, std::max(0, attempt));
  if (ms > kMaxMs) ms = kMaxMs;
  return std::chrono::milliseconds(static_cast<int64_t>(ms) + JitterMs());
}

base::Error clientCore::sleep(const base::Context& ctx, std::chrono::milliseconds d) const {
  if (sleeper_) return sleeper_(ctx, d);
  return ctx.Sleep(d);
}

// Makes up to budget + 1 attempts. An HTTP failure that ends the loop is not an error here: its
// response goes to *resp and the caller must look at the status. Only a transport failure, a done
// context or an interrupted sleep returns an error.
base::Error clientCore::llmFetchBudget(const base::Context& ctx, const std::string& endpoint,
                                   const std::map<std::string, std::string>& headers, const std::string& encoded,
                                   const RetryNotice& onRetry, std::unique_ptr<base::HttpStream>* resp,
                                   bool* retried) const {
  const int budget = retries();
  auto decide = [&](const ErrorInfo& info) -> bool {  // true: retry
    // With OnError set, its verdict replaces the computed one, and any answer but kTierFail means
    // retry, even for a status not normally retried.
    if (opts.OnError) return opts.OnError(info) != kTierFail;
    return info.Retryable;
  };
  for (int i = 0; i <= budget; i++) {
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = endpoint;
    req.Body = encoded;
    req.Headers.Set("Content-Type", "application/json");
    SetHeaders(req.Headers, headers);
    // Applied last, so the client's own headers replace same-named ones set above, Content-Type
    // included.
    SetHeaders(req.Headers, opts.Headers);

    base::Result<std::unique_ptr<base::HttpStream>> r = http_->Open(ctx, std::move(req));
    if (!r.ok()) {
      // A done context also makes the open fail, so it is checked before OnError is asked or a
      // retry counted.
      if (ctx.Done()) return ctx.Err();
      bool again = decide(ErrorInfo{r.error(), 0, i, true});
      if (!again || i == budget) return r.error();
      std::chrono::milliseconds delay = backoff(i, "");
      if (onRetry) onRetry(RetryNoticeInfo{i + 1, budget, delay.count(), 0, "network"});
      if (base::Error e = sleep(ctx, delay)) return e;
      continue;
    }
    std::unique_ptr<base::HttpStream> st = std::move(*r);
    int status = st->Status();
    if (status < 300) {
      *resp = std::move(st);
      if (retried != nullptr) *retried = true;
      return {};
    }
    bool retryable = isFixedRetryableStatus(status) ||
                     std::find(opts.RetryableStatuses.begin(), opts.RetryableStatuses.end(), status) !=
                         opts.RetryableStatuses.end();
    bool hdr = false;
    // The service's explicit word overrides the status lists in both directions.
    if (shouldRetryHeader(st->Headers().Get("X-Should-Retry"), &hdr)) retryable = hdr;
    bool again = decide(ErrorInfo{base::Error(), status, i, retryable});
    // The verdict is asked for on the last attempt as well, since *retried tells llmFetchModels
    // whether the failure was one worth retrying.
    if (!again || i == budget) {
      *resp = std::move(st);
      if (retried != nullptr) *retried = again;
      return {};
    }
    // Copied out before the reset, which lets go of the response so it is not held through the
    // wait.
    std::string retryAfter = st->Headers().Get("Retry-After");
    st.reset();
    std::chrono::milliseconds delay = backoff(i, retryAfter);
    if (onRetry) onRetry(RetryNoticeInfo{i + 1, budget, delay.count(), status, fmt::format("HTTP {}", status)});
    if (base::Error e = sleep(ctx, delay)) return e;
  }
  return base::Error::New("corvantix: no request attempt made");  // unreachable: budget >= 0
}

base::Error clientCore::llmFetchModels(const base::Context& ctx, const std::string& endpoint,
                                   const std::map<std::string, std::string>& headers, const BodyFor& bodyFor,
                                   const std::string& model, const std::string& encoded, const RetryNotice& onRetry,
                                   const FallbackNotice& onFallback, std::unique_ptr<base::HttpStream>* resp,
                                   std::string* answered) const {
  std::vector<std::string> chain = fallbackChain(model);
  for (size_t idx = 0; idx < chain.size(); idx++) {
    const std::string& m = chain[idx];
    std::string other;  // the body for a fallback model
    if (idx > 0) {
      base::Result<std::string> b = bodyFor(m);
      if (!b.ok()) {
        if (answered != nullptr) *answered = m;
        return b.error();
      }
      other = std::move(b).value();
    }
    std::unique_ptr<base::HttpStream> st;
    bool retried = false;
    base::Error err = llmFetchBudget(ctx, endpoint, headers, idx == 0 ? encoded : other, onRetry, &st, &retried);
    // Only an overloaded or unavailable answer (529 or 503) that was still judged retryable moves
    // on. With a budget of 1 and two models, two 529 answers from the first lead to up to two
    // requests for the second. Other statuses and transport errors end the walk.
    if (!err && st && (st->Status() == 503 || st->Status() == 529) && retried && idx + 1 < chain.size()) {
      st.reset();
      if (onFallback) onFallback(m, chain[idx + 1]);
      continue;
    }
    *resp = std::move(st);
    if (answered != nullptr) *answered = m;
    return err;
  }
  if (answered != nullptr) *answered = model;
  return base::Error::New("corvantix: no model to try");  // unreachable: the chain holds the model
}

// The function keeps a reference to `body`, which must outlive it. Each call edits a copy, so the
// first model's body stays as it was.
clientCore::BodyFor fallbackBodies(const base::Json& body) {
  return [&body](const std::string& model) -> base::Result<std::string> {
    base::Json copy = body;
    copy["model"] = model;
    return encodeBody(copy);
  };
}

base::Error clientCore::postJSONModels(const base::Context& ctx, const std::string& endpoint,
                                   const std::map<std::string, std::string>& headers, const base::Json& body,
                                   const std::string& model, std::string* response, std::string* answered) const {
  std::string encoded = encodeBody(body);
  std::unique_ptr<base::HttpStream> st;
  std::string m = model;
  base::Error err = llmFetchModels(ctx, endpoint, headers, fallbackBodies(body), model, encoded, nullptr, nullptr, &st, &m);
  // Set before the error check, so the caller learns which model was tried last even on failure.
  if (answered != nullptr) *answered = m;
  if (err) return err;
  base::Result<std::string> bytes = st->ReadAll();
  std::string text = bytes.ok() ? std::move(*bytes) : std::string();
  // Status and header are taken before the reset, since the error below needs both.
  int status = st->Status();
  std::string retryAfter = st->Headers().Get("Retry-After");
  st.reset();
  if (status >= 200 && status <= 299) {
    if (response != nullptr) *response = std::move(text);
    return {};
  }
  return NewProviderError(status, RedactProviderBody(status, text), retryAfter);
}

}  // namespace corvantix
