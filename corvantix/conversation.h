// One transcript carried from run to run in memory.
//
// `Conversation` of Client makes one for a client and a toolkit; `Send`
// runs RunWithHistory with the transcript so far and, on success, keeps the
// run's whole transcript for the next send. A failed send leaves the
// transcript as it was, so the next send starts from the same history.
// (For transcripts kept by id in the client's ConversationStore, use `Ask`
// of Client.)
//
//   corvantix::Conversation conv = client->Conversation(&tk);
//   auto [r1, e1] = conv.Send(ctx, "hello");
//   auto [r2, e2] = conv.Send(ctx, "and then?");   // sees the first exchange
//
// Thread-safety: none. One conversation must not be sent on from two
// threads at once; the client must outlive it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"

namespace corvantix {

class Client;
class Toolkit;

class Conversation {
 public:
  // A conversation on `client` (never null) and `tk` (may be null).
  Conversation(const Client* client, const Toolkit* tk);

  // Runs `input` with the transcript so far as history; the result and
  // error are the run's. Messages becomes the run's transcript on success.
  std::pair<RunResult, base::Error> Send(const base::Context& ctx, const std::string& input);
  // Forgets the transcript.
  void Reset();

  std::vector<base::Json> Messages;  // the transcript so far

 private:
  const Client* client;  // runs every send
  const Toolkit* tk;     // tools of every send; may be null
};

}  // namespace corvantix
