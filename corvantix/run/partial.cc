/*
 * Closes transcripts that end in the middle of a tool call and decides what a failed conversation
 * turn stores. Sealing looks only at the last assistant message, collects the call ids that
 * already have a result and adds a synthetic one for the rest, in the wire form that message uses.
 * The sealed list goes back to the caller and, when the context carries a sink, into that sink
 * under its lock. Saving later prefers the sink's list and otherwise rebuilds a minimal transcript
 * from the history and the input.
 */
#include "corvantix/run/partial.h"

#include <any>
#include <set>
#include <string>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"

namespace corvantix {
namespace {

// Compares the role without throwing: a message that is no object, or whose role is missing or not
// text, matches no role.
bool isRole(const base::Json& m, const char* role) {
  if (!m.is_object()) return false;
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// The member `key` of `m` when it is a non-empty string, else "".
std::string nonEmptyText(const base::Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool partialTranscript::isSet() const {
  std::lock_guard<std::mutex> lock(mu);
  return set;
}

std::vector<base::Json> partialTranscript::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return messages;
}

base::Context withPartialSink(const base::Context& parent, std::shared_ptr<partialTranscript> sink) {
  return base::WithValue(parent, partialSinkKey, std::move(sink));
}

// Yields null both when the key is absent and when the stored value has another type. The returned
// shared_ptr is a copy, so the sink stays alive while a caller holds it.
std::shared_ptr<partialTranscript> partialSinkOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(partialSinkKey);
  if (v == nullptr) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<partialTranscript>>(v)) return *p;
  return nullptr;
}

std::vector<base::Json> sealInterrupted(const std::vector<base::Json>& messages) {
  int last = -1;
  // Walks backwards with a signed index, so an empty list starts at -1 and skips the loop instead
  // of wrapping around.
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i) {
    if (isRole(messages[i], "assistant")) {
      last = i;
      break;
    }
  }
  if (last < 0) return messages;
  const base::Json& asst = messages[last];

  auto calls = asst.find("tool_calls");
  if (calls != asst.end() && calls->is_array() && !calls->empty()) {
    std::set<std::string> answered;
    // Results are searched only after the assistant message, so an equal id from an earlier turn
    // does not count. For example, with calls a and b and one later tool message for a, only b
    // gets a synthetic result.
    for (size_t i = last + 1; i < messages.size(); ++i) {
      if (isRole(messages[i], "tool")) answered.insert(nonEmptyText(messages[i], "tool_call_id"));
    }
    std::vector<base::Json> out = messages;
    for (const base::Json& c : *calls) {
      std::string id = nonEmptyText(c, "id");
      // A call without a usable id is skipped, because a result could not refer to it.
      if (id.empty() || answered.count(id)) continue;
      out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", kInterruptedText}});
    }
    return out;
  }

  // Reached when "tool_calls" is missing, no list or empty; the calls are then taken from tool_use
  // blocks in the content.
  std::vector<std::string> ids;
  auto content = asst.find("content");
  if (content != asst.end() && content->is_array()) {
    for (const base::Json& b : *content) {
      if (nonEmptyText(b, "type") != "tool_use") continue;
      std::string id = nonEmptyText(b, "id");
      if (!id.empty()) ids.push_back(id);
    }
  }
  if (ids.empty()) return messages;

  base::Json blocks = base::Json::array();
  std::set<std::string> answered;
  bool following = false;
  size_t next = static_cast<size_t>(last) + 1;
  // Only the message directly after the assistant turn can take the results. If it is a user
  // message with list content, its blocks are copied first, so existing results and text keep
  // their place and the synthetic ones follow.
  if (next < messages.size() && isRole(messages[next], "user")) {
    auto c = messages[next].find("content");
    if (c != messages[next].end() && c->is_array()) {
      following = true;
      blocks = *c;
      for (const base::Json& b : blocks) {
        if (nonEmptyText(b, "type") == "tool_result") answered.insert(nonEmptyText(b, "tool_use_id"));
      }
    }
  }
  bool added = false;
  for (const std::string& id : ids) {
    if (answered.count(id)) continue;
    blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", kInterruptedText}, {"is_error", true}});
    added = true;
  }
  if (!added) return messages;
  std::vector<base::Json> out = messages;
  base::Json user = {{"role", "user"}, {"content", blocks}};
  // The extended user message replaces the old one at the same index, keeping one user message
  // after the tool_use blocks. Otherwise a new one goes at the end of the list.
  if (following) {
    out[next] = std::move(user);
  } else {
    out.push_back(std::move(user));
  }
  return out;
}

std::vector<base::Json> keepPartial(const base::Context& ctx, const std::vector<base::Json>& messages) {
  std::vector<base::Json> sealed = sealInterrupted(messages);
  if (std::shared_ptr<partialTranscript> sink = partialSinkOf(ctx)) {
    // Flag and list change under one lock, so a reader holding it cannot see the flag set with an
    // older list.
    std::lock_guard<std::mutex> lock(sink->mu);
    sink->set = true;
    sink->messages = sealed;
  }
  return sealed;
}

}  // namespace corvantix

// ---- clientCore: storing a failed conversation turn ----

namespace corvantix {

void clientCore::savePartial(const std::string& id, const std::vector<base::Json>& history, const std::string& input,
                         const Toolkit* tk, const partialTranscript& sink) const {
  std::vector<base::Json> msgs;
  bool captured = false;
  {
    // Flag and messages are copied in one critical section; the lock is released before the store
    // is called.
    std::lock_guard<std::mutex> lock(sink.mu);
    captured = sink.set;
    if (captured) msgs = sink.messages;
  }
  if (!captured) {
    msgs = history;
    // The system message is added only when there is no history and the style is not Anthropic.
    // With empty history, a system text and input "hi", the list is system then user; with
    // existing history, only the user message is appended.
    if (history.empty() && opts.Style != kStyleAnthropic) {
      std::string sys = system(tk);
      if (!sys.empty()) msgs.push_back({{"role", "system"}, {"content", sys}});
    }
    msgs.push_back({{"role", "user"}, {"content", input}});
  }
  (void)store().Save(id, msgs);
}

}  // namespace corvantix
