/*
 * Without a check hook the request goes on and its context stays untouched; otherwise it is
 * refused through the hook or gains an identity.
 */
#include "base/mcp/auth.h"

namespace base::mcp {

bool Authenticate(const Authentication& auth, const Request& req, Response& res, Context* ctx) {
  if (!auth.Check) return true;
  Result<std::any> who = auth.Check(req);
  if (!who.ok()) {
    auth.Refuse(req, res, who.error());
    return false;
  }
  if (!auth.IdentityKey.empty()) *ctx = WithValue(*ctx, auth.IdentityKey, std::move(*who));
  return true;
}

}  // namespace base::mcp
