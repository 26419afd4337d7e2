/*
 * Caps how fast passwords can be tried and how many are checked at once. LogIn stamps each attempt
 * with one time, counts it against the name and the address under the lock, then releases the lock
 * while a pool worker runs WebLogin and the caller blocks. That same time is later the key by
 * which forgive finds the attempt to take back, after a success or a full queue.
 */
#include "shop/channels/webchat_login.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/strings.h"

namespace shop::channels {

const base::Error ErrTooManyLogins = base::Error::New("too many attempts, try again in a minute");

// The pool reads opts_, not opts, which has been moved from; this relies on opts_ being declared
// before pool_.
LoginGate::LoginGate(LoginGateOptions opts)
    : opts_(std::move(opts)),
      pool_("vd-login", {.Workers = std::max<size_t>(opts_.Workers, 1), .QueueLimit = opts_.QueueLimit,
                         .IdleTime = std::chrono::milliseconds(500)}) {}

LoginGate::~LoginGate() { pool_.Stop(); }

LoginGate::Time LoginGate::now() const { return opts_.Now ? opts_.Now() : std::chrono::steady_clock::now(); }

// Times are dropped from the front only. With a 60 s window, an attempt at 0 s still counts at 59
// s and is gone at 60 s.
bool LoginGate::prune(record& r, Time t) const {
  while (!r.failed.empty() && t - r.failed.front() >= opts_.Window) r.failed.pop_front();
  return !r.failed.empty();
}

bool LoginGate::admit(const std::string& name, const std::string& address, Time t) {
  auto full = [&](std::map<std::string, record>& m, const std::string& key, int limit) {
    auto it = m.find(key);
    // An unseen key has no failures, so only a limit of zero or less refuses it.
    if (it == m.end()) return limit <= 0;
    prune(it->second, t);
    return static_cast<int>(it->second.failed.size()) >= limit;
  };
  // Both keys are tested before either is counted, so a refusal adds no failure to either table.
  if (full(byAddress_, address, opts_.PerAddress) || full(byName_, name, opts_.PerName)) return false;
  for (auto* m : {&byName_, &byAddress_}) {
    record& r = (*m)[m == &byName_ ? name : address];
    r.failed.push_back(t);
    r.last = t;
    // Trimming comes last because it may erase records, which could leave r dangling.
    trim(*m, t);
  }
  return true;
}

void LoginGate::forgive(const std::string& name, const std::string& address, Time t) {
  for (auto [m, key] : {std::pair{&byName_, &name}, std::pair{&byAddress_, &address}}) {
    auto it = m->find(*key);
    if (it == m->end()) continue;
    auto& f = it->second.failed;
    auto at = std::find(f.rbegin(), f.rend(), t);
    // Erase needs a forward iterator: with times 5, 7, 9 and t = 7, next(at) is at 5 and its
    // base() is at 7. One entry goes, even if several share that time.
    if (at != f.rend()) f.erase(std::next(at).base());
  }
}

void LoginGate::trim(std::map<std::string, record>& m, Time t) {
  if (m.size() <= opts_.MaxTracked) return;
  for (auto it = m.begin(); it != m.end();) it = prune(it->second, t) ? std::next(it) : m.erase(it);
  while (m.size() > opts_.MaxTracked) {
    auto oldest = std::min_element(m.begin(), m.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    m.erase(oldest);
  }
}

base::Result<WebUser> LoginGate::LogIn(Store& s, std::string_view username, std::string_view password,
                                       std::string_view address) {
  const std::string name(base::TrimSpace(username));
  const std::string addr(address);
  const Time t = now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!admit(name, addr, t)) return ErrTooManyLogins;
  }
  // The check runs on the gate's own workers; this thread waits for it, so
  // what the job refers to outlives it.
  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<WebUser> user = base::Error::New("log-in: not checked");
  };
  // Shared with the job, since the caller may return while the worker is still releasing the
  // mutex.
  auto out = std::make_shared<outcome>();
  base::Error queued = pool_.Submit([out, &s, username, password] {
    base::Result<WebUser> u = WebLogin(s, username, password);
    std::lock_guard<std::mutex> lock(out->mu);
    out->user = std::move(u);
    out->done = true;
    out->cv.notify_all();
  });
  if (queued) {
    // Every check is taken: refused like a limit, and not counted.
    std::lock_guard<std::mutex> lock(mu_);
    forgive(name, addr, t);
    return ErrTooManyLogins;
  }
  base::Result<WebUser> user = base::Error::New("log-in: not checked");
  {
    std::unique_lock<std::mutex> lock(out->mu);
    out->cv.wait(lock, [&] { return out->done; });
    user = std::move(out->user);
  }
  // Other results leave the attempt counted; a success removes just its own, not earlier failures.
  if (user.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    forgive(name, addr, t);
  }
  return user;
}

std::string ClientAddress(std::string_view remote) {
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    // For "[::1]:80", close is 4, so three characters are taken: "::1".
    return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
  }
  // One colon: "ip:port"; more: a bare IPv6 address without a port.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

}  // namespace shop::channels
