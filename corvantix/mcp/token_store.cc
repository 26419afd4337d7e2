/*
 * Keeps tokens in a map behind one mutex; Load copies the shared pointer under the lock, so a
 * later Save or Delete cannot free a token in use.
 */
#include "corvantix/mcp/token_store.h"

namespace corvantix::mcp {

void MemoryTokenStore::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  m_.erase(key);
}

std::shared_ptr<const Token> MemoryTokenStore::Load(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void MemoryTokenStore::Save(const std::string& key, std::shared_ptr<const Token> token) {
  std::lock_guard<std::mutex> lk(mu_);
  m_[key] = std::move(token);
}

}  // namespace corvantix::mcp
