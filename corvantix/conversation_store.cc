/*
 * Keeps transcripts in two maps with the same ids, one for messages and one for save times. Save
 * and Delete change both under one lock, so List never sees an id half updated. Results are
 * copies, so callers can use them after the lock is released.
 */
#include "corvantix/conversation_store.h"

#include <algorithm>

namespace corvantix {

void sortConversationInfos(std::vector<ConversationInfo>& infos) {
  std::sort(infos.begin(), infos.end(), [](const ConversationInfo& a, const ConversationInfo& b) {
    // The ID tie-break makes the order repeatable, as std::sort may reorder equal elements.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
}

InMemoryConversationStore::InMemoryConversationStore(Clock now) : now_(std::move(now)) {
  // Calling an empty std::function throws, so Save relies on this default.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

base::Result<std::vector<base::Json>> InMemoryConversationStore::Get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = msgs.find(id);
  if (it == msgs.end()) return std::vector<base::Json>{};
  return it->second;
}

base::Error InMemoryConversationStore::Save(const std::string& id,
                                            const std::vector<base::Json>& messages) {
  std::lock_guard<std::mutex> lock(mu);
  msgs[id] = messages;
  // The clock runs with the lock held, so a custom one must not call back into this store: the
  // mutex isn't recursive.
  updated[id] = now_();
  return {};
}

base::Result<std::vector<ConversationInfo>> InMemoryConversationStore::List() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<ConversationInfo> out;
  out.reserve(msgs.size());
  for (const auto& [id, _] : msgs) {
    ConversationInfo info;
    info.ID = id;
    auto it = updated.find(id);
    if (it != updated.end()) info.UpdatedAt = it->second;
    out.push_back(std::move(info));
  }
  sortConversationInfos(out);
  return out;
}

base::Error InMemoryConversationStore::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  msgs.erase(id);
  updated.erase(id);
  return {};
}

std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore() {
  return std::make_shared<InMemoryConversationStore>();
}

}  // namespace corvantix
