// Transcripts kept by conversation id between runs.
//
// A run of a client is stateless: it takes a history and returns the whole
// provider-shaped transcript. A `ConversationStore` keeps such transcripts
// (lists of JSON messages) by id. For an id it does not hold, `Get` answers
// an empty transcript and no error; any error of `Get` is a failure of the
// operation that asked.
//
// `InMemoryConversationStore` is the default store: everything lives until
// `Delete` or the end of the process; nothing expires, there is no size
// limit.
//
// Thread-safety: every operation of `InMemoryConversationStore` holds its
// lock for the whole call, so one store serves many threads. Other stores
// must be safe to call from several threads as well.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix {

// Keeps transcripts by conversation id.
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // The stored transcript of `id`; empty (and no error) for an unknown id.
  virtual base::Result<std::vector<base::Json>> Get(const std::string& id) = 0;
  // Stores `messages` under `id`, replacing what was there.
  virtual base::Error Save(const std::string& id, const std::vector<base::Json>& messages) = 0;
};

// One entry of `InMemoryConversationStore::List`.
struct ConversationInfo {
  std::string ID;                                   // conversation id
  std::chrono::system_clock::time_point UpdatedAt;  // time of the last Save
};

// Sorts in place: later `UpdatedAt` first; equal times by `ID` ascending
// (byte order).
void sortConversationInfos(std::vector<ConversationInfo>& infos);

// The default store, held in memory.
class InMemoryConversationStore : public ConversationStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty store; `now` gives the update time of each Save (tests pass
  // their own clock; empty means the system clock).
  explicit InMemoryConversationStore(Clock now = {});

  // A copy of the stored list; empty for an unknown id. Never fails.
  base::Result<std::vector<base::Json>> Get(const std::string& id) override;
  // Stores a copy of `messages` and records the current time. Never fails.
  base::Error Save(const std::string& id, const std::vector<base::Json>& messages) override;
  // Every stored id with its update time, sorted by sortConversationInfos.
  base::Result<std::vector<ConversationInfo>> List();
  // Removes the id's transcript and update time; no error for an unknown id.
  base::Error Delete(const std::string& id);

 private:
  Clock now_;                                                      // source of update times
  std::mutex mu;                                                   // guards msgs and updated
  std::map<std::string, std::vector<base::Json>> msgs;             // transcript by id
  std::map<std::string, std::chrono::system_clock::time_point> updated;  // last Save by id
};

// A new, empty in-memory store on the system clock.
std::shared_ptr<InMemoryConversationStore> NewInMemoryConversationStore();

}  // namespace corvantix
