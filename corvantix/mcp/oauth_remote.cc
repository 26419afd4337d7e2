#include "corvantix/mcp/oauth_remote.h"

#include <utility>

#include "corvantix/mcp/auth_flow.h"
#include "corvantix/mcp/mcp26_client.h"

namespace corvantix::mcp {

std::shared_ptr<RemoteAuth> NewRemoteAuth(std::shared_ptr<McpOAuth> auth, const ServerConfig& cfg) {
  if (auth == nullptr) return nullptr;
  auto out = std::make_shared<RemoteAuth>();
  std::string url = cfg.URL;
  out->authorize = [auth, url](const base::Context& ctx, base::HttpHeaders* headers) {
    (void)auth->Authorize(ctx, url, headers);  // the token sent matters only to a challenge, which this path never runs
  };
  std::map<std::string, std::string> headers = cfg.Headers;
  out->discover = [auth, url, headers](const base::Context& ctx) -> base::Error {
    Mcp26Client probe(url, headers, nullptr, auth);
    // Only the authorization it may run matters: an older server answers
    // the request itself with an error, which is no failure here.
    return probe.Discover(ctx).error();
  };
  return out;
}

std::shared_ptr<RemoteAuth> RemoteAuthFor(const ServerConfig& cfg, const McpConnectOpts& opts) {
  return NewRemoteAuth(NewMcpOAuth(cfg.Auth ? &*cfg.Auth : nullptr, opts.tokenStore, opts.openURL, opts.waitFor), cfg);
}

bool IsAuthPending(const base::Error& err) { return err && err.As<McpAuthPending>() != nullptr; }

}  // namespace corvantix::mcp
