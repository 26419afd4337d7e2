// Streaming runs: the events a run sends while it goes on, the bounded
// queue that carries them and the caller's handle on a running stream.
//
// `Stream`, `StreamWithID` and `AskStream` of Client (client.h, defined in
// corvantix/run/stream.cc) start a run on threads of its own and hand back
// an `EventStream`. Its events come in this order:
//   per turn: "retry" / "fallback" while the request is made, "text" while
//   the answer streams, one "tool_call" per call before any runs,
//   "pending" from the call threads as they meet a pending request, one
//   "tool_result" per call in call order once every call has finished;
//   at the end exactly one of: "usage" then "done" (final answer), "done"
//   alone (turn limit, or halted by a pending request) or "error" alone.
// After the last event the queue closes and nothing follows.
//
//   base::Result<std::unique_ptr<corvantix::EventStream>> s = client->Stream(ctx, "hi", &tk);
//   if (!s.ok()) return s.error();
//   while (std::optional<corvantix::StreamEvent> ev = (*s)->Next()) {
//     if (ev->Type == "text") std::fputs(ev->Delta.c_str(), stdout);
//   }
//
// The run's sends wait while the queue is full (16 events) and do not give
// up when the run is cancelled: read until Next returns nullopt, also after
// cancelling. The run's tasks run on worker threads the client keeps for
// streaming runs (started on demand, ending after a while without work,
// joined when the client goes), so a new stream starts without a thread
// start. Destroying an EventStream early cancels the run, reads the rest of
// its events, drops them and waits until its tasks have ended, so no task
// of the run outlives the handle. The client and the toolkit must outlive
// it.
//
// Code running inside a streaming run (a tool, a hook) may add events of
// its own with `SendStreamSideEvent`; they are dropped once the run's loop
// has returned.
//
// Thread-safety: an EventQueue may be fed from any number of threads and
// read from one; an EventStream belongs to one reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/records.h"

namespace corvantix {

// One event of a streaming run. Fields a kind does not name stay empty.
struct StreamEvent {
  std::string Type;                 // "text", "tool_call", "pending", "tool_result", "retry", "fallback", "usage", "done", "error"
  std::string Delta;                // text: a fragment of the answer
  std::string Name;                 // tool_call, tool_result: the tool's name
  std::string Via;                  // tool_call, tool_result: "call_tool" when called through the tier meta tool
  std::string ID;                   // tool_call, tool_result: the provider's call id
  base::Json Args;                  // tool_call: the call's arguments (object)
  std::string Output;               // tool_result: the tool's text output
  bool IsError = false;             // tool_result: the result's error flag
  std::vector<ContentPart> Parts;   // never filled by the library
  base::Json Metadata;              // tool_result: the result's metadata
  std::shared_ptr<corvantix::Usage> Usage;  // usage, done: the run's totals (one copy shared by both)
  std::shared_ptr<RunResult> Result;  // done: the finished run
  std::shared_ptr<corvantix::Request> Request;  // pending: the call's pending request
  base::Error Err;                  // error: why the run failed
  int64_t Attempt = 0;              // retry: number of the attempt about to be made (first retry: 1)
  int64_t Max = 0;                  // retry: retries allowed
  int64_t DelayMs = 0;              // retry: the pause before that attempt
  int64_t Status = 0;               // retry: the HTTP status; 0 for a network failure
  std::string Reason;               // retry: "network" or "HTTP <status>"
  std::string From;                 // fallback: the model that failed
  std::string To;                   // fallback: the model tried next
};

// A bounded queue of events: sends wait while it is full, reads wait while
// it is empty; after Close, reads drain what is left and then end.
class EventQueue {
 public:
  // A queue holding at most `capacity` events (at least 1).
  explicit EventQueue(size_t capacity = 16);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds `ev`, waiting while the queue is full; false (and `ev` dropped)
  // once the queue is closed.
  bool Send(StreamEvent ev);
  // The next event, waiting for one; nullopt once closed and empty.
  std::optional<StreamEvent> Next();
  // Closes the queue; waiting sends give up, reads drain. Idempotent.
  void Close();
  // Events waiting to be read now.
  size_t Size() const;

 private:
  const size_t cap_;                    // the bound
  mutable std::mutex mu_;               // guards items_ and closed_
  std::condition_variable changed_;     // an event added or taken, or closed
  std::deque<StreamEvent> items_;       // waiting events, oldest first
  bool closed_ = false;                 // Close was called
};

// The tasks of one streaming run still going: each is counted from before
// it is handed to a worker until its last step.
class streamTasks {
 public:
  void begin();
  void end();
  // Waits until every task counted has ended.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;  // guarded by mu_
};

// The caller's handle on one streaming run: its events and its tasks.
class EventStream {
 public:
  // A handle reading `queue` of the run whose tasks are counted in `tasks`
  // and which `cancel` cancels.
  EventStream(std::shared_ptr<EventQueue> queue, std::shared_ptr<streamTasks> tasks, std::function<void()> cancel);
  // Cancels a run still going, drops its remaining events and waits for its
  // tasks.
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event; nullopt once the run has ended and every event was
  // read (its tasks have ended by then).
  std::optional<StreamEvent> Next();

 private:
  std::shared_ptr<EventQueue> queue_;   // filled by the run, read here
  std::shared_ptr<streamTasks> tasks_;  // the run's tasks
  std::function<void()> cancel_;        // cancels the run's context
};

// The context key of a streaming run's side sink.
inline constexpr const char* streamSideKey = "corvantix.streamSide";

// The side sink of a streaming run: forwards events to the run's queue
// while the run's loop is running.
struct streamSide {
  std::mutex mu;                       // held while sending; guards open
  bool open = true;                    // false once the loop has returned
  std::shared_ptr<EventQueue> queue;   // the run's queue

  // Sends `ev` when still open; false when it was dropped.
  bool send(StreamEvent ev);
  // Clears the open flag (waits for a send in progress).
  void close();
};

// Adds `ev` to the queue of the streaming run `ctx` belongs to; false
// outside a streaming run or after its loop has returned.
bool SendStreamSideEvent(const base::Context& ctx, StreamEvent ev);

}  // namespace corvantix
