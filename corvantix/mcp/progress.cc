/*
 * Hands out process-wide progress tokens and calls the function registered for a token when a
 * notification names it. Registration and lookup meet in the router's map, both using the token's
 * text as key.
 */
#include "corvantix/mcp/progress.h"

#include <atomic>
#include <cstdint>

#include "base/strings.h"

namespace corvantix::mcp {
namespace {

std::atomic<uint64_t> progressCounter{0};

}  // namespace

// fetch_add returns the value before the addition, so the first token is "corvantix-1" and no two
// threads get the same one.
std::string nextProgressToken() { return "corvantix-" + std::to_string(progressCounter.fetch_add(1) + 1); }

std::string progressTokenText(const base::Json& token) {
  if (token.is_string()) return token.get<std::string>();
  // Unsigned comes before signed so that values above INT64_MAX keep their digits.
  if (token.is_number_unsigned()) return std::to_string(token.get<uint64_t>());
  if (token.is_number_integer()) return std::to_string(token.get<int64_t>());
  if (token.is_number_float()) return base::FormatJsonFloat(token.get<double>());
  return "";
}

void progressRouter::route(const Notification& n) {
  if (n.Method != "notifications/progress" || !n.Params.is_object()) return;
  auto it = n.Params.find("progressToken");
  if (it == n.Params.end() || !(it->is_string() || it->is_number())) return;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto reg = pending_.find(progressTokenText(*it));
    if (reg == pending_.end()) return;
    // The function is copied and called after the lock is released, so it may itself register or
    // remove tokens. It can therefore still run once just after its removal.
    fn = reg->second;
  }
  fn();
}

std::function<void()> progressRouter::registerToken(const std::string& token, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second registration of a token replaces the first, and either remover then erases it, so
    // tokens must be unique.
    pending_[token] = std::move(fn);
  }
  // The weak pointer keeps a leftover remover from holding the router alive.
  return [weak = weak_from_this(), token] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->pending_.erase(token);
    }
  };
}

std::shared_ptr<progressRouter> newProgressRouter(Session& session) {
  auto router = std::make_shared<progressRouter>();
  // The handler owns a share of the router, which lives as long as the handler does.
  session.AddNotificationHandler([router](const Notification& n) { router->route(n); });
  return router;
}

}  // namespace corvantix::mcp
