// Conversations: the in-memory Conversation and Ask of Client, which keeps
// the transcript in the client's ConversationStore under an id.

#include "corvantix/conversation.h"

#include <memory>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/partial.h"

namespace corvantix {

// Takes no ownership: each Send uses both pointers again, so client and toolkit must outlive the
// conversation.
Conversation::Conversation(const Client* c, const Toolkit* t) : client(c), tk(t) {}

std::pair<RunResult, base::Error> Conversation::Send(const base::Context& ctx, const std::string& input) {
  Client::RunOutcome out = client->RunWithHistory(ctx, input, tk, Messages);
  // A failed run leaves Messages as it was, so sending the same input again does not add it twice.
  if (!out.second) Messages = out.first.Messages;
  return out;
}

void Conversation::Reset() { Messages.clear(); }

Conversation Client::Conversation(const Toolkit* tk) const { return corvantix::Conversation(this, tk); }

Client::RunOutcome Client::Ask(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                               const std::string& convID) const {
  // Without an id the store is neither read nor written.
  if (convID.empty()) return Run(ctx, input, tk);
  base::Result<std::vector<base::Json>> history = core_->store().Get(convID);
  if (!history.ok()) return {RunResult{}, history.error()};
  // A failed run returns an empty result; its transcript can only come back through this sink,
  // carried in the context.
  auto sink = std::make_shared<partialTranscript>();
  RunOutcome out = RunWithHistory(withPartialSink(ctx, sink), input, tk, *history);
  if (out.second) {
    core_->savePartial(convID, *history, input, tk, *sink);
    return out;
  }
  // If saving fails, the caller gets the complete result together with the error.
  base::Error err = core_->store().Save(convID, out.first.Messages);
  return {std::move(out.first), err};
}

}  // namespace corvantix
