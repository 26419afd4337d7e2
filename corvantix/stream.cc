/*
 * Carries events from a run's threads to one reader through a bounded queue, and ties the end of
 * the run to the reader's handle. Senders block while the queue is full and the reader blocks
 * while it is empty, so each side depends on the other moving. The run has to close the queue for
 * the reader to see the end; only then does the handle wait for the counted tasks.
 */
#include "corvantix/stream.h"

#include <any>
#include <utility>

namespace corvantix {

// A capacity of 0 would leave every send waiting until the queue closed, so it is raised to 1.
EventQueue::EventQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}

bool EventQueue::Send(StreamEvent ev) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return closed_ || items_.size() < cap_; });
  if (closed_) return false;
  items_.push_back(std::move(ev));
  lock.unlock();
  // Senders and readers share one condition variable; waking a single waiter could pick one that
  // still cannot proceed.
  changed_.notify_all();
  return true;
}

std::optional<StreamEvent> EventQueue::Next() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Testing for emptiness, not for closed_, lets events queued before Close still be delivered.
  if (items_.empty()) return std::nullopt;
  StreamEvent ev = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return ev;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void streamTasks::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
}

void streamTasks::end() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--running_ == 0) ended_.notify_all();
}

void streamTasks::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait(lock, [&] { return running_ == 0; });
}

EventStream::EventStream(std::shared_ptr<EventQueue> queue, std::shared_ptr<streamTasks> tasks,
                         std::function<void()> cancel)
    : queue_(std::move(queue)), tasks_(std::move(tasks)), cancel_(std::move(cancel)) {}

EventStream::~EventStream() {
  // The run's sends wait for room, so it can only finish while someone
  // reads: cancel it, then read and drop what it still sends.
  if (cancel_) cancel_();
  while (queue_->Next()) {
  }
  // Waiting before the drain could hang, as a task blocked on a full queue cannot end.
  tasks_->wait();
}

std::optional<StreamEvent> EventStream::Next() {
  std::optional<StreamEvent> ev = queue_->Next();
  // The queue closes as the run's last step; nothing is left to wait for
  // but the tasks' return.
  if (!ev) tasks_->wait();
  return ev;
}

bool streamSide::send(StreamEvent ev) {
  std::lock_guard<std::mutex> lock(mu);
  if (!open || !queue) return false;
  // The lock stays held while the queue is full, so other side sends and close() wait until the
  // reader makes room.
  return queue->Send(std::move(ev));
}

void streamSide::close() {
  std::lock_guard<std::mutex> lock(mu);
  open = false;
}

bool SendStreamSideEvent(const base::Context& ctx, StreamEvent ev) {
  const std::any* v = ctx.Value(streamSideKey);
  if (v == nullptr) return false;
  // The pointer form of any_cast gives null for another stored type instead of throwing; the
  // context must hold exactly this shared_ptr type.
  const auto* side = std::any_cast<std::shared_ptr<streamSide>>(v);
  if (side == nullptr || !*side) return false;
  return (*side)->send(std::move(ev));
}

}  // namespace corvantix
