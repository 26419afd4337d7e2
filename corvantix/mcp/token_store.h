// The default token store of MCP servers: tokens in memory, keyed by server
// URL. The servers of one load share one when the host gives no store.
//
// Thread-safety: every operation takes the store's one mutex; a store may be
// shared by any number of threads and servers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::mcp {

using corvantix::Token;
using corvantix::TokenStore;

// Tokens in memory. Ready for use as constructed.
class MemoryTokenStore : public TokenStore {
 public:
  // Removes the key.
  void Delete(const std::string& key) override;
  // The stored reference itself (not a copy); null when the key is absent.
  std::shared_ptr<const Token> Load(const std::string& key) override;
  // Stores (replaces) the token of the key.
  void Save(const std::string& key, std::shared_ptr<const Token> token) override;

 private:
  std::mutex mu_;                                          // guards m_
  std::map<std::string, std::shared_ptr<const Token>> m_;  // key -> token
};

}  // namespace corvantix::mcp
