// Entry points of a streaming run: the run and its conversation saving on
// the client's stream workers, counted by the caller's EventStream.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/run.h"
#include "corvantix/run/loop.h"
#include "corvantix/stream.h"
#include "corvantix/wire/anthropic_stream.h"
#include "corvantix/wire/anthropic_wire.h"
#include "corvantix/wire/openai_stream.h"
#include "corvantix/wire/openai_wire.h"

namespace corvantix {

namespace {

StreamEvent errorEvent(base::Error err) {
  StreamEvent ev;
  ev.Type = "error";
  ev.Err = std::move(err);
  return ev;
}

// The run's events into its queue; sends wait for room, and the queue is
// closed only after the loop has returned.
class queueSink : public runSink {
 public:
  explicit queueSink(EventQueue& q) : q_(q) {}
  void send(StreamEvent ev) override { (void)q_.Send(std::move(ev)); }

 private:
  EventQueue& q_;
};

// The loop of the client's style, streamed, on `queue`, with the run's side
// sink and a fresh file collection in its context.
base::Error runStreamLoop(const clientCore& c, const base::Context& ctx, const std::string& input, const Toolkit* tk,
                          const std::vector<base::Json>& history, const std::shared_ptr<EventQueue>& queue) {
  auto side = std::make_shared<streamSide>();
  side->queue = queue;
  base::Context lctx = base::WithValue(ctx, agentFilesKey, std::make_shared<agentFiles>());
  lctx = base::WithValue(lctx, streamSideKey, side);
  queueSink sink(*queue);
  base::Error err;
  if (c.options().Style == kStyleAnthropic) {
    anthropicWire wire(c.options());
    streamStyle style{markAnthropicStreaming, newAnthropicStreamReader};
    err = c.runLoop(lctx, wire, &style, input, tk, history, &sink).second;
  } else {
    openAIWire wire(c.options());
    streamStyle style{markOpenAIStreaming, newOpenAIStreamReader};
    err = c.runLoop(lctx, wire, &style, input, tk, history, &sink).second;
  }
  side->close();
  return err;
}

}  // namespace

base::Result<std::unique_ptr<EventStream>> Client::Stream(const base::Context& ctx, const std::string& input,
                                                          const Toolkit* tk) const {
  return StreamWithID(ctx, input, tk, "");
}

base::Result<std::unique_ptr<EventStream>> Client::StreamWithID(const base::Context& ctx, const std::string& input,
                                                                const Toolkit* tk, const std::string& id) const {
  const clientCore* c = core_.get();
  std::vector<base::Json> history;
  if (!id.empty()) {
    base::Result<std::vector<base::Json>> got = c->store().Get(id);
    if (!got.ok()) return got.error();
    history = std::move(got).value();
  }
  auto queue = std::make_shared<EventQueue>(16);
  auto [rctx0, cancel] = base::WithCancel(ctx);
  auto tasks = std::make_shared<streamTasks>();
  auto stream = std::make_unique<EventStream>(queue, tasks, cancel);
  base::WorkerPool* workers = &c->streamWorkers();  // the client outlives the stream
  base::Context runCtx = rctx0;
  tasks->begin();
  base::Error started = workers->Submit([c, queue, input, tk, id, history, runCtx, tasks, workers] {
    auto [rctx, release] = c->withDeadline(runCtx);
    if (id.empty()) {
      if (base::Error err = runStreamLoop(*c, rctx, input, tk, history, queue)) (void)queue->Send(errorEvent(err));
    } else {
      auto inner = std::make_shared<EventQueue>(16);
      auto sink = std::make_shared<partialTranscript>();
      tasks->begin();
      base::Context deadlineCtx = rctx;  // clang 14 cannot capture a structured binding
      base::Error innerStarted = workers->Submit([c, inner, sink, input, tk, history, deadlineCtx, tasks] {
        base::Context lctx = withPartialSink(deadlineCtx, sink);
        if (base::Error err = runStreamLoop(*c, lctx, input, tk, history, inner)) {
          (void)inner->Send(errorEvent(err));
        }
        inner->Close();
        tasks->end();
      });
      if (innerStarted) {
        tasks->end();
        c->savePartial(id, history, input, tk, *sink);
        (void)queue->Send(errorEvent(innerStarted));
        inner->Close();
      }
      while (std::optional<StreamEvent> ev = inner->Next()) {
        if (ev->Type == "error") {
          c->savePartial(id, history, input, tk, *sink);
        } else if (ev->Type == "done" && ev->Result) {
          if (base::Error err = c->store().Save(id, ev->Result->Messages)) {
            (void)queue->Send(errorEvent(err));
            break;
          }
        }
        (void)queue->Send(std::move(*ev));
      }
      // Stopping early leaves the inner run sending: drain it so it ends.
      while (inner->Next()) {
      }
    }
    queue->Close();
    release();
    tasks->end();
  });
  if (started) {
    tasks->end();
    queue->Close();  // no run will close it, and the handle drains it as it goes
    return started;
  }
  return stream;
}

Client::RunOutcome Client::AskStream(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                                     const std::string& id, const std::function<void(const std::string&)>& onText) const {
  if (onText) {
    base::Result<std::unique_ptr<EventStream>> s = StreamWithID(ctx, input, tk, id);
    if (!s.ok()) return {RunResult{}, s.error()};
    std::optional<RunResult> result;
    base::Error kept;
    while (std::optional<StreamEvent> ev = (*s)->Next()) {
      if (ev->Type == "text") {
        onText(ev->Delta);
      } else if (ev->Type == "done" && ev->Result) {
        result = *ev->Result;
      } else if (ev->Type == "error") {
        kept = ev->Err;
      }
    }
    if (kept) return {RunResult{}, kept};
    return {result ? std::move(*result) : RunResult{}, {}};
  }
  // Without a callback nothing streams: the ordinary conversation run.
  return Ask(ctx, input, tk, id);
}

}  // namespace corvantix
