// Feeds any bytes to the A2A parsers: the first byte picks the reader (the
// server's JSON-RPC request and params, the client's reading of a reply, a
// task and a card), the rest is the input. The server's answer is made
// against a real in-memory store, and a task it takes is read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvantix/a2a/client.h"
#include "corvantix/a2a/records.h"
#include "corvantix/a2a/server.h"
#include "corvantix/a2a/stores.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      static corvantix::InMemoryTaskStore store(64);
      std::string taken;
      base::OrderedJson a = corvantix::A2ARpcAnswer(
          in, store, [&](const std::string& id, const std::string&, const std::string&) {
            taken = id;
            return true;
          });
      (void)base::Marshal(a);
      if (!taken.empty() && !(*store.Get(taken)).has_value()) __builtin_trap();  // a task handed on must be stored
      break;
    }
    case 1: {
      base::Result<base::Json> r = corvantix::a2a::rpcReply(in);
      if (r.ok()) {
        base::Result<corvantix::A2ATask> t = corvantix::A2ATaskFromJson(*r);
        if (t.ok()) {
          (void)corvantix::a2a::extractOutput(*t);
          (void)corvantix::a2a::statusMessageText(*t);
        }
      }
      break;
    }
    case 2: {
      base::Result<corvantix::A2ATask> t = corvantix::ParseA2ATask(in);
      if (t.ok()) {
        // What a store writes must read back the same.
        std::string once = base::Marshal(corvantix::A2ATaskToJson(*t));
        base::Result<corvantix::A2ATask> back = corvantix::ParseA2ATask(once);
        if (!back.ok() || base::Marshal(corvantix::A2ATaskToJson(*back)) != once) __builtin_trap();
      }
      break;
    }
    default: {
      base::Result<corvantix::AgentCard> c = corvantix::ParseAgentCard(in);
      if (c.ok()) (void)base::Marshal(corvantix::AgentCardToJson(*c));
      (void)corvantix::a2a::originOf(in);
      break;
    }
  }
  return 0;
}
