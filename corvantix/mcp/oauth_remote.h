// The authorization state of one remote server as the older-revision
// connection uses it (`RemoteAuth`, load.h), made from its McpOAuth.
//
// The header function sets "Authorization: Bearer <token>" before every
// request when McpOAuth::Bearer has a token for the server's URL (and
// nothing otherwise); the discovery exchange sends one "server/discover"
// through a revision-2026-07-28 client with the same state, whose 401 or
// 403 runs the authorization flow and stores the token that the header
// function then sends.
//
// Thread-safety: the functions may be called from any thread (McpOAuth
// serialises its challenges).
#pragma once

#include <memory>

#include "corvantix/mcp/config.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/oauth.h"

namespace corvantix::mcp {

// The RemoteAuth of the server `cfg` (its URL and configured headers)
// over `auth`; null when `auth` is null.
std::shared_ptr<RemoteAuth> NewRemoteAuth(std::shared_ptr<McpOAuth> auth, const ServerConfig& cfg);

// The RemoteAuth of a remote server that has none yet: a new McpOAuth from
// its "auth" record and the load's store, opener and answerer.
std::shared_ptr<RemoteAuth> RemoteAuthFor(const ServerConfig& cfg, const McpConnectOpts& opts);

// True when `err` carries a paused authorization (McpAuthPending).
bool IsAuthPending(const base::Error& err);

}  // namespace corvantix::mcp
